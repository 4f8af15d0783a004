#include "ArquivoEmPedacos.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {

// A piece of video is written whole as long as it fits: 4 MiB is 32 Mbit/s
// for a second of video. Only the part of the buffer a piece fills is ever
// touched, so a smaller stream costs that much memory, not this.
constexpr int kTamanhoDoBuffer = 4 * 1024 * 1024;

int Descritor(void* opaco)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(opaco));
}

int EscreverTudo(void* opaco, uint8_t* dados, int tamanho)
{
    for (int escrito = 0; escrito < tamanho;) {
        const ssize_t n = ::write(Descritor(opaco), dados + escrito, static_cast<size_t>(tamanho - escrito));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        escrito += static_cast<int>(n);
    }
    return tamanho;
}

int64_t Posicionar(void* opaco, int64_t posicao, int deOnde)
{
    if (deOnde == AVSEEK_SIZE) {
        struct stat info;
        return ::fstat(Descritor(opaco), &info) == 0 ? info.st_size : AVERROR(errno);
    }
    const off_t nova = ::lseek(Descritor(opaco), posicao, deOnde & ~AVSEEK_FORCE);
    return nova < 0 ? AVERROR(errno) : nova;
}

}  // namespace

AVIOContext* AbrirArquivoEmPedacos(const std::string& nome)
{
    const int fd = ::open(nome.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "criar " + nome);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kTamanhoDoBuffer));
    AVIOContext* saida = buffer ? avio_alloc_context(buffer, kTamanhoDoBuffer, 1, reinterpret_cast<void*>(intptr_t{fd}),
                                                     nullptr, EscreverTudo, Posicionar)
                                : nullptr;
    if (!saida) {
        av_free(buffer);
        ::close(fd);
        throw std::system_error(ENOMEM, std::generic_category(), "criar " + nome);
    }
    return saida;
}

void FecharArquivoEmPedacos(AVIOContext* saida) noexcept
{
    if (!saida) return;
    avio_flush(saida);
    ::close(Descritor(saida->opaque));
    av_freep(&saida->buffer);
    avio_context_free(&saida);
}
