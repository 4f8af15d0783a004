// The service's settings file: KEY=value lines, read without executing
// anything, every value checked before any camera starts. The cameras are
// either FONTE= lines that share the camera keys, or one [camera] section
// each, the camera keys written before the first section being the defaults.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

// How a camera's video reaches its files: decoded, drawn on and encoded
// again; or its own compressed packets, copied.
enum class ModoDeGravacao { recodificar, copia };

// One camera: its own keys, and the shared ones where it has none.
struct CameraDoServico {
    std::string nome;  // in the logs, the metrics and the HTTP side; Cam<i> by default
    std::string fonte;
    std::string legenda = "CorvaneV3";
    int largura = 640;
    int altura = 480;
    int taxa = 1000000;
    // The frames per second its file is recorded at; 0: the camera's own.
    // Read and kept: the recording takes every frame the camera sends.
    int quadrosPorSegundo = 0;
    ModoDeGravacao gravacao = ModoDeGravacao::recodificar;

    // Lines in the file (0 when the default holds), for messages: the
    // camera's [camera] header or FONTE line, and its keys.
    int linha = 0;
    int linhaNome = 0;
    int linhaLargura = 0;
    int linhaAltura = 0;
    int linhaTaxa = 0;
    int linhaGravacao = 0;
};

struct ConfiguracaoDoServico {
    std::string arquivo;  // where the settings were read from
    std::string extensao = "mp4";
    // The cameras in order: camera i records under Cam<i>.
    std::vector<CameraDoServico> cameras;
    int esperaAposFalha = 1;      // s, first pause before a camera is tried again
    bool registro = false;        // a line on standard error per file begun and finished
    int diasDeRetencao = 0;       // 0: no age limit
    int espacoLivreMinimo = 10;   // percent of the file system kept free

    // The HTTP side: host:port to listen on (empty: none); the user and the
    // crypt(3) hash of the password asked of every request (required on an
    // address that is not loopback); certificate and key for HTTPS.
    std::string enderecoWeb = "127.0.0.1:8080";
    std::string usuarioWeb;
    std::string senhaWeb;
    std::string certificadoWeb;
    std::string chaveWeb;

    // Line of EXTENSAO in the file (0 when the default holds), for messages
    // about values that only the muxer can judge.
    int linhaExtensao = 0;
};

// A settings error: "file:line: what", or "file: what" when no line is at fault.
class ErroDeConfiguracao : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks the file: unknown keys, malformed numbers, values out of
// range, no camera, a section without a source or with a name already used.
// Throws ErroDeConfiguracao. Notes about keys that do nothing go to avisos.
ConfiguracaoDoServico LerConfiguracao(const std::string& arquivo, std::vector<std::string>& avisos);

// Checks, camera by camera, that the H.264 encoder and the container accept
// the size, bit rate and extension, and that the camera's mode is one this
// build records. Throws ErroDeConfiguracao naming the line at fault.
void ValidarCodificacao(const ConfiguracaoDoServico& configuracao);
