// Opening the camera sources.
#pragma once

#include <string>

// Whether a source name is a network address (scheme://...).
bool FonteDeRede(const std::string& fonte);

// Sets the FFmpeg open options of the sources; call before any thread starts.
void OpcoesDeAbertura();
