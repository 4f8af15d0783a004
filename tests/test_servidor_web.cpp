// The service's HTTP side, served by the real corvane-gravar recording live
// numbered cameras, asked by a real HTTP client: the cameras' state and the
// health check follow a camera that goes and comes back, minute files read by
// ranges, days without what retention removed, metrics that promtool accepts
// and Prometheus scrapes, bad requests answered with a 4xx and a JSON reason,
// and the password asked on an address other machines reach.
#include "CamerasDeTeste.h"
#include "Instantes.h"
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/imgcodecs.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A fragmented MP4 received up to an arbitrary byte, cut back to its last
// whole fragment (a player plays only those): top-level boxes are read up
// to the end of the last whole mdat. A frame cut in half at the end would
// otherwise be decoded before the B-frames that come after it, which then
// look lost.
void CortarNoUltimoFragmento(const fs::path& arquivo)
{
    std::ifstream entrada(arquivo, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(entrada)), std::istreambuf_iterator<char>());
    const auto ler32 = [&](size_t p) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[p + i]);
        return v;
    };
    size_t inteiro = 0;
    for (size_t p = 0; p + 8 <= bytes.size();) {
        const size_t tamanho = ler32(p);
        if (tamanho < 8 || tamanho > bytes.size() - p) break;
        if (bytes.compare(p + 4, 4, "mdat") == 0 || bytes.compare(p + 4, 4, "moov") == 0) inteiro = p + tamanho;
        p += tamanho;
    }
    fs::resize_file(arquivo, inteiro);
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

// Camera 0's file being written, once it holds at least minimo bytes; empty
// when none does within 20 s.
std::string ArquivoEmCurso(ServicoWeb& s, uintmax_t minimo)
{
    std::string arquivo;
    const bool achado = EsperarAte(
        [&] {
            const json c = s.Json("/api/cameras/0");
            if (!c.is_object() || !c["arquivo"].is_string()) return false;
            arquivo = c["arquivo"];
            std::error_code erro;
            const auto tamanho = fs::file_size(s.Pasta() / arquivo, erro);
            return !erro && tamanho >= minimo;
        },
        20s);
    return achado ? arquivo : std::string();
}

// The address of the minute file at caminho, camera 0.
std::string EnderecoDoMinuto(const fs::path& caminho)
{
    std::tm hora{};
    const std::time_t minuto = std::chrono::system_clock::to_time_t(MinutoDoNome(caminho));
    localtime_r(&minuto, &hora);
    char endereco[128];
    std::snprintf(endereco, sizeof endereco, "/api/cameras/0/arquivos/%04d-%02d-%02d/%02d-%02d", hora.tm_year + 1900,
                  hora.tm_mon + 1, hora.tm_mday, hora.tm_hour, hora.tm_min);
    return endereco;
}

