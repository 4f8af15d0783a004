// The service's HTTP side under load, on the real corvane-gravar: four live
// numbered cameras recorded across a minute boundary while several clients
// download minute files by ranges, export the last seconds, stall, read a
// byte a second and ask for the cameras, the health and the metrics in
// bursts; and a whole day of minute files, made beforehand, exported at once.
#include "CamerasDeTeste.h"
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;
using nlohmann::json;
using Relogio = std::chrono::system_clock;
using Estavel = std::chrono::steady_clock;

namespace {

// "AAAA-MM-DDTHH:MM:SS" in local time, as the export takes it.
std::string InstanteLocalDoPedido(Relogio::time_point t)
{
    const std::time_t s = Relogio::to_time_t(t);
    std::tm h{};
    localtime_r(&s, &h);
    char texto[32];
    std::strftime(texto, sizeof texto, "%Y-%m-%dT%H:%M:%S", &h);
    return texto;
}

std::string DataLocal(Relogio::time_point t) { return InstanteLocalDoPedido(t).substr(0, 10); }

std::string EnderecoDaExportacao(int camera, Relogio::time_point de, Relogio::time_point ate)
{
    return "/api/cameras/" + std::to_string(camera) + "/exportar?inicio=" + InstanteLocalDoPedido(de) +
           "&fim=" + InstanteLocalDoPedido(ate);
}

// Resident memory of a process, in KiB (VmRSS); -1 when it cannot be read.
long MemoriaResidente(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string linha; std::getline(status, linha);)
        if (linha.rfind("VmRSS:", 0) == 0) return std::stol(linha.substr(6));
    return -1;
}

// A client on a bare socket: it sends its request and then reads only as
// the test says (nothing, or a byte at a time). A small receive buffer keeps
// the kernel from taking the answer in for it.
class ClienteCru {
public:
    ClienteCru(int porta, const std::string& caminho, int bufferDeRecepcao = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        if (bufferDeRecepcao > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferDeRecepcao, sizeof bufferDeRecepcao);
        sockaddr_in endereco{};
        endereco.sin_family = AF_INET;
        endereco.sin_port = htons(static_cast<uint16_t>(porta));
        endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect");
        }
        const std::string pedido = "GET " + caminho + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd_, pedido.data(), pedido.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pedido.size())) {
            ::close(fd_);
            throw std::runtime_error("send");
        }
    }
    ~ClienteCru() { Fechar(); }
    ClienteCru(const ClienteCru&) = delete;
    ClienteCru& operator=(const ClienteCru&) = delete;

    // Up to n bytes, waiting at most limite for the first; empty at the end
    // of the answer or when nothing came.
    std::string Ler(size_t n, std::chrono::milliseconds limite)
    {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(limite.count())) <= 0) return {};
        std::string dados(n, '\0');
        const ssize_t lido = ::recv(fd_, dados.data(), n, 0);
        dados.resize(lido > 0 ? static_cast<size_t>(lido) : 0);
        return dados;
    }

    // The answer's status line and headers, read a byte at a time (nothing
    // of the body is taken).
    std::string Cabecalhos(std::chrono::milliseconds limite)
    {
        const auto prazo = Estavel::now() + limite;
        std::string texto;
        while (texto.find("\r\n\r\n") == std::string::npos && Estavel::now() < prazo) {
            const std::string c = Ler(1, std::chrono::duration_cast<std::chrono::milliseconds>(prazo - Estavel::now()));
            if (c.empty()) break;
            texto += c;
        }
        return texto;
    }

    void Fechar()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// "aos 12.345 s do minuto", for the messages of failures.
std::string NoMinuto()
{
    const auto agora = Relogio::now();
    return "aos " + std::to_string(Segundos(agora, std::chrono::floor<std::chrono::minutes>(agora))) + " s do minuto";
}

