// The names the recorder and the service give the files they write, made
// (MontarCaminho goes through PastaDaHora and NomeDoMinuto) and read back:
//   output/video/Cam<i>/<year>/<month>/<day>/<hour>/<minute>[-<k>].<ext>
//   output/foto/Cam<i>/<year>/<month>/<day>/<hour>/<minute>[-<k>].jpg
// Numbers are plain decimal without leading zeros (month 1-12, day 1-31, hour
// 0-23), except the minute, always two digits 00-59; <k> (from 1) is the
// suffix the service adds when the minute's name is already taken; <ext> is
// letters and digits. A name that differs in anything is not one of ours.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct NomeGravado {
    bool foto = false;
    uint32_t camera = 0;
    uint16_t ano = 0;
    uint8_t mes = 0, dia = 0, hora = 0, minuto = 0;
    uint32_t sufixo = 0;  // 0: none
    std::string extensao;
};

// A plain decimal number without a leading zero, from minimo to maximo.
bool LerNumero(std::string_view texto, uint32_t minimo, uint32_t maximo, uint32_t& valor);

// "Cam<i>".
bool LerPastaDaCamera(std::string_view nome, uint32_t& camera);

// The year, month, day and hour folders.
bool LerAno(std::string_view nome, uint16_t& ano);
bool LerMes(std::string_view nome, uint8_t& mes);
bool LerDia(std::string_view nome, uint8_t& dia);
bool LerHora(std::string_view nome, uint8_t& hora);

// "<minute>[-<k>].<ext>"; ext must be jpg for a photo. extensao views nome.
bool LerNomeDoArquivo(std::string_view nome, bool foto, uint8_t& minuto, uint32_t& sufixo,
                      std::string_view& extensao);

// The start of the named local minute (mktime, daylight saving time left to
// the time zone rules); empty when the date does not exist (31 April).
std::optional<std::time_t> InstanteDoMinuto(uint16_t ano, uint8_t mes, uint8_t dia, uint8_t hora,
                                            uint8_t minuto);

// Reads a path that ends in output/<video|foto>/Cam<i>/<y>/<m>/<d>/<h>/<file>,
// relative or absolute; whatever comes before output/ is not looked at.
std::optional<NomeGravado> LerCaminhoGravado(const std::filesystem::path& caminho);

// "video/Cam<i>/<y>/<m>/<d>/<h>" or "foto/...": the hour folder under output/.
std::string PastaDaHora(bool foto, uint32_t camera, uint16_t ano, uint8_t mes, uint8_t dia,
                        uint8_t hora);

// "<minute>[-<k>]", and "<minute>[-<k>].<ext>".
std::string NomeDoMinuto(uint8_t minuto, uint32_t sufixo);
std::string NomeDoArquivo(uint8_t minuto, uint32_t sufixo, std::string_view extensao);
