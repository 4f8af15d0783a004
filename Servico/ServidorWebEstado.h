// What the HTTP side's parts share: its limits, its answers and its state.
// For the files of the HTTP side only.
#pragma once

#include "ServidorWeb.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace web {

using namespace std::chrono_literals;
using nlohmann::json;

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

inline void Responder(httplib::Response& res, int status, const json& corpo)
{
    res.status = status;
    res.set_content(corpo.dump(), "application/json; charset=utf-8");
}

inline void ResponderErro(httplib::Response& res, int status, const std::string& motivo)
{
    Responder(res, status, {{"erro", motivo}});
}

// 401, with the header that makes a browser ask: JSON for the API, a
// sentence for a person at the page.
void ResponderSemAutorizacao(const httplib::Request& req, httplib::Response& res);

inline std::string TipoDoConteiner(const std::string& extensao)
{
    if (extensao == "mp4") return "video/mp4";
    if (extensao == "mkv") return "video/x-matroska";
    if (extensao == "ts") return "video/mp2t";
    return "application/octet-stream";
}

}  // namespace web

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
    // The page, at /: the files under web/.
    void Pagina();
    void ArquivoDeMinuto(const httplib::Request& req, httplib::Response& res);
    void Exportacao(const httplib::Request& req, httplib::Response& res);
    // Takes one of the places for exports, or answers 503.
    bool TomarExportacao(httplib::Response& res);
    // Answers with one MP4 of [inicio, fim) of these recordings, made by
    // stream copy as it is sent, and gives back the place taken for it.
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

