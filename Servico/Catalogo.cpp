#include "Catalogo.h"

#include "Liberar.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace fs = std::filesystem;

namespace {

// A file's frames lie within a minute or so of the minute its name says; a
// clock stepped by hand can move them further, which a search this wide
// still finds for the common steps.
constexpr std::chrono::minutes kFolga{2};
// The files read at start: those of the last days.
constexpr int kDiasLidosAoIniciar = 7;

void FecharEntrada(AVFormatContext* contexto) noexcept { avformat_close_input(&contexto); }

std::time_t ChaveDoNome(const NomeGravado& n)
{
    return InstanteDoMinuto(n.ano, n.mes, n.dia, n.hora, n.minuto).value_or(0);
}

Instante DoTempo(std::time_t t) { return Instante(std::chrono::seconds(t)); }

}  // namespace

std::string TextoUtc(Instante instante)
{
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
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return DoTempo(timegm(&t)) + std::chrono::milliseconds(ms);
}

std::optional<std::pair<Instante, Instante>> LerInstantesDoArquivo(const fs::path& arquivo, const NomeGravado& nome)
{
    AVFormatContext* aberto = nullptr;
    if (avformat_open_input(&aberto, arquivo.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::unique_ptr<AVFormatContext, decltype(&FecharEntrada)> contexto(aberto, FecharEntrada);
    Instante inicio = DoTempo(ChaveDoNome(nome));
    if (const AVDictionaryEntry* e = av_dict_get(contexto->metadata, "inicio", nullptr, 0))
        if (const auto lido = LerTextoUtc(e->value)) inicio = *lido;
    if (avformat_find_stream_info(contexto.get(), nullptr) < 0) return std::nullopt;
    // The span of the frames, as the container tells it (MP4 fragments and
    // Matroska clusters are walked without reading the video); else, for a
    // file cut short by a crash, from the first time to the end of the last
    // packet, over the packets' times.
    if (contexto->duration > 0)
        return std::make_pair(inicio, inicio + std::chrono::microseconds(contexto->duration));
    int64_t primeiro = AV_NOPTS_VALUE, ultimo = AV_NOPTS_VALUE;
    Possuido<AVPacket, av_packet_free> pacote(av_packet_alloc());
    if (!pacote) return std::nullopt;
    const int video = av_find_best_stream(contexto.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return std::nullopt;
    const AVRational base = contexto->streams[video]->time_base;
    while (av_read_frame(contexto.get(), pacote.get()) >= 0) {
        if (pacote->stream_index == video && pacote->pts != AV_NOPTS_VALUE) {
            const int64_t fim = pacote->pts + std::max<int64_t>(pacote->duration, 0);
            if (primeiro == AV_NOPTS_VALUE || pacote->pts < primeiro) primeiro = pacote->pts;
            if (ultimo == AV_NOPTS_VALUE || fim > ultimo) ultimo = fim;
        }
        av_packet_unref(pacote.get());
    }
    if (primeiro == AV_NOPTS_VALUE) return std::nullopt;
    const auto duracao = std::chrono::microseconds(av_rescale_q(ultimo - primeiro, base, AVRational{1, 1000000}));
    return std::make_pair(inicio, inicio + duracao);
}

Catalogo::Catalogo(fs::path pasta, int cameras) : pasta_(std::move(pasta))
{
    for (int i = 0; i < cameras; ++i) cameras_.push_back(std::make_unique<Camera>());
}

void Catalogo::Indexar()
{
    std::error_code erro;
    for (fs::recursive_directory_iterator it(pasta_ / "output" / "video", erro), fim; !erro && it != fim;
         it.increment(erro)) {
        if (!it->is_regular_file(erro)) continue;
        const fs::path relativo = fs::relative(it->path(), pasta_, erro);
        if (erro) continue;
        if (const auto nome = LerCaminhoGravado(relativo); nome && !nome->foto)
            Adicionar(relativo, *nome, nullptr, nullptr);
    }
}

void Catalogo::ConhecerTodas(std::stop_token parar)
{
    // The newest first: those are asked for most. Older ones, read only when
    // asked for, cost the disk nothing at start.
    const std::time_t desde = std::time(nullptr) - kDiasLidosAoIniciar * 24 * 3600;
    for (auto& camera : cameras_) {
        std::vector<Entrada> desconhecidas;
        {
            std::lock_guard guarda(camera->mutex);
            for (auto it = camera->arquivos.rbegin(); it != camera->arquivos.rend() && it->first.first >= desde;
                 ++it)
                if (!it->second.conhecida) desconhecidas.push_back(it->second);
        }
        for (auto& e : desconhecidas) {
            if (parar.stop_requested()) return;
            Conhecer(*camera, {std::move(e)});
        }
    }
}

void Catalogo::Terminada(const fs::path& caminho, Instante inicio, Instante fim)
{
    if (const auto nome = LerCaminhoGravado(caminho); nome && !nome->foto) Adicionar(caminho, *nome, &inicio, &fim);
}

void Catalogo::Adicionar(const fs::path& caminho, const NomeGravado& nome, const Instante* inicio,
                         const Instante* fim)
{
    if (nome.camera >= cameras_.size()) return;
    Camera& camera = *cameras_[nome.camera];
    Entrada entrada;
    entrada.gravacao.nome = nome;
    entrada.gravacao.caminho = caminho;
    if (inicio && fim) {
        entrada.gravacao.inicio = *inicio;
        entrada.gravacao.fim = *fim;
        entrada.conhecida = true;
    }
    std::lock_guard guarda(camera.mutex);
    auto& lugar = camera.arquivos[{ChaveDoNome(nome), nome.sufixo}];
    // What a camera told is kept over what a walk found.
    if (!lugar.conhecida || entrada.conhecida) lugar = std::move(entrada);
}

std::vector<Catalogo::Entrada> Catalogo::Conhecer(Camera& camera, std::vector<Entrada> entradas)
{
    std::vector<Entrada> conhecidas;
    for (auto& e : entradas) {
        if (!e.conhecida) {
            std::error_code erro;
            if (!fs::exists(pasta_ / e.gravacao.caminho, erro)) continue;
            const auto instantes = LerInstantesDoArquivo(pasta_ / e.gravacao.caminho, e.gravacao.nome);
            if (!instantes) continue;  // does not open (yet): not shown
            e.gravacao.inicio = instantes->first;
            e.gravacao.fim = instantes->second;
            e.conhecida = true;
            std::lock_guard guarda(camera.mutex);
            const auto chave = std::make_pair(ChaveDoNome(e.gravacao.nome), e.gravacao.nome.sufixo);
            if (auto it = camera.arquivos.find(chave); it != camera.arquivos.end() && !it->second.conhecida)
                it->second = e;
        }
        conhecidas.push_back(std::move(e));
    }
    return conhecidas;
}

std::vector<Gravacao> Catalogo::Entre(int indice, Instante de, Instante ate)
{
    if (indice < 0 || static_cast<size_t>(indice) >= cameras_.size()) return {};
    Camera& camera = *cameras_[static_cast<size_t>(indice)];
    std::vector<Entrada> candidatas;
    {
        std::lock_guard guarda(camera.mutex);
        const auto primeira = camera.arquivos.lower_bound({std::chrono::system_clock::to_time_t(de - kFolga), 0});
        const auto ultima = camera.arquivos.upper_bound({std::chrono::system_clock::to_time_t(ate + kFolga), UINT32_MAX});
        for (auto it = primeira; it != ultima; ++it) candidatas.push_back(it->second);
    }
    std::vector<Gravacao> achadas;
    for (auto& e : Conhecer(camera, std::move(candidatas))) {
        if (e.gravacao.fim <= de || e.gravacao.inicio >= ate) continue;
        std::error_code erro;
        if (!fs::exists(pasta_ / e.gravacao.caminho, erro)) {
            // Removed by retention, or by hand: forgotten.
            std::lock_guard guarda(camera.mutex);
            camera.arquivos.erase({ChaveDoNome(e.gravacao.nome), e.gravacao.nome.sufixo});
            continue;
        }
        achadas.push_back(std::move(e.gravacao));
    }
    std::sort(achadas.begin(), achadas.end(),
              [](const Gravacao& a, const Gravacao& b) { return a.inicio < b.inicio; });
    return achadas;
}

std::optional<Gravacao> Catalogo::Arquivo(int indice, uint16_t ano, uint8_t mes, uint8_t dia, uint8_t hora,
                                          uint8_t minuto, uint32_t sufixo)
{
    if (indice < 0 || static_cast<size_t>(indice) >= cameras_.size()) return std::nullopt;
    const auto minutoInicio = InstanteDoMinuto(ano, mes, dia, hora, minuto);
    if (!minutoInicio) return std::nullopt;
    Camera& camera = *cameras_[static_cast<size_t>(indice)];
    std::vector<Entrada> achada;
    {
        std::lock_guard guarda(camera.mutex);
        const auto it = camera.arquivos.find({*minutoInicio, sufixo});
        if (it == camera.arquivos.end()) return std::nullopt;
        achada.push_back(it->second);
    }
    auto conhecida = Conhecer(camera, std::move(achada));
    if (conhecida.empty()) return std::nullopt;
    return conhecida.front().gravacao;
}
