// One camera's source as the service's recording loop sees it: opened (again),
// read one decoded frame, or one compressed packet, at a time, closed. The loop does not know which
// source it has; when it tries the source again is its own rule (Reconexao).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

class Captura {
public:
    virtual ~Captura() = default;

    // A decoded frame, or for a capture that copies a compressed packet of
    // the video stream as the source sent it, valid until the next call on
    // the capture; both null when none came (nothing within the read limit,
    // the end of a file, a stream that dropped, a source that is not open).
    struct Lido {
        const AVFrame* quadro = nullptr;
        // The frame's time in the stream (a packet's: its decoding time), in
        // milliseconds from its start; negative when the stream gives none.
        double posicao = -1;
        const AVPacket* pacote = nullptr;
        // How long the reading thread was kept from reading since the frame
        // before (a machine too loaded to run it, a process stopped, a loop
        // held up elsewhere): the frame may have waited that long, made on
        // time, in the connection.
        std::chrono::milliseconds retido{0};
    };

    // Opens the source, closing it first when it is open; returns whether it
    // opened. Never throws for a source that does not open.
    virtual bool Abrir() = 0;
    virtual void Fechar() = 0;
    virtual bool Aberta() const = 0;
    // A network stream that has ended (its connection closed or failed, its
    // last frames read): nothing more comes until it is opened again.
    virtual bool Encerrada() const { return false; }
    virtual Lido Ler() = 0;
    // Of a capture that copies, while it is open: the video stream's codec
    // parameters, and the time base of its packets' timestamps.
    virtual const AVCodecParameters* Parametros() const { return nullptr; }
    virtual AVRational BaseDeTempo() const { return {0, 1}; }
};

struct OpcoesDeCaptura {
    // Decoder threads; 0: the decoder's choice.
    int threads = 0;
    // The frame size asked of a device (V4L2); 0: the device's own.
    int largura = 0;
    int altura = 0;
    // FFmpeg open options, as key;value pairs joined by | (the service's
    // default is RTSP over TCP and no frame-rate probing: OpcoesDeAbertura).
    std::string opcoes;
    // Ends an open or a read under way at once when it says so.
    std::function<bool()> parada;
    // Packets as they come, without decoding them.
    bool copia = false;
    // Decoded frames given at most this many a second (0: every one).
    int quadrosPorSegundo = 0;
};

// A capture on libavformat and libavcodec: network streams (RTSP, HTTP...),
// files, and V4L2 devices (/dev/video*). A network source gets at most
// kTempoAbertura to open and kSilencioMaximo for each read (Cameras.h);
// files and devices, no limit.
std::unique_ptr<Captura> CapturaFFmpeg(const std::string& fonte, OpcoesDeCaptura opcoes);
