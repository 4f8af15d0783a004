// The retention index: the walk that builds it and the files the service adds.
#include "Retencao.h"

#include "NomesGravados.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Calls visitar(path, name) for each folder (not a link to one) in pasta.
template <typename F>
void ParaCadaPasta(const fs::path& pasta, F&& visitar)
{
    // An error opening or advancing the listing ends the walk quietly, so an unreadable folder
    // yields no entries.
    std::error_code erro;
    for (fs::directory_iterator it(pasta, erro), fim; !erro && it != fim; it.increment(erro)) {
        std::error_code tipo;
        // The symlink test comes first so that a link to a folder is skipped instead of followed.
        if (it->is_symlink(tipo) || !it->is_directory(tipo)) continue;
        const std::string& caminho = it->path().native();
        // The name is the part of the path after its last '/'.
        visitar(it->path(), std::string_view(caminho).substr(caminho.rfind('/') + 1));
    }
}

// Calls visitar(name) for each regular file (not a link to one) in pasta.
template <typename F>
void ParaCadaArquivo(const fs::path& pasta, F&& visitar)
{
    std::error_code erro;
    for (fs::directory_iterator it(pasta, erro), fim; !erro && it != fim; it.increment(erro)) {
        std::error_code tipo;
        if (it->is_symlink(tipo) || !it->is_regular_file(tipo)) continue;
        const std::string& caminho = it->path().native();
        visitar(std::string_view(caminho).substr(caminho.rfind('/') + 1));
    }
}

}  // namespace

Retencao::Retencao(fs::path pasta, Regras regras)
    : pasta_(std::move(pasta)), raiz_((pasta_ / "output/").native()), regras_(regras)
{
}

// Maps an extension's text to its index in extensoes_, reusing the index of a text seen before.
// The mutex makes this usable from Converter and from a walk. The table holds at most 256 kinds,
// indices 0 to 255; a further new kind is refused.
bool Retencao::Extensao(std::string_view texto, uint8_t& indice)
{
    std::lock_guard trava(extensoesMutex_);
    const auto it = std::find(extensoes_.begin(), extensoes_.end(), texto);
    if (it != extensoes_.end()) {
        indice = static_cast<uint8_t>(it - extensoes_.begin());
        return true;
    }
    if (extensoes_.size() > UINT8_MAX) return false;  // more kinds than any configuration writes
    indice = static_cast<uint8_t>(extensoes_.size());
    extensoes_.emplace_back(texto);
    return true;
}

// Fails when the path is not in the recorder's form, when its minute yields no instant, or when no
// extension index is left. The 0 in the entry is filled by Extensao.
bool Retencao::Converter(const fs::path& caminho, Entrada& entrada)
{
    const auto nome = LerCaminhoGravado(caminho);
    if (!nome) return false;
    const auto instante = InstanteDoMinuto(nome->ano, nome->mes, nome->dia, nome->hora, nome->minuto);
    if (!instante) return false;
    entrada = Entrada{*instante, nome->camera, nome->sufixo, nome->ano, nome->mes, nome->dia,
                      nome->hora, nome->minuto, 0, nome->foto};
    return Extensao(nome->extensao, entrada.extensao);
}

void Retencao::IndexarCamera(const fs::path& pasta, bool foto, uint32_t camera, std::vector<Entrada>& achados)
{
    // A single entry is reused down the tree: each level overwrites its own field, so at a file e
    // already holds the camera, year, month, day and hour of the folders above it.
    Entrada e{};
    e.foto = foto;
    e.camera = camera;
    std::string ultimaExtensao;
    uint8_t ultimoIndice = 0;
    ParaCadaPasta(pasta, [&](const fs::path& ano, std::string_view nomeAno) {
        if (!LerAno(nomeAno, e.ano)) return;
        ParaCadaPasta(ano, [&](const fs::path& mes, std::string_view nomeMes) {
            if (!LerMes(nomeMes, e.mes)) return;
            ParaCadaPasta(mes, [&](const fs::path& dia, std::string_view nomeDia) {
                if (!LerDia(nomeDia, e.dia)) return;
                ParaCadaPasta(dia, [&](const fs::path& hora, std::string_view nomeHora) {
                    // Checked at each hour folder, so an interruption ends the walk within one
                    // hour's files.
                    if (interromper_ || !LerHora(nomeHora, e.hora)) return;
                    ParaCadaArquivo(hora, [&](std::string_view nome) {
                        std::string_view extensao;
                        if (!LerNomeDoArquivo(nome, foto, e.minuto, e.sufixo, extensao)) return;
                        const auto instante = InstanteDoMinuto(e.ano, e.mes, e.dia, e.hora, e.minuto);
                        if (!instante) return;
                        e.instante = *instante;
                        // Files in a row usually share an extension, so the locked lookup runs
                        // only when it changes. The cache is updated only after the lookup
                        // succeeds.
                        if (ultimaExtensao.empty() || extensao != ultimaExtensao) {
                            if (!Extensao(extensao, ultimoIndice)) return;
                            ultimaExtensao = extensao;
                        }
                        e.extensao = ultimoIndice;
                        achados.push_back(e);
                    });
                });
            });
        });
    });
}

