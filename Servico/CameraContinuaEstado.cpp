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

EstadoDaCamera CameraContinua::Estado() const
{
    std::lock_guard guarda(estadoMutex_);
    return estado_;
}

EstadoDaCamera::Instante CameraContinua::NoArquivo(Relogio::time_point feito) const
{
    return inicioNoRelogio_ + std::chrono::duration_cast<std::chrono::microseconds>(feito - inicioDoArquivo_);
}

EstadoDaCamera::Instante CameraContinua::NoRelogio(Relogio::time_point feito) const
{
    return std::chrono::time_point_cast<EstadoDaCamera::Instante::duration>(std::chrono::system_clock::now() -
                                                                           (Relogio::now() - feito));
}

void CameraContinua::Contar(Relogio::time_point feito, bool gravado)
{
    // The rate over windows of a second or more.
    ++quadrosNaJanela_;
    const auto janela = feito - inicioDaJanela_;
    const bool novaJanela = janela >= std::chrono::seconds(1) || janela < Relogio::duration::zero();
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
