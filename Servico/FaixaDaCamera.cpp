/*
 * Draws a camera's caption band: a coloured strip across the bottom rows, with the legend and the
 * date and time one above the other in white. DesenharBgr paints straight onto an 8-bit BGR image.
 * DesenharYuv writes onto a YUV 4:2:0 frame from a template that Moldar builds (band and text
 * luma, a mask of the text's pixels, the band's chroma), and builds it again after Hora or when
 * the camera size, frame size or range change. Calcular gives both paths the same places, taken
 * from the camera's height.
 */
#include "FaixaDaCamera.h"

#include "Transliteracao.h"

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int kFonte = cv::FONT_HERSHEY_SIMPLEX;

// BT.601, the colours of the encoder's pictures: limited range (16 to 235)
// unless cheia.
struct Yuv {
    uint8_t y, u, v;
};

// White (255,255,255) gives y 255 and u, v 0: in full range 255,128,128; in limited range
// 16+219=235 and 128,128, luma scaled into 16 to 235 and chroma into 16 to 240.
Yuv ParaYuv(std::array<uint8_t, 3> bgr, bool cheia)
{
    const double b = bgr[0], g = bgr[1], r = bgr[2];
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    const double u = -0.168736 * r - 0.331264 * g + 0.5 * b;
    const double v = 0.5 * r - 0.418688 * g - 0.081312 * b;
    const auto byte = [](double x) { return static_cast<uint8_t>(std::clamp(std::lround(x), 0L, 255L)); };
    if (cheia) return {byte(y), byte(128 + u), byte(128 + v)};
    return {byte(16 + y * 219 / 255), byte(128 + u * 224 / 255), byte(128 + v * 224 / 255)};
}

}  // namespace

FaixaDaCamera::FaixaDaCamera(const std::string& legenda, int textoX, std::array<uint8_t, 3> corBgr)
    : legenda_(TextoDesenhavel(legenda)), textoX_(textoX), cor_(corBgr)
{
    dataHora_.reserve(64);
}

void FaixaDaCamera::Hora(const std::tm& hora)
{
    char texto[64];
    // strftime answers 0 when the text does not fit; with a four-digit year it is 21 characters.
    const size_t tamanho = std::strftime(texto, sizeof texto, "%d/%m/%Y - %H:%M:%S", &hora);
    dataHora_.assign(texto, tamanho);
    moldeEmDia_ = false;
}

FaixaDaCamera::Geometria FaixaDaCamera::Calcular(cv::Size camera, cv::Size quadro, int textoX)
{
    // The recorder's numbers for the camera's frame (CalcularGeometria)...
    const int linhas = camera.height;
    // The casts truncate: for 480 rows, topoFaixa 436, textoY 451, espacoLinha 21 and escala 0.48;
    // on a 960-row picture of that camera sy is 2, so the band starts at row 874, the texts sit at
    // 902 and 944, and the scale is 0.96.
    const auto topoFaixa = static_cast<int32_t>(linhas - linhas * 0.09);
    const auto textoY = static_cast<int32_t>(linhas - linhas * 0.06);
    const auto espacoLinha = static_cast<int32_t>(linhas * 0.045);
    const auto escala = static_cast<float>(static_cast<float>(linhas) * 0.001);
    // ...placed on the picture.
    const double sx = static_cast<double>(quadro.width) / camera.width;
    const double sy = static_cast<double>(quadro.height) / camera.height;
    const auto x = [sx](double v) { return static_cast<int>(std::lround(v * sx)); };
    const auto y = [sy](double v) { return static_cast<int>(std::lround(v * sy)); };
    Geometria g;
    g.primeiraLinha = std::clamp(y(std::max(topoFaixa + 1, 0)), 0, quadro.height);
    g.legenda = {x(textoX), y(textoY)};
    g.dataHora = {x(textoX), y(textoY + espacoLinha)};
    g.escala = static_cast<double>(escala) * sy;
    return g;
}

void FaixaDaCamera::DesenharBgr(cv::Mat& quadro)
{
    // Other types and empty images are left as they are; the image is taken as the camera's own
    // size, so nothing is scaled.
    if (quadro.type() != CV_8UC3 || quadro.empty()) return;
    const Geometria g = Calcular(quadro.size(), quadro.size(), textoX_);
    if (g.primeiraLinha < quadro.rows)
        quadro.rowRange(g.primeiraLinha, quadro.rows).setTo(cv::Scalar(cor_[0], cor_[1], cor_[2]));
    const cv::Scalar branco(255, 255, 255);
    cv::putText(quadro, legenda_, g.legenda, kFonte, g.escala, branco, 1, cv::LINE_8, false);
    cv::putText(quadro, dataHora_, g.dataHora, kFonte, g.escala, branco, 1, cv::LINE_8, false);
}

