// Numbered frames. Frame n is the frame of the instant n x 40 ms since the
// Unix epoch (25 frames per second), so a frame's number is also the time it
// was made. The test cameras draw the number as 4 rows of 14 black or white
// blocks in the top part of the frame (layout: tests/cameras/numeracao.py):
// 40 blocks of the number and 16 of a check value, which a misread frame
// fails. Reading samples the middle of each block, so it survives scaling
// the frame to another size and aspect and encoding it at a low bit rate.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace apoio {

constexpr std::chrono::milliseconds kDuracaoDoQuadro{40};

// Number of the frame made at instante, and the instant of a frame number.
int64_t QuadroDoInstante(std::chrono::system_clock::time_point instante);
std::chrono::system_clock::time_point InstanteDoQuadro(int64_t numero);
inline int64_t QuadroAtual() { return QuadroDoInstante(std::chrono::system_clock::now()); }

// The number drawn in a frame, or -1 when a block is neither clearly black nor
// clearly white or the check value does not match. The frame is 8-bit luma
// (rows passo bytes apart), or a cv::Mat in BGR or grey.
int64_t LerNumero(const uint8_t* luma, int largura, int altura, std::ptrdiff_t passo);
int64_t LerNumero(const cv::Mat& quadro);

// Draws numero's blocks into a BGR or grey frame, as the cameras do.
void DesenharNumero(cv::Mat& quadro, int64_t numero);

// The number of every decoded frame of a video file's first video stream, in
// display order, -1 for a frame that cannot be read; and, when tempos is
// given, the time of each frame in the file, in seconds. Throws
// std::runtime_error when the file does not open.
std::vector<int64_t> NumerosDosQuadros(const std::filesystem::path& arquivo, std::vector<double>* tempos = nullptr);

// The luma plane of a video file's last decoded frame (8-bit YUV files).
cv::Mat LumaDoUltimoQuadro(const std::filesystem::path& arquivo);

// What a sequence of frame numbers shows about the frames a source sent.
struct Lacuna {
    int64_t antes = 0;   // last number read before the gap
    int64_t depois = 0;  // first number read after it
};
struct ContagemDeQuadros {
    int64_t quadros = 0;     // frames, readable or not
    int64_t ilegiveis = 0;   // frames read as -1
    int64_t primeiro = -1;   // first readable number
    int64_t ultimo = -1;     // last readable number
    int64_t perdidos = 0;    // numbers between the lowest and highest read that no frame carries
    int64_t repetidos = 0;   // readable frames with the same number as the one before
    int64_t foraDeOrdem = 0; // readable frames with a lower number than the one before
    std::vector<Lacuna> lacunas;  // each place where the next readable frame skips numbers
};
ContagemDeQuadros Contar(const std::vector<int64_t>& numeros);

// The ffmpeg geq expression that draws the blocks into a 14x4 grey picture,
// one pixel per block, numbering frame N of the filter as the tick at which
// the filter met its first frame plus N (run it with -filter_threads 1, so
// that one expression holds that tick). Black is 0 and white 255.
std::string ExpressaoDosBlocos();

}  // namespace apoio
