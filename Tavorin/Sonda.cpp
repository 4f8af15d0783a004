// The helper's loop. It asks FFmpeg itself for plain file names (that back
// end leaks nothing and answers for ordinary videos); when FFmpeg says no,
// or for names it cannot try here, a forked child tries the remaining back
// ends in the video library's order and exits, taking with it whatever
// those back ends leave behind.
#include "Sonda.h"

#include "Protocolo.h"

#if TAVORIN_COM_SONDA

#include "Recursos.h"
#include "Verificacao.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tavorin {
namespace {

// Growth of the helper's resident memory past which it hands over.
constexpr long kFolgaResidente = 64L << 20;

// Exit statuses of the child trying the fallbacks.
constexpr int kSaidaAberto = 0x5a;
constexpr int kSaidaFechado = 0x5b;

// Whether FFmpeg would take the name for a protocol address (http:, rtsp:,
// pipe:, concat:, subfile,...) rather than a file: letters, digits, '+', '-'
// or '.' up to a ':' or ','.
bool TemEsquema(const std::string& nome)
{
    const size_t n = nome.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    return n != std::string::npos && n > 0 && (nome[n] == ':' || nome[n] == ',');
}

// Entries in a folder of /proc (threads, descriptors), or -1.
int Contar(const char* pasta)
{
    const Pasta d(opendir(pasta));
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = readdir(d.get()))
        if (e->d_name[0] != '.') ++n;
    return n;
}

// This process's resident memory, in bytes.
long Residente()
{
    long paginas = 0, residentes = 0;
    if (const Arquivo f{fopen("/proc/self/statm", "re")})
        if (fscanf(f.get(), "%ld %ld", &paginas, &residentes) != 2) residentes = 0;
    return residentes * sysconf(_SC_PAGESIZE);
}

// gPhoto2 loads and unloads every camera driver on each open; loading them
// once here, before any child is forked, makes those loads free in the
// children. It changes nothing else: the same files are found and run.
int GuardarPastas(dl_phdr_info* info, size_t, void* dados)
{
    auto* pastas = static_cast<std::vector<std::string>*>(dados);
    const std::string nome = info->dlpi_name ? info->dlpi_name : "";
    for (const char* biblioteca : {"/libgphoto2.so", "/libgphoto2_port.so"}) {
        const auto pos = nome.find(biblioteca);
        if (pos == std::string::npos) continue;
        const std::string base = nome.substr(0, pos);
        const std::string sub = std::string(biblioteca).substr(1, std::strlen(biblioteca) - 4);
        pastas->push_back(base + "/" + sub + "/*/*.so");
    }
    return 0;
}

struct LiberarGlob {
    void operator()(glob_t* g) const noexcept { globfree(g); }
};

