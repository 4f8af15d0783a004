/*
 * Writes a frame number into a picture as a grid of black and white blocks and reads it back from
 * pictures and from decoded video files. The number's 40 low bits and a 16-bit check value (the
 * number modulo kModulo) fill 14 x 4 blocks, placed by fractions of the frame's size.
 * DesenharNumero draws them with OpenCV and ExpressaoDosBlocos gives ffmpeg's geq the same layout.
 * LerNumero samples each block's middle half and returns -1 for grey or inconsistent readings.
 * DecodificarQuadros passes every decoded frame of a file to a callback, which NumerosDosQuadros
 * and LumaDoUltimoQuadro build on; Contar summarises a sequence of read numbers.
 */
#include "NumeracaoDeQuadros.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <functional>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace apoio {

namespace {

// There are 56 blocks, 14 per row from the top left: the first 40 carry the number and the last 16
// its check value.
constexpr int kColunas = 14;
constexpr int kLinhas = 4;
constexpr int kBitsDoNumero = 40;
constexpr int kBitsDeVerificacao = 16;
constexpr int64_t kModulo = 65521;
// A block's mean luma must be clearly on one side: encoders smear edges, not
// the middle of a block.
constexpr double kPreto = 80;
// A mean at or below kPreto reads as 0 and one at or above kBranco as 1; any mean between them
// makes the frame unreadable.
constexpr double kBranco = 176;

// Edges of block column c and row r, as fractions of the frame's size, so
// that the same blocks are found at any size and aspect.
double Coluna(double c) { return c / kColunas; }
// Row r starts 1/24 of the height down and each row is 1/12 high, so the 4 rows span from 1/24 to
// 3/8 of the height.
double Linha(double r) { return 1.0 / 24 + r / 12; }

// The result is below kModulo, so it fits the 16 check blocks.
int64_t Verificacao(int64_t valor) { return valor % kModulo; }

// Keeps the 40 low bits, which are all the number blocks can carry.
int64_t Valor(int64_t numero) { return numero & ((int64_t{1} << kBitsDoNumero) - 1); }

// Bit of block k for numero: the number's bits first, then the check value's.
int Bloco(int64_t numero, int k)
{
    const int64_t valor = Valor(numero);
    // For numero 5, blocks 0 and 2 are white and blocks 1 and 3 to 39 are black; blocks 40 onward
    // hold the bits of 5 % kModulo = 5.
    return k < kBitsDoNumero ? static_cast<int>((valor >> k) & 1)
                             : static_cast<int>((Verificacao(valor) >> (k - kBitsDoNumero)) & 1);
}

struct LiberarFormato {
    // The libav free functions take the pointer's address and null it, so each deleter works on
    // its own copy of the pointer.
    void operator()(AVFormatContext* p) const noexcept { avformat_close_input(&p); }
};
struct LiberarDecodificador {
    void operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
};
struct LiberarQuadro {
    void operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
};
struct LiberarPacote {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct LiberarEscalador {
    void operator()(SwsContext* p) const noexcept { sws_freeContext(p); }
};

// Whether the frame's first plane is 8-bit luma, one byte per pixel.
bool LumaDireta(const AVFrame* quadro)
{
    // Accepts formats such as yuv420p or gray, whose first component is one byte per pixel at the
    // start of plane 0. RGB, palette and big-endian formats need a conversion first.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(quadro->format));
    return d && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE)) &&
           d->comp[0].plane == 0 && d->comp[0].depth == 8 && d->comp[0].step == 1 && d->comp[0].offset == 0;
}

}  // namespace

int64_t QuadroDoInstante(std::chrono::system_clock::time_point instante)
{
    // Counts whole frame durations since the epoch, truncated: with 40 ms frames, 1001 ms and 1039
    // ms both give frame 25.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instante.time_since_epoch());
    return ms.count() / kDuracaoDoQuadro.count();
}

std::chrono::system_clock::time_point InstanteDoQuadro(int64_t numero)
{
    // Gives the start of that frame's tick, so QuadroDoInstante(InstanteDoQuadro(n)) gives n back
    // for n >= 0.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(numero * kDuracaoDoQuadro));
}

