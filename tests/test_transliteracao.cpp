// Labels spelt for the overlay font: the text, and the pixels on real frames.
#include "Apoio.h"
#include "CorvaneV3.h"
#include "Sobreposicao.h"
#include "Transliteracao.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <ctime>
#include <functional>

using namespace apoio;

namespace {

// nome names the case; ascii is the exact output expected from utf8.
struct Caso {
    const char* nome;
    std::string utf8;
    std::string ascii;
};

void PrintTo(const Caso& c, std::ostream* os) { *os << c.nome; }

class Transliteracao : public testing::TestWithParam<Caso> {};

TEST_P(Transliteracao, TextoQueAFonteDesenha)
{
    EXPECT_EQ(TextoDesenhavel(GetParam().utf8), GetParam().ascii);
}

// Each valid code point without a Latin base becomes one '?', so six Cyrillic letters in twelve
// bytes give six; each byte of a malformed sequence gives its own '?', so the overlong pair gives
// two and the surrogate three. Combining marks vanish, and the no-break space becomes a space.
INSTANTIATE_TEST_SUITE_P(
    Legendas, Transliteracao,
    testing::Values(
        Caso{"til_e_cedilha", "Portão Norte", "Portao Norte"}, Caso{"cedilha_e_til", "Recepção", "Recepcao"},
        Caso{"maiusculas", "ESCRITÓRIO", "ESCRITORIO"}, Caso{"eszett", "Straße", "Strasse"},
        Caso{"cirilico", "Москва", "??????"}, Caso{"cjk", "日本", "??"},
        Caso{"emoji", "Câmera 😀", "Camera ?"},
        Caso{"base_de_cada_letra", "Ç é ñ ü Ã ÿ Ł ő Š", "C e n u A y L o S"},
        Caso{"ligaduras_e_letras_especiais", "æ Æ ø Ø œ Œ ß", "ae AE o O oe OE ss"},
        Caso{"aspas_e_tracos", "“Sala” ‘B’ – — …", "\"Sala\" 'B' - - ..."},
        Caso{"ordinais_e_espaco_fixo", "1º andar\u00A02ª sala", "1o andar 2a sala"},
        Caso{"forma_decomposta", "Porta\u0303o", "Portao"},
        Caso{"byte_invalido", "A\xFF" "B", "A?B"},
        Caso{"inicio_sem_continuacao", "\xC3" "A", "?A"},
        Caso{"sequencia_cortada_no_fim", "Sala \xE6\x97", "Sala ??"},
        Caso{"continuacao_solta", "\x80\x80" "x", "??x"},
        Caso{"forma_longa_demais", "\xC0\xAF", "??"},
        Caso{"surrogate", "\xED\xA0\x80", "???"},
        Caso{"acima_de_10FFFF", "\xF4\x90\x80\x80", "????"},
        Caso{"invalido_entre_acentos", "ã\xFFã", "a?a"},
        Caso{"vazia", "", ""}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST(Transliteracao, TodoTextoAsciiVoltaIgual)
{
    std::string ascii;
    // Every code from 1 to 127, control characters included.
    for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
    EXPECT_EQ(TextoDesenhavel(ascii), ascii);
}

// A decoded frame of a generated test-pattern clip: text over a real picture.
const cv::Mat& Fundo()
{
    // Initialised once on first use; if the clip cannot be read, the Mat stays empty, which each
    // test asserts against.
    static const cv::Mat quadro = [] {
        cv::VideoCapture captura(ClipeCompartilhado("padrao.mp4", 640, 480, 3).string());
        cv::Mat lido;
        captura.read(lido);
        return lido;
    }();
    return quadro;
}

// Calls desenhar(second) until the clock reads the same second before and
// after it, so that every date-time line it draws shows that second.
void NoMesmoSegundo(const std::function<void(std::time_t)>& desenhar)
{
    // If the second ticks during a draw, the two images may show different date lines, so up to
    // five tries are made.
    for (int tentativa = 0; tentativa < 5; ++tentativa) {
        const std::time_t antes = std::time(nullptr);
        desenhar(antes);
        if (std::time(nullptr) == antes) return;
    }
    // FAIL() only returns from this helper; the caller still goes on to compare.
    FAIL() << "the clock's second changed during every try";
}

// What cv::putText draws with the overlay's parameters, as the label was
// drawn before it was spelt for the font.
void DesenharComoAntes(cv::Mat quadro, const CorvaneV3& g, const std::string& legenda, std::time_t instante)
{
    std::tm hora{};
    localtime_r(&instante, &hora);
    // Thickness 1 and LINE_8 give no anti-aliased pixels; false keeps the origin at the top left.
    const cv::Scalar branco(255, 255, 255, 0);
    cv::putText(quadro, legenda, cv::Point(g.textoX, g.textoY), cv::FONT_HERSHEY_SIMPLEX, g.escalaLegenda,
                branco, 1, cv::LINE_8, false);
    // The date line sits one espacoLinha below the label, at the same x.
    cv::putText(quadro, FormatarDataHora(hora), cv::Point(g.textoX, g.textoY + g.espacoLinha),
                cv::FONT_HERSHEY_SIMPLEX, g.escalaDataHora, branco, 1, cv::LINE_8, false);
}

bool Iguais(const cv::Mat& a, const cv::Mat& b)
{
    // Size and type are checked first, since cv::norm needs matching arrays; a zero NORM_INF means
    // no element differs.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class LegendaAscii : public testing::TestWithParam<std::string> {};

// The label's text reaching the overlay first, as on a camera whose first
// frame has not had its band yet.
TEST_P(LegendaAscii, MesmosPixelsQueAntes)
{
    ASSERT_FALSE(Fundo().empty());
    cv::Mat desenhado, esperado;
    NoMesmoSegundo([&](std::time_t instante) {
        CorvaneV3 g;
        g.legenda = GetParam();
        desenhado = Fundo().clone();
        // No band here, and DesenharComoAntes then reads g's geometry, so this call has to set it
        // first.
        g.EscreverTexto(desenhado);
        esperado = Fundo().clone();
        DesenharComoAntes(esperado, g, GetParam(), instante);
    });
    EXPECT_TRUE(Iguais(desenhado, esperado));
    // Ensures that something was drawn at all, so the equality above is not trivially met.
    EXPECT_FALSE(Iguais(desenhado, Fundo()));
}

// Covers all printable ASCII, a tab, DEL and the empty label, each of which must draw exactly as
// raw putText did.
INSTANTIATE_TEST_SUITE_P(Legendas, LegendaAscii,
                         testing::Values("Portao Norte", "Cam 1 - Entrada (fundos)",
                                         " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                         "[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~", "Sala\t2\x7F", ""));

struct Par {
    const char* nome;
    std::string acentuada;
    std::string ascii;
};

void PrintTo(const Par& p, std::ostream* os) { *os << p.nome; }

class LegendaAcentuada : public testing::TestWithParam<Par> {};

// Band and texts in the recording's order, on frames from the same picture.
TEST_P(LegendaAcentuada, MesmosPixelsQueOTextoSemAcentos)
{
    ASSERT_FALSE(Fundo().empty());
    cv::Mat acentuado, semAcentos, comoAntes;
    NoMesmoSegundo([&](std::time_t instante) {
        CorvaneV3 g;
        g.legenda = GetParam().acentuada;
        acentuado = Fundo().clone();
        g.DesenharFaixa(acentuado);
        g.EscreverTexto(acentuado);

        // A second object, so its geometry and spelling are computed independently of g.
        CorvaneV3 h;
        h.legenda = GetParam().ascii;
        semAcentos = Fundo().clone();
        h.DesenharFaixa(semAcentos);
        h.EscreverTexto(semAcentos);

        comoAntes = Fundo().clone();
        // Reuses g's already computed geometry and draws the raw UTF-8 label with putText.
        g.DesenharFaixa(comoAntes);
        DesenharComoAntes(comoAntes, g, GetParam().acentuada, instante);
    });
    EXPECT_TRUE(Iguais(acentuado, semAcentos));
    // Each UTF-8 byte used to come out as a question mark.
    EXPECT_FALSE(Iguais(acentuado, comoAntes));
}

INSTANTIATE_TEST_SUITE_P(Legendas, LegendaAcentuada,
                         testing::Values(Par{"portao", "Portão Norte", "Portao Norte"},
                                         Par{"recepcao", "Recepção 2º andar", "Recepcao 2o andar"},
                                         Par{"cirilico", "Москва", "??????"}),
                         [](const auto& info) { return std::string(info.param.nome); });

TEST(LegendaAcentuada, TextoPrimeiroSemFaixaDesenhaOTextoSemAcentos)
{
    ASSERT_FALSE(Fundo().empty());
    cv::Mat desenhado, esperado;
    NoMesmoSegundo([&](std::time_t instante) {
        CorvaneV3 g;
        g.legenda = "Portão Norte";
        desenhado = Fundo().clone();
        g.EscreverTexto(desenhado);
        esperado = Fundo().clone();
        // Expected pixels come from the hand-spelt ASCII label.
        DesenharComoAntes(esperado, g, "Portao Norte", instante);
    });
    EXPECT_TRUE(Iguais(desenhado, esperado));
}

// The label is spelt once, with the geometry; later frames draw that text.
TEST(LegendaAcentuada, ConvertidaUmaVezPorExecucao)
{
    ASSERT_FALSE(Fundo().empty());
    cv::Mat primeiro, segundo;
    NoMesmoSegundo([&](std::time_t) {
        CorvaneV3 g;
        g.legenda = "Portão Norte";
        primeiro = Fundo().clone();
        g.DesenharFaixa(primeiro);
        g.EscreverTexto(primeiro);
        // Changing the label after the first frame has no effect, so both frames must match.
        g.legenda = "Outra";
        segundo = Fundo().clone();
        g.DesenharFaixa(segundo);
        g.EscreverTexto(segundo);
    });
    EXPECT_TRUE(Iguais(primeiro, segundo));
}

}  // namespace
