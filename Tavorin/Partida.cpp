// Starting and stopping the helper: the entry point the dynamic loader runs,
// finding that loader and this library's file, and the spawn itself.
#include "Partida.h"

#if TAVORIN_COM_SONDA

#include "Recursos.h"
#include "Sonda.h"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tavorin {
namespace {

// The dynamic loader named by the running program.
int AcharCarregador(dl_phdr_info* info, size_t, void* dados)
{
    auto* carregador = static_cast<std::string*>(dados);
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_INTERP)
            *carregador = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    return 1;  // the first object is the program
}

// The file this library was loaded from, as the kernel names it.
std::string EstaBiblioteca()
{
    const auto aqui = reinterpret_cast<uintptr_t>(&EstaBiblioteca);
    std::string caminho;
    if (const Arquivo f{fopen("/proc/self/maps", "re")}) {
        char linha[4096 + 256];
        while (fgets(linha, sizeof linha, f.get())) {
            unsigned long inicio = 0, fim = 0;
            int pos = 0;
            if (sscanf(linha, "%lx-%lx %*s %*s %*s %*s %n", &inicio, &fim, &pos) < 2) continue;
            if (aqui < inicio || aqui >= fim || pos <= 0) continue;
            caminho = linha + pos;
            while (!caminho.empty() && (caminho.back() == '\n')) caminho.pop_back();
            constexpr std::string_view apagado = " (deleted)";
            if (caminho.size() > apagado.size() && caminho.ends_with(apagado))
                caminho.erase(caminho.size() - apagado.size());
            break;
        }
    }
    return caminho.empty() || caminho[0] != '/' ? std::string{} : caminho;
}

struct DestruirAcoes {
    void operator()(posix_spawn_file_actions_t* a) const noexcept { posix_spawn_file_actions_destroy(a); }
};
struct DestruirAtributos {
    void operator()(posix_spawnattr_t* a) const noexcept { posix_spawnattr_destroy(a); }
};

// Runs the loader on this library, with canalDela as the helper's end of
// its socket. The helper's process id, or -1.
pid_t Lancar(const std::string& carregador, const std::string& biblioteca, int canalDela)
{
    posix_spawn_file_actions_t acoes;
    posix_spawnattr_t atributos;
    if (posix_spawn_file_actions_init(&acoes) != 0) return -1;
    const std::unique_ptr<posix_spawn_file_actions_t, DestruirAcoes> destruirAcoes(&acoes);
    if (posix_spawnattr_init(&atributos) != 0) return -1;
    const std::unique_ptr<posix_spawnattr_t, DestruirAtributos> destruirAtributos(&atributos);
    // The socket goes to number 3 first (it may sit on 0, 1 or 2 when the
    // caller closed those), then /dev/null on 0, 1 and 2, and nothing else
    // of the caller's stays open in the helper.
    posix_spawn_file_actions_adddup2(&acoes, canalDela, kCanalNaSonda);
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&acoes, kCanalNaSonda + 1);
    // Default signal handling and no blocked signal, whatever the caller set
    // (an ignored SIGCHLD would keep the helper from waiting for its
    // children); a session of its own, away from the caller's terminal.
    sigset_t todos, nenhum;
    sigfillset(&todos);
    sigemptyset(&nenhum);
    posix_spawnattr_setsigdefault(&atributos, &todos);
    posix_spawnattr_setsigmask(&atributos, &nenhum);
    posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

    std::string arg0 = carregador, arg1 = biblioteca;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, carregador.c_str(), &acoes, &atributos, argv, environ) == 0 ? pid : -1;
}

// waitid on a pidfd (Linux 5.4), which this C library does not name yet.
constexpr idtype_t kPorPidfd = static_cast<idtype_t>(3);

// Whether this process's children are reaped as they end (SIGCHLD ignored,
// or SA_NOCLDWAIT): then a child's number may belong to another process as
// soon as the child is gone.
bool FilhosColhidosAoTerminar()
{
    struct sigaction atual {};
    return sigaction(SIGCHLD, nullptr, &atual) == 0 &&
           (atual.sa_handler == SIG_IGN || (atual.sa_flags & SA_NOCLDWAIT));
}

}  // namespace

void Descartar(Sonda& s)
{
    if (s.canal >= 0) close(s.canal);
    if (s.pid > 0 && s.dono == getpid()) {
        if (s.pidfd >= 0) {
            syscall(SYS_pidfd_send_signal, s.pidfd, SIGKILL, nullptr, 0);
            siginfo_t info;
            int r;
            while ((r = waitid(kPorPidfd, static_cast<id_t>(s.pidfd), &info, WEXITED)) < 0 && errno == EINTR) {}
            // A kernel with pidfds but no waitid on them: the helper is still
            // ours to reap by number, unless the kernel reaps it.
            if (r < 0 && errno == EINVAL && !FilhosColhidosAoTerminar())
                while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {}
        } else if (!FilhosColhidosAoTerminar()) {
            // Not reaped until we wait for it, the helper keeps its number.
            kill(s.pid, SIGKILL);
            while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {}
        }
        // Otherwise it has no way to be signalled safely; with its socket
        // closed, it ends on its own.
    }
    if (s.pidfd >= 0) close(s.pidfd);
    s.canal = -1;
    s.pidfd = -1;
    s.pid = -1;
}

bool Iniciar(Sonda& s)
{
    static std::string carregador, biblioteca;
    static bool procurados = false;
    if (!procurados) {
        procurados = true;
        dl_iterate_phdr(AcharCarregador, &carregador);
        biblioteca = EstaBiblioteca();
    }
    if (carregador.empty() || biblioteca.empty()) return false;

    int par[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0) return false;
    Descritor nosso(par[0]);
    pid_t pid = -1;
    {
        // The helper's end stays open in the helper only: once it is gone,
        // the wait for its greeting sees the socket close.
        const Descritor dela(par[1]);
        pid = Lancar(carregador, biblioteca, dela.Numero());
    }
    if (pid < 0) return false;

    // Taken at once, while the helper starts: it does not end before its
    // greeting unless it cannot run at all. Without one (an old kernel, or
    // a helper already gone), Descartar signals it only where its number
    // stays ours until we wait for it.
    s.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    s.pid = pid;
    s.canal = nosso.Soltar();
    s.dono = getpid();
    s.uid = getuid();
    s.euid = geteuid();
    s.gid = getgid();
    s.egid = getegid();
    char saudacao[sizeof kSaudacao];
    if (!Aguardar(s.canal, kPrazoPartidaMs) || !LerTudo(s.canal, saudacao, sizeof saudacao) ||
        std::memcmp(saudacao, kSaudacao, sizeof saudacao) != 0) {
        // It runs but does not work here (an incompatible build at that path,
        // a loader that refuses it): no helper for this process.
        Descartar(s);
        s.indisponivel = true;
        return false;
    }
    return true;
}

}  // namespace tavorin

// Entry point when the dynamic loader runs this file as a program: the
// helper. It is reached with the process stack as the loader left it (not
// through a call), hence the realignment; it never returns. The library's
// own constructors have not run here, and nothing the helper runs needs
// them: this library's own globals are plain, constant-initialised data.
extern "C" [[noreturn]] __attribute__((used, visibility("hidden")
#if defined(__x86_64__) || defined(__i386__)
                                       , force_align_arg_pointer
#endif
                                       )) void _start()
{
    try {
        tavorin::Servir();
    } catch (...) {
    }
    _exit(1);
}

#endif  // TAVORIN_COM_SONDA
