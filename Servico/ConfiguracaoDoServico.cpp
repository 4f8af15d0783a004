#include "ConfiguracaoDoServico.h"

#include "ConfiguracaoDoCodificador.h"
#include "EnderecoWeb.h"
#include "EscritorVideo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>

#include <unistd.h>

namespace {

std::string Aparar(const std::string& texto)
{
    const auto inicio = texto.find_first_not_of(" \t\r\n\f\v");
    if (inicio == std::string::npos) return {};
    const auto fim = texto.find_last_not_of(" \t\r\n\f\v");
    return texto.substr(inicio, fim - inicio + 1);
}

// A value may stand between double or single quotes.
std::string SemAspas(const std::string& valor)
{
    if (valor.size() >= 2 && (valor.front() == '"' || valor.front() == '\'') && valor.back() == valor.front())
        return valor.substr(1, valor.size() - 2);
    return valor;
}

class Leitor {
public:
    explicit Leitor(const std::string& arquivo) : arquivo_(arquivo) {}

    [[noreturn]] void Falhar(int linha, const std::string& texto) const
    {
        throw ErroDeConfiguracao(arquivo_ + (linha ? ":" + std::to_string(linha) : "") + ": " + texto);
    }

    // A whole decimal number from minimo to maximo, nothing else on the line.
    int Numero(int linha, const std::string& chave, const std::string& valor, long minimo, long maximo) const
    {
        errno = 0;
        char* fim = nullptr;
        const long numero = std::strtol(valor.c_str(), &fim, 10);
        const bool soDigitos = !valor.empty() && valor.find_first_not_of("0123456789") == std::string::npos;
        if (!soDigitos || *fim != '\0' || errno == ERANGE || numero < minimo || numero > maximo)
            Falhar(linha, chave + " deve ser um inteiro de " + std::to_string(minimo) + " a " +
                              std::to_string(maximo) + ": " + valor);
        return static_cast<int>(numero);
    }

private:
    std::string arquivo_;
};

}  // namespace

