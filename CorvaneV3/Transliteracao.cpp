// UTF-8 labels spelt in the ASCII that the Hershey font can draw.
//
// glibc's iconv does the decoding: it knows which byte sequences are valid
// UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). Its
// "ASCII//TRANSLIT" is not used for the spelling: in the C locale it gives
// '?' for ã, ç, ó, ñ and ø, and it spells Cyrillic in Latin letters; the
// results we want come only under a UTF-8 locale, which would tie the output
// to the locale data installed and to a locale switch in a threaded program.
// The small table below gives the same text everywhere.
#include "Transliteracao.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <memory>
#include <string_view>

namespace {

// Stands for each byte that is not part of valid UTF-8; not in the table.
constexpr char32_t kInvalido = U'\uFFFD';

// One ASCII spelling and the characters that take it.
struct Troca {
    std::u32string_view caracteres;
    std::string_view ascii;
};

constexpr Troca kTrocas[] = {
    {U"ÀÁÂÃÄÅĀĂĄ", "A"}, {U"àáâãäåāăą", "a"}, {U"ÇĆĈĊČ", "C"}, {U"çćĉċč", "c"},
    {U"ÐĎĐ", "D"}, {U"ðďđ", "d"}, {U"ÈÉÊËĒĔĖĘĚ", "E"}, {U"èéêëēĕėęě", "e"},
    {U"ĜĞĠĢ", "G"}, {U"ĝğġģ", "g"}, {U"ĤĦ", "H"}, {U"ĥħ", "h"},
    {U"ÌÍÎÏĨĪĬĮİ", "I"}, {U"ìíîïĩīĭįı", "i"}, {U"Ĵ", "J"}, {U"ĵ", "j"},
    {U"Ķ", "K"}, {U"ķĸ", "k"}, {U"ĹĻĽĿŁ", "L"}, {U"ĺļľŀł", "l"},
    {U"ÑŃŅŇŊ", "N"}, {U"ñńņňŉŋ", "n"}, {U"ÒÓÔÕÖØŌŎŐ", "O"}, {U"òóôõöøōŏő", "o"},
    {U"ŔŖŘ", "R"}, {U"ŕŗř", "r"}, {U"ŚŜŞŠȘ", "S"}, {U"śŝşšșſ", "s"},
    {U"ŢŤŦȚ", "T"}, {U"ţťŧț", "t"}, {U"ÙÚÛÜŨŪŬŮŰŲ", "U"}, {U"ùúûüũūŭůűų", "u"},
    {U"Ŵ", "W"}, {U"ŵ", "w"}, {U"ÝŶŸ", "Y"}, {U"ýÿŷ", "y"},
    {U"ŹŻŽ", "Z"}, {U"źżž", "z"},
    {U"ß", "ss"}, {U"Æ", "AE"}, {U"æ", "ae"}, {U"Œ", "OE"}, {U"œ", "oe"},
    {U"Ĳ", "IJ"}, {U"ĳ", "ij"}, {U"Þ", "Th"}, {U"þ", "th"},
    {U"ª", "a"}, {U"º", "o"},  // ordinals: 1º andar, 2ª sala
    {U"‘’‚‛′‹›", "'"}, {U"“”„‟″«»", "\""}, {U"‐‑‒–—―−", "-"}, {U"…", "..."},
    {U"\u00A0\u202F", " "},  // no-break spaces
};

// Combining diacritical marks: in decomposed text they follow the base
// letter, which is already written.
bool Combinante(char32_t c) { return c >= U'\u0300' && c <= U'\u036F'; }

struct FecharIconv {
    void operator()(void* conversor) const { iconv_close(static_cast<iconv_t>(conversor)); }
};

// The code points of utf8, with kInvalido for each byte that starts no valid
// character (a lone or surplus continuation byte, a cut or overlong
// sequence, a surrogate, a value above U+10FFFF).
std::u32string Decodificar(const std::string& utf8)
{
    // Never more code points than bytes, so the output cannot run short.
    std::u32string pontos(utf8.size(), U'\0');
    constexpr const char* kUtf32 = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";
    const iconv_t aberto = iconv_open(kUtf32, "UTF-8");
    if (aberto == reinterpret_cast<iconv_t>(-1)) {
        // No converter at all: keep ASCII and mark everything else.
        for (size_t i = 0; i < utf8.size(); ++i)
            pontos[i] = static_cast<unsigned char>(utf8[i]) < 0x80 ? static_cast<char32_t>(utf8[i]) : kInvalido;
        return pontos;
    }
    const std::unique_ptr<void, FecharIconv> conversor(aberto);

    std::string entrada = utf8;  // iconv takes a non-const input pointer
    char* de = entrada.data();
    size_t restam = entrada.size();
    char* para = reinterpret_cast<char*>(pontos.data());
    size_t livre = pontos.size() * sizeof(char32_t);
    while (restam > 0 && iconv(aberto, &de, &restam, &para, &livre) == static_cast<size_t>(-1)) {
        // EILSEQ, or EINVAL for a sequence cut by the end of the text: the
        // byte at de starts no valid character.
        const size_t escritos = pontos.size() - livre / sizeof(char32_t);
        pontos[escritos] = kInvalido;
        para += sizeof(char32_t);
        livre -= sizeof(char32_t);
        ++de;
        --restam;
    }
    pontos.resize(pontos.size() - livre / sizeof(char32_t));
    return pontos;
}

void Acrescentar(std::string& texto, char32_t c)
{
    if (c < 0x80) {
        texto += static_cast<char>(c);
        return;
    }
    if (Combinante(c)) return;
    for (const auto& [caracteres, ascii] : kTrocas)
        if (caracteres.find(c) != std::u32string_view::npos) {
            texto += ascii;
            return;
        }
    texto += '?';
}

}  // namespace

std::string TextoDesenhavel(const std::string& utf8)
{
    std::string texto;
    texto.reserve(utf8.size());
    for (const char32_t c : Decodificar(utf8)) Acrescentar(texto, c);
    return texto;
}
