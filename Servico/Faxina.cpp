// The retention thread.
#include "Faxina.h"

#include <ctime>
#include <exception>
#include <utility>

Faxina::Faxina(Retencao& retencao, Relato relatar, std::chrono::milliseconds intervalo)
    : retencao_(retencao), relatar_(std::move(relatar)), intervalo_(intervalo), thread_([this] { Rodar(); })
{
}

Faxina::~Faxina()
{
    // The sweep under way is interrupted before the stop flag is set, so the join below does not
    // wait out a whole sweep.
    retencao_.Interromper();
    {
        std::lock_guard trava(mutex_);
        parar_ = true;
    }
    acordar_.notify_all();
    thread_.join();
}

std::uint64_t Faxina::Urgente(std::chrono::steady_clock::time_point falha)
{
    std::uint64_t numero;
    {
        std::lock_guard trava(mutex_);
        // An urgent sweep that started at or after falha already saw this full disk, so its number
        // is returned and nothing is woken. For example, a failure at t=10 and urgent sweep 5
        // started at t=12 give back 5. ultimaUrgente_ > 0 keeps the default time point from
        // matching.
        if (ultimaUrgente_ > 0 && inicioDaUltimaUrgente_ >= falha) return ultimaUrgente_;
        urgente_ = true;
        // The next sweep to start sees the request, whether one runs now or not.
        numero = iniciadas_ + 1;
    }
    acordar_.notify_all();
    return numero;
}

std::uint64_t Faxina::Concluidas() const
{
    std::lock_guard trava(mutex_);
    return concluidas_;
}

bool Faxina::Aguardar(std::uint64_t numero, std::chrono::milliseconds limite) const
{
    std::unique_lock trava(mutex_);
    // The predicate is checked again at the timeout, so reaching numero just as limite ends still
    // returns true.
    return concluida_.wait_for(trava, limite, [&] { return concluidas_ >= numero; });
}

void Faxina::Varrer(bool indexar, bool urgente)
{
    try {
        if (indexar) retencao_.Indexar();
        const Varredura v = retencao_.Varrer(std::time(nullptr), urgente);
        {
            std::lock_guard guarda(mutex_);
            totais_.arquivos += v.arquivos;
            totais_.bytes += v.bytes;
        }
        // Only the change into an unmet floor is reported. A floor that stays unmet stays quiet
        // until a sweep meets it again.
        const bool relatar = v.arquivos > 0 || v.erros > 0 || (v.abaixoDoMinimo && !abaixoDoMinimo_);
        // Only this thread reads and writes abaixoDoMinimo_, so it needs no lock.
        abaixoDoMinimo_ = v.abaixoDoMinimo;
        // A removal that failed, or a floor out of reach, is an error of
        // the retention's own, whatever else the sweep did.
        const bool erro = v.erros > 0 || v.abaixoDoMinimo;
        if (relatar && relatar_) relatar_(erro ? "erro" : "info", Descrever(v));
    } catch (const std::exception& e) {
        // Nothing escapes this thread: the next sweep tries again.
        try {
            if (relatar_) relatar_("erro", std::string("retencao: erro: ") + e.what());
        } catch (...) {
        }
    }
}

void Faxina::Rodar()
{
    std::unique_lock trava(mutex_);
    bool indexar = true;
    while (!parar_) {
        // The request is taken under the lock and given this sweep's number. The start time lets
        // Urgente answer later failures with this sweep.
        const bool urgente = std::exchange(urgente_, false);
        ++iniciadas_;
        if (urgente) {
            ultimaUrgente_ = iniciadas_;
            inicioDaUltimaUrgente_ = std::chrono::steady_clock::now();
        }
        trava.unlock();
        // The index is built only before the first sweep.
        Varrer(std::exchange(indexar, false), urgente);
        // The interval counts from the end of the sweep, so a long sweep pushes the next one back.
        const auto proxima = std::chrono::steady_clock::now() + intervalo_;
        trava.lock();
        ++concluidas_;
        concluida_.notify_all();
        // The wait ends early on a stop or an urgent request. The predicate filters out spurious
        // wakeups.
        acordar_.wait_until(trava, proxima, [&] { return parar_ || urgente_; });
    }
}
