// One camera of the continuous service, in this process: on a capture of
// numbered frames made here, on a clock of its own that runs its minutes and
// outages in milliseconds, and on a real capture of a sequence of images.
#include "Apoio.h"
#include "CameraContinua.h"
#include "Captura.h"
#include "Cameras.h"
#include "CorvaneV3.h"
#include "EscritorVideo.h"
#include "Finalizador.h"
#include "NumeracaoDeQuadros.h"
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <atomic>
#include <cstdlib>
#include <new>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;

// Allocations through operator new made by each thread of this program
// (counted, then left to malloc and free).
thread_local int64_t alocacoes = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t bytes)
{
    ++alocacoes;
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes)
{
    return operator new(bytes);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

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
    // The reading thread's allocations before each of the first frames read.
    std::vector<int64_t> alocacoesAte = std::vector<int64_t>(300, -1);

    bool Abrir() override
    {
        tentativas_->push_back(relogio_.Agora());
        aberta_ = abrir_(static_cast<int>(tentativas_->size()) - 1);
        return aberta_;
    }
    void Fechar() override { aberta_ = false; }
    bool Aberta() const override { return aberta_; }

    Lido Ler() override
    {
        if (!aberta_ || enviados_ >= quadros_) return {};
        relogio_.Dormir(40ms);
        if (enviados_ == erroNoQuadro_) {
            ++enviados_;
            throw std::runtime_error("quadro ilegivel");
        }
        if (fixo_) {
            if (enviados_ < static_cast<int>(alocacoesAte.size())) alocacoesAte[static_cast<size_t>(enviados_)] = alocacoes;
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

std::vector<int64_t> Numeros(int64_t primeiro, int64_t ultimo)
{
    std::vector<int64_t> numeros;
    for (int64_t n = primeiro; n <= ultimo; ++n) numeros.push_back(kPrimeiroNumero + n);
    return numeros;
}

class CameraContinuaTeste : public testing::TestWithParam<const char*> {
protected:
    PastaTemporaria pasta;
    DentroDaPasta dentro{pasta.Caminho()};
};

// A capture error ends the file, which is finished as any other: the frames
// still in the encoder and the trailer reach it.
TEST_P(CameraContinuaTeste, ErroDeCapturaTerminaOArquivo)
{
    constexpr int kQuadros = 60;
    Camera camera(GetParam());
    // Well inside a minute: the file is not cut.
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(InstanteLocal(2026, 3, 10, 12, 0)) + 10s -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    testing::internal::CaptureStdout();
    camera.Gravar(std::make_unique<CapturaFalsa>(relogio, [](int) { return true; }, kQuadros + 1, kQuadros),
                  [](const std::vector<std::string>&) { return true; }, 30s, relogio);
    const std::string saida = testing::internal::GetCapturedStdout();
    EXPECT_NE(saida.find("erro na camera 0: quadro ilegivel"), std::string::npos) << saida;

    ASSERT_EQ(camera.fechados.size(), 1u);
    EXPECT_EQ(NumerosDosQuadros(camera.fechados[0]), Numeros(0, kQuadros - 1)) << camera.fechados[0];
}

INSTANTIATE_TEST_SUITE_P(Formatos, CameraContinuaTeste, testing::Values("mp4", "mkv", "ts"));

// The frame read on a minute boundary is the first of the next minute's
// file: nothing lost or repeated between the two, on a clock that runs the
// boundary in milliseconds.
TEST(CameraContinua, MinutoCortadoNoQuadroDaVirada)
{
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(InstanteLocal(2026, 3, 10, 12, 0)) + 58s -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    Camera camera("mkv");
    // 125 frames, one every 40 ms from 12:00:58; the stop comes once the
    // camera has been lost (3 s after its last frame) and its file finished.
    camera.Gravar(std::make_unique<CapturaFalsa>(relogio, [](int) { return true; }, 125),
                  [](const std::vector<std::string>& fechados) { return fechados.size() == 2; }, 60s, relogio);

    ASSERT_EQ(camera.fechados.size(), 2u);
    EXPECT_EQ(fs::path(camera.fechados[0]).filename(), "00.mkv");
    EXPECT_EQ(fs::path(camera.fechados[1]).filename(), "01.mkv");
    EXPECT_EQ(fs::path(camera.fechados[0]).parent_path().filename(), "12");
    // Frame n is read at 12:00:58 + (n + 1) x 40 ms: frame 49 at 12:01:00.
    EXPECT_EQ(NumerosDosQuadros(camera.fechados[0]), Numeros(0, 48));
    EXPECT_EQ(NumerosDosQuadros(camera.fechados[1]), Numeros(49, 124));
}

struct Tentativas {
    const char* nome;
    bool abre;  // every try opens a camera that sends nothing; or none opens
    std::string linha;
};

void PrintTo(const Tentativas& t, std::ostream* saida)
{
    *saida << t.nome;
}

class TentativasTeste : public testing::TestWithParam<Tentativas> {};

// A camera that does not open, or opens and sends nothing, is tried again
// after a pause that grows with the outage: the first pause (1 s here) or,
// once open, the 3 s an open camera is given; then a fifteenth of the
// outage, up to 30 s. Said once, not once per try. Ten minutes of outage run
// on the camera's own clock.
TEST_P(TentativasTeste, PausaCresceComAQueda)
{
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    RelogioFalso relogio(std::chrono::system_clock::now());
    const auto inicio = relogio.Agora();
    Camera camera("mkv");
    CapturaFalsa::Tentativas t;
    auto captura = std::make_unique<CapturaFalsa>(relogio, [&](int) { return GetParam().abre; }, 0, -1, &t);
    std::atomic<bool>& parar = camera.g.parar;
    relogio.aoDormir = [&] {
        if (relogio.Agora() - inicio > 10min) parar = true;
    };
    testing::internal::CaptureStdout();
    camera.Gravar(std::move(captura), [](const std::vector<std::string>&) { return false; }, 60s, relogio);
    const std::string saida = testing::internal::GetCapturedStdout();

    ASSERT_GE(t.size(), 10u);
    EXPECT_EQ(t[0], inicio);
    for (size_t i = 1; i < t.size(); ++i) {
        const auto queda = t[i - 1] - inicio;
        auto pausa = std::clamp<std::chrono::steady_clock::duration>(queda / 15, 1s, 30s);
        if (GetParam().abre) pausa = std::max<std::chrono::steady_clock::duration>(pausa, kSilencioMaximo);
        const auto dada = t[i] - t[i - 1];
        const double segundos = std::chrono::duration<double>(queda).count();
        EXPECT_GE(dada, pausa) << "try " << i << " after " << segundos << " s";
        EXPECT_LE(dada, pausa + 50ms) << "try " << i << " after " << segundos << " s";
    }
    // Ten minutes out: the longest pause.
    EXPECT_GE(t.back() - t[t.size() - 2], 30s);
    const auto linhas = LinhasDaThread(saida, 1);
    ASSERT_EQ(linhas.size(), 1u) << saida;
    EXPECT_NE(linhas[0].find(GetParam().linha), std::string::npos) << linhas[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, TentativasTeste,
    testing::Values(Tentativas{"NaoAbre", false, "camera 0 indisponivel: nao foi possivel abrir camera"},
                    Tentativas{"AbreENaoEnvia", true, "camera 0 perdida: nenhum quadro ha 3.0 s: camera"}),
    [](const auto& info) { return std::string(info.param.nome); });

// A camera's picture with detail everywhere (gradients, edges, texture), as
// its decoder gives it: YUV 4:2:0.
Possuido<AVFrame, av_frame_free> Cena(cv::Size tamanho)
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
// the recorded size, the band's rows match in luma within 3 levels on
// average, and the texts' pixels are the same pixels, within 40 levels (the
// encoder's ringing around thin strokes) for 95% of them; a larger frame is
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
        EXPECT_LE(cv::mean(diferenca)[0], 3.0);
        std::cout << "faixa: diferenca media " << cv::mean(diferenca)[0] << ", maxima ";
        double maxima = 0;
        cv::minMaxLoc(diferenca, nullptr, &maxima);
        std::cout << maxima << "\n";
        const cv::Mat perto = diferenca <= 40;
        for (const cv::Mat* texto : {&textoBgr, &textoYuv}) {
            const int pixels = cv::countNonZero(*texto);
            cv::Mat pertoNoTexto;
            cv::bitwise_and(perto, *texto, pertoNoTexto);
            EXPECT_GE(cv::countNonZero(pertoNoTexto), pixels * 95 / 100);
        }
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

// The frame loop allocates nothing per frame: frames, packets and the date
// text are reused, the text formatted once a second. Over 200 frames (8 s)
// the camera's thread allocates only for the band's texts drawn anew each
// second and the encoder's bookkeeping (67 allocations when written), far
// less than once per frame.
TEST(CameraContinua, LacoNaoAlocaPorQuadro)
{
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    const auto cena = Cena({640, 480});
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(InstanteLocal(2026, 3, 10, 12, 0)) + 10s -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    Camera camera("mkv", "camera", {640, 480});
    auto captura = std::make_unique<CapturaFalsa>(relogio, [](int) { return true; }, 300);
    captura->Fixo(cena.get());
    std::vector<int64_t> antes;
    const auto* leitura = captura.get();
    camera.Gravar(std::move(captura), [](const std::vector<std::string>& f) { return !f.empty(); }, 60s, relogio,
                  {}, [&](const std::string&) {
                      if (antes.empty()) antes = leitura->alocacoesAte;
                  });
    ASSERT_FALSE(antes.empty());
    const int64_t porQuadros = antes[290] - antes[90];
    std::cout << "alocacoes em 200 quadros: " << porQuadros << "\n";
    EXPECT_LT(porQuadros, 100);
}

// Writes pasta/q000.png, q001.png, ...: quadros frames numbered from
// kPrimeiroNumero. Returns the sequence's pattern.
std::string Sequencia(const fs::path& pasta, int quadros)
{
    char nome[32];
    for (int i = 0; i < quadros; ++i) {
        cv::Mat quadro(240, 320, CV_8UC3, cv::Scalar(90, 90, 90));
        DesenharNumero(quadro, kPrimeiroNumero + i);
        std::snprintf(nome, sizeof nome, "q%03d.png", i);
        cv::imwrite((pasta / nome).string(), quadro);
    }
    return (pasta / "q%03d.png").string();
}

// Whether this process holds a descriptor open on arquivo (by inode: a
// crash-safe file is written unnamed, and named later).
bool Aberto(const fs::path& arquivo)
{
    struct stat alvo;
    if (::stat(arquivo.c_str(), &alvo) != 0) return false;
    std::error_code erro;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", erro)) {
        struct stat info;
        if (::stat(fd.path().c_str(), &info) == 0 && info.st_dev == alvo.st_dev && info.st_ino == alvo.st_ino)
            return true;
    }
    return false;
}

// On the real capture, a sequence of images read to its end: every frame is
// in the file. Retention is told of the file before it exists, under the
// name the camera asks for, and told that it is closed once, when it is
// complete.
TEST(CameraContinua, ArquivoMarcadoAntesDeExistir)
{
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    fs::create_directory("imagens");
    const std::string fonte = Sequencia("imagens", 60);
    Camera camera("mkv", fonte);
    std::vector<fs::path> existentesAoMarcar;
    std::vector<bool> abertosAoFechar;
    // The camera's loop on a clock well inside a minute: the file is not cut.
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(InstanteLocal(2026, 3, 10, 12, 0)) + 10s -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    camera.Gravar(CapturaFFmpeg(fonte, {}), [](const std::vector<std::string>&) { return true; }, 30s, relogio,
                  [&](const std::string&) {
                      if (camera.abertos.empty() && fs::exists("output"))
                          for (const auto& a : Arquivos("output")) existentesAoMarcar.push_back(a);
                  },
                  [&](const std::string& arquivo) { abertosAoFechar.push_back(Aberto(arquivo)); });
    // Lost at its end, the sequence is opened again, and may begin a second
    // file before the stop.
    ASSERT_GE(camera.abertos.size(), 1u);
    EXPECT_EQ(existentesAoMarcar, std::vector<fs::path>{});
    ASSERT_GE(camera.fechados.size(), 1u);
    EXPECT_EQ(fs::path(camera.fechados[0]).parent_path(), fs::path(camera.abertos[0]).parent_path());
    EXPECT_EQ(abertosAoFechar[0], false);
    EXPECT_EQ(NumerosDosQuadros(camera.fechados[0]), Numeros(0, 59));
}

// The finishing thread tells of a writer once it is done with it: finished
// or given up, the file is closed (and, given up, cut back) by then.
class FinalizadorTeste : public testing::TestWithParam<bool> {};

TEST_P(FinalizadorTeste, AvisaDepoisDeSoltarOEscritor)
{
    const bool falhou = GetParam();
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    CorvaneV3 g;
    g.largura = 320;
    g.altura = 240;
    g.taxaDeBits = 500000;
    g.extensao = "mp4";
    g.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
    ParametrosDoEscritor parametros = g.ParametrosDeGravacao();
    parametros.resistenteAQuedas = true;
    auto escritor = std::make_unique<EscritorVideo>(parametros, "v.mp4", cv::Size(320, 240));
    for (int i = 0; i < 80; ++i) {
        cv::Mat quadro(240, 320, CV_8UC3, cv::Scalar(90, 90, 90));
        DesenharNumero(quadro, kPrimeiroNumero + i);
        escritor->Escrever(quadro);
    }
    ASSERT_TRUE(escritor->ArquivoCriado());

    std::vector<std::string> avisados;
    std::vector<bool> abertos;
    {
        Finalizador finalizador([&](const Finalizador::Terminado& terminado, const std::exception* falha) {
            EXPECT_EQ(falha, nullptr);
            avisados.push_back(terminado.arquivo);
            abertos.push_back(Aberto(terminado.arquivo));
        });
        finalizador.Entregar(std::move(escritor), falhou);
        finalizador.Esperar();
    }
    EXPECT_EQ(avisados, std::vector<std::string>{"v.mp4"});
    EXPECT_EQ(abertos, std::vector<bool>{false});
    EXPECT_TRUE(fs::exists("v.mp4"));
}

INSTANTIATE_TEST_SUITE_P(TerminadoOuDescartado, FinalizadorTeste, testing::Bool());

}  // namespace
