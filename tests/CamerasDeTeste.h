// Live test cameras on 127.0.0.1 whose frames carry their numbers
// (NumeracaoDeQuadros.h): an RTSP camera served by GStreamer's RTSP server,
// and an HTTP MPEG-TS stream served by ffmpeg.
#pragma once

#include "Apoio.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace apoio {

// An IP camera speaking RTSP (tests/cameras/camera_rtsp.py): live H.264 at
// 25 frames per second (or fewer), one stream shared by all its clients, frames made on
// the 40 ms ticks of the wall clock. Starts in the constructor; the destructor
// stops it.
class CameraRtsp {
public:
    struct Opcoes {
        int porta = 0;                 // 0: a free port, kept across restarts
        std::string caminho = "/cam";  // mount path
        std::string usuario{};         // with a user, the camera requires
        std::string senha{};           //   these credentials (basic auth)
        int largura = 640;
        int altura = 480;
        int intervaloChave = 25;       // frames from one key frame to the next
        int quadrosPorSegundo = 25;    // below 25, frame k at k / rate s, numbered by its 40 ms tick
        int quadrosB = 0;              // B-frames between the others (main profile)
    };

    CameraRtsp();
    explicit CameraRtsp(Opcoes opcoes);
    ~CameraRtsp();
    CameraRtsp(const CameraRtsp&) = delete;
    CameraRtsp& operator=(const CameraRtsp&) = delete;

    // Starts the camera (again) on its address and returns once it listens;
    // throws std::runtime_error when it does not. Nothing when it runs.
    void Iniciar();
    // Ends the camera's process (SIGTERM) and waits for it, as a camera that
    // is switched off: its clients lose the connection. Nothing when stopped.
    void Parar();
    bool Ativa() const { return processo_ != nullptr; }

    int Porta() const { return opcoes_.porta; }
    // rtsp://[usuario:senha@]127.0.0.1:PORTA/cam, with the camera's own
    // credentials unless comCredenciais is false.
    std::string Endereco(bool comCredenciais = true) const;
    // The address with other credentials (a wrong password, say).
    std::string EnderecoCom(const std::string& usuario, const std::string& senha) const;
    pid_t Pid() const { return processo_ ? processo_->Pid() : -1; }
    // What the camera noted so far (a generator that fell behind, a port it
    // could not bind), across restarts; empty when all went well.
    std::string Registro() const;

private:
    Opcoes opcoes_;
    PastaTemporaria pasta_;  // holds the camera's notes
    std::unique_ptr<Processo> processo_;
};

// A live MPEG-TS stream over HTTP (ffmpeg -listen 1 on 127.0.0.1): H.264 at
// 25 frames per second for segundos seconds, numbered like the RTSP camera.
// ffmpeg serves one client: the stream starts when that client connects and
// the server ends with the stream. A frame's number is the tick at which
// ffmpeg made the stream's first frame plus the frame's count, and ffmpeg
// paces the frames by its monotonic clock, so frame n is made within 40 ms
// after n x 40 ms; it reaches a client on 127.0.0.1 about 150 ms after
// n x 40 ms (the RTSP camera's frames: about 80 ms), however late the client
// connected.
class TransmissaoNumerada {
public:
    explicit TransmissaoNumerada(int segundos, int largura = 640, int altura = 480, int porta = 0);
    const std::string& Endereco() const { return endereco_; }
    int Porta() const { return porta_; }
    pid_t Pid() const { return processo_.Pid(); }

private:
    int porta_;
    std::string endereco_;
    Processo processo_;
};

// A clip of numbered frames made at once (not paced): frame i carries the tick
// at which ffmpeg made the first frame, plus i. codificacao: ffmpeg's output
// options for the video (by default H.264, ultrafast).
fs::path GerarClipeNumerado(const fs::path& pasta, const std::string& nome, int largura, int altura,
                            int quadros,
                            const std::vector<std::string>& codificacao = {"-c:v", "libx264", "-preset", "ultrafast"});

}  // namespace apoio
