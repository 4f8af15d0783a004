// A camera's source on libavformat and libavcodec, in the order of FFmpeg's
// own decoding examples: open the input, find the video stream, open its
// decoder, then send every packet read and take every frame that comes out;
// at the end of the input, drain the decoder with an empty packet. A capture
// that copies opens no decoder and hands over the video packets as read.
#include "Captura.h"

#include "Cameras.h"
#include "Liberar.h"
#include "RitmoPedido.h"
#include "TemposDoInicio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstring>
#include <mutex>

namespace {

using Monotonico = std::chrono::steady_clock;

// Pictures in a row that the decoder fails before the source is given up.
constexpr int kErrosSeguidos = 100;
// A pause this long between two calls of the interrupt callback means the
// reading thread was not running.
constexpr auto kParado = std::chrono::milliseconds(500);

// "key;value|key;value" as FFmpeg options.
void LerOpcoes(const std::string& texto, AVDictionary** opcoes)
{
    size_t inicio = 0;
    while (inicio < texto.size()) {
        size_t fim = texto.find('|', inicio);
        if (fim == std::string::npos) fim = texto.size();
        const std::string par = texto.substr(inicio, fim - inicio);
        const size_t separador = par.find(';');
        if (separador != std::string::npos && separador > 0)
            av_dict_set(opcoes, par.substr(0, separador).c_str(), par.substr(separador + 1).c_str(), 0);
        inicio = fim + 1;
    }
}

bool Dispositivo(const std::string& fonte)
{
    return fonte.rfind("/dev/video", 0) == 0;
}

class CapturaDoFFmpeg : public Captura {
public:
    CapturaDoFFmpeg(std::string fonte, OpcoesDeCaptura opcoes)
        : fonte_(std::move(fonte)),
          opcoes_(std::move(opcoes)),
          rede_(FonteDeRede(fonte_)),
          ritmo_(opcoes_.quadrosPorSegundo)
    {
        static std::once_flag registro;
        std::call_once(registro, [] {
            avformat_network_init();
            avdevice_register_all();
        });
        pacote_.reset(av_packet_alloc());
        quadro_.reset(av_frame_alloc());
        if (!pacote_ || !quadro_) throw std::bad_alloc();
    }

    bool Abrir() override
    {
        Fechar();
        AVFormatContext* entrada = avformat_alloc_context();
        if (!entrada) return false;
        entrada->interrupt_callback = {&CapturaDoFFmpeg::Interromper, this};
        AVDictionary* opcoes = nullptr;
        LerOpcoes(opcoes_.opcoes, &opcoes);
        const AVInputFormat* formato = nullptr;
        if (Dispositivo(fonte_)) {
            formato = av_find_input_format("v4l2");
            if (opcoes_.largura > 0 && opcoes_.altura > 0)
                av_dict_set(&opcoes, "video_size",
                            (std::to_string(opcoes_.largura) + "x" + std::to_string(opcoes_.altura)).c_str(), 0);
        }
        // What kept the loop from reading the connection before is no
        // matter to this one.
        ultimaConsulta_ = {};
        retido_ = {};
        Prazo(kTempoAbertura);
        // On failure the input is freed by FFmpeg itself.
        const int aberta = avformat_open_input(&entrada, fonte_.c_str(), formato, &opcoes);
        av_dict_free(&opcoes);
        if (aberta < 0) return false;
        entrada_.reset(entrada);
        if (avformat_find_stream_info(entrada_.get(), nullptr) < 0) return Falhou();
        const AVCodec* codec = nullptr;
        fluxo_ = av_find_best_stream(entrada_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, opcoes_.copia ? nullptr : &codec, 0);
        if (fluxo_ < 0 || (!codec && !opcoes_.copia)) return Falhou();
        for (unsigned i = 0; i < entrada_->nb_streams; ++i)
            if (static_cast<int>(i) != fluxo_) entrada_->streams[i]->discard = AVDISCARD_ALL;
        const AVStream* fluxo = entrada_->streams[fluxo_];
        base_ = fluxo->time_base;
        fim_ = false;
        drenando_ = false;
        errosSeguidos_ = 0;
        if (opcoes_.copia) {
            // Packets' positions count from the first one read.
            inicio_ = AV_NOPTS_VALUE;
            const AVRational ritmo = fluxo->avg_frame_rate.num > 0 ? fluxo->avg_frame_rate : fluxo->r_frame_rate;
            tempos_.Recomecar(ritmo.num > 0 && ritmo.den > 0 ? av_rescale_q(1, av_inv_q(ritmo), base_) : 0,
                              fluxo->codecpar->video_delay);
            return true;
        }
        decodificador_.reset(avcodec_alloc_context3(codec));
        if (!decodificador_ || avcodec_parameters_to_context(decodificador_.get(), fluxo->codecpar) < 0)
            return Falhou();
        decodificador_->pkt_timebase = fluxo->time_base;
        decodificador_->thread_count = opcoes_.threads;
        if (avcodec_open2(decodificador_.get(), codec, nullptr) < 0) return Falhou();
        inicio_ = fluxo->start_time;
        ritmo_.Recomecar();
        return true;
    }

