// The recording threads: one cycle per camera, the recording loop they run,
// and the Escape photos.
#include "Gravacao.h"

#include "ArquivoPlano.h"
#include "Cameras.h"
#include "CorvaneV3.h"
#include "Erros.h"
#include "EscritorVideo.h"
#include "Previa.h"
#include "RelogioDaCamera.h"
#include "Sinais.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <thread>

namespace {

using Relogio = std::chrono::steady_clock;

constexpr auto kEsperaTecla = std::chrono::milliseconds(33);
// Pause after a read that yields no frame (a file at its end, a stalled
// stream), so that such a camera does not spin: 5 ms, doubling while the
// reads stay empty, up to 40 ms (a file that ended idles cheaply until the
// cycle's end, which moves by at most one pause).
constexpr auto kPausaSemQuadro = std::chrono::milliseconds(5);
constexpr auto kPausaMaxima = std::chrono::milliseconds(40);
constexpr int kEscape = 27;
// A network source that has delivered nothing for this long is opened again,
// and each attempt takes at most this long.
constexpr auto kReconexao = kSilencioMaximo;

// Frames reach the overlay and the encoder as 8-bit BGR.
void ParaBGR(cv::Mat& quadro)
{
    if (quadro.type() == CV_8UC3) return;
    cv::Mat bgr;
    if (quadro.type() == CV_8UC1)
        cv::cvtColor(quadro, bgr, cv::COLOR_GRAY2BGR);
    else if (quadro.type() == CV_8UC4)
        cv::cvtColor(quadro, bgr, cv::COLOR_BGRA2BGR);
    else
        throw std::runtime_error("quadro de tipo nao suportado: " + cv::typeToString(quadro.type()));
    quadro = bgr;
}

// The writer's settings for a cycle: an MP4 is written in whole fragments
// while the cycle runs, so that a failed write or a killed process leaves a
// file that plays to where it stopped, and made plain at the end. Like any
// cycle's file, it is on the disk, with its header, from the cycle's start.
ParametrosDoEscritor ParametrosDoCiclo(const CorvaneV3& gravador)
{
    ParametrosDoEscritor p = gravador.ParametrosDeGravacao();
    p.resistenteAQuedas = PlanoAoTerminar(gravador.extensao);
    p.cabecalhoNoDisco = true;
    return p;
}

// One cycle of one camera: one file, opened at the start, that takes every
// frame until the cycle's time is up; the frame on which it is up is not kept.
class Ciclo : public Destino {
public:
    Ciclo(CorvaneV3& gravador, int indice)
        : gravador_(gravador),
          indice_(indice),
          parametros_(ParametrosDoCiclo(gravador)),
          escritor_(parametros_, gravador.MontarCaminho(indice, true) + "." + gravador.extensao,
                    TamanhoDaCamera(gravador.capturas[static_cast<size_t>(indice)])),
          deRede_(FonteDeRede(gravador.fontes[static_cast<size_t>(indice)]))
    {
    }

    bool SemQuadro(Relogio::duration silencio) override
    {
        if (TempoEsgotado()) return false;
        const auto agora = Relogio::now();
        if (deRede_ && silencio >= kReconexao && agora - ultimaTentativa_ >= kReconexao) {
            // A stream that dropped is opened again for what is left of the cycle.
            const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
                inicio_ + gravador_.duracaoCiclo - agora);
            gravador_.Reconectar(indice_, std::min<std::chrono::milliseconds>(resta, kReconexao));
            ultimaTentativa_ = Relogio::now();
        }
        return true;
    }

    bool Receber(const cv::Mat& quadro, const std::tm&, Relogio::time_point) override
    {
        if (TempoEsgotado()) return false;
        escritor_.Escrever(quadro);
        return true;
    }

    void Finalizar()
    {
        escritor_.Finalizar();
        if (parametros_.resistenteAQuedas) TornarPlano(escritor_.Arquivo());
    }

private:
    static cv::Size TamanhoDaCamera(cv::VideoCapture& camera)
    {
        return {static_cast<int>(camera.get(cv::CAP_PROP_FRAME_WIDTH)),
                static_cast<int>(camera.get(cv::CAP_PROP_FRAME_HEIGHT))};
    }

