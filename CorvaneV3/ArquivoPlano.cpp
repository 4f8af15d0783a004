#include "ArquivoPlano.h"

#include "Caminhos.h"
#include "ConfiguracaoDoCodificador.h"
#include "Liberar.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

// The muxers that write one index at the end of the file (the MP4 family).
bool IndiceNoFim(const AVOutputFormat* formato)
{
    if (!formato) return false;
    for (const char* nome : {"mp4", "mov", "3gp", "3g2"})
        if (std::string(formato->name) == nome) return true;
    return false;
}

// The plain file is written through its descriptor, with no name until it
// is whole, by a small output of our own.
int EscreverNoDescritor(void* opaco, uint8_t* dados, int tamanho)
{
    const int fd = *static_cast<int*>(opaco);
    for (int escrito = 0; escrito < tamanho;) {
        const ssize_t n = ::write(fd, dados + escrito, static_cast<size_t>(tamanho - escrito));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        escrito += static_cast<int>(n);
    }
    return tamanho;
}

int64_t BuscarNoDescritor(void* opaco, int64_t posicao, int deOnde)
{
    const int fd = *static_cast<int*>(opaco);
    if (deOnde == AVSEEK_SIZE) {
        const off_t atual = ::lseek(fd, 0, SEEK_CUR);
        const off_t fim = ::lseek(fd, 0, SEEK_END);
        ::lseek(fd, atual, SEEK_SET);
        return fim;
    }
    const off_t resultado = ::lseek(fd, static_cast<off_t>(posicao), deOnde & ~AVSEEK_FORCE);
    return resultado < 0 ? AVERROR(errno) : resultado;
}

void LiberarSaida(AVIOContext* saida)
{
    if (saida) av_freep(&saida->buffer);
    avio_context_free(&saida);
}

// The new file while it is being made: its descriptor, and the name it
// stands under, if any yet. Dropped before it is put in place, it goes.
struct Temporario {
    int fd = -1;
    std::string nome;
    ~Temporario()
    {
        if (fd >= 0) ::close(fd);
        if (!nome.empty()) ::unlink(nome.c_str());
    }
};

[[noreturn]] void FalhaDoSistema(const std::string& etapa)
{
    throw std::system_error(errno, std::generic_category(), etapa);
}

// Copies every packet of entrada into a new file of the same container
// written on fd.
void Copiar(AVFormatContext* entrada, const std::string& arquivo, int* fd)
{
    AVFormatContext* contexto = nullptr;
    VerificarCodec(avformat_alloc_output_context2(&contexto, nullptr, nullptr, arquivo.c_str()), "formato de " + arquivo);
    Possuido<AVFormatContext, avformat_free_context> saida(contexto);
    constexpr int kBuffer = 256 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (!buffer) throw std::runtime_error("sem memoria para copiar " + arquivo);
    std::unique_ptr<AVIOContext, void (*)(AVIOContext*)> io(
        avio_alloc_context(buffer, kBuffer, 1, fd, nullptr, EscreverNoDescritor, BuscarNoDescritor), LiberarSaida);
    if (!io) {
        av_free(buffer);
        throw std::runtime_error("sem memoria para copiar " + arquivo);
    }
    saida->pb = io.get();

    for (unsigned i = 0; i < entrada->nb_streams; ++i) {
        const AVStream* de = entrada->streams[i];
        AVStream* para = avformat_new_stream(saida.get(), nullptr);
        if (!para) throw std::runtime_error("sem memoria para copiar " + arquivo);
        VerificarCodec(avcodec_parameters_copy(para->codecpar, de->codecpar), "copiar " + arquivo);
        para->codecpar->codec_tag = 0;
        para->time_base = de->time_base;
        para->avg_frame_rate = de->avg_frame_rate;
        para->r_frame_rate = de->r_frame_rate;
    }
    VerificarCodec(avformat_write_header(saida.get(), nullptr), "escrever o cabecalho de " + arquivo);

    // The fragments begin decoding at 0, so the first frame shows a little
    // later (the frames the encoder holds back); the plain file shows it at
    // 0, as the writer stamped it, with its decoding starting before.
    Possuido<AVPacket, av_packet_free> pacote(av_packet_alloc());
    if (!pacote) throw std::runtime_error("sem memoria para copiar " + arquivo);
    int lido;
    while ((lido = av_read_frame(entrada, pacote.get())) >= 0) {
        const auto indice = static_cast<unsigned>(pacote->stream_index);
        if (const int64_t inicio = entrada->streams[indice]->start_time; inicio != AV_NOPTS_VALUE) {
            if (pacote->pts != AV_NOPTS_VALUE) pacote->pts -= inicio;
            if (pacote->dts != AV_NOPTS_VALUE) pacote->dts -= inicio;
        }
        av_packet_rescale_ts(pacote.get(), entrada->streams[indice]->time_base, saida->streams[indice]->time_base);
        pacote->pos = -1;
        const int escrito = av_write_frame(saida.get(), pacote.get());
        av_packet_unref(pacote.get());
        VerificarCodec(escrito, "copiar " + arquivo);
    }
    if (lido != AVERROR_EOF) VerificarCodec(lido, "ler " + arquivo);
    VerificarCodec(av_write_trailer(saida.get()), "escrever o final de " + arquivo);
    VerificarCodec(io->error, "gravar " + arquivo);
}

}  // namespace

bool PlanoAoTerminar(const std::string& extensao)
{
    return IndiceNoFim(av_guess_format(nullptr, ("x." + extensao).c_str(), nullptr));
}

void TornarPlano(const std::string& arquivo)
{
    AVFormatContext* aberto = nullptr;
    VerificarCodec(avformat_open_input(&aberto, arquivo.c_str(), nullptr, nullptr), "abrir " + arquivo);
    Possuido<AVFormatContext, avformat_close_input> entrada(aberto);
    VerificarCodec(avformat_find_stream_info(entrada.get(), nullptr), "ler " + arquivo);

    // Made beside the file, with no name while it is written where the file
    // system allows it; otherwise under a hidden name of its own.
    const std::filesystem::path caminho(arquivo);
    const std::string oculto = (caminho.parent_path() / ("." + caminho.filename().string() + ".plano")).string();
    Temporario novo;
    novo.fd = AbrirArquivoSemNome(arquivo);
    if (novo.fd < 0) {
        novo.nome = ReservarArquivo(oculto);
        novo.fd = ::open(novo.nome.c_str(), O_WRONLY | O_CLOEXEC);
        if (novo.fd < 0) FalhaDoSistema("abrir " + novo.nome);
    }
    Copiar(entrada.get(), arquivo, &novo.fd);
    entrada.reset();

    // On the disk before it takes the name; then the name changes hands in
    // one step, and the folder's change is made lasting too.
    if (::fsync(novo.fd) != 0) FalhaDoSistema("gravar " + arquivo);
    if (novo.nome.empty()) novo.nome = NomearArquivo(novo.fd, oculto);
    if (std::rename(novo.nome.c_str(), arquivo.c_str()) != 0) FalhaDoSistema("substituir " + arquivo);
    novo.nome.clear();
    const std::string pasta = caminho.has_parent_path() ? caminho.parent_path().string() : ".";
    const int fdDaPasta = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDaPasta >= 0) {
        ::fsync(fdDaPasta);
        ::close(fdDaPasta);
    }
}
