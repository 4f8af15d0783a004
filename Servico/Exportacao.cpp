// Stream copy of a camera's minute files into one fragmented MP4, in the order
// of FFmpeg's remuxing example: open each input, copy its packets with their
// times moved onto the export's clock, write them to one output. The output
// goes through an I/O context of our own whose small buffer is handed to the
// receiver as it fills, and flushed at every fragment.
#include "Exportacao.h"

#include "ConfiguracaoDoCodificador.h"
#include "LeitorDeTrecho.h"
#include "Liberar.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

namespace {

using namespace exportacao;

// Bytes handed to the receiver at a time, at most.
constexpr int kBufferDeSaida = 32 * 1024;
// Frames made at or after fim that wait for a frame before fim that may still
// refer to them; no encoder reorders further than this.
constexpr std::size_t kPendentesNoMaximo = 64;

// Where an export begins: the file, and the packet of its first key frame.
struct Partida {
    std::size_t trecho = 0;
    int64_t pacote = 0;
    Instante instante{};
};

// Finds where the export begins, reading only the files that may hold inicio,
// and makes sure a frame from inicio to fim follows it. The first frame at or
// after inicio is in the first file that has one; the export begins at the
// latest key frame of that file at or before inicio, or at its first key frame
// when the file begins after inicio.
Partida Planejar(const std::vector<TrechoGravado>& trechos, Instante inicio, Instante fim)
{
    for (std::size_t i = 0; i < trechos.size(); ++i) {
        if (trechos[i].inicio >= fim) break;
        // A file followed by one that begins by inicio ends before it.
        if (i + 1 < trechos.size() && trechos[i + 1].inicio <= inicio) continue;
        LeitorDeTrecho leitor;
        if (!leitor.Abrir(trechos[i])) continue;
        std::optional<Partida> chave;
        Lido lido;
        while (leitor.Proximo(lido)) {
            if (lido.chave && (lido.apresentacao <= inicio || !chave))
                chave = Partida{i, lido.indice, lido.apresentacao};
            if (chave && lido.apresentacao >= inicio && lido.apresentacao < fim &&
                lido.apresentacao >= chave->instante)
                return *chave;
            // Every packet after this one plays after fim.
            if (lido.decodificacao && *lido.decodificacao >= fim) break;
        }
    }
    throw SemGravacao("nenhum quadro gravado no intervalo");
}

void LiberarSaida(AVIOContext** saida)
{
    if (*saida) av_freep(&(*saida)->buffer);
    avio_context_free(saida);
}

// The MP4 being made, handed to the receiver as it is written.
class SaidaMp4 {
public:
    SaidaMp4(const EscritaDaExportacao& escrever, const AVCodecParameters* parametros) : escrever_(escrever)
    {
        AVFormatContext* contexto = nullptr;
        VerificarCodec(avformat_alloc_output_context2(&contexto, nullptr, "mp4", nullptr), "formato mp4");
        contexto_.reset(contexto);

        auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferDeSaida));
        if (!buffer) throw std::bad_alloc();
        saida_.reset(avio_alloc_context(buffer, kBufferDeSaida, 1, this, nullptr, &SaidaMp4::Repassar, nullptr));
        if (!saida_) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        contexto_->pb = saida_.get();
        contexto_->flags |= AVFMT_FLAG_CUSTOM_IO;
        // Every packet written is flushed: what the muxer has let go of (the
        // header, then each fragment as it closes) goes out at once.
        contexto_->flush_packets = 1;

        fluxo_ = avformat_new_stream(contexto_.get(), nullptr);
        if (!fluxo_) throw std::bad_alloc();
        VerificarCodec(avcodec_parameters_copy(fluxo_->codecpar, parametros), "parametros do video exportado");
        fluxo_->codecpar->codec_tag = 0;
        fluxo_->time_base = kBaseDaExportacao;

