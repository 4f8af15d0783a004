#include "ServidorWeb.h"

#include "AoVivo.h"
#include "EnderecoWeb.h"
#include "Exportacao.h"
#include "Gravacoes.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Threads that answer requests: a client that stalls holds one, and no more
// than the time limits.
constexpr int kThreads = 8;
constexpr auto kLimiteDeLeitura = 5s;
constexpr auto kLimiteDeEscrita = 10s;
constexpr auto kNovaTentativa = 5s;  // an address that could not be taken
constexpr size_t kPedaco = 64 * 1024;
// Exports at once: each reads files and sends for as long as its range
// lasts; beyond these, a client is asked to come back.
constexpr int kExportacoes = 2;
// The longest range exported: a day, even one of 25 hours.
constexpr std::chrono::hours kMaiorExportacao{25};
// Clients following a camera live at once, each on a thread until its
// camera's minute file ends; and how often they look for more of it.
constexpr int kAoVivo = 4;
constexpr auto kOlharDeNovo = 100ms;
// A still of a camera is encoded at most this often; asked sooner, the last
// one is sent again.
constexpr auto kIntervaloDaFoto = 1s;
// A file its camera has left is followed until it has not grown for this
// long: its finishing (the encoder drained, the trailer) is then done.
constexpr auto kFimDoArquivo = 2s;

void Responder(httplib::Response& res, int status, const json& corpo)
{
    res.status = status;
    res.set_content(corpo.dump(), "application/json; charset=utf-8");
}

void ResponderErro(httplib::Response& res, int status, const std::string& motivo)
{
    Responder(res, status, {{"erro", motivo}});
}

std::string TipoDoConteiner(const std::string& extensao)
{
    if (extensao == "mp4") return "video/mp4";
    if (extensao == "mkv") return "video/x-matroska";
    if (extensao == "ts") return "video/mp2t";
    return "application/octet-stream";
}

// "user:password" from a Basic Authorization header; empty when malformed.
std::string Credenciais(const std::string& cabecalho)
{
    static const std::string kBasic = "Basic ";
    if (cabecalho.compare(0, kBasic.size(), kBasic) != 0) return {};
    std::string saida;
    int bits = 0;
    uint32_t acumulado = 0;
    for (const char c : cabecalho.substr(kBasic.size())) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else return {};
        acumulado = (acumulado << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            saida.push_back(static_cast<char>((acumulado >> bits) & 0xFF));
        }
    }
    return saida;
}

}  // namespace

struct ServidorWeb::Estado {
    Fontes fontes;
    Relato relatar;
    std::string usuario, senha;
    std::unique_ptr<httplib::Server> servidor;
    // Credentials already checked against the hash (crypt is slow by design).
    std::mutex aceitasMutex;
    std::vector<std::string> aceitas;
    std::mutex paradaMutex;
    std::condition_variable paradaPedida;
    bool parar = false;
    std::atomic<bool> terminou{false};
    std::atomic<int> exportacoes{0};
    std::atomic<int> espectadores{0};
    std::atomic<bool> encerrando{false};
    // The last still of each camera, and when it was made.
    struct Foto {
        std::mutex mutex;
        std::chrono::steady_clock::time_point feita{};
        std::string jpeg;
    };
    std::map<int, Foto> fotos;
    std::mutex fotosMutex;
    std::thread thread;

    bool Autorizado(const httplib::Request& req);
    void Rotas();
    void ArquivoDeMinuto(const httplib::Request& req, httplib::Response& res);
    void Exportacao(const httplib::Request& req, httplib::Response& res);
    // Answers with one MP4 of [inicio, fim) of these recordings, made by
    // stream copy as it is sent; 503 beyond the exports allowed at once.
    void EnviarMp4(const std::vector<Gravacao>& gravacoes, Instante inicio, Instante fim,
                   const std::string& disposicao, httplib::Response& res);
    void AoVivo(const httplib::Request& req, httplib::Response& res);
    void FotoJpeg(const httplib::Request& req, httplib::Response& res);
    // Sends what the camera's file gains from offset enviado on, until the
    // camera has left it and it is finished, the client is gone or the
    // server stops.
    bool Seguir(int fd, uint64_t enviado, int camera, const std::string& arquivo, httplib::DataSink& sink);
    std::optional<EstadoDaCamera> Camera(const httplib::Request& req, httplib::Response& res);
};

