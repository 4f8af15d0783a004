// A camera's file written by copy: the packets the camera sent, untouched,
// in the same crash-safe pieces as an encoded file, stamped in real time.
#include "EscritorVideo.h"

#include "ConfiguracaoDoCodificador.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr AVRational kMilissegundos{1, 1000};

}  // namespace

EscritorVideo::EscritorVideo(const ParametrosDoEscritor& p, const std::string& arquivo,
                             const AVCodecParameters& fluxo)
    : arquivo_(arquivo), resistenteAQuedas_(p.resistenteAQuedas), tempoReal_(true)
{
    AVFormatContext* contexto = nullptr;
    VerificarCodec(avformat_alloc_output_context2(&contexto, nullptr, nullptr, arquivo.c_str()),
                   "formato de " + arquivo);
    contexto_.reset(contexto);
    const std::string recusa = MotivoParaNaoCopiar(fluxo, contexto_->oformat);
    if (!recusa.empty()) throw std::invalid_argument(recusa);

    fluxo_ = avformat_new_stream(contexto_.get(), nullptr);
    retido_.reset(av_packet_alloc());
    if (!fluxo_ || !retido_) throw std::runtime_error("sem memoria para o fluxo de video");
    VerificarCodec(avcodec_parameters_copy(fluxo_->codecpar, &fluxo), "parametros do fluxo");
    // The container names the codec its own way.
    fluxo_->codecpar->codec_tag = 0;
    fluxo_->time_base = kMilissegundos;
    periodo_ = 40;
    meioSegundo_ = 500;
    CriarArquivo(p);
}

void EscritorVideo::Escrever(const AVPacket& pacote, AVRational base, Instante feito)
{
    falhou_ = true;
    if (codificador_) throw std::invalid_argument("pacote entregue a um escritor que codifica");
    // The decoding time is when the packet was made, never before the one of
    // the packet before it; the display time stays as far after it as the
    // camera put it (B-frames).
    if (contador_ == 0) origem_ = feito;
    const int64_t dts =
        std::max<int64_t>(std::chrono::round<std::chrono::milliseconds>(feito - origem_).count(), ultimoStamp_ + 1);
    int64_t adiante = 0;
    if (pacote.pts != AV_NOPTS_VALUE && pacote.dts != AV_NOPTS_VALUE && pacote.pts > pacote.dts)
        adiante = av_rescale_q(pacote.pts - pacote.dts, base, kMilissegundos);
    // A packet lasts until the next one begins: each is held until the next
    // comes, then written.
    if (contador_ > 0) EscreverRetido(dts - ultimoStamp_);
    VerificarCodec(av_packet_ref(retido_.get(), &pacote), "copiar o pacote");
    retido_->dts = dts;
    retido_->pts = dts + adiante;
    retido_->stream_index = fluxo_->index;
    retido_->pos = -1;
    ultimoStamp_ = dts;
    ++contador_;
    falhou_ = false;
}

void EscritorVideo::EscreverRetido(int64_t duracao)
{
    duracaoDoPacote_ = std::clamp<int64_t>(duracao, 1, 1000);
    retido_->duration = duracaoDoPacote_;
    fimDoMaiorQuadro_ = std::max(fimDoMaiorQuadro_, retido_->pts + duracaoDoPacote_);
    av_packet_rescale_ts(retido_.get(), kMilissegundos, fluxo_->time_base);
    const int escrito = av_write_frame(contexto_.get(), retido_.get());
    av_packet_unref(retido_.get());
    VerificarCodec(escrito, "escrever o video");
    if (resistenteAQuedas_) EncerrarPedaco();
}
