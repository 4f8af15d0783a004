// The index of the recordings: what the cameras tell it, what retention takes
// out, and what the HTTP side asks.
#include "Catalogo.h"

#include <algorithm>
#include <limits>

namespace fs = std::filesystem;

namespace {

// A file's frames lie within a minute or so of the minute its name says; a
// clock stepped by hand can move them further, which a search this wide
// still finds for the common steps.
constexpr std::chrono::minutes kFolga{2};

// Rebuilds an Instante from the whole seconds since the epoch that a Chave keeps for the start of
// its minute.
Instante DoTempo(std::time_t t) { return Instante(std::chrono::seconds(t)); }

std::time_t Segundos(Instante instante)
{
    // Floors rather than truncates, so a fraction always rounds down: 90.7 s gives 90, and -0.5 s
    // gives -1 rather than 0.
    return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(instante).time_since_epoch().count());
}

// Predicate for std::partition_point over indice_, which is sorted by Chave with instante as its
// first field, so every entry of an earlier second lies before every later one.
bool AntesDe(const Catalogo::Chave& chave, std::time_t instante) { return chave.instante < instante; }

}  // namespace

Catalogo::Catalogo(fs::path pasta) : pasta_(std::move(pasta)) {}

// Gives each extension text a stable index into extensoes_, appending it the first time it is
// seen: "mp4" then "mkv" then "mp4" again yield 0, 1, 0. The index is what fits in Chave's
// one-byte extensao. The list has its own mutex because the walk and the cameras call this from
// different threads.
bool Catalogo::Extensao(std::string_view texto, uint8_t& indice)
{
    std::lock_guard trava(extensoesMutex_);
    const auto it = std::find(extensoes_.begin(), extensoes_.end(), texto);
    if (it != extensoes_.end()) {
        indice = static_cast<uint8_t>(it - extensoes_.begin());
        return true;
    }
    // With 256 kinds held, every index from 0 to 255 is taken, so a new text could not fit in
    // uint8_t and the name is refused.
    if (extensoes_.size() > UINT8_MAX) return false;  // more kinds than any configuration writes
    indice = static_cast<uint8_t>(extensoes_.size());
    extensoes_.emplace_back(texto);
    return true;
}

// Reads the name's parts with LerCaminhoGravado and the start of its local minute with
// InstanteDoMinuto. It returns false when the path is not one of the recorder's names or that
// minute does not exist on the clock.
bool Catalogo::Converter(const fs::path& caminho, Chave& chave)
{
    const auto nome = LerCaminhoGravado(caminho);
    if (!nome) return false;
    const auto instante = InstanteDoMinuto(nome->ano, nome->mes, nome->dia, nome->hora, nome->minuto);
    if (!instante) return false;
    // The 0 fills the extension slot, which Extensao sets next; chave is written even when that
    // call fails.
    chave = Chave{*instante, nome->camera, nome->sufixo, nome->ano, nome->mes, nome->dia,
                  nome->hora, nome->minuto, 0, nome->foto};
    return Extensao(nome->extensao, chave.extensao);
}

void Catalogo::Guardar(const Entrada& entrada)
{
    // lower_bound gives either the insertion point that keeps indice_ sorted or the entry with the
    // same key.
    const auto it = std::lower_bound(indice_.begin(), indice_.end(), entrada.chave,
                                     [](const Entrada& e, const Chave& c) { return e.chave < c; });
    // An equal key is replaced unless only the stored one has known instants. Known kept over
    // unknown new (Adicionar after Terminada) stays; unknown stored with known new is replaced;
    // both known means the newer wins.
    if (it == indice_.end() || it->chave != entrada.chave)
        indice_.insert(it, entrada);
    else if (it->duracao == kDesconhecida || entrada.duracao != kDesconhecida)
        *it = entrada;  // what a camera told is kept over what a walk found
}

// The path is converted before the lock is taken, so a name that is not the recorder's never
// touches marks_. Marks may repeat, one per EmUso(true). Unmarking removes only the first mark
// that covers the file, so a mark made for "x" is removed by unmarking "x-1". Unmarking a file no
// mark covers changes nothing and still returns true.
bool Catalogo::EmUso(const fs::path& caminho, bool emUso)
{
    Chave chave;
    if (!Converter(caminho, chave)) return false;
    std::lock_guard trava(marcasMutex_);
    if (emUso) {
        marcas_.push_back(chave);
    } else if (const auto it = std::find_if(marcas_.begin(), marcas_.end(),
                                            [&](const Chave& marca) { return Cobre(marca, chave); });
               it != marcas_.end()) {
        marcas_.erase(it);
    }
    return true;
}

