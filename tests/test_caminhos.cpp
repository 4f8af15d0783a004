// Output folders and file names.
#include "Apoio.h"
#include "Caminhos.h"
#include "CorvaneV3.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace apoio;

namespace {

struct Digitos {
    int valor;
    const char* texto;
};

void PrintTo(const Digitos& d, std::ostream* os) { *os << d.valor; }

class DoisDigitosTabela : public testing::TestWithParam<Digitos> {};

TEST_P(DoisDigitosTabela, ZeroAEsquerdaAbaixoDeDez)
{
    EXPECT_EQ(DoisDigitos(GetParam().valor), GetParam().texto);
}

INSTANTIATE_TEST_SUITE_P(Casos, DoisDigitosTabela,
                         testing::Values(Digitos{0, "00"}, Digitos{9, "09"}, Digitos{10, "10"},
                                         Digitos{59, "59"}, Digitos{123, "123"},
                                         Digitos{-5, "0-5"}));

// The expected folder and stem for one local time.
std::pair<std::string, std::string> Esperado(int indice, bool video, std::time_t instante)
{
    const std::tm h = HoraLocal(instante);
    return {PastaDaHora(indice, h, video), "./" + CaminhoDoMinuto(indice, h, video)};
}

class MontarCaminho : public testing::Test {
protected:
    void SetUp() override
    {
        // A zone with a fixed offset and an odd hour, so that the folder
        // names depend on it.
        setenv("TZ", "<-0330>+03:30", 1);
        tzset();
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }

    // Calls MontarCaminho until one call lies inside a single minute, so that
    // a minute boundary during the test cannot make it fail.
    std::pair<std::string, std::time_t> Chamar(int indice, bool video)
    {
        for (;;) {
            const std::time_t antes = std::time(nullptr);
            std::string r = gravador.MontarCaminho(indice, video);
            const std::time_t depois = std::time(nullptr);
            if (antes / 60 == depois / 60) return {r, antes};
        }
    }

    PastaTemporaria pasta;
    DentroDaPasta dentro{pasta.Caminho()};
    CorvaneV3 gravador;
};

TEST_F(MontarCaminho, VideoEFotoNaArvoreDaCamera)
{
    for (bool video : {true, false}) {
        const auto [resultado, instante] = Chamar(12, video);
        const auto [pasta, esperado] = Esperado(12, video, instante);
        EXPECT_EQ(resultado, esperado);
        EXPECT_TRUE(fs::is_directory(pasta)) << pasta;
        EXPECT_NE(resultado.find(video ? "/video/Cam12/" : "/foto/Cam12/"), std::string::npos);
    }
}

TEST_F(MontarCaminho, HoraEDiaSemZerosMinutoComZero)
{
    // 09:07 on 5 March 2021 in the zone above.
    const std::time_t instante = InstanteLocal(2021, 3, 5, 9, 7);
    const auto [pasta, stem] = Esperado(0, true, instante);
    EXPECT_EQ(pasta, "output/video/Cam0/2021/3/5/9");
    EXPECT_EQ(stem, "./output/video/Cam0/2021/3/5/9/07");
    // And the program's own text follows the same rule for the current time.
    const auto [resultado, agora] = Chamar(0, true);
    EXPECT_EQ(resultado, Esperado(0, true, agora).second);
}

TEST_F(MontarCaminho, SegundaChamadaNoMesmoMinutoNaoCriaNada)
{
    for (;;) {
        const std::time_t antes = std::time(nullptr);
        const std::string primeira = gravador.MontarCaminho(3, true);
        const std::string pasta = primeira.substr(2, primeira.rfind('/') - 2);
        // A marker file inside the folder shows it is not recreated.
        std::ofstream(pasta + "/marcador") << "x";
        struct stat a;
        ASSERT_EQ(stat(pasta.c_str(), &a), 0);
        const std::string segunda = gravador.MontarCaminho(3, true);
        struct stat b;
        ASSERT_EQ(stat(pasta.c_str(), &b), 0);
        if (antes / 60 != std::time(nullptr) / 60) continue;
        EXPECT_EQ(primeira, segunda);
        EXPECT_EQ(a.st_ino, b.st_ino);
        EXPECT_TRUE(fs::exists(pasta + "/marcador"));
        EXPECT_EQ(Arquivos("output").size(), 1u);
        return;
    }
}

TEST_F(MontarCaminho, DezesseisThreadsCriamAMesmaPasta)
{
    for (;;) {
        const std::time_t antes = std::time(nullptr);
        std::vector<std::string> resultados(16);
        std::vector<int> erros(16, 0);
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < 16; ++i)
                threads.emplace_back([&, i] {
                    try {
                        resultados[i] = gravador.MontarCaminho(7, i % 2 == 0);
                    } catch (...) {
                        erros[i] = 1;
                    }
                });
        }
        if (antes / 60 != std::time(nullptr) / 60) {
            fs::remove_all("output");
            continue;
        }
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(erros[i], 0);
            EXPECT_EQ(resultados[i], Esperado(7, i % 2 == 0, antes).second);
        }
        EXPECT_TRUE(fs::is_directory(Esperado(7, true, antes).first));
        EXPECT_TRUE(fs::is_directory(Esperado(7, false, antes).first));
        return;
    }
}

