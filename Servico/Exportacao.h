// Export of any stretch of one camera's recordings as one MP4, by stream copy
// across its minute files: no decoding, no encoding. The MP4 is fragmented
// (an empty moov up front, then a fragment at each key frame or about every
// second), so that it goes out to the receiver while it is made, in small
// pieces, whatever the length of the stretch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// One recorded file of the camera.
struct TrechoGravado {
    std::string arquivo;
    // Wall-clock instant of its first frame: the frame with the file's
    // lowest presentation time is at this instant, every other one that much
    // later as its time says.
    std::chrono::system_clock::time_point inicio;
};

// No frame of the camera was recorded in the stretch asked for; thrown before
// anything is written.
class SemGravacao : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What an export wrote.
struct ResumoDaExportacao {
    int64_t quadros = 0;  // frames written
    // Instants of the first and of the last frame written (in presentation
    // order); the first one is the export's time 0.
    std::chrono::system_clock::time_point primeiroQuadro{};
    std::chrono::system_clock::time_point ultimoQuadro{};
    bool receptorSaiu = false;  // escrever returned false: the export stopped there
    // The export stopped at a file whose video has another size or other
    // H.264 headers than the first file exported (one MP4 holds one).
    bool configuracaoMudou = false;
};

// Receives the export's bytes as they are made; returns false when whoever
// takes them is gone.
using EscritaDaExportacao = std::function<bool(const uint8_t* dados, std::size_t tamanho)>;

// Writes to escrever one MP4 of the camera's video from inicio to fim, taken
// from trechos (in time order, with gaps between them or not; the last one may
// still be growing: what it holds now is read).
//
// It begins at the latest key frame at or before inicio, in the file that has
// frames at inicio; when inicio falls between two files, at the first frame
// of the next one. It ends with the last frame made before fim, together with
// the frames that the frames before fim need to be decoded (H.264 decodes a
// frame after the later frame it refers to: up to the encoder's reordering
// depth, a few frames, may then come after fim).
//
// Every frame keeps its place on the clock: its time in the export is
// (its file's inicio + its time in the file) - (instant of the first frame
// exported), so that a gap between files is a gap in the times.
//
// A file that does not open is skipped; one cut short is read up to its last
// whole frame. The export stops at a file whose video has another size or
// other headers than the first one exported (configuracaoMudou).
//
// Throws SemGravacao, before escrever is ever called, when no frame was made
// from inicio to fim. When escrever returns false, stops at once and returns
// (receptorSaiu). Failures of the codec library throw std::runtime_error.
ResumoDaExportacao Exportar(const std::vector<TrechoGravado>& trechos, std::chrono::system_clock::time_point inicio,
                            std::chrono::system_clock::time_point fim, const EscritaDaExportacao& escrever);
