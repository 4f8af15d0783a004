// The service's settings file: KEY=value lines, read without executing
// anything, every value checked before any camera starts.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

struct ConfiguracaoDoServico {
    std::string arquivo;  // where the settings were read from
    std::string legenda = "CorvaneV3";
    int largura = 640;
    int altura = 480;
    int taxa = 1000000;
    std::string extensao = "mp4";
    std::vector<std::string> fontes;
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

    // Line of each key in the file (0 when the default holds), for messages
    // about values that only the encoder can judge.
    int linhaLargura = 0;
    int linhaAltura = 0;
    int linhaTaxa = 0;
    int linhaExtensao = 0;
};

// A settings error: "file:line: what", or "file: what" when no line is at fault.
class ErroDeConfiguracao : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks the file: unknown keys, malformed numbers, values out of
// range, no camera. Throws ErroDeConfiguracao. Notes about keys that no
// longer do anything go to avisos.
ConfiguracaoDoServico LerConfiguracao(const std::string& arquivo, std::vector<std::string>& avisos);

// Checks that the H.264 encoder and the container accept the size, bit rate
// and extension. Throws ErroDeConfiguracao naming the line at fault.
void ValidarCodificacao(const ConfiguracaoDoServico& configuracao);
