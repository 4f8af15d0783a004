// A camera recorded by copy: its packets go to the minute files as the camera
// sent them, without decoding, encoding or band.
#include "CameraContinua.h"

#include "ConfiguracaoDoCodificador.h"

void CameraContinua::Escrever(const AVPacket& pacote, Monotonico::time_point feito)
{
    // A file can only begin where its first frame decodes alone: the first
    // key frame at or after the minute boundary ends the file and begins
    // the next, so that every packet is in exactly one file. Packets before
    // a file's first key frame (a camera just opened) cannot be played, and
    // are not kept.
    const bool chave = pacote.flags & AV_PKT_FLAG_KEY;
    if (chave) {
        // Kept by reference, not copied.
        if (!ultimaChave_) ultimaChave_.reset(av_packet_alloc());
        if (ultimaChave_) {
            av_packet_unref(ultimaChave_.get());
            if (av_packet_ref(ultimaChave_.get(), &pacote) < 0) av_packet_unref(ultimaChave_.get());
        }
    }
    if (quadroPedido_.exchange(false)) Fotografar();
    if (escritor_ && chave && Minuto() != minuto_) FecharArquivo();
    if (!escritor_) {
        const AVCodecParameters* fluxo = captura_->Parametros();
        if (!chave || !fluxo || !AbrirArquivo({}, fluxo, feito)) {
            Contar(feito, false);
            return;
        }
        minuto_ = Minuto();
    }
    try {
        escritor_->Escrever(pacote, captura_->BaseDeTempo(), feito);
    } catch (const std::exception& e) {
        Contar(feito, false);
        FalhaDeGravacao(e);
        return;
    }
    Gravado(feito);
}

void CameraContinua::Fotografar()
{
    // A decoder for this one picture: a photo is asked for now and then, and
    // the camera decodes nothing otherwise.
    const AVCodecParameters* fluxo = captura_->Parametros();
    if (!fluxo || !ultimaChave_ || !ultimaChave_->data) {
        quadroPedido_ = true;  // asked again with the next key frame
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(fluxo->codec_id);
    Possuido<AVCodecContext, avcodec_free_context> decodificador(codec ? avcodec_alloc_context3(codec) : nullptr);
    Possuido<AVFrame, av_frame_free> quadro(av_frame_alloc());
    if (!decodificador || !quadro || avcodec_parameters_to_context(decodificador.get(), fluxo) < 0) return;
    decodificador->thread_count = 1;
    if (avcodec_open2(decodificador.get(), codec, nullptr) < 0) return;
    avcodec_send_packet(decodificador.get(), ultimaChave_.get());
    avcodec_send_packet(decodificador.get(), nullptr);
    if (avcodec_receive_frame(decodificador.get(), quadro.get()) == 0) Copiar(*quadro);
}
