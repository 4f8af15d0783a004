// ValidarVideo, the library's one export, and how the pieces fit together.
#include "Tavorin.h"

#include "Chamador.h"
#include "Protocolo.h"
#include "Verificacao.h"

#include <fcntl.h>

// How a name is checked
// ---------------------
// The answer is what cv::VideoCapture(name).isOpened() says: the video
// library tries its back ends in priority order (FFmpeg first, then
// GStreamer, V4L2, image sequences, MJPEG, gPhoto2, ...) and the name is
// good when one of them opens it.
//
// Several of those fallbacks cannot run safely inside a long-lived caller:
// - GStreamer (when its plugins are installed), given a file it recognises
//   but cannot play (a truncated MP4), drops its pipeline without stopping
//   it: the file's descriptor, the bus's socket pair and two or three
//   streaming threads stay behind on every call, the leftover threads touch
//   the freed pipeline (heap corruption, "double free or corruption" under
//   concurrent calls), it prints GStreamer-CRITICAL lines, and a few calls
//   later the next open hangs for good;
// - gPhoto2 looks for cameras on every open, and its USB port driver never
//   frees the device lists: about 150 KB of heap per name that nothing else
//   opened, plus 100 to 250 ms of plugin loading;
// - FFmpeg prints its complaints about bad files on standard error, and the
//   video library sets FFmpeg's log level on each open, so they cannot be
//   silenced from outside for this call alone.
//
// So the check runs in a helper process: this same library, started through
// the dynamic loader (it has an entry point, _start in Partida.cpp). The helper asks
// FFmpeg itself (that back end leaks nothing and is the one that answers for
// ordinary videos), and when FFmpeg says no, it forks a child that tries the
// remaining back ends in the same order and exits: whatever those back ends
// leave behind goes away with the child. The helper's standard output and
// error are /dev/null. It is started on the first call, serves the calls one
// at a time over a socket and ends when the caller closes the socket (the
// caller's exit, a fork, or this library being unloaded).
//
// A name is looked up as the caller would: the child works in the caller's
// current directory (passed as a descriptor with each call), and a name
// designating one of the caller's descriptors (/proc/self/fd/N, /dev/fd/N,
// /dev/stdin, ...) gets that descriptor at the same number.
//
// If the helper cannot be started (no dynamic loader to start it with,
// process limits, an architecture without an entry point here), the check
// runs in the caller's process as before, one at a time.
//
// Where each piece lives:
//   Verificacao   the check itself (one capture object);
//   Protocolo     what travels between caller and helper on their socket;
//   Sonda         the helper's loop;
//   Alternativas  the fallbacks for one call, in the helper's forked child;
//   Partida       starting the helper (its entry point, the loader, the spawn);
//   Chamador      the caller's side (turns, its one helper, one call);
//   Recursos      owners of descriptors and other C resources.

using namespace tavorin;

extern "C" bool ValidarVideo(char* caminho) noexcept
{
    if (!caminho) return false;
    try {
#if TAVORIN_COM_SONDA
        PrepararProcesso();
        Vez minhaVez;
        ConferirSonda();

        const int designado = DescritorDoNome(caminho);
        if (designado >= 0 && fcntl(designado, F_GETFD) == -1) return false;  // nothing there to open

        // When the helper fails to answer, it may have been gone before the
        // call (killed from outside, or retired): one more try with a new
        // one. When the new one fails as well, the name itself brings it
        // down (the same would have happened in this process), and it
        // counts as not opened.
        bool caiu = false;
        for (int tentativa = 0; tentativa < 2; ++tentativa) {
            if (!SondaPronta()) break;
            switch (Consultar(caminho)) {
            case Desfecho::Aberto:
                return true;
            case Desfecho::Fechado:
            case Desfecho::Esgotado:
                return false;
            case Desfecho::SondaPerdida:
                caiu = true;
                break;
            }
        }
        if (caiu) return false;
        return AbrirAqui(caminho);
#else
        Vez minhaVez;
        return AbrirAqui(caminho);
#endif
    } catch (...) {
        return false;
    }
}
