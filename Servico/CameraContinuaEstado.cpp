// What a camera of the service shows to other threads: its state, and a
// copy of a frame when one is asked for.
#include "CameraContinua.h"

cv::Mat CameraContinua::ProximoQuadro(std::chrono::milliseconds limite)
{
    std::unique_lock trava(quadroMutex_);
    const uint64_t antes = quadrosCopiados_;
    quadroPedido_ = true;
    if (!quadroPronto_.wait_for(trava, limite, [&] { return quadrosCopiados_ != antes; })) return {};
    return quadroCopiado_.clone();
}

void CameraContinua::Copiar(const AVFrame& quadro)
{
    // Only the frame asked for is converted to BGR, at the camera's own size,
    // and gets the band as the recorder draws it there.
    std::lock_guard guarda(quadroMutex_);
    conversor_.reset(sws_getCachedContext(conversor_.release(), quadro.width, quadro.height,
                                          static_cast<AVPixelFormat>(quadro.format), quadro.width, quadro.height,
                                          AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!conversor_) return;
    quadroCopiado_.create(quadro.height, quadro.width, CV_8UC3);
    uint8_t* const destino[4] = {quadroCopiado_.data, nullptr, nullptr, nullptr};
    const int passo[4] = {static_cast<int>(quadroCopiado_.step[0]), 0, 0, 0};
    sws_scale(conversor_.get(), quadro.data, quadro.linesize, 0, quadro.height, destino, passo);
    faixa_.DesenharBgr(quadroCopiado_);
    ++quadrosCopiados_;
    quadroPronto_.notify_all();
}

EstadoDaCamera CameraContinua::Estado() const
{
    std::lock_guard guarda(estadoMutex_);
    return estado_;
}

EstadoDaCamera::Instante CameraContinua::NoArquivo(Monotonico::time_point feito) const
{
    return inicioNoRelogio_ + std::chrono::duration_cast<std::chrono::microseconds>(feito - inicioDoArquivo_);
}

EstadoDaCamera::Instante CameraContinua::NoRelogio(Monotonico::time_point feito) const
{
    return std::chrono::time_point_cast<EstadoDaCamera::Instante::duration>(relogio_.AgoraNaParede() -
                                                                           (relogio_.Agora() - feito));
}

void CameraContinua::Contar(Monotonico::time_point feito, bool gravado)
{
    // The rate over windows of a second or more.
    ++quadrosNaJanela_;
    const auto janela = feito - inicioDaJanela_;
    const bool novaJanela = janela >= std::chrono::seconds(1) || janela < Monotonico::duration::zero();
    const double porSegundo = quadrosNaJanela_ / std::chrono::duration<double>(janela).count();
    if (novaJanela) {
        inicioDaJanela_ = feito;
        quadrosNaJanela_ = 0;
    }
    const auto noRelogio = escritor_ ? NoArquivo(feito) : NoRelogio(feito);
    std::lock_guard guarda(estadoMutex_);
    if (novaJanela && janela < std::chrono::seconds(5)) estado_.quadrosPorSegundo = porSegundo;
    estado_.ultimoQuadro = noRelogio;
    ++(gravado ? estado_.quadrosGravados : estado_.quadrosPerdidos);
    estado_.gravando = gravado;
}
