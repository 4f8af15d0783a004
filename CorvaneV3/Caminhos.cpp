// Output folders and file names.
#include "Caminhos.h"

#include "CorvaneV3.h"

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
    std::string pasta = video ? "output/video/Cam" : "output/foto/Cam";
    pasta += std::to_string(indice);
    pasta += "/" + std::to_string(hora.tm_year + 1900);
    pasta += "/" + std::to_string(hora.tm_mon + 1);
    pasta += "/" + std::to_string(hora.tm_mday);
    pasta += "/" + std::to_string(hora.tm_hour);

    // Nothing is created when something already stands at the folder's path.
    // create_directories takes a folder that another thread has just made as
    // made, and fails on an ordinary file standing in the way of a parent.
    std::error_code erro;
    if (!std::filesystem::exists(pasta, erro))
        std::filesystem::create_directories(pasta);

    return "./" + pasta + "/" + DoisDigitos(hora.tm_min);
}

std::string ReservarArquivo(const std::string& pedido)
{
    const std::filesystem::path caminho(pedido);
    const std::string base = (caminho.parent_path() / caminho.stem()).string();
    const std::string extensao = caminho.extension().string();
    for (int sufixo = 0;; ++sufixo) {
        const std::string nome = base + (sufixo ? "-" + std::to_string(sufixo) : "") + extensao;
        // O_EXCL: the name is taken only when this call created the file.
        const int fd = ::open(nome.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return nome;
        }
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "criar " + nome);
    }
}