ConfiguracaoDoServico LerConfiguracao(const std::string& arquivo, std::vector<std::string>& avisos)
{
    const Leitor leitor(arquivo);
    std::ifstream entrada(arquivo);
    if (!entrada) leitor.Falhar(0, "nao foi possivel ler o arquivo");

    ConfiguracaoDoServico c;
    c.arquivo = arquivo;
    std::map<std::string, int> linhas;  // of the HTTP side's keys
    std::string texto;
    for (int linha = 1; std::getline(entrada, texto); ++linha) {
        texto = Aparar(texto);
        if (texto.empty() || texto[0] == '#') continue;
        const auto igual = texto.find('=');
        if (igual == std::string::npos) leitor.Falhar(linha, "falta '=' em: " + texto);
        const std::string chave = Aparar(texto.substr(0, igual));
        const std::string valor = SemAspas(Aparar(texto.substr(igual + 1)));

        if (chave == "LEGENDA") {
            c.legenda = valor;
        } else if (chave == "LARGURA") {
            c.largura = leitor.Numero(linha, chave, valor, 0, INT_MAX);
            c.linhaLargura = linha;
        } else if (chave == "ALTURA") {
            c.altura = leitor.Numero(linha, chave, valor, 0, INT_MAX);
            c.linhaAltura = linha;
        } else if (chave == "TAXA") {
            c.taxa = leitor.Numero(linha, chave, valor, 0, INT_MAX);
            c.linhaTaxa = linha;
        } else if (chave == "EXTENSAO") {
            c.extensao = valor;
            c.linhaExtensao = linha;
        } else if (chave == "FONTE") {
            if (valor.empty()) leitor.Falhar(linha, "FONTE vazia");
            c.fontes.push_back(valor);
        } else if (chave == "ESPERA_APOS_FALHA") {
            c.esperaAposFalha = leitor.Numero(linha, chave, valor, 1, 30);
        } else if (chave == "REGISTRO") {
            if (valor != "0" && valor != "1") leitor.Falhar(linha, "REGISTRO deve ser 0 ou 1: " + valor);
            c.registro = valor == "1";
        } else if (chave == "DIAS_DE_RETENCAO") {
            c.diasDeRetencao = leitor.Numero(linha, chave, valor, 0, 36500);
        } else if (chave == "ESPACO_LIVRE_MINIMO") {
            c.espacoLivreMinimo = leitor.Numero(linha, chave, valor, 0, 90);
        } else if (chave == "ENDERECO_WEB") {
            if (!valor.empty() && !LerEnderecoWeb(valor))
                leitor.Falhar(linha, "ENDERECO_WEB deve ser IP:porta ([IPv6]:porta), porta de 1 a 65535: " + valor);
            c.enderecoWeb = valor;
            linhas["ENDERECO_WEB"] = linha;
        } else if (chave == "USUARIO_WEB") {
            if (valor.empty() || valor.find(':') != std::string::npos)
                leitor.Falhar(linha, "USUARIO_WEB nao pode ser vazio nem ter ':'");
            c.usuarioWeb = valor;
            linhas["USUARIO_WEB"] = linha;
        } else if (chave == "SENHA_WEB") {
            // Only a hash: a password in clear never sits in the file.
            if (!HashDeSenha(valor))
                leitor.Falhar(linha, "SENHA_WEB deve ser um hash de crypt(3), como o de 'openssl passwd -6' "
                                     "ou 'mkpasswd', nunca a senha em claro");
            c.senhaWeb = valor;
            linhas["SENHA_WEB"] = linha;
        } else if (chave == "CERTIFICADO_WEB" || chave == "CHAVE_WEB") {
            if (valor.empty() || ::access(valor.c_str(), R_OK) != 0)
                leitor.Falhar(linha, chave + ": nao foi possivel ler " + valor);
            (chave == "CERTIFICADO_WEB" ? c.certificadoWeb : c.chaveWeb) = valor;
            linhas[chave] = linha;
        } else if (chave == "PROGRAMA") {
            avisos.push_back(arquivo + ":" + std::to_string(linha) +
                             ": PROGRAMA nao e mais usado: o servico grava no proprio processo");
        } else {
            leitor.Falhar(linha, "chave desconhecida: " + chave);
        }
    }
    if (c.fontes.empty()) leitor.Falhar(0, "nenhuma camera (FONTE=...) configurada");
    // The keys of the HTTP side that only make sense together.
    const auto par = [&](const char* a, const char* b) {
        if (linhas.count(a) != linhas.count(b))
            leitor.Falhar(linhas.count(a) ? linhas[a] : linhas[b],
                          std::string(a) + " e " + b + " devem ser dados juntos");
    };
    par("USUARIO_WEB", "SENHA_WEB");
    par("CERTIFICADO_WEB", "CHAVE_WEB");
    const auto endereco = LerEnderecoWeb(c.enderecoWeb);
    if (endereco && !endereco->loopback && c.senhaWeb.empty())
        leitor.Falhar(linhas["ENDERECO_WEB"], "ENDERECO_WEB " + c.enderecoWeb +
                                                  " aceita conexoes de fora desta maquina: defina USUARIO_WEB e "
                                                  "SENHA_WEB");
    return c;
}

void ValidarCodificacao(const ConfiguracaoDoServico& c)
{
    ParametrosDoEscritor parametros;
    parametros.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
    parametros.largura = c.largura;
    parametros.altura = c.altura;
    parametros.taxaDeBits = c.taxa;
    try {
        ValidarEscritor(parametros, c.extensao);
    } catch (const std::invalid_argument& e) {
        const std::string motivo = e.what();
        // The extension, or else the size (the later of its two lines).
        const int linha = motivo.rfind("formato de video", 0) == 0 ? c.linhaExtensao
                                                                    : std::max(c.linhaLargura, c.linhaAltura);
        throw ErroDeConfiguracao(c.arquivo + (linha ? ":" + std::to_string(linha) : "") + ": " + motivo);
    }
}
