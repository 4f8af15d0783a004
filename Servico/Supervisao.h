// Under systemd (Type=notify): says when the service is ready and when it
// stops, and pings the watchdog only while no camera thread is stuck.
// Outside systemd every call does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

// A thread's sign of life: the thread marks it whenever it comes back from a
// call; a thread blocked in one call stops marking it.
class Vigia {
public:
    Vigia() { Sinal(); }
    void Sinal() { ultimo_.store(Agora(), std::memory_order_relaxed); }
    std::chrono::milliseconds Parado() const
    {
        return std::chrono::milliseconds(Agora() - ultimo_.load(std::memory_order_relaxed));
    }

private:
    static long long Agora()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::atomic<long long> ultimo_{0};
};

class Supervisao {
public:
    Supervisao();

    void Pronto(const std::string& estado);
    void Parando();

    // Pings the watchdog when no thread has been stopped for longer than
    // the limit: half of WatchdogSec, or 30 s without a watchdog (then only
    // to say so). Returns the thread found stuck, or -1.
    int Vigiar(const std::vector<const Vigia*>& vigias);

    // How often Vigiar should be called: a quarter of WatchdogSec, or a
    // second without a watchdog.
    std::chrono::milliseconds Intervalo() const;

private:
    bool caoDeGuarda_ = false;
    std::chrono::milliseconds limite_{30000};
};
