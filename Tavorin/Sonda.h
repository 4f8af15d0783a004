// The helper process ("tavorin-sonda"): this library run as a program. It
// answers one caller's calls, one at a time, over the socket at
// kCanalNaSonda, and ends when the caller closes its end.
#pragma once

namespace tavorin {

// The helper's whole life; reached from the entry point (Partida.cpp).
[[noreturn]] void Servir();

}  // namespace tavorin
