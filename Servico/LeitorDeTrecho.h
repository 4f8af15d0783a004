// One recorded file of a camera, read packet by packet for an export: the
// packets in decoding order, with their times on the camera's clock, up to
// where the file can be read. For Exportacao.cpp only.
#pragma once

#include "Liberar.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace exportacao {

using Relogio = std::chrono::system_clock;
using Instante = Relogio::time_point;
using Nanos = std::chrono::nanoseconds;

constexpr AVRational kNanossegundo{1, 1000000000};
// The export's own time base.
constexpr AVRational kBaseDaExportacao{1, 90000};

using Pacote = Possuido<AVPacket, av_packet_free>;

// One packet read from a file, with its times on the camera's clock.
struct Lido {
    Pacote pacote;
    int64_t indice = 0;              // its place in the file, in decoding order
    Instante apresentacao{};
    std::optional<Instante> decodificacao;
    bool chave = false;
};

// H.264 packets in the avcC form are a run of NAL units, each after its
// length: a packet cut short by the end of its file is one whose last unit
// does not fit.
inline bool UnidadesInteiras(const AVPacket& pacote, int bytesDoComprimento)
{
    std::size_t pos = 0;
    const auto tamanho = static_cast<std::size_t>(pacote.size);
    while (pos < tamanho) {
        if (tamanho - pos < static_cast<std::size_t>(bytesDoComprimento)) return false;
        std::size_t unidade = 0;
        for (int i = 0; i < bytesDoComprimento; ++i) unidade = (unidade << 8) | pacote.data[pos++];
        if (unidade > tamanho - pos) return false;
        pos += unidade;
    }
    return true;
}

// One recorded file, read packet by packet in decoding order up to where it
// can be read.
class LeitorDeTrecho {
public:
    // False when the file does not open or holds no H.264 video with its
    // headers (SPS and PPS) known.
    bool Abrir(const TrechoGravado& trecho)
    {
        inicio_ = trecho.inicio;
        AVFormatContext* aberto = nullptr;
        if (avformat_open_input(&aberto, trecho.arquivo.c_str(), nullptr, nullptr) < 0) return false;
        entrada_.reset(aberto);
        // MPEG-TS carries the headers inside the stream: reading its start
        // puts them in the codec parameters.
        if (avformat_find_stream_info(entrada_.get(), nullptr) < 0) return false;
        fluxo_ = av_find_best_stream(entrada_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (fluxo_ < 0) return false;
        const AVCodecParameters* p = Parametros();
        if (p->codec_id != AV_CODEC_ID_H264 || p->extradata_size <= 0 || p->width <= 0) return false;
        // avcC headers begin with version 1; Annex B ones with a start code.
        if (p->extradata[0] == 1 && p->extradata_size >= 5) bytesDoComprimento_ = (p->extradata[4] & 3) + 1;
        base_ = entrada_->streams[fluxo_]->time_base;
        mpegts_ = std::strcmp(entrada_->iformat->name, "mpegts") == 0;
        adiante_.reset(av_packet_alloc());
        if (!adiante_) throw std::bad_alloc();
        temAdiante_ = LerAdiante();
        return true;
    }

    const AVCodecParameters* Parametros() const { return entrada_->streams[fluxo_]->codecpar; }

    // The next whole packet; false at the end of what can be read.
    bool Proximo(Lido& lido)
    {
        if (!temAdiante_) return false;
        Pacote pacote(av_packet_alloc());
        if (!pacote) throw std::bad_alloc();
        av_packet_move_ref(pacote.get(), adiante_.get());
        temAdiante_ = LerAdiante();
        // MPEG-TS does not say where a video packet ends: the last one of a
        // file cut in the middle of a TS packet is taken as cut short too.
        if (!temAdiante_ && mpegts_ && avio_size(entrada_->pb) % 188 != 0) return false;

        if (pacote->pts == AV_NOPTS_VALUE) {
            temAdiante_ = false;
            return false;
        }
        if (indice_ == 0) origem_ = pacote->pts;
        lido.indice = indice_++;
        lido.chave = pacote->flags & AV_PKT_FLAG_KEY;
        lido.apresentacao = NoRelogio(pacote->pts);
        lido.decodificacao.reset();
        if (pacote->dts != AV_NOPTS_VALUE) lido.decodificacao = NoRelogio(pacote->dts);
        pacote->duration = av_rescale_q(pacote->duration, base_, kBaseDaExportacao);
        lido.pacote = std::move(pacote);
        return true;
    }

private:
    // Reads the next packet of the video into adiante_; false at the end of
    // the file, at an error, or at a packet that is not whole (whatever comes
    // after such a packet cannot be decoded without it).
    bool LerAdiante()
    {
        for (;;) {
            if (av_read_frame(entrada_.get(), adiante_.get()) < 0) return false;
            if (adiante_->stream_index != fluxo_) {
                av_packet_unref(adiante_.get());
                continue;
            }
            if ((adiante_->flags & AV_PKT_FLAG_CORRUPT) ||
                (bytesDoComprimento_ > 0 && !UnidadesInteiras(*adiante_, bytesDoComprimento_))) {
                av_packet_unref(adiante_.get());
                return false;
            }
            return true;
        }
    }

    // The file's first packet (a key frame, which plays first) is at the
    // file's inicio.
    Instante NoRelogio(int64_t tempo) const
    {
        return inicio_ + Nanos(av_rescale_q(tempo - origem_, base_, kNanossegundo));
    }

    Possuido<AVFormatContext, avformat_close_input> entrada_;
    Pacote adiante_;
    bool temAdiante_ = false;
    int fluxo_ = -1;
    AVRational base_{1, 1};
    int bytesDoComprimento_ = 0;  // 0: Annex B
    bool mpegts_ = false;
    Instante inicio_{};
    int64_t origem_ = 0;
    int64_t indice_ = 0;
};

}  // namespace exportacao