    void Fechar() override
    {
        decodificador_.reset();
        entrada_.reset();
        av_packet_unref(pacote_.get());
        av_frame_unref(quadro_.get());
        tempos_.Recomecar(0, 0);
        fluxo_ = -1;
    }

    bool Aberta() const override { return fluxo_ >= 0; }
    bool Encerrada() const override { return rede_ && fim_; }

    const AVCodecParameters* Parametros() const override
    {
        return opcoes_.copia && fluxo_ >= 0 ? entrada_->streams[fluxo_]->codecpar : nullptr;
    }
    AVRational BaseDeTempo() const override { return base_; }

    Lido Ler() override
    {
        if (fluxo_ < 0 || fim_) return {};
        if (opcoes_.copia) return LerPacote();
        for (;;) {
            const int recebido = avcodec_receive_frame(decodificador_.get(), quadro_.get());
            if (recebido == 0) {
                errosSeguidos_ = 0;
                const double posicao = Posicao(quadro_->best_effort_timestamp);
                if (!ritmo_.Devido(posicao)) continue;
                return {quadro_.get(), posicao, nullptr, Retido()};
            }
            if (recebido != AVERROR(EAGAIN)) {
                // A damaged picture is left out; drained, or a decoder that
                // fails picture after picture, the source ends here, until it
                // is opened again.
                if (recebido != AVERROR_EOF && ++errosSeguidos_ < kErrosSeguidos) continue;
                fim_ = true;
                return {};
            }
            if (drenando_) return {};
            Prazo(kSilencioMaximo);
            const int lido = av_read_frame(entrada_.get(), pacote_.get());
            if (lido == AVERROR(EAGAIN)) return {};
            if (lido < 0) {
                // The end of a file, a stream that dropped or said nothing
                // within the limit: the frames still in the decoder come out
                // first.
                drenando_ = true;
                avcodec_send_packet(decodificador_.get(), nullptr);
                continue;
            }
            if (pacote_->stream_index == fluxo_) {
                // A packet the decoder refuses (damaged on the way) is left
                // out, as ffmpeg does; the next key frame puts things right.
                avcodec_send_packet(decodificador_.get(), pacote_.get());
            }
            av_packet_unref(pacote_.get());
        }
    }

private:
    Lido LerPacote()
    {
        av_packet_unref(pacote_.get());
        for (;;) {
            if (tempos_.Entregar(pacote_.get())) return Pacote();
            Prazo(kSilencioMaximo);
            const int lido = av_read_frame(entrada_.get(), pacote_.get());
            if (lido == AVERROR(EAGAIN)) return {};
            if (lido < 0) {
                if (tempos_.Soltar()) continue;
                fim_ = true;
                return {};
            }
            if (pacote_->stream_index != fluxo_) {
                av_packet_unref(pacote_.get());
                continue;
            }
            if (!tempos_.Guardar(pacote_.get())) return Pacote();
        }
    }