bool ServidorWeb::Estado::Autorizado(const httplib::Request& req)
{
    if (senha.empty()) return true;
    const std::string cabecalho = req.get_header_value("Authorization");
    {
        std::lock_guard guarda(aceitasMutex);
        if (std::find(aceitas.begin(), aceitas.end(), cabecalho) != aceitas.end()) return true;
    }
    const std::string credenciais = Credenciais(cabecalho);
    const auto doisPontos = credenciais.find(':');
    if (doisPontos == std::string::npos || credenciais.substr(0, doisPontos) != usuario ||
        !SenhaConfere(credenciais.substr(doisPontos + 1), senha))
        return false;
    std::lock_guard guarda(aceitasMutex);
    if (aceitas.size() >= 16) aceitas.erase(aceitas.begin());
    aceitas.push_back(cabecalho);
    return true;
}

std::optional<EstadoDaCamera> ServidorWeb::Estado::Camera(const httplib::Request& req, httplib::Response& res)
{
    const auto cameras = fontes.cameras();
    const std::string texto = req.matches[1];
    int indice = -1;
    const auto r = std::from_chars(texto.data(), texto.data() + texto.size(), indice);
    if (r.ec != std::errc() || indice < 0 || static_cast<size_t>(indice) >= cameras.size()) {
        ResponderErro(res, 404, "camera desconhecida: " + texto);
        return std::nullopt;
    }
    return cameras[static_cast<size_t>(indice)];
}

void ServidorWeb::Estado::ArquivoDeMinuto(const httplib::Request& req, httplib::Response& res)
{
    const auto camera = Camera(req, res);
    if (!camera) return;
    const auto numero = [&](size_t i) { return std::stoul(req.matches[i].str()); };
    const auto data = LerData(req.matches[2].str());
    const uint32_t hora = numero(3), minuto = numero(4);
    const uint32_t sufixo = req.matches[5].matched ? numero(5) : 0;
    if (!data || hora > 23 || minuto > 59 || sufixo > 1000000) {
        ResponderErro(res, 400, "minuto invalido");
        return;
    }
    // The file being written, or a finished one from the catalogue.
    std::optional<Gravacao> gravacao;
    const auto emCurso = GravacaoEmCurso(*camera);
    const auto& n = emCurso ? emCurso->nome : NomeGravado{};
    if (emCurso && n.ano == data->ano && n.mes == data->mes && n.dia == data->dia && n.hora == hora &&
        n.minuto == minuto && n.sufixo == sufixo)
        gravacao = emCurso;
    else
        gravacao = fontes.catalogo->Arquivo(camera->indice, static_cast<uint16_t>(data->ano),
                                            static_cast<uint8_t>(data->mes), static_cast<uint8_t>(data->dia),
                                            static_cast<uint8_t>(hora), static_cast<uint8_t>(minuto), sufixo);
    if (!gravacao) {
        ResponderErro(res, 404, "nenhuma gravacao desse minuto");
        return;
    }
    const int fd = ::open((fontes.pasta / gravacao->caminho).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info{};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) ::close(fd);
        ResponderErro(res, 404, "nenhuma gravacao desse minuto");
        return;
    }
    const auto tamanho = static_cast<size_t>(info.st_size);
    // For a browser, which plays MP4 but not Matroska nor MPEG-TS: the same
    // minute as MP4, by stream copy.
    if (req.get_param_value("formato") == "mp4" && gravacao->nome.extensao != "mp4") {
        ::close(fd);
        EnviarMp4({*gravacao}, gravacao->inicio, gravacao->fim + 1s,
                  "inline; filename=\"" + gravacao->caminho.stem().string() + ".mp4\"", res);
        return;
    }
    if (!req.ranges.empty()) {
        const auto& [de, ate] = req.ranges.front();
        if (req.ranges.size() > 1 || (de >= 0 && static_cast<size_t>(de) >= tamanho) || (de < 0 && ate <= 0)) {
            ::close(fd);
            // The library would cut any body, this reason too, to the range
            // asked for; the request is the library's own object, handed
            // over as const: once answered, its range is dropped.
            const_cast<httplib::Request&>(req).ranges.clear();
            res.set_header("Content-Range", "bytes */" + std::to_string(tamanho));
            ResponderErro(res, 416, "intervalo fora do arquivo");
            return;
        }
    }
    auto descritor = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Content-Disposition", "inline; filename=\"" + gravacao->caminho.filename().string() + "\"");
    res.set_content_provider(tamanho, TipoDoConteiner(gravacao->nome.extensao),
                             [descritor](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::vector<char> buffer(std::min(length, kPedaco));
                                 const ssize_t lido = ::pread(*descritor, buffer.data(), buffer.size(),
                                                              static_cast<off_t>(offset));
                                 if (lido <= 0) return false;
                                 return sink.write(buffer.data(), static_cast<size_t>(lido));
                             });
}