// The walk fills a local vector under varredura_. An interrupted walk returns before touching
// indice_, which keeps its previous contents.
void Retencao::Indexar()
{
    std::lock_guard vez(varredura_);
    std::vector<Entrada> achados;
    for (bool foto : {false, true}) {
        ParaCadaPasta(pasta_ / "output" / (foto ? "foto" : "video"),
                      [&](const fs::path& pasta, std::string_view nome) {
                          uint32_t camera;
                          if (LerPastaDaCamera(nome, camera)) IndexarCamera(pasta, foto, camera, achados);
                      });
    }
    if (interromper_) return;
    std::sort(achados.begin(), achados.end());
    indice_ = std::move(achados);
    // Entries before inicio_ are not counted by Indexados; a fresh index starts with all of them
    // counted.
    inicio_ = 0;
}

// The path is parsed before the lock is taken. The entry waits in novos_ until Incorporar merges
// it into indice_.
bool Retencao::Adicionar(const fs::path& caminho)
{
    Entrada entrada;
    if (!Converter(caminho, entrada)) return false;
    std::lock_guard trava(novosMutex_);
    novos_.push_back(entrada);
    return true;
}

bool Retencao::EmUso(const fs::path& caminho, bool emUso)
{
    Entrada entrada;
    if (!Converter(caminho, entrada)) return false;
    std::lock_guard trava(emUsoMutex_);
    // Each release removes only the first mark that Cobre matches, so a file marked twice needs
    // two releases. Releasing an unmarked file still returns true.
    if (emUso) {
        emUso_.push_back(entrada);
    } else if (const auto it = std::find_if(emUso_.begin(), emUso_.end(),
                                            [&](const Entrada& marca) { return Cobre(marca, entrada); });
               it != emUso_.end()) {
        emUso_.erase(it);
    }
    return true;
}

void Retencao::Incorporar()
{
    std::vector<Entrada> chegados;
    {
        // The swap empties novos_ while holding its lock only briefly; the sort and merge run
        // outside it.
        std::lock_guard trava(novosMutex_);
        chegados.swap(novos_);
    }
    if (chegados.empty()) return;
    std::sort(chegados.begin(), chegados.end());
    // Files usually arrive newer than everything in the index and go at its
    // end; an older one is merged in with the part of the index it overlaps.
    // The entry before that part may equal the first arrival.
    const auto comeco = indice_.begin() + static_cast<std::ptrdiff_t>(inicio_);
    // Only entries from inicio_ on are searched. Example: minutes [10,11,12] with arrivals
    // [12,13]: upper_bound of 12 is the end, stepping back gives position 2. The merge of [12 |
    // 12,13] gives [10,11,12,12,13], and unique leaves [10,11,12,13].
    auto desde = std::upper_bound(comeco, indice_.end(), chegados.front());
    if (desde != comeco) --desde;
    // Kept as offsets because the insert below may reallocate indice_ and invalidate iterators.
    const auto posicao = desde - indice_.begin();
    const auto meio = static_cast<std::ptrdiff_t>(indice_.size());
    indice_.insert(indice_.end(), chegados.begin(), chegados.end());
    std::inplace_merge(indice_.begin() + posicao, indice_.begin() + meio, indice_.end());
    indice_.erase(std::unique(indice_.begin() + posicao, indice_.end()), indice_.end());
}

std::size_t Retencao::Indexados() const
{
    // scoped_lock takes both mutexes without risk of deadlock against another thread taking them
    // in the other order. The count includes arrivals not yet merged.
    std::scoped_lock trava(varredura_, novosMutex_);
    return indice_.size() - inicio_ + novos_.size();
}
