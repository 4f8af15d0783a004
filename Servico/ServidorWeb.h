// The service's HTTP side: the cameras' state, the recordings of a day, the
// minute files, metrics and health, served from the recording process on
// threads of its own. A request never holds up a camera: it reads copies of
// the cameras' state and the catalogue of recordings.
#pragma once

#include "Catalogo.h"
#include "ConfiguracaoDoServico.h"
#include "EstadoDaCamera.h"
#include "Metricas.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ServidorWeb {
public:
    struct Fontes {
        std::function<std::vector<EstadoDaCamera>()> cameras;
        // A camera's next frame, BGR; empty when none comes in time.
        std::function<cv::Mat(int camera)> quadro;
        Catalogo* catalogo = nullptr;
        std::function<RetencaoNasMetricas()> retencao;
        std::filesystem::path pasta;  // holds output/
    };
    // Reports a line: status ("erro", "info") and text.
    using Relato = std::function<void(const std::string& status, const std::string& texto)>;

    // Listens at c.enderecoWeb on a thread of its own; an address that cannot
    // be taken is reported and tried again every few seconds, while the
    // cameras record.
    ServidorWeb(const ConfiguracaoDoServico& c, Fontes fontes, Relato relatar);
    // Stops listening and cuts the requests under way short; returns whether
    // the last of them ended within limite (a client that takes nothing
    // holds its thread until the write time limit).
    bool Parar(std::chrono::milliseconds limite);
    // Stops, and waits for the requests under way however long they take.
    ~ServidorWeb();
    ServidorWeb(const ServidorWeb&) = delete;
    ServidorWeb& operator=(const ServidorWeb&) = delete;

private:
    struct Estado;
    std::unique_ptr<Estado> estado_;
};
