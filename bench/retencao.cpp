// Retention sweep over the catalogue of a generated tree of minute files: the
// first walk (Indexar), resident memory after it, a sweep that removes
// nothing, a sweep by age that removes one day, the steady state of one
// minute (two files finished, two old ones removed), and the HTTP side's
// question of a camera's day.
//
//   bench_retencao FOLDER [FILES]
//
// FILES (default 1000000) empty files of two cameras, one per camera per
// minute, ending a minute ago, are written under FOLDER/output/video, which
// must not exist yet. A tmpfs of its own keeps the disk out of the figures
// and goes away afterwards; as root:
//
//   mkdir -p /mnt/ret
//   unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=2g tmpfs /mnt/ret && nice build/bench_retencao /mnt/ret'
#include "Catalogo.h"
#include "Retencao.h"

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Relogio = std::chrono::steady_clock;

double Segundos(Relogio::time_point desde)
{
    return std::chrono::duration<double>(Relogio::now() - desde).count();
}

// A line of /proc/self/status, in KiB.
long Memoria(const char* campo)
{
    std::ifstream status("/proc/self/status");
    for (std::string linha; std::getline(status, linha);)
        if (linha.starts_with(campo)) return std::strtol(linha.c_str() + std::string_view(campo).size(), nullptr, 10);
    return -1;
}

std::string Caminho(const fs::path& pasta, int camera, std::time_t instante, std::string* hora = nullptr)
{
    std::tm h{};
    localtime_r(&instante, &h);
    char texto[96];
    std::snprintf(texto, sizeof texto, "output/video/Cam%d/%d/%d/%d/%d", camera, h.tm_year + 1900, h.tm_mon + 1,
                  h.tm_mday, h.tm_hour);
    if (hora) *hora = (pasta / texto).native();
    std::snprintf(texto + std::string_view(texto).size(), 8, "/%02d.mp4", h.tm_min);
    return (pasta / texto).native();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "uso: %s PASTA [ARQUIVOS]\n", argv[0]);
        return 2;
    }
    const fs::path pasta = argv[1];
    const long arquivos = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000000;
    if (fs::exists(pasta / "output")) {
        std::fprintf(stderr, "%s/output already exists\n", argv[1]);
        return 2;
    }
    // The empty files are no videos: the catalogue's reads of them fail.
    av_log_set_level(AV_LOG_QUIET);
    const long minutos = arquivos / 2;
    const std::time_t primeiro = (std::time(nullptr) / 60 - minutos) * 60;

    auto inicio = Relogio::now();
    for (int camera = 0; camera < 2; ++camera) {
        std::string pastaAtual, hora;
        for (long m = 0; m < minutos; ++m) {
            const std::string arquivo = Caminho(pasta, camera, primeiro + m * 60, &hora);
            if (hora != pastaAtual) {
                fs::create_directories(hora);
                pastaAtual = hora;
            }
            const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror(arquivo.c_str());
                return 1;
            }
            ::close(fd);
        }
    }
    std::printf("tree: %ld files (2 cameras x %ld minutes, %.1f days) written in %.1f s\n", 2 * minutos, minutos,
                minutos / 1440.0, Segundos(inicio));

    // 30 days of retention and a 1% floor; the sweeps pass their own "now".
    Catalogo catalogo(pasta);
    Retencao retencao(catalogo, Regras{30, 1});
    const long rssAntes = Memoria("VmRSS:");
    inicio = Relogio::now();
    retencao.Indexar();
    const double indexar = Segundos(inicio);
    const long rssDepois = Memoria("VmRSS:");
    const auto indexados = static_cast<double>(catalogo.Indexados());
    std::printf("Indexar: %zu files in %.2f s (%.2f us per file)\n", catalogo.Indexados(), indexar,
                indexar * 1e6 / indexados);
    std::printf("RSS: %ld KiB before, %ld KiB after (+%.1f bytes per file), peak %ld KiB\n", rssAntes, rssDepois,
                (rssDepois - rssAntes) * 1024.0 / indexados, Memoria("VmHWM:"));

    // Nothing older than 30 days: the limit falls on the oldest minute.
    const std::time_t semNada = primeiro + 30 * 86400;
    std::vector<double> tempos;
    for (int i = 0; i < 1000; ++i) {
        inicio = Relogio::now();
        const Varredura v = retencao.Varrer(semNada);
        tempos.push_back(Segundos(inicio));
        if (v.arquivos != 0) return 1;
    }
    std::sort(tempos.begin(), tempos.end());
    std::printf("sweep removing nothing: median %.1f us, max %.1f us (1000 sweeps)\n", tempos[500] * 1e6,
                tempos.back() * 1e6);

    inicio = Relogio::now();
    Varredura v = retencao.Varrer(semNada + 86400);
    const double umDia = Segundos(inicio);
    std::printf("sweep by age, one day: %zu files removed in %.1f ms (%.2f us per file), %zu errors\n", v.arquivos,
                umDia * 1e3, umDia * 1e6 / static_cast<double>(std::max<size_t>(v.arquivos, 1)), v.erros);

    // One minute of the service: two files finished, the two oldest removed.
    tempos.clear();
    std::time_t agora = semNada + 86400;
    std::time_t novo = primeiro + minutos * 60;
    const auto terminar = [&](int camera, std::time_t minuto) {
        const Instante comeco = Instante(std::chrono::seconds(minuto)) + std::chrono::milliseconds(20);
        catalogo.Terminada(Caminho(pasta, camera, minuto), comeco, comeco + std::chrono::seconds(60));
    };
    for (int i = 0; i < 100; ++i, agora += 60, novo += 60) {
        for (int camera = 0; camera < 2; ++camera) terminar(camera, novo);
        inicio = Relogio::now();
        v = retencao.Varrer(agora + 60);
        tempos.push_back(Segundos(inicio));
        if (v.arquivos != 2) {
            std::fprintf(stderr, "minute %d: %zu files removed\n", i, v.arquivos);
            return 1;
        }
    }
    std::sort(tempos.begin(), tempos.end());
    std::printf("sweep of one minute (2 added, 2 removed): median %.1f us, max %.1f us (100 minutes)\n",
                tempos[50] * 1e6, tempos.back() * 1e6);

    // The HTTP side's day of a camera: the last 1440 minutes of the tree,
    // their instants told by the camera as it finished each (the files of a
    // run).
    const std::time_t ultimo = primeiro + (minutos - 1) * 60;
    for (std::time_t m = ultimo - 1439 * 60; m <= ultimo; m += 60) terminar(0, m);
    const Instante deDia = Instante(std::chrono::seconds(ultimo - 1439 * 60));
    const Instante ateDia = Instante(std::chrono::seconds(ultimo + 60));
    tempos.clear();
    for (int i = 0; i < 100; ++i) {
        inicio = Relogio::now();
        const auto dia = catalogo.Entre(0, deDia, ateDia);
        tempos.push_back(Segundos(inicio));
        if (dia.size() != 1440) {
            std::fprintf(stderr, "a day of camera 0: %zu files\n", dia.size());
            return 1;
        }
    }
    std::sort(tempos.begin(), tempos.end());
    std::printf("a camera's day asked (1440 files, each looked up on the disk): median %.2f ms, max %.2f ms (100)\n",
                tempos[50] * 1e3, tempos.back() * 1e3);
    std::printf("RSS at the end: %ld KiB, peak %ld KiB\n", Memoria("VmRSS:"), Memoria("VmHWM:"));
}
