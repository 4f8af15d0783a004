#include "ConfiguracaoDoServico.h"

#include "ConfiguracaoDoCodificador.h"
#include "EscritorVideo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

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
        } else if (chave == "PROGRAMA") {
            avisos.push_back(arquivo + ":" + std::to_string(linha) +
                             ": PROGRAMA nao e mais usado: o servico grava no proprio processo");
        } else {
            leitor.Falhar(linha, "chave desconhecida: " + chave);
        }
    }
    if (c.fontes.empty()) leitor.Falhar(0, "nenhuma camera (FONTE=...) configurada");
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
