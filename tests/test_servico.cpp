// The continuous service as a real process on live RTSP cameras whose frames
// carry their numbers: files cut at every minute with no frame lost or
// repeated between them, cameras independent of each other, no file
// overwritten, playable files after a crash, a clean stop.
#include "CamerasDeTeste.h"
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <csignal>
#include <random>
#include <sstream>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;
using Relogio = std::chrono::system_clock;

namespace {

// Consecutive files of one camera join with no frame missing or repeated.
void ExpectEmendados(const std::vector<ArquivoLido>& arquivos)
{
    for (size_t i = 1; i < arquivos.size(); ++i)
        EXPECT_EQ(arquivos[i].contagem.primeiro, arquivos[i - 1].contagem.ultimo + 1)
            << Texto(arquivos[i - 1]) << "\n" << Texto(arquivos[i]);
}

void Parar(Processo& servico, Resultado& r, std::chrono::steady_clock::duration* duracao = nullptr)
{
    const auto sinal = std::chrono::steady_clock::now();
    servico.Sinal(SIGTERM);
    r = servico.Esperar(servico.Decorrido() + 15s);
    if (duracao) *duracao = std::chrono::steady_clock::now() - sinal;
}

TEST(ServicoContinuo, ArquivosDeCadaMinutoEmendadosSemPerderNemRepetir)
{
    PastaTemporaria pasta;
    CameraRtsp camera;
    Processo servico({ProgramaDoServico(), ConfiguracaoDoServico(pasta.Caminho(), {camera.Endereco()}).string()},
                     pasta.Caminho());
    ASSERT_TRUE(Gravando(pasta.Caminho(), 1));
    // Three minute boundaries, and a few seconds past the last.
    const auto inicio = Relogio::now();
    const auto terceira = std::chrono::floor<std::chrono::minutes>(inicio) + 3min;
    std::this_thread::sleep_until(terceira + 5s);
    Resultado r;
    Parar(servico, r);
    EXPECT_EQ(r.status, 0) << r.erro;
    EXPECT_EQ(r.saida, "");

    const auto arquivos = LerArquivos(pasta.Caminho() / PastaDaCamera(0));
    ASSERT_GE(arquivos.size(), 4u);
    for (const auto& a : arquivos) {
        ExpectInteiro(a);
        ExpectTempoReal(a);
    }
    ExpectEmendados(arquivos);
    // Each full file covers exactly its minute: its first frame is the first
    // one the service read after the boundary (made at most the camera's
    // latency before it, never 0.1 s after), its last one the last read
    // before the next.
    for (size_t i = 1; i + 1 < arquivos.size(); ++i) {
        const auto& a = arquivos[i];
        const auto primeiro = InstanteDoQuadro(a.contagem.primeiro);
        const auto ultimo = InstanteDoQuadro(a.contagem.ultimo);
        EXPECT_EQ(a.sufixo, 0);
        EXPECT_LE(primeiro, a.minuto + 100ms) << Texto(a) << " comeca " << Segundos(primeiro, a.minuto);
        EXPECT_GE(primeiro, a.minuto - 1s) << Texto(a) << " comeca " << Segundos(primeiro, a.minuto);
        EXPECT_LT(ultimo, a.minuto + 1min) << Texto(a);
        EXPECT_NEAR(a.contagem.quadros, 1500, 5) << Texto(a);
        std::cout << Texto(a) << ", primeiro quadro feito " << Segundos(primeiro, a.minuto)
                  << " s apos o minuto\n";
    }
}

TEST(ServicoContinuo, CamerasIndependentes)
{
    PastaTemporaria pasta;
    CameraRtsp saudavel;
    CameraRtsp cai;
    const std::string inalcancavel = "rtsp://127.0.0.1:" + std::to_string(PortaLivre()) + "/nada";
    Processo servico({ProgramaDoServico(), ConfiguracaoDoServico(pasta.Caminho(), {saudavel.Endereco(),
                                                                                    cai.Endereco(), inalcancavel})
                                               .string()},
                     pasta.Caminho());
    ASSERT_TRUE(Gravando(pasta.Caminho(), 2));
    std::this_thread::sleep_for(8s);
    const auto queda = Relogio::now();
    cai.Parar();
    std::this_thread::sleep_for(40s);
    cai.Iniciar();
    const auto volta = Relogio::now();
    std::this_thread::sleep_for(10s);
    ASSERT_EQ(kill(servico.Pid(), 0), 0) << "the service stopped";
    Resultado r;
    Parar(servico, r);
    EXPECT_EQ(r.status, 0) << r.erro;

    // The healthy camera recorded throughout, seamless.
    const auto saudaveis = LerArquivos(pasta.Caminho() / PastaDaCamera(0));
    ASSERT_FALSE(saudaveis.empty());
    for (const auto& a : saudaveis) ExpectInteiro(a);
    ExpectEmendados(saudaveis);
    EXPECT_TRUE(LinhasDaThread(r.saida, 1).empty()) << r.saida;

    // The camera that dropped: recorded up to its fall, and again within 5 s
    // of its return; one line for each change.
    const auto caidos = LerArquivos(pasta.Caminho() / PastaDaCamera(1));
    int64_t antes = -1, depois = -1;
    for (const auto& a : caidos) {
        ExpectInteiro(a);
        for (int64_t n : a.numeros) {
            if (n >= 0 && InstanteDoQuadro(n) < queda) antes = std::max(antes, n);
            if (n >= 0 && InstanteDoQuadro(n) >= volta && depois < 0) depois = n;
        }
    }
    ASSERT_GE(antes, 0);
    ASSERT_GE(depois, 0);
    EXPECT_GT(InstanteDoQuadro(antes), queda - 1s);
    EXPECT_LE(InstanteDoQuadro(depois), volta + 5s) << "back after " << Segundos(InstanteDoQuadro(depois), volta);
    std::cout << "camera de volta a gravar " << Segundos(InstanteDoQuadro(depois), volta) << " s apos voltar\n";
    const auto linhas = LinhasDaThread(r.saida, 2);
    ASSERT_EQ(linhas.size(), 2u) << r.saida;
    EXPECT_NE(linhas[0].find("\"status\" : \"erro\""), std::string::npos) << linhas[0];
    EXPECT_NE(linhas[0].find("camera 1 perdida"), std::string::npos) << linhas[0];
    EXPECT_NE(linhas[1].find("\"status\" : \"info\""), std::string::npos) << linhas[1];
    EXPECT_NE(linhas[1].find("camera 1 de volta"), std::string::npos) << linhas[1];

    // The camera never reachable: one line, not one per try, and no file.
    const auto nunca = LinhasDaThread(r.saida, 3);
    ASSERT_EQ(nunca.size(), 1u) << r.saida;
    EXPECT_NE(nunca[0].find("camera 2 indisponivel: nao foi possivel abrir " + inalcancavel), std::string::npos);
    EXPECT_TRUE(Arquivos(pasta.Caminho() / PastaDaCamera(2)).empty());
}

TEST(ServicoContinuo, ReinicioNoMesmoMinutoGuardaOsDoisArquivos)
{
    PastaTemporaria pasta;
    CameraRtsp camera;
    const fs::path conf = ConfiguracaoDoServico(pasta.Caminho(), {camera.Endereco()});
    // Two runs of a few seconds each, inside one minute.
    if (Relogio::now() - std::chrono::floor<std::chrono::minutes>(Relogio::now()) > 35s)
        std::this_thread::sleep_until(std::chrono::floor<std::chrono::minutes>(Relogio::now()) + 1min + 1s);
    const auto minuto = std::chrono::floor<std::chrono::minutes>(Relogio::now());
    const fs::path videos = pasta.Caminho() / PastaDaCamera(0);
    uintmax_t primeiro = 0;
    for (int execucao = 0; execucao < 2; ++execucao) {
        Processo servico({ProgramaDoServico(), conf.string()}, pasta.Caminho());
        ASSERT_TRUE(EsperarAte([&] { return Bytes(videos) > primeiro + 20000; }, 20s));
        Resultado r;
        Parar(servico, r);
        EXPECT_EQ(r.status, 0) << r.erro;
        if (execucao == 0) primeiro = Bytes(videos);
    }
    ASSERT_EQ(std::chrono::floor<std::chrono::minutes>(Relogio::now()), minuto) << "the runs crossed a minute";

    const auto arquivos = LerArquivos(videos);
    ASSERT_EQ(arquivos.size(), 2u);
    EXPECT_EQ(arquivos[0].sufixo, 0);
    EXPECT_EQ(arquivos[1].sufixo, 1);
    EXPECT_EQ(arquivos[1].caminho.stem().string(), arquivos[0].caminho.stem().string() + "-1");
    EXPECT_EQ(fs::file_size(arquivos[0].caminho), primeiro) << "the first file changed";
    for (const auto& a : arquivos) {
        EXPECT_EQ(a.minuto, minuto);
        ExpectInteiro(a);
    }
}

TEST(ServicoContinuo, SigtermTerminaOsArquivosEmTresSegundos)
{
    PastaTemporaria pasta;
    CameraRtsp a, b;
    Processo servico(
        {ProgramaDoServico(), ConfiguracaoDoServico(pasta.Caminho(), {a.Endereco(), b.Endereco()}).string()},
        pasta.Caminho());
    ASSERT_TRUE(Gravando(pasta.Caminho(), 2));
    std::this_thread::sleep_for(4s);
    const auto sinal = Relogio::now();
    Resultado r;
    std::chrono::steady_clock::duration duracao{};
    Parar(servico, r, &duracao);
    EXPECT_EQ(r.status, 0) << r.erro;
    EXPECT_LT(duracao, 3s);
    // Finished: the encoder was drained, so the last frame read before the
    // signal is in the file.
    for (int camera : {0, 1}) {
        const auto arquivos = LerArquivos(pasta.Caminho() / PastaDaCamera(camera));
        ASSERT_FALSE(arquivos.empty());
        for (const auto& arquivo : arquivos) ExpectInteiro(arquivo);
        EXPECT_GT(InstanteDoQuadro(arquivos.back().contagem.ultimo), sinal - 1s)
            << Texto(arquivos.back()) << ": last frame " << Segundos(sinal, InstanteDoQuadro(arquivos.back().contagem.ultimo))
            << " s before the signal";
    }
}

// The band of a camera whose frames are alturaDaCamera rows high, on a
// picture of it (luma): black from its first row down but for the texts,
// which are white and fill both lines; the picture goes on above it. Returns
// the height of the texts.
int ExpectFaixa(const cv::Mat& luma, int alturaDaCamera, const std::string& onde)
{
    const int topo = static_cast<int>(alturaDaCamera - alturaDaCamera * 0.09);
    const int faixa = static_cast<int>(std::lround((topo + 1) * static_cast<double>(luma.rows) / alturaDaCamera));
    const cv::Mat naFaixa = luma.rowRange(faixa + 1, luma.rows);
    const cv::Mat texto = naFaixa > 125;
    const cv::Rect extensao = cv::boundingRect(texto);
    EXPECT_GT(cv::countNonZero(texto), naFaixa.total() / 100) << onde << ": no text in the band";
    EXPECT_GE(cv::countNonZero(naFaixa < 60), static_cast<int>(naFaixa.total() * 3 / 4)) << onde << ": no band";
    EXPECT_GT(cv::mean(luma.rowRange(0, faixa - 2))[0], 60) << onde << ": the band begins too high";
    // Two lines, from the band's top to its bottom.
    EXPECT_GE(extensao.height, naFaixa.rows / 2) << onde;
    return extensao.height;
}

// Two cameras of different sizes in one service: each gets its band and its
// texts at its own size, in its files and in its photos (at the camera's own
// size).
TEST(ServicoContinuo, CamerasDeTamanhosDiferentesTemCadaUmaSuaFaixa)
{
    CameraRtsp::Opcoes pequena;
    pequena.largura = 320;
    pequena.altura = 240;
    CameraRtsp grande, menor(pequena);
    ServicoWeb s({grande.Endereco(), menor.Endereco()}, {"LARGURA=640", "ALTURA=480"});
    ASSERT_TRUE(EsperarAte([&] { return EstadoDaCamera(s, 0) == "gravando" && EstadoDaCamera(s, 1) == "gravando"; },
                           20s));
    std::vector<int> alturas;
    for (int camera : {0, 1}) {
        const auto foto = s.Cliente().Get("/api/cameras/" + std::to_string(camera) + "/foto.jpg");
        ASSERT_TRUE(foto);
        ASSERT_EQ(foto->status, 200) << foto->body;
        const std::vector<uchar> bytes(foto->body.begin(), foto->body.end());
        const cv::Mat luma = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(luma.rows, camera == 0 ? 480 : 240);
        alturas.push_back(ExpectFaixa(luma, luma.rows, "foto " + std::to_string(camera)));
    }
    // The texts are as high as the frames are, in proportion.
    EXPECT_NEAR(static_cast<double>(alturas[0]) / alturas[1], 2.0, 0.4);
    std::this_thread::sleep_for(3s);
    s.Parar();
    for (int camera : {0, 1}) {
        const auto arquivos = Arquivos(s.Pasta() / PastaDaCamera(camera));
        ASSERT_FALSE(arquivos.empty());
        const cv::Mat luma = LumaDoUltimoQuadro(arquivos.back());
        ASSERT_EQ(luma.rows, 480);
        ExpectFaixa(luma, camera == 0 ? 480 : 240, arquivos.back().string());
    }
}


}  // namespace
