// The exchange between a caller and its helper process, over one Unix
// socket: the greeting, what one call sends, the one-byte reply, and the
// time each side allows. Both ends are this same library, so the layout
// only has to agree with itself.
#pragma once

#include "Recursos.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The helper needs Linux, glibc 2.34 or later (closefrom in posix_spawn)
// and an architecture whose process entry is handled (Partida.cpp).
#ifndef TAVORIN_COM_SONDA
#if defined(__linux__) && defined(__GLIBC__) && \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))
#if __GLIBC_PREREQ(2, 34)
#define TAVORIN_COM_SONDA 1
#endif
#endif
#endif
#ifndef TAVORIN_COM_SONDA
#define TAVORIN_COM_SONDA 0
#endif

namespace tavorin {

#if TAVORIN_COM_SONDA

// The helper's end of the socket, in the helper.
constexpr int kCanalNaSonda = 3;

// First thing the helper writes: who it is and which exchange it speaks.
inline constexpr char kSaudacao[8] = {'T', 'a', 'v', 'o', 'r', 'i', 'n', 1};

// One call: this header, then the name's bytes. Descriptors travel with the
// header: the caller's current directory, then (with kComDescritor) the
// descriptor the name designates, to be placed at number `descritor`.
struct Pedido {
    uint32_t tamanho;
    uint32_t marcas;
    int32_t descritor;
};
constexpr uint32_t kComPasta = 1;
constexpr uint32_t kComDescritor = 2;
// At most this many descriptors travel with one call.
constexpr size_t kDescritoresPorPedido = 2;

// The helper's reply, one byte.
enum class Resposta : unsigned char {
    Fechado = 0,   // no back end opened the name
    Aberto = 1,    // a back end opened it
    Caiu = 2,      // the child trying the fallbacks died (a back end crashed)
    Esgotado = 3,  // the fallbacks took longer than kPrazoMs; the children were killed
};
// Added to the reply's byte when the helper ends right after it.
constexpr unsigned char kAposentando = 0x80;

// Time allowed to one name. Files take well under a second; the slowest
// legitimate case is a network address that FFmpeg (30 s timeout) and then
// GStreamer both try to reach.
constexpr int kPrazoMs = 120000;
// What the caller allows the helper on top of that before giving it up.
constexpr int kFolgaMs = 30000;
// Time allowed to a new helper to load its libraries and greet.
constexpr int kPrazoPartidaMs = 60000;

// The descriptor a name designates (/proc/self/fd/N, /dev/fd/N, /dev/stdin,
// ...), or -1. `fim` receives where the part after the number begins.
int DescritorDoNome(const char* nome, size_t* fim = nullptr);

// Whether FFmpeg would take the name for a protocol address (http:, rtsp:,
// pipe:, concat:, subfile,...) rather than a file.
bool TemEsquema(const std::string& nome);

// The whole buffer, or false (the other end is gone).
bool EscreverTudo(int fd, const void* dados, size_t tamanho);
bool LerTudo(int fd, void* dados, size_t tamanho);

// Waits until fd is readable (or closed). False on timeout.
bool Aguardar(int fd, int prazoMs);

// Sends one call: the header, the name (pedido.tamanho bytes) and up to
// kDescritoresPorPedido descriptors. False when the helper is gone.
bool EnviarPedido(int canal, const Pedido& pedido, const char* nome, const std::vector<int>& fds);

// Receives one call. The descriptors arrive close-on-exec. False when the
// caller has closed its end.
bool ReceberPedido(int canal, Pedido& pedido, std::vector<Descritor>& fds, std::string& nome);

#endif  // TAVORIN_COM_SONDA

}  // namespace tavorin
