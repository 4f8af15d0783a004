// The test cameras and the frame numbers they draw: numbers read back after
// the scaling and encoding a recording applies, frames made on the wall
// clock's ticks, the RTSP camera's restart on its address and its credentials.
#include "CamerasDeTeste.h"
#include "NumeracaoDeQuadros.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <memory>
#include <sstream>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;

namespace {

std::string Texto(const ContagemDeQuadros& c)
{
    std::ostringstream s;
    s << c.quadros << " quadros, " << c.ilegiveis << " ilegiveis, " << c.perdidos << " perdidos, " << c.repetidos
      << " repetidos, " << c.foraDeOrdem << " fora de ordem, de " << c.primeiro << " a " << c.ultimo;
    return s.str();
}

// Records a live source for a few seconds the way the recorder stores it:
// scaled to 320x240 and encoded at 300 kbit/s, every frame kept.
Resultado GravarComFfmpeg(const std::string& fonte, const fs::path& arquivo, int segundos)
{
    std::vector<std::string> argumentos = {"ffmpeg", "-v", "error", "-y"};
    if (fonte.rfind("rtsp://", 0) == 0) argumentos.insert(argumentos.end(), {"-rtsp_transport", "tcp"});
    argumentos.insert(argumentos.end(), {"-i", fonte, "-t", std::to_string(segundos), "-fps_mode", "passthrough",
                                         "-vf", "scale=320:240", "-c:v", "libx264", "-b:v", "300k",
                                         arquivo.string()});
    return Rodar(argumentos, {}, std::chrono::seconds(segundos + 30));
}

// --- Reading numbers -------------------------------------------------------

struct Desenho {
    int largura, altura;
    int64_t numero;
};

void PrintTo(const Desenho& d, std::ostream* os) { *os << d.largura << "x" << d.altura << " n=" << d.numero; }

class NumeroDesenhado : public testing::TestWithParam<Desenho> {
protected:
    // A frame with the number drawn over a busy picture, scaled to 320x240.
    cv::Mat Quadro() const
    {
        const Desenho d = GetParam();
        cv::Mat quadro(d.altura, d.largura, CV_8UC3);
        cv::randu(quadro, cv::Scalar::all(0), cv::Scalar::all(255));
        DesenharNumero(quadro, d.numero);
        cv::Mat pequeno;
        cv::resize(quadro, pequeno, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
        return pequeno;
    }
};

TEST_P(NumeroDesenhado, LidoDepoisDeReduzido)
{
    EXPECT_EQ(LerNumero(Quadro()), GetParam().numero);
}

TEST_P(NumeroDesenhado, UmBlocoTrocadoTornaOQuadroIlegivel)
{
    // Any one block read wrong fails the check: the frame reads as -1, never
    // as another number.
    const cv::Mat original = Quadro();
    for (int k = 0; k < 56; ++k) {
        cv::Mat quadro = original.clone();
        const int c = k % 14, r = k / 14;
        const cv::Rect bloco(c * 320 / 14 + 4, 10 + r * 20 + 4, 320 / 14 - 8, 12);
        const cv::Vec3b atual = quadro.at<cv::Vec3b>(bloco.y + 6, bloco.x + 6);
        cv::rectangle(quadro, bloco, cv::Scalar::all(atual[0] > 128 ? 0 : 255), cv::FILLED);
        EXPECT_EQ(LerNumero(quadro), -1) << "bloco " << k;
    }
}

TEST_P(NumeroDesenhado, BlocoCinzentoTornaOQuadroIlegivel)
{
    cv::Mat quadro = Quadro();
    cv::rectangle(quadro, cv::Rect(5 * 320 / 14 + 2, 10 + 20 + 2, 320 / 14 - 4, 16), cv::Scalar::all(128),
                  cv::FILLED);
    EXPECT_EQ(LerNumero(quadro), -1);
}

INSTANTIATE_TEST_SUITE_P(Casos, NumeroDesenhado,
                         testing::Values(Desenho{640, 480, 0}, Desenho{640, 480, 1},
                                         Desenho{640, 480, QuadroAtual()},
                                         Desenho{1280, 720, QuadroAtual()},
                                         Desenho{320, 240, (int64_t{1} << 40) - 1},
                                         Desenho{1920, 1080, 65520}, Desenho{352, 288, 65521}));

TEST(Numeracao, InstanteENumeroSeCorrespondem)
{
    EXPECT_EQ(QuadroDoInstante(std::chrono::system_clock::time_point(1000ms)), 25);
    EXPECT_EQ(QuadroDoInstante(std::chrono::system_clock::time_point(1039ms)), 25);
    EXPECT_EQ(InstanteDoQuadro(25).time_since_epoch(), 1000ms);
    const int64_t agora = QuadroAtual();
    EXPECT_EQ(QuadroDoInstante(InstanteDoQuadro(agora)), agora);
}

TEST(Numeracao, ContarAchaPerdasRepeticoesEInversoes)
{
    const ContagemDeQuadros c = Contar({-1, 10, 11, 11, 14, 13, -1, 15, 16});
    EXPECT_EQ(c.quadros, 9);
    EXPECT_EQ(c.ilegiveis, 2);
    EXPECT_EQ(c.primeiro, 10);
    EXPECT_EQ(c.ultimo, 16);
    EXPECT_EQ(c.repetidos, 1);
    EXPECT_EQ(c.foraDeOrdem, 1);
    EXPECT_EQ(c.perdidos, 1);  // 12: 13 came late, out of order
    ASSERT_EQ(c.lacunas.size(), 2u);
    EXPECT_EQ(c.lacunas[0].antes, 11);
    EXPECT_EQ(c.lacunas[0].depois, 14);
    EXPECT_EQ(c.lacunas[1].antes, 13);
    EXPECT_EQ(c.lacunas[1].depois, 15);
}

TEST(Numeracao, ClipeSemNumerosEIlegivel)
{
    PastaTemporaria pasta;
    const auto numeros = NumerosDosQuadros(GerarClipe(pasta.Caminho(), "padrao.mp4", 320, 240, 10));
    EXPECT_EQ(numeros, std::vector<int64_t>(10, -1));
}

TEST(Numeracao, ArquivoQueNaoAbreEErro)
{
    EXPECT_THROW(NumerosDosQuadros("/nao/existe.mp4"), std::runtime_error);
}

TEST(Numeracao, LerNumerosImprimeUmNumeroPorQuadro)
{
    PastaTemporaria pasta;
    const int64_t antes = QuadroAtual();
    const fs::path clipe = GerarClipeNumerado(pasta.Caminho(), "numerado.mp4", 640, 480, 30);
    const auto numeros = NumerosDosQuadros(clipe);
    ASSERT_EQ(numeros.size(), 30u);
    EXPECT_GE(numeros[0], antes);
    EXPECT_LE(numeros[0], QuadroAtual());
    for (size_t i = 1; i < numeros.size(); ++i) EXPECT_EQ(numeros[i], numeros[0] + static_cast<int64_t>(i));

    const Resultado r = Rodar({CORVANE_LER_NUMEROS, clipe.string()});
    EXPECT_EQ(r.status, 0);
    std::ostringstream esperado;
    for (const int64_t n : numeros) esperado << n << "\n";
    EXPECT_EQ(r.saida, esperado.str());
    EXPECT_EQ(Rodar({CORVANE_LER_NUMEROS, (pasta.Caminho() / "nada.mp4").string()}).status, 1);
}

// --- Live numbered sources -----------------------------------------------

struct Fonte {
    const char* nome;
    bool rtsp;
    int largura, altura;
};

void PrintTo(const Fonte& f, std::ostream* os) { *os << f.nome; }

class FonteNumerada : public testing::TestWithParam<Fonte> {};

// Every frame a live source sent while a client recorded it is in the
// recording, in order, readable after scaling to 320x240 at 300 kbit/s, and
// numbered with the time it was made.
TEST_P(FonteNumerada, QuadrosInteirosEmOrdemComAHoraEmQueForamFeitos)
{
    const Fonte f = GetParam();
    PastaTemporaria pasta;
    std::unique_ptr<CameraRtsp> camera;
    std::unique_ptr<TransmissaoNumerada> transmissao;
    if (f.rtsp)
        camera = std::make_unique<CameraRtsp>(CameraRtsp::Opcoes{.largura = f.largura, .altura = f.altura});
    else
        transmissao = std::make_unique<TransmissaoNumerada>(30, f.largura, f.altura);
    const int64_t inicio = QuadroAtual();
    const Resultado r = GravarComFfmpeg(camera ? camera->Endereco() : transmissao->Endereco(),
                                        pasta.Caminho() / "gravado.mp4", 4);
    const int64_t fim = QuadroAtual();
    // A client that got nothing waits until it is killed: the camera's own
    // account (its delays and failures) is then all there is to go on.
    ASSERT_EQ(r.status, 0) << r.erro << (camera ? "registro da camera: " + camera->Registro() : "");

    const ContagemDeQuadros c = Contar(NumerosDosQuadros(pasta.Caminho() / "gravado.mp4"));
    EXPECT_EQ(c.ilegiveis, 0) << Texto(c);
    EXPECT_EQ(c.perdidos, 0) << Texto(c);
    EXPECT_EQ(c.repetidos, 0) << Texto(c);
    EXPECT_EQ(c.foraDeOrdem, 0) << Texto(c);
    EXPECT_GE(c.quadros, 4 * 25 - 2) << Texto(c);
    // Made while the client was connected (the last frames leave the camera
    // a little after they were made).
    EXPECT_GE(c.primeiro, inicio) << Texto(c);
    EXPECT_LE(c.ultimo, fim) << Texto(c);
    // A camera that fell behind on a busy machine still made every frame.
    if (camera && !camera->Registro().empty()) std::printf("registro da camera: %s", camera->Registro().c_str());
}

INSTANTIATE_TEST_SUITE_P(Casos, FonteNumerada,
                         testing::Values(Fonte{"rtsp_640x480", true, 640, 480},
                                         Fonte{"rtsp_1280x720", true, 1280, 720},
                                         Fonte{"http_640x480", false, 640, 480},
                                         Fonte{"http_1280x720", false, 1280, 720}),
                         [](const auto& info) { return std::string(info.param.nome); });

TEST(CameraRtsp, DoisClientesRecebemOMesmoFluxo)
{
    PastaTemporaria pasta;
    CameraRtsp camera;
    const auto gravar = [&](const std::string& nome) {
        return std::make_unique<Processo>(std::vector<std::string>{
            "ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", camera.Endereco(), "-t", "4", "-c", "copy",
            (pasta.Caminho() / nome).string()});
    };
    auto primeiro = gravar("a.mkv");
    std::this_thread::sleep_for(1500ms);
    auto segundo = gravar("b.mkv");
    EXPECT_EQ(primeiro->Esperar(40s).status, 0);
    EXPECT_EQ(segundo->Esperar(40s).status, 0);

    const auto a = NumerosDosQuadros(pasta.Caminho() / "a.mkv");
    const auto b = NumerosDosQuadros(pasta.Caminho() / "b.mkv");
    for (const auto* numeros : {&a, &b}) {
        const ContagemDeQuadros c = Contar(*numeros);
        EXPECT_EQ(c.ilegiveis, 0) << Texto(c);
        EXPECT_EQ(c.perdidos, 0) << Texto(c);
        EXPECT_EQ(c.repetidos + c.foraDeOrdem, 0) << Texto(c);
    }
    // The second client joined the stream under way, at a key frame.
    std::set<int64_t> comuns;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(comuns, comuns.begin()));
    EXPECT_GE(comuns.size(), 25u);
    EXPECT_GT(b.front(), a.front());
}

// At 15 frames a second frame k is made at k / 15 s and numbered by the 40 ms
// tick it falls in: numbers 2 or 1 apart, still the wall clock's.
TEST(CameraRtsp, QuinzeQuadrosPorSegundoNumeradosPeloRelogio)
{
    PastaTemporaria pasta;
    CameraRtsp::Opcoes opcoes;
    opcoes.quadrosPorSegundo = 15;
    CameraRtsp camera(opcoes);
    const int64_t antes = QuadroAtual();
    EXPECT_EQ(Rodar({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", camera.Endereco(), "-t", "4", "-c",
                     "copy", (pasta.Caminho() / "a.mkv").string()},
                    {}, 40s)
                  .status,
              0);
    const auto numeros = NumerosDosQuadros(pasta.Caminho() / "a.mkv");
    ASSERT_GE(numeros.size(), 45u);
    EXPECT_GE(numeros.front(), antes);
    EXPECT_LE(numeros.back(), QuadroAtual());
    for (size_t i = 1; i < numeros.size(); ++i) {
        const int64_t k = (numeros[i - 1] * 40 * 15 + 999) / 1000;  // the frame numbered so
        ASSERT_EQ(numeros[i], (k + 1) * 1000 / (15 * 40)) << "depois de " << numeros[i - 1];
    }
}

TEST(CameraRtsp, ReiniciaNoMesmoEnderecoComUmClienteLigado)
{
    PastaTemporaria pasta;
    CameraRtsp camera;
    const int porta = camera.Porta();
    const std::string endereco = camera.Endereco();
    EXPECT_EQ(endereco, "rtsp://127.0.0.1:" + std::to_string(porta) + "/cam");
    // A client is connected when the camera goes off, so the camera's side of
    // the connection waits in TIME_WAIT: the new camera binds all the same.
    Processo cliente({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", endereco, "-t", "20", "-f", "null",
                      "-"});
    std::this_thread::sleep_for(2s);
    camera.Parar();
    EXPECT_FALSE(camera.Ativa());
    EXPECT_EQ(camera.Pid(), -1);
    EXPECT_NE(Rodar({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", endereco}, {}, 30s).status, 0);
    const int64_t religada = QuadroAtual();
    camera.Iniciar();
    EXPECT_TRUE(camera.Ativa());
    EXPECT_EQ(camera.Porta(), porta);

    const Resultado r = GravarComFfmpeg(endereco, pasta.Caminho() / "depois.mp4", 2);
    ASSERT_EQ(r.status, 0) << r.erro;
    const ContagemDeQuadros c = Contar(NumerosDosQuadros(pasta.Caminho() / "depois.mp4"));
    EXPECT_EQ(c.ilegiveis + c.perdidos + c.repetidos + c.foraDeOrdem, 0) << Texto(c);
    EXPECT_GE(c.quadros, 40) << Texto(c);
    EXPECT_GT(c.primeiro, religada);
}

TEST(CameraRtsp, ExigeAsCredenciais)
{
    CameraRtsp camera({.usuario = "user", .senha = "secret"});
    EXPECT_EQ(camera.Endereco(), "rtsp://user:secret@127.0.0.1:" + std::to_string(camera.Porta()) + "/cam");
    EXPECT_EQ(camera.Endereco(false), "rtsp://127.0.0.1:" + std::to_string(camera.Porta()) + "/cam");
    const auto sondar = [](const std::string& endereco) {
        return Rodar({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", endereco}, {}, 30s);
    };
    EXPECT_EQ(sondar(camera.Endereco()).status, 0);
    const Resultado semSenha = sondar(camera.Endereco(false));
    EXPECT_NE(semSenha.status, 0);
    EXPECT_NE(semSenha.erro.find("401"), std::string::npos) << semSenha.erro;
    const Resultado senhaErrada = sondar(camera.EnderecoCom("user", "errada"));
    EXPECT_NE(senhaErrada.status, 0);
    EXPECT_NE(senhaErrada.erro.find("401"), std::string::npos) << senhaErrada.erro;
}

}  // namespace
