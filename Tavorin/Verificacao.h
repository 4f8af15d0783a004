// The check itself: whether the video library opens a name, the way
// cv::VideoCapture(name).isOpened() answers it. The rest of the library only
// decides in which process this runs.
#pragma once

#include <string>

namespace tavorin {

// Constructs a capture object on caminho with the given back end (cv::CAP_ANY
// for the video library's own search), notes whether it is open, releases it.
// Throws what the video library throws.
bool Abrir(const std::string& caminho, int apiPreferida);

// The check in the caller's own process, when there is no helper: the whole
// search, with the video library's log silenced meanwhile; false on any
// exception. The caller must hold its turn (Vez).
bool AbrirAqui(const char* caminho);

}  // namespace tavorin
