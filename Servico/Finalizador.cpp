#include "Finalizador.h"

void Finalizador::Entregar(std::unique_ptr<EscritorVideo> escritor, bool falhou)
{
    Esperar();
    if (!escritor) return;
    thread_ = std::thread([this, escritor = std::move(escritor), falhou] {
        if (falhou) return;
        try {
            escritor->Finalizar();
            aviso_(*escritor, nullptr);
        } catch (const std::exception& e) {
            aviso_(*escritor, &e);
        }
    });
}

void Finalizador::Esperar()
{
    if (thread_.joinable()) thread_.join();
}
