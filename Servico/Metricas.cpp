/*
 * Builds the text of one scrape in Prometheus' text format from the camera states, the retention
 * totals, the recordings' folder and the process' own figures, read anew on each call. Familia
 * makes an empty family and Valor adds one sample to it. Each family goes into one list, which is
 * serialized at the end. The free-space family is present only when statvfs succeeds. Nothing is
 * kept between scrapes.
 */
#include "Metricas.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <functional>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily Familia(const std::string& nome, const std::string& ajuda, MetricType tipo)
{
    return MetricFamily{nome, ajuda, tipo, {}};
}

// Writes the counter field for a Counter family and the gauge field otherwise, so the value sits
// in the field the serializer reads for that type. Without labels it is a single unlabelled
// sample, as the retention and process families are.
void Valor(MetricFamily& familia, double valor, std::vector<ClientMetric::Label> rotulos = {})
{
    ClientMetric m;
    m.label = std::move(rotulos);
    if (familia.type == MetricType::Counter)
        m.counter.value = valor;
    else
        m.gauge.value = valor;
    familia.metric.push_back(std::move(m));
}

// The process' CPU seconds, resident bytes and open descriptors, from /proc.
struct Processo {
    double cpu = 0;
    double residente = 0;
    double descritores = 0;
};

// Each figure stays 0 when its file cannot be read or parsed as expected.
Processo LerProcesso()
{
    Processo p;
    std::ifstream stat("/proc/self/stat");
    std::string texto;
    std::getline(stat, texto);
    // Fields after the command's closing parenthesis: utime and stime are
    // the 12th and 13th of them.
    if (const auto fim = texto.rfind(')'); fim != std::string::npos) {
        // rfind finds the last ')' because the command name may itself hold spaces or parentheses;
        // fim + 2 skips the parenthesis and the space after it.
        std::istringstream campos(texto.substr(fim + 2));
        std::string campo;
        double utime = 0, stime = 0;
        // Counting the state field right after the name as 1, utime is field 12 and stime field
        // 13. A shorter line ends the loop early and leaves the missing ones at 0.
        for (int i = 1; i <= 13 && campos >> campo; ++i) {
            if (i == 12) utime = std::stod(campo);
            if (i == 13) stime = std::stod(campo);
        }
        // Clock ticks to seconds: 250 user and 50 system ticks at 100 ticks per second give 3.0.
        p.cpu = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream statm("/proc/self/statm");
    double paginas = 0, residentes = 0;
    // The second number of statm is the resident size in pages: 2500 pages of 4096 bytes give
    // 10240000.
    if (statm >> paginas >> residentes) p.residente = residentes * static_cast<double>(sysconf(_SC_PAGESIZE));
    std::error_code erro;
    // Each entry of /proc/self/fd is one open descriptor; an error ends the count at what was seen
    // so far.
    for (std::filesystem::directory_iterator it("/proc/self/fd", erro), fim; !erro && it != fim; it.increment(erro))
        ++p.descritores;
    return p;
}

}  // namespace

std::string TextoDasMetricas(const std::vector<EstadoDaCamera>& cameras, const RetencaoNasMetricas& retencao,
                             const std::filesystem::path& pasta, EstadoDaCamera::Instante agora)
{
    std::vector<MetricFamily> familias;
    // Each call adds one family with one sample per camera, in the order of cameras, labelled with
    // the camera's nome. With no cameras, the family is still written, with no samples.
    const auto porCamera = [&](const std::string& nome, const std::string& ajuda, MetricType tipo,
                               const std::function<double(const EstadoDaCamera&)>& valor) {
        auto f = Familia(nome, ajuda, tipo);
        for (const auto& c : cameras) Valor(f, valor(c), {{"camera", c.nome}});
        familias.push_back(std::move(f));
    };
    porCamera("corvane_camera_up", "1 while the camera records, 0 otherwise", MetricType::Gauge,
              [](const EstadoDaCamera& c) { return c.gravando ? 1.0 : 0.0; });
    porCamera("corvane_quadros_gravados_total", "Frames handed to a file", MetricType::Counter,
              [](const EstadoDaCamera& c) { return static_cast<double>(c.quadrosGravados); });
    porCamera("corvane_quadros_perdidos_total", "Frames read that no file could take", MetricType::Counter,
              [](const EstadoDaCamera& c) { return static_cast<double>(c.quadrosPerdidos); });
    porCamera("corvane_reconexoes_total", "Times the camera came back after being lost", MetricType::Counter,
              [](const EstadoDaCamera& c) { return static_cast<double>(c.reconexoes); });
    porCamera("corvane_segundos_desde_ultimo_quadro", "Seconds since the camera's last frame (since the start "
              "when it has sent none)", MetricType::Gauge, [&](const EstadoDaCamera& c) {
                  // A frame's instant may run a little ahead of the clock (it
                  // is counted from when the camera's first frame was read).
                  const auto desde = c.ultimoQuadro.time_since_epoch().count() ? c.ultimoQuadro : c.perdidaDesde;
                  // An ultimoQuadro still at the epoch means no frame yet, so perdidaDesde is
                  // used. A last frame 3.5 s before agora gives 3.5, and one stamped after agora
                  // gives 0, never a negative value.
                  return std::max(0.0, std::chrono::duration<double>(agora - desde).count());
              });
    porCamera("corvane_quadros_por_segundo", "Frames per second the camera delivers", MetricType::Gauge,
              [](const EstadoDaCamera& c) { return c.quadrosPorSegundo; });
    porCamera("corvane_arquivos_gravados_total", "Files finished", MetricType::Counter,
              [](const EstadoDaCamera& c) { return static_cast<double>(c.arquivos); });
    porCamera("corvane_bytes_gravados_total", "Bytes of the files finished", MetricType::Counter,
              [](const EstadoDaCamera& c) { return static_cast<double>(c.bytes); });

    auto arquivos = Familia("corvane_retencao_arquivos_removidos_total", "Files removed by retention",
                            MetricType::Counter);
    Valor(arquivos, static_cast<double>(retencao.arquivosRemovidos));
    familias.push_back(std::move(arquivos));
    auto bytes = Familia("corvane_retencao_bytes_removidos_total", "Bytes removed by retention", MetricType::Counter);
    Valor(bytes, static_cast<double>(retencao.bytesRemovidos));
    familias.push_back(std::move(bytes));
    struct statvfs disco{};
    // When statvfs fails on pasta, the free-space family is left out of the text rather than
    // reported as 0.
    if (::statvfs(pasta.c_str(), &disco) == 0) {
        auto livres = Familia("corvane_disco_bytes_livres", "Free bytes of the recordings' file system",
                              MetricType::Gauge);
        // f_bavail counts the blocks free to unprivileged processes, in units of f_frsize: 1000000
        // blocks of 4096 bytes give 4096000000.
        Valor(livres, static_cast<double>(disco.f_bavail) * static_cast<double>(disco.f_frsize));
        familias.push_back(std::move(livres));
    }

    const Processo p = LerProcesso();
    auto cpu = Familia("process_cpu_seconds_total", "User and system CPU time of the process", MetricType::Counter);
    Valor(cpu, p.cpu);
    familias.push_back(std::move(cpu));
    auto memoria = Familia("process_resident_memory_bytes", "Resident memory of the process", MetricType::Gauge);
    Valor(memoria, p.residente);
    familias.push_back(std::move(memoria));
    auto descritores = Familia("process_open_fds", "Open file descriptors of the process", MetricType::Gauge);
    Valor(descritores, p.descritores);
    familias.push_back(std::move(descritores));
    return prometheus::TextSerializer().Serialize(familias);
}
