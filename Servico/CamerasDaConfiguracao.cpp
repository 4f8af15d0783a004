/*
 * Reads camera keys from the settings file into a CameraDoServico, checks NOME for control
 * characters and UTF-8, and, once every camera is read, names the unnamed ones and rejects
 * repeated names. Bad values are reported through leitor.Falhar with the line that holds them.
 */
#include "CamerasDaConfiguracao.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <map>

// Returns false for a key that is not a camera key, leaving it to the caller.
bool LerChaveDaCamera(const Leitor& leitor, int linha, const std::string& chave, const std::string& valor,
                      CameraDoServico& camera)
{
    if (chave == "LEGENDA") {
        camera.legenda = valor;
    } else if (chave == "LARGURA") {
        camera.largura = leitor.Numero(linha, chave, valor, 0, INT_MAX);
        camera.linhaLargura = linha;
    } else if (chave == "ALTURA") {
        camera.altura = leitor.Numero(linha, chave, valor, 0, INT_MAX);
        camera.linhaAltura = linha;
    } else if (chave == "TAXA") {
        camera.taxa = leitor.Numero(linha, chave, valor, 0, INT_MAX);
        camera.linhaTaxa = linha;
    } else if (chave == "QUADROS_POR_SEGUNDO") {
        // Unlike the other numbers, capped at 240.
        camera.quadrosPorSegundo = leitor.Numero(linha, chave, valor, 0, 240);
    } else if (chave == "GRAVACAO") {
        if (valor != "recodificar" && valor != "copia")
            leitor.Falhar(linha, "GRAVACAO deve ser recodificar ou copia: " + valor);
        camera.gravacao = valor == "copia" ? ModoDeGravacao::copia : ModoDeGravacao::recodificar;
        camera.linhaGravacao = linha;
    } else {
        return false;
    }
    return true;
}

void LerNome(const Leitor& leitor, int linha, const std::string& valor, CameraDoServico& camera)
{
    if (valor.empty()) leitor.Falhar(linha, "NOME vazio");
    // Rejects bytes below 0x20 and DEL; bytes of 0x80 and up pass here and are judged by the UTF-8
    // check below.
    for (const unsigned char c : valor)
        if (c < 0x20 || c == 0x7f) leitor.Falhar(linha, "NOME com caractere de controle: " + valor);
    // The HTTP side's JSON takes UTF-8 only.
    try {
        (void)nlohmann::json(valor).dump();
    } catch (const nlohmann::json::exception&) {
        leitor.Falhar(linha, "NOME deve estar em UTF-8 (o arquivo foi salvo em outra codificacao?)");
    }
    camera.nome = valor;
    camera.linhaNome = linha;
}

void NomearCameras(const Leitor& leitor, std::vector<CameraDoServico>& cameras)
{
    std::map<std::string, size_t> usados;
    for (size_t i = 0; i < cameras.size(); ++i) {
        auto& camera = cameras[i];
        // For example, the third camera with no NOME becomes Cam2, which still clashes with an
        // explicit NOME of Cam2 further on.
        if (camera.nome.empty()) camera.nome = "Cam" + std::to_string(i);
        // emplace keeps the first camera's index for the name, so a repeat is always reported
        // against the earliest camera.
        const auto [anterior, novo] = usados.emplace(camera.nome, i);
        if (!novo) {
            const auto& outra = cameras[anterior->second];
            // Points at the NOME line when there is one, else at the camera's own line.
            leitor.Falhar(camera.linhaNome ? camera.linhaNome : camera.linha,
                          "nome de camera repetido: " + camera.nome + " (o da camera " +
                              std::to_string(anterior->second) + ", linha " +
                              std::to_string(outra.linhaNome ? outra.linhaNome : outra.linha) + ")");
        }
    }
}
