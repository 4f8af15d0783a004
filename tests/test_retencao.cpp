// Retention of the recordings over their catalogue: removal by age and by free space, files in use, files the service adds after the index is built,
// removal errors, and the one-line description of a sweep.
#include "Apoio.h"
#include "Retencao.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <thread>

using namespace apoio;

namespace {

constexpr std::time_t umDia = 86400;


// A file written for a test.
struct Gravado {
    fs::path caminho;
    std::time_t instante;
    std::uintmax_t bytes;
};

// Folders under output/ left empty, other than the trees and the Cam<i> folders.
std::vector<fs::path> PastasVazias(const fs::path& output)
{
    std::vector<fs::path> vazias;
    for (const auto& e : fs::recursive_directory_iterator(output)) {
        const std::string nome = e.path().filename();
        if (e.is_directory() && !e.is_symlink() && fs::is_empty(e.path()) && !nome.starts_with("Cam"))
            vazias.push_back(e.path());
    }
    return vazias;
}

// By age, in zones with and without daylight saving time (Lisbon's autumn
// change falls inside the 40 days generated).
class PorIdade : public testing::TestWithParam<const char*> {};

TEST_P(PorIdade, SaiOQueTemMaisDeTrintaDias)
{
    FusoHorario fuso(GetParam());
    PastaTemporaria pasta;
    const fs::path& raiz = pasta.Caminho();
    const std::time_t agora = InstanteLocal(2026, 11, 15, 12, 0);
    const std::time_t limite = agora - 30 * umDia;

    std::vector<Gravado> gravados;
    const auto gravar = [&](bool foto, int camera, std::time_t instante, const std::string& extensao, int sufixo) {
        const fs::path caminho = raiz / CaminhoGravado(foto, camera, instante, extensao, sufixo);
        const std::uintmax_t bytes = 1 + gravados.size() % 13;
        CriarArquivo(caminho, bytes, instante + 60);
        gravados.push_back({caminho, instante, bytes});
    };
    // One minute every 97 minutes over 40 days, so that hours and minutes
    // vary; two cameras, photos and suffixed names among them.
    for (std::time_t t = agora - 40 * umDia; t < agora; t += 97 * 60) {
        gravar(false, 0, t, "mp4", 0);
        gravar(false, 1, t, "mkv", 0);
        if (t / 60 % 5 == 0) gravar(true, 0, t, "jpg", 0);
        if (t / 60 % 7 == 0) gravar(false, 1, t, "mkv", 1);
    }
    gravar(false, 0, limite - 60, "mp4", 2);  // the last minute before the limit
    gravar(false, 0, limite, "mp4", 2);       // the first one after it
    gravar(false, 2, agora - 35 * umDia, "ts", 0);  // a camera with only old files

    // Files that are not the recorder's, in old folders and elsewhere.
    const std::time_t velho = agora - 35 * umDia - 7 * 3600;
    const fs::path horaVelha = (raiz / CaminhoGravado(false, 0, velho, "mp4")).parent_path();
    const std::string nomeVelho = CaminhoGravado(false, 0, velho, "mp4");
    auto trocar = [&](const std::string& de, const std::string& para) {
        std::string s = nomeVelho;
        return raiz / s.replace(s.find(de), de.size(), para);
    };
    const std::vector<fs::path> alheios = {
        horaVelha / "notes.txt",     horaVelha / "5.mp4",          horaVelha / "61.mp4",
        horaVelha / "07-0.mp4",      horaVelha / "07.mp4.part",    horaVelha / "07.mp4" / "x",
        raiz / "output/video/Cam0/lixo/07.mp4",                    raiz / "output/video/07.mp4",
        trocar("Cam0/", "Cam01/"),   trocar("video/Cam0/", "foto/Cam0/"),  // a photo that is no jpg
        raiz / "07.mp4",             raiz / "copia" / nomeVelho,   raiz / "output/video/Cam0/2026/2/30/3/07.mp4",
    };
    for (const auto& a : alheios) CriarArquivo(a, 3, velho);
    // A link named like a minute, to a file outside the tree.
    CriarArquivo(raiz / "alvo.mp4", 3, velho);
    fs::create_symlink(raiz / "alvo.mp4", horaVelha / "08.mp4");

    Catalogo catalogo(raiz);
    Retencao retencao(catalogo, Regras{30, 0});
    retencao.Indexar();
    EXPECT_EQ(catalogo.Indexados(), gravados.size());
    const Varredura v = retencao.Varrer(agora);

    std::size_t removidos = 0;
    std::uintmax_t bytes = 0;
    for (const auto& g : gravados) {
        EXPECT_EQ(fs::exists(g.caminho), g.instante >= limite) << g.caminho;
        if (g.instante < limite) ++removidos, bytes += g.bytes;
    }
    EXPECT_EQ(v.arquivos, removidos);
    EXPECT_EQ(v.bytes, bytes);
    EXPECT_EQ(v.ate, limite - 60);
    EXPECT_EQ(v.erros, 0u) << v.erro;
    for (const auto& a : alheios) EXPECT_TRUE(fs::exists(a)) << a;
    EXPECT_TRUE(fs::is_symlink(horaVelha / "08.mp4"));
    EXPECT_TRUE(fs::exists(raiz / "alvo.mp4"));
    EXPECT_TRUE(fs::is_directory(raiz / "output/video/Cam2"));
    EXPECT_EQ(PastasVazias(raiz / "output"), std::vector<fs::path>{});

    // Nothing left to do, and the index holds what stayed.
    EXPECT_EQ(retencao.Varrer(agora).arquivos, 0u);
    EXPECT_EQ(catalogo.Indexados(), gravados.size() - removidos);
}

INSTANTIATE_TEST_SUITE_P(Fusos, PorIdade,
                         testing::Values("UTC0", "<-0330>+03:30", "Europe/Lisbon", "Australia/Lord_Howe"));

TEST(Retencao, ArquivoAdicionadoDepoisDoIndiceEntraSemNovaLeitura)
{
    FusoHorario fuso("UTC0");
    PastaTemporaria pasta;
    const fs::path& raiz = pasta.Caminho();
    const std::time_t agora = InstanteLocal(2026, 12, 10, 12, 0);
    const auto arquivo = [&](int camera, std::time_t instante) {
        const fs::path caminho = raiz / CaminhoGravado(false, camera, instante, "mp4");
        CriarArquivo(caminho, 100, instante + 60);
        return caminho;
    };
    const fs::path indexados[] = {arquivo(0, agora - 40 * umDia), arquivo(0, agora - 36 * umDia),
                                  arquivo(0, agora - 2 * umDia)};
    Catalogo catalogo(raiz);
    Retencao retencao(catalogo, Regras{30, 0});
    retencao.Indexar();

    // Told: an old file between two indexed ones, and an indexed one again.
    const fs::path contado = arquivo(1, agora - 38 * umDia);
    EXPECT_TRUE(catalogo.Adicionar(contado));
    EXPECT_TRUE(catalogo.Adicionar(indexados[1]));
    // Names that are not the recorder's are refused.
    EXPECT_FALSE(catalogo.Adicionar(raiz / "output/video/Cam0/2026/12/10/14/5.mp4"));
    EXPECT_FALSE(catalogo.EmUso(raiz / "output/video/Cam0/2026/12/10/14/notes.txt", true));
    // Not told: an index that read the tree again would find it.
    const fs::path naoContado = arquivo(2, agora - 39 * umDia);

    const Varredura v = retencao.Varrer(agora);
    EXPECT_EQ(v.arquivos, 3u);
    EXPECT_EQ(v.bytes, 300u);
    EXPECT_FALSE(fs::exists(indexados[0]));
    EXPECT_FALSE(fs::exists(indexados[1]));
    EXPECT_FALSE(fs::exists(contado));
    EXPECT_TRUE(fs::exists(indexados[2]));
    EXPECT_TRUE(fs::exists(naoContado));
}

TEST(Retencao, ArquivoEmUsoNuncaSaiMesmoSendoOMaisVelho)
{
    FusoHorario fuso("UTC0");
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    const std::time_t agora = InstanteLocal(2026, 12, 10, 12, 0);
    std::vector<std::string> arquivos;
    for (int minuto = 0; minuto < 6; ++minuto) {
        arquivos.push_back(CaminhoGravado(false, minuto % 2, agora - umDia + minuto * 60, "mp4"));
        CriarArquivo(arquivos.back(), 10, agora);
    }
    // Relative names, as the service writes them, against an absolute folder.
    Catalogo catalogo(pasta.Caminho());
    Retencao retencao(catalogo, Regras{0, 0, 100});
    ASSERT_TRUE(catalogo.EmUso("./" + arquivos[0], true));
    retencao.Indexar();

    const Varredura urgente = retencao.Varrer(agora, true);
    EXPECT_EQ(urgente.arquivos, 5u);
    EXPECT_TRUE(fs::exists(arquivos[0]));
    for (size_t i = 1; i < arquivos.size(); ++i) EXPECT_FALSE(fs::exists(arquivos[i])) << arquivos[i];

    ASSERT_TRUE(catalogo.EmUso(arquivos[0], false));
    EXPECT_EQ(retencao.Varrer(agora, true).arquivos, 1u);
    EXPECT_FALSE(fs::exists(arquivos[0]));
    EXPECT_EQ(PastasVazias("output"), std::vector<fs::path>{});
}

// A camera marks the name it asks for before its file exists; the file may
// be created under that name with a suffix (-1, -2, ...) when the name is
// taken. The mark covers them all, and one unmark, under either name, ends it.
TEST(Retencao, EmUsoCobreOsSufixosDoMinuto)
{
    FusoHorario fuso("UTC0");
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    const std::time_t agora = InstanteLocal(2026, 12, 10, 12, 0);
    const std::time_t minuto = agora - umDia;
    const std::string pedido = CaminhoGravado(false, 0, minuto, "mp4");
    const std::vector<std::string> doMinuto = {pedido, CaminhoGravado(false, 0, minuto, "mp4", 1),
                                               CaminhoGravado(false, 0, minuto, "mp4", 2)};
    const std::vector<std::string> outros = {CaminhoGravado(false, 1, minuto, "mp4"),
                                             CaminhoGravado(false, 0, minuto + 60, "mp4")};
    for (const auto& a : doMinuto) CriarArquivo(a, 10, agora);
    for (const auto& a : outros) CriarArquivo(a, 10, agora);
    Catalogo catalogo(pasta.Caminho());
    Retencao retencao(catalogo, Regras{0, 0, 100});
    ASSERT_TRUE(catalogo.EmUso(pedido, true));
    retencao.Indexar();

    EXPECT_EQ(retencao.Varrer(agora, true).arquivos, outros.size());
    for (const auto& a : doMinuto) EXPECT_TRUE(fs::exists(a)) << a;
    for (const auto& a : outros) EXPECT_FALSE(fs::exists(a)) << a;

    ASSERT_TRUE(catalogo.EmUso(doMinuto[2], false));
    EXPECT_EQ(retencao.Varrer(agora, true).arquivos, doMinuto.size());
    for (const auto& a : doMinuto) EXPECT_FALSE(fs::exists(a)) << a;
}

// Camera threads mark, write and add files while sweeps remove everything
// they may: a file is never removed while marked, nor a folder on its way.
TEST(Retencao, CamerasEscrevemDuranteAsVarreduras)
{
    FusoHorario fuso("UTC0");
    PastaTemporaria pasta;
    const fs::path& raiz = pasta.Caminho();
    const std::time_t agora = InstanteLocal(2026, 12, 10, 12, 0);
    Catalogo catalogo(raiz);
    Retencao retencao(catalogo, Regras{1, 0, 1000000});
    retencao.Indexar();

    std::atomic<int> faltando{0}, falhas{0}, ativas{4};
    std::vector<std::jthread> cameras;
    for (int camera = 0; camera < 4; ++camera)
        cameras.emplace_back([&, camera] {
            for (int i = 0; i < 150; ++i) {
                // 17 minutes apart: the hour folders change often.
                const fs::path caminho = raiz / CaminhoGravado(false, camera, agora - 30 * umDia + i * 17 * 60, "mp4");
                catalogo.EmUso(caminho, true);
                try {
                    CriarArquivo(caminho, 10, agora);
                } catch (const std::exception&) {
                    ++falhas;
                }
                catalogo.Adicionar(caminho);
                std::this_thread::yield();
                if (!fs::exists(caminho)) ++faltando;
                catalogo.EmUso(caminho, false);
            }
            --ativas;
        });
    std::size_t removidos = 0;
    while (ativas > 0) removidos += retencao.Varrer(agora, true).arquivos;
    cameras.clear();
    removidos += retencao.Varrer(agora, true).arquivos;

    EXPECT_EQ(falhas, 0);
    EXPECT_EQ(faltando, 0);
    EXPECT_EQ(removidos, 600u);
    EXPECT_EQ(Arquivos(raiz / "output"), std::vector<fs::path>{});
}

// On a small file system of its own (root only).
class PorEspaco : public testing::Test {
protected:
    void SetUp() override
    {
        if (!disco.Montado()) GTEST_SKIP() << disco.Motivo();
    }