void ServidorWeb::Estado::Exportacao(const httplib::Request& req, httplib::Response& res)
{
    const auto camera = Camera(req, res);
    if (!camera) return;
    const auto lido = LerIntervalo(req.get_param_value("inicio"), req.get_param_value("fim"), kMaiorExportacao);
    if (const auto* erro = std::get_if<::Erro>(&lido)) {
        ResponderErro(res, 400, erro->motivo);
        return;
    }
    const auto intervalo = std::get<Intervalo>(lido);
    auto gravacoes = fontes.catalogo->Entre(camera->indice, intervalo.inicio, intervalo.fim);
    if (const auto emCurso = GravacaoEmCurso(*camera);
        emCurso && emCurso->fim > intervalo.inicio && emCurso->inicio < intervalo.fim)
        gravacoes.push_back(*emCurso);
    if (gravacoes.empty()) {
        ResponderErro(res, 404, "nenhuma gravacao nesse intervalo");
        return;
    }
    const std::string nome = "Cam" + std::to_string(camera->indice) + "_" +
                             InstanteParaNomeDeArquivo(intervalo.inicio) + "_a_" +
                             InstanteParaNomeDeArquivo(intervalo.fim) + ".mp4";
    EnviarMp4(gravacoes, intervalo.inicio, intervalo.fim, "attachment; filename=\"" + nome + "\"", res);
}

void ServidorWeb::Estado::EnviarMp4(const std::vector<Gravacao>& gravacoes, Instante inicio, Instante fim,
                                    const std::string& disposicao, httplib::Response& res)
{
    if (exportacoes.fetch_add(1) >= kExportacoes) {
        exportacoes.fetch_sub(1);
        res.set_header("Retry-After", "10");
        ResponderErro(res, 503, "exportacoes demais ao mesmo tempo; tente de novo em instantes");
        return;
    }
    std::vector<TrechoGravado> trechos;
    for (const auto& g : gravacoes) trechos.push_back({(fontes.pasta / g.caminho).string(), g.inicio});
    res.set_header("Content-Disposition", disposicao);
    // Made as it is sent: the first bytes leave at once, whatever the range.
    res.set_chunked_content_provider(
        "video/mp4",
        [trechos, inicio, fim](size_t, httplib::DataSink& sink) {
            try {
                Exportar(trechos, inicio, fim,
                         [&sink](const uint8_t* dados, size_t tamanho) {
                             return sink.is_writable() && sink.write(reinterpret_cast<const char*>(dados), tamanho);
                         });
            } catch (const std::exception&) {
                // Nothing more can be said once the answer has begun: it ends
                // where it is.
            }
            sink.done();
            return true;
        },
        [this](bool) { exportacoes.fetch_sub(1); });
}

bool ServidorWeb::Estado::Seguir(int fd, uint64_t enviado, int camera, const std::string& arquivo,
                                 httplib::DataSink& sink)
{
    std::vector<char> buffer(kPedaco);
    uint64_t tamanhoAntes = 0;
    auto semCrescer = std::chrono::steady_clock::now();
    while (!encerrando) {
        struct stat info{};
        if (::fstat(fd, &info) != 0) return false;
        const auto tamanho = static_cast<uint64_t>(info.st_size);
        while (enviado < tamanho) {
            const ssize_t lido = ::pread(fd, buffer.data(), std::min<uint64_t>(buffer.size(), tamanho - enviado),
                                         static_cast<off_t>(enviado));
            if (lido <= 0 || !sink.write(buffer.data(), static_cast<size_t>(lido))) return false;
            enviado += static_cast<uint64_t>(lido);
        }
        const auto agora = std::chrono::steady_clock::now();
        if (tamanho != tamanhoAntes) semCrescer = agora;
        tamanhoAntes = tamanho;
        const auto cameras = fontes.cameras();
        const bool atual = static_cast<size_t>(camera) < cameras.size() &&
                           cameras[static_cast<size_t>(camera)].arquivo == arquivo;
        if (!atual && agora - semCrescer >= kFimDoArquivo) break;
        std::this_thread::sleep_for(kOlharDeNovo);
    }
    sink.done();
    return true;
}