// The file being written, read by ranges from several offsets, is the file's
// own bytes; a range past its end is refused.
TEST(ServidorWeb, ArquivoDoMinutoLidoPorPartes)
{
    CameraRtsp camera;
    ServicoWeb s({camera.Endereco()});
    const std::string arquivo = ArquivoEmCurso(s, 20000);
    ASSERT_NE(arquivo, "");
    const fs::path caminho = s.Pasta() / arquivo;
    const std::string endereco = EnderecoDoMinuto(caminho);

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

// The local date of t, as the API takes it.
std::string Data(std::time_t t)
{
    const std::tm h = HoraLocal(t);
    char texto[16];
    std::strftime(texto, sizeof texto, "%Y-%m-%d", &h);
    return texto;
}

// One catalogue of the recordings: the day the HTTP side answers is what
// retention's one walk at start found, less what its first sweep removed;
// a removed minute is not found either.
TEST(ServidorWeb, DiasSemOQueARetencaoRemoveu)
{
    PastaTemporaria trabalho;
    const fs::path clipe = GerarClipeNumerado(trabalho.Caminho(), "minuto.mp4", 160, 120, 50);
    // 10:00 of a day 32 days back (past the 30 kept) and of one 28 days back.
    const auto dezHoras = [](int dias) {
        const std::tm h = HoraLocal(std::time(nullptr) - dias * 86400);
        return InstanteLocal(h.tm_year + 1900, h.tm_mon + 1, h.tm_mday, 10, 0);
    };
    const std::time_t velho = dezHoras(32), recente = dezHoras(28);
    const std::string semCamera = "rtsp://127.0.0.1:" + std::to_string(PortaLivre()) + "/nada";
    ServicoWeb s({semCamera}, {"DIAS_DE_RETENCAO=30", "ESPACO_LIVRE_MINIMO=0"}, "127.0.0.1",
                 [&](const fs::path& pasta) {
                     for (const std::time_t t : {velho, velho + 60, recente, recente + 60}) {
                         const fs::path nome = pasta / CaminhoGravado(false, 0, t, "mp4");
                         fs::create_directories(nome.parent_path());
                         fs::create_hard_link(clipe, nome);
                     }
                 });
    // The first sweep follows the walk.
    ASSERT_TRUE(EsperarAte([&] { return !fs::exists(s.Pasta() / CaminhoGravado(false, 0, velho + 60, "mp4")); }, 20s))
        << "a retencao nao removeu os arquivos velhos";

    const json diaVelho = s.Json("/api/cameras/0/gravacoes?data=" + Data(velho));
    ASSERT_TRUE(diaVelho.is_object()) << diaVelho;
    EXPECT_EQ(diaVelho["arquivos"].size(), 0u) << diaVelho.dump(1);
    const json diaRecente = s.Json("/api/cameras/0/gravacoes?data=" + Data(recente));
    ASSERT_TRUE(diaRecente.is_object()) << diaRecente;
    ASSERT_EQ(diaRecente["arquivos"].size(), 2u) << diaRecente.dump(1);
    EXPECT_EQ(diaRecente["arquivos"][0]["arquivo"], CaminhoGravado(false, 0, recente, "mp4"));
    EXPECT_EQ(diaRecente["arquivos"][1]["arquivo"], CaminhoGravado(false, 0, recente + 60, "mp4"));
    EXPECT_EQ(diaRecente["trechos"].size(), 2u) << diaRecente.dump(1);  // 2 s of frames a minute

    const auto removido = s.Cliente().Get("/api/cameras/0/arquivos/" + Data(velho) + "/10-00");
    ASSERT_TRUE(removido);
    EXPECT_EQ(removido->status, 404);
    const auto guardado = s.Cliente().Get("/api/cameras/0/arquivos/" + Data(recente) + "/10-01");
    ASSERT_TRUE(guardado);
    EXPECT_EQ(guardado->status, 200);
    EXPECT_EQ(guardado->body.size(), fs::file_size(clipe));
}

class MinutoComoMp4 : public testing::TestWithParam<const char*> {};

// A Matroska or MPEG-TS minute, asked for as MP4 (for a browser): the same
// frames, in order, by stream copy.
TEST_P(MinutoComoMp4, MesmosQuadrosEmMp4)
{
    CameraRtsp camera;
    ServicoWeb s({camera.Endereco()}, {std::string("EXTENSAO=") + GetParam()});
    const std::string arquivo = ArquivoEmCurso(s, 0);
    ASSERT_NE(arquivo, "");
    std::this_thread::sleep_for(3s);
    const auto r = s.Cliente().Get(EnderecoDoMinuto(s.Pasta() / arquivo) + "?formato=mp4");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "video/mp4");
    const fs::path mp4 = s.Pasta() / "minuto.mp4";
    std::ofstream(mp4, std::ios::binary) << r->body;
    EXPECT_NE(Sondar(mp4).formato.find("mp4"), std::string::npos);
    const auto daApi = Contar(NumerosDosQuadros(mp4));
    const auto doArquivo = Contar(NumerosDosQuadros(s.Pasta() / arquivo));
    EXPECT_GE(daApi.quadros, 50);
    EXPECT_EQ(daApi.ilegiveis + daApi.perdidos + daApi.repetidos + daApi.foraDeOrdem, 0);
    EXPECT_EQ(daApi.primeiro, doArquivo.primeiro);
}

INSTANTIATE_TEST_SUITE_P(Conteineres, MinutoComoMp4, testing::Values("mkv", "ts"),
                         [](const auto& info) { return std::string(info.param); });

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
        // The page too: a person is asked, and told in a sentence.
        for (const char* caminho : {"/api/cameras", "/metrics", "/api/nada", "/", "/js/principal.js"}) {
            const auto r = c.Get(caminho, cabecalhos);
            ASSERT_TRUE(r) << caso.nome;
            const int esperado = caso.status == 200 && std::string(caminho) == "/api/nada" ? 404 : caso.status;
            EXPECT_EQ(r->status, esperado) << caso.nome << " " << caminho;
            const bool pagina = caminho[1] != 'a' && caminho[1] != 'm';
            if (caso.status == 401) {
                EXPECT_NE(r->get_header_value("WWW-Authenticate"), "") << caso.nome;
                EXPECT_EQ(r->get_header_value("Content-Type").rfind(pagina ? "text/html" : "application/json", 0), 0u)
                    << caso.nome << " " << caminho;
            } else if (pagina) {
                EXPECT_NE(r->body.find(caminho[1] ? "import" : "<title>Corvane"), std::string::npos) << caminho;
            }
        }
    }
    s.Parar();
}

