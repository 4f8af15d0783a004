// One camera of the continuous service, in this process, on a sequence of
// numbered images read through the video library's image back end.
#include "Apoio.h"
#include "CameraContinua.h"
#include "CorvaneV3.h"
#include "EscritorVideo.h"
#include "NumeracaoDeQuadros.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <mutex>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kPrimeiroNumero = 1000;

// Writes pasta/q000.png, q001.png, ...: quadros 8-bit frames numbered from
// kPrimeiroNumero, then, when ruim, one 16-bit frame, which the recording
// loop refuses with an exception. Returns the sequence's pattern.
std::string Sequencia(const fs::path& pasta, int quadros, bool ruim)
{
    char nome[32];
    for (int i = 0; i < quadros; ++i) {
        cv::Mat quadro(240, 320, CV_8UC3, cv::Scalar(90, 90, 90));
        DesenharNumero(quadro, kPrimeiroNumero + i);
        std::snprintf(nome, sizeof nome, "q%03d.png", i);
        cv::imwrite((pasta / nome).string(), quadro);
    }
    if (ruim) {
        std::snprintf(nome, sizeof nome, "q%03d.png", quadros);
        cv::imwrite((pasta / nome).string(), cv::Mat(240, 320, CV_16UC3, cv::Scalar(1000, 1000, 1000)));
    }
    return (pasta / "q%03d.png").string();
}

// A camera of the service on one image sequence, with what it tells.
class Camera {
public:
    Camera(const std::string& fonte, const std::string& extensao)
    {
        g.legenda = "Teste";
        g.largura = 320;
        g.altura = 240;
        g.taxaDeBits = 500000;
        g.extensao = extensao;
        g.fontes = {fonte};
        g.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
        g.capturas.resize(1);
        g.capturas[0].open(fonte, cv::CAP_IMAGES);
        parametros = g.ParametrosDeGravacao();
        parametros.resistenteAQuedas = true;
        parametros.semSobrescrever = true;
    }

    // Records until parar() says so, at most limite.
    void Gravar(std::function<bool(const std::vector<std::string>& fechados)> parar, std::chrono::seconds limite)
    {
        CameraContinua::Avisos avisos;
        avisos.arquivoAberto = [this](const std::string& arquivo) {
            std::lock_guard trava(mutex);
            abertos.push_back(arquivo);
        };
        avisos.arquivoFechado = [this, parar](const std::string& arquivo) {
            std::lock_guard trava(mutex);
            fechados.push_back(arquivo);
            if (parar(fechados)) g.parar = true;
        };
        CameraContinua camera(g, 0, parametros, 1s, false, std::move(avisos));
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
    fs::create_directory("imagens");
    Camera camera(Sequencia("imagens", kQuadros, true), GetParam());
    ASSERT_TRUE(camera.g.capturas[0].isOpened());
    testing::internal::CaptureStdout();
    camera.Gravar([](const std::vector<std::string>&) { return true; }, 30s);
    const std::string saida = testing::internal::GetCapturedStdout();
    EXPECT_NE(saida.find("erro na camera 0"), std::string::npos) << saida;

    ASSERT_EQ(camera.fechados.size(), 1u);
    const std::vector<int64_t> numeros = NumerosDosQuadros(camera.fechados[0]);
    std::vector<int64_t> esperados;
    for (int i = 0; i < kQuadros; ++i) esperados.push_back(kPrimeiroNumero + i);
    EXPECT_EQ(numeros, esperados) << camera.fechados[0];
}

INSTANTIATE_TEST_SUITE_P(Formatos, CameraContinuaTeste, testing::Values("mp4", "mkv", "ts"));

}  // namespace
