// The service's HTTP side, served by the real corvane-gravar recording live
// numbered cameras, asked by a real HTTP client: the cameras' state and the
// health check follow a camera that goes and comes back, minute files read by
// ranges, metrics that promtool accepts and Prometheus scrapes, bad requests
// answered with a 4xx and a JSON reason, and the password asked on an address
// other machines reach.
#include "CamerasDeTeste.h"
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The service with its HTTP side on a free port of 127.0.0.1 (or of another
// address given in extra), and a client for it.
class ServicoWeb {
public:
    ServicoWeb(const std::vector<std::string>& fontes, std::vector<std::string> extra = {},
               const std::string& host = "127.0.0.1")
        : porta_(PortaLivre()), cliente_("127.0.0.1", porta_)
    {
        extra.push_back("ENDERECO_WEB=" + host + ":" + std::to_string(porta_));
        servico_ = std::make_unique<Processo>(
            std::vector<std::string>{ProgramaDoServico(),
                                     apoio::ConfiguracaoDoServico(pasta_.Caminho(), fontes, extra).string()},
            pasta_.Caminho());
        cliente_.set_connection_timeout(2s);
        cliente_.set_read_timeout(10s);
        EXPECT_TRUE(EsperarAte([&] { return static_cast<bool>(cliente_.Get("/api/saude")); }, 20s))
            << "o servidor web nao respondeu";
    }

    httplib::Client& Cliente() { return cliente_; }
    const fs::path& Pasta() const { return pasta_.Caminho(); }
    int Porta() const { return porta_; }

    json Json(const std::string& caminho)
    {
        const auto r = cliente_.Get(caminho);
        if (!r) return json();
        return json::parse(r->body, nullptr, false);
    }

    // Stops the service; returns what it wrote on standard output.
    std::string Parar()
    {
        servico_->Sinal(SIGTERM);
        const Resultado r = servico_->Esperar(servico_->Decorrido() + 15s);
        EXPECT_EQ(r.status, 0) << r.erro;
        return r.saida;
    }

private:
    PastaTemporaria pasta_;
    int porta_;
    std::unique_ptr<Processo> servico_;
    httplib::Client cliente_;
};

std::string EstadoDaCamera(ServicoWeb& s, int camera)
{
    const json c = s.Json("/api/cameras/" + std::to_string(camera));
    return c.is_object() ? c.value("estado", "") : "";
}

TEST(ServidorWeb, CamerasESaudeSeguemUmaCameraQueCaiEVolta)
{
    CameraRtsp::Opcoes comSenha;
    comSenha.usuario = "eu";
    comSenha.senha = "segredo";
    CameraRtsp fixa(comSenha);
    CameraRtsp cai;
    ServicoWeb s({fixa.Endereco(), cai.Endereco()});
    ASSERT_TRUE(EsperarAte([&] { return s.Cliente().Get("/api/saude")->status == 200; }, 20s));
    // A file on the disk, and a second of frames counted.
    ASSERT_TRUE(EsperarAte(
        [&] {
            const json c = s.Json("/api/cameras/0");
            return c.is_object() && c["arquivo"].is_string() && c["quadrosPorSegundo"].get<double>() > 0;
        },
        10s));

    const json cameras = s.Json("/api/cameras");
    ASSERT_TRUE(cameras.is_array());
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0]["nome"], "Cam0");
    EXPECT_EQ(cameras[0]["fonte"], fixa.EnderecoCom("eu", "***"));
    EXPECT_EQ(cameras[0]["estado"], "gravando");
    EXPECT_NEAR(cameras[0]["quadrosPorSegundo"].get<double>(), 25, 2);
    EXPECT_GT(cameras[0]["quadrosGravados"].get<int>(), 0);
    EXPECT_TRUE(cameras[0]["arquivo"].is_string());

    // Gone: lost within the silence limit and a little, and the health
    // check names it.
    cai.Parar();
    const auto queda = std::chrono::steady_clock::now();
    ASSERT_TRUE(EsperarAte([&] { return EstadoDaCamera(s, 1) == "perdida"; }, 10s));
    std::cout << "perdida apos " << std::chrono::duration<double>(std::chrono::steady_clock::now() - queda).count()
              << " s\n";
    const auto saude = s.Cliente().Get("/api/saude");
    ASSERT_TRUE(saude);
    EXPECT_EQ(saude->status, 503);
    const json falha = json::parse(saude->body);
    ASSERT_EQ(falha["cameras"].size(), 1u);
    EXPECT_EQ(falha["cameras"][0]["indice"], 1);
    EXPECT_EQ(EstadoDaCamera(s, 0), "gravando");
    EXPECT_TRUE(s.Json("/api/cameras/1")["perdidaDesde"].is_string());

    // Back: recording again, the health check passes, a reconnection counted.
    cai.Iniciar();
    ASSERT_TRUE(EsperarAte([&] { return EstadoDaCamera(s, 1) == "gravando"; }, 20s));
    EXPECT_TRUE(EsperarAte([&] { return s.Cliente().Get("/api/saude")->status == 200; }, 5s));
    EXPECT_EQ(s.Json("/api/cameras/1")["reconexoes"], 1);

    // The camera's password appears in no answer, and not on the output.
    for (const char* caminho : {"/api/cameras", "/api/cameras/0", "/api/saude", "/metrics"}) {
        const auto r = s.Cliente().Get(caminho);
        ASSERT_TRUE(r) << caminho;
        EXPECT_EQ(r->body.find("segredo"), std::string::npos) << caminho;
    }
    EXPECT_EQ(s.Parar().find("segredo"), std::string::npos);
}

