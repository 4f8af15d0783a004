/*
 * Parses the HTTP side's "host:port" text into an IP literal, a port and whether it is loopback,
 * and works with crypt(3) hashes: HashDeSenha asks crypt_r whether it knows a hash's method, and
 * SenhaConfere hashes a password with the stored hash as setting and compares the two.
 */
#include "EnderecoWeb.h"

#include <arpa/inet.h>
#include <crypt.h>

#include <charconv>
#include <cstring>

std::optional<EnderecoWeb> LerEnderecoWeb(std::string_view texto)
{
    // The last colon, so that an IPv6 literal's own colons stay in the host: "[::1]:8080" gives
    // "[::1]" and "8080".
    const auto doisPontos = texto.rfind(':');
    if (doisPontos == std::string_view::npos) return std::nullopt;
    std::string_view host = texto.substr(0, doisPontos);
    const std::string_view porta = texto.substr(doisPontos + 1);
    EnderecoWeb e;
    const auto [fim, erro] = std::from_chars(porta.data(), porta.data() + porta.size(), e.porta);
    if (porta.empty() || erro != std::errc() || fim != porta.data() + porta.size() || e.porta < 1 || e.porta > 65535)
        return std::nullopt;
    // Brackets mark IPv6; without them the host goes to inet_pton as IPv4, so a bare "::1" or a
    // name such as localhost is refused.
    const bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (v6) host = host.substr(1, host.size() - 2);
    e.host = std::string(host);
    if (v6) {
        in6_addr a{};
        if (inet_pton(AF_INET6, e.host.c_str(), &a) != 1) return std::nullopt;
        e.loopback = IN6_IS_ADDR_LOOPBACK(&a);
    } else {
        in_addr a{};
        if (inet_pton(AF_INET, e.host.c_str(), &a) != 1) return std::nullopt;
        e.loopback = (ntohl(a.s_addr) >> 24) == 127;
    }
    return e;
}

bool HashDeSenha(const std::string& texto)
{
    // A hash begins with its method's $id$; crypt answers a hash of the
    // same method for it, and "*0"/"*1" or null for what it does not know.
    if (texto.size() < 4 || texto[0] != '$') return false;
    crypt_data dados{};
    const char* resultado = crypt_r("x", texto.c_str(), &dados);
    return resultado && resultado[0] == '$' && std::strncmp(resultado, texto.c_str(), 3) == 0;
}

bool SenhaConfere(const std::string& senha, const std::string& hash)
{
    crypt_data dados{};
    const char* resultado = crypt_r(senha.c_str(), hash.c_str(), &dados);
    if (!resultado || resultado[0] != '$') return false;
    const std::size_t n = std::strlen(resultado);
    // Compared in full, whatever differs first.
    if (n != hash.size()) return false;
    unsigned char diferenca = 0;
    for (std::size_t i = 0; i < n; ++i) diferenca |= static_cast<unsigned char>(resultado[i] ^ hash[i]);
    return diferenca == 0;
}