// What one kind of client saw.
struct Placar {
    std::atomic<int> pedidos{0}, completos{0}, recusados{0}, falhas{0};
    std::atomic<int> recusadosSemRetryAfter{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> piorMs{0};  // the slowest whole request
    std::mutex mutex;
    std::vector<std::string> erros;  // the first few

    void Tempo(Estavel::duration d)
    {
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        for (int64_t atual = piorMs; ms > atual && !piorMs.compare_exchange_weak(atual, ms);) {
        }
    }
    void Falha(const std::string& erro)
    {
        ++falhas;
        std::lock_guard guarda(mutex);
        if (erros.size() < 5) erros.push_back(erro);
    }
    std::string Texto() const
    {
        std::ostringstream s;
        s << pedidos << " pedidos, " << completos << " completos, " << recusados << " recusados (503), " << falhas
          << " falhas, " << bytes << " bytes, o mais lento " << piorMs << " ms";
        for (const auto& e : erros) s << "\n  " << e;
        return s.str();
    }
};

// A numbered clip of one minute (1500 frames, 25 fps), hard-linked under the
// name of every minute from primeiro for minutos minutes, as camera 0's
// recordings in the service's folder. The clip has no "inicio" of its own:
// the catalogue takes each file's start from its name.
void FabricarMinutos(const fs::path& pasta, const fs::path& clipe, Relogio::time_point primeiro, int minutos)
{
    for (int i = 0; i < minutos; ++i) {
        const fs::path nome = pasta / CaminhoGravado(false, 0, Relogio::to_time_t(primeiro + std::chrono::minutes(i)),
                                                     "mp4");
        fs::create_directories(nome.parent_path());
        fs::create_hard_link(clipe, nome);
    }
}

// Midnight of a local day some days back, a day of 24 hours.
Relogio::time_point MeiaNoiteDeDiasAtras(int dias)
{
    for (;; ++dias) {
        const std::tm h = HoraLocal(Relogio::to_time_t(Relogio::now() - std::chrono::hours(24 * dias)));
        const std::time_t meiaNoite = InstanteLocal(h.tm_year + 1900, h.tm_mon + 1, h.tm_mday, 0, 0);
        const std::tm amanha = HoraLocal(meiaNoite + 24 * 3600);
        if (amanha.tm_hour == 0 && amanha.tm_min == 0) return Relogio::from_time_t(meiaNoite);
    }
}

// Sizes and the frame count of an exported MP4, without decoding it.
int64_t PacotesDeVideo(const fs::path& arquivo)
{
    const Resultado r = Rodar({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                               "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", arquivo.string()},
                              {}, 300s);
    return r.status == 0 ? std::stoll(r.saida) : -1;
}

// The frame numbers of the last seconds of a file: its tail cut by stream
// copy (from the key frame before) and decoded.
std::vector<int64_t> NumerosDoFim(const fs::path& arquivo, int segundos)
{
    const fs::path fim = arquivo.parent_path() / ("fim_" + arquivo.filename().string());
    const Resultado r = Rodar({"ffmpeg", "-v", "error", "-y", "-sseof", "-" + std::to_string(segundos), "-i",
                               arquivo.string(), "-c", "copy", fim.string()},
                              {}, 300s);
    if (r.status != 0) throw std::runtime_error("ffmpeg: " + r.erro);
    return NumerosDosQuadros(fim);
}

constexpr auto kCarga = 75s;          // the load lasts this long
constexpr int kCameras = 4;

// Four live cameras across a minute boundary, with every kind of client at
// once: each camera's files decode whole and join with no frame lost or
// repeated, a third export while two run is asked to come back later,
// clients that stall or crawl do not hold up the others, and the service
// still stops on time.
TEST(ServidorWebCarga, QuatroCamerasComClientesDeTodoTipo)
{
    PastaTemporaria trabalho;
    // An hour of yesterday, for exports large enough to stall on.
    const fs::path clipe = GerarClipeNumerado(trabalho.Caminho(), "minuto.mp4", 320, 240, 1500);
    const auto ontem = MeiaNoiteDeDiasAtras(1) + 10h;

    CameraRtsp::Opcoes pequena;
    pequena.largura = 320;
    pequena.altura = 240;
    std::vector<std::unique_ptr<CameraRtsp>> cameras;
    std::vector<std::string> fontes;
    for (int i = 0; i < kCameras; ++i) {
        cameras.push_back(std::make_unique<CameraRtsp>(pequena));
        fontes.push_back(cameras.back()->Endereco());
    }
    ServicoWeb s(fontes, {"ESPACO_LIVRE_MINIMO=0"}, "127.0.0.1",
                 [&](const fs::path& pasta) { FabricarMinutos(pasta, clipe, ontem, 60); });
    ASSERT_TRUE(EsperarAte(
        [&] {
            for (int i = 0; i < kCameras; ++i) {
                const json c = s.Json("/api/cameras/" + std::to_string(i));
                if (!c.is_object() || c["estado"] != "gravando" || !c["arquivo"].is_string()) return false;
            }
            return true;
        },
        30s));
    // A minute boundary well inside the load.
    if (Relogio::now() - std::chrono::floor<std::chrono::minutes>(Relogio::now()) > 45s)
        std::this_thread::sleep_until(std::chrono::floor<std::chrono::minutes>(Relogio::now()) + 1min);
    const auto inicioDaCarga = Estavel::now();
    const auto fimDaCarga = inicioDaCarga + kCarga;
    const auto ativa = [&] { return Estavel::now() < fimDaCarga; };
    const std::string passado = EnderecoDaExportacao(0, ontem, ontem + 1h);

    // Two exports of yesterday's hour that stop reading after the headers:
    // both slots taken, a third export is asked to come back. One is then
    // dropped, the other stays stalled while the other clients begin.
    ClienteCru parado(s.Porta(), passado, 4096);
    ClienteCru outroParado(s.Porta(), passado, 4096);
    const std::string cabecalhos = parado.Cabecalhos(10s);
    const std::string outrosCabecalhos = outroParado.Cabecalhos(10s);
    EXPECT_EQ(cabecalhos.rfind("HTTP/1.1 200", 0), 0u) << cabecalhos;
    EXPECT_EQ(outrosCabecalhos.rfind("HTTP/1.1 200", 0), 0u) << outrosCabecalhos;
    {
        httplib::Client c("127.0.0.1", s.Porta());
        c.set_read_timeout(20s);
        const auto terceira = c.Get(passado);
        ASSERT_TRUE(terceira);
        EXPECT_EQ(terceira->status, 503) << terceira->body.substr(0, 200);
        EXPECT_FALSE(terceira->get_header_value("Retry-After").empty());
        EXPECT_TRUE(json::parse(terceira->body, nullptr, false).contains("erro")) << terceira->body.substr(0, 200);
    }
    outroParado.Fechar();

    Placar downloads, exportacoes, rajadas;
    std::mutex exportadasMutex;
    std::vector<std::string> exportadas;  // a few exports, decoded afterwards
    std::vector<std::thread> clientes;

    // Minute files, whole, by ranges of 256 KiB: the one being written and
    // finished ones, each checked against the file on the disk.
    for (int k = 0; k < 2; ++k)
        clientes.emplace_back([&, k] {
            httplib::Client c("127.0.0.1", s.Porta());
            c.set_read_timeout(20s);
            for (int volta = 0; volta < 600 && ativa(); ++volta) {
                if (volta > 0) std::this_thread::sleep_for(100ms);
                const int camera = (k + volta) % kCameras;
                const auto inicio = Estavel::now();
                const auto dia = c.Get("/api/cameras/" + std::to_string(camera) + "/gravacoes?data=" +
                                       DataLocal(Relogio::now()));
                ++downloads.pedidos;
                if (!dia || dia->status != 200) {
                    downloads.Falha("gravacoes: " + (dia ? std::to_string(dia->status) : httplib::to_string(dia.error())));
                    continue;
                }
                const json arquivos = json::parse(dia->body, nullptr, false)["arquivos"];
                if (!arquivos.is_array() || arquivos.empty()) {
                    downloads.Falha("camera " + std::to_string(camera) + " sem arquivos " + NoMinuto());
                    continue;
                }
                const json& escolhido = arquivos[static_cast<size_t>(volta) % arquivos.size()];
                const std::string endereco = escolhido["endereco"];
                // The size first: each range then ends inside the file.
                const auto primeiro = c.Get(endereco, {{"Range", "bytes=0-0"}});
                ++downloads.pedidos;
                if (!primeiro || primeiro->status != 206) {
                    downloads.Falha(endereco + " " + NoMinuto() + ": " +
                                    (primeiro ? std::to_string(primeiro->status) : httplib::to_string(primeiro.error())));
                    continue;
                }
                const std::string total = primeiro->get_header_value("Content-Range");
                size_t tamanho = std::stoull(total.substr(total.find('/') + 1));
                std::string corpo;
                bool certo = true;
                for (size_t de = 0; de < tamanho && certo;) {
                    const size_t ate = std::min(de + 256 * 1024, tamanho) - 1;
                    const auto r = c.Get(endereco, {{"Range", "bytes=" + std::to_string(de) + "-" + std::to_string(ate)}});
                    ++downloads.pedidos;
                    if (!r || r->status != 206) {
                        downloads.Falha(endereco + " " + std::to_string(de) + " " + NoMinuto() + ": " +
                                        (r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error())));
                        certo = false;
                        break;
                    }
                    const std::string faixa = r->get_header_value("Content-Range");
                    if (r->body.size() != ate + 1 - de) {
                        downloads.Falha(endereco + ": " + faixa + " com " + std::to_string(r->body.size()) + " bytes");
                        certo = false;
                    }
                    corpo += r->body;
                    de += r->body.size();
                }
                if (!certo) continue;
                std::ifstream disco(s.Pasta() / escolhido["arquivo"].get<std::string>(), std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(disco)), {});
                if (bytes.compare(0, corpo.size(), corpo) != 0 || bytes.size() < corpo.size()) {
                    downloads.Falha(endereco + ": bytes diferentes dos do disco " + NoMinuto());
                    continue;
                }
                ++downloads.completos;
                downloads.bytes += static_cast<int64_t>(corpo.size());
                downloads.Tempo(Estavel::now() - inicio);
            }
        });

    // Exports of a camera's last 30 s, one after the other; a refusal names
    // when to come back.
    for (int k = 0; k < 2; ++k)
        clientes.emplace_back([&, k] {
            httplib::Client c("127.0.0.1", s.Porta());
            c.set_read_timeout(20s);
            for (int volta = 0; volta < 600 && ativa(); ++volta) {
                if (volta > 0) std::this_thread::sleep_for(100ms);
                const int camera = (2 * k + volta) % kCameras;
                const auto agora = Relogio::now();
                const auto inicio = Estavel::now();
                const auto r = c.Get(EnderecoDaExportacao(camera, agora - 30s, agora - 1s));
                ++exportacoes.pedidos;
                if (r && r->status == 503) {
                    ++exportacoes.recusados;
                    if (r->get_header_value("Retry-After").empty()) ++exportacoes.recusadosSemRetryAfter;
                    std::this_thread::sleep_for(1s);
                    continue;
                }
                if (!r || r->status != 200 || r->body.size() < 1000) {
                    exportacoes.Falha("camera " + std::to_string(camera) + " " + NoMinuto() + ": " +
                                      (r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                                         : httplib::to_string(r.error())));
                    std::this_thread::sleep_for(500ms);
                    continue;
                }
                ++exportacoes.completos;
                exportacoes.bytes += static_cast<int64_t>(r->body.size());
                exportacoes.Tempo(Estavel::now() - inicio);
                // Kept for decoding: ranges across a minute boundary.
                const auto de = agora - 30s, ate = agora - 1s;
                if (std::chrono::floor<std::chrono::minutes>(ate) > de && Estavel::now() > inicioDaCarga + 35s) {
                    std::lock_guard guarda(exportadasMutex);
                    if (exportadas.size() < 6) exportadas.push_back(r->body);
                }
            }
        });

    // Bursts of the small answers, every second.
    clientes.emplace_back([&] {
        httplib::Client c("127.0.0.1", s.Porta());
        c.set_read_timeout(20s);
        for (int volta = 0; volta < 100 && ativa(); ++volta) {
            for (const char* caminho : {"/api/cameras", "/metrics", "/api/saude"})
                for (int i = 0; i < 10; ++i) {
                    const auto inicio = Estavel::now();
                    const auto r = c.Get(caminho);
                    ++rajadas.pedidos;
                    if (!r || r->status != 200) {
                        rajadas.Falha(std::string(caminho) + ": " +
                                      (r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error())));
                        continue;
                    }
                    ++rajadas.completos;
                    rajadas.bytes += static_cast<int64_t>(r->body.size());
                    rajadas.Tempo(Estavel::now() - inicio);
                }
            std::this_thread::sleep_for(1s);
        }
    });

    // A byte a second, of a minute file of yesterday.
    std::atomic<int> lentos{0};
    clientes.emplace_back([&] {
        ClienteCru lento(s.Porta(), "/api/cameras/0/arquivos/" + DataLocal(ontem) + "/10-30");
        while (ativa() && !lento.Ler(1, 2s).empty()) {
            ++lentos;
            std::this_thread::sleep_for(1s);
        }
    });


    for (auto& t : clientes) t.join();
    const double segundos = std::chrono::duration<double>(Estavel::now() - inicioDaCarga).count();
    std::cout << "carga por " << segundos << " s\ndownloads: " << downloads.Texto() << "\nexportacoes: "
              << exportacoes.Texto() << "\nrajadas: " << rajadas.Texto() << "\nleitor lento: " << lentos
              << " bytes\n";
    EXPECT_EQ(downloads.falhas, 0) << downloads.Texto();
    EXPECT_EQ(exportacoes.falhas, 0) << exportacoes.Texto();
    EXPECT_EQ(rajadas.falhas, 0) << rajadas.Texto();
    EXPECT_EQ(exportacoes.recusadosSemRetryAfter, 0);
    // Nobody was held up by the stalled or crawling clients: every kind kept
    // going, and the small answers stayed quick.
    EXPECT_GE(downloads.completos, 20) << downloads.Texto();
    EXPECT_GE(exportacoes.completos, 10) << exportacoes.Texto();
    EXPECT_GE(rajadas.completos, 1000) << rajadas.Texto();
    EXPECT_LT(rajadas.piorMs, 2000) << rajadas.Texto();
    EXPECT_GE(lentos, 30);

    // Stopped with an export stalled on it: within the limits of a stop.
    ClienteCru ultimo(s.Porta(), passado, 4096);
    EXPECT_EQ(ultimo.Cabecalhos(10s).rfind("HTTP/1.1 200", 0), 0u);
    const auto sinal = Estavel::now();
    s.Servico().Sinal(SIGTERM);
    const Resultado parou = s.Servico().Esperar(s.Servico().Decorrido() + 60s);
    const double parada = std::chrono::duration<double>(Estavel::now() - sinal).count();
    std::cout << "parou em " << parada << " s com uma exportacao parada (status " << parou.status << ")\n";
    EXPECT_EQ(parou.status, 0) << parou.erro;
    EXPECT_LT(parada, 5.0);

    // Yesterday's hour is no recording of this run.
    for (const auto& arquivo : Arquivos(s.Pasta() / PastaDaCamera(0)))
        if (MinutoDoNome(arquivo) < Relogio::now() - 12h) fs::remove(arquivo);
    for (int i = 0; i < kCameras; ++i) {
        const auto arquivos = LerArquivos(s.Pasta() / PastaDaCamera(i));
        ASSERT_GE(arquivos.size(), 2u) << "camera " << i;
        for (size_t j = 0; j < arquivos.size(); ++j) {
            const auto& a = arquivos[j];
            std::cout << "camera " << i << ": " << Texto(a) << "\n";
            EXPECT_GT(a.contagem.quadros, 0) << Texto(a);
            EXPECT_EQ(a.contagem.ilegiveis + a.contagem.perdidos + a.contagem.repetidos + a.contagem.foraDeOrdem, 0)
                << Texto(a);
            EXPECT_EQ(a.errosDeDecodificacao, 0) << Texto(a);
            if (j > 0) {
                EXPECT_EQ(a.contagem.primeiro, arquivos[j - 1].contagem.ultimo + 1)
                    << Texto(arquivos[j - 1]) << "\n" << Texto(a);
            }
        }
    }
    ASSERT_FALSE(exportadas.empty());
    for (size_t i = 0; i < exportadas.size(); ++i) {
        const fs::path arquivo = s.Pasta() / ("exportada" + std::to_string(i) + ".mp4");
        std::ofstream(arquivo, std::ios::binary) << exportadas[i];
        const auto c = Contar(NumerosDosQuadros(arquivo));
        EXPECT_GE(c.quadros, 25 * 25) << arquivo;
        EXPECT_EQ(c.ilegiveis + c.perdidos + c.repetidos + c.foraDeOrdem, 0) << arquivo;
    }
}