// A client following the camera live gets its frames at most 4 s behind the
// camera, in order, none missing, from a key frame a little before it came.
TEST(ServidorWeb, AoVivoPoucosSegundosAtras)
{
    CameraRtsp camera;
    ServicoWeb s({camera.Endereco()});
    ASSERT_TRUE(EsperarAte([&] { return s.Json("/api/cameras/0")["arquivo"].is_string(); }, 20s));
    // Into the file, so that the client joins a minute already under way,
    // and far enough from its end that the 8 s followed stay in it (the
    // answer ends when the camera moves to its next minute's file).
    std::this_thread::sleep_for(4s);
    const auto agora = std::chrono::system_clock::now();
    const auto minuto = std::chrono::floor<std::chrono::minutes>(agora);
    if (agora - minuto > 45s) std::this_thread::sleep_until(minuto + 1min + 5s);
    const fs::path recebido = s.Pasta() / "ao_vivo.mp4";
    int64_t pedido = 0;
    int64_t atePedido = 0;
    // A camera lost for a moment (a loaded machine) answers 503 with
    // Retry-After, and a client asks again, as this one does.
    for (int tentativa = 0;; ++tentativa) {
        std::ofstream saida(recebido, std::ios::binary | std::ios::trunc);
        pedido = QuadroAtual();
        const auto inicio = std::chrono::steady_clock::now();
        const auto r = s.Cliente().Get("/api/cameras/0/ao-vivo", [&](const char* dados, size_t tamanho) {
            saida.write(dados, static_cast<std::streamsize>(tamanho));
            atePedido = QuadroAtual();
            return std::chrono::steady_clock::now() - inicio < 8s;
        });
        if (r && r->status == 503 && tentativa < 2) {
            std::this_thread::sleep_for(2s);
            continue;
        }
        ASSERT_TRUE(r || r.error() == httplib::Error::Canceled) << httplib::to_string(r.error());
        if (r) {
            ASSERT_EQ(r->status, 200);
        }
        break;
    }
    CortarNoUltimoFragmento(recebido);
    const auto numeros = NumerosDosQuadros(recebido);
    const auto c = Contar(numeros);
    ASSERT_GT(c.quadros, 100);
    EXPECT_EQ(c.perdidos + c.repetidos + c.foraDeOrdem, 0);
    const double atras = static_cast<double>(atePedido - c.ultimo) * 0.040;
    const double antes = static_cast<double>(pedido - c.primeiro) * 0.040;
    std::cout << "primeiro quadro " << antes << " s antes do pedido; o ultimo recebido " << atras
              << " s atras da camera\n";
    EXPECT_LE(atras, 4.0);
    EXPECT_LE(antes, 6.0);
    EXPECT_GE(c.ultimo, pedido);
}

// A still of the camera now: a JPEG of its latest frame (its number a moment
// ago), made at most once a second. A camera recorded by copy decodes
// nothing but its last key frame (one a second from this camera) for it.
class Foto : public testing::TestWithParam<const char*> {};

TEST_P(Foto, DoQuadroDeAgora)
{
    CameraRtsp camera;
    const bool copia = std::string(GetParam()) == "copia";
    ServicoWeb s({camera.Endereco()}, {std::string("GRAVACAO=") + GetParam()});
    ASSERT_TRUE(EsperarAte([&] { return EstadoDaCamera(s, 0) == "gravando"; }, 20s));
    const auto primeira = s.Cliente().Get("/api/cameras/0/foto.jpg");
    const int64_t agora = QuadroAtual();
    ASSERT_TRUE(primeira);
    ASSERT_EQ(primeira->status, 200) << primeira->body;
    EXPECT_EQ(primeira->get_header_value("Content-Type"), "image/jpeg");
    const std::vector<uchar> bytes(primeira->body.begin(), primeira->body.end());
    const cv::Mat foto = cv::imdecode(bytes, cv::IMREAD_COLOR);
    ASSERT_FALSE(foto.empty());
    EXPECT_EQ(foto.cols, 640);
    EXPECT_EQ(foto.rows, 480);
    const int64_t numero = LerNumero(foto);
    ASSERT_GE(numero, 0);
    EXPECT_LE(static_cast<double>(agora - numero) * 0.040, copia ? 2.5 : 1.5);
    // Asked again at once: the same still; a second later, a new one.
    EXPECT_EQ(s.Cliente().Get("/api/cameras/0/foto.jpg")->body, primeira->body);
    std::this_thread::sleep_for(1100ms);
    EXPECT_NE(s.Cliente().Get("/api/cameras/0/foto.jpg")->body, primeira->body);
}

