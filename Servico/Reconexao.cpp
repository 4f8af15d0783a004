/*
 * Keeps one camera's reconnection state on the steady clock. Perder opens an outage, Tentou
 * schedules the next try from the outage's length so far, and Voltou closes it.
 */
#include "Reconexao.h"

#include "Cameras.h"

#include <algorithm>

namespace {

constexpr int kFracaoDaQueda = 15;

}  // namespace

Reconexao::Reconexao(std::chrono::milliseconds primeiraPausa, Monotonico::time_point agora)
    : primeiraPausa_(primeiraPausa),
      perdaDesde_(agora),
      ultimaAbertura_(agora - 2 * kSilencioMaximo),
      proximaTentativa_(agora)
{
}

bool Reconexao::Esgotada(bool aberta, Monotonico::duration silencio, Monotonico::time_point agora) const
{
    return !aberta || (silencio >= kSilencioMaximo && agora - ultimaAbertura_ >= kSilencioMaximo);
}

bool Reconexao::Perder(Monotonico::duration silencio, Monotonico::time_point agora)
{
    if (perdida_) return false;
    perdida_ = true;
    // The outage is counted from the last frame, not from when the loss was noticed.
    perdaDesde_ = agora - silencio;
    proximaTentativa_ = agora;
    return true;
}

void Reconexao::Tentou(Monotonico::time_point agora)
{
    ultimaAbertura_ = agora;
    // The pause grows with each try: 45 s into an outage it is 3 s, and after ten minutes 40 s,
    // held to 30 s.
    proximaTentativa_ = agora + Pausa(agora - perdaDesde_);
}

std::chrono::milliseconds Reconexao::Pausa(Monotonico::duration queda) const
{
    return std::clamp<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(queda / kFracaoDaQueda), primeiraPausa_,
        kPausaMaxima);
}
