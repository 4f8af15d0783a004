// H.264 encoding of one camera's frames into one file, in the order of
// FFmpeg's own muxing example: open, then for every frame send it and write
// every packet that comes out, then the same with no frame to drain, then the
// trailer.
#include "EscritorVideo.h"

#include "ArquivoEmPedacos.h"
#include "Caminhos.h"
#include "ConfiguracaoDoCodificador.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace {

// H.264 keeps at most 16 frames for reordering.
constexpr int64_t kAtrasoMaximo = 16;

// Container options of a file that must survive the process: MP4 written as
// fragments that each play alone, cut where the writer says (Codificar).
Possuido<AVDictionary, av_dict_free> OpcoesDoConteiner(const ParametrosDoEscritor& p)
{
    AVDictionary* opcoes = nullptr;
    if (p.resistenteAQuedas) av_dict_set(&opcoes, "movflags", "+empty_moov+default_base_moof+frag_custom", 0);
    // MP4 keeps keys of its own only when asked.
    if (!p.inicio.empty()) av_dict_set(&opcoes, "movflags", "+use_metadata_tags", AV_DICT_APPEND);
    return Possuido<AVDictionary, av_dict_free>(opcoes);
}

}  // namespace

EscritorVideo::EscritorVideo(const ParametrosDoEscritor& p, const std::string& arquivo, cv::Size camera)
    : arquivo_(arquivo), resistenteAQuedas_(p.resistenteAQuedas), tempoReal_(p.tempoReal)
{
    AVFormatContext* contexto = nullptr;
    VerificarCodec(avformat_alloc_output_context2(&contexto, nullptr, nullptr, arquivo.c_str()),
              "formato de " + arquivo);
    contexto_.reset(contexto);

    if (!p.codificador) throw std::runtime_error("codificador H.264 ausente");
    fluxo_ = avformat_new_stream(contexto_.get(), nullptr);
    codificador_.reset(avcodec_alloc_context3(p.codificador));
    if (!fluxo_ || !codificador_) throw std::runtime_error("sem memoria para o fluxo de video");

    ConfigurarCodificador(codificador_.get(), p, contexto_->oformat);
    fluxo_->time_base = codificador_->time_base;
    if (!tempoReal_) {
        fluxo_->avg_frame_rate = p.quadrosPorSegundo;
        fluxo_->r_frame_rate = p.quadrosPorSegundo;
    }
    periodo_ = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(p.quadrosPorSegundo), codificador_->time_base));
    // Half a second of video per piece: with the encoder's lookahead
    // (40 frames) in front of it, a crash then costs a 25 fps camera about
    // 2 s, well inside 3 s even on a loaded machine.
    meioSegundo_ = std::max<int64_t>(1, av_rescale_q(1, AVRational{1, 2}, codificador_->time_base));

    VerificarCodec(avcodec_open2(codificador_.get(), p.codificador, nullptr), "abrir o codificador");
    VerificarCodec(avcodec_parameters_from_context(fluxo_->codecpar, codificador_.get()), "parametros do fluxo");

    const auto formato = codificador_->pix_fmt;
    escalador_.reset(sws_getCachedContext(nullptr, camera.width, camera.height, AV_PIX_FMT_BGR24, p.largura,
                                          p.altura, formato, SWS_BICUBIC, nullptr, nullptr, nullptr));

    // The picture is reference counted over one zero-filled buffer, so the
    // encoder can take it without a copy.
    quadro_.reset(av_frame_alloc());
    pacote_.reset(av_packet_alloc());
    if (!quadro_ || !pacote_) throw std::runtime_error("sem memoria para o quadro");
    const int tamanho = av_image_get_buffer_size(formato, p.largura, p.altura, 1);
    VerificarCodec(tamanho, "tamanho do quadro");
    quadro_->buf[0] = av_buffer_allocz(static_cast<size_t>(tamanho));
    if (!quadro_->buf[0]) throw std::runtime_error("sem memoria para o quadro");
    VerificarCodec(av_image_fill_arrays(quadro_->data, quadro_->linesize, quadro_->buf[0]->data, formato,
                                   p.largura, p.altura, 1),
              "planos do quadro");
    quadro_->width = p.largura;
    quadro_->height = p.altura;
    quadro_->format = formato;

    // The file comes last, once everything that can take time or fail is
    // ready: a file on the disk always has its header.
    CriarArquivo(p);
}

