// RTSP cameras as sources of the recorder: the transport it asks for, and
// cameras that require a user and password. Short runs, ended by SIGTERM.
#include "Apoio.h"
#include "CamerasDeTeste.h"
#include "Cameras.h"
#include "CorvaneV3.h"
#include "NumeracaoDeQuadros.h"
#include "SocketsDoProcesso.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kVariavel = "OPENCV_FFMPEG_CAPTURE_OPTIONS";

std::string Texto(const ContagemDeQuadros& c)
{
    std::ostringstream s;
    s << c.quadros << " quadros, " << c.ilegiveis << " ilegiveis, " << c.perdidos << " perdidos, " << c.repetidos
      << " repetidos, " << c.foraDeOrdem << " fora de ordem";
    return s.str();
}

// --- The default open options ---------------------------------------------

struct Ambiente {
    const char* nome;
    std::optional<std::string> antes;  // the variable before, unset when empty
    std::string depois;
};

void PrintTo(const Ambiente& a, std::ostream* os) { *os << a.nome; }

class OpcoesDeAberturaPadrao : public testing::TestWithParam<Ambiente> {};

TEST_P(OpcoesDeAberturaPadrao, TcpSemEstimarAVelocidadeSalvoEscolhaDoUsuario)
{
    if (GetParam().antes)
        setenv(kVariavel, GetParam().antes->c_str(), 1);
    else
        unsetenv(kVariavel);
    OpcoesDeAbertura();
    const char* valor = std::getenv(kVariavel);
    ASSERT_NE(valor, nullptr);
    EXPECT_EQ(std::string(valor), GetParam().depois);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, OpcoesDeAberturaPadrao,
    testing::Values(Ambiente{"nao_definida", std::nullopt, "rtsp_transport;tcp|fpsprobesize;0"},
                    Ambiente{"udp_escolhido", "rtsp_transport;udp|fpsprobesize;0", "rtsp_transport;udp|fpsprobesize;0"},
                    Ambiente{"outras_opcoes", "stimeout;5000000", "stimeout;5000000"},
                    Ambiente{"vazia", "", ""}),
    [](const auto& info) { return std::string(info.param.nome); });

// --- The program with a live RTSP camera -----------------------------------

// Runs the program on sources in pasta, waits until every camera is
// recording, lets it record for about segundos and stops it with SIGTERM.
struct Gravacao {
    Resultado resultado;
    int maximoUdp = 0;
    int amostras = 0;
    std::set<std::string> enderecosUdp;
};

Gravacao GravarPorAlgunsSegundos(const fs::path& pasta, const std::vector<std::string>& fontes,
                                 const std::vector<std::string>& ambiente, std::chrono::seconds segundos)
{
    std::vector<std::string> argumentos = {Programa(), "RTSP", "0", "320", "240", "300000", "mp4"};
    argumentos.insert(argumentos.end(), fontes.begin(), fontes.end());
    Processo p(argumentos, pasta, ambiente);
    Gravacao g;
    {
        for (int i = 0; i < 300 && Arquivos(pasta / "output").size() < fontes.size(); ++i)
            std::this_thread::sleep_for(100ms);
        VigiaUdp vigia(p.Pid());
        std::this_thread::sleep_for(segundos);
        g.maximoUdp = vigia.Maximo();
        g.amostras = vigia.Amostras();
        g.enderecosUdp = vigia.Vistos();
    }
    p.Sinal(SIGTERM);
    g.resultado = p.Esperar(p.Decorrido() + 15s);
    return g;
}

struct Transporte {
    const char* nome;
    std::vector<std::string> ambiente;
    bool udp;  // whether the recorder should hold UDP sockets
};

void PrintTo(const Transporte& t, std::ostream* os) { *os << t.nome; }

class TransporteRtsp : public testing::TestWithParam<Transporte> {};

