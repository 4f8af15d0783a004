// Retention of the recordings: removes the oldest minute files first, by age
// and to keep a share of the file system free. It knows the files through an
// index built by one walk of output/video and output/foto (Indexar) and kept
// up to date by the service (Adicionar), so that a sweep never walks the tree
// again. Only files named as the recorder names them are ever removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct Regras {
    int diasDeRetencao = 0;      // 0: no age limit
    int espacoLivreMinimo = 10;  // percent of the file system kept free; 0: none
    // An urgent sweep (after a write failed for lack of space) removes at
    // least the files of this many oldest minutes, even when the free-space
    // floor is 0 or already met.
    int minutosNaUrgencia = 5;
};

// What one sweep did.
struct Varredura {
    std::size_t arquivos = 0;    // files removed
    std::uintmax_t bytes = 0;    // their sizes
    std::time_t ate = 0;         // newest minute removed, when arquivos > 0
    std::size_t erros = 0;       // removals that failed for another reason than "not found"
    std::string erro;            // the first of them
    bool abaixoDoMinimo = false; // free space still below the floor, nothing left to remove
};

// "retencao: 12 arquivos removidos (34567890 bytes), ate 2026-12-10 14:05",
// with the errors and a free space still below the floor after it.
std::string Descrever(const Varredura& varredura);

class Retencao {
public:
    // pasta holds output/.
    Retencao(std::filesystem::path pasta, Regras regras);
    Retencao(const Retencao&) = delete;
    Retencao& operator=(const Retencao&) = delete;

    // Walks output/video and output/foto once and replaces the index with
    // what it found. Indexar and Varrer run on one thread at a time (the
    // retention thread); they never block Adicionar or EmUso for long.
    void Indexar();

    // Tells of a file the service started or finished; the next sweep knows
    // it. caminho as the service wrote it, relative to its working folder or
    // absolute. Returns false, and does nothing, when the name is not one of
    // the recorder's. Adding a file twice is harmless.
    bool Adicionar(const std::filesystem::path& caminho);

    // Marks a file being written (call before creating it) and unmarks it
    // when closed; a marked file is never removed. The mark covers the name
    // and its suffixed forms (-1, -2, ...), the names a file asked for under
    // that name may take: a camera marks the name it asks for, and unmarks
    // with it or with the one the file took. May wait for the removal of one
    // file, never for a sweep.
    bool EmUso(const std::filesystem::path& caminho, bool emUso);

    // Removes, oldest minute first across cameras and both trees: every file
    // whose minute started before agora - diasDeRetencao days; then files
    // while the free space is below espacoLivreMinimo percent; then, when
    // urgente, up to the minutosNaUrgencia oldest minutes. Removes the hour,
    // day, month and year folders that this left empty (never Cam<i>, nor
    // the current or previous hour's folders). Never throws for a removal;
    // a file that could not be removed stays in the index and is tried
    // again by the next sweep that reaches it, while this one goes on to the
    // next oldest.
    Varredura Varrer(std::time_t agora, bool urgente = false);

    // Makes a running or later Indexar or Varrer return early; for shutdown.
    void Interromper() { interromper_ = true; }

    // Files in the index (with those added since the last sweep).
    std::size_t Indexados() const;

private:
    // One file of the index: its minute and its name, the extension as an
    // index into extensoes_. 24 bytes.
    struct Entrada {
        std::time_t instante;
        uint32_t camera;
        uint32_t sufixo;
        uint16_t ano;
        uint8_t mes, dia, hora, minuto;
        uint8_t extensao;
        bool foto;
        auto operator<=>(const Entrada&) const = default;
    };
    static_assert(sizeof(Entrada) == 24);
    enum class Remocao { removido, sumiu, emUso, falhou };

    // Whether a mark in use covers the file: the same minute, camera, tree
    // and extension, whatever the suffix.
    static bool Cobre(const Entrada& marca, const Entrada& arquivo)
    {
        Entrada semSufixo = arquivo;
        semSufixo.sufixo = marca.sufixo;
        return marca == semSufixo;
    }

    bool Converter(const std::filesystem::path& caminho, Entrada& entrada);
    bool Extensao(std::string_view texto, uint8_t& indice);
    void Incorporar();
    Remocao Remover(const Entrada& entrada, const std::string& caminho, Varredura& resultado,
                    std::uintmax_t& liberados);
    void RemoverPastas(std::vector<Entrada> horas, std::time_t agora, Varredura& resultado);
    std::string Caminho(const Entrada& entrada, const std::vector<std::string>& extensoes) const;
    void IndexarCamera(const std::filesystem::path& pasta, bool foto, uint32_t camera,
                       std::vector<Entrada>& achados);

    const std::filesystem::path pasta_;
    const std::string raiz_;  // pasta_/output/
    const Regras regras_;
    std::atomic<bool> interromper_{false};

    // The retention thread's: the index sorted by minute, removed entries
    // before inicio_.
    mutable std::mutex varredura_;
    std::vector<Entrada> indice_;
    std::size_t inicio_ = 0;

    // The camera threads': files added since the last sweep.
    mutable std::mutex novosMutex_;
    std::vector<Entrada> novos_;

    // Files being written; held while one file is checked and removed.
    std::mutex emUsoMutex_;
    std::vector<Entrada> emUso_;

    std::mutex extensoesMutex_;
    std::vector<std::string> extensoes_;
};