INSTANTIATE_TEST_SUITE_P(ServidorWeb, Foto, testing::Values("recodificar", "copia"),
                         [](const auto& info) { return std::string(info.param); });

// With a certificate and a key, the HTTP side speaks HTTPS, and only that.
TEST(ServidorWeb, HttpsComCertificadoEChave)
{
    PastaTemporaria chaves;
    const fs::path certificado = chaves.Caminho() / "web.pem", chave = chaves.Caminho() / "web.key";
    const Resultado gerado = Rodar({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                    "/CN=127.0.0.1", "-keyout", chave.string(), "-out", certificado.string()},
                                   {}, 60s);
    ASSERT_EQ(gerado.status, 0) << gerado.erro;
    CameraRtsp camera;
    const int porta = PortaLivre();
    PastaTemporaria pasta;
    Processo servico({ProgramaDoServico(),
                      apoio::ConfiguracaoDoServico(pasta.Caminho(), {camera.Endereco()},
                                                   {"ENDERECO_WEB=127.0.0.1:" + std::to_string(porta),
                                                    "CERTIFICADO_WEB=" + certificado.string(),
                                                    "CHAVE_WEB=" + chave.string()})
                          .string()},
                     pasta.Caminho());
    httplib::SSLClient seguro("127.0.0.1", porta);
    seguro.set_ca_cert_path(certificado.c_str());
    seguro.enable_server_certificate_verification(true);
    ASSERT_TRUE(EsperarAte(
        [&] {
            const auto r = seguro.Get("/api/cameras");
            return r && r->status == 200;
        },
        20s));
    EXPECT_EQ(json::parse(seguro.Get("/api/cameras")->body)[0]["nome"], "Cam0");
    httplib::Client claro("127.0.0.1", porta);
    claro.set_read_timeout(3s);
    const auto r = claro.Get("/api/cameras");
    EXPECT_TRUE(!r || r->status >= 400);
    servico.Sinal(SIGTERM);
    EXPECT_EQ(servico.Esperar(servico.Decorrido() + 15s).status, 0);
}

}  // namespace