    bool TempoEsgotado() const
    {
        return Relogio::now() - inicio_ > gravador_.duracaoCiclo || gravador_.ParadaPedida();
    }

    CorvaneV3& gravador_;
    const int indice_;
    const ParametrosDoEscritor parametros_;
    EscritorVideo escritor_;
    const bool deRede_;
    // The cycle's time counts from the moment its file is open.
    const Relogio::time_point inicio_ = Relogio::now();
    Relogio::time_point ultimaTentativa_ = inicio_;
};

}  // namespace

bool CorvaneV3::ParadaPedida() const
{
    return parar.load(std::memory_order_relaxed) || SinalRecebido();
}

void CorvaneV3::IniciarGravacoes()
{
    // A stop requested while the sources were opening: nothing to record.
    if (fontes.empty() || ParadaPedida()) return;

    Previa previa(mostrarPrevia, static_cast<int>(fontes.size()));
    previa_ = &previa;
    std::atomic<size_t> terminadas{0};
    std::vector<std::thread> threads;
    try {
        for (size_t i = 0; i < fontes.size(); ++i)
            threads.emplace_back([this, i, &terminadas] {
                GravarCamera(static_cast<int>(i));
                terminadas.fetch_add(1);
            });
    } catch (...) {
        parar = true;
        for (auto& t : threads) t.join();
        previa_ = nullptr;
        throw;
    }
    previa.Atender([&] { return terminadas.load() == threads.size(); });
    for (auto& t : threads) t.join();
    previa_ = nullptr;
}

int CorvaneV3::EsperarTecla(int indice, const cv::Mat& quadro)
{
    return previa_ ? previa_->MostrarEEsperar(indice, quadro, kEsperaTecla) : -1;
}

void CorvaneV3::GravarCamera(int indice)
{
    // A failing camera stops alone: its writer closes what it opened, one
    // line says why, and the other cameras go on.
    try {
        Ciclo ciclo(*this, indice);
        LacoDeGravacao(indice, ciclo);
        ciclo.Finalizar();
    } catch (const std::exception& e) {
        EscreverErro(indice + 1, "erro ao gravar a camera " + std::to_string(indice) + ": " + MensagemDoErro(e));
    } catch (...) {
        EscreverErro(indice + 1, "erro ao gravar a camera " + std::to_string(indice) + ": erro desconhecido");
    }
}

void CorvaneV3::LacoDeGravacao(int indice, Destino& destino)
{
    cv::VideoCapture& camera = capturas[static_cast<size_t>(indice)];
    auto ultimoQuadro = Relogio::now();
    auto pausa = kPausaSemQuadro;
    RelogioDaCamera relogio;
    cv::Mat quadro;
    for (;;) {
        camera >> quadro;
        if (!quadro.data || quadro.total() == 0) {
            // No frame: nothing is drawn, shown or kept.
            if (!destino.SemQuadro(Relogio::now() - ultimoQuadro)) return;
            std::this_thread::sleep_for(pausa);
            pausa = std::min(pausa * 2, kPausaMaxima);
            continue;
        }
        ultimoQuadro = Relogio::now();
        pausa = kPausaSemQuadro;
        const auto feito = relogio.Instante(camera.get(cv::CAP_PROP_POS_MSEC), ultimoQuadro);

        const std::time_t agora = std::time(nullptr);
        std::tm hora{};
        localtime_r(&agora, &hora);
        ParaBGR(quadro);
        DesenharFaixa(quadro);
        EscreverTexto(quadro, hora);
        if (EsperarTecla(indice, quadro) == kEscape) {
            std::thread foto(&CorvaneV3::SalvarFoto, this, indice, quadro);
            foto.join();
        }
        if (!destino.Receber(quadro, hora, feito)) return;
    }
}

void CorvaneV3::SalvarFoto(int indice, cv::Mat quadro)
{
    // A photo that cannot be written costs only the photo.
    try {
        const std::string arquivo = MontarCaminho(indice, false) + ".jpg";
        if (!cv::imwrite(arquivo, quadro)) throw std::runtime_error("nao foi possivel escrever " + arquivo);
    } catch (const std::exception& e) {
        EscreverErro(indice + 1, "erro ao salvar a foto da camera " + std::to_string(indice) + ": " +
                                     MensagemDoErro(e));
    }
}
