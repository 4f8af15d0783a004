// One camera of the continuous service, in this process, on a sequence of
// numbered images read through the video library's image back end.
#include "Apoio.h"
#include "CameraContinua.h"
#include "CorvaneV3.h"
#include "EscritorVideo.h"
#include "Finalizador.h"
#include "NumeracaoDeQuadros.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <memory>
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

    // Records until parar() says so, at most limite; aoAbrir and aoFechar
    // see each notice first.
    using Aviso = std::function<void(const std::string& arquivo)>;
    void Gravar(std::function<bool(const std::vector<std::string>& fechados)> parar, std::chrono::seconds limite,
                Aviso aoAbrir = {}, Aviso aoFechar = {})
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

// Retention is told of a file before the file exists, under the name the
// camera asks for, and told that it is closed once, when it is complete.
TEST(CameraContinua, ArquivoMarcadoAntesDeExistir)
{
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    fs::create_directory("imagens");
    Camera camera(Sequencia("imagens", 60, true), "mkv");
    std::vector<fs::path> existentesAoMarcar;
    std::vector<bool> abertosAoFechar;
    camera.Gravar([](const std::vector<std::string>&) { return true; }, 30s,
                  [&](const std::string&) {
                      if (fs::exists("output"))
                          for (const auto& a : Arquivos("output")) existentesAoMarcar.push_back(a);
                  },
                  [&](const std::string& arquivo) { abertosAoFechar.push_back(Aberto(arquivo)); });
    ASSERT_EQ(camera.abertos.size(), 1u);
    EXPECT_EQ(existentesAoMarcar, std::vector<fs::path>{});
    ASSERT_EQ(camera.fechados.size(), 1u);
    EXPECT_EQ(fs::path(camera.fechados[0]).parent_path(), fs::path(camera.abertos[0]).parent_path());
    EXPECT_EQ(abertosAoFechar, std::vector<bool>{false});
    EXPECT_TRUE(fs::exists(camera.fechados[0]));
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