        AVDictionary* opcoes = nullptr;
        av_dict_set(&opcoes, "movflags", "+empty_moov+default_base_moof+frag_keyframe", 0);
        av_dict_set(&opcoes, "frag_duration", "1000000", 0);
        const int cabecalho = avformat_write_header(contexto_.get(), &opcoes);
        Possuido<AVDictionary, av_dict_free> naoUsadas(opcoes);
        if (saiu_) return;
        VerificarCodec(cabecalho, "cabecalho da exportacao");
        avio_flush(saida_.get());
    }

    bool ReceptorSaiu() const { return saiu_; }

    // Writes one packet, with its times in the export's time base. False
    // when the receiver is gone.
    bool Escrever(AVPacket* pacote, int64_t apresentacao, int64_t decodificacao)
    {
        pacote->pts = apresentacao;
        pacote->dts = decodificacao;
        pacote->stream_index = fluxo_->index;
        pacote->pos = -1;
        av_packet_rescale_ts(pacote, kBaseDaExportacao, fluxo_->time_base);
        const int escrito = av_write_frame(contexto_.get(), pacote);
        if (saiu_) return false;
        VerificarCodec(escrito, "escrever a exportacao");
        return true;
    }

    void Finalizar()
    {
        if (saiu_) return;
        const int final = av_write_trailer(contexto_.get());
        if (saiu_) return;
        VerificarCodec(final, "final da exportacao");
        avio_flush(saida_.get());
    }

private:
    static int Repassar(void* opaco, uint8_t* dados, int tamanho)
    {
        auto* saida = static_cast<SaidaMp4*>(opaco);
        if (saida->saiu_) return AVERROR_EXIT;
        if (!saida->escrever_(dados, static_cast<std::size_t>(tamanho))) {
            saida->saiu_ = true;
            return AVERROR_EXIT;
        }
        return tamanho;
    }

    const EscritaDaExportacao& escrever_;
    bool saiu_ = false;
    // The I/O context outlives the muxer that writes to it.
    Possuido<AVIOContext, LiberarSaida> saida_;
    Possuido<AVFormatContext, avformat_free_context> contexto_;
    AVStream* fluxo_ = nullptr;
};

// One MP4 sample description holds one H.264 configuration.
bool MesmaConfiguracao(const AVCodecParameters* a, const AVCodecParameters* b)
{
    return a->codec_id == b->codec_id && a->width == b->width && a->height == b->height &&
           a->extradata_size == b->extradata_size &&
           std::memcmp(a->extradata, b->extradata, static_cast<std::size_t>(a->extradata_size)) == 0;
}

// Copies the packets chosen, with their times on the export's clock.
class Copia {
public:
    Copia(SaidaMp4& saida, Instante origem, ResumoDaExportacao& resumo)
        : saida_(saida), origem_(origem), resumo_(resumo)
    {
    }

    // False when the receiver is gone.
    bool Escrever(Lido& lido)
    {
        const int64_t apresentacao = NaExportacao(lido.apresentacao);
        // Decoding times only grow, and never pass the presentation; none is
        // below 0, the time of the first frame: the muxer would otherwise
        // shift every time by the encoder's reordering delay (a fragmented
        // MP4 has no edit list to take it back). The first packets after a
        // key frame are then decoded a tick apart, and still play at their
        // own times. A packet without a decoding time (the demuxer of
        // Matroska knows none for the first packets of a file that reorders
        // frames) takes the least it can.
        const bool primeiro = ultimaDecodificacao_ == AV_NOPTS_VALUE;
        int64_t decodificacao = lido.decodificacao ? NaExportacao(*lido.decodificacao) : 0;
        decodificacao = std::max<int64_t>(decodificacao, primeiro ? 0 : ultimaDecodificacao_ + 1);
        decodificacao = std::min(decodificacao, apresentacao);
        // A frame that plays before frames already written (files that
        // overlap: the clock went back) has no place in the export.
        if (!primeiro && decodificacao <= ultimaDecodificacao_) return true;
        ultimaDecodificacao_ = decodificacao;
        if (!saida_.Escrever(lido.pacote.get(), apresentacao, decodificacao)) return false;
        if (resumo_.quadros == 0 || lido.apresentacao < resumo_.primeiroQuadro)
            resumo_.primeiroQuadro = lido.apresentacao;
        if (resumo_.quadros == 0 || lido.apresentacao > resumo_.ultimoQuadro) resumo_.ultimoQuadro = lido.apresentacao;
        ++resumo_.quadros;
        return true;
    }

private:
    int64_t NaExportacao(Instante instante) const
    {
        return av_rescale_q((instante - origem_) / Nanos(1), kNanossegundo, kBaseDaExportacao);
    }

