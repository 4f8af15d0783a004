// One camera's source as the service's recording loop sees it: opened (again),
// read one decoded frame at a time, closed. The loop does not know which
// source it has; when it tries the source again is its own rule (Reconexao).
#pragma once

#include <functional>
#include <memory>
#include <string>

struct AVFrame;

class Captura {
public:
    virtual ~Captura() = default;

    // A decoded frame, valid until the next call on the capture; quadro is
    // null when none came (nothing within the read limit, the end of a file,
    // a stream that dropped, a source that is not open).
    struct Lido {
        const AVFrame* quadro = nullptr;
        // The frame's time in the stream, in milliseconds from its start;
        // negative when the stream gives none.
        double posicao = -1;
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
};

// A capture on libavformat and libavcodec: network streams (RTSP, HTTP...),
// files, and V4L2 devices (/dev/video*). A network source gets at most
// kTempoAbertura to open and kSilencioMaximo for each read (Cameras.h);
// files and devices, no limit.
std::unique_ptr<Captura> CapturaFFmpeg(const std::string& fonte, OpcoesDeCaptura opcoes);
