// The H.264 encoder's settings, shared by the check made before any camera
// opens and by every writer, and the codec library's errors as exceptions.
#pragma once

#include "EscritorVideo.h"

#include <string>

// Throws std::invalid_argument when the encoder or the container guessed from
// the extension cannot take these settings (size, bit rate, extension,
// missing encoder).
void ValidarEscritor(const ParametrosDoEscritor& parametros, const std::string& extensao);

// The container of files with this extension, when it is one that takes
// H.264 video into a file; null otherwise.
const AVOutputFormat* FormatoDoArquivo(const std::string& extensao);

// Why a camera's stream cannot be recorded by copy into files of this
// container (only H.264 and H.265 are, where the container takes them);
// empty when it can.
std::string MotivoParaNaoCopiar(const AVCodecParameters& fluxo, const AVOutputFormat* formato);

// Sets the encoder up from the writer's settings, for a file of this format.
void ConfigurarCodificador(AVCodecContext* ctx, const ParametrosDoEscritor& parametros, const AVOutputFormat* formato);

// The codec library's text for an error code.
std::string TextoDoErro(int erro);

// Throws when resultado is an error: std::system_error with the code for the
// system's own errors (a full disk, a missing folder), so that a caller can
// tell them apart; std::runtime_error otherwise. etapa names the step.
void VerificarCodec(int resultado, const std::string& etapa);
// The same for a step named by a literal: nothing is built unless it failed
// (the frame loops call this for every frame).
inline void VerificarCodec(int resultado, const char* etapa)
{
    if (resultado < 0) VerificarCodec(resultado, std::string(etapa));
}
