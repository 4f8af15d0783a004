// A camera recorded by encoding: its decoded frames, kept in YUV, scaled to
// the recorded size, drawn on and sent to the encoder.
#include "CameraContinua.h"

#include "ConfiguracaoDoCodificador.h"

void CameraContinua::Escrever(const AVFrame& quadro, Monotonico::time_point feito)
{
    // The frame that crosses a minute boundary is the first of the next file.
    const cv::Size camera(quadro.width, quadro.height);
    if (escritor_ && Minuto() != minuto_) FecharArquivo();
    if (!escritor_) {
        if (!AbrirArquivo(camera, nullptr, feito)) {
            Contar(feito, false);
            return;
        }
        minuto_ = Minuto();
    }
    try {
        // The camera's frame, scaled to the recorded size in the encoder's
        // own format (bicubic, as ffmpeg), then the band: no conversion to
        // BGR and back. The picture is written again once the encoder has
        // let go of it.
        AVFrame* gravado = gravado_.get();
        if (!gravado || gravado->format != escritor_->FormatoDoQuadro()) {
            gravado_.reset(av_frame_alloc());
            gravado = gravado_.get();
            if (!gravado) throw std::bad_alloc();
            gravado->format = escritor_->FormatoDoQuadro();
            gravado->width = parametros_.largura;
            gravado->height = parametros_.altura;
            VerificarCodec(av_frame_get_buffer(gravado, 0), "quadro do codificador");
        }
        VerificarCodec(av_frame_make_writable(gravado), "quadro do codificador");
        escalador_.reset(sws_getCachedContext(escalador_.release(), quadro.width, quadro.height,
                                              static_cast<AVPixelFormat>(quadro.format), gravado->width,
                                              gravado->height, static_cast<AVPixelFormat>(gravado->format),
                                              SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!escalador_) throw std::runtime_error("conversor de quadros indisponivel");
        sws_scale(escalador_.get(), quadro.data, quadro.linesize, 0, quadro.height, gravado->data,
                  gravado->linesize);
        faixa_.DesenharYuv(gravado, camera);
        escritor_->Escrever(gravado, feito);
    } catch (const std::exception& e) {
        Contar(feito, false);
        FalhaDeGravacao(e);
        return;
    }
    Gravado(feito);
}