void EscritorVideo::CriarArquivo(const ParametrosDoEscritor& p)
{
    try {
        if (p.resistenteAQuedas) {
            // Written a whole piece at a time (EncerrarPedaco), never between;
            // the file appears with its first piece.
            saida_ = Saida(AbrirArquivoEmPedacos(arquivo_, p.semSobrescrever), FecharArquivoEmPedacos);
            contexto_->flush_packets = 0;
        } else {
            if (p.semSobrescrever) arquivo_ = ReservarArquivo(arquivo_);
            AVIOContext* saida = nullptr;
            VerificarCodec(avio_open2(&saida, arquivo_.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), "criar " + arquivo_);
            saida_ = Saida(saida, [](AVIOContext* p) noexcept { avio_closep(&p); });
        }
        contexto_->pb = saida_.get();
        if (!p.inicio.empty()) av_dict_set(&contexto_->metadata, "inicio", p.inicio.c_str(), 0);

        // The container takes the options it knows and hands back the rest.
        AVDictionary* opcoes = OpcoesDoConteiner(p).release();
        const int cabecalho = avformat_write_header(contexto_.get(), &opcoes);
        Possuido<AVDictionary, av_dict_free> naoUsadas(opcoes);
        VerificarCodec(cabecalho, "escrever o cabecalho de " + arquivo_);
        if (p.resistenteAQuedas && p.cabecalhoNoDisco) {
            // The header alone is a whole file: it plays, with no frames.
            LiberarArquivoEmPedacos(saida_.get());
            avio_flush(saida_.get());
            VerificarCodec(saida_->error, "criar " + arquivo_);
            tamanhoSeguro_ = avio_tell(saida_.get());
        }
    } catch (...) {
        // A file without its header holds nothing worth keeping.
        if (resistenteAQuedas_) {
            Descartar();
        } else {
            saida_.reset();
            if (p.semSobrescrever) ::unlink(arquivo_.c_str());
        }
        throw;
    }
    cabecalho_ = true;
}

EscritorVideo::~EscritorVideo()
{
    if (resistenteAQuedas_) {
        // Not finished (a failure, or dropped): the file keeps its whole
        // pieces, which play without a trailer.
        if (saida_ && (falhou_ || !finalizado_)) Descartar();
        return;
    }
    if (cabecalho_ && !finalizado_) av_write_trailer(contexto_.get());
}

void EscritorVideo::Descartar() noexcept
{
    // What was flushed are whole pieces; what was not is dropped. A file
    // that got no whole piece goes.
    if (!saida_) return;
    contexto_->pb = nullptr;
    DescartarArquivoEmPedacos(saida_.release(), tamanhoSeguro_);
}

bool EscritorVideo::ArquivoCriado() const
{
    return !resistenteAQuedas_ || (saida_ && !NomeDoArquivoCriado(saida_.get()).empty());
}

const std::string& EscritorVideo::Arquivo() const
{
    return resistenteAQuedas_ && ArquivoCriado() ? NomeDoArquivoCriado(saida_.get()) : arquivo_;
}

void EscritorVideo::Escrever(const cv::Mat& quadro)
{
    Escrever(quadro, std::chrono::steady_clock::now());
}

void EscritorVideo::Escrever(const cv::Mat& quadro, Instante feito)
{
    // Any failure here leaves the file as its last whole piece left it.
    falhou_ = true;
    if (quadro.type() != CV_8UC3 || quadro.empty())
        throw std::invalid_argument("quadro que nao tem 8 bits e 3 canais");

    // The cached context is reused while the frame size stays the same, and
    // rebuilt from the frame's real size when it changes.
    escalador_.reset(sws_getCachedContext(escalador_.release(), quadro.cols, quadro.rows, AV_PIX_FMT_BGR24,
                                          quadro_->width, quadro_->height,
                                          static_cast<AVPixelFormat>(quadro_->format), SWS_BICUBIC, nullptr,
                                          nullptr, nullptr));
    if (!escalador_) throw std::runtime_error("conversor de cores indisponivel");

    // Normally a no-op: the encoder has already released its reference.
    VerificarCodec(av_frame_make_writable(quadro_.get()), "quadro do codificador");

    const uint8_t* const origem[4] = {quadro.data, nullptr, nullptr, nullptr};
    const int passo[4] = {static_cast<int>(quadro.step[0]), 0, 0, 0};
    sws_scale(escalador_.get(), origem, passo, 0, quadro.rows, quadro_->data, quadro_->linesize);
    Enviar(quadro_.get(), feito);
    falhou_ = false;
}

void EscritorVideo::Escrever(AVFrame* quadro, Instante feito)
{
    falhou_ = true;
    if (!quadro || quadro->format != codificador_->pix_fmt || quadro->width != codificador_->width ||
        quadro->height != codificador_->height)
        throw std::invalid_argument("quadro fora do formato do codificador");
    Enviar(quadro, feito);
    falhou_ = false;
}

