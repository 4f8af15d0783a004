// The fallbacks for one call, in a forked child or, failing that, here.
#include "Alternativas.h"

#if TAVORIN_COM_SONDA

#include "Verificacao.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Waits for the child trying the fallbacks, within kPrazoMs, and gives up
// on it (and on everything) if the caller goes away meanwhile.
Resposta EsperarFilho(pid_t filho)
{
    int status = 0;
    if (const Descritor pidfd{static_cast<int>(syscall(SYS_pidfd_open, filho, 0))}) {
        pollfd p[2] = {{pidfd.Numero(), POLLIN, 0}, {kCanalNaSonda, POLLIN, 0}};
        int restante = kPrazoMs;
        for (;;) {
            const int n = poll(p, 2, restante);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {  // out of time
                kill(filho, SIGKILL);
                waitpid(filho, &status, 0);
                return Resposta::Esgotado;
            }
            if (p[1].revents) {
                char c;
                if (recv(kCanalNaSonda, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p[1].revents & (POLLHUP | POLLERR))) {
                    // The caller is gone: nobody to answer.
                    kill(filho, SIGKILL);
                    waitpid(filho, &status, 0);
                    _exit(0);
                }
                p[1].fd = -1;  // bytes the caller should not have sent yet: read with the next call
            }
            if (p[0].revents) break;
        }
    }
    while (waitpid(filho, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSaidaAberto) return Resposta::Aberto;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSaidaFechado) return Resposta::Fechado;
    return Resposta::Caiu;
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

}  // namespace

Resposta TentarNoFilho(const Pedido& pedido, const std::vector<Descritor>& fds, const std::string& nome,
                       const std::vector<cv::VideoCaptureAPIs>& ordem, bool depoisDoFfmpeg)
{
    const pid_t filho = fork();
    if (filho == 0) {
        close(kCanalNaSonda);
        const std::string proprio = Ambientar(pedido, fds, nome, true);
        _exit(Restantes(proprio, ordem, depoisDoFfmpeg) ? kSaidaAberto : kSaidaFechado);
    }
    return filho > 0 ? EsperarFilho(filho) : Resposta::Caiu;
}

Resposta TentarAqui(const Pedido& pedido, const std::vector<Descritor>& fds, const std::string& nome,
                    const std::vector<cv::VideoCaptureAPIs>& ordem, bool depoisDoFfmpeg)
{
    const std::string proprio = Ambientar(pedido, fds, nome, false);
    return Restantes(proprio, ordem, depoisDoFfmpeg) ? Resposta::Aberto : Resposta::Fechado;
}

}  // namespace tavorin

#endif  // TAVORIN_COM_SONDA
