#include "RelogioDaCamera.h"

#include <algorithm>
#include <cmath>

namespace {

// A frame that seems made longer than kAtrasoMaximo before it was read, or
// later than kAdiantamentoMaximo after, means that the stream's time and the
// clock no longer agree (the stream jumped, or its clock runs at another
// pace): its time is taken again from the read. A stream that stalls for
// longer than kAtrasoMaximo is given up and opened again anyway, so frames
// read in a burst after any stall it survives keep their spacing. A reader
// kept from reading (its process stopped, its machine too loaded) finds the
// frames of that time waiting: they may be late by that much more, until it
// has caught up. Frames seem made after they were read when the first one
// had waited in a buffer: they keep the stream's spacing too.
constexpr std::chrono::seconds kAtrasoMaximo{3};
constexpr std::chrono::seconds kAdiantamentoMaximo{1};

}  // namespace

RelogioDaCamera::Relogio::time_point RelogioDaCamera::Instante(double posicao, Relogio::time_point lido,
                                                               Relogio::duration retido)
{
    if (!std::isfinite(posicao) || posicao < 0) {
        ancorado_ = false;
        return lido;
    }
    folga_ += retido;
    const auto desde = std::chrono::duration_cast<Relogio::duration>(std::chrono::duration<double, std::milli>(posicao));
    // The first frame, and one whose time does not move forward (a stream
    // opened again, a repeated stamp): read now.
    const bool avancou = ancorado_ && posicao > ultimaPosicao_;
    ultimaPosicao_ = posicao;
    ancorado_ = true;
    const auto feito = Relogio::time_point(desde) + atraso_;
    if (!avancou || feito - lido > kAdiantamentoMaximo || lido - feito > kAtrasoMaximo + folga_) {
        atraso_ = lido - Relogio::time_point(desde);
        folga_ = {};
        return lido;
    }
    // The leeway follows the reader down as it catches up: a frame later
    // than kAtrasoMaximo beyond the least lateness since is not explained.
    folga_ = std::max(Relogio::duration::zero(), std::min(folga_, lido - feito));
    return feito;
}
