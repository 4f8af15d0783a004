#include "AoVivo.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// A frame that is not a key frame has this bit in its sample flags.
constexpr uint32_t kNaoSincronizado = 0x00010000;

uint32_t Ler32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Caixa {
    uint64_t inicio = 0;    // of the box
    uint64_t conteudo = 0;  // of what follows its header
    uint64_t fim = 0;
    std::array<char, 4> tipo{};
};

// The box at inicio, within limite bytes; empty when it does not fit.
std::optional<Caixa> LerCaixa(int fd, uint64_t inicio, uint64_t limite)
{
    uint8_t cabecalho[16];
    if (inicio + 8 > limite || ::pread(fd, cabecalho, 8, static_cast<off_t>(inicio)) != 8) return std::nullopt;
    Caixa c;
    c.inicio = inicio;
    std::memcpy(c.tipo.data(), cabecalho + 4, 4);
    uint64_t tamanho = Ler32(cabecalho);
    c.conteudo = inicio + 8;
    if (tamanho == 1) {
        if (inicio + 16 > limite || ::pread(fd, cabecalho + 8, 8, static_cast<off_t>(inicio + 8)) != 8)
            return std::nullopt;
        tamanho = (uint64_t{Ler32(cabecalho + 8)} << 32) | Ler32(cabecalho + 12);
        c.conteudo = inicio + 16;
    } else if (tamanho == 0) {
        tamanho = limite - inicio;
    }
    if (tamanho < c.conteudo - inicio || tamanho > limite - inicio) return std::nullopt;
    c.fim = inicio + tamanho;
    return c;
}

bool E(const Caixa& c, const char* tipo) { return std::memcmp(c.tipo.data(), tipo, 4) == 0; }

// The boxes inside caixa, each handed to cada; stops at the first that does
// not fit.
template <typename F>
void Dentro(int fd, const Caixa& caixa, F cada)
{
    for (uint64_t p = caixa.conteudo; p < caixa.fim;) {
        const auto c = LerCaixa(fd, p, caixa.fim);
        if (!c) return;
        cada(*c);
        p = c->fim;
    }
}

std::vector<uint8_t> Conteudo(int fd, const Caixa& c, size_t maximo)
{
    std::vector<uint8_t> dados(std::min<uint64_t>(c.fim - c.conteudo, maximo));
    if (::pread(fd, dados.data(), dados.size(), static_cast<off_t>(c.conteudo)) != static_cast<ssize_t>(dados.size()))
        dados.clear();
    return dados;
}

// Whether the fragment holds a key frame. A frame's flags are its own in the
// trun, or the trun's first-sample flags for its first frame, or the tfhd's
// default, or the track's default from the header's trex. (The file's pieces
// end where no frame is missing, not at key frames: a key frame is usually
// inside one, and a decoder joining there skips the frames before it.)
bool TemChave(int fd, const Caixa& moof, uint32_t padraoDaTrilha)
{
    bool chave = false;
    Dentro(fd, moof, [&](const Caixa& traf) {
        if (!E(traf, "traf")) return;
        uint32_t padrao = padraoDaTrilha;
        Dentro(fd, traf, [&](const Caixa& c) {
            const auto d = Conteudo(fd, c, 16384);
            if (d.size() < 8) return;
            const uint32_t flags = Ler32(d.data()) & 0xFFFFFF;
            size_t p = 8;  // version and flags, then the track or the count
            if (E(c, "tfhd")) {
                p += (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0) + (flags & 0x8 ? 4 : 0) + (flags & 0x10 ? 4 : 0);
                if (flags & 0x20 && p + 4 <= d.size()) padrao = Ler32(d.data() + p);
                return;
            }
            if (!E(c, "trun")) return;
            const uint32_t quadros = Ler32(d.data() + 4);
            p += flags & 0x1 ? 4 : 0;
            std::optional<uint32_t> primeira;
            if (flags & 0x4) {
                if (p + 4 > d.size()) return;
                primeira = Ler32(d.data() + p);
                p += 4;
            }
            const size_t antes = (flags & 0x100 ? 4 : 0) + (flags & 0x200 ? 4 : 0);
            const size_t porQuadro = antes + (flags & 0x400 ? 4 : 0) + (flags & 0x800 ? 4 : 0);
            for (uint32_t i = 0; i < quadros && !chave; ++i, p += porQuadro) {
                uint32_t f = padrao;
                if (flags & 0x400) {
                    if (p + antes + 4 > d.size()) return;
                    f = Ler32(d.data() + p + antes);
                }
                if (i == 0 && primeira) f = *primeira;
                chave = !(f & kNaoSincronizado);
            }
        });
    });
    return chave;
}

}  // namespace

std::optional<EntradaDoMp4> LerEntradaDoMp4(int fd, uint64_t tamanho)
{
    EntradaDoMp4 entrada;
    uint32_t padraoDaTrilha = kNaoSincronizado;
    for (uint64_t p = 0; p < tamanho;) {
        const auto c = LerCaixa(fd, p, tamanho);
        if (!c) break;
        if (E(*c, "moov")) {
            entrada.fimDoCabecalho = c->fim;
            Dentro(fd, *c, [&](const Caixa& mvex) {
                if (!E(mvex, "mvex")) return;
                Dentro(fd, mvex, [&](const Caixa& trex) {
                    const auto d = Conteudo(fd, trex, 64);
                    if (E(trex, "trex") && d.size() >= 24) padraoDaTrilha = Ler32(d.data() + 20);
                });
            });
        } else if (E(*c, "moof") && entrada.fimDoCabecalho && TemChave(fd, *c, padraoDaTrilha)) {
            entrada.ultimaChave = c->inicio;
        }
        p = c->fim;
    }
    if (!entrada.fimDoCabecalho) return std::nullopt;
    return entrada;
}
