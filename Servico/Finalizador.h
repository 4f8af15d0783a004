// Finishes a camera's files off the camera's thread: draining the encoder,
// the trailer and the last writes happen here, so that the camera's reads
// never wait for them.
#pragma once

#include "EscritorVideo.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class Finalizador {
public:
    // A writer the thread is done with, and released.
    struct Terminado {
        std::string arquivo;   // its file's name
        int64_t quadros = 0;   // frames written to it
        bool descartado = false;  // handed over as failed: only released
    };
    // Called on the finishing thread for every writer handed over, once it
    // is finished or given up and released (its file closed, and cut back
    // when not finished): with null when it was finished or only released,
    // with the failure to finish it otherwise.
    using Aviso = std::function<void(const Terminado& terminado, const std::exception* falha)>;

    explicit Finalizador(Aviso aviso) : aviso_(std::move(aviso)) {}
    ~Finalizador() { Esperar(); }
    Finalizador(const Finalizador&) = delete;
    Finalizador& operator=(const Finalizador&) = delete;

    // Takes a writer to finish. Waits first for the one handed over before,
    // so that a camera never has more than two writers: the one it writes to
    // and the one being finished. A writer that has already failed is only
    // released.
    void Entregar(std::unique_ptr<EscritorVideo> escritor, bool falhou = false);

    // Waits until the last writer handed over is finished.
    void Esperar();

private:
    Aviso aviso_;
    std::thread thread_;
};
