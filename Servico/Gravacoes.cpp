/*
 * Builds the JSON the API returns about a camera and its recordings. An instant whose epoch count
 * is zero stands for none and is written as null. JsonDasGravacoes lists every file whole. It
 * clips each file to [de, ate) and merges those whose frames join within kJuncao into spans, then
 * derives the gaps between consecutive spans.
 */
#include "Gravacoes.h"

#include "Caminhos.h"
#include "NomesGravados.h"

#include <algorithm>

namespace {

// Files whose frames join within this are one span: the next file's first
// frame follows the last one of the one before.
constexpr std::chrono::milliseconds kJuncao{500};

nlohmann::json TextoOuNulo(Instante instante)
{
    if (instante.time_since_epoch().count() == 0) return nullptr;
    return TextoDoInstante(instante);
}

}  // namespace

const char* NomeDoEstado(const EstadoDaCamera& c)
{
    // A camera that is recording counts as gravando even if perdida is set.
    if (c.gravando) return "gravando";
    return c.perdida ? "perdida" : "sem_gravar";
}

nlohmann::json JsonDaCamera(const EstadoDaCamera& c, Instante agora)
{
    // When no frame has come yet, segundosSemQuadro is null. Otherwise it is clamped at 0, so a
    // last frame stamped after agora never gives a negative age.
    const bool algumQuadro = c.ultimoQuadro.time_since_epoch().count() != 0;
    return {
        {"indice", c.indice},
        {"nome", c.nome},
        {"fonte", c.fonte},
        {"estado", NomeDoEstado(c)},
        {"perdidaDesde", c.perdida ? TextoOuNulo(c.perdidaDesde) : nlohmann::json(nullptr)},
        {"ultimoQuadro", TextoOuNulo(c.ultimoQuadro)},
        {"segundosSemQuadro",
         algumQuadro ? nlohmann::json(std::max(0.0, std::chrono::duration<double>(agora - c.ultimoQuadro).count()))
                     : nullptr},
        {"quadrosPorSegundo", c.quadrosPorSegundo},
        {"quadrosGravados", c.quadrosGravados},
        {"quadrosPerdidos", c.quadrosPerdidos},
        {"reconexoes", c.reconexoes},
        {"arquivosGravados", c.arquivos},
        {"bytesGravados", c.bytes},
        {"arquivo", c.arquivo.empty() ? nlohmann::json(nullptr)
                                      : nlohmann::json(std::filesystem::path(c.arquivo).lexically_normal().string())},
    };
}

std::optional<Gravacao> GravacaoEmCurso(const EstadoDaCamera& c)
{
    // With no file, or a path LerCaminhoGravado cannot read, there is no recording in progress.
    if (c.arquivo.empty()) return std::nullopt;
    const auto nome = LerCaminhoGravado(c.arquivo);
    if (!nome) return std::nullopt;
    // The last frame lasts one period of the measured rate.
    const auto periodo = c.quadrosPorSegundo > 0
                             ? std::chrono::microseconds(static_cast<int64_t>(1e6 / c.quadrosPorSegundo))
                             : std::chrono::microseconds(40000);
    // At 25 frames per second the period is 40000 µs; an unknown rate falls back to the same 40
    // ms. The max keeps the end from preceding the start, for instance before any frame, when
    // ultimoQuadro is zero.
    return Gravacao{*nome, c.arquivo, c.inicioDoArquivo, std::max(c.ultimoQuadro + periodo, c.inicioDoArquivo)};
}

nlohmann::json JsonDasGravacoes(int camera, const std::vector<Gravacao>& gravacoes, Instante de, Instante ate)
{
    nlohmann::json arquivos = nlohmann::json::array();
    nlohmann::json trechos = nlohmann::json::array();
    nlohmann::json lacunas = nlohmann::json::array();
    std::vector<std::pair<Instante, Instante>> spans;
    for (const auto& g : gravacoes) {
        const auto& n = g.nome;
        const std::string minuto = DoisDigitos(n.hora) + "-" + NomeDoMinuto(n.minuto, n.sufixo);
        const std::string data = std::to_string(n.ano) + "-" + DoisDigitos(n.mes) + "-" + DoisDigitos(n.dia);
        arquivos.push_back({{"arquivo", g.caminho.lexically_normal().string()},
                            {"inicio", TextoDoInstante(g.inicio)},
                            {"fim", TextoDoInstante(g.fim)},
                            {"endereco", "/api/cameras/" + std::to_string(camera) + "/arquivos/" + data + "/" + minuto}});
        // A file entirely outside the range still appears in arquivos but adds no span.
        const Instante inicio = std::max(g.inicio, de), fim = std::min(g.fim, ate);
        if (fim <= inicio) continue;
        // This relies on the recordings coming in frame order. If a span ends at 10:00:05.000, a
        // file starting at 05.300 extends it. One starting at 06.000 opens a new span and leaves
        // the gap 05.000–06.000.
        if (!spans.empty() && inicio <= spans.back().second + kJuncao)
            spans.back().second = std::max(spans.back().second, fim);
        else
            spans.emplace_back(inicio, fim);
    }
    for (size_t i = 0; i < spans.size(); ++i) {
        trechos.push_back({{"inicio", TextoDoInstante(spans[i].first)}, {"fim", TextoDoInstante(spans[i].second)}});
        // Gaps lie only between spans: none is reported before the first span or after the last,
        // even when the range extends past them.
        if (i > 0)
            lacunas.push_back(
                {{"inicio", TextoDoInstante(spans[i - 1].second)}, {"fim", TextoDoInstante(spans[i].first)}});
    }
    return {{"camera", camera},
            {"inicio", TextoDoInstante(de)},
            {"fim", TextoDoInstante(ate)},
            {"trechos", trechos},
            {"lacunas", lacunas},
            {"arquivos", arquivos}};
}
