// The catalogue and the disk: the one walk of the tree at start, and the
// instants read from the files.
#include "Catalogo.h"

#include "Liberar.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The files whose instants are read at start: those of the last days.
constexpr int kDiasLidosAoIniciar = 7;

// Deleter for the unique_ptr. avformat_close_input takes a pointer to the pointer, so it is given
// this parameter's copy.
void FecharEntrada(AVFormatContext* contexto) noexcept { avformat_close_input(&contexto); }

// Same conversion as in Catalogo.cpp: whole seconds since the epoch to an Instante.
Instante DoTempo(std::time_t t) { return Instante(std::chrono::seconds(t)); }

// Calls visitar(path, name) for each folder (not a link to one) in pasta.
template <typename F>
void ParaCadaPasta(const fs::path& pasta, F&& visitar)
{
    // With the error_code overloads, a missing or unreadable folder yields no calls instead of
    // throwing. Iteration also stops at its first error.
    std::error_code erro;
    for (fs::directory_iterator it(pasta, erro), fim; !erro && it != fim; it.increment(erro)) {
        std::error_code tipo;
        // Links are skipped even when they point at a folder, so the walk stays inside the tree.
        if (it->is_symlink(tipo) || !it->is_directory(tipo)) continue;
        const std::string& caminho = it->path().native();
        // The name is the text after the last '/'. It is a view into the entry's path and lasts
        // only for this call.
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

std::string TextoUtc(Instante instante)
{
    // Floors to milliseconds, then floors to whole seconds for negative values too. With ms = -1,
    // -1/1000 is 0 minus 1, giving -1 s, and the millisecond part (-1 + 1000) % 1000 is 999, so
    // the text reads 1969-12-31T23:59:59.999Z.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(instante.time_since_epoch()).count();
    const std::time_t segundos = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0));
    std::tm t{};
    gmtime_r(&segundos, &t);
    char texto[80];
    std::snprintf(texto, sizeof texto, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>((ms % 1000 + 1000) % 1000));
    return texto;
}

std::optional<Instante> LerTextoUtc(std::string_view texto)
{
    // YYYY-MM-DDTHH:MM:SS.mmmZ
    if (texto.size() != 24 || texto[4] != '-' || texto[7] != '-' || texto[10] != 'T' || texto[13] != ':' ||
        texto[16] != ':' || texto[19] != '.' || texto[23] != 'Z')
        return std::nullopt;
    // A field must take exactly its n characters and lie in [minimo, maximo]. Otherwise the whole
    // text is refused.
    const auto numero = [&](size_t de, size_t n, int minimo, int maximo, int& valor) {
        const char* fim = texto.data() + de + n;
        const auto r = std::from_chars(texto.data() + de, fim, valor);
        return r.ec == std::errc() && r.ptr == fim && valor >= minimo && valor <= maximo;
    };
    std::tm t{};
    int ms = 0;
    if (!numero(0, 4, 1970, 9999, t.tm_year) || !numero(5, 2, 1, 12, t.tm_mon) || !numero(8, 2, 1, 31, t.tm_mday) ||
        !numero(11, 2, 0, 23, t.tm_hour) || !numero(14, 2, 0, 59, t.tm_min) || !numero(17, 2, 0, 59, t.tm_sec) ||
        !numero(20, 3, 0, 999, ms))
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0, and timegm reads them as UTC.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return DoTempo(timegm(&t)) + std::chrono::milliseconds(ms);
}

