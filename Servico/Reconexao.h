// When a camera of the service counts as lost, and when its source is tried
// again: the one rule for opening a source, at start and after an outage.
// A camera starts lost, and is tried at once.
#pragma once

#include <chrono>

class Reconexao {
public:
    using Monotonico = std::chrono::steady_clock;

    Reconexao(std::chrono::milliseconds primeiraPausa, Monotonico::time_point agora);

    // After a read that gave no frame, silencio after the last frame (or the
    // start): whether the source is given up on. One that is not open is; an
    // open one once it has been silent for kSilencioMaximo, and open for as
    // long.
    bool Esgotada(bool aberta, Monotonico::duration silencio, Monotonico::time_point agora) const;
    // The camera is lost, silent since agora - silencio; returns true only
    // when it becomes lost now.
    bool Perder(Monotonico::duration silencio, Monotonico::time_point agora);
    bool Perdida() const { return perdida_; }
    Monotonico::time_point PerdidaDesde() const { return perdaDesde_; }
    // Since when the source was last opened (or tried).
    Monotonico::time_point UltimaAbertura() const { return ultimaAbertura_; }

    // When the lost source is to be tried next.
    Monotonico::time_point ProximaTentativa() const { return proximaTentativa_; }
    // A try ended at agora: the next one comes after a pause that grows with
    // the outage.
    void Tentou(Monotonico::time_point agora);

    // A frame came: the camera is back.
    void Voltou() { perdida_ = false; }

    // The pause after a try made after an outage of this length: a fifteenth
    // of it, at least the first pause, at most kPausaMaxima. A camera back
    // after a 40 s outage is found again within about 3 s, one that has been
    // away for hours is tried twice a minute.
    std::chrono::milliseconds Pausa(Monotonico::duration queda) const;
    static constexpr std::chrono::seconds kPausaMaxima{30};

private:
    const std::chrono::milliseconds primeiraPausa_;
    bool perdida_ = true;
    Monotonico::time_point perdaDesde_;
    Monotonico::time_point ultimaAbertura_;
    Monotonico::time_point proximaTentativa_;
};
