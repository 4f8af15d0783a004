// The back ends behind FFmpeg (the video library's fallbacks), tried for one
// call in the helper: in a forked child, which takes whatever they leave
// behind when it exits, or in the helper itself when it cannot fork safely.
#pragma once

#include "Protocolo.h"

#if TAVORIN_COM_SONDA

#include <opencv2/videoio.hpp>

#include <string>
#include <vector>

namespace tavorin {

// Tries `nome` in a child, in the caller's directory and with its designated
// descriptor at its number, within kPrazoMs. `ordem` is the video library's
// order of back ends; with depoisDoFfmpeg, its first (FFmpeg) was tried
// already. The helper ends here if the caller goes away meanwhile.
Resposta TentarNoFilho(const Pedido& pedido, const std::vector<Descritor>& fds, const std::string& nome,
                       const std::vector<cv::VideoCaptureAPIs>& ordem, bool depoisDoFfmpeg);

// The same in this process, which is no longer fit for more calls afterwards.
Resposta TentarAqui(const Pedido& pedido, const std::vector<Descritor>& fds, const std::string& nome,
                    const std::vector<cv::VideoCaptureAPIs>& ordem, bool depoisDoFfmpeg);

}  // namespace tavorin

#endif  // TAVORIN_COM_SONDA