// The file being written, read by ranges from several offsets, is the file's
// own bytes; a range past its end is refused.
TEST(ServidorWeb, ArquivoDoMinutoLidoPorPartes)
{
    CameraRtsp camera;
    ServicoWeb s({camera.Endereco()});
    std::string arquivo;
    ASSERT_TRUE(EsperarAte(
        [&] {
            const json c = s.Json("/api/cameras/0");
            if (!c.is_object() || !c["arquivo"].is_string()) return false;
            arquivo = c["arquivo"];
            return fs::exists(s.Pasta() / arquivo) && fs::file_size(s.Pasta() / arquivo) > 20000;
        },
        20s));
    const fs::path caminho = s.Pasta() / arquivo;
    std::tm hora{};
    const std::time_t minuto = std::chrono::system_clock::to_time_t(MinutoDoNome(caminho));
    localtime_r(&minuto, &hora);
    char endereco[128];
    std::snprintf(endereco, sizeof endereco, "/api/cameras/0/arquivos/%04d-%02d-%02d/%02d-%02d", hora.tm_year + 1900,
                  hora.tm_mon + 1, hora.tm_mday, hora.tm_hour, hora.tm_min);

    const auto inteiro = s.Cliente().Get(endereco);
    ASSERT_TRUE(inteiro);
    ASSERT_EQ(inteiro->status, 200) << inteiro->body;
    EXPECT_EQ(inteiro->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(inteiro->get_header_value("Accept-Ranges"), "bytes");
    std::ifstream f(caminho, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    ASSERT_GE(bytes.size(), inteiro->body.size());
    EXPECT_EQ(inteiro->body, bytes.substr(0, inteiro->body.size()));

    struct Parte {
        std::string range;
        size_t de, tamanho;
    };
    for (const Parte& p : {Parte{"bytes=0-0", 0, 1}, Parte{"bytes=100-4195", 100, 4096},
                           Parte{"bytes=16000-", 16000, inteiro->body.size() - 16000},
                           Parte{"bytes=-500", inteiro->body.size() - 500, 500}}) {
        // The file grows meanwhile: ranges are taken from what it was.
        std::string range = p.range;
        if (range == "bytes=16000-" || range == "bytes=-500")
            range = "bytes=" + std::to_string(p.de) + "-" + std::to_string(p.de + p.tamanho - 1);
        const auto r = s.Cliente().Get(endereco, {{"Range", range}});
        ASSERT_TRUE(r) << range;
        EXPECT_EQ(r->status, 206) << range;
        EXPECT_EQ(r->body, bytes.substr(p.de, p.tamanho)) << range;
        EXPECT_EQ(r->get_header_value("Content-Range").rfind("bytes " + std::to_string(p.de) + "-", 0), 0u)
            << r->get_header_value("Content-Range");
    }
    const auto alem = s.Cliente().Get(endereco, {{"Range", "bytes=999999999-"}});
    ASSERT_TRUE(alem);
    EXPECT_EQ(alem->status, 416);
    EXPECT_TRUE(json::parse(alem->body, nullptr, false).contains("erro"));
}

// Each bad request gets its 4xx and a JSON reason; the cameras go on
// recording.
TEST(ServidorWeb, PedidosRuinsRecebem4xxComMotivo)
{
    CameraRtsp camera;
    ServicoWeb s({camera.Endereco()});
    ASSERT_TRUE(EsperarAte([&] { return EstadoDaCamera(s, 0) == "gravando"; }, 20s));
    const int antes = s.Json("/api/cameras/0")["quadrosGravados"];

    struct Pedido {
        std::string caminho;
        int status;
    };
    const std::string longo(10000, 'a');
    for (const Pedido& p : {Pedido{"/api/cameras/7", 404}, Pedido{"/api/cameras/99999999999999", 404},
                            Pedido{"/api/cameras/-1", 404}, Pedido{"/api/nada", 404},
                            Pedido{"/api/cameras/0/gravacoes", 400},
                            Pedido{"/api/cameras/0/gravacoes?data=2026-02-30", 400},
                            Pedido{"/api/cameras/0/gravacoes?data=hoje", 400},
                            Pedido{"/api/cameras/0/gravacoes?data=2026-12-13%00", 400},
                            Pedido{"/api/cameras/0/gravacoes?data=99999999999999999999-01-01", 400},
                            Pedido{"/api/cameras/0/arquivos/2026-13-01/10-00", 400},
                            Pedido{"/api/cameras/0/arquivos/2026-12-13/25-00", 400},
                            Pedido{"/api/cameras/0/arquivos/2001-01-01/10-00", 404},
                            Pedido{"/api/cameras/0/arquivos/../../../etc/passwd", 404},
                            Pedido{"/api/cameras/0/arquivos/%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404},
                            Pedido{"/api/cameras/0/arquivos/2026-12-13/10-00%00.mp4", 404},
                            Pedido{"/" + longo, 414}}) {
        const auto r = s.Cliente().Get(p.caminho);
        ASSERT_TRUE(r) << p.caminho.substr(0, 80);
        EXPECT_EQ(r->status, p.status) << p.caminho.substr(0, 80) << ": " << r->body;
        const json corpo = json::parse(r->body, nullptr, false);
        EXPECT_TRUE(corpo.is_object() && corpo.contains("erro")) << p.caminho.substr(0, 80) << ": " << r->body;
    }
    // A header too long for the server.
    const auto cabecalho = s.Cliente().Get("/api/cameras", {{"X-Longo", std::string(20000, 'b')}});
    EXPECT_TRUE(!cabecalho || cabecalho->status >= 400);

    EXPECT_TRUE(EsperarAte([&] { return s.Json("/api/cameras/0")["quadrosGravados"].get<int>() > antes + 25; }, 5s))
        << "a camera parou de gravar";
    EXPECT_EQ(EstadoDaCamera(s, 0), "gravando");
}

// /metrics passes promtool's check, and a real Prometheus scrapes it.
TEST(ServidorWeb, MetricasQueOPrometheusColhe)
{
    CameraRtsp camera;
    ServicoWeb s({camera.Endereco(), "rtsp://127.0.0.1:" + std::to_string(PortaLivre()) + "/nada"});
    ASSERT_TRUE(EsperarAte([&] { return EstadoDaCamera(s, 0) == "gravando"; }, 20s));
    const auto metricas = s.Cliente().Get("/metrics");
    ASSERT_TRUE(metricas);
    ASSERT_EQ(metricas->status, 200);
    const fs::path texto = s.Pasta() / "metricas.txt";
    std::ofstream(texto) << metricas->body;
    const Resultado check = Rodar({"sh", "-c", "promtool check metrics < " + texto.string()}, {}, 30s);
    EXPECT_EQ(check.status, 0) << check.saida << check.erro;
    for (const char* serie : {"corvane_camera_up{camera=\"Cam0\"} 1", "corvane_camera_up{camera=\"Cam1\"} 0",
                              "corvane_quadros_gravados_total{camera=\"Cam0\"}", "corvane_disco_bytes_livres",
                              "process_resident_memory_bytes", "process_open_fds"})
        EXPECT_NE(metricas->body.find(serie), std::string::npos) << serie;

    const int portaProm = PortaLivre();
    const fs::path config = s.Pasta() / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: corvane\n"
                          << "    static_configs:\n      - targets: ['127.0.0.1:" << s.Porta() << "']\n";
    Processo prometheus({"prometheus", "--config.file=" + config.string(),
                         "--storage.tsdb.path=" + (s.Pasta() / "tsdb").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(portaProm)},
                        s.Pasta());
    httplib::Client consulta("127.0.0.1", portaProm);
    const auto valor = [&](const std::string& expressao) {
        const auto r = consulta.Get("/api/v1/query", httplib::Params{{"query", expressao}}, httplib::Headers{});
        if (!r || r->status != 200) return std::string();
        const json j = json::parse(r->body, nullptr, false);
        if (!j.is_object() || j["data"]["result"].empty()) return std::string();
        return j["data"]["result"][0]["value"][1].get<std::string>();
    };
    EXPECT_TRUE(EsperarAte([&] { return valor("up{job=\"corvane\"}") == "1"; }, 30s));
    EXPECT_TRUE(EsperarAte([&] { return valor("corvane_camera_up{camera=\"Cam0\"}") == "1"; }, 10s));
    EXPECT_EQ(valor("corvane_camera_up{camera=\"Cam1\"}"), "0");
    prometheus.Sinal(SIGTERM);
    prometheus.Esperar(prometheus.Decorrido() + 10s);
}

// On an address other machines reach (every address of the machine), every
// request needs the user and the password; the hash is openssl's.
TEST(ServidorWeb, SenhaPedidaForaDoLoopback)
{
    const Resultado hash = Rodar({"openssl", "passwd", "-6", "s3nha boa"}, {}, 20s);
    ASSERT_EQ(hash.status, 0) << hash.erro;
    std::string senha = hash.saida;
    senha.erase(senha.find_last_not_of('\n') + 1);
    CameraRtsp camera;
    ServicoWeb s({camera.Endereco()}, {"USUARIO_WEB=admin", "SENHA_WEB=" + senha}, "0.0.0.0");
    auto& c = s.Cliente();
    struct Caso {
        const char* nome;
        std::string usuario, senha;
        int status;
    };
    for (const Caso& caso : {Caso{"sem credenciais", "", "", 401}, Caso{"senha errada", "admin", "s3nha", 401},
                             Caso{"usuario errado", "root", "s3nha boa", 401},
                             Caso{"certas", "admin", "s3nha boa", 200}}) {
        httplib::Headers cabecalhos;
        if (!caso.usuario.empty())
            cabecalhos.insert(httplib::make_basic_authentication_header(caso.usuario, caso.senha));
        for (const char* caminho : {"/api/cameras", "/metrics", "/api/nada"}) {
            const auto r = c.Get(caminho, cabecalhos);
            ASSERT_TRUE(r) << caso.nome;
            const int esperado = caso.status == 200 && std::string(caminho) == "/api/nada" ? 404 : caso.status;
            EXPECT_EQ(r->status, esperado) << caso.nome << " " << caminho;
            if (caso.status == 401) {
                EXPECT_NE(r->get_header_value("WWW-Authenticate"), "") << caso.nome;
            }
        }
    }
    s.Parar();
}

}  // namespace
