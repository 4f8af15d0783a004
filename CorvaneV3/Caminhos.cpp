// Output folders and file names.
#include "Caminhos.h"

#include "CorvaneV3.h"
#include "NomesGravados.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

std::string DoisDigitos(int valor)
{
    return valor < 10 ? "0" + std::to_string(valor) : std::to_string(valor);
}

std::string CorvaneV3::MontarCaminho(int indice, bool video)
{
    const std::time_t agora = std::time(nullptr);
    std::tm hora{};
    localtime_r(&agora, &hora);
    return MontarCaminho(indice, video, hora);
}

std::string CorvaneV3::MontarCaminho(int indice, bool video, const std::tm& hora)
{
    // The names are those that NomesGravados reads back.
    const std::string pasta =
        "output/" + PastaDaHora(!video, static_cast<uint32_t>(indice), static_cast<uint16_t>(hora.tm_year + 1900),
                                static_cast<uint8_t>(hora.tm_mon + 1), static_cast<uint8_t>(hora.tm_mday),
                                static_cast<uint8_t>(hora.tm_hour));

    // Nothing is created when something already stands at the folder's path.
    // create_directories takes a folder that another thread has just made as
    // made, and fails on an ordinary file standing in the way of a parent.
    std::error_code erro;
    if (!std::filesystem::exists(pasta, erro))
        std::filesystem::create_directories(pasta);

    return "./" + pasta + "/" + NomeDoMinuto(static_cast<uint8_t>(hora.tm_min), 0);
}

namespace {

// Tries pedido, then <base>-1.<ext>, -2, ... with tomar(name), which returns
// 0 once it has taken the name, EEXIST when the name is someone else's, or
// another errno, which is thrown.
template <typename F>
std::string TomarNome(const std::string& pedido, F&& tomar)
{
    const std::filesystem::path caminho(pedido);
    const std::string base = (caminho.parent_path() / caminho.stem()).string();
    const std::string extensao = caminho.extension().string();
    for (int sufixo = 0;; ++sufixo) {
        const std::string nome = base + (sufixo ? "-" + std::to_string(sufixo) : "") + extensao;
        const int erro = tomar(nome);
        if (erro == 0) return nome;
        if (erro != EEXIST) throw std::system_error(erro, std::generic_category(), "criar " + nome);
    }
}

}  // namespace

std::string ReservarArquivo(const std::string& pedido)
{
    return TomarNome(pedido, [](const std::string& nome) {
        // O_EXCL: the name is taken only when this call created the file.
        const int fd = ::open(nome.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    });
}

int AbrirArquivoSemNome(const std::string& nome)
{
    // It is named through /proc: without /proc, it could never be named.
    if (::access("/proc/self/fd", X_OK) != 0) return -1;
    const std::string pasta = std::filesystem::path(nome).parent_path().string();
    return ::open(pasta.empty() ? "." : pasta.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

std::string NomearArquivo(int fd, const std::string& pedido)
{
    // The path through which a process names a file it holds open.
    const std::string origem = "/proc/self/fd/" + std::to_string(fd);
    return TomarNome(pedido, [&](const std::string& nome) {
        // A link is never made over a name that exists.
        return ::linkat(AT_FDCWD, origem.c_str(), AT_FDCWD, nome.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
}