bool Catalogo::Adicionar(const fs::path& caminho)
{
    Entrada entrada;
    // The entry goes in with duracao at kDesconhecida, so Guardar keeps any instants a camera
    // already gave for that key.
    if (!Converter(caminho, entrada.chave)) return false;
    std::lock_guard trava(mutex_);
    Guardar(entrada);
    return true;
}

// Both values are counts of Instante ticks, which Montar reads back as microseconds. At that unit,
// inicio may lie about 35 minutes either side of the minute's start, and the span must be under
// about 71 minutes. The limit is strictly below kDesconhecida so that a real span is never read as
// unknown.
bool Catalogo::ComInstantes(Entrada& entrada, Instante inicio, Instante fim)
{
    const auto desde = (inicio - DoTempo(entrada.chave.instante)).count();
    const auto duracao = (fim - inicio).count();
    if (desde < std::numeric_limits<int32_t>::min() || desde > std::numeric_limits<int32_t>::max() || duracao < 0 ||
        duracao >= kDesconhecida)
        return false;
    entrada.inicio = static_cast<int32_t>(desde);
    entrada.duracao = static_cast<uint32_t>(duracao);
    return true;
}

void Catalogo::Terminada(const fs::path& caminho, Instante inicio, Instante fim)
{
    Entrada entrada;
    // Photos have no instants to keep, so they are not stored here.
    if (!Converter(caminho, entrada.chave) || entrada.chave.foto) return;
    // The result is ignored: when the instants do not fit, the entry is still stored as unknown,
    // and Conhecer reads the file when it is asked for.
    ComInstantes(entrada, inicio, fim);
    std::lock_guard trava(mutex_);
    Guardar(entrada);
}

fs::path Catalogo::Caminho(const Chave& c) const
{
    std::string extensao;
    {
        std::lock_guard trava(extensoesMutex_);
        // c.extensao is an index that Extensao handed out. The text is copied so that the lock is
        // released before the path is built.
        extensao = extensoes_[c.extensao];
    }
    return "output/" + PastaDaHora(c.foto, c.camera, c.ano, c.mes, c.dia, c.hora) + "/" +
           NomeDoArquivo(c.minuto, c.sufixo, extensao);
}

Gravacao Catalogo::Montar(const Entrada& e) const
{
    const Chave& c = e.chave;
    Gravacao g;
    g.caminho = Caminho(c);
    {
        std::lock_guard trava(extensoesMutex_);
        g.nome = NomeGravado{c.foto, c.camera, c.ano, c.mes, c.dia, c.hora, c.minuto, c.sufixo,
                             extensoes_[c.extensao]};
    }
    // When the instants are unknown, inicio and fim stay at their default, and Conhecer fills them
    // from the file.
    if (e.duracao != kDesconhecida) {
        g.inicio = DoTempo(c.instante) + std::chrono::microseconds(e.inicio);
        g.fim = g.inicio + std::chrono::microseconds(e.duracao);
    }
    return g;
}

// Keys hold only the minute, and frames can start before or after it, so the scan is widened by
// kFolga on each side. For example, de 10:05:30 and ate 10:06:10 scan the minutes 10:04 through
// 10:08. Candidates are copied under the lock. Conhecer, which may read the disk, runs after the
// lock is released.
std::vector<Gravacao> Catalogo::Entre(int camera, Instante de, Instante ate)
{
    if (camera < 0) return {};
    std::vector<Entrada> candidatas;
    {
        std::lock_guard trava(mutex_);
        const std::time_t desde = Segundos(de - kFolga), limite = Segundos(ate + kFolga);
        for (auto it = std::partition_point(indice_.begin(), indice_.end(),
                                            [&](const Entrada& e) { return AntesDe(e.chave, desde); });
             it != indice_.end() && it->chave.instante <= limite; ++it)
            if (it->chave.camera == static_cast<uint32_t>(camera) && !it->chave.foto) candidatas.push_back(*it);
    }
    std::vector<Gravacao> achadas;
    for (const Entrada& e : candidatas) {
        // This is taken before Conhecer: Conhecer checks the disk only for entries whose instants
        // are unknown, so the check for known ones is done here. The !erro test keeps an entry
        // when the existence check itself fails.
        const bool conhecida = e.duracao != kDesconhecida;
        auto gravacao = Conhecer(e);
        if (!gravacao || gravacao->fim <= de || gravacao->inicio >= ate) continue;
        // Removed by hand: forgotten (Conhecer looked already for one it read).
        std::error_code erro;
        if (conhecida && !fs::exists(pasta_ / gravacao->caminho, erro) && !erro) {
            Esquecer(e.chave);
            continue;
        }
        achadas.push_back(std::move(*gravacao));
    }
    // Index order is minute, then camera and suffix. Answers are ordered by the actual first frame
    // instead.
    std::sort(achadas.begin(), achadas.end(),
              [](const Gravacao& a, const Gravacao& b) { return a.inicio < b.inicio; });
    return achadas;
}

