#include "ArquivoEmPedacos.h"

#include "Caminhos.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

namespace {

// A piece of video is written whole as long as it fits: 4 MiB is 32 Mbit/s
// for a second of video. Only the part of the buffer a piece fills is ever
// touched, so a smaller stream costs that much memory, not this.
constexpr int kTamanhoDoBuffer = 4 * 1024 * 1024;

struct Arquivo {
    std::string pedido;  // the name asked for
    bool semSobrescrever = false;
    std::string criado;  // the name it was created under
    int fd = -1;
    int erro = 0;        // why creating it failed; every later write fails with it
    // Until the writer says a whole piece is ready (Liberar), what the
    // container writes waits here: its header, and the first piece itself
    // when the container flushes it on its own as it closes it.
    bool liberado = false;
    std::string pendente;
};

Arquivo& De(void* opaco)
{
    return *static_cast<Arquivo*>(opaco);
}

int Gravar(int fd, const uint8_t* dados, size_t tamanho)
{
    for (size_t escrito = 0; escrito < tamanho;) {
        const ssize_t n = ::write(fd, dados + escrito, tamanho - escrito);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        escrito += static_cast<size_t>(n);
    }
    return 0;
}

// Creates the file with what waited for it and then dados. A file that
// must not overwrite another is written with no name and then named, so that
// its name never stands for an empty or half-written file, whatever becomes
// of the process in between; where the file system cannot do that, the name
// is taken first. Returns 0, or the error.
int Criar(Arquivo& a, const uint8_t* dados, size_t tamanho)
{
    const auto gravarTudo = [&] {
        const int erro = Gravar(a.fd, reinterpret_cast<const uint8_t*>(a.pendente.data()), a.pendente.size());
        std::string().swap(a.pendente);
        return erro ? erro : Gravar(a.fd, dados, tamanho);
    };
    try {
        if (a.semSobrescrever && (a.fd = AbrirArquivoSemNome(a.pedido)) >= 0) {
            if (const int erro = gravarTudo()) return erro;
            a.criado = NomearArquivo(a.fd, a.pedido);
            return 0;
        }
        a.criado = a.semSobrescrever ? ReservarArquivo(a.pedido) : a.pedido;
    } catch (const std::system_error& e) {
        return AVERROR(e.code().value());
    }
    a.fd = ::open(a.criado.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return a.fd < 0 ? AVERROR(errno) : gravarTudo();
}

// Writes dados to the file, which is created at its first use (Criar).
// Returns 0, or the error; a failed creation is returned by every later call.
int EscreverNoArquivo(Arquivo& a, const uint8_t* dados = nullptr, size_t tamanho = 0)
{
    if (a.erro != 0) return a.erro;
    if (!a.criado.empty()) return Gravar(a.fd, dados, tamanho);
    a.liberado = true;
    a.erro = Criar(a, dados, tamanho);
    return a.erro;
}

int EscreverTudo(void* opaco, uint8_t* dados, int tamanho)
{
    Arquivo& a = De(opaco);
    if (!a.liberado) {
        a.pendente.append(reinterpret_cast<const char*>(dados), static_cast<size_t>(tamanho));
        return tamanho;
    }
    const int erro = EscreverNoArquivo(a, dados, static_cast<size_t>(tamanho));
    return erro ? erro : tamanho;
}

int64_t Posicionar(void* opaco, int64_t posicao, int deOnde)
{
    Arquivo& a = De(opaco);
    if (const int erro = EscreverNoArquivo(a)) return erro;
    if (deOnde == AVSEEK_SIZE) {
        struct stat info;
        return ::fstat(a.fd, &info) == 0 ? info.st_size : AVERROR(errno);
    }
    const off_t nova = ::lseek(a.fd, posicao, deOnde & ~AVSEEK_FORCE);
    return nova < 0 ? AVERROR(errno) : nova;
}

}  // namespace

AVIOContext* AbrirArquivoEmPedacos(const std::string& nome, bool semSobrescrever)
{
    auto arquivo = std::make_unique<Arquivo>();
    arquivo->pedido = nome;
    arquivo->semSobrescrever = semSobrescrever;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kTamanhoDoBuffer));
    AVIOContext* saida =
        buffer ? avio_alloc_context(buffer, kTamanhoDoBuffer, 1, arquivo.get(), nullptr, EscreverTudo, Posicionar)
               : nullptr;
    if (!saida) {
        av_free(buffer);
        throw std::system_error(ENOMEM, std::generic_category(), "criar " + nome);
    }
    arquivo.release();  // owned by the context from here on
    return saida;
}

void LiberarArquivoEmPedacos(AVIOContext* saida)
{
    Arquivo& a = De(saida->opaque);
    a.liberado = true;
    if (a.pendente.empty()) return;
    if (const int erro = EscreverNoArquivo(a)) saida->error = erro;
}

const std::string& NomeDoArquivoCriado(const AVIOContext* saida)
{
    return De(saida->opaque).criado;
}

namespace {

// tamanho < 0: flush and keep everything; else cut back to tamanho bytes.
void Fechar(AVIOContext* saida, int64_t tamanho) noexcept
{
    if (!saida) return;
    if (tamanho < 0) avio_flush(saida);
    const std::unique_ptr<Arquivo> arquivo(&De(saida->opaque));
    // A file never named goes with its descriptor.
    if (arquivo->fd >= 0 && !arquivo->criado.empty()) {
        struct stat nosso;
        const bool conhecido = ::fstat(arquivo->fd, &nosso) == 0;
        if (tamanho > 0) {
            // Cut back, never lengthened.
            if (conhecido && tamanho < nosso.st_size) ::ftruncate(arquivo->fd, tamanho);
        } else if (tamanho == 0) {
            struct stat nome;
            if (conhecido && ::stat(arquivo->criado.c_str(), &nome) == 0 &&
                nosso.st_dev == nome.st_dev && nosso.st_ino == nome.st_ino)
                ::unlink(arquivo->criado.c_str());
        }
    } else if (arquivo->fd < 0 && tamanho == 0 && arquivo->semSobrescrever && !arquivo->criado.empty()) {
        // Reserved, but the file could not be opened: the empty name goes.
        // (A name not reserved by us may be someone else's file.)
        ::unlink(arquivo->criado.c_str());
    }
    if (arquivo->fd >= 0) ::close(arquivo->fd);
    av_freep(&saida->buffer);
    avio_context_free(&saida);
}

}  // namespace

void FecharArquivoEmPedacos(AVIOContext* saida) noexcept
{
    Fechar(saida, -1);
}

void DescartarArquivoEmPedacos(AVIOContext* saida, int64_t tamanho) noexcept
{
    Fechar(saida, std::max<int64_t>(tamanho, 0));
}
