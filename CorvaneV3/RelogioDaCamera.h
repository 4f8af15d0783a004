// When each frame of a camera was made, on the monotonic clock, from the
// first frame's read on. A stream that stamps its frames keeps their spacing
// even when they are read in a burst (after a stall, or from the buffer of a
// fresh connection) or with jitter; otherwise, and whenever the stream's time
// cannot be trusted, a frame was made when it was read.
#pragma once

#include <chrono>

class RelogioDaCamera {
public:
    using Relogio = std::chrono::steady_clock;

    // posicao: the frame's time in the stream, in milliseconds (negative or
    // not a number when the stream has none); lido: when it was read;
    // retido: how long the reader was kept from reading since the frame
    // before (so that frames may have waited that much longer, made on time).
    Relogio::time_point Instante(double posicao, Relogio::time_point lido,
                                 Relogio::duration retido = Relogio::duration::zero());

private:
    // The clock at the stream's time 0.
    Relogio::duration atraso_{};
    // How much later than kAtrasoMaximo frames may still be read, while the
    // reader catches up on what waited for it: what it was kept, down to
    // the least lateness since.
    Relogio::duration folga_{};
    double ultimaPosicao_ = 0;
    bool ancorado_ = false;
};
