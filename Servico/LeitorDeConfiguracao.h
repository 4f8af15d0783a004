// The pieces of the settings file's reader: blanks and quotes around a
// value, and the messages that name the file and the line.
#pragma once

#include "ConfiguracaoDoServico.h"

#include <cerrno>
#include <cstdlib>
#include <string>

inline std::string Aparar(const std::string& texto)
{
    const auto inicio = texto.find_first_not_of(" \t\r\n\f\v");
    if (inicio == std::string::npos) return {};
    const auto fim = texto.find_last_not_of(" \t\r\n\f\v");
    return texto.substr(inicio, fim - inicio + 1);
}

// A value may stand between double or single quotes.
inline std::string SemAspas(const std::string& valor)
{
    if (valor.size() >= 2 && (valor.front() == '"' || valor.front() == '\'') && valor.back() == valor.front())
        return valor.substr(1, valor.size() - 2);
    return valor;
}

// Reads the values of one file, and fails naming it.
class Leitor {
public:
    explicit Leitor(const std::string& arquivo) : arquivo_(arquivo) {}

    [[noreturn]] void Falhar(int linha, const std::string& texto) const
    {
        throw ErroDeConfiguracao(arquivo_ + (linha ? ":" + std::to_string(linha) : "") + ": " + texto);
    }

    // A whole decimal number from minimo to maximo, nothing else on the line.
    int Numero(int linha, const std::string& chave, const std::string& valor, long minimo, long maximo) const
    {
        errno = 0;
        char* fim = nullptr;
        const long numero = std::strtol(valor.c_str(), &fim, 10);
        const bool soDigitos = !valor.empty() && valor.find_first_not_of("0123456789") == std::string::npos;
        if (!soDigitos || *fim != '\0' || errno == ERANGE || numero < minimo || numero > maximo)
            Falhar(linha, chave + " deve ser um inteiro de " + std::to_string(minimo) + " a " +
                              std::to_string(maximo) + ": " + valor);
        return static_cast<int>(numero);
    }

private:
    std::string arquivo_;
};
