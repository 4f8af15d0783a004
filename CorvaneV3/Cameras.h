// Opening the camera sources.
#pragma once

#include <string>

// Whether a source name is a network address (scheme://...).
bool FonteDeRede(const std::string& fonte);

// Whether an open of a network source was given up on while the video
// library still held it: its capture object must not be touched again, and
// the process ends without releasing it.
bool AberturaPresa();

// Sets the FFmpeg open options of the sources; call before any thread starts.
void OpcoesDeAbertura();

namespace cv {
class VideoCapture;
}

// Opens (or opens again) one source the way the recorder opens its cameras,
// with the size hint first; returns whether it opened.
bool AbrirFonte(cv::VideoCapture& captura, const std::string& fonte, int largura, int altura);

// The source name with the password of its address, if any, written as ***:
// rtsp://user:secret@host/cam -> rtsp://user:***@host/cam.
std::string FonteSemSenha(const std::string& fonte);
