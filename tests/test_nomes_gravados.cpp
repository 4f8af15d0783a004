// The recorder's file names read back: which paths are ours, what they name,
// and the minute they stand for.
#include "Apoio.h"
#include "CorvaneV3.h"
#include "NomesGravados.h"

#include <gtest/gtest.h>

using namespace apoio;

namespace {

// A path, and what it names: "<tree> <camera> <y>/<m>/<d> <h>:<min> <suffix> <ext>",
// or nothing when the name is not one of the recorder's.
struct Nome {
    // An empty lido means the path must be rejected.
    const char* caminho;
    const char* lido;
};

void PrintTo(const Nome& n, std::ostream* os) { *os << n.caminho; }

// Fields print without zero padding, so minute "05" shows as "5", as in "14:5", and a missing
// suffix shows as 0.
std::string Texto(const NomeGravado& n)
{
    return std::string(n.foto ? "foto " : "video ") + std::to_string(n.camera) + " " + std::to_string(n.ano) + "/" +
           std::to_string(n.mes) + "/" + std::to_string(n.dia) + " " + std::to_string(n.hora) + ":" +
           std::to_string(n.minuto) + " " + std::to_string(n.sufixo) + " " + n.extensao;
}

class LerCaminho : public testing::TestWithParam<Nome> {};

TEST_P(LerCaminho, SoOsNomesDoGravador)
{
    const auto lido = LerCaminhoGravado(GetParam().caminho);
    // A rejected path becomes "" so that it can be compared with lido.
    EXPECT_EQ(lido ? Texto(*lido) : "", GetParam().lido);
}

// Paths accepted here may carry any prefix before output/. The camera number and date parts have
// no leading zeros, the minute is exactly two digits from 00 to 59, the suffix is "-N" with N at
// least 1 and no leading zero, and the extension keeps its case. Photos must be .jpg. A leap day
// is accepted only in a leap year. A dot with no extension, a trailing slash, an extension of
// seventeen letters, a lowercase "cam", and folders other than video or foto are all rejected.
INSTANTIATE_TEST_SUITE_P(
    Casos, LerCaminho,
    testing::Values(Nome{"output/video/Cam0/2026/12/10/14/05.mp4", "video 0 2026/12/10 14:5 0 mp4"},
                    Nome{"./output/video/Cam12/2026/1/3/0/00.mkv", "video 12 2026/1/3 0:0 0 mkv"},
                    Nome{"/srv/gravador/output/foto/Cam3/2026/2/28/23/59.jpg", "foto 3 2026/2/28 23:59 0 jpg"},
                    Nome{"output/video/Cam0/2026/12/10/14/05-1.mp4", "video 0 2026/12/10 14:5 1 mp4"},
                    Nome{"output/video/Cam0/2026/12/10/14/05-12.ts", "video 0 2026/12/10 14:5 12 ts"},
                    Nome{"output/video/Cam0/2028/2/29/9/30.MOV", "video 0 2028/2/29 9:30 0 MOV"},
                    Nome{"output/video/Cam0/2026/12/10/14/5.mp4", ""},
                    Nome{"output/video/Cam0/2026/12/10/14/61.mp4", ""},
                    Nome{"output/video/Cam0/2026/12/10/14/05-0.mp4", ""},
                    Nome{"output/video/Cam0/2026/12/10/14/05-01.mp4", ""},
                    Nome{"output/video/Cam0/2026/12/10/14/05-.mp4", ""},
                    Nome{"output/video/Cam0/2026/12/10/14/05.mp4.part", ""},
                    Nome{"output/video/Cam0/2026/12/10/14/05.", ""},
                    Nome{"output/video/Cam0/2026/12/10/14/05.m_4", ""},
                    Nome{"output/video/Cam0/2026/12/10/14/05.abcdefghijklmnopq", ""},
                    Nome{"output/video/Cam0/2026/12/10/14/notes.txt", ""},
                    Nome{"output/foto/Cam0/2026/12/10/14/05.png", ""},
                    Nome{"output/foto/Cam0/2026/12/10/14/05.jpeg", ""},
                    Nome{"output/video/Cam01/2026/12/10/14/05.mp4", ""},
                    Nome{"output/video/cam0/2026/12/10/14/05.mp4", ""},
                    Nome{"output/video/Cam/2026/12/10/14/05.mp4", ""},
                    Nome{"output/video/Cam0/2026/012/10/14/05.mp4", ""},
                    Nome{"output/video/Cam0/2026/13/10/14/05.mp4", ""},
                    Nome{"output/video/Cam0/2026/12/0/14/05.mp4", ""},
                    Nome{"output/video/Cam0/2026/12/10/24/05.mp4", ""},
                    Nome{"output/video/Cam0/2026/12/10/09/05.mp4", ""},
                    Nome{"output/video/Cam0/lixo/12/10/14/05.mp4", ""},
                    Nome{"output/video/Cam0/2026/12/10/14/05.mp4/", ""},
                    Nome{"output/video/05.mp4", ""},
                    Nome{"saida/video/Cam0/2026/12/10/14/05.mp4", ""},
                    Nome{"output/audio/Cam0/2026/12/10/14/05.mp4", ""}));

// A local minute and the calendar time it starts at.
struct Minuto {
    const char* fuso;
    int ano, mes, dia, hora, minuto;
    // nullopt marks a date that does not exist, which must be refused rather than rolled over into
    // the next month.
    std::optional<std::time_t> instante;
};

void PrintTo(const Minuto& m, std::ostream* os)
{
    *os << m.fuso << " " << m.ano << "/" << m.mes << "/" << m.dia << " " << m.hora << ":" << m.minuto;
}

class InstanteTabela : public testing::TestWithParam<Minuto> {};

TEST_P(InstanteTabela, HoraLocalDoNome)
{
    const Minuto& m = GetParam();
    // fuso is kept alive across the call, because the expected instants depend on the zone string.
    FusoHorario fuso(m.fuso);
    EXPECT_EQ(InstanteDoMinuto(m.ano, m.mes, m.dia, m.hora, m.minuto), m.instante);
}

// Take 2026/12/10 14:05 in UTC0, which gives 1796911500. POSIX "<-0330>+03:30" is 3 h 30 behind
// UTC, so it adds 12600 and gives 1796924100. Lord Howe in its summer is UTC+11, so it subtracts
// 39600 and gives 1796871900. February 29 is valid only in 2028, and April 31 never is.
INSTANTIATE_TEST_SUITE_P(
    Casos, InstanteTabela,
    testing::Values(Minuto{"UTC0", 2026, 12, 10, 14, 5, 1796911500},
                    Minuto{"<-0330>+03:30", 2026, 12, 10, 14, 5, 1796924100},
                    Minuto{"Europe/Lisbon", 2026, 7, 1, 12, 0, 1782903600},       // summer time
                    Minuto{"Australia/Lord_Howe", 2026, 12, 10, 14, 5, 1796871900},  // half an hour of it
                    Minuto{"UTC0", 2028, 2, 29, 0, 0, 1835395200},
                    Minuto{"UTC0", 2027, 2, 29, 0, 0, std::nullopt},
                    Minuto{"UTC0", 2026, 4, 31, 0, 0, std::nullopt}));

TEST(NomesGravados, PastaENomeComoOGravadorEscreve)
{
    // The first argument true selects the foto tree, and no part of the folder path is
    // zero-padded.
    EXPECT_EQ(PastaDaHora(false, 0, 2026, 12, 10, 14), "video/Cam0/2026/12/10/14");
    EXPECT_EQ(PastaDaHora(true, 12, 2026, 1, 3, 0), "foto/Cam12/2026/1/3/0");
    // The minute is always two digits, a suffix of 0 is left out, and any other suffix is added as
    // "-N".
    EXPECT_EQ(NomeDoArquivo(5, 0, "mp4"), "05.mp4");
    EXPECT_EQ(NomeDoArquivo(59, 12, "ts"), "59-12.ts");
}

// What the recorder names, in its working folder, reads back as what it
// named: the one rule both ways.
TEST(NomesGravados, CaminhoDoGravadorLidoDeVolta)
{
    PastaTemporaria pasta;
    // aqui is built on the temporary folder, so the recorder's paths are made there.
    const DentroDaPasta aqui(pasta.Caminho());
    CorvaneV3 gravador;
    for (const auto& [indice, video, ano, mes, dia, hora, minuto] :
         {std::tuple{0, true, 2026, 1, 3, 0, 5}, std::tuple{7, false, 2026, 12, 31, 23, 59},
          std::tuple{12, true, 2031, 10, 10, 10, 10}}) {
        // t{} zeroes every field not set below; tm_year counts from 1900 and tm_mon from 0, so
        // 2026/1 becomes 126 and 0.
        std::tm t{};
        t.tm_year = ano - 1900;
        t.tm_mon = mes - 1;
        t.tm_mday = dia;
        t.tm_hour = hora;
        t.tm_min = minuto;
        // MontarCaminho returns the path without an extension, so one is added here: .mkv for
        // video and .jpg for photos, the only photo extension the reader accepts.
        const std::string caminho = gravador.MontarCaminho(indice, video, t) + (video ? ".mkv" : ".jpg");
        const auto nome = LerCaminhoGravado(caminho);
        ASSERT_TRUE(nome) << caminho;
        EXPECT_EQ(nome->camera, static_cast<uint32_t>(indice)) << caminho;
        EXPECT_EQ(nome->foto, !video) << caminho;
        // The suffix must read back as 0, meaning the built name carries no "-N" part.
        EXPECT_EQ(std::tuple(nome->ano, nome->mes, nome->dia, nome->hora, nome->minuto, nome->sufixo),
                  std::tuple(ano, mes, dia, hora, minuto, 0))
            << caminho;
        EXPECT_EQ(nome->extensao, video ? "mkv" : "jpg");
    }
}

}  // namespace
