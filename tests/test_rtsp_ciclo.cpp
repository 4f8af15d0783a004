// The real program for its real cycle on live RTSP cameras (and an HTTP
// stream), read back frame by frame from the numbers the cameras draw.
#include "Apoio.h"
#include "CamerasDeTeste.h"
#include "NumeracaoDeQuadros.h"
#include "SocketsDoProcesso.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;

namespace {

// The frames of a 60-second cycle at 25 frames per second, and the share of
// them a whole file must hold.
constexpr int64_t kQuadrosDoCiclo = 25 * 60;
constexpr int64_t kMinimo = kQuadrosDoCiclo * 98 / 100;

std::string Texto(const ContagemDeQuadros& c)
{
    std::ostringstream s;
    s << c.quadros << " quadros, " << c.ilegiveis << " ilegiveis, " << c.perdidos << " perdidos em "
      << c.lacunas.size() << " lacunas, " << c.repetidos << " repetidos, " << c.foraDeOrdem << " fora de ordem";
    return s.str();
}

// Figures for the record of a run: printed, and kept in the test's XML.
void Anotar(const std::string& chave, const std::string& valor)
{
    std::printf("figura %s: %s\n", chave.c_str(), valor.c_str());
    testing::Test::RecordProperty(chave, valor);
}

std::vector<std::string> Comando(const std::vector<std::string>& fontes)
{
    std::vector<std::string> argumentos = {Programa(), "RTSP", "0", "320", "240", "300000", "mp4"};
    argumentos.insert(argumentos.end(), fontes.begin(), fontes.end());
    return argumentos;
}

// Waits until every camera's file exists: the cycles have begun.
void EsperarGravacoes(const fs::path& pasta, size_t cameras)
{
    for (int i = 0; i < 300 && Arquivos(pasta / "output").size() < cameras; ++i)
        std::this_thread::sleep_for(100ms);
}

fs::path Video(const fs::path& pasta, int camera)
{
    const auto videos = Arquivos(pasta / ("output/video/Cam" + std::to_string(camera)));
    return videos.size() == 1 ? videos[0] : fs::path();
}

double Segundos(int64_t quadros) { return static_cast<double>(quadros) * kDuracaoDoQuadro.count() / 1000; }

TEST(CicloRtsp, CameraAoVivoInteiraEmOrdemSemUdp)
{
    PastaTemporaria pasta;
    CameraRtsp camera;
    const int64_t antes = QuadroAtual();
    Processo p(Comando({camera.Endereco()}), pasta.Caminho(), {"OPENCV_FFMPEG_CAPTURE_OPTIONS="});
    std::optional<VigiaUdp> vigia;
    vigia.emplace(p.Pid());
    const Resultado r = p.Esperar(100s);
    const int64_t depois = QuadroAtual();
    const int amostras = vigia->Amostras();
    const int maximoUdp = vigia->Maximo();
    vigia.reset();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.saida, "");
    EXPECT_LE(r.segundos, 66.0);
    // Looked at all through the cycle, never holding a UDP socket.
    EXPECT_GE(amostras, 200);
    EXPECT_EQ(maximoUdp, 0);

    const fs::path video = Video(pasta.Caminho(), 0);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(Sondar(video).errosDeDecodificacao, 0);
    const ContagemDeQuadros c = Contar(NumerosDosQuadros(video));
    EXPECT_EQ(c.ilegiveis, 0) << Texto(c);
    EXPECT_EQ(c.perdidos, 0) << Texto(c);
    EXPECT_EQ(c.repetidos, 0) << Texto(c);
    EXPECT_EQ(c.foraDeOrdem, 0) << Texto(c);
    EXPECT_GE(c.quadros, kMinimo) << Texto(c);
    // Frames the camera sent during the run.
    EXPECT_GE(c.primeiro, antes);
    EXPECT_LE(c.ultimo, depois);
    Anotar("quadros", std::to_string(c.quadros) + " de " + std::to_string(kQuadrosDoCiclo) + " (" + Texto(c) + ")");
    Anotar("primeiro_quadro_apos_o_inicio_s", std::to_string(Segundos(c.primeiro - antes)));
    Anotar("duracao_do_processo_s", std::to_string(r.segundos));
    Anotar("amostras_de_sockets_udp", std::to_string(amostras) + ", no maximo " + std::to_string(maximoUdp));
    if (!camera.Registro().empty()) Anotar("registro_da_camera", camera.Registro());
}

