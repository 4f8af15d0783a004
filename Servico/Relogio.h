// The clocks a camera of the service reads and the way it waits, handed to
// it so that a test can run a camera's minutes and outages in milliseconds.
#pragma once

#include <chrono>
#include <thread>

class Relogio {
public:
    using Monotonico = std::chrono::steady_clock;
    using Parede = std::chrono::system_clock;

    virtual ~Relogio() = default;

    // The monotonic clock: frame instants, silences, pauses.
    virtual Monotonico::time_point Agora() const { return Monotonico::now(); }
    // The wall clock: the minute of a frame, and the instants told outside.
    virtual Parede::time_point AgoraNaParede() const { return Parede::now(); }
    virtual void Dormir(std::chrono::milliseconds tempo) const { std::this_thread::sleep_for(tempo); }

    // The system's own clocks.
    static const Relogio& DoSistema()
    {
        static const Relogio sistema;
        return sistema;
    }
};
