// Which frames of a camera to keep when it is read at fewer frames a second
// than it sends: at each period of the rate asked for, the frame due then.
#pragma once

class RitmoPedido {
public:
    // quadrosPorSegundo <= 0: every frame is kept.
    explicit RitmoPedido(double quadrosPorSegundo) : periodo_(quadrosPorSegundo > 0 ? 1000.0 / quadrosPorSegundo : 0) {}

    // For a stream opened again: the count starts over.
    void Recomecar()
    {
        devido_ = anterior_ = -1e300;
        intervalo_ = 0;
    }

    // Whether the frame at posicao (ms in the stream; negative when it has
    // none: the clock's time is taken) is kept: the first one no more than
    // half the camera's own frame interval before the period's instant.
    // Kept frames are then a period apart on average, whatever the two rates.
    bool Devido(double posicao);

private:
    double periodo_;  // ms; 0: every frame
    // The position (ms) of the next frame due, the last frame's, and the
    // camera's own interval between frames.
    double devido_ = -1e300;
    double anterior_ = -1e300;
    double intervalo_ = 0;
};
