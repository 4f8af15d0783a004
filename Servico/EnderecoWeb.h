// The HTTP side's address and password rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct EnderecoWeb {
    std::string host;   // an IP literal, without brackets
    int porta = 0;
    bool loopback = false;  // reachable from this machine only: 127.0.0.0/8 or ::1
};

// "IPv4:port" or "[IPv6]:port", port 1 to 65535; empty otherwise.
std::optional<EnderecoWeb> LerEnderecoWeb(std::string_view texto);

// Whether texto is a password hash that crypt(3) knows ($y$, $6$, $5$, $2b$...).
bool HashDeSenha(const std::string& texto);

// Whether senha matches the crypt(3) hash.
bool SenhaConfere(const std::string& senha, const std::string& hash);