void ServidorWeb::Estado::AoVivo(const httplib::Request& req, httplib::Response& res)
{
    const auto camera = Camera(req, res);
    if (!camera) return;
    const auto gravacao = GravacaoEmCurso(*camera);
    const int fd = gravacao ? ::open((fontes.pasta / gravacao->caminho).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        res.set_header("Retry-After", "2");
        ResponderErro(res, 503, "camera sem gravacao em curso");
        return;
    }
    auto descritor = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    if (espectadores.fetch_add(1) >= kAoVivo) {
        espectadores.fetch_sub(1);
        res.set_header("Retry-After", "10");
        ResponderErro(res, 503, "espectadores demais ao mesmo tempo; tente de novo em instantes");
        return;
    }
    const bool mp4 = gravacao->nome.extensao == "mp4";
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        TipoDoConteiner(gravacao->nome.extensao),
        [this, descritor, mp4, indice = camera->indice, arquivo = camera->arquivo](size_t, httplib::DataSink& sink) {
            // An MP4 is joined at its latest key frame, after its header;
            // another container from its start.
            uint64_t inicio = 0;
            if (mp4) {
                struct stat info{};
                std::optional<EntradaDoMp4> entrada;
                for (int i = 0; i < 50 && !encerrando && !entrada; ++i) {
                    if (::fstat(*descritor, &info) == 0)
                        entrada = LerEntradaDoMp4(*descritor, static_cast<uint64_t>(info.st_size));
                    if (!entrada) std::this_thread::sleep_for(kOlharDeNovo);
                }
                if (!entrada) return false;
                std::vector<char> cabecalho(entrada->fimDoCabecalho);
                if (::pread(*descritor, cabecalho.data(), cabecalho.size(), 0) !=
                        static_cast<ssize_t>(cabecalho.size()) ||
                    !sink.write(cabecalho.data(), cabecalho.size()))
                    return false;
                inicio = entrada->ultimaChave ? entrada->ultimaChave : entrada->fimDoCabecalho;
            }
            return Seguir(*descritor, inicio, indice, arquivo, sink);
        },
        [this](bool) { espectadores.fetch_sub(1); });
}

void ServidorWeb::Estado::FotoJpeg(const httplib::Request& req, httplib::Response& res)
{
    const auto camera = Camera(req, res);
    if (!camera) return;
    Foto* foto;
    {
        std::lock_guard guarda(fotosMutex);
        foto = &fotos[camera->indice];
    }
    std::lock_guard guarda(foto->mutex);
    const auto agora = std::chrono::steady_clock::now();
    if (foto->jpeg.empty() || agora - foto->feita >= kIntervaloDaFoto) {
        const cv::Mat quadro = camera->perdida ? cv::Mat() : fontes.quadro(camera->indice);
        std::vector<uchar> jpeg;
        if (quadro.empty() || !cv::imencode(".jpg", quadro, jpeg)) {
            res.set_header("Retry-After", "2");
            ResponderErro(res, 503, "camera sem quadro agora");
            return;
        }
        foto->jpeg.assign(jpeg.begin(), jpeg.end());
        foto->feita = agora;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(foto->jpeg, "image/jpeg");
}

void ServidorWeb::Estado::Rotas()
{
    auto& s = *servidor;
    s.Get("/api/cameras", [this](const httplib::Request&, httplib::Response& res) {
        json lista = json::array();
        const auto agora = std::chrono::time_point_cast<Instante::duration>(std::chrono::system_clock::now());
        for (const auto& c : fontes.cameras()) lista.push_back(JsonDaCamera(c, agora));
        Responder(res, 200, lista);
    });
    s.Get(R"(/api/cameras/(\d{1,6}))", [this](const httplib::Request& req, httplib::Response& res) {
        if (const auto c = Camera(req, res))
            Responder(res, 200, JsonDaCamera(*c, std::chrono::time_point_cast<Instante::duration>(
                                                     std::chrono::system_clock::now())));
    });
    s.Get("/api/saude", [this](const httplib::Request&, httplib::Response& res) {
        json falhas = json::array();
        for (const auto& c : fontes.cameras())
            if (!c.gravando)
                falhas.push_back({{"indice", c.indice}, {"nome", "Cam" + std::to_string(c.indice)},
                                  {"estado", NomeDoEstado(c)}});
        Responder(res, falhas.empty() ? 200 : 503,
                  {{"status", falhas.empty() ? "ok" : "falha"}, {"cameras", falhas}});
    });
    s.Get(R"(/api/cameras/(\d{1,6})/gravacoes)", [this](const httplib::Request& req, httplib::Response& res) {
        const auto camera = Camera(req, res);
        if (!camera) return;
        const auto data = LerData(req.get_param_value("data"));
        const auto dia = data ? LimitesDoDia(*data) : std::nullopt;
        if (!dia) {
            ResponderErro(res, 400, "data deve ser AAAA-MM-DD: " + req.get_param_value("data"));
            return;
        }
        auto gravacoes = fontes.catalogo->Entre(camera->indice, dia->inicio, dia->fim);
        if (const auto emCurso = GravacaoEmCurso(*camera);
            emCurso && emCurso->fim > dia->inicio && emCurso->inicio < dia->fim)
            gravacoes.push_back(*emCurso);
        Responder(res, 200, JsonDasGravacoes(camera->indice, gravacoes, dia->inicio, dia->fim));
    });
    s.Get(R"(/api/cameras/(\d{1,6})/arquivos/(\d{4}-\d{2}-\d{2})/(\d{2})-(\d{2})(?:-(\d{1,7}))?)",
          [this](const httplib::Request& req, httplib::Response& res) { ArquivoDeMinuto(req, res); });
    s.Get(R"(/api/cameras/(\d{1,6})/foto\.jpg)",
          [this](const httplib::Request& req, httplib::Response& res) { FotoJpeg(req, res); });
    s.Get(R"(/api/cameras/(\d{1,6})/ao-vivo)",
          [this](const httplib::Request& req, httplib::Response& res) { AoVivo(req, res); });
    s.Get(R"(/api/cameras/(\d{1,6})/exportar)",
          [this](const httplib::Request& req, httplib::Response& res) { Exportacao(req, res); });
    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(TextoDasMetricas(fontes.cameras(), fontes.retencao(), fontes.pasta,
                                         std::chrono::time_point_cast<Instante::duration>(
                                             std::chrono::system_clock::now())),
                        "text/plain; version=0.0.4; charset=utf-8");
    });
}

