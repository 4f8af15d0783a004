// The service under supervision, with a real notification socket in place of
// systemd's: READY once the cameras start, watchdog pings while every camera
// thread answers, none once one is frozen inside a read, and a stop that
// still ends within 3 s.
#include "Apoio.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

using namespace apoio;
using namespace std::chrono_literals;

namespace {

// A datagram socket where the service's sd_notify messages arrive.
class SoqueteDeAvisos {
public:
    explicit SoqueteDeAvisos(const fs::path& caminho) : caminho_(caminho)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un endereco{};
        endereco.sun_family = AF_UNIX;
        caminho.string().copy(endereco.sun_path, sizeof endereco.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0)
            throw std::runtime_error("socket de avisos");
    }
    ~SoqueteDeAvisos() { close(fd_); }

    // The next message, or empty after limite.
    std::string Receber(std::chrono::milliseconds limite)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limite.count())) <= 0) return {};
        char texto[4096];
        const ssize_t n = recv(fd_, texto, sizeof texto, 0);
        return n > 0 ? std::string(texto, static_cast<size_t>(n)) : std::string();
    }

    // Waits up to limite for a message holding trecho.
    bool Esperar(const std::string& trecho, std::chrono::milliseconds limite)
    {
        const auto fim = std::chrono::steady_clock::now() + limite;
        while (std::chrono::steady_clock::now() < fim) {
            const auto resta =
                std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
            if (Receber(resta).find(trecho) != std::string::npos) return true;
        }
        return false;
    }

    // The longest time without a watchdog ping over the next periodo.
    std::chrono::milliseconds MaiorSilencio(std::chrono::milliseconds periodo)
    {
        const auto inicio = std::chrono::steady_clock::now();
        auto ultimo = inicio;
        std::chrono::milliseconds maior{0};
        for (auto agora = inicio; agora - inicio < periodo; agora = std::chrono::steady_clock::now()) {
            const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(periodo - (agora - inicio));
            const std::string aviso = Receber(resta);
            const auto chegada = std::chrono::steady_clock::now();
            if (aviso.find("WATCHDOG=1") != std::string::npos || aviso.empty()) {
                maior = std::max(maior, std::chrono::duration_cast<std::chrono::milliseconds>(chegada - ultimo));
                if (!aviso.empty()) ultimo = chegada;
            }
        }
        return maior;
    }

private:
    fs::path caminho_;
    int fd_ = -1;
};

TEST(Supervisao, ProntoPingsEUmaCameraCongeladaParaOsPings)
{
    PastaTemporaria pasta;
    Transmissao saudavel(ClipeCompartilhado("ao_vivo.mp4", 320, 240, 100), 90);

    // A camera whose read blocks for good: a stream through a FIFO whose
    // writer is frozen mid-stream.
    const fs::path fifo = pasta.Caminho() / "congelada.ts";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Processo escritor({"ffmpeg", "-v", "quiet", "-re", "-stream_loop", "-1", "-i",
                       ClipeCompartilhado("ao_vivo.mp4", 320, 240, 100).string(), "-c", "copy", "-f", "mpegts",
                       "-y", fifo.string()});

    std::ofstream(pasta.Caminho() / "c.conf") << "LARGURA=320\nALTURA=240\nTAXA=300000\nENDERECO_WEB=\nFONTE="
                                              << saudavel.Endereco() << "\nFONTE=" << fifo.string() << "\n";
    SoqueteDeAvisos avisos(pasta.Caminho() / "notify");
    // Half of WatchdogSec (4 s) without an answer is stuck; pings every second.
    Processo servico({ProgramaDoServico(), (pasta.Caminho() / "c.conf").string()}, pasta.Caminho(),
                     {"NOTIFY_SOCKET=" + (pasta.Caminho() / "notify").string(), "WATCHDOG_USEC=4000000"});

    ASSERT_TRUE(avisos.Esperar("READY=1", 20s));
    ASSERT_TRUE(EsperarAte([&] { return Arquivos(pasta.Caminho() / "output").size() == 2; }, 40s));
    EXPECT_LT(avisos.MaiorSilencio(4s), 1600ms) << "pings while every camera answers";

    kill(escritor.Pid(), SIGSTOP);
    // Within 2 s the frozen thread is stuck, and the pings stop for good.
    std::this_thread::sleep_for(3s);
    EXPECT_GE(avisos.MaiorSilencio(5s), 4900ms) << "no ping while a camera is stuck";
    const std::string linha = servico.LerLinha(1s);
    EXPECT_EQ(linha.rfind("{\"status\" : \"erro\",\"thread\" : \"2\",\"descricao\" : \"camera 1 travada: sem resposta ha ",
                          0),
              0u)
        << linha;

    // The healthy camera goes on recording meanwhile.
    const uintmax_t antes = Bytes(pasta.Caminho() / PastaDaCamera(0));
    EXPECT_TRUE(EsperarAte([&] { return Bytes(pasta.Caminho() / PastaDaCamera(0)) > antes; }, 5s));

    // A stop with a camera frozen in a read still ends within 3 s, status 0,
    // the healthy camera's file finished.
    const auto sinal = std::chrono::steady_clock::now();
    servico.Sinal(SIGTERM);
    const Resultado r = servico.Esperar(servico.Decorrido() + 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - sinal, 3s);
    EXPECT_EQ(r.status, 0) << r.erro;
    kill(escritor.Pid(), SIGCONT);
    const auto videos = Arquivos(pasta.Caminho() / PastaDaCamera(0));
    ASSERT_FALSE(videos.empty());
    const InfoVideo info = Sondar(videos.back());
    EXPECT_GT(info.quadrosDecodificados, 0);
    EXPECT_EQ(info.errosDeDecodificacao, 0);
}

}  // namespace
