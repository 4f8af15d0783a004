/*
 * Sets up and runs the HTTP side behind ServidorWeb. The constructor fills the shared Estado and
 * chooses TLS when a certificate is given. It installs limits, an authorization check before
 * routing and JSON error answers, registers the routes and the page, and then starts one thread
 * that binds and listens, retrying until a stop. Parar and the destructor end that thread through
 * parar, paradaPedida and terminou.
 */
#include "ServidorWebEstado.h"

#include "EnderecoWeb.h"
#include "Gravacoes.h"

#include <charconv>

using namespace web;

namespace {

// "user:password" from a Basic Authorization header; empty when malformed.
std::string Credenciais(const std::string& cabecalho)
{
    // Only the Basic scheme, written exactly so, is accepted; anything else yields empty and so
    // fails the check.
    static const std::string kBasic = "Basic ";
    if (cabecalho.compare(0, kBasic.size(), kBasic) != 0) return {};
    std::string saida;
    // Base64 is decoded six bits at a time, and once eight or more are held the top byte is
    // emitted: for "QQ==", Q=16 twice gives acumulado 1040 with 12 bits, 1040>>4 = 65, the byte
    // 'A', then '=' ends it.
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

bool ServidorWeb::Estado::Autorizado(const httplib::Request& req)
{
    if (senha.empty()) return true;
    const std::string cabecalho = req.get_header_value("Authorization");
    {
        std::lock_guard guarda(aceitasMutex);
        // A header byte-for-byte equal to one accepted before skips decoding and SenhaConfere.
        if (std::find(aceitas.begin(), aceitas.end(), cabecalho) != aceitas.end()) return true;
    }
    const std::string credenciais = Credenciais(cabecalho);
    const auto doisPontos = credenciais.find(':');
    // The user is what precedes the first colon, so the password may itself contain colons; a
    // header without any colon fails.
    if (doisPontos == std::string::npos || credenciais.substr(0, doisPontos) != usuario ||
        !SenhaConfere(credenciais.substr(doisPontos + 1), senha))
        return false;
    std::lock_guard guarda(aceitasMutex);
    // At most 16 headers are remembered, and the oldest is dropped first.
    if (aceitas.size() >= 16) aceitas.erase(aceitas.begin());
    aceitas.push_back(cabecalho);
    return true;
}

std::optional<EstadoDaCamera> ServidorWeb::Estado::Camera(const httplib::Request& req, httplib::Response& res)
{
    const auto cameras = fontes.cameras();
    const std::string texto = req.matches[1];
    int indice = -1;
    // The route's regex allows only one to six digits, so parsing cannot overflow int; any failure
    // answers 404 here and callers just return.
    const auto r = std::from_chars(texto.data(), texto.data() + texto.size(), indice);
    if (r.ec != std::errc() || indice < 0 || static_cast<size_t>(indice) >= cameras.size()) {
        ResponderErro(res, 404, "camera desconhecida: " + texto);
        return std::nullopt;
    }
    return cameras[static_cast<size_t>(indice)];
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
                falhas.push_back({{"indice", c.indice}, {"nome", c.nome},
                                  {"estado", NomeDoEstado(c)}});
        // Health is 503 as soon as any camera is not recording, listing those cameras; otherwise
        // it is 200 with an empty list.
        Responder(res, falhas.empty() ? 200 : 503,
                  {{"status", falhas.empty() ? "ok" : "falha"}, {"cameras", falhas}});
    });
    s.Get(R"(/api/cameras/(\d{1,6})/gravacoes)", [this](const httplib::Request& req, httplib::Response& res) {
        const auto camera = Camera(req, res);
        if (!camera) return;
        const auto data = LerData(req.get_param_value("data"));
        // Both a malformed date and one without day limits end in 400.
        const auto dia = data ? LimitesDoDia(*data) : std::nullopt;
        if (!dia) {
            ResponderErro(res, 400, "data deve ser AAAA-MM-DD: " + req.get_param_value("data"));
            return;
        }
        auto gravacoes = fontes.catalogo->Entre(camera->indice, dia->inicio, dia->fim);
        // The recording under way, taken from the camera's state, is added when it overlaps the
        // half-open day [inicio, fim).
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
    // A configured certificate selects TLS with chaveWeb as its key; otherwise plain HTTP is
    // served.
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
    // Request bodies beyond 64 KiB are refused, and idle keep-alive connections close after 5 s.
    s.set_payload_max_length(64 * 1024);
    // Runs before any route: an unauthorized request gets its 401 here and no handler sees it.
    s.set_pre_routing_handler([&e](const httplib::Request& req, httplib::Response& res) {
        if (e.Autorizado(req)) return httplib::Server::HandlerResponse::Unhandled;
        ResponderSemAutorizacao(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // A body already set, as by ResponderErro in a handler, is kept; bare statuses get a JSON
        // error.
        if (!res.body.empty()) return;
        ResponderErro(res, res.status, res.status == 404 ? "rota desconhecida" : "pedido recusado");
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        ResponderErro(res, 500, "erro interno");
    });
    e.Rotas();
    e.Pagina();

    // An address that does not parse leaves endereco empty: it is reported once and tried again
    // every kNovaTentativa until a stop.
    const auto endereco = LerEnderecoWeb(c.enderecoWeb);
    e.thread = std::thread([&e, endereco, texto = c.enderecoWeb] {
        bool relatado = false;
        // The lock is held only to read parar and to wait; binding and listening run without it.
        std::unique_lock trava(e.paradaMutex);
        while (!e.parar) {
            trava.unlock();
            if (endereco && e.servidor->bind_to_port(endereco->host, endereco->porta)) {
                if (relatado && e.relatar) e.relatar("info", "servidor web em " + texto);
                // Blocks serving requests until stop() is called from Parar.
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

bool ServidorWeb::Parar(std::chrono::milliseconds limite)
{
    Estado& e = *estado_;
    {
        std::lock_guard guarda(e.paradaMutex);
        // Set under the mutex so the retry wait's predicate cannot miss it between its check and
        // its sleep.
        e.parar = true;
    }
    e.paradaPedida.notify_all();
    // Exports and clients following a camera end at their next write; a stop
    // that came before the server began to listen is not seen by it: asked
    // again until the thread is done.
    e.encerrando = true;
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (!e.terminou) {
        // Returning false leaves the thread running; the destructor keeps calling Parar.
        if (std::chrono::steady_clock::now() >= fim) return false;
        e.servidor->stop();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

ServidorWeb::~ServidorWeb()
{
    // Repeats Parar a second at a time until the thread has ended, so the join never waits on a
    // listening server.
    while (!Parar(std::chrono::seconds(1))) {
    }
    estado_->thread.join();
}