// A range that runs past the end of a minute file (a client asking by pieces
// of a fixed size, a file that was shorter when its size was read) is the
// rest of the file, named as such in Content-Range.
TEST(ServidorWebCarga, FaixaAlemDoFimDoArquivoTerminaNoUltimoByte)
{
    PastaTemporaria trabalho;
    const fs::path clipe = GerarClipeNumerado(trabalho.Caminho(), "minuto.mp4", 320, 240, 50);
    const auto ontem = MeiaNoiteDeDiasAtras(1) + 10h;
    const std::string semCamera = "rtsp://127.0.0.1:" + std::to_string(PortaLivre()) + "/nada";
    ServicoWeb s({semCamera}, {"ESPACO_LIVRE_MINIMO=0"}, "127.0.0.1",
                 [&](const fs::path& pasta) { FabricarMinutos(pasta, clipe, ontem, 1); });
    std::ifstream f(clipe, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    const std::string endereco = "/api/cameras/0/arquivos/" + DataLocal(ontem) + "/10-00";
    const size_t n = bytes.size();
    struct Caso {
        size_t de, ate;
    };
    for (const Caso& caso : {Caso{0, n}, Caso{0, n + 100000}, Caso{n - 100, n + 100}, Caso{n - 1, n - 1 + 256 * 1024}}) {
        const std::string faixa = "bytes=" + std::to_string(caso.de) + "-" + std::to_string(caso.ate);
        const auto r = s.Cliente().Get(endereco, {{"Range", faixa}});
        if (!r) {
            ADD_FAILURE() << faixa << ": " << httplib::to_string(r.error());
            continue;
        }
        EXPECT_EQ(r->status, 206) << faixa;
        EXPECT_EQ(r->get_header_value("Content-Range"),
                  "bytes " + std::to_string(caso.de) + "-" + std::to_string(n - 1) + "/" + std::to_string(n))
            << faixa;
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(n - caso.de)) << faixa;
        EXPECT_TRUE(r->body == bytes.substr(caso.de)) << faixa << ": " << r->body.size() << " bytes";
    }
}