std::optional<Gravacao> Catalogo::Arquivo(int camera, uint16_t ano, uint8_t mes, uint8_t dia, uint8_t hora,
                                          uint8_t minuto, uint32_t sufixo)
{
    const auto instante = InstanteDoMinuto(ano, mes, dia, hora, minuto);
    if (camera < 0 || !instante) return std::nullopt;
    std::optional<Entrada> achada;
    {
        std::lock_guard trava(mutex_);
        // Only the entries of that minute's start are scanned. The loop stops at the first one
        // that matches every part of the name.
        for (auto it = std::partition_point(indice_.begin(), indice_.end(),
                                            [&](const Entrada& e) { return AntesDe(e.chave, *instante); });
             it != indice_.end() && it->chave.instante == *instante && !achada; ++it) {
            const Chave& c = it->chave;
            if (c.camera == static_cast<uint32_t>(camera) && !c.foto && c.sufixo == sufixo && c.ano == ano &&
                c.mes == mes && c.dia == dia && c.hora == hora && c.minuto == minuto)
                achada = *it;
        }
    }
    if (!achada) return std::nullopt;
    return Conhecer(*achada);
}

std::size_t Catalogo::Indexados() const
{
    std::lock_guard trava(mutex_);
    return indice_.size();
}

// upper_bound returns the first key strictly greater than depois. A sweep can therefore go on
// after Esquecer has removed depois. The key is returned by value, so no lock stays held.
std::optional<Catalogo::Chave> Catalogo::Seguinte(const Chave* depois) const
{
    std::lock_guard trava(mutex_);
    const auto it = depois ? std::upper_bound(indice_.begin(), indice_.end(), *depois,
                                              [](const Chave& c, const Entrada& e) { return c < e.chave; })
                           : indice_.begin();
    if (it == indice_.end()) return std::nullopt;
    return it->chave;
}

void Catalogo::Esquecer(const Chave& chave)
{
    std::lock_guard trava(mutex_);
    const auto it = std::lower_bound(indice_.begin(), indice_.end(), chave,
                                     [](const Entrada& e, const Chave& c) { return e.chave < c; });
    // An absent key is left alone, so forgetting a file twice does nothing.
    if (it != indice_.end() && it->chave == chave) indice_.erase(it);
}

std::unique_lock<std::mutex> Catalogo::TravarMarcas()
{
    // The caller keeps the lock across Marcado or SobPastaMarcada and the removal. Those two take
    // it by reference without checking it.
    return std::unique_lock(marcasMutex_);
}

bool Catalogo::Cobre(const Chave& marca, const Chave& arquivo)
{
    // The file's key is given the mark's suffix, so every other field must match, instante,
    // camera, extension and tree included. A mark for suffix 0 covers files with suffix 0, 1, 2
    // and so on.
    Chave semSufixo = arquivo;
    semSufixo.sufixo = marca.sufixo;
    return marca == semSufixo;
}

bool Catalogo::Marcado(const Chave& arquivo, const std::unique_lock<std::mutex>&) const
{
    return std::any_of(marcas_.begin(), marcas_.end(), [&](const Chave& marca) { return Cobre(marca, arquivo); });
}

bool Catalogo::SobPastaMarcada(const Chave& h, int nivel, const std::unique_lock<std::mutex>&) const
{
    return std::any_of(marcas_.begin(), marcas_.end(), [&](const Chave& e) {
        // Each level up drops one more field: at nivel 2, a month folder, only foto, camera, year
        // and month are compared.
        return e.foto == h.foto && e.camera == h.camera && e.ano == h.ano && (nivel >= 3 || e.mes == h.mes) &&
               (nivel >= 2 || e.dia == h.dia) && (nivel >= 1 || e.hora == h.hora);
    });
}
