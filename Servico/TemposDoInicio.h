// The decoding times of the first packets of a connection. A network camera
// whose video has B-frames sends only display times (RTP carries no other),
// and FFmpeg guesses decoding times only from a few packets on: the first
// ones come with none, and the key frame that opens them often with no time
// at all. They are held until the first packet with a decoding time, then
// given theirs a frame apart before it, in the order they came, so that a
// recording by copy begins with every frame in its place.
#pragma once

#include "Liberar.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include <cstdint>
#include <deque>

class TemposDoInicio {
public:
    // For a connection opened again. intervalo: one frame in the stream's
    // time base (0 or less: unknown, packets pass as they come); atraso:
    // the frames a picture waits before it is displayed (B-frames).
    void Recomecar(int64_t intervalo, int atraso);

    // Of a packet read, in order: true when it was taken (its reference
    // moved into the queue), false when it passes as it is.
    bool Guardar(AVPacket* pacote);
    // Moves the next packet ready into pacote; false when none is.
    bool Entregar(AVPacket* pacote);
    // The stream ended: packets still held are ready with what times they
    // have. Whether there are any.
    bool Soltar();

private:
    std::deque<Possuido<AVPacket, av_packet_free>> fila_;
    size_t prontos_ = 0;  // at the front of fila_
    int64_t intervalo_ = 0;
    int atraso_ = 0;
    bool comecou_ = false;  // decoding times have begun
};