namespace {

Instante DoTexto(const json& texto)
{
    const auto lido = LerInstante(texto.get<std::string>());
    return std::holds_alternative<Instante>(lido) ? std::get<Instante>(lido) : Instante{};
}

double Entre(Instante a, std::chrono::system_clock::time_point b)
{
    return std::chrono::duration<double>(a - b).count();
}

// A camera recorded across three minute boundaries with a 40 s outage: the
// day's spans and gap are those of the frames in the files, and an export
// over all of it holds exactly the frames of its range, the gap in its times;
// an export of the minute being written plays too.
TEST(ServidorWebLongo, DiaComQuedaDe40sEExportacaoDoIntervalo)
{
    CameraRtsp camera;
    ServicoWeb s({camera.Endereco()});
    ASSERT_TRUE(EsperarAte([&] { return EstadoDaCamera(s, 0) == "gravando"; }, 20s));
    const auto minuto = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
    std::this_thread::sleep_until(minuto + 1min + 20s);
    camera.Parar();
    std::this_thread::sleep_for(40s);
    camera.Iniciar();
    std::this_thread::sleep_until(minuto + 3min + 10s);

    // An export of the last seconds, from the file being written.
    const auto agora = std::chrono::system_clock::now();
    const std::string ultimos = "/api/cameras/0/exportar?inicio=" + TextoDoInstante(Instante(
        std::chrono::floor<std::chrono::microseconds>(agora - 6s).time_since_epoch())) + "&fim=" +
        TextoDoInstante(Instante(std::chrono::floor<std::chrono::microseconds>(agora - 1s).time_since_epoch()));
    const auto emCurso = s.Cliente().Get(ultimos);
    ASSERT_TRUE(emCurso);
    ASSERT_EQ(emCurso->status, 200) << emCurso->body;
    std::ofstream(s.Pasta() / "em_curso.mp4", std::ios::binary) << emCurso->body;
    const auto contagemEmCurso = Contar(NumerosDosQuadros(s.Pasta() / "em_curso.mp4"));
    EXPECT_GE(contagemEmCurso.quadros, 100);
    EXPECT_EQ(contagemEmCurso.ilegiveis + contagemEmCurso.perdidos + contagemEmCurso.repetidos, 0);

    // The frames in the files: one gap, the outage.
    const auto arquivos = LerArquivos(s.Pasta() / PastaDaCamera(0));
    ASSERT_GE(arquivos.size(), 4u);
    std::vector<int64_t> numeros;
    for (const auto& a : arquivos) numeros.insert(numeros.end(), a.numeros.begin(), a.numeros.end());
    const auto contagem = Contar(numeros);
    ASSERT_EQ(contagem.lacunas.size(), 1u);
    const auto antes = InstanteDoQuadro(contagem.lacunas[0].antes) + kDuracaoDoQuadro;
    const auto depois = InstanteDoQuadro(contagem.lacunas[0].depois);

    std::tm hora{};
    const std::time_t t = std::chrono::system_clock::to_time_t(minuto);
    localtime_r(&t, &hora);
    char data[16];
    std::strftime(data, sizeof data, "%Y-%m-%d", &hora);
    const json dia = s.Json(std::string("/api/cameras/0/gravacoes?data=") + data);
    ASSERT_TRUE(dia.is_object()) << dia;
    ASSERT_EQ(dia["trechos"].size(), 2u) << dia.dump(1);
    ASSERT_EQ(dia["lacunas"].size(), 1u) << dia.dump(1);
    const Instante lacunaDe = DoTexto(dia["lacunas"][0]["inicio"]), lacunaAte = DoTexto(dia["lacunas"][0]["fim"]);
    std::cout << "lacuna pelos quadros " << Segundos(depois, antes) << " s, pela API "
              << std::chrono::duration<double>(lacunaAte - lacunaDe).count() << " s; inicio "
              << Entre(lacunaDe, antes) << " s, fim " << Entre(lacunaAte, depois) << " s dos quadros\n";
    // Its length to a frame; where it stands, to the camera's delay.
    EXPECT_NEAR(std::chrono::duration<double>(lacunaAte - lacunaDe).count(), Segundos(depois, antes), 0.080);
    EXPECT_NEAR(Entre(lacunaDe, antes), 0, 0.5);
    EXPECT_NEAR(Entre(lacunaAte, depois), 0, 0.5);
    // (The second span goes on growing: the camera records.)
    EXPECT_NEAR(Entre(DoTexto(dia["trechos"][0]["inicio"]), InstanteDoQuadro(contagem.primeiro)), 0, 0.5);

    // Export from 10 s into the first span to 10 s before the end of the
    // second: every frame of the range, the key frame before it first, the
    // outage a gap in the times.
    const Instante inicio = DoTexto(dia["trechos"][0]["inicio"]) + 10s;
    const Instante fim = DoTexto(dia["trechos"][1]["fim"]) - 10s;
    const auto r = s.Cliente().Get("/api/cameras/0/exportar", httplib::Params{{"inicio", TextoDoInstante(inicio)},
                                                                            {"fim", TextoDoInstante(fim)}},
                                   httplib::Headers{});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->get_header_value("Content-Disposition").find("attachment; filename=\"Cam0_"), std::string::npos);
    const fs::path exportado = s.Pasta() / "exportado.mp4";
    std::ofstream(exportado, std::ios::binary) << r->body;
    std::vector<double> tempos;
    const auto nums = NumerosDosQuadros(exportado, &tempos);
    const auto c = Contar(nums);
    EXPECT_EQ(c.ilegiveis + c.repetidos + c.foraDeOrdem, 0);
    ASSERT_EQ(c.lacunas.size(), 1u);
    EXPECT_EQ(c.lacunas[0].antes, contagem.lacunas[0].antes);
    EXPECT_EQ(c.lacunas[0].depois, contagem.lacunas[0].depois);
    // From the key frame at or before inicio (within the encoder's key frame
    // interval, 250 frames) to the last frame before fim (the camera's delay
    // aside).
    const double desdeOInicio = Entre(inicio, InstanteDoQuadro(c.primeiro));
    EXPECT_GE(desdeOInicio, -0.5);
    EXPECT_LE(desdeOInicio, 10.5);
    EXPECT_NEAR(Entre(fim, InstanteDoQuadro(c.ultimo)), 0, 0.5);
    // The gap in the export's times is the outage.
    for (size_t i = 1; i < nums.size(); ++i) {
        if (nums[i - 1] == c.lacunas[0].antes) {
            EXPECT_NEAR(tempos[i] - tempos[i - 1], Segundos(depois, antes) + 0.040, 0.080);
        }
    }
    s.Parar();
}

}  // namespace
