// The retention thread: indexes and sweeps at start, then about once a
// minute, and at once when a camera finds the disk full.
#pragma once

#include "Retencao.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class Faxina {
public:
    // Receives each sweep that removed something, failed to remove
    // something, or first found the floor out of reach: its status, "erro"
    // for the last two (and for a sweep that threw), "info" otherwise, and
    // its description (Descrever).
    using Relato = std::function<void(const std::string& status, const std::string& texto)>;

    // retencao must outlive the Faxina. The thread starts at once.
    Faxina(Retencao& retencao, Relato relatar, std::chrono::milliseconds intervalo = std::chrono::minutes(1));
    // Interrupts the sweep under way and joins the thread.
    ~Faxina();
    Faxina(const Faxina&) = delete;
    Faxina& operator=(const Faxina&) = delete;

    // For a camera whose write failed for lack of space at the instant falha:
    // wakes the thread to sweep at once, urgently (Retencao::Varrer). An
    // urgent sweep that started after falha has already seen that full disk,
    // and answers for it: a disk found full by several cameras costs one
    // urgent sweep, not one per camera. Never waits. Returns the number that
    // Concluidas reaches when the sweep that answers is over.
    std::uint64_t Urgente(std::chrono::steady_clock::time_point falha = std::chrono::steady_clock::now());

    // Sweeps finished so far (the first one follows the first Indexar).
    std::uint64_t Concluidas() const;

    // Files and bytes removed so far.
    struct Totais {
        std::uint64_t arquivos = 0;
        std::uint64_t bytes = 0;
    };
    Totais Removidos() const
    {
        std::lock_guard guarda(mutex_);
        return totais_;
    }

    // Waits until Concluidas() >= numero, at most limite; returns whether it
    // got there.
    bool Aguardar(std::uint64_t numero, std::chrono::milliseconds limite) const;

private:
    void Rodar();
    void Varrer(bool indexar, bool urgente);

    Retencao& retencao_;
    Relato relatar_;
    const std::chrono::milliseconds intervalo_;

    mutable std::mutex mutex_;
    mutable std::condition_variable acordar_;
    mutable std::condition_variable concluida_;
    bool parar_ = false;
    bool urgente_ = false;
    std::uint64_t iniciadas_ = 0;
    std::uint64_t concluidas_ = 0;
    std::uint64_t ultimaUrgente_ = 0;  // number of the last urgent sweep started, 0: none yet
    std::chrono::steady_clock::time_point inicioDaUltimaUrgente_{};
    bool abaixoDoMinimo_ = false;  // the thread's: the last sweep left the floor unmet
    Totais totais_;

    std::thread thread_;  // last: starts once everything above is ready
};