void EscritorVideo::Enviar(AVFrame* quadro, Instante feito)
{
    int64_t stamp = contador_;
    if (tempoReal_) {
        if (contador_ == 0) origem_ = feito;
        stamp = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(feito - origem_).count(),
                         ultimoStamp_ + 1);
    }
    quadro->pts = ultimoStamp_ = stamp;
    stamps_.push_back(stamp);
    ++contador_;
    Codificar(quadro);
}

void EscritorVideo::Codificar(const AVFrame* quadro)
{
    VerificarCodec(avcodec_send_frame(codificador_.get(), quadro), quadro ? "codificar" : "drenar o codificador");
    for (;;) {
        const int resultado = avcodec_receive_packet(codificador_.get(), pacote_.get());
        if (resultado == AVERROR(EAGAIN) || resultado == AVERROR_EOF) return;
        VerificarCodec(resultado, "codificar");
        const int64_t quadro = QuadroDe(pacote_->pts);
        if (quadro > maiorQuadro_) {
            maiorQuadro_ = quadro;
            fimDoMaiorQuadro_ = pacote_->pts + DuracaoDe(quadro);
        }
        // The containers take a packet's duration as the distance to the
        // next packet's decoding time (a fragment that ends on this packet
        // ends there), and the encoder gives packets, in decoding order, the
        // frames' stamps in order: the next decoding time is the stamp after
        // this packet's own. Packets decoded before the first frame plays
        // last as long as the frame they carry.
        const int64_t emOrdem = QuadroDe(pacote_->dts);
        pacote_->duration = DuracaoDe(Stamp(emOrdem) == pacote_->dts ? emOrdem : quadro);
        av_packet_rescale_ts(pacote_.get(), codificador_->time_base, fluxo_->time_base);
        pacote_->stream_index = fluxo_->index;
        const int escrito = av_write_frame(contexto_.get(), pacote_.get());
        av_packet_unref(pacote_.get());
        VerificarCodec(escrito, "escrever o video");
        // Packets come in decoding order, frames play in presentation order:
        // once every frame up to the latest one written has been written
        // (after a run of B-frames, not inside one), their stamps are done.
        ++pacotesEscritos_;
        if (pacotesEscritos_ != maiorQuadro_ + 1) continue;
        // Of the frames written, those the decoding times of the packets to
        // come may still name (no encoder delays a frame by this many).
        const int64_t guardar = std::max<int64_t>(primeiroGuardado_, maiorQuadro_ + 1 - kAtrasoMaximo);
        stamps_.erase(stamps_.begin(), stamps_.begin() + (guardar - primeiroGuardado_));
        primeiroGuardado_ = guardar;
        if (resistenteAQuedas_) EncerrarPedaco();
    }
}

int64_t EscritorVideo::QuadroDe(int64_t stamp) const
{
    // Stamps only grow: a search finds the frame.
    return primeiroGuardado_ + (std::lower_bound(stamps_.begin(), stamps_.end(), stamp) - stamps_.begin());
}

int64_t EscritorVideo::Stamp(int64_t quadro) const
{
    const auto i = static_cast<size_t>(quadro - primeiroGuardado_);
    return i < stamps_.size() ? stamps_[i] : AV_NOPTS_VALUE;
}

int64_t EscritorVideo::DuracaoDe(int64_t quadro) const
{
    const auto i = static_cast<size_t>(quadro - primeiroGuardado_);
    return i + 1 < stamps_.size() ? stamps_[i + 1] - stamps_[i] : periodo_;
}

void EscritorVideo::EncerrarPedaco()
{
    // Called where no frame before the last one written is missing, so that
    // a file cut here plays every frame it holds. Once half a second of
    // video is in the piece, it goes to the file: the MP4 fragment or the
    // Matroska cluster is closed, and everything is handed to the kernel.
    if (fimDoMaiorQuadro_ - inicioDoPedaco_ < meioSegundo_) return;
    VerificarCodec(av_write_frame(contexto_.get(), nullptr), "escrever o video");
    LiberarArquivoEmPedacos(saida_.get());
    avio_flush(saida_.get());
    VerificarCodec(saida_->error, "escrever o video");
    inicioDoPedaco_ = fimDoMaiorQuadro_;
    tamanhoSeguro_ = avio_tell(saida_.get());
}

void EscritorVideo::Finalizar()
{
    if (finalizado_) return;
    finalizado_ = true;
    falhou_ = true;
    if (codificador_)
        Codificar(nullptr);
    else if (retido_ && retido_->data)
        EscreverRetido(duracaoDoPacote_);
    VerificarCodec(av_write_trailer(contexto_.get()), "escrever o final do video");
    if (resistenteAQuedas_) LiberarArquivoEmPedacos(saida_.get());
    avio_flush(saida_.get());
    VerificarCodec(saida_->error, "gravar o video");
    falhou_ = false;
}