// By default RTP comes inside the RTSP connection; a user who sets the
// variable gets what they asked for.
TEST_P(TransporteRtsp, ComoOUsuarioPediuOuTcp)
{
    PastaTemporaria pasta;
    CameraRtsp camera;
    const Gravacao g = GravarPorAlgunsSegundos(pasta.Caminho(), {camera.Endereco()}, GetParam().ambiente, 4s);
    EXPECT_EQ(g.resultado.status, 0);
    EXPECT_EQ(g.resultado.saida, "");
    EXPECT_GE(g.amostras, 10);
    std::string enderecos;
    for (const auto& e : g.enderecosUdp) enderecos += e + " ";
    if (GetParam().udp)
        EXPECT_GE(g.maximoUdp, 1);
    else
        EXPECT_EQ(g.maximoUdp, 0) << enderecos;

    const auto videos = Arquivos(pasta.Caminho() / "output");
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_EQ(Sondar(videos[0]).errosDeDecodificacao, 0);
    const ContagemDeQuadros c = Contar(NumerosDosQuadros(videos[0]));
    EXPECT_GE(c.quadros, 75) << Texto(c);
    if (!GetParam().udp) {
        EXPECT_EQ(c.ilegiveis + c.perdidos + c.repetidos + c.foraDeOrdem, 0) << Texto(c);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Casos, TransporteRtsp,
    testing::Values(Transporte{"padrao", {std::string(kVariavel) + "="}, false},
                    Transporte{"udp_escolhido", {std::string(kVariavel) + "=rtsp_transport;udp|fpsprobesize;0"}, true}),
    [](const auto& info) { return std::string(info.param.nome); });

// --- Cameras that require a user and password ------------------------------

TEST(CredenciaisRtsp, ComUsuarioESenhaGrava)
{
    PastaTemporaria pasta;
    CameraRtsp camera({.usuario = "user", .senha = "secret"});
    ASSERT_EQ(camera.Endereco(), "rtsp://user:secret@127.0.0.1:" + std::to_string(camera.Porta()) + "/cam");
    const Gravacao g = GravarPorAlgunsSegundos(pasta.Caminho(), {camera.Endereco()}, {}, 3s);
    EXPECT_EQ(g.resultado.status, 0);
    EXPECT_EQ(g.resultado.saida, "");
    const auto videos = Arquivos(pasta.Caminho() / "output");
    ASSERT_EQ(videos.size(), 1u);
    const ContagemDeQuadros c = Contar(NumerosDosQuadros(videos[0]));
    EXPECT_GE(c.quadros, 50) << Texto(c);
    EXPECT_EQ(c.ilegiveis + c.perdidos + c.repetidos + c.foraDeOrdem, 0) << Texto(c);
}

struct Recusa {
    const char* nome;
    const char* usuario;  // nullptr: the address carries no credentials
    const char* senha;
};

void PrintTo(const Recusa& r, std::ostream* os) { *os << r.nome; }

class CredenciaisRecusadas : public testing::TestWithParam<Recusa> {};

// The error line names the source exactly as the command line gave it,
// credentials included, and nothing is recorded.
TEST_P(CredenciaisRecusadas, LinhaDeErroComAFonteComoFoiDada)
{
    PastaTemporaria pasta;
    CameraRtsp camera({.usuario = "user", .senha = "secret"});
    const std::string fonte = GetParam().usuario ? camera.EnderecoCom(GetParam().usuario, GetParam().senha)
                                                 : camera.Endereco(false);
    const Resultado r = Rodar({Programa(), "RTSP", "0", "320", "240", "300000", "mp4", fonte}, pasta.Caminho(), 60s);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.expirou);
    EXPECT_EQ(r.saida,
              "{\"status\" : \"erro\",\"thread\" : \"0\",\"descricao\" : \"erro ao abrir a camera: " + fonte + "\"}\n");
    EXPECT_FALSE(fs::exists(pasta.Caminho() / "output"));
}

INSTANTIATE_TEST_SUITE_P(Casos, CredenciaisRecusadas,
                         testing::Values(Recusa{"senha_errada", "user", "errada"},
                                         Recusa{"usuario_errado", "outro", "secret"},
                                         Recusa{"sem_credenciais", nullptr, nullptr}),
                         [](const auto& info) { return std::string(info.param.nome); });

// A server on 127.0.0.1 that takes every connection and never says a word:
// a camera that answers the connection and then sends nothing.
class ServidorMudo {
public:
    ServidorMudo()
    {
        escuta_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in endereco{};
        endereco.sin_family = AF_INET;
        endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t tamanho = sizeof endereco;
        if (escuta_ < 0 || ::bind(escuta_, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 ||
            ::listen(escuta_, 16) != 0 ||
            ::getsockname(escuta_, reinterpret_cast<sockaddr*>(&endereco), &tamanho) != 0)
            throw std::runtime_error("servidor mudo");
        porta_ = ntohs(endereco.sin_port);
        thread_ = std::thread([this] {
            while (!parar_) {
                pollfd p{escuta_, POLLIN, 0};
                if (::poll(&p, 1, 100) == 1) {
                    const int conexao = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (conexao >= 0) conexoes_.push_back(conexao);
                }
            }
        });
    }
    ~ServidorMudo()
    {
        parar_ = true;
        thread_.join();
        for (const int c : conexoes_) ::close(c);
        ::close(escuta_);
    }
    int Porta() const { return porta_; }

private:
    int escuta_ = -1;
    int porta_ = 0;
    std::atomic<bool> parar_{false};
    std::vector<int> conexoes_;
    std::thread thread_;
};

class FonteMuda : public testing::TestWithParam<const char*> {};

// A network source that takes the connection and sends nothing does not hold
// the run: every back end is tried, each within the open's time limit, and
// the run ends with the error line (it took about 60 s when the other back
// ends had no limit).
TEST_P(FonteMuda, AberturaComPrazoELinhaDeErro)
{
    PastaTemporaria pasta;
    ServidorMudo mudo;
    const std::string fonte = std::string(GetParam()) + "://127.0.0.1:" + std::to_string(mudo.Porta()) + "/cam";
    const auto inicio = std::chrono::steady_clock::now();
    const Resultado r = Rodar({Programa(), "Muda", "0", "320", "240", "300000", "mp4", fonte}, pasta.Caminho(), 90s);
    const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    std::cout << fonte << ": " << segundos << " s\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.expirou);
    EXPECT_EQ(r.saida,
              "{\"status\" : \"erro\",\"thread\" : \"0\",\"descricao\" : \"erro ao abrir a camera: " + fonte + "\"}\n");
    EXPECT_LT(segundos, 25.0);
    EXPECT_FALSE(fs::exists(pasta.Caminho() / "output"));
}

INSTANTIATE_TEST_SUITE_P(Esquemas, FonteMuda, testing::Values("rtsp", "http"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
