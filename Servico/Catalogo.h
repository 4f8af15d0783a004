// The one index of the recordings: every file under output/video and
// output/foto named as the recorder names them, ordered by minute, with the
// wall-clock instants of a video's first frame and of the end of its last
// one. One walk of the tree at start fills it (Indexar); the cameras tell it
// the files they begin and release (EmUso, Adicionar) and finish (Terminada,
// with their instants); retention sweeps it oldest first and never removes a
// file marked in use (Seguinte, Esquecer, TravarMarcas); the HTTP side asks it
// by camera and time range (Entre, Arquivo), so that a file retention removed
// is gone from the answers at once. The instants of files found on the disk
// are read from the file (its "inicio" metadata and its duration) the first
// time they are asked for. Names are read and made only through NomesGravados.
// Any thread; a lock is held only for a lookup or a copy, never for a read of
// the disk.
#pragma once

#include "Instantes.h"
#include "NomesGravados.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Gravacao {
    NomeGravado nome;
    std::filesystem::path caminho;  // relative to the service's folder: output/video/...
    Instante inicio{};              // first frame
    Instante fim{};                 // end of the last frame
};

// "2026-12-13T05:38:37.123Z", and back (that form only).
std::string TextoUtc(Instante instante);
std::optional<Instante> LerTextoUtc(std::string_view texto);

// The instants of a video file: its "inicio" metadata, or else the start of
// the minute its name says; the end is that plus the time its frames span.
// Empty when the file does not open.
std::optional<std::pair<Instante, Instante>> LerInstantesDoArquivo(const std::filesystem::path& arquivo,
                                                                   const NomeGravado& nome);

class Catalogo {
public:
    // A file of the index by its name: the start of its minute, then the
    // name's parts (the extension as an index into the catalogue's list of
    // them). Ordered by minute first: the order retention removes in.
    struct Chave {
        std::time_t instante;
        uint32_t camera;
        uint32_t sufixo;
        uint16_t ano;
        uint8_t mes, dia, hora, minuto;
        uint8_t extensao;
        bool foto;
        auto operator<=>(const Chave&) const = default;
    };
    static_assert(sizeof(Chave) == 24);

    // pasta holds output/.
    explicit Catalogo(std::filesystem::path pasta);
    Catalogo(const Catalogo&) = delete;
    Catalogo& operator=(const Catalogo&) = delete;

    const std::filesystem::path& Pasta() const { return pasta_; }

    // Walks output/video and output/foto once and adds what it finds to what
    // the cameras told meanwhile (which is kept over it). Returns early, and
    // adds nothing, once *interromper is set.
    void Indexar(const std::atomic<bool>* interromper = nullptr);

    // Once Indexar is over, reads the instants of the videos of the last
    // seven days not known yet, newest first, so that a request spanning
    // many of them need not wait for it; until parar.
    void ConhecerTodas(std::stop_token parar);

    // Marks a file being written (call before creating it) and unmarks it
    // when released; retention never removes a marked file. The mark covers
    // the name and its suffixed forms (-1, -2, ...), the names a file asked
    // for under that name may take: a camera marks the name it asks for, and
    // unmarks with it or with the one the file took. caminho as the service
    // wrote it, relative to its folder or absolute. Returns false, and does
    // nothing, when the name is not one of the recorder's.
    bool EmUso(const std::filesystem::path& caminho, bool emUso);

    // A file on the disk, its instants to be read when asked for. Adding a
    // file twice is harmless. Returns false, and does nothing, when the name
    // is not one of the recorder's.
    bool Adicionar(const std::filesystem::path& caminho);

    // A camera's file is done with: its name as written, and its instants.
    void Terminada(const std::filesystem::path& caminho, Instante inicio, Instante fim);

    // The videos of camera with frames in [de, ate), in the order of their
    // frames. Files removed since (by hand) are left out, and forgotten.
    std::vector<Gravacao> Entre(int camera, Instante de, Instante ate);

    // The video of that name: camera, local minute and suffix.
    std::optional<Gravacao> Arquivo(int camera, uint16_t ano, uint8_t mes, uint8_t dia, uint8_t hora,
                                    uint8_t minuto, uint32_t sufixo);

    // Files in the index.
    std::size_t Indexados() const;

    // For retention's sweep. The first file after depois (the oldest when
    // null), in the index's order.
    std::optional<Chave> Seguinte(const Chave* depois) const;
    // Its name relative to the service's folder: output/video/...
    std::filesystem::path Caminho(const Chave& chave) const;
    // Takes a file out of the index (removed from the disk).
    void Esquecer(const Chave& chave);
    // Held while a file or folder is checked against the marks and removed,
    // so that none marked meanwhile is removed. Whether a mark covers the
    // file: the same minute, camera, tree and extension, whatever the
    // suffix; and whether one lies under hora's folder (nivel 0), or its
    // day's, month's or year's (nivel 1, 2, 3).
    std::unique_lock<std::mutex> TravarMarcas();
    bool Marcado(const Chave& arquivo, const std::unique_lock<std::mutex>& marcas) const;
    bool SobPastaMarcada(const Chave& hora, int nivel, const std::unique_lock<std::mutex>& marcas) const;

private:
    // A file with its instants: 32 bytes. The first frame in microseconds
    // from the start of its minute, and the time its frames span; not known
    // yet (or not one that fits) when duracao is kDesconhecida.
    static constexpr uint32_t kDesconhecida = UINT32_MAX;
    struct Entrada {
        Chave chave;
        int32_t inicio = 0;
        uint32_t duracao = kDesconhecida;
    };
    static_assert(sizeof(Entrada) == 32);

    static bool Cobre(const Chave& marca, const Chave& arquivo);
    // Keeps the instants in the entry; false, and nothing kept, when they do
    // not fit (a clock stepped by weeks): those are read from the file when
    // asked for.
    static bool ComInstantes(Entrada& entrada, Instante inicio, Instante fim);
    bool Converter(const std::filesystem::path& caminho, Chave& chave);
    bool Extensao(std::string_view texto, uint8_t& indice);
    void Guardar(const Entrada& entrada);  // with mutex_ held
    // Its name, and its instants when known.
    Gravacao Montar(const Entrada& entrada) const;
    // The file's instants, read from it when not known yet (and kept).
    std::optional<Gravacao> Conhecer(const Entrada& entrada);
    void IndexarCamera(const std::filesystem::path& pasta, bool foto, uint32_t camera,
                       const std::atomic<bool>* interromper, std::deque<Entrada>& achados);

    const std::filesystem::path pasta_;

    // Sorted by chave.
    mutable std::mutex mutex_;
    std::deque<Entrada> indice_;
    bool indexado_ = false;
    std::condition_variable_any indexacao_;

    // Files being written.
    mutable std::mutex marcasMutex_;
    std::vector<Chave> marcas_;

    mutable std::mutex extensoesMutex_;
    std::vector<std::string> extensoes_;
};
