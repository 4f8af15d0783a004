// Opening the camera sources.
#pragma once

#include <chrono>
#include <string>

// A network source gets at most kTempoAbertura to open. One that delivers
// nothing for kSilencioMaximo is given up: a single read waits at most that
// long, and the source is then opened again.
constexpr std::chrono::milliseconds kTempoAbertura{10000};
constexpr std::chrono::milliseconds kSilencioMaximo{3000};

// Whether a source name is a network address (scheme://...).
bool FonteDeRede(const std::string& fonte);

// Whether an open of a network source was given up on while the video
// library still held it: its capture object must not be touched again, and
// the process ends without releasing it.
bool AberturaPresa();

// Sets the FFmpeg open options of the sources; call before any thread starts.
void OpcoesDeAbertura();

// The source name with the password of its address, if any, written as ***:
// rtsp://user:secret@host/cam -> rtsp://user:***@host/cam.
std::string FonteSemSenha(const std::string& fonte);