ServidorWeb::ServidorWeb(const ConfiguracaoDoServico& c, Fontes fontes, Relato relatar)
    : estado_(std::make_unique<Estado>())
{
    Estado& e = *estado_;
    e.fontes = std::move(fontes);
    e.relatar = std::move(relatar);
    e.usuario = c.usuarioWeb;
    e.senha = c.senhaWeb;
    if (!c.certificadoWeb.empty())
        e.servidor = std::make_unique<httplib::SSLServer>(c.certificadoWeb.c_str(), c.chaveWeb.c_str());
    else
        e.servidor = std::make_unique<httplib::Server>();
    auto& s = *e.servidor;
    // The library's interface takes a pool it then owns.
    s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    s.set_read_timeout(kLimiteDeLeitura);
    s.set_write_timeout(kLimiteDeEscrita);
    s.set_keep_alive_timeout(5);
    s.set_payload_max_length(64 * 1024);
    s.set_pre_routing_handler([&e](const httplib::Request& req, httplib::Response& res) {
        if (e.Autorizado(req)) return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("WWW-Authenticate", "Basic realm=\"corvane\", charset=\"UTF-8\"");
        ResponderErro(res, 401, "autenticacao necessaria");
        return httplib::Server::HandlerResponse::Handled;
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        ResponderErro(res, res.status, res.status == 404 ? "rota desconhecida" : "pedido recusado");
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        ResponderErro(res, 500, "erro interno");
    });
    e.Rotas();

    const auto endereco = LerEnderecoWeb(c.enderecoWeb);
    e.thread = std::thread([&e, endereco, texto = c.enderecoWeb] {
        bool relatado = false;
        std::unique_lock trava(e.paradaMutex);
        while (!e.parar) {
            trava.unlock();
            if (endereco && e.servidor->bind_to_port(endereco->host, endereco->porta)) {
                if (relatado && e.relatar) e.relatar("info", "servidor web em " + texto);
                e.servidor->listen_after_bind();
                trava.lock();
                break;
            }
            if (!relatado && e.relatar) e.relatar("erro", "servidor web: nao foi possivel escutar em " + texto);
            relatado = true;
            trava.lock();
            e.paradaPedida.wait_for(trava, kNovaTentativa, [&] { return e.parar; });
        }
        e.terminou = true;
    });
}

ServidorWeb::~ServidorWeb()
{
    Estado& e = *estado_;
    {
        std::lock_guard guarda(e.paradaMutex);
        e.parar = true;
    }
    e.paradaPedida.notify_all();
    // Clients following a camera leave; a stop that came before the server
    // began to listen is not seen by it: asked again until the thread is done.
    e.encerrando = true;
    while (!e.terminou) {
        e.servidor->stop();
        std::this_thread::sleep_for(10ms);
    }
    e.thread.join();
}