    FusoHorario fuso{"UTC0"};
    DiscoPequeno disco{8};
};

TEST_F(PorEspaco, SaemExatamenteOsMinutosMaisVelhos)
{
    const std::time_t agora = std::time(nullptr) / 60 * 60;
    const std::time_t inicio = agora - 3 * umDia;
    const std::uintmax_t total = disco.Total();
    // Three cameras a minute, a photo now and then, until less than 25% is free.
    std::vector<Gravado> gravados;
    for (int m = 0; disco.Livre() * 100 >= 25 * total; ++m) {
        const std::time_t instante = inicio + m * 60;
        for (int camera = 0; camera < 3; ++camera) {
            const std::uintmax_t bytes = (32 + (m + camera) % 3) * 4096;
            gravados.push_back({disco.Caminho() / CaminhoGravado(false, camera, instante, "mp4"), instante, bytes});
        }
        if (m % 4 == 0)
            gravados.push_back({disco.Caminho() / CaminhoGravado(true, 0, instante, "jpg"), instante, 6 * 4096});
        for (size_t i = gravados.size() - (m % 4 == 0 ? 4 : 3); i < gravados.size(); ++i)
            CriarArquivo(gravados[i].caminho, gravados[i].bytes, gravados[i].instante + 60);
    }
    const Gravado emUso = gravados[1];  // camera 1's first minute
    Catalogo catalogo(disco.Caminho());
    Retencao retencao(catalogo, Regras{0, 40});
    ASSERT_TRUE(catalogo.EmUso(emUso.caminho, true));
    retencao.Indexar();

    const Varredura v = retencao.Varrer(agora);
    const std::uintmax_t livre = disco.Livre();
    const std::uintmax_t minimo = total * 40 / 100;
    EXPECT_GE(livre, minimo);
    EXPECT_FALSE(v.abaixoDoMinimo);
    EXPECT_EQ(v.erros, 0u) << v.erro;
    EXPECT_TRUE(fs::exists(emUso.caminho));

    // Gone: every file before the newest minute removed and some of that
    // minute's; and without the largest of those, the floor would not be met.
    std::size_t removidos = 0;
    std::uintmax_t bytes = 0, maiorDoUltimoMinuto = 0;
    for (const auto& g : gravados) {
        if (g.caminho == emUso.caminho) continue;
        const bool existe = fs::exists(g.caminho);
        if (g.instante < v.ate) {
            EXPECT_FALSE(existe) << g.caminho;
        } else if (g.instante > v.ate) {
            EXPECT_TRUE(existe) << g.caminho;
        }
        if (existe) continue;
        ++removidos;
        bytes += g.bytes;
        if (g.instante == v.ate) maiorDoUltimoMinuto = std::max(maiorDoUltimoMinuto, g.bytes);
    }
    EXPECT_GT(removidos, 0u);
    EXPECT_LT(removidos, gravados.size() - 1);
    EXPECT_EQ(v.arquivos, removidos);
    EXPECT_EQ(v.bytes, bytes);
    EXPECT_LT(livre - maiorDoUltimoMinuto, minimo);
}

TEST_F(PorEspaco, SemNadaParaRemoverOMinimoFicaPorAtingir)
{
    std::vector<std::string> arquivos;
    const std::time_t agora = std::time(nullptr) / 60 * 60;
    for (int m = 0; m < 3; ++m) {
        arquivos.push_back(disco.Caminho() / CaminhoGravado(false, 0, agora - umDia + m * 60, "mp4"));
        CriarArquivo(arquivos.back(), 4096, agora);
    }
    // Something that is not the recorder's takes most of the space.
    CriarArquivo(disco.Caminho() / "output/video/outro.bin", disco.Livre() / 2, agora);
    Catalogo catalogo(disco.Caminho());
    Retencao retencao(catalogo, Regras{0, 90});
    retencao.Indexar();
    const Varredura v = retencao.Varrer(agora);
    EXPECT_EQ(v.arquivos, 3u);
    EXPECT_TRUE(v.abaixoDoMinimo);
    EXPECT_TRUE(fs::exists(disco.Caminho() / "output/video/outro.bin"));
}

TEST_F(PorEspaco, ErroAoRemoverEContadoENaoLancado)
{
    const std::time_t agora = std::time(nullptr) / 60 * 60;
    std::vector<fs::path> arquivos;
    for (int camera = 0; camera < 3; ++camera) {
        arquivos.push_back(disco.Caminho() / CaminhoGravado(false, camera, agora - 40 * umDia, "mkv"));
        CriarArquivo(arquivos.back(), 10, agora);
    }
    Catalogo catalogo(disco.Caminho());
    Retencao retencao(catalogo, Regras{30, 0});
    retencao.Indexar();
    ASSERT_TRUE(disco.SomenteLeitura(true));
    Varredura v;
    EXPECT_NO_THROW(v = retencao.Varrer(agora));
    EXPECT_EQ(v.arquivos, 0u);
    EXPECT_EQ(v.erros, 3u);
    EXPECT_NE(v.erro.find("unlink " + disco.Caminho().string() + "/output/video/Cam"), std::string::npos) << v.erro;
    EXPECT_NE(v.erro.find(std::generic_category().message(EROFS)), std::string::npos) << v.erro;
    for (const auto& a : arquivos) EXPECT_TRUE(fs::exists(a));
    // They stay in the index: the next sweep tries each once more, and
    // removes them once it can, with no new walk of the tree.
    EXPECT_EQ(retencao.Varrer(agora).erros, 3u);
    ASSERT_TRUE(disco.SomenteLeitura(false));
    EXPECT_EQ(retencao.Varrer(agora).arquivos, 3u);
    for (const auto& a : arquivos) EXPECT_FALSE(fs::exists(a));
}

// A file that cannot be removed (here: a mount point) does not keep the floor
// from being met: the next oldest goes in its place. It stays the oldest in
// the index, and is the first to go when space is needed again and it can.
TEST_F(PorEspaco, ArquivoQueNaoSaiFicaNoIndiceESaiNaVezSeguinte)
{
    const std::time_t agora = std::time(nullptr) / 60 * 60;
    constexpr std::size_t kBytes = 400 * 1024;
    std::vector<fs::path> arquivos;
    for (int m = 0; m < 5; ++m) {
        arquivos.push_back(disco.Caminho() / CaminhoGravado(false, 0, agora - umDia + m * 60, "mp4"));
        CriarArquivo(arquivos.back(), kBytes, agora);
    }
    CriarArquivo(disco.Caminho() / "alvo", 10, agora);
    ASSERT_EQ(::mount((disco.Caminho() / "alvo").c_str(), arquivos[0].c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // A floor 1% (80 KiB) above what is free: one file is enough.
    const int piso = static_cast<int>(disco.Livre() * 100 / disco.Total()) + 1;
    Catalogo catalogo(disco.Caminho());
    Retencao retencao(catalogo, Regras{0, piso});
    retencao.Indexar();

    const Varredura v = retencao.Varrer(agora);
    EXPECT_EQ(v.erros, 1u);
    EXPECT_NE(v.erro.find("unlink " + arquivos[0].string()), std::string::npos) << v.erro;
    EXPECT_EQ(v.arquivos, 1u);
    EXPECT_FALSE(v.abaixoDoMinimo);
    EXPECT_TRUE(fs::exists(arquivos[0]));
    EXPECT_FALSE(fs::exists(arquivos[1]));
    EXPECT_TRUE(fs::exists(arquivos[2]));

    // The floor met: nothing is tried.
    EXPECT_EQ(retencao.Varrer(agora).erros, 0u);

    // It can go now; something else takes a file's worth of space.
    ASSERT_EQ(::umount2(arquivos[0].c_str(), MNT_DETACH), 0) << std::strerror(errno);
    CriarArquivo(disco.Caminho() / "output/video/outro.bin", kBytes, agora);
    const Varredura depois = retencao.Varrer(agora);
    EXPECT_EQ(depois.erros, 0u) << depois.erro;
    EXPECT_EQ(depois.arquivos, 1u);
    EXPECT_FALSE(fs::exists(arquivos[0]));
    for (size_t i = 2; i < arquivos.size(); ++i) EXPECT_TRUE(fs::exists(arquivos[i])) << arquivos[i];
}

struct Descricao {
    Varredura varredura;
    const char* texto;
};

void PrintTo(const Descricao& d, std::ostream* os) { *os << d.texto; }

class DescreverTabela : public testing::TestWithParam<Descricao> {};

TEST_P(DescreverTabela, UmaLinhaEmPortugues)
{
    FusoHorario fuso("UTC0");
    EXPECT_EQ(Descrever(GetParam().varredura), GetParam().texto);
}

const std::time_t dezDeDezembro = 1796911500;  // 2026-12-10 14:05 UTC

INSTANTIATE_TEST_SUITE_P(
    Casos, DescreverTabela,
    testing::Values(
        Descricao{{12, 34567890, dezDeDezembro, 0, "", false},
                  "retencao: 12 arquivos removidos (34567890 bytes), ate 2026-12-10 14:05"},
        Descricao{{1, 10, dezDeDezembro, 0, "", false}, "retencao: 1 arquivo removido (10 bytes), ate 2026-12-10 14:05"},
        Descricao{{0, 0, 0, 1, "unlink x: Read-only file system", false},
                  "retencao: 0 arquivos removidos, 1 erro (unlink x: Read-only file system)"},
        Descricao{{3, 30, dezDeDezembro, 2, "rmdir y: I/O error", true},
                  "retencao: 3 arquivos removidos (30 bytes), ate 2026-12-10 14:05, 2 erros (rmdir y: I/O error), "
                  "espaco livre abaixo do minimo"}));

}  // namespace
