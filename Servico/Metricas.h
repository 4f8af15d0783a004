// The service's metrics in Prometheus' text format: per camera (label
// "camera", its folder's name), retention's totals, the recordings' file
// system and the process' own.
#pragma once

#include "EstadoDaCamera.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct RetencaoNasMetricas {
    std::uint64_t arquivosRemovidos = 0;
    std::uint64_t bytesRemovidos = 0;
};

// agora: the instant of the scrape; pasta: where the recordings are.
std::string TextoDasMetricas(const std::vector<EstadoDaCamera>& cameras, const RetencaoNasMetricas& retencao,
                             const std::filesystem::path& pasta, EstadoDaCamera::Instante agora);
