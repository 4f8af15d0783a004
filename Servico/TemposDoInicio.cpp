#include "TemposDoInicio.h"

#include <new>

namespace {

// Held packets beyond this many: the stream gives no decoding times at all,
// and its packets go on as they come.
constexpr size_t kMaximo = 100;

}  // namespace

void TemposDoInicio::Recomecar(int64_t intervalo, int atraso)
{
    fila_.clear();
    prontos_ = 0;
    intervalo_ = intervalo;
    atraso_ = atraso;
    comecou_ = intervalo <= 0;
}

bool TemposDoInicio::Guardar(AVPacket* pacote)
{
    if (comecou_ && fila_.empty()) return false;
    Possuido<AVPacket, av_packet_free> guardado(av_packet_alloc());
    if (!guardado) throw std::bad_alloc();
    av_packet_move_ref(guardado.get(), pacote);
    fila_.push_back(std::move(guardado));
    if (comecou_) {
        prontos_ = fila_.size();
        return true;
    }
    const AVPacket& ultimo = *fila_.back();
    if (ultimo.dts == AV_NOPTS_VALUE) {
        if (fila_.size() > kMaximo) Soltar();
        return true;
    }
    // The first decoding time: those before it, a frame apart; a display
    // time missing is its decoding time plus the wait of B-frames.
    const size_t antes = fila_.size() - 1;
    for (size_t i = 0; i < antes; ++i) {
        AVPacket& p = *fila_[i];
        p.dts = ultimo.dts - static_cast<int64_t>(antes - i) * intervalo_;
        if (p.pts == AV_NOPTS_VALUE) p.pts = p.dts + atraso_ * intervalo_;
        if (p.pts < p.dts) p.pts = p.dts;
    }
    comecou_ = true;
    prontos_ = fila_.size();
    return true;
}

bool TemposDoInicio::Entregar(AVPacket* pacote)
{
    if (prontos_ == 0) return false;
    av_packet_unref(pacote);
    av_packet_move_ref(pacote, fila_.front().get());
    fila_.pop_front();
    --prontos_;
    return true;
}

bool TemposDoInicio::Soltar()
{
    comecou_ = true;
    prontos_ = fila_.size();
    return prontos_ > 0;
}
