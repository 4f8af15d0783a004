// The helper's loop: setting itself up, greeting, then one reply per call
// until the caller closes the socket, or until its own attempts have left
// too much behind in it. It asks FFmpeg itself for plain file names (that
// back end leaks nothing and answers for ordinary videos); the fallbacks are
// tried in a child (Alternativas.cpp).
#include "Sonda.h"

#include "Protocolo.h"

#if TAVORIN_COM_SONDA

#include "Alternativas.h"
#include "Recursos.h"
#include "Verificacao.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include <dlfcn.h>
#include <glob.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What the helper learns once, before its first call.
struct Ambiente {
    // Back ends in the order the video library tries them. When FFmpeg
    // comes first, it is asked here and the child tries the rest in order;
    // otherwise the child does the whole search itself.
    std::vector<cv::VideoCaptureAPIs> ordem;
    bool ffmpegPrimeiro = false;
    // Threads this process has of its own (one; a sanitizer's run-time
    // adds its own): a child can be forked safely while there are no others.
    int linhasProprias = -1;
};

Ambiente Preparar()
{
    prctl(PR_SET_NAME, "tavorin-sonda", 0, 0, 0);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // A back end crashing on a bad file ends a child, not the caller; it
    // leaves no core file behind in the caller's folder either.
    const rlimit semNucleo{0, 0};
    setrlimit(RLIMIT_CORE, &semNucleo);

    Ambiente ambiente;
    ambiente.ordem = cv::videoio_registry::getStreamBackends();
    ambiente.ffmpegPrimeiro = !ambiente.ordem.empty() && ambiente.ordem.front() == cv::CAP_FFMPEG;
    CarregarModulosDeCameras();
    // Every back end sets itself up on its first use (GStreamer's plugin
    // registry, the plugin searches, ...): once here rather than in every
    // child, with a name under /proc that cannot exist and no back end opens
    // (gPhoto2 keeps its usual 150 KB from it, once).
    try {
        Abrir("/proc/self/tavorin/0", cv::CAP_ANY);
    } catch (...) {
    }
    ambiente.linhasProprias = Contar("/proc/self/task");
    return ambiente;
}

// One call. `aposentar` is set when the attempt ran in this process, which
// is then no longer fit for more.
Resposta Responder(const Ambiente& ambiente, const Pedido& pedido, const std::vector<Descritor>& fds,
                   const std::string& nome, bool& aposentar)
{
    // FFmpeg is asked here for plain file names only. A name designating
    // a descriptor needs it at its number, which only the child can
    // spare; a protocol address may stall on the network, or name this
    // process's own descriptors (pipe:3): the child does the whole search
    // for those, where a stall can be cut short.
    const bool aqui = ambiente.ffmpegPrimeiro && !(pedido.marcas & kComDescritor) && !TemEsquema(nome);
    if (aqui) {
        if ((pedido.marcas & kComPasta) && !fds.empty() && fchdir(fds[0].Numero()) != 0) {}
        try {
            if (Abrir(nome, cv::CAP_FFMPEG)) return Resposta::Aberto;
        } catch (...) {
        }
    }

    // Forking needs this process to have no thread but its own. Otherwise:
    // try here, then make room for a fresh helper.
    if (Contar("/proc/self/task") == ambiente.linhasProprias)
        return TentarNoFilho(pedido, fds, nome, ambiente.ordem, aqui);
    aposentar = true;
    return TentarAqui(pedido, fds, nome, ambiente.ordem, aqui);
}

// Anything this process kept from its own attempts would pile up over the
// calls: past the first call's level of descriptors and memory, or with
// threads of a back end's left running, a new helper takes over.
struct Nivel {
    int descritores = -1;
    long residente = -1;
};

bool Acumulou(Nivel& base, int linhasProprias)
{
    const int descritores = Contar("/proc/self/fd");
    const long residente = Residente();
    if (base.descritores < 0) base = {descritores, residente};
    return descritores > base.descritores || residente > base.residente + kFolgaResidente ||
           Contar("/proc/self/task") != linhasProprias;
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
    const Ambiente ambiente = Preparar();
    if (chdir("/") != 0) {}
    if (!EscreverTudo(kCanalNaSonda, kSaudacao, sizeof kSaudacao)) _exit(0);

    Pedido pedido{};
    std::vector<Descritor> fds;
    std::string nome;
    Nivel base;
    while (ReceberPedido(kCanalNaSonda, pedido, fds, nome)) {
        bool aposentar = false;
        const Resposta resposta = Responder(ambiente, pedido, fds, nome, aposentar);
        fds.clear();
        if (chdir("/") != 0) {}
        if (Acumulou(base, ambiente.linhasProprias)) aposentar = true;

        const unsigned char byte = static_cast<unsigned char>(resposta) | (aposentar ? kAposentando : 0);
        if (!EscreverTudo(kCanalNaSonda, &byte, 1) || aposentar) _exit(0);
    }
    _exit(0);
}

}  // namespace tavorin

#endif  // TAVORIN_COM_SONDA