int64_t LerNumero(const uint8_t* luma, int largura, int altura, std::ptrdiff_t passo)
{
    // Frames under 28 x 24 pixels are not sampled and read as -1.
    if (!luma || largura < 2 * kColunas || altura < 24) return -1;
    int64_t valor = 0, verificacao = 0;
    for (int k = 0; k < kColunas * kLinhas; ++k) {
        const int c = k % kColunas, r = k / kColunas;
        // The middle half of the block.
        const int x0 = static_cast<int>(std::lround(Coluna(c + 0.25) * largura));
        // At 320 pixels wide, column 0 samples x = 6 to 16: lround(0.25/14 x 320) = 6, and
        // lround(0.75/14 x 320) = 17 is excluded. The max keeps at least one pixel in tiny frames.
        const int x1 = std::max(x0 + 1, static_cast<int>(std::lround(Coluna(c + 0.75) * largura)));
        const int y0 = static_cast<int>(std::lround(Linha(r + 0.25) * altura));
        const int y1 = std::max(y0 + 1, static_cast<int>(std::lround(Linha(r + 0.75) * altura)));
        int64_t soma = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) soma += luma[y * passo + x];
        const double media = static_cast<double>(soma) / ((x1 - x0) * (y1 - y0));
        // One block in the grey band rejects the whole frame, as a check mismatch does below, so a
        // smeared or half-changed frame yields -1 rather than a wrong number.
        if (media > kPreto && media < kBranco) return -1;
        const int64_t bit = media >= kBranco ? 1 : 0;
        if (k < kBitsDoNumero)
            valor |= bit << k;
        else
            verificacao |= bit << (k - kBitsDoNumero);
    }
    // The 16 check blocks must equal the value read, modulo kModulo.
    return Verificacao(valor) == verificacao ? valor : -1;
}

int64_t LerNumero(const cv::Mat& quadro)
{
    cv::Mat cinza;
    // Three-channel frames are taken as BGR and turned to grey; any other type or depth reads as
    // -1.
    if (quadro.type() == CV_8UC3)
        cv::cvtColor(quadro, cinza, cv::COLOR_BGR2GRAY);
    else if (quadro.type() == CV_8UC1)
        cinza = quadro;
    else
        return -1;
    return LerNumero(cinza.data, cinza.cols, cinza.rows, static_cast<std::ptrdiff_t>(cinza.step));
}

void DesenharNumero(cv::Mat& quadro, int64_t numero)
{
    for (int k = 0; k < kColunas * kLinhas; ++k) {
        const int c = k % kColunas, r = k / kColunas;
        const cv::Point canto(static_cast<int>(std::lround(Coluna(c) * quadro.cols)),
                              static_cast<int>(std::lround(Linha(r) * quadro.rows)));
        const cv::Point oposto(static_cast<int>(std::lround(Coluna(c + 1) * quadro.cols)),
                               static_cast<int>(std::lround(Linha(r + 1) * quadro.rows)));
        // The whole block is filled, not just its middle half, so LerNumero's sampling stays clear
        // of the edges that encoders smear.
        const double cor = Bloco(numero, k) ? 255 : 0;
        cv::rectangle(quadro, cv::Rect(canto, oposto), cv::Scalar::all(cor), cv::FILLED);
    }
}

void DecodificarQuadros(const std::filesystem::path& arquivo,
                        const std::function<void(const AVFrame* quadro, double tempo)>& aCada)
{
    AVFormatContext* aberto = nullptr;
    // avformat_open_input frees the context itself on failure, so the unique_ptr takes it only
    // after success.
    if (avformat_open_input(&aberto, arquivo.c_str(), nullptr, nullptr) < 0)
        throw std::runtime_error("nao foi possivel abrir " + arquivo.string());
    std::unique_ptr<AVFormatContext, LiberarFormato> formato(aberto);
    if (avformat_find_stream_info(formato.get(), nullptr) < 0)
        throw std::runtime_error("nao foi possivel ler " + arquivo.string());
    const AVCodec* codec = nullptr;
    // Picks the best video stream and its decoder; packets of other streams are skipped below.
    const int fluxo = av_find_best_stream(formato.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (fluxo < 0 || !codec) throw std::runtime_error("sem video em " + arquivo.string());

    std::unique_ptr<AVCodecContext, LiberarDecodificador> dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), formato->streams[fluxo]->codecpar);
    dec->thread_count = 1;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0)
        throw std::runtime_error("nao foi possivel decodificar " + arquivo.string());

    std::unique_ptr<AVPacket, LiberarPacote> pacote(av_packet_alloc());
    std::unique_ptr<AVFrame, LiberarQuadro> quadro(av_frame_alloc());
    // Drains every frame the decoder has ready. Each frame is unreferenced right after its
    // callback, so aCada must copy anything it keeps.
    const auto receber = [&] {
        while (avcodec_receive_frame(dec.get(), quadro.get()) >= 0) {
            // The time in seconds is best_effort_timestamp times the stream's time base; for
            // example, 3600 in 1/90000 gives 0.04 s.
            aCada(quadro.get(), static_cast<double>(quadro->best_effort_timestamp) *
                                    av_q2d(formato->streams[fluxo]->time_base));
            av_frame_unref(quadro.get());
        }
    };
    while (av_read_frame(formato.get(), pacote.get()) >= 0) {
        if (pacote->stream_index == fluxo) {
            avcodec_send_packet(dec.get(), pacote.get());
            receber();
        }
        av_packet_unref(pacote.get());
    }
    // A null packet flushes the decoder, so frames held back for reordering also reach aCada.
    avcodec_send_packet(dec.get(), nullptr);
    receber();
}

