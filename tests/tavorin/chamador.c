/* A program outside the project calling libTavorin the usual way: it loads
 * the library with dlopen and looks ValidarVideo up by name.
 *
 *   chamador LIBRARY SAMPLES [--sem-programas]
 *
 * SAMPLES is the folder written by amostras.sh. With --sem-programas the
 * process first forbids itself to run programs (as some sandboxes do), so
 * the library has to check the names in this process. With
 * --sigchld-ignorado it ignores SIGCHLD, so that its children are reaped as
 * soon as they end; when it can (as root), it does so as the first process
 * of a process id namespace of its own, where it can hand an ended helper's
 * number to another process of its own, which the library must not touch.
 *
 * Reports on standard output; exit status 0 when every check passes. While
 * the checks run, standard output and error point at scratch files: the
 * library must leave both empty. */
#define _GNU_SOURCE
#include "Tavorin.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* The header's declaration gives the type of what dlsym finds. */
typedef __typeof__(ValidarVideo) Funcao;
static Funcao* validar;

static FILE* relatorio; /* the original standard output */
static int falhas;

static void Falha(const char* formato, ...)
{
    va_list args;
    va_start(args, formato);
    fputs("FALHA: ", relatorio);
    vfprintf(relatorio, formato, args);
    fputc('\n', relatorio);
    fflush(relatorio);
    va_end(args);
    __atomic_add_fetch(&falhas, 1, __ATOMIC_SEQ_CST);
}

struct Caso {
    const char* arquivo;
    bool esperado;
    /* Left out when the names are checked in this process: FFmpeg refuses
     * these, and with GStreamer's plugins installed the GStreamer fallback
     * leaks descriptors and threads on them (or hangs). */
    bool soComAjudante;
    char caminho[PATH_MAX + 64];
};

static struct Caso casos[] = {
    {"clip.mp4", true, false, ""},
    {"quadro1.hdr", true, true, ""},
    {"truncado.mp4", false, true, ""},
    {"texto.mp4", false, true, ""},
    {"vazio.mp4", false, true, ""},
    {"pasta.mp4", false, true, ""},
    {"nao-existe.mp4", false, false, ""},
};
enum { kCasos = sizeof casos / sizeof casos[0] };
static bool semProgramas;
static bool sigchldIgnorado;
static bool espacoProprio; /* first process of a process id namespace of its own */

static bool Incluido(const struct Caso* c)
{
    return !(semProgramas && c->soComAjudante);
}

static int DescritoresAbertos(void)
{
    DIR* d = opendir("/proc/self/fd");
    int n = 0;
    if (!d) return -1;
    for (struct dirent* e; (e = readdir(d));)
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

static bool Validar(const char* caminho)
{
    char copia[PATH_MAX + 128];
    snprintf(copia, sizeof copia, "%s", caminho);
    return validar(copia);
}

static void ConferirTabela(void)
{
    for (int i = 0; i < kCasos; ++i) {
        if (!Incluido(&casos[i])) continue;
        for (int vez = 0; vez < 2; ++vez) {
            const bool r = Validar(casos[i].caminho);
            if (r != casos[i].esperado)
                Falha("%s: %d, esperado %d (vez %d)", casos[i].arquivo, r, casos[i].esperado, vez + 1);
        }
    }
    if (validar(NULL)) Falha("NULL deu verdadeiro");
}

static void ConferirDescritores(void)
{
    const int antes = DescritoresAbertos();
    for (int i = 0; i < 200; ++i) {
        const struct Caso* c = &casos[i % kCasos];
        if (Incluido(c) && Validar(c->caminho) != c->esperado) Falha("%s mudou de resposta na chamada %d", c->arquivo, i);
    }
    const int depois = DescritoresAbertos();
    if (antes != depois) Falha("descritores abertos: %d antes de 200 chamadas, %d depois", antes, depois);
}

enum { kLinhas = 8, kRodadas = 1 };
static pthread_barrier_t largada;

static void* Linha(void* arg)
{
    (void)arg;
    pthread_barrier_wait(&largada);
    for (int rodada = 0; rodada < kRodadas; ++rodada)
        for (int i = 0; i < kCasos; ++i) {
            const struct Caso* c = &casos[(i + rodada) % kCasos];
            if (Incluido(c) && Validar(c->caminho) != c->esperado)
                Falha("%s: resposta diferente com %d linhas ao mesmo tempo", c->arquivo, kLinhas);
        }
    return NULL;
}

static void ConferirLinhas(void)
{
    pthread_t linhas[kLinhas];
    pthread_barrier_init(&largada, NULL, kLinhas);
    for (int i = 0; i < kLinhas; ++i)
        if (pthread_create(&linhas[i], NULL, Linha, NULL) != 0) Falha("pthread_create");
    for (int i = 0; i < kLinhas; ++i) pthread_join(linhas[i], NULL);
    pthread_barrier_destroy(&largada);
}

/* Names are looked up where the caller is, and may designate its descriptors. */
static void ConferirNomesDoChamador(const char* amostras)
{
    char atual[PATH_MAX];
    if (!getcwd(atual, sizeof atual)) Falha("getcwd");
    if (chdir(amostras) != 0) Falha("chdir %s", amostras);
    if (!Validar("clip.mp4")) Falha("clip.mp4 relativo à pasta das amostras deu falso");
    if (!semProgramas && Validar("texto.mp4")) Falha("texto.mp4 relativo deu verdadeiro");
    if (chdir("/") != 0) Falha("chdir /");
    if (Validar("clip.mp4")) Falha("clip.mp4 relativo à raiz deu verdadeiro");
    if (chdir(atual) != 0) Falha("chdir de volta");

    const int fd = open(casos[0].caminho, O_RDONLY);
    char nome[64];
    snprintf(nome, sizeof nome, "/proc/self/fd/%d", fd);
    if (!Validar(nome)) Falha("%s (o clip) deu falso", nome);
    snprintf(nome, sizeof nome, "/dev/fd/%d", fd);
    if (!Validar(nome)) Falha("%s (o clip) deu falso", nome);
    close(fd);
    snprintf(nome, sizeof nome, "/proc/self/fd/%d", fd);
    if (Validar(nome)) Falha("%s (fechado) deu verdadeiro", nome);
}

/* The last process id handed out in this process's namespace, or -1. */
static long UltimoPid(void)
{
    FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "r");
    long n = -1;
    if (f && fscanf(f, "%ld", &n) != 1) n = -1;
    if (f) fclose(f);
    return n;
}