TEST(CicloRtsp, CameraQueReiniciaNoMeioDoCiclo)
{
    PastaTemporaria pasta;
    CameraRtsp camera;
    const int64_t antes = QuadroAtual();
    Processo p(Comando({camera.Endereco()}), pasta.Caminho(), {"OPENCV_FFMPEG_CAPTURE_OPTIONS="});
    EsperarGravacoes(pasta.Caminho(), 1);
    const auto inicio = std::chrono::steady_clock::now();
    // The camera goes off 15 s into the cycle and is back on the same
    // address 10 s later.
    std::this_thread::sleep_until(inicio + 15s);
    camera.Parar();
    const int64_t desligada = QuadroAtual();
    std::this_thread::sleep_until(inicio + 25s);
    camera.Iniciar();
    const int64_t religada = QuadroAtual();
    const Resultado r = p.Esperar(100s);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.saida, "");
    EXPECT_LE(r.segundos, 66.0);
    const fs::path video = Video(pasta.Caminho(), 0);
    ASSERT_FALSE(video.empty());
    const InfoVideo info = Sondar(video);
    EXPECT_EQ(info.errosDeDecodificacao, 0);
    const ContagemDeQuadros c = Contar(NumerosDosQuadros(video));
    EXPECT_EQ(c.ilegiveis, 0) << Texto(c);
    EXPECT_EQ(c.repetidos + c.foraDeOrdem, 0) << Texto(c);
    // One gap, the outage: frames from before it and from soon after the
    // camera came back.
    ASSERT_EQ(c.lacunas.size(), 1u) << Texto(c);
    const Lacuna& lacuna = c.lacunas[0];
    EXPECT_GE(c.primeiro, antes);
    EXPECT_LE(lacuna.antes, desligada);
    EXPECT_GE(lacuna.antes, desligada - 25);  // the last second before the camera went off
    EXPECT_GE(lacuna.depois, religada);
    const double retomada = Segundos(lacuna.depois - religada);
    EXPECT_LE(retomada, 6.0);
    Anotar("quadros", std::to_string(c.quadros) + " (" + Texto(c) + ")");
    Anotar("quadros_antes_da_queda", std::to_string(lacuna.antes - c.primeiro + 1));
    Anotar("quadros_depois_da_volta", std::to_string(c.ultimo - lacuna.depois + 1));
    Anotar("ultimo_quadro_antes_da_queda_s", std::to_string(Segundos(lacuna.antes - desligada)));
    Anotar("retomada_apos_a_volta_s", std::to_string(retomada));
    Anotar("duracao_do_processo_s", std::to_string(r.segundos));
}

TEST(CicloRtsp, DuasCamerasRtspEUmaTransmissaoHttp)
{
    PastaTemporaria pasta;
    CameraRtsp vga;
    CameraRtsp hd({.usuario = "user", .senha = "secret", .largura = 1280, .altura = 720});
    TransmissaoNumerada http(100);
    const int64_t antes = QuadroAtual();
    Processo p(Comando({vga.Endereco(), hd.Endereco(), http.Endereco()}), pasta.Caminho(),
               {"OPENCV_FFMPEG_CAPTURE_OPTIONS="});
    const Resultado r = p.Esperar(100s);
    const int64_t depois = QuadroAtual();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.saida, "");
    EXPECT_LE(r.segundos, 66.0);
    EXPECT_EQ(Arquivos(pasta.Caminho() / "output").size(), 3u);
    for (int camera : {0, 1, 2}) {
        SCOPED_TRACE("camera " + std::to_string(camera));
        const fs::path video = Video(pasta.Caminho(), camera);
        ASSERT_FALSE(video.empty());
        EXPECT_EQ(Sondar(video).errosDeDecodificacao, 0);
        const ContagemDeQuadros c = Contar(NumerosDosQuadros(video));
        EXPECT_EQ(c.ilegiveis, 0) << Texto(c);
        EXPECT_EQ(c.perdidos, 0) << Texto(c);
        EXPECT_EQ(c.repetidos + c.foraDeOrdem, 0) << Texto(c);
        EXPECT_GE(c.quadros, kMinimo) << Texto(c);
        EXPECT_GE(c.primeiro, antes);
        EXPECT_LE(c.ultimo, depois);
        Anotar("quadros_cam" + std::to_string(camera), Texto(c));
    }
    Anotar("duracao_do_processo_s", std::to_string(r.segundos));
    if (!(vga.Registro() + hd.Registro()).empty()) Anotar("registro_das_cameras", vga.Registro() + hd.Registro());
}

}  // namespace