std::optional<std::pair<Instante, Instante>> LerInstantesDoArquivo(const fs::path& arquivo, const NomeGravado& nome)
{
    AVFormatContext* aberto = nullptr;
    if (avformat_open_input(&aberto, arquivo.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::unique_ptr<AVFormatContext, decltype(&FecharEntrada)> contexto(aberto, FecharEntrada);
    // This is the fallback when the file carries no readable "inicio": the start of the minute in
    // its name, or the epoch when that minute does not exist.
    Instante inicio = DoTempo(InstanteDoMinuto(nome.ano, nome.mes, nome.dia, nome.hora, nome.minuto).value_or(0));
    // A value that LerTextoUtc rejects is ignored, leaving the fallback in place.
    if (const AVDictionaryEntry* e = av_dict_get(contexto->metadata, "inicio", nullptr, 0))
        if (const auto lido = LerTextoUtc(e->value)) inicio = *lido;
    // The duration the container reports is read only after the stream information is found.
    if (avformat_find_stream_info(contexto.get(), nullptr) < 0) return std::nullopt;
    // The span of the frames, as the container tells it (MP4 fragments and
    // Matroska clusters are walked without reading the video); else, for a
    // file cut short by a crash, from the first time to the end of the last
    // packet, over the packets' times.
    if (contexto->duration > 0)
        return std::make_pair(inicio, inicio + std::chrono::microseconds(contexto->duration));
    // From here on, the packets are scanned: the earliest pts and the latest pts plus duration of
    // the best video stream.
    int64_t primeiro = AV_NOPTS_VALUE, ultimo = AV_NOPTS_VALUE;
    Possuido<AVPacket, av_packet_free> pacote(av_packet_alloc());
    if (!pacote) return std::nullopt;
    const int video = av_find_best_stream(contexto.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return std::nullopt;
    const AVRational base = contexto->streams[video]->time_base;
    while (av_read_frame(contexto.get(), pacote.get()) >= 0) {
        if (pacote->stream_index == video && pacote->pts != AV_NOPTS_VALUE) {
            // A negative packet duration counts as 0, so the packet ends at its pts.
            const int64_t fim = pacote->pts + std::max<int64_t>(pacote->duration, 0);
            if (primeiro == AV_NOPTS_VALUE || pacote->pts < primeiro) primeiro = pacote->pts;
            if (ultimo == AV_NOPTS_VALUE || fim > ultimo) ultimo = fim;
        }
        av_packet_unref(pacote.get());
    }
    // A file with no timed video packet yields nothing.
    if (primeiro == AV_NOPTS_VALUE) return std::nullopt;
    // The span is rescaled from stream ticks to microseconds. With a base of 1/90000, a span of
    // 5400000 ticks is 60 s.
    const auto duracao = std::chrono::microseconds(av_rescale_q(ultimo - primeiro, base, AVRational{1, 1000000}));
    return std::make_pair(inicio, inicio + duracao);
}

void Catalogo::IndexarCamera(const fs::path& pasta, bool foto, uint32_t camera, const std::atomic<bool>* interromper,
                             std::deque<Entrada>& achados)
{
    // One Entrada is reused for the whole walk. Each folder level sets its own field, so every
    // push copies the key with all the levels above already filled in.
    Entrada e;
    e.chave.foto = foto;
    e.chave.camera = camera;
    // The last extension text and its index are cached, so a run of files with one extension takes
    // extensoesMutex_ only once.
    std::string ultimaExtensao;
    uint8_t ultimoIndice = 0;
    Chave& c = e.chave;
    ParaCadaPasta(pasta, [&](const fs::path& ano, std::string_view nomeAno) {
        if (!LerAno(nomeAno, c.ano)) return;
        ParaCadaPasta(ano, [&](const fs::path& mes, std::string_view nomeMes) {
            if (!LerMes(nomeMes, c.mes)) return;
            ParaCadaPasta(mes, [&](const fs::path& dia, std::string_view nomeDia) {
                if (!LerDia(nomeDia, c.dia)) return;
                ParaCadaPasta(dia, [&](const fs::path& hora, std::string_view nomeHora) {
                    // The interruption is checked at each hour folder, so an interrupted walk
                    // finishes at most the hour it is in.
                    if ((interromper && *interromper) || !LerHora(nomeHora, c.hora)) return;
                    ParaCadaArquivo(hora, [&](std::string_view nome) {
                        std::string_view extensao;
                        if (!LerNomeDoArquivo(nome, foto, c.minuto, c.sufixo, extensao)) return;
                        const auto instante = InstanteDoMinuto(c.ano, c.mes, c.dia, c.hora, c.minuto);
                        if (!instante) return;
                        c.instante = *instante;
                        if (ultimaExtensao.empty() || extensao != ultimaExtensao) {
                            // When Extensao refuses the text, the file is skipped and the cache is
                            // unchanged.
                            if (!Extensao(extensao, ultimoIndice)) return;
                            ultimaExtensao = extensao;
                        }
                        c.extensao = ultimoIndice;
                        // Walked files go in with unknown instants; these are read later by
                        // ConhecerTodas or when asked for.
                        achados.push_back(e);
                    });
                });
            });
        });
    });
}

// The tree is walked and sorted without holding mutex_, so the cameras can keep adding entries
// meanwhile.
void Catalogo::Indexar(const std::atomic<bool>* interromper)
{
    std::deque<Entrada> achados;
    for (bool foto : {false, true}) {
        ParaCadaPasta(pasta_ / "output" / (foto ? "foto" : "video"), [&](const fs::path& pasta, std::string_view nome) {
            uint32_t camera;
            if (LerPastaDaCamera(nome, camera)) IndexarCamera(pasta, foto, camera, interromper, achados);
        });
    }
    // An interrupted walk leaves indice_ as the cameras filled it.
    const bool interrompida = interromper && *interromper;
    if (!interrompida)
        std::sort(achados.begin(), achados.end(), [](const Entrada& a, const Entrada& b) { return a.chave < b.chave; });
    {
        std::lock_guard trava(mutex_);
        if (!interrompida) {
            // What the cameras told meanwhile, a few files, goes into what
            // the walk found.
            indice_.swap(achados);
            // After the swap, achados holds what the cameras added during the walk. Guardar puts
            // each of those back, keeping any instants a camera gave over the walk's unknown
            // entry.
            for (const Entrada& e : achados) Guardar(e);
        }
        // This is set even after an interruption, so waiters in ConhecerTodas do not wait forever.
        indexado_ = true;
    }
    indexacao_.notify_all();
}

void Catalogo::ConhecerTodas(std::stop_token parar)
{
    // The newest first: those are asked for most. Older ones, read only when
    // asked for, cost the disk nothing at start.
    std::vector<Entrada> desconhecidas;
    {
        std::unique_lock trava(mutex_);
        // The wait returns false when parar is requested before the walk is over.
        if (!indexacao_.wait(trava, parar, [&] { return indexado_; })) return;
        const std::time_t desde = std::time(nullptr) - kDiasLidosAoIniciar * 24 * 3600;
        // indice_ is sorted by instante first, so walking from the end visits the newest entries
        // and stops at the first one older than seven days.
        for (auto it = indice_.rbegin(); it != indice_.rend() && it->chave.instante >= desde; ++it)
            if (!it->chave.foto && it->duracao == kDesconhecida) desconhecidas.push_back(*it);
    }
    // Files are read without mutex_ held, and parar is checked between files.
    for (const Entrada& e : desconhecidas) {
        if (parar.stop_requested()) return;
        Conhecer(e);
    }
}

std::optional<Gravacao> Catalogo::Conhecer(const Entrada& entrada)
{
    Gravacao gravacao = Montar(entrada);
    // Known instants need no disk access.
    if (entrada.duracao != kDesconhecida) return gravacao;
    const fs::path arquivo = pasta_ / gravacao.caminho;
    std::error_code erro;
    if (!fs::exists(arquivo, erro)) {
        // The file is forgotten only when the existence check succeeded and said no; a failed
        // check keeps it.
        if (!erro) Esquecer(entrada.chave);  // removed by hand
        return std::nullopt;
    }
    const auto instantes = LerInstantesDoArquivo(arquivo, gravacao.nome);
    // Nothing is stored, so the next request tries the file again.
    if (!instantes) return std::nullopt;  // does not open (yet): not shown
    gravacao.inicio = instantes->first;
    gravacao.fim = instantes->second;
    // Kept, unless it went meanwhile.
    Entrada conhecida = entrada;
    // When the instants do not fit an Entrada, they are returned but not kept, and the file is
    // read at each request.
    if (ComInstantes(conhecida, gravacao.inicio, gravacao.fim)) {
        std::lock_guard trava(mutex_);
        const auto it = std::lower_bound(indice_.begin(), indice_.end(), entrada.chave,
                                         [](const Entrada& e, const Chave& c) { return e.chave < c; });
        // The entry is updated only when it is still present and still unknown. A file forgotten
        // meanwhile is not brought back, and instants a camera gave meanwhile are not overwritten.
        if (it != indice_.end() && it->chave == entrada.chave && it->duracao == kDesconhecida) *it = conhecida;
    }
    return gravacao;
}
