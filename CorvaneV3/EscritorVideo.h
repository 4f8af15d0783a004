// One camera's H.264 file: frames in, a finished file out.
#pragma once

#include "Liberar.h"

#include <opencv2/core.hpp>

#include <cstdint>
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
    int threads = 0;                        // encoder threads; 0: the encoder's choice
    // An existing file of the name is kept: the new one takes a suffix,
    // <name>-1.<ext>, -2, ... (Arquivo() says which).
    bool semSobrescrever = false;
};

class EscritorVideo {
public:
    // Sets the encoder up, then creates the file and writes the container
    // header. The scaler starts from the size the camera reports, and
    // follows the size of the frames that really arrive.
    EscritorVideo(const ParametrosDoEscritor& parametros, const std::string& arquivo, cv::Size camera);
    // A writer dropped without Finalizar still gets its trailer when it can,
    // so that what was written stays playable; a crash-safe one keeps its
    // whole pieces (Descartar).
    ~EscritorVideo();
    EscritorVideo(const EscritorVideo&) = delete;
    EscritorVideo& operator=(const EscritorVideo&) = delete;

    // Converts one 8-bit BGR frame, numbers it, sends it to the encoder and
    // writes every packet that comes out.
    void Escrever(const cv::Mat& quadro);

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
    // After the packet of frame quadro: ends the piece under way when it may.
    void EncerrarPedaco(int64_t quadro);

    // Declared so that destruction runs in teardown order: picture, packet,
    // scaler, encoder, file, output context.
    Possuido<AVFormatContext, avformat_free_context> contexto_;
    using Saida = std::unique_ptr<AVIOContext, void (*)(AVIOContext*)>;
    Saida saida_{nullptr, nullptr};
    Possuido<AVCodecContext, avcodec_free_context> codificador_;
    Possuido<SwsContext, sws_freeContext> escalador_;
    Possuido<AVPacket, av_packet_free> pacote_;
    Possuido<AVFrame, av_frame_free> quadro_;

    std::string arquivo_;
    AVStream* fluxo_ = nullptr;
    int64_t contador_ = 0;
    const bool resistenteAQuedas_;
    const int64_t quadrosPorPedaco_;
    int64_t pacotesEscritos_ = 0;
    int64_t maiorQuadro_ = -1;
    int64_t inicioDoPedaco_ = 0;
    int64_t tamanhoSeguro_ = 0;  // bytes of the file up to its last whole piece
    bool falhou_ = false;        // a write failed: the file is cut back to tamanhoSeguro_
    bool cabecalho_ = false;
    bool finalizado_ = false;
};
