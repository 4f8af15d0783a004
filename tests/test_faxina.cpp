// The retention thread: the sweep at start, the report of each sweep, and the
// urgent sweep a camera asks for when the disk is full.
#include "Apoio.h"
#include "Faxina.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <regex>

using namespace apoio;

namespace {

constexpr std::time_t umDia = 86400;
constexpr std::chrono::seconds limite{30};

// What the thread reports, collected from its thread.
class Relatos {
public:
    Faxina::Relato Receptor()
    {
        return [this](const std::string& status, const std::string& texto) {
            std::lock_guard trava(mutex_);
            estados_.push_back(status);
            linhas_.push_back(texto);
        };
    }
    std::vector<std::string> Linhas() const
    {
        std::lock_guard trava(mutex_);
        return linhas_;
    }
    std::vector<std::string> Estados() const
    {
        std::lock_guard trava(mutex_);
        return estados_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> linhas_;
    std::vector<std::string> estados_;
};

TEST(Faxina, VarreAoIniciarERelataOQueRemoveu)
{
    FusoHorario fuso("UTC0");
    PastaTemporaria pasta;
    const std::time_t agora = std::time(nullptr) / 60 * 60;
    const fs::path velho = pasta.Caminho() / CaminhoGravado(false, 0, agora - 40 * umDia, "mp4");
    const fs::path velho2 = pasta.Caminho() / CaminhoGravado(true, 1, agora - 31 * umDia, "jpg");
    const fs::path novo = pasta.Caminho() / CaminhoGravado(false, 0, agora - 29 * umDia, "mp4");
    CriarArquivo(velho, 1000, agora);
    CriarArquivo(velho2, 234, agora);
    CriarArquivo(novo, 1000, agora);

    Catalogo catalogo(pasta.Caminho());
    Retencao retencao(catalogo, Regras{30, 0});
    Relatos relatos;
    {
        Faxina faxina(retencao, relatos.Receptor(), std::chrono::hours(1));
        ASSERT_TRUE(faxina.Aguardar(1, limite));
        EXPECT_FALSE(fs::exists(velho));
        EXPECT_FALSE(fs::exists(velho2));
        EXPECT_TRUE(fs::exists(novo));
    }  // stops and joins
    std::tm h{};
    const std::time_t ate = agora - 31 * umDia;
    gmtime_r(&ate, &h);
    char texto[32];
    std::strftime(texto, sizeof texto, "%Y-%m-%d %H:%M", &h);
    EXPECT_EQ(relatos.Linhas(), std::vector<std::string>{"retencao: 2 arquivos removidos (1234 bytes), ate " +
                                                         std::string(texto)});
}

// What a sweep reports, and with which status: what it removed is news,
// what it could not do is an error.
struct CasoDeRelato {
    const char* nome;
    Regras regras;
    bool somenteLeitura;  // the files cannot be removed (root only)
    const char* status;
    const char* inicio;   // of the line
};

void PrintTo(const CasoDeRelato& c, std::ostream* os) { *os << c.nome; }

class EstadoDoRelato : public testing::TestWithParam<CasoDeRelato> {};

TEST_P(EstadoDoRelato, ErroDaRetencaoERelatadoComoErro)
{
    const CasoDeRelato& caso = GetParam();
    PastaTemporaria temporaria;
    std::unique_ptr<DiscoPequeno> disco;
    if (caso.somenteLeitura) {
        disco = std::make_unique<DiscoPequeno>(4);
        if (!disco->Montado()) GTEST_SKIP() << disco->Motivo();
    }
    const fs::path pasta = disco ? disco->Caminho() : temporaria.Caminho();
    const std::time_t agora = std::time(nullptr);
    CriarArquivo(pasta / CaminhoGravado(false, 0, agora - 40 * umDia, "mp4"), 10, agora);
    if (disco) {
        ASSERT_TRUE(disco->SomenteLeitura(true));
    }

    Catalogo catalogo(pasta);
    Retencao retencao(catalogo, caso.regras);
    Relatos relatos;
    {
        Faxina faxina(retencao, relatos.Receptor(), std::chrono::hours(1));
        ASSERT_TRUE(faxina.Aguardar(1, limite));
    }
    if (disco) {
        ASSERT_TRUE(disco->SomenteLeitura(false));
    }
    ASSERT_EQ(relatos.Linhas().size(), 1u);
    EXPECT_TRUE(relatos.Linhas()[0].starts_with(caso.inicio)) << relatos.Linhas()[0];
    EXPECT_EQ(relatos.Estados()[0], caso.status) << relatos.Linhas()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Casos, EstadoDoRelato,
    testing::Values(CasoDeRelato{"removeu", Regras{30, 0}, false, "info", "retencao: 1 arquivo removido"},
                    // A floor no removal can reach: the whole file system.
                    CasoDeRelato{"abaixoDoMinimo", Regras{0, 100}, false, "erro", "retencao: 1 arquivo removido"},
                    CasoDeRelato{"remocaoFalhou", Regras{30, 0}, true, "erro", "retencao: 0 arquivos removidos, 1 erro"}),
    [](const testing::TestParamInfo<CasoDeRelato>& info) { return std::string(info.param.nome); });

TEST(Faxina, SemNadaARemoverNaoRelata)
{
    PastaTemporaria pasta;
    CriarArquivo(pasta.Caminho() / CaminhoGravado(false, 0, std::time(nullptr) - 3600, "mp4"), 10, std::time(nullptr));
    Catalogo catalogo(pasta.Caminho());
    Retencao retencao(catalogo, Regras{30, 0});
    Relatos relatos;
    Faxina faxina(retencao, relatos.Receptor(), std::chrono::milliseconds(20));
    // Several periodic sweeps.
    ASSERT_TRUE(faxina.Aguardar(5, limite));
    EXPECT_EQ(relatos.Linhas(), std::vector<std::string>{});
}

// A disk that fills anyway: a camera's write fails with "no space", it asks
// for an urgent sweep, which frees the oldest minutes even with no free-space
// floor, and the camera writes again.
TEST(Faxina, DiscoCheioVarreNaHoraELiberaOsMinutosMaisVelhos)
{
    FusoHorario fuso("UTC0");
    DiscoPequeno disco(4);
    if (!disco.Montado()) GTEST_SKIP() << disco.Motivo();
    const std::time_t inicio = std::time(nullptr) / 60 * 60 - umDia;
    const std::string bloco(96 * 1024, 'v');

    // Writes a camera's file; false when the disk filled (the part written stays).
    const auto escrever = [&](int camera, std::time_t instante) {
        const fs::path caminho = disco.Caminho() / CaminhoGravado(false, camera, instante, "mp4");
        fs::create_directories(caminho.parent_path());
        const int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        size_t escrito = 0;
        int erro = 0;
        while (escrito < bloco.size()) {
            const ssize_t n = ::write(fd, bloco.data() + escrito, bloco.size() - escrito);
            if (n < 0) {
                erro = errno;
                break;
            }
            escrito += static_cast<size_t>(n);
        }
        ::close(fd);
        EXPECT_TRUE(escrito == bloco.size() || erro == ENOSPC) << erro;
        return escrito == bloco.size();
    };
    std::vector<std::time_t> minutos;
    bool cheio = false;
    for (std::time_t t = inicio; !cheio; t += 60) {
        minutos.push_back(t);
        for (int camera = 0; camera < 3 && !cheio; ++camera) cheio = !escrever(camera, t);
    }
    ASSERT_GE(minutos.size(), 8u);

    Catalogo catalogo(disco.Caminho());
    Retencao retencao(catalogo, Regras{0, 0, 3});
    Relatos relatos;
    Faxina faxina(retencao, relatos.Receptor(), std::chrono::hours(1));
    ASSERT_TRUE(faxina.Aguardar(1, limite));
    EXPECT_EQ(relatos.Linhas(), std::vector<std::string>{});  // no floor: nothing to do
    EXPECT_FALSE(escrever(0, minutos.back() + 60));
    const auto falha = std::chrono::steady_clock::now();

    const std::uint64_t numero = faxina.Urgente(falha);
    ASSERT_TRUE(faxina.Aguardar(numero, limite));
    // Another camera that found the same disk full, and says so once that
    // sweep has begun, is answered by it: nothing more goes.
    EXPECT_EQ(faxina.Urgente(falha), numero);
    for (size_t i = 0; i < minutos.size(); ++i)
        for (int camera = 0; camera < 3; ++camera) {
            const fs::path caminho = disco.Caminho() / CaminhoGravado(false, camera, minutos[i], "mp4");
            if (i < 3) {
                EXPECT_FALSE(fs::exists(caminho)) << caminho;
            } else if (i + 1 < minutos.size()) {
                EXPECT_TRUE(fs::exists(caminho)) << caminho;
            }
        }
    EXPECT_TRUE(escrever(0, minutos.back() + 120));
    const auto linhas = relatos.Linhas();
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_TRUE(std::regex_match(linhas[0], std::regex(R"(retencao: 9 arquivos removidos \(884736 bytes\), ate )"
                                                       R"(\d{4}-\d\d-\d\d \d\d:\d\d)")))
        << linhas[0];

    // A disk full again after that sweep is a new failure: the next three
    // minutes go.
    const std::uint64_t outra = faxina.Urgente();
    EXPECT_GT(outra, numero);
    ASSERT_TRUE(faxina.Aguardar(outra, limite));
    for (size_t i = 3; i < 6; ++i)
        EXPECT_FALSE(fs::exists(disco.Caminho() / CaminhoGravado(false, 1, minutos[i], "mp4"))) << i;
    EXPECT_TRUE(fs::exists(disco.Caminho() / CaminhoGravado(false, 1, minutos[6], "mp4")));
    EXPECT_EQ(relatos.Linhas().size(), 2u);
}

}  // namespace