    SaidaMp4& saida_;
    const Instante origem_;
    ResumoDaExportacao& resumo_;
    int64_t ultimaDecodificacao_ = AV_NOPTS_VALUE;
};

}  // namespace

ResumoDaExportacao Exportar(const std::vector<TrechoGravado>& trechos, Instante inicio, Instante fim,
                            const EscritaDaExportacao& escrever)
{
    const Partida partida = Planejar(trechos, inicio, fim);

    ResumoDaExportacao resumo;
    std::optional<SaidaMp4> saida;
    std::optional<Copia> copia;
    Possuido<AVCodecParameters, avcodec_parameters_free> configuracao;
    bool acabou = false;

    for (std::size_t i = partida.trecho; i < trechos.size() && !acabou; ++i) {
        if (trechos[i].inicio >= fim) break;
        LeitorDeTrecho leitor;
        if (!leitor.Abrir(trechos[i])) continue;
        if (!saida) {
            configuracao.reset(avcodec_parameters_alloc());
            if (!configuracao) throw std::bad_alloc();
            VerificarCodec(avcodec_parameters_copy(configuracao.get(), leitor.Parametros()), "parametros do video");
            saida.emplace(escrever, configuracao.get());
            if (saida->ReceptorSaiu()) break;
            copia.emplace(*saida, partida.instante, resumo);
        } else if (!MesmaConfiguracao(configuracao.get(), leitor.Parametros())) {
            resumo.configuracaoMudou = true;
            break;
        }

        // Frames made at or after fim, held until a frame before fim shows
        // that it may refer to them.
        std::deque<Lido> pendentes;
        Instante maiorEscrito = Instante::min();
        bool comecou = false;
        const auto escreverLido = [&](Lido& lido) {
            maiorEscrito = std::max(maiorEscrito, lido.apresentacao);
            return copia->Escrever(lido);
        };
        Lido lido;
        while (!acabou && leitor.Proximo(lido)) {
            // The first file from its key frame at the start, the next ones
            // from their first key frame.
            if (!comecou) {
                if (i == partida.trecho ? lido.indice < partida.pacote : !lido.chave) continue;
                comecou = true;
            }
            // Frames that play before the key frame the export begins at
            // would refer to frames before it.
            if (lido.apresentacao < partida.instante) continue;
            // Every packet after this one plays after fim, and after every
            // frame written: none of them is needed.
            if (lido.decodificacao && *lido.decodificacao >= fim && *lido.decodificacao >= maiorEscrito) {
                acabou = true;
                break;
            }
            bool escrito = true;
            if (lido.apresentacao < fim) {
                for (auto& pendente : pendentes)
                    if (!(escrito = escreverLido(pendente))) break;
                pendentes.clear();
                if (escrito) escrito = escreverLido(lido);
            } else if (lido.apresentacao < maiorEscrito) {
                // Between frames already written: the export shows no hole.
                escrito = escreverLido(lido);
            } else if (pendentes.size() < kPendentesNoMaximo) {
                pendentes.push_back(std::move(lido));
            } else {
                acabou = true;
            }
            if (!escrito) {
                resumo.receptorSaiu = true;
                return resumo;
            }
        }
    }

    // The files planned from went away before they could be copied.
    if (!saida) throw SemGravacao("nenhum quadro gravado no intervalo");
    if (saida->ReceptorSaiu()) {
        resumo.receptorSaiu = true;
        return resumo;
    }
    saida->Finalizar();
    resumo.receptorSaiu = saida->ReceptorSaiu();
    return resumo;
}
