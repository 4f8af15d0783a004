// What the tests of the continuous service share: its settings file, the
// service as a real process, and its files read back by frame number.
#pragma once

#include "Apoio.h"
#include "NumeracaoDeQuadros.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace apoio {

// Writes pasta/c.conf: the cameras, a small size and bit rate, no HTTP side,
// and extra KEY=value lines (which may set ENDERECO_WEB); returns its path.
fs::path ConfiguracaoDoServico(const fs::path& pasta, const std::vector<std::string>& fontes,
                               const std::vector<std::string>& extra = {});

// One file of a camera, read back.
struct ArquivoLido {
    fs::path caminho;
    std::vector<int64_t> numeros;  // of every decoded frame, in display order
    std::vector<double> tempos;    // the time of each of them in the file, in seconds
    ContagemDeQuadros contagem;
    int errosDeDecodificacao = 0;
    // The minute of local time the file's name says it covers (start of the
    // minute), and its suffix (0 for none, 1 for "-1", ...).
    std::chrono::system_clock::time_point minuto;
    int sufixo = 0;
};

// One line on a file read back, for messages: its frames, their first and
// last numbers, what is wrong with them, and the gaps.
std::string Texto(const ArquivoLido& a);

// A camera's files, in the order of the frames they hold (files without a
// readable frame first).
std::vector<ArquivoLido> LerArquivos(const fs::path& pastaDaCamera);

// The start of the minute that the recorder's name path/.../<hour>/<MM>[-k].ext
// stands for, in local time; and the suffix.
std::chrono::system_clock::time_point MinutoDoNome(const fs::path& caminho, int* sufixo = nullptr);

// Seconds from b to a, for messages.
double Segundos(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b);

// The service with its HTTP side on a free port of 127.0.0.1 (or of another
// address given in extra), and a client for it. preparar, when given, gets
// the service's folder before the service starts (files it should find there).
class ServicoWeb {
public:
    ServicoWeb(const std::vector<std::string>& fontes, std::vector<std::string> extra = {},
               const std::string& host = "127.0.0.1",
               const std::function<void(const fs::path&)>& preparar = {});
    ~ServicoWeb();

    httplib::Client& Cliente() { return cliente_; }
    const fs::path& Pasta() const { return pasta_.Caminho(); }
    int Porta() const { return porta_; }
    Processo& Servico() { return *servico_; }

    // The JSON answer to a GET; null when there is none.
    nlohmann::json Json(const std::string& caminho);

    // Stops the service (SIGTERM); returns what it wrote on standard output.
    std::string Parar();

private:
    PastaTemporaria pasta_;
    int porta_;
    std::unique_ptr<Processo> servico_;
    httplib::Client cliente_;
};

// The state ("gravando", "perdida"...) the HTTP side gives for a camera;
// empty when it does not answer.
std::string EstadoDaCamera(ServicoWeb& s, int camera);

// The lines the service wrote on standard output for one thread value.
std::vector<std::string> LinhasDaThread(const std::string& saida, int thread);

// Every frame of the file is readable, in order, none missing or repeated,
// and it decodes without an error.
void ExpectInteiro(const ArquivoLido& a);

// The file plays in real time: each frame at the time it was made from the
// file's first frame, as its number says (40 ms a frame), within a tenth of
// a second.
void ExpectTempoReal(const ArquivoLido& a);

// Waits until the service has written a file for each camera.
bool Gravando(const fs::path& pasta, int cameras);

}  // namespace apoio
