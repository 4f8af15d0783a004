// Retention of the recordings: removes the oldest minute files first, by age
// and to keep a share of the file system free. It knows the files through the
// catalogue of the recordings, built by one walk of output/video and
// output/foto (Indexar) and kept up to date by the cameras, so that a sweep
// never walks the tree again, and what it removes is gone from the catalogue
// at once. Only files named as the recorder names them are ever removed, and
// never one marked in use (Catalogo::EmUso).
#pragma once

#include "Catalogo.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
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
    // catalogo must outlive the Retencao; its folder holds output/.
    Retencao(Catalogo& catalogo, Regras regras);
    Retencao(const Retencao&) = delete;
    Retencao& operator=(const Retencao&) = delete;

    // Walks the tree once into the catalogue (Catalogo::Indexar). Indexar
    // and Varrer run on one thread at a time (the retention thread).
    void Indexar();

    // Removes, oldest minute first across cameras and both trees: every file
    // whose minute started before agora - diasDeRetencao days; then files
    // while the free space is below espacoLivreMinimo percent; then, when
    // urgente, up to the minutosNaUrgencia oldest minutes. Removes the hour,
    // day, month and year folders that this left empty (never Cam<i>, nor
    // the current or previous hour's folders). Never throws for a removal;
    // a file that could not be removed, or is in use, stays in the catalogue
    // and is tried again by the next sweep that reaches it, while this one
    // goes on to the next oldest.
    Varredura Varrer(std::time_t agora, bool urgente = false);

    // Makes a running or later Indexar or Varrer return early; for shutdown.
    void Interromper() { interromper_ = true; }

private:
    enum class Remocao { removido, sumiu, emUso, falhou };

    // From the disk and from the catalogue.
    Remocao Remover(const Catalogo::Chave& arquivo, Varredura& resultado, std::uintmax_t& liberados);
    void RemoverPastas(std::vector<Catalogo::Chave> horas, std::time_t agora, Varredura& resultado);

    Catalogo& catalogo_;
    const std::string raiz_;  // the catalogue's folder/output/
    const Regras regras_;
    std::atomic<bool> interromper_{false};
    std::mutex varredura_;  // one Indexar or Varrer at a time
};