// Hours of the day exported at once below; the benchmark does the whole day.
constexpr int kHorasExportadas = 24;

// A day of minute files, 1440 hard links of one numbered minute, found on
// the disk at start and exported through the HTTP side: the first bytes
// come at once, the service's memory stays bounded, and the MP4 holds every
// frame of every file, from the first to the last.
TEST(ServidorWebCarga, DiaInteiroExportadoDeUmaVez)
{
    PastaTemporaria trabalho;
    const fs::path clipe = GerarClipeNumerado(trabalho.Caminho(), "minuto.mp4", 320, 240, 1500);
    const auto numeros = Contar(NumerosDosQuadros(clipe));
    ASSERT_EQ(numeros.quadros, 1500);
    const auto dia = MeiaNoiteDeDiasAtras(3);
    const std::string semCamera = "rtsp://127.0.0.1:" + std::to_string(PortaLivre()) + "/nada";
    ServicoWeb s({semCamera}, {"ESPACO_LIVRE_MINIMO=0"}, "127.0.0.1",
                 [&](const fs::path& pasta) { FabricarMinutos(pasta, clipe, dia, 24 * 60); });
    const pid_t pid = s.Servico().Pid();
    std::this_thread::sleep_for(2s);
    const long ociosa = MemoriaResidente(pid);
    ASSERT_GT(ociosa, 0);

    std::atomic<bool> medindo{true};
    std::atomic<long> pico{ociosa};
    std::thread amostras([&] {
        while (medindo) {
            pico = std::max<long>(pico, MemoriaResidente(pid));
            std::this_thread::sleep_for(50ms);
        }
    });
    const fs::path exportado = trabalho.Caminho() / "dia.mp4";
    std::ofstream saida(exportado, std::ios::binary);
    httplib::Client c("127.0.0.1", s.Porta());
    c.set_read_timeout(120s);
    int64_t bytes = 0;
    std::optional<Estavel::time_point> primeiroByte;
    const auto pedido = Estavel::now();
    const auto r = c.Get(EnderecoDaExportacao(0, dia, dia + std::chrono::hours(kHorasExportadas)), httplib::Headers{},
                         [&](const httplib::Response&) { return true; },
                         [&](const char* dados, size_t tamanho) {
                             if (!primeiroByte) primeiroByte = Estavel::now();
                             saida.write(dados, static_cast<std::streamsize>(tamanho));
                             bytes += static_cast<int64_t>(tamanho);
                             return true;
                         });
    const auto fim = Estavel::now();
    medindo = false;
    amostras.join();
    saida.close();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    ASSERT_EQ(r->status, 200);
    ASSERT_TRUE(primeiroByte);
    const double ateOPrimeiro = std::chrono::duration<double>(*primeiroByte - pedido).count();
    const double total = std::chrono::duration<double>(fim - pedido).count();
    const int64_t soma = static_cast<int64_t>(fs::file_size(clipe)) * 60 * kHorasExportadas;
    std::cout << kHorasExportadas << " h: primeiro byte em " << ateOPrimeiro << " s, tudo em " << total << " s, "
              << bytes << " bytes (" << (bytes / total / 1e6) << " MB/s; arquivos: " << soma
              << "), memoria " << ociosa / 1024 << " MiB ociosa, pico " << pico / 1024 << " MiB\n";
    // Streamed as it is read, not gathered first: the first byte comes long
    // before the last. (How soon it comes is the benchmark's figure.)
    EXPECT_LT(ateOPrimeiro, total / 2);
    // Asked again, with the files' instants known to the catalogue: what is
    // left is the export's own start.
    std::optional<Estavel::time_point> deNovo;
    const auto outroPedido = Estavel::now();
    c.Get(EnderecoDaExportacao(0, dia, dia + std::chrono::hours(kHorasExportadas)), httplib::Headers{},
          [](const httplib::Response&) { return true; },
          [&](const char*, size_t) {
              deNovo = Estavel::now();
              return false;
          });
    ASSERT_TRUE(deNovo);
    std::cout << "de novo: primeiro byte em " << std::chrono::duration<double>(*deNovo - outroPedido).count()
              << " s\n";
    EXPECT_LT(*deNovo - outroPedido, 1s);
    // Memory bounded whatever the range: under 100 MiB over its idle value.
    EXPECT_LT(pico - ociosa, 100 * 1024);
    EXPECT_NEAR(static_cast<double>(bytes) / static_cast<double>(soma), 1.0, 0.1);

    // Every frame of every minute, and the first and the last of the day.
    EXPECT_EQ(PacotesDeVideo(exportado), 1500 * 60 * kHorasExportadas);
    {
        // A fragmented MP4 cut between two of its boxes is one.
        std::ifstream inteiro(exportado, std::ios::binary);
        std::string comeco(4 << 20, '\0');
        inteiro.read(comeco.data(), static_cast<std::streamsize>(comeco.size()));
        comeco.resize(static_cast<size_t>(inteiro.gcount()));
        size_t corte = 0;
        for (size_t caixa = 0; caixa + 8 <= comeco.size();) {
            uint64_t tamanho = 0;
            for (size_t i = 0; i < 4; ++i) tamanho = (tamanho << 8) | static_cast<uint8_t>(comeco[caixa + i]);
            if (tamanho < 8 || caixa + tamanho > comeco.size()) break;
            caixa += tamanho;
            if (comeco.compare(caixa - tamanho + 4, 4, "mdat") == 0) corte = caixa;
        }
        ASSERT_GT(corte, 0u);
        comeco.resize(corte);
        std::ofstream(trabalho.Caminho() / "comeco.mp4", std::ios::binary) << comeco;
    }
    const auto comeco = NumerosDosQuadros(trabalho.Caminho() / "comeco.mp4");
    ASSERT_GE(comeco.size(), 1500u);
    for (size_t i = 0; i < 1500; ++i) ASSERT_EQ(comeco[i], numeros.primeiro + static_cast<int64_t>(i)) << i;
    const auto ultimos = NumerosDoFim(exportado, 5);
    ASSERT_FALSE(ultimos.empty());
    EXPECT_EQ(ultimos.back(), numeros.ultimo);
    EXPECT_EQ(Contar(ultimos).ilegiveis, 0);
    s.Parar();
}

}  // namespace
