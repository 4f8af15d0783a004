// Owners of the C resources this library opens: descriptors, FILE streams
// and folder listings, each closed when its owner goes out of scope.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace tavorin {

// One file descriptor (or none, -1).
class Descritor {
public:
    Descritor() noexcept = default;
    explicit Descritor(int numero) noexcept : numero_(numero) {}
    Descritor(Descritor&& outro) noexcept : numero_(outro.Soltar()) {}
    Descritor& operator=(Descritor&& outro) noexcept
    {
        if (this != &outro) {
            Fechar();
            numero_ = outro.Soltar();
        }
        return *this;
    }
    Descritor(const Descritor&) = delete;
    Descritor& operator=(const Descritor&) = delete;
    ~Descritor() { Fechar(); }

    int Numero() const noexcept { return numero_; }
    explicit operator bool() const noexcept { return numero_ >= 0; }
    // Gives the descriptor up without closing it.
    int Soltar() noexcept { return std::exchange(numero_, -1); }

private:
    void Fechar() noexcept
    {
        if (numero_ >= 0) close(numero_);
        numero_ = -1;
    }

    int numero_ = -1;
};

struct FecharArquivo {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using Arquivo = std::unique_ptr<std::FILE, FecharArquivo>;

struct FecharPasta {
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using Pasta = std::unique_ptr<DIR, FecharPasta>;

}  // namespace tavorin
