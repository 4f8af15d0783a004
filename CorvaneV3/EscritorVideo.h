// One camera's H.264 file: frames in, a finished file out; or, for a camera
// recorded by copy, its compressed packets in, untouched.
#pragma once

#include "Liberar.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

// The few settings a writer needs.
struct ParametrosDoEscritor {
    const AVCodec* codificador = nullptr;  // the H.264 encoder
    int largura = 0;                        // encoded size
    int altura = 0;
    int64_t taxaDeBits = 0;                 // 0: the encoder's own rate control
    AVRational quadrosPorSegundo{20, 1};
    // A file that plays up to its last second when the process dies before
    // finishing it: written in pieces of about half a second (MP4 fragments,
    // Matroska clusters, runs of MPEG-TS packets) that each play alone, every
    // piece handed to the kernel in one write as soon as it is complete.
    bool resistenteAQuedas = false;
    // A crash-safe file created with its header as the writer opens, as an
    // ordinary file is, rather than with its first piece.
    bool cabecalhoNoDisco = false;
    int threads = 0;                        // encoder threads; 0: the encoder's choice
    // An existing file of the name is kept: the new one takes a suffix,
    // <name>-1.<ext>, -2, ... (Arquivo() says which).
    bool semSobrescrever = false;
    // Frames stamped with the instant they were made (in milliseconds from
    // the file's first frame), so that the file plays in real time whatever
    // the camera's rate; quadrosPorSegundo is then only the rate expected.
    // Otherwise frame n is stamped n / quadrosPorSegundo.
    bool tempoReal = false;
    // Written into the file's metadata under the key "inicio" where the
    // container has a place for it (MP4, Matroska): for a file in real time,
    // the wall-clock instant of its first frame.
    std::string inicio;
};

class EscritorVideo {
public:
    // Sets the encoder up, then creates the file and writes the container
    // header. The scaler starts from the size the camera reports, and
    // follows the size of the frames that really arrive.
    EscritorVideo(const ParametrosDoEscritor& parametros, const std::string& arquivo, cv::Size camera);
    // A file of the stream fluxo's packets, copied as they come: no encoder,
    // frames stamped in real time (tempoReal is implied). Of parametros only
    // the file's settings are used.
    EscritorVideo(const ParametrosDoEscritor& parametros, const std::string& arquivo,
                  const AVCodecParameters& fluxo);
    // A writer dropped without Finalizar still gets its trailer when it can,
    // so that what was written stays playable; a crash-safe one keeps its
    // whole pieces (Descartar).
    ~EscritorVideo();
    EscritorVideo(const EscritorVideo&) = delete;
    EscritorVideo& operator=(const EscritorVideo&) = delete;

    using Instante = std::chrono::steady_clock::time_point;

    // Converts one 8-bit BGR frame, stamps it, sends it to the encoder and
    // writes every packet that comes out. A file in real time stamps it with
    // feito, the instant the frame was made (now, when not given); a frame
    // never gets a time before the one of the frame before it.
    void Escrever(const cv::Mat& quadro);
    void Escrever(const cv::Mat& quadro, Instante feito);
    // The same for a picture already in the encoder's pixel format and size
    // (FormatoDoQuadro, at the settings' size), sent as it is: no conversion,
    // no copy. Its pts is set here; the encoder may keep a reference to it
    // (av_frame_make_writable before it is written again).
    void Escrever(AVFrame* quadro, Instante feito);
    AVPixelFormat FormatoDoQuadro() const { return codificador_->pix_fmt; }
    // Of a writer by copy: one packet of the stream, its timestamps in base,
    // written as it is; its decoding time becomes feito, the instant it was
    // made, and its display time keeps its distance from it. The file's
    // first packet should be a key frame.
    void Escrever(const AVPacket& pacote, AVRational base, Instante feito);

    // Drains the encoder into the file, writes the trailer and flushes the
    // file. Throws when anything of it could not be written.
    void Finalizar();

    // The file's name; a crash-safe file is created with its first piece,
    // and may take a suffix then.
    const std::string& Arquivo() const;
    bool ArquivoCriado() const;
    int64_t Quadros() const { return contador_; }

private:
    // Creates the file (a crash-safe one: its output) and writes the
    // container's header.
    void CriarArquivo(const ParametrosDoEscritor& parametros);
    // Closes a crash-safe file that was not finished: it keeps its whole
    // pieces, and goes when it has none.
    void Descartar() noexcept;
    // Sends a picture, or the end of the stream when quadro is null, and
    // writes what comes out.
    void Codificar(const AVFrame* quadro);
    // By copy: writes the packet held back, which lasts duracao (ms).
    void EscreverRetido(int64_t duracao);
    // Stamps a picture made at feito and encodes it.
    void Enviar(AVFrame* quadro, Instante feito);
    // Where every frame sent up to the latest one written has been written:
    // ends the piece under way when it holds half a second.
    void EncerrarPedaco();
    // Of the frames whose stamps are kept: the first frame stamped stamp or
    // later, the stamp of a frame (AV_NOPTS_VALUE when not kept), and how
    // long a frame lasts: until the next one, or one period of the expected
    // rate when none has been sent after it.
    int64_t QuadroDe(int64_t stamp) const;
    int64_t Stamp(int64_t quadro) const;
    int64_t DuracaoDe(int64_t quadro) const;

    // Declared so that destruction runs in teardown order: picture, packet,
    // scaler, encoder, file, output context.
    Possuido<AVFormatContext, avformat_free_context> contexto_;
    using Saida = std::unique_ptr<AVIOContext, void (*)(AVIOContext*)>;
    Saida saida_{nullptr, nullptr};
    Possuido<AVCodecContext, avcodec_free_context> codificador_;
    Possuido<SwsContext, sws_freeContext> escalador_;
    Possuido<AVPacket, av_packet_free> pacote_;
    Possuido<AVFrame, av_frame_free> quadro_;
    Possuido<AVPacket, av_packet_free> retido_;  // by copy: the last packet, until the next comes

    std::string arquivo_;
    AVStream* fluxo_ = nullptr;
    int64_t contador_ = 0;  // frames sent
    const bool resistenteAQuedas_;
    const bool tempoReal_;
    Instante origem_{};     // when the first frame of a file in real time was made
    int64_t ultimoStamp_ = -1;
    // The stamps (in the encoder's time base) of the frames sent from frame
    // primeiroGuardado_ on.
    std::deque<int64_t> stamps_;
    int64_t primeiroGuardado_ = 0;
    int64_t periodo_ = 1;        // one frame at the expected rate, in the time base
    int64_t meioSegundo_ = 1;    // in the time base
    int64_t pacotesEscritos_ = 0;
    int64_t maiorQuadro_ = -1;
    int64_t fimDoMaiorQuadro_ = 0;  // stamp at which the frame maiorQuadro_ ends
    int64_t inicioDoPedaco_ = 0;    // stamp at which the piece under way begins
    int64_t duracaoDoPacote_ = 40;  // by copy: the last distance between packets, in ms
    int64_t tamanhoSeguro_ = 0;  // bytes of the file up to its last whole piece
    bool falhou_ = false;        // a write failed: the file is cut back to tamanhoSeguro_
    bool cabecalho_ = false;
    bool finalizado_ = false;
};
