// The band and the two lines of text, on real frames.
#include "CorvaneV3.h"
#include "Sobreposicao.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <barrier>
#include <thread>

namespace {

// Chosen to match neither the black band nor the white text, so any pixel the overlay paints stops
// matching this colour and shows up in TodaDaCor.
const cv::Vec3b kFundo(40, 90, 160);  // neither black nor white

// Expected geometry for a frame with linhas rows; in each table entry below, escala equals linhas
// / 1000.
struct Geometria {
    int linhas;
    int topoFaixa;
    int textoY;
    int espacoLinha;
    float escala;
};

// Names each parameterised case by its frame height in gtest output.
void PrintTo(const Geometria& g, std::ostream* os) { *os << g.linhas << " linhas"; }

// Copies the geometry the overlay object keeps after drawing, tagged with a caller-chosen height
// so it can be compared with the tables.
Geometria Calculada(const CorvaneV3& g, int linhas)
{
    return {linhas, g.topoFaixa, g.textoY, g.espacoLinha, g.escalaLegenda};
}

// linhas is left out, so Calculada(g, 0) or Calculada(g, 720) can equal k480.
bool operator==(const Geometria& a, const Geometria& b)
{
    return a.topoFaixa == b.topoFaixa && a.textoY == b.textoY && a.espacoLinha == b.espacoLinha &&
           a.escala == b.escala;
}

// For 480 rows the band covers rows 437 to 479 (43 rows), the label baseline is row 451 and the
// date-time baseline is 451 + 21 = 472.
const Geometria k480{480, 436, 451, 21, 0.48f};
const Geometria k720{720, 655, 676, 32, 0.72f};
const Geometria k1080{1080, 982, 1015, 48, 1.08f};
const Geometria k100{100, 91, 94, 4, 0.1f};

// Counts pure-white pixels; reading as Vec3b requires a CV_8UC3 region.
int Brancos(const cv::Mat& regiao)
{
    int n = 0;
    for (int r = 0; r < regiao.rows; ++r)
        for (int c = 0; c < regiao.cols; ++c)
            if (regiao.at<cv::Vec3b>(r, c) == cv::Vec3b(255, 255, 255)) ++n;
    return n;
}

// Returns true for a region with no rows.
bool TodaDaCor(const cv::Mat& regiao, cv::Vec3b cor)
{
    for (int r = 0; r < regiao.rows; ++r)
        for (int c = 0; c < regiao.cols; ++c)
            if (regiao.at<cv::Vec3b>(r, c) != cor) return false;
    return true;
}

class Sobreposicao : public testing::TestWithParam<Geometria> {};

TEST_P(Sobreposicao, FaixaETextoNaGeometriaDaAltura)
{
    const Geometria esperada = GetParam();
    CorvaneV3 g;
    g.legenda = "Portao Norte";
    // Frames are 640 wide, and the row count is the parameter.
    cv::Mat quadro(esperada.linhas, 640, CV_8UC3, cv::Scalar(kFundo));

    g.DesenharFaixa(quadro);
    g.EscreverTexto(quadro);

    EXPECT_EQ(Calculada(g, esperada.linhas), esperada);
    EXPECT_EQ(g.escalaDataHora, esperada.escala);
    // Everything above the band, row topoFaixa included, is untouched.
    EXPECT_TRUE(TodaDaCor(quadro.rowRange(0, esperada.topoFaixa + 1), kFundo));
    // The band is black in all three channels, apart from the white text.
    for (int r = esperada.topoFaixa + 1; r < esperada.linhas; ++r)
        for (int c = 0; c < quadro.cols; ++c) {
            const cv::Vec3b p = quadro.at<cv::Vec3b>(r, c);
            // Any grey pixel fails here, so the text must be drawn without anti-aliasing; ASSERT
            // stops at the first bad pixel instead of reporting thousands.
            ASSERT_TRUE(p == cv::Vec3b(0, 0, 0) || p == cv::Vec3b(255, 255, 255))
                << "row " << r << " col " << c;
        }
    // At 100 rows, espacoLinha is 4, so each search strip would be only 2 rows high.
    if (esperada.linhas < 480) return;  // text too small to look for
    // White pixels just above each baseline, starting at textoX.
    const int altura = esperada.espacoLinha / 2;
    EXPECT_GT(Brancos(quadro(cv::Rect(10, esperada.textoY - altura, 300, altura))), 20);
    EXPECT_GT(Brancos(quadro(cv::Rect(10, esperada.textoY + esperada.espacoLinha - altura, 300, altura))),
              20);
    // Columns 0 to 9 must hold no white at all.
    EXPECT_EQ(Brancos(quadro.colRange(0, 10)), 0);
}

// The name generator gives the cases the names 480, 720, 1080 and 100.
INSTANTIATE_TEST_SUITE_P(Alturas, Sobreposicao, testing::Values(k480, k720, k1080, k100),
                         [](const auto& info) { return std::to_string(info.param.linhas); });

// A 640×480 view into a 900-wide image has row steps longer than its width, so drawing must follow
// the view's step.
TEST(Faixa, RegiaoDeImagemMaiorPintaSoDentroDaRegiao)
{
    CorvaneV3 g;
    cv::Mat grande(700, 900, CV_8UC3, cv::Scalar(kFundo));
    const cv::Rect area(100, 150, 640, 480);
    cv::Mat regiao = grande(area);
    // Guards that the view really is non-continuous, otherwise the test would not exercise strided
    // rows.
    ASSERT_FALSE(regiao.isContinuous());

    g.DesenharFaixa(regiao);

    // Geometry comes from the view's 480 rows, not the parent's 700.
    EXPECT_EQ(g.topoFaixa, 436);
    EXPECT_TRUE(TodaDaCor(regiao.rowRange(0, 437), kFundo));
    EXPECT_TRUE(TodaDaCor(regiao.rowRange(437, 480), cv::Vec3b(0, 0, 0)));
    // Outside the region: the rows above and below and the columns on each side.
    cv::Mat fora = grande.clone();
    // Repainting only the view in a clone leaves any stray paint outside it in place, where the
    // next check catches it.
    fora(area).setTo(cv::Scalar(kFundo));
    EXPECT_TRUE(TodaDaCor(fora, kFundo));
}

TEST(Faixa, CorDaFaixaEmOrdemAzulVerdeVermelho)
{
    CorvaneV3 g;
    // Stored values come out as Vec3b(1, 2, 3), so corFaixa's order is the frame's blue-green-red
    // channel order.
    g.corFaixa = {1, 2, 3};
    // With k100, topoFaixa is 91, so the band is rows 92 to 99; 33 is an odd width.
    cv::Mat quadro(100, 33, CV_8UC3, cv::Scalar(kFundo));
    g.DesenharFaixa(quadro);
    EXPECT_TRUE(TodaDaCor(quadro.rowRange(92, 100), cv::Vec3b(1, 2, 3)));
    EXPECT_TRUE(TodaDaCor(quadro.rowRange(0, 92), kFundo));
}

TEST(Texto, LegendaVaziaNaoDesenhaNadaNaSuaLinha)
{
    CorvaneV3 g;
    g.legenda = "";
    cv::Mat quadro(480, 640, CV_8UC3, cv::Scalar(kFundo));
    g.DesenharFaixa(quadro);
    // Rows 437 to 453 run from the band top to three rows past the label baseline at 451; the date
    // line keeps its baseline at 472, checked over rows 462 to 472.
    g.EscreverTexto(quadro);
    // From the top of the band to just below the label baseline: only black.
    EXPECT_TRUE(TodaDaCor(quadro.rowRange(437, 451 + 3), cv::Vec3b(0, 0, 0)));
    // The date-time line stays where it is.
    EXPECT_GT(Brancos(quadro.rowRange(472 - 10, 473)), 20);
}

TEST(Texto, DataEHoraDeUmInstanteFixo)
{
    std::tm h{};
    // tm_year counts from 1900 and tm_mon from 0, so 121 and 1 mean February 2021; each field is
    // zero-padded to two digits.
    h.tm_year = 121;
    h.tm_mon = 1;
    h.tm_mday = 1;
    h.tm_hour = 7;
    h.tm_min = 3;
    h.tm_sec = 9;
    EXPECT_EQ(FormatarDataHora(h), "01/02/2021 - 07:03:09");
    // Last second of a year, where every field has two digits.
    h.tm_year = 120;
    h.tm_mon = 11;
    h.tm_mday = 31;
    h.tm_hour = 23;
    h.tm_min = 59;
    h.tm_sec = 59;
    EXPECT_EQ(FormatarDataHora(h), "31/12/2020 - 23:59:59");
}

TEST(Geometria, QuadroMaiorDepoisDeUmMenorMantemAGeometria)
{
    CorvaneV3 g;
    cv::Mat primeiro(480, 640, CV_8UC3, cv::Scalar(kFundo));
    g.DesenharFaixa(primeiro);
    g.EscreverTexto(primeiro);
    cv::Mat segundo(720, 1280, CV_8UC3, cv::Scalar(kFundo));
    g.DesenharFaixa(segundo);
    g.EscreverTexto(segundo);
    // The geometry from the first 480-row frame is kept; the equality holds because linhas is
    // ignored.
    EXPECT_EQ(Calculada(g, 720), k480);
    // Rows 437 to 719 are black apart from text, 436 and above untouched.
    EXPECT_TRUE(TodaDaCor(segundo.rowRange(0, 437), kFundo));
    // Only rows 480 to 719 are checked as pure black, since the text can still sit in rows 437 to
    // 479.
    EXPECT_TRUE(TodaDaCor(segundo.rowRange(480, 720), cv::Vec3b(0, 0, 0)));
}

TEST(Geometria, QuadroMenorDepoisDeUmMaiorFicaSemFaixaESemTexto)
{
    CorvaneV3 g;
    g.legenda = "Camera";
    cv::Mat primeiro(1080, 1920, CV_8UC3, cv::Scalar(kFundo));
    g.DesenharFaixa(primeiro);
    g.EscreverTexto(primeiro);
    cv::Mat segundo(480, 640, CV_8UC3, cv::Scalar(kFundo));
    g.DesenharFaixa(segundo);
    g.EscreverTexto(segundo);
    EXPECT_EQ(Calculada(g, 480), k1080);
    // topoFaixa 982 and textoY 1015 lie beyond the 480 rows, so neither the band nor the text
    // touches the frame.
    EXPECT_TRUE(TodaDaCor(segundo, kFundo));
}

TEST(Geometria, PrimeirosQuadrosSimultaneosDaoUmConjuntoSo)
{
    const std::vector<Geometria> alturas{k100, k480, k720, k1080};
    // Repeated 100 times because a mix of fields from two heights shows up only under some
    // interleavings.
    for (int rodada = 0; rodada < 100; ++rodada) {
        CorvaneV3 g;
        // Eight participants, one per thread, so all first frames start drawing together; two
        // threads share each height.
        std::barrier largada(8);
        {
            // jthreads join when this scope ends, so g is read only after every thread has
            // finished.
            std::vector<std::jthread> threads;
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&, t] {
                    // The frame is allocated before the barrier, so only the overlay calls
                    // overlap.
                    cv::Mat quadro(alturas[t % 4].linhas, 64, CV_8UC3, cv::Scalar(kFundo));
                    largada.arrive_and_wait();
                    // Text first in half of the threads, so both operations race.
                    if (t % 2) g.EscreverTexto(quadro);
                    g.DesenharFaixa(quadro);
                    g.EscreverTexto(quadro);
                });
        }
        // Height 0 is only a tag, since comparison ignores linhas.
        const Geometria final = Calculada(g, 0);
        EXPECT_TRUE(final == k100 || final == k480 || final == k720 || final == k1080)
            << "mixed set: " << g.topoFaixa << " " << g.textoY << " " << g.espacoLinha << " "
            << g.escalaLegenda;
        // In every table entry the label and date-time scales are equal.
        EXPECT_EQ(g.escalaLegenda, g.escalaDataHora);
    }
}

}  // namespace