static bool MudarUltimoPid(long n)
{
    FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) return false;
    const bool escrito = fprintf(f, "%ld", n) > 0;
    return fclose(f) == 0 && escrito;
}

static int AbrirPidfd(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }
static int SinalPorPidfd(int pidfd, int sinal) { return (int)syscall(SYS_pidfd_send_signal, pidfd, sinal, NULL, 0); }

/* The name (comm) of a pidfd's process, looked up in /proc, which counts
 * processes as the system does. */
static bool NomeDoProcesso(int pidfd, char* nome, int tamanho)
{
    char caminho[64];
    char linha[256];
    long pid = -1;
    snprintf(caminho, sizeof caminho, "/proc/self/fdinfo/%d", pidfd);
    FILE* f = fopen(caminho, "r");
    while (f && fgets(linha, sizeof linha, f))
        if (sscanf(linha, "Pid: %ld", &pid) == 1) break;
    if (f) fclose(f);
    snprintf(caminho, sizeof caminho, "/proc/%ld/comm", pid);
    f = pid > 0 ? fopen(caminho, "r") : NULL;
    const bool lido = f && fgets(nome, tamanho, f);
    if (f) fclose(f);
    if (lido) nome[strcspn(nome, "\n")] = '\0';
    return lido;
}

/* The helper ends on its own (here: killed from outside) and, SIGCHLD being
 * ignored, is reaped at once; its number goes to another process of ours.
 * The library, finding its helper gone, must start a new one and leave that
 * other process alone. Runs first, while the helper is the only process the
 * library has started. */
static void ConferirNumeroReusado(void)
{
    /* The helper is the first process the library starts. */
    const pid_t ajudante = (pid_t)(UltimoPid() + 1);
    if (!Validar(casos[0].caminho)) Falha("clip.mp4 deu falso");
    const int pidfd = AbrirPidfd(ajudante);
    char nome[64] = "";
    if (pidfd < 0 || !NomeDoProcesso(pidfd, nome, sizeof nome) || strcmp(nome, "tavorin-sonda") != 0) {
        Falha("o processo %ld (%s) não é o ajudante", (long)ajudante, nome);
        return;
    }
    struct pollfd fim = {pidfd, POLLIN, 0};
    if (SinalPorPidfd(pidfd, SIGKILL) != 0 || poll(&fim, 1, 10000) != 1) {
        Falha("não foi possível encerrar o ajudante %ld: %s", (long)ajudante, strerror(errno));
        return;
    }
    close(pidfd);
    /* The number comes free a moment after the helper is gone: another
     * process of ours is started on it (the next one after the number
     * before it) until it takes it. */
    pid_t outro = -1;
    for (int i = 0; i < 200 && outro != ajudante; ++i) {
        if (outro > 0) {
            kill(outro, SIGKILL);
            usleep(50000);
        }
        if (!MudarUltimoPid(ajudante - 1)) {
            Falha("ns_last_pid: %s", strerror(errno));
            return;
        }
        outro = fork();
        if (outro == 0) {
            for (;;) pause();
        }
    }
    if (outro != ajudante) {
        Falha("nenhum processo novo tomou o número do ajudante (%ld)", (long)ajudante);
        if (outro > 0) kill(outro, SIGKILL);
        return;
    }
    const int outroFd = AbrirPidfd(outro);
    if (!Validar(casos[0].caminho)) Falha("clip.mp4 deu falso depois que o ajudante se foi");
    struct pollfd vivo = {outroFd, POLLIN, 0};
    if (outroFd < 0 || poll(&vivo, 1, 0) != 0)
        Falha("a biblioteca encerrou o processo %ld, que tomou o número do ajudante", (long)outro);
    SinalPorPidfd(outroFd, SIGKILL);
    close(outroFd);
}

