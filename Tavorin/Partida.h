// Starting and stopping the helper process: this same library, run as a
// program through the dynamic loader of the caller's program, with its
// socket at kCanalNaSonda and /dev/null on standard input, output and error.
#pragma once

#include "Protocolo.h"

#if TAVORIN_COM_SONDA

#include <sys/types.h>

namespace tavorin {

// A helper as its caller holds it. Plain data, so that it stays usable while
// the process exits.
struct Sonda {
    pid_t pid;
    int canal;       // caller's end of the socket, -1 when there is no helper
    int pidfd;       // the helper's pidfd, -1 when the kernel gave none
    pid_t dono;      // the process that started it
    uid_t uid, euid;
    gid_t gid, egid;
    bool indisponivel;  // a helper started but would not greet: do without
};

// Starts a helper into s and waits for its greeting; true when it greeted.
// One that runs but does not greet is stopped again and s marked indisponivel.
bool Iniciar(Sonda& s);

// Closes s's socket and, when this process started it, ends the helper:
// through its pidfd, so that the signal reaches that process or none, even
// where the caller ignores SIGCHLD (its children are reaped as they end,
// and their numbers go to other processes at once).
void Descartar(Sonda& s);

}  // namespace tavorin

#endif  // TAVORIN_COM_SONDA