void FaixaDaCamera::Moldar(cv::Size camera, cv::Size quadro, bool cheia)
{
    camera_ = camera;
    quadro_ = quadro;
    cheia_ = cheia;
    geometria_ = Calcular(camera, quadro, textoX_);
    const Yuv faixa = ParaYuv(cor_, cheia);
    const Yuv branco = ParaYuv({255, 255, 255}, cheia);
    u_ = faixa.u;
    v_ = faixa.v;

    // Where the texts begin: the band's first row, or the top of the first
    // line of text when it reaches higher.
    int base = 0;
    // "0" stands in for an empty legend so that a height is still measured; the date is measured
    // on a sample of the same characters.
    const cv::Size texto = cv::getTextSize(legenda_.empty() ? "0" : legenda_, kFonte, geometria_.escala, 1, &base);
    const cv::Size data = cv::getTextSize("00/00/0000 - 00:00:00", kFonte, geometria_.escala, 1, &base);
    // putText places text by its baseline, so the top is y minus the taller height, with two rows
    // to spare.
    const int topoDoTexto = geometria_.legenda.y - std::max(texto.height, data.height) - 2;
    inicio_ = std::clamp(std::min(geometria_.primeiraLinha, topoDoTexto), 0, quadro.height);

    molde_.create(quadro.height - inicio_, quadro.width, CV_8UC1);
    mascara_.create(molde_.size(), CV_8UC1);
    molde_.setTo(0);
    // Rows above the band stay 0 and reach the picture only where the mask is set.
    molde_.rowRange(geometria_.primeiraLinha - inicio_, molde_.rows).setTo(faixa.y);
    mascara_.setTo(0);
    const cv::Point acima(0, inicio_);
    for (const auto& [texto, onde] : {std::pair{&legenda_, geometria_.legenda}, {&dataHora_, geometria_.dataHora}}) {
        cv::putText(molde_, *texto, onde - acima, kFonte, geometria_.escala, branco.y, 1, cv::LINE_8, false);
        cv::putText(mascara_, *texto, onde - acima, kFonte, geometria_.escala, 255, 1, cv::LINE_8, false);
    }
    moldeEmDia_ = true;
}

void FaixaDaCamera::DesenharYuv(AVFrame* quadro, cv::Size camera)
{
    const bool cheia = quadro->format == AV_PIX_FMT_YUVJ420P;
    if (!cheia && quadro->format != AV_PIX_FMT_YUV420P)
        throw std::invalid_argument("faixa: quadro que nao e YUV 4:2:0");
    const cv::Size tamanho(quadro->width, quadro->height);
    if (!moldeEmDia_ || camera != camera_ || tamanho != quadro_ || cheia != cheia_) Moldar(camera, tamanho, cheia);

    // Rows of the band: copied whole; rows above it: the texts' pixels only.
    cv::Mat luma(tamanho.height - inicio_, tamanho.width, CV_8UC1,
                 quadro->data[0] + static_cast<ptrdiff_t>(inicio_) * quadro->linesize[0],
                 static_cast<size_t>(quadro->linesize[0]));
    const int faixa = geometria_.primeiraLinha - inicio_;
    // Above the band only the masked pixels are copied, so the picture shows around the letters.
    if (faixa > 0) molde_.rowRange(0, faixa).copyTo(luma.rowRange(0, faixa), mascara_.rowRange(0, faixa));
    molde_.rowRange(faixa, molde_.rows).copyTo(luma.rowRange(faixa, luma.rows));
    // The colour of the rows whose pixels all lie in the band.
    const int largura = (tamanho.width + 1) / 2;
    // Chroma row r covers luma rows 2r and 2r+1: with the band at 437, row 218 also covers 436, so
    // the loop starts at 219; widths round up for odd sizes.
    for (int r = (geometria_.primeiraLinha + 1) / 2; r < (tamanho.height + 1) / 2; ++r) {
        std::memset(quadro->data[1] + static_cast<ptrdiff_t>(r) * quadro->linesize[1], u_, static_cast<size_t>(largura));
        std::memset(quadro->data[2] + static_cast<ptrdiff_t>(r) * quadro->linesize[2], v_, static_cast<size_t>(largura));
    }
}
