/*
 * Reads the service's configuration text into a ConfiguracaoDoServico and checks it, reporting
 * each problem with its line through the Leitor. Keys for the whole service and shared camera keys
 * come before the first [camera]. Cameras are given either as FONTE= lines outside sections or as
 * [camera] sections, never both. After the loop, cameras take the shared keys and are named,
 * paired HTTP keys are checked, and an address open to other machines requires a password.
 * ValidarCodificacao is a separate, later step: it opens the H.264 encoder for each distinct size
 * and bit rate and throws ErroDeConfiguracao with the file and line.
 */
#include "ConfiguracaoDoServico.h"

#include "CamerasDaConfiguracao.h"
#include "ConfiguracaoDoCodificador.h"
#include "EnderecoWeb.h"
#include "EscritorVideo.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include <unistd.h>

namespace {

// The keys of the service as a whole: only before the first [camera].
const std::set<std::string> kChavesDoServico{
    "EXTENSAO",    "ESPERA_APOS_FALHA", "REGISTRO",        "DIAS_DE_RETENCAO", "ESPACO_LIVRE_MINIMO", "ENDERECO_WEB",
    "USUARIO_WEB", "SENHA_WEB",         "CERTIFICADO_WEB", "CHAVE_WEB",        "PROGRAMA"};

}  // namespace

ConfiguracaoDoServico LerConfiguracao(const std::string& arquivo, std::vector<std::string>& avisos)
{
    const Leitor leitor(arquivo);
    std::ifstream entrada(arquivo);
    if (!entrada) leitor.Falhar(0, "nao foi possivel ler o arquivo");

    ConfiguracaoDoServico c;
    c.arquivo = arquivo;
    // Keeps the lines of HTTP keys, so the checks after the loop can name the line at fault.
    std::map<std::string, int> linhas;  // of the HTTP side's keys
    // The shared camera keys, the cameras of FONTE= lines outside any
    // section, and those of the [camera] sections with the lines of the keys
    // the one being read has set.
    CameraDoServico padrao;
    std::vector<CameraDoServico> planas;
    std::vector<CameraDoServico> secoes;
    std::map<std::string, int> chavesDaSecao;
    // Called when a new section starts and once at the end, so that every section, the last
    // included, has a FONTE.
    const auto fecharSecao = [&] {
        if (!secoes.empty() && secoes.back().fonte.empty())
            leitor.Falhar(secoes.back().linha, "secao [camera] sem FONTE");
    };
    std::string texto;
    for (int linha = 1; std::getline(entrada, texto); ++linha) {
        // Lines are trimmed first, so a '#' comment or a section may be indented. Only a line that
        // begins with '#' is a comment.
        texto = Aparar(texto);
        if (texto.empty() || texto[0] == '#') continue;
        if (texto[0] == '[') {
            if (texto.back() != ']') leitor.Falhar(linha, "secao malformada: " + texto);
            // The text inside the brackets is trimmed, so "[ camera ]" is also accepted.
            const std::string secao = Aparar(texto.substr(1, texto.size() - 2));
            if (secao != "camera")
                leitor.Falhar(linha, "secao desconhecida: [" + secao + "] (cada camera comeca com [camera])");
            // The cameras are all of one kind, so that their order (and their
            // folders) is plain to see.
            if (!planas.empty())
                leitor.Falhar(linha, "[camera] nao se mistura com FONTE fora de secao (linha " +
                                         std::to_string(planas.front().linha) +
                                         "): ponha cada camera em sua secao [camera]");
            fecharSecao();
            // A section starts as a copy of padrao. After the first section no key reaches padrao,
            // so the copy already holds every shared key.
            secoes.push_back(padrao);
            secoes.back().linha = linha;
            // Duplicates are tracked per section, so the same key may appear once in each section.
            chavesDaSecao.clear();
            continue;
        }
        // Only the first '=' splits the line, so a value may itself contain '='.
        const auto igual = texto.find('=');
        if (igual == std::string::npos) leitor.Falhar(linha, "falta '=' em: " + texto);
        const std::string chave = Aparar(texto.substr(0, igual));
        const std::string valor = SemAspas(Aparar(texto.substr(igual + 1)));

        if (!secoes.empty()) {
            // Every key after a [camera] belongs to that camera, once.
            CameraDoServico& camera = secoes.back();
            if (kChavesDoServico.count(chave))
                leitor.Falhar(linha, chave + " vale para o servico todo: escreva-a antes da primeira secao [camera]");
            // When the key is already present, emplace returns the earlier line, which is named in
            // the message.
            const auto [anterior, nova] = chavesDaSecao.emplace(chave, linha);
            if (!nova)
                leitor.Falhar(linha, chave + " repetida nesta secao [camera] (linha " +
                                         std::to_string(anterior->second) + "): falta um [camera]?");
            if (chave == "NOME") {
                LerNome(leitor, linha, valor, camera);
            } else if (chave == "FONTE") {
                if (valor.empty()) leitor.Falhar(linha, "FONTE vazia");
                camera.fonte = valor;
            } else if (!LerChaveDaCamera(leitor, linha, chave, valor, camera)) {
                leitor.Falhar(linha, "chave desconhecida: " + chave);
            }
            continue;
        }

        // Shared camera keys are tried first, so a key that LerChaveDaCamera knows never reaches
        // the branches below.
        if (LerChaveDaCamera(leitor, linha, chave, valor, padrao)) continue;
        if (chave == "EXTENSAO") {
            c.extensao = valor;
            c.linhaExtensao = linha;
        } else if (chave == "FONTE") {
            if (valor.empty()) leitor.Falhar(linha, "FONTE vazia");
            CameraDoServico camera;
            camera.fonte = valor;
            camera.linha = linha;
            planas.push_back(camera);
        } else if (chave == "NOME") {
            leitor.Falhar(linha, "NOME so vale numa secao [camera]");
        } else if (chave == "ESPERA_APOS_FALHA") {
            // The value must lie between 1 and 30, checked by Leitor::Numero.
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
            // access checks that this process can read the file at load time.
            if (valor.empty() || ::access(valor.c_str(), R_OK) != 0)
                leitor.Falhar(linha, chave + ": nao foi possivel ler " + valor);
            (chave == "CERTIFICADO_WEB" ? c.certificadoWeb : c.chaveWeb) = valor;
            linhas[chave] = linha;
        } else if (chave == "PROGRAMA") {
            // The key is accepted and ignored, with a warning that carries the file and line.
            avisos.push_back(arquivo + ":" + std::to_string(linha) +
                             ": PROGRAMA nao e mais usado: o servico grava no proprio processo");
        } else {
            leitor.Falhar(linha, "chave desconhecida: " + chave);
        }
    }
    fecharSecao();
    // FONTE= lines take the shared keys, wherever these stand in the file.
    for (const auto& plana : planas) {
        c.cameras.push_back(padrao);
        c.cameras.back().fonte = plana.fonte;
        c.cameras.back().linha = plana.linha;
    }
    for (auto& secao : secoes) c.cameras.push_back(std::move(secao));
    if (c.cameras.empty()) leitor.Falhar(0, "nenhuma camera (FONTE=...) configurada");
    NomearCameras(leitor, c.cameras);
    // The keys of the HTTP side that only make sense together.
    const auto par = [&](const char* a, const char* b) {
        if (linhas.count(a) != linhas.count(b))
            leitor.Falhar(linhas.count(a) ? linhas[a] : linhas[b],
                          std::string(a) + " e " + b + " devem ser dados juntos");
    };
    par("USUARIO_WEB", "SENHA_WEB");
    par("CERTIFICADO_WEB", "CHAVE_WEB");
    const auto endereco = LerEnderecoWeb(c.enderecoWeb);
    // An address that is not loopback needs SENHA_WEB, which the pair check has already tied to
    // USUARIO_WEB.
    if (endereco && !endereco->loopback && c.senhaWeb.empty())
        leitor.Falhar(linhas["ENDERECO_WEB"], "ENDERECO_WEB " + c.enderecoWeb +
                                                  " aceita conexoes de fora desta maquina: defina USUARIO_WEB e "
                                                  "SENHA_WEB");
    return c;
}

