// The camera's YUV path against the recorder's BGR path: the same band and
// texts, and a picture at least as close to the camera's.
#include "CameraDeTeste.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace apoio;

namespace {

// Converts a picture with swscale (bicubic): to BGR at its size, as the video
// library's capture did, or to YUV at another size.
cv::Mat Converter(const AVFrame* quadro, cv::Size tamanho, AVPixelFormat formato)
{
    Possuido<SwsContext, sws_freeContext> conversor(
        sws_getContext(quadro->width, quadro->height, static_cast<AVPixelFormat>(quadro->format), tamanho.width,
                       tamanho.height, formato, SWS_BICUBIC, nullptr, nullptr, nullptr));
    const bool bgr = formato == AV_PIX_FMT_BGR24;
    cv::Mat destino(bgr ? tamanho.height : tamanho.height * 3 / 2, tamanho.width, bgr ? CV_8UC3 : CV_8UC1);
    uint8_t* planos[4] = {destino.data, nullptr, nullptr, nullptr};
    int passos[4] = {static_cast<int>(destino.step[0]), 0, 0, 0};
    if (!bgr) {
        planos[1] = destino.data + tamanho.area();
        planos[2] = planos[1] + tamanho.area() / 4;
        passos[1] = passos[2] = tamanho.width / 2;
    }
    sws_scale(conversor.get(), quadro->data, quadro->linesize, 0, quadro->height, planos, passos);
    return bgr ? destino : destino.rowRange(0, tamanho.height).clone();
}

double Psnr(const cv::Mat& a, const cv::Mat& b)
{
    return cv::PSNR(a, b);
}

struct Caminho {
    const char* nome;
    cv::Size camera;
};

void PrintTo(const Caminho& c, std::ostream* saida)
{
    *saida << c.nome;
}

class CaminhoYuv : public testing::TestWithParam<Caminho> {};

// A frame recorded through the camera's YUV path (scaled in YUV, the band
// drawn on the YUV picture, handed to the encoder) against the same frame
// through the recorder's BGR path (converted to BGR, band drawn there,
// converted back and scaled by the writer), both recorded at 640x480 and
// decoded. The band and its texts look the same: where the camera's frame is
// the recorded size, every pixel of the band's rows, texts included, matches
// in luma within 16 levels, 1 on average; a larger frame is
// drawn at the recorded size, where the texts are sharper, and their extent
// matches within 2 pixels. Above the band, the YUV path is at least as close
// to the camera's picture (PSNR) as the BGR path.
TEST_P(CaminhoYuv, FaixaETextosComoNoCaminhoBgr)
{
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    const cv::Size camera = GetParam().camera, gravado(640, 480);
    constexpr int kTaxa = 20000000;  // near lossless: the paths differ, not the encoder
    const auto cena = Cena(camera);
    const std::time_t minuto = InstanteLocal(2026, 3, 10, 12, 0);
    const std::tm hora = HoraLocal(minuto + 58);

    // The YUV path: the service's camera on this picture.
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(minuto) + 58s -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    Camera yuv("mkv", "camera", gravado, kTaxa);
    auto captura = std::make_unique<CapturaFalsa>(relogio, [](int) { return true; }, 10);
    captura->Fixo(cena.get());
    yuv.Gravar(std::move(captura), [](const std::vector<std::string>& f) { return !f.empty(); }, 60s, relogio);
    ASSERT_FALSE(yuv.fechados.empty());
    const cv::Mat porYuv = LumaDoUltimoQuadro(yuv.fechados[0]);

    // The BGR path, as the recorder does it.
    CorvaneV3 g;
    g.legenda = "Teste";
    g.largura = gravado.width;
    g.altura = gravado.height;
    g.taxaDeBits = kTaxa;
    g.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
    cv::Mat bgr = Converter(cena.get(), camera, AV_PIX_FMT_BGR24);
    g.DesenharFaixa(bgr);
    g.EscreverTexto(bgr, hora);
    {
        EscritorVideo escritor(g.ParametrosDeGravacao(), "bgr.mkv", camera);
        for (int i = 0; i < 10; ++i) escritor.Escrever(bgr);
        escritor.Finalizar();
    }
    const cv::Mat porBgr = LumaDoUltimoQuadro("bgr.mkv");
    ASSERT_EQ(porYuv.size(), gravado);
    ASSERT_EQ(porBgr.size(), gravado);

    // The band's first row, as the recorder places it on the camera's frame.
    const int topo = static_cast<int>(camera.height - camera.height * 0.09);
    const int faixa = static_cast<int>(std::lround((topo + 1) * static_cast<double>(gravado.height) / camera.height));
    const cv::Rect naFaixa(0, faixa + 1, gravado.width, gravado.height - faixa - 1);
    // Texts: pixels brighter than halfway between black and white; scaled
    // down after it was drawn, the BGR path's text is thinner and greyer.
    const int limiar = camera == gravado ? 125 : 60;
    const cv::Mat textoBgr = porBgr(naFaixa) > limiar, textoYuv = porYuv(naFaixa) > limiar;
    ASSERT_GT(cv::countNonZero(textoBgr), 100);
    ASSERT_GT(cv::countNonZero(textoYuv), 100);
    if (camera == gravado) {
        cv::Mat diferenca;
        cv::absdiff(porBgr(naFaixa), porYuv(naFaixa), diferenca);
        // Measured when written: 0.02 levels on average, 2 at most.
        double maxima = 0;
        cv::minMaxLoc(diferenca, nullptr, &maxima);
        std::cout << "faixa: diferenca media " << cv::mean(diferenca)[0] << ", maxima " << maxima << "\n";
        EXPECT_LE(cv::mean(diferenca)[0], 1.0);
        EXPECT_LE(maxima, 16);
    } else {
        const cv::Rect extensaoBgr = cv::boundingRect(textoBgr), extensaoYuv = cv::boundingRect(textoYuv);
        EXPECT_NEAR(extensaoBgr.x, extensaoYuv.x, 2);
        EXPECT_NEAR(extensaoBgr.y, extensaoYuv.y, 2);
        EXPECT_NEAR(extensaoBgr.br().x, extensaoYuv.br().x, 2);
        EXPECT_NEAR(extensaoBgr.br().y, extensaoYuv.br().y, 2);
        // Off the texts, the band is black in both.
        const cv::Mat foraDoTexto = (porBgr(naFaixa) < 60) & (porYuv(naFaixa) < 60);
        EXPECT_GE(cv::countNonZero(foraDoTexto), naFaixa.area() * 90 / 100);
    }

    const cv::Rect acima(0, 0, gravado.width, faixa - 2);
    const cv::Mat fonte = Converter(cena.get(), gravado, AV_PIX_FMT_YUV420P);
    const double psnrYuv = Psnr(porYuv(acima), fonte(acima)), psnrBgr = Psnr(porBgr(acima), fonte(acima));
    std::cout << GetParam().nome << ": PSNR acima da faixa " << psnrYuv << " dB (YUV), " << psnrBgr << " dB (BGR)\n";
    EXPECT_GE(psnrYuv, psnrBgr);
}

INSTANTIATE_TEST_SUITE_P(Tamanhos, CaminhoYuv,
                         testing::Values(Caminho{"MesmoTamanho", {640, 480}}, Caminho{"Maior", {1280, 960}}),
                         [](const auto& info) { return std::string(info.param.nome); });

}  // namespace
