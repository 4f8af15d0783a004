/*
 * Checks and applies the H.264 encoder's settings, and turns the codec library's negative return
 * codes into exceptions. ValidarEscritor resolves the container from the extension with
 * FormatoDoArquivo and checks the frame size. It then runs the same ConfigurarCodificador that the
 * writers use and opens a context it throws away, so any setting the encoder refuses fails before
 * a camera opens. MotivoParaNaoCopiar decides whether a camera's stream can be stored without
 * encoding.
 */
#include "ConfiguracaoDoCodificador.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>

std::string TextoDoErro(int erro)
{
    char texto[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(erro, texto, sizeof texto);
    return texto;
}

void VerificarCodec(int resultado, const std::string& etapa)
{
    if (resultado >= 0) return;
    // The system's own errors (a full disk, a missing folder) keep their code,
    // so that a caller can tell them apart.
    const int numero = AVUNERROR(resultado);
    // AVUNERROR turns an AVERROR back into a positive number. For example, AVERROR(ENOENT) becomes
    // 2 and gives a std::system_error. The library's own tag codes come out far above 4096 and
    // fall through to std::runtime_error.
    if (numero > 0 && numero < 4096) throw std::system_error(numero, std::generic_category(), etapa);
    throw std::runtime_error(etapa + ": " + TextoDoErro(resultado));
}

const AVOutputFormat* FormatoDoArquivo(const std::string& extensao)
{
    // A slash would turn the guessed name into a path. Otherwise "mp4" is looked up as
    // "video.mp4".
    if (extensao.empty() || extensao.find('/') != std::string::npos) return nullptr;
    const std::string nome = "video." + extensao;
    const AVOutputFormat* formato = av_guess_format(nullptr, nome.c_str(), nullptr);
    // This rejects formats that write no file, formats with no video codec, and formats that
    // definitely cannot hold H.264. A negative answer from avformat_query_codec means unknown, and
    // such a format is accepted.
    if (!formato || (formato->flags & AVFMT_NOFILE) || formato->video_codec == AV_CODEC_ID_NONE ||
        avformat_query_codec(formato, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) == 0)
        return nullptr;
    return formato;
}

std::string MotivoParaNaoCopiar(const AVCodecParameters& fluxo, const AVOutputFormat* formato)
{
    const char* nome = avcodec_get_name(fluxo.codec_id);
    if (fluxo.codec_id != AV_CODEC_ID_H264 && fluxo.codec_id != AV_CODEC_ID_HEVC)
        return std::string("o video da camera e ") + nome + ": so H.264 e H.265 sao gravados por copia";
    // As in FormatoDoArquivo, only a definite 0 refuses; an unknown answer lets the copy go ahead.
    if (!formato || avformat_query_codec(formato, fluxo.codec_id, FF_COMPLIANCE_NORMAL) == 0)
        return std::string("o video da camera e ") + nome + ", que arquivos " +
               (formato ? formato->name : "desse formato") + " nao guardam";
    return {};
}

void ConfigurarCodificador(AVCodecContext* ctx, const ParametrosDoEscritor& p, const AVOutputFormat* formato)
{
    ctx->width = p.largura;
    ctx->height = p.altura;
    // The first pixel format the encoder lists. ValidarEscritor refuses an encoder that lists
    // none.
    ctx->pix_fmt = p.codificador->pix_fmts ? p.codificador->pix_fmts[0] : AV_PIX_FMT_NONE;
    ctx->bit_rate = p.taxaDeBits;
    if (p.tempoReal) {
        // Milliseconds, the finest unit every container keeps; the rate
        // expected guides the rate control.
        ctx->time_base = AVRational{1, 1000};
        ctx->framerate = p.quadrosPorSegundo;
        // A key frame every 2 s or so: an export or a player joining the
        // file begins at most that far before the instant asked for.
        ctx->gop_size = 2 * std::max(1, p.quadrosPorSegundo.num / std::max(1, p.quadrosPorSegundo.den));
    } else {
        // One tick per frame: at 20 fps the base is 1/20, so frame n has pts n.
        ctx->time_base = av_inv_q(p.quadrosPorSegundo);
    }
    ctx->flags2 |= AV_CODEC_FLAG2_NO_OUTPUT;
    // Formats such as MP4 want the codec headers in the stream's extradata rather than inside the
    // packets.
    if (formato->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (p.threads > 0) ctx->thread_count = p.threads;
}

void ValidarEscritor(const ParametrosDoEscritor& p, const std::string& extensao)
{
    const AVOutputFormat* formato = FormatoDoArquivo(extensao);
    if (!formato) throw std::invalid_argument("formato de video desconhecido: " + extensao);

    const std::string prefixo = "erro ao abrir o codificador: ";
    if (!p.codificador) throw std::invalid_argument(prefixo + "codificador H.264 ausente");
    if (!p.codificador->pix_fmts)
        throw std::invalid_argument(prefixo + "o codificador H.264 nao lista formatos de pixel");
    const std::string tamanho = std::to_string(p.largura) + "x" + std::to_string(p.altura);
    if (p.largura <= 0 || p.altura <= 0)
        throw std::invalid_argument(prefixo + "largura e altura devem ser positivas (" + tamanho + ")");
    if (p.largura % 2 != 0 || p.altura % 2 != 0)
        throw std::invalid_argument(prefixo + "largura e altura devem ser pares (" + tamanho + ")");
    // This rejects sizes whose planes would overflow the library's byte counts.
    if (av_image_check_size(p.largura, p.altura, 0, nullptr) < 0)
        throw std::invalid_argument(prefixo + "tamanho de quadro grande demais (" + tamanho + ")");

    // The context is freed on every exit. Opening it with the writers' own configuration makes the
    // encoder's refusals show up here, reported as std::invalid_argument together with the size
    // and the rate.
    Possuido<AVCodecContext, avcodec_free_context> ctx(avcodec_alloc_context3(p.codificador));
    if (!ctx) throw std::invalid_argument(prefixo + "sem memoria");
    ConfigurarCodificador(ctx.get(), p, formato);
    const int resultado = avcodec_open2(ctx.get(), p.codificador, nullptr);
    if (resultado < 0)
        throw std::invalid_argument(prefixo + TextoDoErro(resultado) + " (" + tamanho + ", " +
                                    std::to_string(p.taxaDeBits) + " bits/s)");
}
