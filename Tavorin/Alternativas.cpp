// The fallbacks for one call, in a forked child or, failing that, here.
#include "Alternativas.h"

#if TAVORIN_COM_SONDA

#include "Verificacao.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace tavorin {
namespace {

// Exit statuses of the child trying the fallbacks.
constexpr int kSaidaAberto = 0x5a;
constexpr int kSaidaFechado = 0x5b;

// Puts the call's working directory in place and its designated descriptor
// at the caller's number, and returns the name to try. The descriptor can
// take its number only in the child (which may lose whatever sat there), and
// never standard output or error, which stay /dev/null: otherwise the name
// is pointed at the received copy.
std::string Ambientar(const Pedido& pedido, const std::vector<Descritor>& fds, const std::string& nome, bool noFilho)
{
    size_t i = 0;
    if (pedido.marcas & kComPasta) {
        if (i < fds.size() && fchdir(fds[i].Numero()) != 0) {}
        ++i;
    }
    if (!(pedido.marcas & kComDescritor) || i >= fds.size()) return nome;
    const int recebido = fds[i].Numero();
    const int alvo = pedido.descritor;
    if (noFilho && alvo != 1 && alvo != 2) {
        if (recebido != alvo) dup2(recebido, alvo);
        else fcntl(alvo, F_SETFD, 0);
        return nome;
    }
    size_t fim = nome.size();
    if (DescritorDoNome(nome.c_str(), &fim) < 0) return nome;
    return "/proc/self/fd/" + std::to_string(recebido) + nome.substr(fim);
}

// The back ends not tried yet, in order: all of them (the video library's
// own search) or, after FFmpeg, the ones behind it.
bool Restantes(const std::string& nome, const std::vector<cv::VideoCaptureAPIs>& ordem, bool depoisDoFfmpeg)
{
    try {
        if (!depoisDoFfmpeg) return Abrir(nome, cv::CAP_ANY);
        for (size_t i = 1; i < ordem.size(); ++i)
            if (Abrir(nome, ordem[i])) return true;
    } catch (...) {
    }
    return false;
}

// A child silent this long on a local file gets another one beside it, up
// to kTentativas in all, and the first to end answers. OpenCV's GStreamer
// back end now and then never returns on a file it refuses (seen with a
// truncated MP4, in about 1 open in 30 here, 1 in 7 in a fresh process: the
// demuxer reports no playable stream, and the open goes on waiting, with no
// time limit, for the pipeline to change state); the same open again answers
// at once. Attempts on a regular file only read it, so they agree.
constexpr long kRepeticaoMs = 5000;
constexpr size_t kTentativas = 3;

// Whether the name is a regular file, looked up from the caller's folder:
// not a descriptor, a device, a pipe, an address or a pipeline, where a
// second reader would not see the same thing.
bool Repetivel(const Pedido& pedido, const std::vector<Descritor>& fds, const std::string& nome)
{
    if ((pedido.marcas & kComDescritor) || TemEsquema(nome)) return false;
    const int pasta = (pedido.marcas & kComPasta) && !fds.empty() ? fds[0].Numero() : AT_FDCWD;
    struct stat st;
    return fstatat(pasta, nome.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

struct Tentativa {
    pid_t pid;
    Descritor pidfd;  // readable once the child has ended
};

// Reaps a child that has ended (or will): its answer.
Resposta Esperar(pid_t filho)
{
    int status = 0;
    while (waitpid(filho, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSaidaAberto) return Resposta::Aberto;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSaidaFechado) return Resposta::Fechado;
    return Resposta::Caiu;
}

// Stops a child that is still trying.
void Encerrar(pid_t filho)
{
    kill(filho, SIGKILL);
    while (waitpid(filho, nullptr, 0) < 0 && errno == EINTR) {}
}

}  // namespace

Resposta TentarNoFilho(const Pedido& pedido, const std::vector<Descritor>& fds, const std::string& nome,
                       const std::vector<cv::VideoCaptureAPIs>& ordem, bool depoisDoFfmpeg)
{
    std::vector<Tentativa> tentativas;
    // Starts one more attempt; false when it cannot be watched.
    const auto lancar = [&]() {
        const pid_t filho = fork();
        if (filho == 0) {
            close(kCanalNaSonda);
            const std::string proprio = Ambientar(pedido, fds, nome, true);
            _exit(Restantes(proprio, ordem, depoisDoFfmpeg) ? kSaidaAberto : kSaidaFechado);
        }
        if (filho < 0) return false;
        Descritor pidfd(static_cast<int>(syscall(SYS_pidfd_open, filho, 0)));
        if (!pidfd && !tentativas.empty()) {
            Encerrar(filho);
            return false;
        }
        tentativas.push_back({filho, std::move(pidfd)});
        return true;
    };
    if (!lancar()) return Resposta::Caiu;
    if (!tentativas[0].pidfd) return Esperar(tentativas[0].pid);  // no way to watch it: no time limit

    bool repetir = Repetivel(pedido, fds, nome);
    const auto inicio = std::chrono::steady_clock::now();
    pollfd p[1 + kTentativas] = {{kCanalNaSonda, POLLIN, 0}};
    for (;;) {
        const auto passado = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - inicio).count();
        if (passado >= kPrazoMs) {
            for (const auto& t : tentativas) Encerrar(t.pid);
            return Resposta::Esgotado;
        }
        long espera = kPrazoMs - passado;
        if (repetir && tentativas.size() < kTentativas) {
            const long proxima = static_cast<long>(tentativas.size()) * kRepeticaoMs;
            if (passado >= proxima) {
                repetir = lancar();
                continue;
            }
            espera = std::min(espera, proxima - passado);
        }
        for (size_t i = 0; i < tentativas.size(); ++i) p[1 + i] = {tentativas[i].pidfd.Numero(), POLLIN, 0};
        const int n = poll(p, 1 + tentativas.size(), static_cast<int>(espera));
        if (n <= 0) continue;  // interrupted, or time to look again
        if (p[0].revents) {
            char c;
            if (recv(kCanalNaSonda, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p[0].revents & (POLLHUP | POLLERR))) {
                // The caller is gone: nobody to answer.
                for (const auto& t : tentativas) Encerrar(t.pid);
                _exit(0);
            }
            p[0].fd = -1;  // bytes the caller should not have sent yet: read with the next call
        }
        for (size_t i = 0; i < tentativas.size(); ++i) {
            if (!p[1 + i].revents) continue;
            // The first attempt to end answers; the others are stopped.
            const Resposta resposta = Esperar(tentativas[i].pid);
            for (size_t j = 0; j < tentativas.size(); ++j)
                if (j != i) Encerrar(tentativas[j].pid);
            return resposta;
        }
    }
}

Resposta TentarAqui(const Pedido& pedido, const std::vector<Descritor>& fds, const std::string& nome,
                    const std::vector<cv::VideoCaptureAPIs>& ordem, bool depoisDoFfmpeg)
{
    const std::string proprio = Ambientar(pedido, fds, nome, false);
    return Restantes(proprio, ordem, depoisDoFfmpeg) ? Resposta::Aberto : Resposta::Fechado;
}

}  // namespace tavorin

#endif  // TAVORIN_COM_SONDA
