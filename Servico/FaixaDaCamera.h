// The band across the bottom of one camera's pictures and its two lines of
// text (the label, and the date and time), as the recorder draws them
// (CorvaneV3/Sobreposicao.cpp): the same proportions of the frame's height,
// the same Hershey font, the band in its colour and the texts white. The
// geometry comes from this camera's own frame size, so cameras of different
// sizes each get their band; drawn on a picture of another size (the camera's
// frame scaled to the recorded size), it is scaled with the frame.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

struct AVFrame;

class FaixaDaCamera {
public:
    FaixaDaCamera(const std::string& legenda, int textoX, std::array<uint8_t, 3> corBgr);

    // The date and time written from now on (called once a second).
    void Hora(const std::tm& hora);

    // Draws on a planar YUV 4:2:0 picture (yuv420p, or yuvj420p for full
    // range) holding a camera frame of the size camera. The band and the
    // texts are made once per second and per size, and copied onto each
    // picture; nothing is allocated per picture.
    void DesenharYuv(AVFrame* quadro, cv::Size camera);

    // Draws on an 8-bit BGR picture that is a camera frame at its own size.
    void DesenharBgr(cv::Mat& quadro);

private:
    struct Geometria {
        int primeiraLinha = 0;  // of the band
        cv::Point legenda, dataHora;
        double escala = 0;
    };
    // The recorder's geometry for a camera frame, placed on a picture.
    static Geometria Calcular(cv::Size camera, cv::Size quadro, int textoX);
    void Moldar(cv::Size camera, cv::Size quadro, bool faixaCheia);

    const std::string legenda_;
    const int textoX_;
    const std::array<uint8_t, 3> cor_;
    std::string dataHora_;

    // The band's rows as drawn on the last YUV size: from inicio_ (the band's
    // first row, or above it when a text reaches higher) to the bottom, the
    // luma values and where the texts are.
    cv::Size camera_, quadro_;
    bool cheia_ = false;
    bool moldeEmDia_ = false;
    Geometria geometria_;
    int inicio_ = 0;
    cv::Mat molde_, mascara_;
    uint8_t u_ = 128, v_ = 128;
};
