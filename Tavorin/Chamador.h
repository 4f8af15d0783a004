// The caller's side: calls take turns, and each process keeps at most one
// helper of its own, started on its first call and gone when it forks away
// from it, unloads this library or exits.
#pragma once

#include "Protocolo.h"

namespace tavorin {

// Holds the caller's turn: one helper serves calls one at a time, and
// without it the attempts in this process must not overlap (AbrirAqui).
class Vez {
public:
    Vez() noexcept;
    ~Vez();
    Vez(const Vez&) = delete;
    Vez& operator=(const Vez&) = delete;
};

#if TAVORIN_COM_SONDA

// Once per process, before the first turn: makes a forked child drop its
// copy of the parent's helper and lock.
void PrepararProcesso();

// With the turn held: forgets a helper this process cannot use (its parent
// started it, or the credentials changed since).
void ConferirSonda();

// With the turn held: whether there is a helper to ask, starting one when
// there is none yet.
bool SondaPronta();

// What one call through the helper came to.
enum class Desfecho {
    Aberto,        // a back end opened the name
    Fechado,       // none did, or one crashed trying
    SondaPerdida,  // the helper went away before answering; it is discarded
    Esgotado,      // no answer in time; a helper that ran late is discarded
};

// With the turn held: one call through the helper.
Desfecho Consultar(const char* caminho);

#endif  // TAVORIN_COM_SONDA

}  // namespace tavorin