/* With --sigchld-ignorado: makes a process id namespace and goes on in its
 * first process, the parent returning that process's exit status; returns
 * -1 in the process that goes on (this one when no namespace can be made). */
static int EmEspacoProprio(void)
{
    if (unshare(CLONE_NEWPID) != 0) return -1;
    const pid_t filho = fork();
    if (filho < 0) return 2;
    if (filho == 0) {
        espacoProprio = true;
        return -1;
    }
    int status = 0;
    while (waitpid(filho, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

/* Forbids execve in this process and its children from now on. */
static int ProibirProgramas(void)
{
    struct sock_filter filtro[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    struct sock_fprog programa = {sizeof filtro / sizeof filtro[0], filtro};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &programa);
}

/* Points fd at a new scratch file; returns that file's descriptor. */
static int Desviar(int fd)
{
    FILE* rascunho = tmpfile();
    if (!rascunho) return -1;
    const int r = dup(fileno(rascunho));
    fflush(fd == 1 ? stdout : stderr);
    dup2(r, fd);
    fclose(rascunho);
    return r;
}

static long Tamanho(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? (long)st.st_size : -1;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "uso: %s BIBLIOTECA AMOSTRAS [--sem-programas]\n", argv[0]);
        return 2;
    }
    semProgramas = argc > 3 && strcmp(argv[3], "--sem-programas") == 0;
    sigchldIgnorado = argc > 3 && strcmp(argv[3], "--sigchld-ignorado") == 0;
    if (sigchldIgnorado) {
        const int status = EmEspacoProprio();
        if (status >= 0) return status;
        signal(SIGCHLD, SIG_IGN);
    }
    relatorio = fdopen(dup(1), "w");
    char amostras[PATH_MAX];
    if (!realpath(argv[2], amostras)) {
        fprintf(stderr, "amostras: %s: %s\n", argv[2], strerror(errno));
        return 2;
    }
    for (int i = 0; i < kCasos; ++i)
        snprintf(casos[i].caminho, sizeof casos[i].caminho, "%s/%s", amostras, casos[i].arquivo);

    if (semProgramas && ProibirProgramas() != 0) {
        fprintf(stderr, "seccomp: %s\n", strerror(errno));
        return 2;
    }

    const int saidaOriginal = dup(1);
    const int erroOriginal = dup(2);
    const int saida = Desviar(1);
    const int erro = Desviar(2);

    void* biblioteca = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!biblioteca) {
        fprintf(relatorio, "dlopen: %s\n", dlerror());
        return 1;
    }
    validar = (Funcao*)dlsym(biblioteca, "ValidarVideo");
    if (!validar) {
        fprintf(relatorio, "dlsym: %s\n", dlerror());
        return 1;
    }

    if (espacoProprio) ConferirNumeroReusado();
    ConferirTabela();
    ConferirDescritores();
    ConferirLinhas();
    ConferirNomesDoChamador(amostras);

    fflush(stdout);
    fflush(stderr);
    /* Checked in this process, FFmpeg's complaints reach standard error:
     * that is the known cost of having no helper. */
    if (!semProgramas) {
        if (Tamanho(saida) != 0) Falha("a biblioteca escreveu %ld bytes na saída padrão", Tamanho(saida));
        if (Tamanho(erro) != 0) Falha("a biblioteca escreveu %ld bytes na saída de erro", Tamanho(erro));
    }

    dlclose(biblioteca);
    dup2(saidaOriginal, 1);
    dup2(erroOriginal, 2);
    fprintf(relatorio, "%s: %d falha(s)\n",
            semProgramas      ? "sem programas"
            : espacoProprio   ? "SIGCHLD ignorado, numero do ajudante reusado"
            : sigchldIgnorado ? "SIGCHLD ignorado (sem espaco de processos proprio)"
                              : "com ajudante",
            falhas);
    fclose(relatorio);
    return falhas == 0 ? 0 : 1;
}
