/*
 * Decides for each frame whether it is due, moving devido_ one period on for every frame kept.
 */
#include "RitmoPedido.h"

#include <algorithm>
#include <chrono>

bool RitmoPedido::Devido(double posicao)
{
    if (periodo_ <= 0) return true;
    const double agora =
        posicao >= 0
            ? posicao
            : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (agora > anterior_) intervalo_ = agora - anterior_;
    anterior_ = agora;
    // With a 100 ms period and frames every 33.3 ms the slack is 16.7 ms: the frame at 100 is
    // kept, the one at 66 dropped.
    const bool cedo = agora + std::min(periodo_ / 4, intervalo_ / 2) < devido_;
    // A stream whose time went back, or far on, starts the count again.
    const bool salto = devido_ - agora > 2 * periodo_ || agora - devido_ >= periodo_;
    if (cedo && !salto) return false;
    devido_ = (salto ? agora : devido_) + periodo_;
    return true;
}