void ValidarCodificacao(const ConfiguracaoDoServico& c)
{
    const auto falhar = [&c](int linha, const std::string& motivo) {
        throw ErroDeConfiguracao(c.arquivo + (linha ? ":" + std::to_string(linha) : "") + ": " + motivo);
    };
    // Each size and bit rate once: opening the encoder takes a while.
    std::set<std::tuple<int, int, int>> validados;
    for (const auto& camera : c.cameras) {
        // A camera recorded by copy has no encoder: only the container
        // matters, and it is the one every camera shares.
        if (camera.gravacao == ModoDeGravacao::copia) {
            // Every copy camera checks the same shared extension, so it fails the same way at
            // c.linhaExtensao for each of them.
            if (!FormatoDoArquivo(c.extensao)) falhar(c.linhaExtensao, "formato de video desconhecido: " + c.extensao);
            continue;
        }
        // second is false when this triple was already validated.
        if (!validados.emplace(camera.largura, camera.altura, camera.taxa).second) continue;
        ParametrosDoEscritor parametros;
        parametros.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
        parametros.largura = camera.largura;
        parametros.altura = camera.altura;
        parametros.taxaDeBits = camera.taxa;
        try {
            ValidarEscritor(parametros, c.extensao);
        } catch (const std::invalid_argument& e) {
            const std::string motivo = e.what();
            // The extension, or else the size (the later of its two lines).
            falhar(motivo.rfind("formato de video", 0) == 0 ? c.linhaExtensao
                                                             : std::max(camera.linhaLargura, camera.linhaAltura),
                   motivo);
        }
    }
}