    Lido Pacote()
    {
        const int64_t stamp = pacote_->dts != AV_NOPTS_VALUE ? pacote_->dts : pacote_->pts;
        return {nullptr, Posicao(stamp), pacote_.get(), Retido()};
    }

    // Asked by FFmpeg over and over while it waits (every 100 ms at most
    // while a socket is silent) and before each read. A longer pause between
    // two calls is time this thread was not running at all (a machine so
    // loaded that it was not scheduled, a process stopped): the source did
    // not keep silent for it, and the data it sent meanwhile is waiting to
    // be read, so the limit moves on by it.
    static int Interromper(void* captura)
    {
        auto* c = static_cast<CapturaDoFFmpeg*>(captura);
        if (c->opcoes_.parada && c->opcoes_.parada()) return 1;
        const auto agora = Monotonico::now();
        const auto parado = c->Parado(agora);
        if (c->prazo_ != Monotonico::time_point::max()) c->prazo_ += parado;
        return agora > c->prazo_;
    }

    // A network source gets tempo for the step that follows; the others wait
    // as long as it takes. A pause since the last read as long as the
    // callback's is time the loop was kept from reading too.
    void Prazo(std::chrono::milliseconds tempo)
    {
        const auto agora = Monotonico::now();
        Parado(agora);
        prazo_ = rede_ ? agora + tempo : Monotonico::time_point::max();
    }

    // The time since the last read or call of the callback, when it is long
    // enough to be time this thread was kept from reading; added to what
    // the next frame read is told.
    Monotonico::duration Parado(Monotonico::time_point agora)
    {
        auto parado = agora - ultimaConsulta_;
        if (ultimaConsulta_ == Monotonico::time_point{} || parado <= kParado) parado = {};
        ultimaConsulta_ = agora;
        retido_ += parado;
        return parado;
    }

    std::chrono::milliseconds Retido()
    {
        const auto retido = std::chrono::duration_cast<std::chrono::milliseconds>(retido_);
        retido_ = {};
        return retido;
    }

    bool Falhou()
    {
        Fechar();
        return false;
    }

    double Posicao(int64_t stamp)
    {
        if (stamp == AV_NOPTS_VALUE) return -1;
        if (inicio_ == AV_NOPTS_VALUE) inicio_ = stamp;
        const double posicao = static_cast<double>(stamp - inicio_) * av_q2d(base_) * 1000.0;
        return posicao >= 0 ? posicao : -1;
    }

    const std::string fonte_;
    const OpcoesDeCaptura opcoes_;
    const bool rede_;
    Monotonico::time_point prazo_ = Monotonico::time_point::max();
    Monotonico::time_point ultimaConsulta_{};  // the interrupt callback's last call, or the last read's
    Monotonico::duration retido_{};  // kept from reading since the last frame returned
    // Declared so that the decoder goes before the input it reads.
    Possuido<AVFormatContext, avformat_close_input> entrada_;
    Possuido<AVCodecContext, avcodec_free_context> decodificador_;
    Possuido<AVPacket, av_packet_free> pacote_;
    Possuido<AVFrame, av_frame_free> quadro_;
    int fluxo_ = -1;
    AVRational base_{1, 1};
    int64_t inicio_ = AV_NOPTS_VALUE;
    RitmoPedido ritmo_;
    TemposDoInicio tempos_;  // by copy
    bool drenando_ = false;
    bool fim_ = false;
    int errosSeguidos_ = 0;
};

}  // namespace

std::unique_ptr<Captura> CapturaFFmpeg(const std::string& fonte, OpcoesDeCaptura opcoes)
{
    return std::make_unique<CapturaDoFFmpeg>(fonte, std::move(opcoes));
}
