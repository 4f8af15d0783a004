// What a camera shows to the HTTP side: a copy of a small state, taken under
// the camera's own lock, so that no reader ever holds up its thread.
#pragma once

#include "Instantes.h"

#include <chrono>
#include <cstdint>
#include <string>

struct EstadoDaCamera {
    using Instante = ::Instante;

    int indice = 0;
    std::string nome;         // as the settings name it (Cam<indice> by default)
    std::string fonte;        // its address, the password masked
    // Recording; lost (since perdidaDesde, tried again at every pause); or
    // not yet opened since the service started (perdidaDesde is the start).
    bool gravando = false;
    bool perdida = true;
    Instante perdidaDesde{};
    Instante ultimoQuadro{};  // made at; epoch when none yet
    double quadrosPorSegundo = 0;  // measured over the last second or so
    uint64_t quadrosGravados = 0;  // handed to a file
    uint64_t quadrosPerdidos = 0;  // read, but no file could take them
    uint64_t reconexoes = 0;       // times it came back after being lost
    uint64_t arquivos = 0;         // files finished
    uint64_t bytes = 0;            // in the files finished
    // The file being written (empty when none is on the disk yet), and the
    // instant of its first frame.
    std::string arquivo;
    Instante inicioDoArquivo{};
};