TEST_F(MontarCaminho, ArquivoComumNoLugarDaPastaDaHora)
{
    for (;;) {
        const std::time_t antes = std::time(nullptr);
        const auto [pasta, esperado] = Esperado(1, true, antes);
        fs::create_directories(fs::path(pasta).parent_path());
        std::ofstream(pasta) << "nao sou uma pasta";
        std::string resultado;
        EXPECT_NO_THROW(resultado = gravador.MontarCaminho(1, true));
        if (antes / 60 != std::time(nullptr) / 60) {
            fs::remove_all("output");
            continue;
        }
        EXPECT_EQ(resultado, esperado);
        EXPECT_TRUE(fs::is_regular_file(pasta));  // left alone
        return;
    }
}

TEST_F(MontarCaminho, PastaQueNaoPodeSerCriadaLancaErro)
{
    // A file standing where a parent folder should be.
    std::ofstream("output") << "x";
    EXPECT_THROW(gravador.MontarCaminho(0, true), std::system_error);
}

std::string Conteudo(const fs::path& arquivo)
{
    std::ifstream entrada(arquivo, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(entrada), {});
}

// Files already in the folder, and the name a new file of "05.mp4" takes.
struct NomeTomado {
    std::vector<std::string> existentes;
    const char* esperado;
};

void PrintTo(const NomeTomado& c, std::ostream* os) { *os << c.esperado; }

class TomarNome : public testing::TestWithParam<NomeTomado> {
protected:
    // The folder with the existing files, each holding its own name.
    fs::path Preparar(const char* subpasta)
    {
        const fs::path p = pasta.Caminho() / subpasta;
        fs::create_directories(p);
        for (const auto& nome : GetParam().existentes) std::ofstream(p / nome) << nome;
        return p;
    }
    void ExistentesIntactos(const fs::path& p)
    {
        for (const auto& nome : GetParam().existentes) EXPECT_EQ(Conteudo(p / nome), nome);
    }
    PastaTemporaria pasta;
};

// Taking the name first leaves an empty file under it.
TEST_P(TomarNome, ReservarCriaOArquivoVazio)
{
    const fs::path p = Preparar("reservar");
    EXPECT_EQ(ReservarArquivo((p / "05.mp4").string()), (p / GetParam().esperado).string());
    EXPECT_EQ(Conteudo(p / GetParam().esperado), "");
    ExistentesIntactos(p);
}

// A file written with no name shows nowhere until it is named, and appears
// under its name with all it holds.
TEST_P(TomarNome, NomearDaONomeAoArquivoJaEscrito)
{
    const fs::path p = Preparar("nomear");
    const int fd = AbrirArquivoSemNome((p / "05.mp4").string());
    if (fd < 0) GTEST_SKIP() << "no unnamed files here (no /proc, or not on this file system)";
    ASSERT_EQ(::write(fd, "video", 5), 5);
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(p), {})), GetParam().existentes.size());
    EXPECT_EQ(NomearArquivo(fd, (p / "05.mp4").string()), (p / GetParam().esperado).string());
    ::close(fd);
    EXPECT_EQ(Conteudo(p / GetParam().esperado), "video");
    ExistentesIntactos(p);
}

INSTANTIATE_TEST_SUITE_P(Casos, TomarNome,
                         testing::Values(NomeTomado{{}, "05.mp4"}, NomeTomado{{"05.mp4"}, "05-1.mp4"},
                                         NomeTomado{{"05.mp4", "05-1.mp4"}, "05-2.mp4"},
                                         NomeTomado{{"05-1.mp4", "05.mkv"}, "05.mp4"}));

// A folder that is not there is an error naming the file; a file never
// named leaves nothing behind.
TEST(ArquivoSemNome, PastaAusenteEErroEArquivoSemNomeNaoDeixaNada)
{
    PastaTemporaria pasta;
    const std::string ausente = (pasta.Caminho() / "nao/existe/05.mp4").string();
    EXPECT_EQ(AbrirArquivoSemNome(ausente), -1);
    try {
        ReservarArquivo(ausente);
        FAIL() << "took a name in a missing folder";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(ausente), std::string::npos) << e.what();
    }

    const int fd = AbrirArquivoSemNome((pasta.Caminho() / "05.mp4").string());
    if (fd < 0) GTEST_SKIP() << "no unnamed files here (no /proc, or not on this file system)";
    ASSERT_EQ(::write(fd, "video", 5), 5);
    ::close(fd);
    EXPECT_TRUE(fs::is_empty(pasta.Caminho()));
}

}  // namespace