std::vector<int64_t> NumerosDosQuadros(const std::filesystem::path& arquivo, std::vector<double>* tempos)
{
    std::unique_ptr<SwsContext, LiberarEscalador> escalador;
    std::vector<uint8_t> cinza;
    std::vector<int64_t> numeros;
    // Yields one number per decoded frame, -1 for unreadable ones; tempos, when given, receives
    // the matching times in the same order.
    DecodificarQuadros(arquivo, [&](const AVFrame* quadro, double tempo) {
        const int w = quadro->width, h = quadro->height;
        if (tempos) tempos->push_back(tempo);
        if (LumaDireta(quadro)) {
            numeros.push_back(LerNumero(quadro->data[0], w, h, quadro->linesize[0]));
        } else {
            // sws_getCachedContext reuses the converter while size and format stay the same.
            // Releasing and then resetting keeps ownership with the unique_ptr whether it returns
            // the same context or a new one.
            escalador.reset(sws_getCachedContext(escalador.release(), w, h, static_cast<AVPixelFormat>(quadro->format),
                                                 w, h, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr));
            // Converts by point sampling to packed 8-bit grey, one byte per pixel, so the stride
            // passed on is the width.
            cinza.resize(static_cast<size_t>(w) * h);
            uint8_t* destino[1] = {cinza.data()};
            const int linha[1] = {w};
            sws_scale(escalador.get(), quadro->data, quadro->linesize, 0, h, destino, linha);
            numeros.push_back(LerNumero(cinza.data(), w, h, w));
        }
    });
    return numeros;
}

cv::Mat LumaDoUltimoQuadro(const std::filesystem::path& arquivo)
{
    cv::Mat luma;
    // Each frame overwrites luma, so the last decoded one remains; an empty Mat means no frame was
    // decoded.
    DecodificarQuadros(arquivo, [&](const AVFrame* quadro, double) {
        if (!LumaDireta(quadro)) throw std::runtime_error("quadro sem luma de 8 bits em " + arquivo.string());
        // Copied because the decoder's frame is unreferenced right after the callback.
        cv::Mat(quadro->height, quadro->width, CV_8UC1, quadro->data[0], static_cast<size_t>(quadro->linesize[0]))
            .copyTo(luma);
    });
    return luma;
}

ContagemDeQuadros Contar(const std::vector<int64_t>& numeros)
{
    ContagemDeQuadros c;
    // quadros counts every entry, unreadable ones included.
    c.quadros = static_cast<int64_t>(numeros.size());
    std::vector<int64_t> lidos;
    int64_t anterior = -1;
    for (const int64_t n : numeros) {
        // Unreadable entries are counted and skipped, so the comparisons below run between
        // consecutive readable numbers.
        if (n < 0) {
            ++c.ilegiveis;
            continue;
        }
        // primeiro and ultimo are the first and last readable numbers in sequence order, not the
        // smallest and largest.
        if (c.primeiro < 0) c.primeiro = n;
        c.ultimo = n;
        lidos.push_back(n);
        if (anterior >= 0) {
            if (n == anterior)
                ++c.repetidos;
            else if (n < anterior)
                ++c.foraDeOrdem;
            else if (n > anterior + 1)
                c.lacunas.push_back({anterior, n});
        }
        anterior = n;
    }
    std::sort(lidos.begin(), lidos.end());
    lidos.erase(std::unique(lidos.begin(), lidos.end()), lidos.end());
    // Counts the numbers missing within the span of distinct readings. For 5, 6, 8, 8, 10 the span
    // is 6 with 4 distinct, so perdidos is 2 (7 and 9), with one repeat and gaps (6, 8) and (8,
    // 10).
    if (!lidos.empty()) c.perdidos = lidos.back() - lidos.front() + 1 - static_cast<int64_t>(lidos.size());
    return c;
}

std::string ExpressaoDosBlocos()
{
    const std::string k = "ld(2)";
    // Register 0 is still 0 at the first evaluation, so it then takes the wall-clock tick
    // floor(time(0) x 1000 / duration) minus the frame index N. Register 1 is that base plus N,
    // the frame's number. Pixel X, Y of the 14 x 4 picture is block Y x 14 + X, set to 255 when
    // its bit is 1: number bits below block 40, then the bits of the number mod kModulo, as in
    // Bloco. Callers use one filter thread so that every frame shares the stored base.
    return "if(ld(0),0,st(0,floor(time(0)*1000/" + std::to_string(kDuracaoDoQuadro.count()) + ")-N));" +
           "st(1,ld(0)+N);st(2,Y*" + std::to_string(kColunas) + "+X);" + "255*if(lt(" + k + "," +
           std::to_string(kBitsDoNumero) + "),mod(floor(ld(1)/pow(2," + k + ")),2),mod(floor(mod(ld(1)," +
           std::to_string(kModulo) + ")/pow(2," + k + "-" + std::to_string(kBitsDoNumero) + ")),2))";
}

}  // namespace apoio