void CarregarModulosDeCameras()
{
    std::vector<std::string> padroes;
    if (const char* c = getenv("CAMLIBS")) padroes.push_back(std::string(c) + "/*.so");
    if (const char* i = getenv("IOLIBS")) padroes.push_back(std::string(i) + "/*.so");
    if (padroes.empty()) dl_iterate_phdr(GuardarPastas, &padroes);
    for (const auto& padrao : padroes) {
        glob_t g{};
        const std::unique_ptr<glob_t, LiberarGlob> liberar(&g);
        if (glob(padrao.c_str(), 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) dlopen(g.gl_pathv[i], RTLD_LAZY | RTLD_LOCAL);
    }
}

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

[[noreturn]] void Servir()
{
    struct stat st;
    if (fstat(kCanalNaSonda, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        static const char aviso[] = "libTavorin: biblioteca, não programa\n";
        if (write(2, aviso, sizeof aviso - 1) < 0) {}
        _exit(1);
    }
    prctl(PR_SET_NAME, "tavorin-sonda", 0, 0, 0);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // A back end crashing on a bad file ends a child, not the caller; it
    // leaves no core file behind in the caller's folder either.
    const rlimit semNucleo{0, 0};
    setrlimit(RLIMIT_CORE, &semNucleo);

    // Back ends in the order the video library tries them. When FFmpeg
    // comes first, it is asked here and the child tries the rest in order;
    // otherwise the child does the whole search itself.
    const std::vector<cv::VideoCaptureAPIs> ordem = cv::videoio_registry::getStreamBackends();
    const bool ffmpegPrimeiro = !ordem.empty() && ordem.front() == cv::CAP_FFMPEG;
    CarregarModulosDeCameras();
    // Every back end sets itself up on its first use (GStreamer's plugin
    // registry, the plugin searches, ...): once here rather than in every
    // child, with a name under /proc that cannot exist and no back end opens
    // (gPhoto2 keeps its usual 150 KB from it, once).
    try {
        Abrir("/proc/self/tavorin/0", cv::CAP_ANY);
    } catch (...) {
    }

    // Threads this process has of its own (one; a sanitizer's run-time
    // adds its own): a child can be forked safely while there are no others.
    const int linhasProprias = Contar("/proc/self/task");

    if (chdir("/") != 0) {}
    if (!EscreverTudo(kCanalNaSonda, kSaudacao, sizeof kSaudacao)) _exit(0);

    Pedido pedido{};
    std::vector<Descritor> fds;
    std::string nome;
    int descritoresBase = -1;
    long residenteBase = -1;
    while (ReceberPedido(kCanalNaSonda, pedido, fds, nome)) {
        Resposta resposta = Resposta::Fechado;
        bool aposentar = false;

        // FFmpeg is asked here for plain file names only. A name designating
        // a descriptor needs it at its number, which only the child can
        // spare; a protocol address may stall on the network, or name this
        // process's own descriptors (pipe:3): the child does the whole search
        // for those, where a stall can be cut short.
        const bool aqui = ffmpegPrimeiro && !(pedido.marcas & kComDescritor) && !TemEsquema(nome);
        if (aqui) {
            if ((pedido.marcas & kComPasta) && !fds.empty() && fchdir(fds[0].Numero()) != 0) {}
            try {
                resposta = Abrir(nome, cv::CAP_FFMPEG) ? Resposta::Aberto : Resposta::Fechado;
            } catch (...) {
                resposta = Resposta::Fechado;
            }
        }

        if (resposta != Resposta::Aberto) {
            // Forking needs this process to have no thread but its own.
            if (Contar("/proc/self/task") == linhasProprias) {
                const pid_t filho = fork();
                if (filho == 0) {
                    close(kCanalNaSonda);
                    const std::string proprio = Ambientar(pedido, fds, nome, true);
                    _exit(Restantes(proprio, ordem, aqui) ? kSaidaAberto : kSaidaFechado);
                }
                resposta = filho > 0 ? EsperarFilho(filho) : Resposta::Caiu;
            } else {
                // Try here, then make room for a fresh helper.
                aposentar = true;
                const std::string proprio = Ambientar(pedido, fds, nome, false);
                resposta = Restantes(proprio, ordem, aqui) ? Resposta::Aberto : Resposta::Fechado;
            }
        }
        fds.clear();
        if (chdir("/") != 0) {}

        // Anything this process kept from its own attempts would pile up
        // over the calls: past the first call's level, a new helper takes over.
        const int descritores = Contar("/proc/self/fd");
        const long residente = Residente();
        if (descritoresBase < 0) {
            descritoresBase = descritores;
            residenteBase = residente;
        }
        if (descritores > descritoresBase || residente > residenteBase + kFolgaResidente ||
            Contar("/proc/self/task") != linhasProprias)
            aposentar = true;

        const unsigned char byte = static_cast<unsigned char>(resposta) | (aposentar ? kAposentando : 0);
        if (!EscreverTudo(kCanalNaSonda, &byte, 1) || aposentar) _exit(0);
    }
    _exit(0);
}

}  // namespace tavorin

#endif  // TAVORIN_COM_SONDA
