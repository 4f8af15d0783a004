// The recordings of the cameras as the HTTP side asks for them: each video
// file by camera and minute, with the wall-clock instants of its first frame
// and of the end of its last one. Files finished by this run come from the
// cameras with their instants; those found on the disk at start have them
// read from the file (its "inicio" metadata and its duration) the first time
// they are asked for. Names are read and made only through NomesGravados.
#pragma once

#include "Instantes.h"
#include "NomesGravados.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

struct Gravacao {
    NomeGravado nome;
    std::filesystem::path caminho;  // as the service wrote it: relative to its folder
    Instante inicio{};              // first frame
    Instante fim{};                 // end of the last frame
};

// "2026-12-13T05:38:37.123Z", and back (that form only).
std::string TextoUtc(Instante instante);
std::optional<Instante> LerTextoUtc(std::string_view texto);

// The instants of a video file: its "inicio" metadata, or else the start of
// the minute its name says; the end is that plus the time its frames span.
// Empty when the file does not open.
std::optional<std::pair<Instante, Instante>> LerInstantesDoArquivo(const std::filesystem::path& arquivo,
                                                                   const NomeGravado& nome);

class Catalogo {
public:
    // pasta holds output/; cameras is how many the service records.
    Catalogo(std::filesystem::path pasta, int cameras);
    Catalogo(const Catalogo&) = delete;
    Catalogo& operator=(const Catalogo&) = delete;

    // Walks output/video once and adds what it finds (the files that this
    // run finishes are told by the cameras, Terminada).
    void Indexar();

    // Reads the instants of the files of the last seven days that Indexar
    // found, newest first, so that a request spanning many of them need not
    // wait for it; until parar.
    void ConhecerTodas(std::stop_token parar);

    // A camera's file is done with: its name as written, and its instants.
    // Cheap; any thread.
    void Terminada(const std::filesystem::path& caminho, Instante inicio, Instante fim);

    // The finished files of camera with frames in [de, ate), in the order of
    // their frames. Files removed since are left out.
    std::vector<Gravacao> Entre(int camera, Instante de, Instante ate);

    // The finished file of that name: camera, local minute and suffix.
    std::optional<Gravacao> Arquivo(int camera, uint16_t ano, uint8_t mes, uint8_t dia, uint8_t hora,
                                    uint8_t minuto, uint32_t sufixo);

private:
    struct Entrada {
        Gravacao gravacao;
        bool conhecida = false;  // instants known
    };
    // One camera's files, by the start of their minute and their suffix.
    struct Camera {
        std::mutex mutex;
        std::map<std::pair<std::time_t, uint32_t>, Entrada> arquivos;
    };
    void Adicionar(const std::filesystem::path& caminho, const NomeGravado& nome, const Instante* inicio,
                   const Instante* fim);
    // Reads the instants of the entries not known yet, outside the lock.
    std::vector<Entrada> Conhecer(Camera& camera, std::vector<Entrada> entradas);

    const std::filesystem::path pasta_;
    std::vector<std::unique_ptr<Camera>> cameras_;
};
