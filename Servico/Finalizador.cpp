/*
 * Hands each writer to its own short-lived thread, which finishes it, releases it and reports the
 * outcome through aviso_. Entregar joins the thread before it starts the next one, so only one
 * such thread runs at a time, and Esperar and the destructor need only join the last.
 */
#include "Finalizador.h"

#include <stdexcept>

void Finalizador::Entregar(std::unique_ptr<EscritorVideo> escritor, bool falhou)
{
    Esperar();
    if (!escritor) return;
    thread_ = std::thread([this, escritor = std::move(escritor), falhou]() mutable {
        std::exception_ptr falha;
        if (!falhou) {
            try {
                escritor->Finalizar();
            } catch (...) {
                falha = std::current_exception();
            }
        }
        // Read before the reset below, because the writer and its accessors are gone once it is
        // released.
        const Terminado terminado{escritor->Arquivo(), escritor->Quadros(), falhou};
        escritor.reset();  // closes the file; one not finished is cut back to its whole pieces
        // Nothing escapes this thread.
        try {
            if (!falha) {
                aviso_(terminado, nullptr);
                return;
            }
            try {
                std::rethrow_exception(falha);
            } catch (const std::exception& e) {
                aviso_(terminado, &e);
            } catch (...) {
                const std::runtime_error desconhecido("erro desconhecido");
                aviso_(terminado, &desconhecido);
            }
        } catch (...) {
        }
    });
}

void Finalizador::Esperar()
{
    if (thread_.joinable()) thread_.join();
}
