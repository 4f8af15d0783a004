// Where the frames of one camera's recording loop go, and when the loop ends.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <ctime>

class Destino {
public:
    virtual ~Destino() = default;

    // After a read that gave no frame; silencio is the time since the last
    // frame, or since the loop began. May open the source again. Returns
    // false to end the loop.
    virtual bool SemQuadro(std::chrono::steady_clock::duration silencio) = 0;

    // A frame ready for the file (converted to BGR, drawn on, shown), read at
    // the local time hora and made at the instant feito. Returns false to end
    // the loop; that frame is then not kept.
    virtual bool Receber(const cv::Mat& quadro, const std::tm& hora,
                         std::chrono::steady_clock::time_point feito) = 0;
};
