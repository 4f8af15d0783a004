// The check itself: one capture object, opened and released.
#include "Verificacao.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

namespace tavorin {

bool Abrir(const std::string& caminho, int apiPreferida)
{
    bool aberto = false;
    {
        cv::VideoCapture captura(caminho, apiPreferida);
        aberto = captura.isOpened();
        captura.release();
    }
    return aberto;
}

bool AbrirAqui(const char* caminho)
{
    // Capture objects opened from several threads at once were seen to
    // corrupt the heap inside the GStreamer fallback, so attempts take turns
    // (the caller holds the lock). The back ends' warnings are not ours to
    // print; the caller's log level comes back afterwards.
    const auto nivel = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    bool aberto = false;
    try {
        aberto = Abrir(std::string{caminho}, cv::CAP_ANY);
    } catch (...) {
        aberto = false;
    }
    cv::utils::logging::setLogLevel(nivel);
    return aberto;
}

}  // namespace tavorin
