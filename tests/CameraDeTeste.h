// What the tests of one camera of the continuous service share: a clock that
// runs only when the camera sleeps, a capture of frames made in the test, and
// the camera recording on them in the test's process.
#pragma once

#include "Apoio.h"
#include "CameraContinua.h"
#include "Captura.h"
#include "CorvaneV3.h"
#include "EscritorVideo.h"
#include "NumeracaoDeQuadros.h"

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace apoio {

using namespace std::chrono_literals;

constexpr int64_t kPrimeiroNumero = 1000;

// A clock that moves only when the camera sleeps or a frame is read.
class RelogioFalso : public Relogio {
public:
    explicit RelogioFalso(Parede::time_point parede) : parede_(parede) {}

    Monotonico::time_point Agora() const override
    {
        return Monotonico::time_point(std::chrono::nanoseconds(agora_.load()));
    }
    Parede::time_point AgoraNaParede() const override
    {
        return parede_ + std::chrono::duration_cast<Parede::duration>(Agora().time_since_epoch());
    }
    void Dormir(std::chrono::milliseconds tempo) const override
    {
        agora_ += std::chrono::nanoseconds(tempo).count();
        if (aoDormir) aoDormir();
    }
    std::function<void()> aoDormir;

private:
    const Parede::time_point parede_;
    mutable std::atomic<int64_t> agora_{std::chrono::nanoseconds(1h).count()};
};

// A camera of numbered 320x240 frames, one every 40 ms of the clock it is
// given. abrir says whether the nth try opens; quadros, how many frames an
// open camera sends before it falls silent; with erroNoQuadro, the read of
// that frame throws instead. The instants of the tries go to tentativas.
class CapturaFalsa : public Captura {
public:
    using Tentativas = std::vector<Relogio::Monotonico::time_point>;

    CapturaFalsa(const Relogio& relogio, std::function<bool(int tentativa)> abrir, int quadros,
                 int erroNoQuadro = -1, Tentativas* tentativas = nullptr)
        : tentativas_(tentativas ? tentativas : &proprias_),
          relogio_(relogio),
          abrir_(std::move(abrir)),
          quadros_(quadros),
          erroNoQuadro_(erroNoQuadro)
    {
        quadro_.reset(av_frame_alloc());
        quadro_->format = AV_PIX_FMT_YUV420P;
        quadro_->width = 320;
        quadro_->height = 240;
        av_frame_get_buffer(quadro_.get(), 0);
    }

    // Sends this picture every time instead of numbered frames.
    void Fixo(const AVFrame* quadro) { fixo_ = quadro; }
    // Called by the reading thread before each fixed frame is sent.
    std::function<void(int quadro)> aoLer;

    bool Abrir() override
    {
        tentativas_->push_back(relogio_.Agora());
        aberta_ = abrir_(static_cast<int>(tentativas_->size()) - 1);
        return aberta_;
    }
    void Fechar() override { aberta_ = false; }
    bool Aberta() const override { return aberta_; }
    // With encerraAoFim, a camera that has sent its frames closes its
    // connection, as a network stream that ends; otherwise it stays silent.
    bool encerraAoFim = false;
    bool Encerrada() const override { return aberta_ && encerraAoFim && enviados_ >= quadros_; }

    Lido Ler() override
    {
        if (!aberta_ || enviados_ >= quadros_) return {};
        relogio_.Dormir(40ms);
        if (enviados_ == erroNoQuadro_) {
            ++enviados_;
            throw std::runtime_error("quadro ilegivel");
        }
        if (fixo_) {
            if (aoLer) aoLer(enviados_);
            return {fixo_, static_cast<double>(enviados_++) * 40.0};
        }
        cv::Mat bgr(240, 320, CV_8UC3, cv::Scalar(90, 90, 90));
        DesenharNumero(bgr, kPrimeiroNumero + enviados_);
        Possuido<SwsContext, sws_freeContext> conversor(sws_getContext(
            320, 240, AV_PIX_FMT_BGR24, 320, 240, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
        const uint8_t* const origem[4] = {bgr.data, nullptr, nullptr, nullptr};
        const int passo[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
        sws_scale(conversor.get(), origem, passo, 0, 240, quadro_->data, quadro_->linesize);
        return {quadro_.get(), static_cast<double>(enviados_++) * 40.0};
    }

private:
    Tentativas proprias_;
    Tentativas* const tentativas_;
    const Relogio& relogio_;
    std::function<bool(int)> abrir_;
    const int quadros_;
    const int erroNoQuadro_;
    bool aberta_ = false;
    int enviados_ = 0;
    const AVFrame* fixo_ = nullptr;
    Possuido<AVFrame, av_frame_free> quadro_;
};

// A camera of the service on a capture, with what it tells.
class Camera {
public:
    explicit Camera(const std::string& extensao, const std::string& fonte = "camera", cv::Size tamanho = {320, 240},
                    int taxa = 500000)
    {
        g.legenda = "Teste";
        g.largura = tamanho.width;
        g.altura = tamanho.height;
        g.taxaDeBits = taxa;
        g.extensao = extensao;
        g.fontes = {fonte};
        g.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
        parametros = g.ParametrosDeGravacao();
        parametros.resistenteAQuedas = true;
        parametros.semSobrescrever = true;
        parametros.tempoReal = true;
    }

    // Records until parar() says so, at most limite of the real clock;
    // aoAbrir and aoFechar see each notice first.
    using Aviso = std::function<void(const std::string& arquivo)>;
    void Gravar(std::unique_ptr<Captura> captura, std::function<bool(const std::vector<std::string>& fechados)> parar,
                std::chrono::seconds limite, const Relogio& relogio = Relogio::DoSistema(), Aviso aoAbrir = {},
                Aviso aoFechar = {})
    {
        CameraContinua::Avisos avisos;
        avisos.arquivoAberto = [this, aoAbrir](const std::string& arquivo) {
            std::lock_guard trava(mutex);
            if (aoAbrir) aoAbrir(arquivo);
            abertos.push_back(arquivo);
        };
        avisos.arquivoFechado = [this, parar, aoFechar](const std::string& arquivo) {
            std::lock_guard trava(mutex);
            if (aoFechar) aoFechar(arquivo);
            fechados.push_back(arquivo);
            if (parar(fechados)) g.parar = true;
        };
        CameraContinua camera(g, 0, std::move(captura), parametros, 1s, false, std::move(avisos), relogio);
        std::thread vigia([&] {
            const auto fim = std::chrono::steady_clock::now() + limite;
            while (!g.parar && std::chrono::steady_clock::now() < fim) std::this_thread::sleep_for(20ms);
            g.parar = true;
        });
        camera.Gravar();
        vigia.join();
    }

    CorvaneV3 g;
    ParametrosDoEscritor parametros;
    std::mutex mutex;
    std::vector<std::string> abertos, fechados;
};

inline std::vector<int64_t> Numeros(int64_t primeiro, int64_t ultimo)
{
    std::vector<int64_t> numeros;
    for (int64_t n = primeiro; n <= ultimo; ++n) numeros.push_back(kPrimeiroNumero + n);
    return numeros;
}

// A camera's picture with detail everywhere (gradients, edges, texture), as
// its decoder gives it: YUV 4:2:0.
inline Possuido<AVFrame, av_frame_free> Cena(cv::Size tamanho)
{
    cv::Mat bgr(tamanho, CV_8UC3);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x)
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(x * 255 / bgr.cols),
                                                static_cast<uint8_t>(y * 255 / bgr.rows),
                                                static_cast<uint8_t>(128 + 100 * std::sin(x * 0.05 + y * 0.03)));
    cv::Mat ruido(tamanho, CV_8UC3);
    cv::randu(ruido, 0, 40);
    bgr += ruido;
    for (int i = 0; i < 12; ++i)
        cv::circle(bgr, {tamanho.width * (i + 1) / 13, tamanho.height / 2}, tamanho.height / 10,
                   cv::Scalar(40 * (i % 6), 255 - 20 * i, 20 * i), 3);
    Possuido<AVFrame, av_frame_free> quadro(av_frame_alloc());
    quadro->format = AV_PIX_FMT_YUV420P;
    quadro->width = tamanho.width;
    quadro->height = tamanho.height;
    av_frame_get_buffer(quadro.get(), 0);
    Possuido<SwsContext, sws_freeContext> conversor(sws_getContext(tamanho.width, tamanho.height, AV_PIX_FMT_BGR24,
                                                                   tamanho.width, tamanho.height, AV_PIX_FMT_YUV420P,
                                                                   SWS_BICUBIC, nullptr, nullptr, nullptr));
    const uint8_t* const origem[4] = {bgr.data, nullptr, nullptr, nullptr};
    const int passo[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
    sws_scale(conversor.get(), origem, passo, 0, tamanho.height, quadro->data, quadro->linesize);
    return quadro;
}

}  // namespace apoio
