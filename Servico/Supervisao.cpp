/*
 * Wraps sd_notify: the constructor reads the watchdog setting, Pronto and Parando report state,
 * and Vigiar pings only while every Vigia has marked itself within limite_.
 */
#include "Supervisao.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

Supervisao::Supervisao()
{
    uint64_t microssegundos = 0;
    if (sd_watchdog_enabled(0, &microssegundos) > 0) {
        caoDeGuarda_ = true;
        // Half of WatchdogSec in milliseconds: a 60 s watchdog gives 60,000,000 µs, hence 30,000
        // ms.
        limite_ = std::chrono::milliseconds(microssegundos / 2000);
    }
}

void Supervisao::Pronto(const std::string& estado)
{
    sd_notify(0, ("READY=1\nSTATUS=" + estado).c_str());
}

void Supervisao::Parando()
{
    sd_notify(0, "STOPPING=1\nSTATUS=terminando os arquivos");
}

int Supervisao::Vigiar(const std::vector<const Vigia*>& vigias)
{
    for (size_t i = 0; i < vigias.size(); ++i)
        if (vigias[i]->Parado() > limite_) return static_cast<int>(i);
    if (caoDeGuarda_) sd_notify(0, "WATCHDOG=1");
    return -1;
}

std::chrono::milliseconds Supervisao::Intervalo() const
{
    return caoDeGuarda_ ? limite_ / 2 : std::chrono::milliseconds(1000);
}
