// Reading back the recorder's file names.
#include "NomesGravados.h"

#include "Caminhos.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <vector>

namespace {

bool Digito(char c) { return c >= '0' && c <= '9'; }

bool LetraOuDigito(char c) { return Digito(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Longest video extension taken as one of ours.
constexpr size_t maiorExtensao = 16;

// Parses through LerNumero and narrows to T only on success, leaving campo untouched on failure;
// each caller's bounds fit its T, so the cast never truncates.
template <typename T>
bool LerCampo(std::string_view nome, uint32_t minimo, uint32_t maximo, T& campo)
{
    uint32_t valor;
    if (!LerNumero(nome, minimo, maximo, valor)) return false;
    campo = static_cast<T>(valor);
    return true;
}

}  // namespace

bool LerNumero(std::string_view texto, uint32_t minimo, uint32_t maximo, uint32_t& valor)
{
    // Empty text and leading zeros are refused, so "0" passes but "07" does not.
    if (texto.empty() || (texto.size() > 1 && texto[0] == '0')) return false;
    const char* fim = texto.data() + texto.size();
    const auto [ate, erro] = std::from_chars(texto.data(), fim, valor);
    // ate == fim refuses trailing characters such as "12a"; a value too large for uint32_t fails
    // in from_chars with an error, never wrapping.
    return erro == std::errc() && ate == fim && valor >= minimo && valor <= maximo;
}

bool LerPastaDaCamera(std::string_view nome, uint32_t& camera)
{
    // "Cam" alone has an empty number and fails, as does "Cam01".
    return nome.starts_with("Cam") &&
           LerNumero(nome.substr(3), 0, std::numeric_limits<uint32_t>::max(), camera);
}

bool LerAno(std::string_view nome, uint16_t& ano) { return LerCampo(nome, 1900, 9999, ano); }
bool LerMes(std::string_view nome, uint8_t& mes) { return LerCampo(nome, 1, 12, mes); }
bool LerDia(std::string_view nome, uint8_t& dia) { return LerCampo(nome, 1, 31, dia); }
bool LerHora(std::string_view nome, uint8_t& hora) { return LerCampo(nome, 0, 23, hora); }

bool LerNomeDoArquivo(std::string_view nome, bool foto, uint8_t& minuto, uint32_t& sufixo,
                      std::string_view& extensao)
{
    // The shortest name is two digits, a dot and one extension character, as in "05.x"; the size
    // check also keeps nome[2] in range.
    if (nome.size() < 4 || !Digito(nome[0]) || !Digito(nome[1])) return false;
    const int valor = (nome[0] - '0') * 10 + (nome[1] - '0');
    if (valor > 59) return false;
    size_t ponto = 2;
    // Reset before parsing, so on a false return sufixo may hold 0 or a parsed value while minuto
    // is untouched.
    sufixo = 0;
    if (nome[2] == '-') {
        // The first dot ends the suffix, so "05-2.mp4" gives sufixo 2; "05-0.mp4" and "05-.mp4"
        // fail against the minimum of 1.
        ponto = nome.find('.', 3);
        if (ponto == std::string_view::npos ||
            !LerNumero(nome.substr(3, ponto - 3), 1, std::numeric_limits<uint32_t>::max(), sufixo))
            return false;
    }
    if (nome[ponto] != '.') return false;
    // Everything after the first dot, so "05.a.b" yields "a.b", which the letter-or-digit check
    // refuses.
    extensao = nome.substr(ponto + 1);
    const bool valida = foto ? extensao == "jpg"
                             : !extensao.empty() && extensao.size() <= maiorExtensao &&
                                   std::all_of(extensao.begin(), extensao.end(), LetraOuDigito);
    if (!valida) return false;
    minuto = static_cast<uint8_t>(valor);
    return true;
}

std::optional<std::time_t> InstanteDoMinuto(uint16_t ano, uint8_t mes, uint8_t dia, uint8_t hora,
                                            uint8_t minuto)
{
    namespace ch = std::chrono;
    // Refuses days the month lacks, such as 31 April, or 29 February in a common year.
    if (!ch::year_month_day(ch::year(ano), ch::month(mes), ch::day(dia)).ok()) return std::nullopt;
    std::tm campos{};
    campos.tm_year = ano - 1900;
    campos.tm_mon = mes - 1;
    campos.tm_mday = dia;
    campos.tm_hour = hora;
    campos.tm_min = minuto;
    campos.tm_isdst = -1;
    campos.tm_wday = -1;  // mktime sets it on success
    const std::time_t instante = std::mktime(&campos);
    // mktime's -1 is also a valid instant one second before the epoch, so the untouched tm_wday
    // sentinel is what marks failure.
    if (campos.tm_wday == -1) return std::nullopt;
    return instante;
}

std::optional<NomeGravado> LerCaminhoGravado(const std::filesystem::path& caminho)
{
    std::vector<std::string> partes;
    // An absolute path contributes its root as a part, and a trailing separator leaves an empty
    // last part that fails the file-name check.
    for (const auto& parte : caminho) partes.push_back(parte.native());
    if (partes.size() < 8) return std::nullopt;
    // Only the last eight parts are examined.
    const std::string* p = &partes[partes.size() - 8];
    NomeGravado nome;
    if (p[0] != "output" || (p[1] != "video" && p[1] != "foto")) return std::nullopt;
    nome.foto = p[1] == "foto";
    std::string_view extensao;
    if (!LerPastaDaCamera(p[2], nome.camera) || !LerAno(p[3], nome.ano) || !LerMes(p[4], nome.mes) ||
        !LerDia(p[5], nome.dia) || !LerHora(p[6], nome.hora) ||
        !LerNomeDoArquivo(p[7], nome.foto, nome.minuto, nome.sufixo, extensao))
        return std::nullopt;
    nome.extensao = extensao;
    return nome;
}

std::string PastaDaHora(bool foto, uint32_t camera, uint16_t ano, uint8_t mes, uint8_t dia, uint8_t hora)
{
    std::string pasta = foto ? "foto/Cam" : "video/Cam";
    pasta += std::to_string(camera);
    // One common type for the initializer list; fields are written unpadded, so month 3 becomes
    // "/3", matching what LerMes accepts.
    for (unsigned campo : {unsigned{ano}, unsigned{mes}, unsigned{dia}, unsigned{hora}})
        pasta += "/" + std::to_string(campo);
    return pasta;
}

std::string NomeDoMinuto(uint8_t minuto, uint32_t sufixo)
{
    std::string nome = DoisDigitos(minuto);
    // sufixo 0 adds nothing, so minute 5 with sufixo 2 gives "05-2", read back by LerNomeDoArquivo
    // as the same pair.
    if (sufixo > 0) nome += "-" + std::to_string(sufixo);
    return nome;
}

std::string NomeDoArquivo(uint8_t minuto, uint32_t sufixo, std::string_view extensao)
{
    std::string nome = NomeDoMinuto(minuto, sufixo) + ".";
    nome += extensao;
    return nome;
}
