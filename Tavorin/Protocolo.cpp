// The exchange between a caller and its helper: reading and writing it on
// the socket.
#include "Protocolo.h"

#if TAVORIN_COM_SONDA

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace tavorin {

// Loops until every byte is sent, retrying after EINTR. MSG_NOSIGNAL makes a closed peer show up
// as a failed send instead of SIGPIPE. A send of zero bytes also counts as failure, so the loop
// cannot spin.
bool EscreverTudo(int fd, const void* dados, size_t tamanho)
{
    const char* p = static_cast<const char*>(dados);
    while (tamanho > 0) {
        const ssize_t n = send(fd, p, tamanho, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        tamanho -= static_cast<size_t>(n);
    }
    return true;
}

// A read of 0 is end of file, meaning the other end has closed, so it returns false; partial reads
// just advance and continue.
bool LerTudo(int fd, void* dados, size_t tamanho)
{
    char* p = static_cast<char*>(dados);
    while (tamanho > 0) {
        const ssize_t n = read(fd, p, tamanho);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        tamanho -= static_cast<size_t>(n);
    }
    return true;
}

// Each EINTR restarts poll with the full prazoMs, so the total wait can exceed it. A hang-up also
// makes poll return above zero, so a closed peer reads as ready.
bool Aguardar(int fd, int prazoMs)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = poll(&p, 1, prazoMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

int DescritorDoNome(const char* nome, size_t* fim)
{
    const std::string_view texto{nome};
    for (const std::string_view prefixo : {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/"}) {
        if (!texto.starts_with(prefixo)) continue;
        // Decimal digits only (no sign, no blanks), below 2^30, then the end
        // of the name or a '/'.
        const char* digitos = texto.data() + prefixo.size();
        const char* final = texto.data() + texto.size();
        // The first character must be a digit because from_chars would accept a leading '-'.
        if (digitos == final || *digitos < '0' || *digitos > '9') return -1;
        int numero = 0;
        const auto [depois, erro] = std::from_chars(digitos, final, numero);
        // Out-of-range numbers and trailing text are rejected. For "/proc/self/fd/12/x" the result
        // is 12 and fim is 16, where the '/' is. "/dev/fd/3a" gives -1.
        if (erro != std::errc{} || numero >= 1 << 30 || (depois != final && *depois != '/')) return -1;
        if (fim) *fim = static_cast<size_t>(depois - nome);
        return numero;
    }
    // These three match only as whole names, and their index is the descriptor: 0, 1 or 2.
    const std::string_view padroes[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int i = 0; i < 3; ++i)
        if (texto == padroes[i]) {
            if (fim) *fim = texto.size();
            return i;
        }
    return -1;
}

// Letters, digits, '+', '-' or '.' up to a ':' or ','.
bool TemEsquema(const std::string& nome)
{
    const size_t n = nome.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    return n != std::string::npos && n > 0 && (nome[n] == ':' || nome[n] == ',');
}

bool EnviarPedido(int canal, const Pedido& pedido, const char* nome, const std::vector<int>& fds)
{
    if (fds.size() > kDescritoresPorPedido) return false;
    // The buffer is sized for the maximum count, but msg_controllen covers only the descriptors
    // actually sent.
    alignas(cmsghdr) char controle[CMSG_SPACE(kDescritoresPorPedido * sizeof(int))] = {};
    // Header and name go in one sendmsg so that the descriptors arrive attached to the header's
    // first bytes.
    iovec iov[2] = {{const_cast<Pedido*>(&pedido), sizeof pedido}, {const_cast<char*>(nome), pedido.tamanho}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (!fds.empty()) {
        msg.msg_control = controle;
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    ssize_t enviado;
    do enviado = sendmsg(canal, &msg, MSG_NOSIGNAL);
    while (enviado < 0 && errno == EINTR);
    // The stream socket may take only part of the message. The rest follows through EscreverTudo
    // without descriptors, which have already gone.
    if (enviado < 0) return false;
    // A long name may not fit in one go: the rest of the header, then of the name.
    size_t feito = static_cast<size_t>(enviado);
    if (feito < sizeof pedido) {
        if (!EscreverTudo(canal, reinterpret_cast<const char*>(&pedido) + feito, sizeof pedido - feito))
            return false;
        feito = sizeof pedido;
    }
    const size_t total = sizeof pedido + pedido.tamanho;
    // With a 12-byte header, a 100-byte name and 50 bytes sent, the name resumes at offset 38 and
    // 62 bytes follow.
    return feito >= total || EscreverTudo(canal, nome + (feito - sizeof pedido), total - feito);
}

bool ReceberPedido(int canal, Pedido& pedido, std::vector<Descritor>& fds, std::string& nome)
{
    fds.clear();
    alignas(cmsghdr) char controle[CMSG_SPACE(kDescritoresPorPedido * sizeof(int))];
    // Only the header's size is asked for, so the name stays queued for LerTudo.
    iovec iov{&pedido, sizeof pedido};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = controle;
    msg.msg_controllen = sizeof controle;
    ssize_t n;
    do n = recvmsg(canal, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    // A result of 0 means the caller closed its end.
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length divided by sizeof(int) gives the number of descriptors in this
        // message.
        const size_t quantos = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < quantos; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
        }
    }
    // A short header read is completed here. On failure, clearing fds closes the received
    // descriptors.
    if (static_cast<size_t>(n) < sizeof pedido &&
        !LerTudo(canal, reinterpret_cast<char*>(&pedido) + n, sizeof pedido - n)) {
        fds.clear();
        return false;
    }
    // The length comes from the header; a length of 0 leaves nome empty and the read succeeds.
    nome.assign(pedido.tamanho, '\0');
    if (!LerTudo(canal, nome.data(), nome.size())) {
        fds.clear();
        return false;
    }
    return true;
}

}  // namespace tavorin

#endif  // TAVORIN_COM_SONDA
