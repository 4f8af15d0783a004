// The one catalogue of the recordings: filled by one walk of the tree and by
// the cameras, swept by retention, asked by the HTTP side, all at once.
#include "Apoio.h"
#include "Catalogo.h"
#include "Retencao.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace apoio;

namespace {

constexpr std::time_t umDia = 86400;
using std::chrono::seconds;

Instante DoTempo(std::time_t t) { return Instante(seconds(t)); }

// The minutes of the files the catalogue gives back, in its order.
std::vector<std::time_t> Minutos(const std::vector<Gravacao>& gravacoes)
{
    std::vector<std::time_t> minutos;
    for (const auto& g : gravacoes)
        minutos.push_back(*InstanteDoMinuto(g.nome.ano, g.nome.mes, g.nome.dia, g.nome.hora, g.nome.minuto));
    return minutos;
}

// A camera's minutes across the 30-day limit, finished with their instants:
// the two before the limit go, the one being written stays though it is the
// oldest, and none that went is found by the HTTP side's questions after the
// sweep, nor counted in the catalogue.
TEST(Catalogo, ArquivoVarridoSaiDasRespostasNaHoraEOEmEscritaFica)
{
    FusoHorario fuso("UTC0");
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    const std::time_t agora = InstanteLocal(2026, 12, 10, 12, 0);
    const std::time_t limite = agora - 30 * umDia;
    Catalogo catalogo(pasta.Caminho());
    Retencao retencao(catalogo, Regras{30, 0});
    retencao.Indexar();

    std::vector<std::time_t> minutos;
    for (std::time_t m = limite - 3 * 60; m < limite + 3 * 60; m += 60) {
        // As a camera names, marks, writes, finishes and releases a file.
        const std::string arquivo = "./" + CaminhoGravado(false, 0, m, "mkv");
        ASSERT_TRUE(catalogo.EmUso(arquivo, true));
        CriarArquivo(arquivo, 100, m + 60);
        catalogo.Terminada(arquivo, DoTempo(m) + std::chrono::milliseconds(40), DoTempo(m + 60));
        minutos.push_back(m);
        if (m == minutos.front()) continue;  // the oldest is still being written
        ASSERT_TRUE(catalogo.Adicionar(arquivo));
        ASSERT_TRUE(catalogo.EmUso(arquivo, false));
    }
    const Instante de = DoTempo(limite - 10 * 60), ate = DoTempo(limite + 10 * 60);
    ASSERT_EQ(Minutos(catalogo.Entre(0, de, ate)), minutos);
    const auto antes = catalogo.Arquivo(0, 2026, 11, 10, 11, 58, 0);  // limite - 2 min
    ASSERT_TRUE(antes);
    EXPECT_EQ(antes->caminho, CaminhoGravado(false, 0, limite - 2 * 60, "mkv"));
    EXPECT_EQ(antes->inicio, DoTempo(limite - 2 * 60) + std::chrono::milliseconds(40));
    EXPECT_EQ(antes->fim, DoTempo(limite - 60));

    const Varredura v = retencao.Varrer(agora);
    EXPECT_EQ(v.arquivos, 2u);
    EXPECT_EQ(v.erros, 0u) << v.erro;
    const std::vector<std::time_t> ficaram = {minutos[0], minutos[3], minutos[4], minutos[5]};
    EXPECT_EQ(Minutos(catalogo.Entre(0, de, ate)), ficaram);
    EXPECT_FALSE(catalogo.Arquivo(0, 2026, 11, 10, 11, 58, 0));
    EXPECT_FALSE(catalogo.Arquivo(0, 2026, 11, 10, 11, 59, 0));
    EXPECT_EQ(catalogo.Indexados(), ficaram.size());
    EXPECT_TRUE(fs::exists(CaminhoGravado(false, 0, minutos[0], "mkv")));

    // Released: the next sweep takes it, and the answers lose it.
    ASSERT_TRUE(catalogo.Adicionar(CaminhoGravado(false, 0, minutos[0], "mkv")));
    ASSERT_TRUE(catalogo.EmUso(CaminhoGravado(false, 0, minutos[0], "mkv"), false));
    EXPECT_EQ(retencao.Varrer(agora).arquivos, 1u);
    EXPECT_EQ(Minutos(catalogo.Entre(0, de, ate)), std::vector<std::time_t>(ficaram.begin() + 1, ficaram.end()));
    EXPECT_EQ(catalogo.Indexados(), ficaram.size() - 1);
}

// The walk at start finds both trees (photos are swept, never answered); a
// file a camera finished meanwhile keeps the instants the camera told, which
// a file that does not open could not give.
TEST(Catalogo, UmaLeituraDaArvoreEOQueAsCamerasContam)
{
    FusoHorario fuso("UTC0");
    PastaTemporaria pasta;
    const fs::path& raiz = pasta.Caminho();
    const std::time_t minuto = InstanteLocal(2026, 12, 10, 9, 30);
    const fs::path contado = raiz / CaminhoGravado(false, 1, minuto, "mp4");
    const fs::path naoContado = raiz / CaminhoGravado(false, 1, minuto + 60, "mp4");
    CriarArquivo(contado, 10, minuto + 60);
    CriarArquivo(naoContado, 10, minuto + 120);
    CriarArquivo(raiz / CaminhoGravado(true, 1, minuto, "jpg"), 10, minuto + 60);
    CriarArquivo(raiz / "output/video/Cam1/2026/12/10/9/notas.txt", 10, minuto);

    Catalogo catalogo(raiz);
    catalogo.Terminada(contado, DoTempo(minuto) + seconds(2), DoTempo(minuto + 61));
    catalogo.Indexar();
    EXPECT_EQ(catalogo.Indexados(), 3u);

    // The other one is no video (it does not open): not answered.
    const auto dia = catalogo.Entre(1, DoTempo(minuto - 3600), DoTempo(minuto + 3600));
    ASSERT_EQ(dia.size(), 1u);
    EXPECT_EQ(dia[0].caminho, CaminhoGravado(false, 1, minuto, "mp4"));
    EXPECT_EQ(dia[0].inicio, DoTempo(minuto) + seconds(2));
    EXPECT_EQ(dia[0].fim, DoTempo(minuto + 61));
    EXPECT_EQ(catalogo.Entre(0, DoTempo(minuto - 3600), DoTempo(minuto + 3600)).size(), 0u);

    // Removed by hand: forgotten when next asked for.
    fs::remove(contado);
    EXPECT_EQ(catalogo.Entre(1, DoTempo(minuto - 3600), DoTempo(minuto + 3600)).size(), 0u);
    fs::remove(naoContado);
    EXPECT_EQ(catalogo.Entre(1, DoTempo(minuto - 3600), DoTempo(minuto + 3600)).size(), 0u);
    EXPECT_EQ(catalogo.Indexados(), 1u);  // the photo
}

// Cameras mark, write, finish and release files, retention sweeps all it may,
// and HTTP threads ask, at once: a file is never removed while marked, every
// file finished is swept in the end, and the answers hold what the cameras
// told.
TEST(Catalogo, CamerasRetencaoEPedidosAoMesmoTempo)
{
    FusoHorario fuso("UTC0");
    PastaTemporaria pasta;
    const fs::path& raiz = pasta.Caminho();
    const std::time_t agora = InstanteLocal(2026, 12, 10, 12, 0);
    const std::time_t primeiro = agora - 30 * umDia;
    constexpr int kCameras = 4, kArquivos = 120;
    Catalogo catalogo(raiz);
    Retencao retencao(catalogo, Regras{1, 0, 1000000});
    retencao.Indexar();

    std::atomic<int> faltando{0}, falhas{0}, ativas{kCameras}, erradas{0};
    std::vector<std::jthread> threads;
    for (int camera = 0; camera < kCameras; ++camera)
        threads.emplace_back([&, camera] {
            for (int i = 0; i < kArquivos; ++i) {
                // 17 minutes apart: the hour folders change often.
                const std::time_t m = primeiro + i * 17 * 60;
                const fs::path caminho = raiz / CaminhoGravado(false, camera, m, "mp4");
                catalogo.EmUso(caminho, true);
                try {
                    CriarArquivo(caminho, 10, agora);
                } catch (const std::exception&) {
                    ++falhas;
                }
                catalogo.Terminada(caminho, DoTempo(m), DoTempo(m + 60));
                std::this_thread::yield();
                if (!fs::exists(caminho)) ++faltando;
                catalogo.Adicionar(caminho);
                catalogo.EmUso(caminho, false);
            }
            --ativas;
        });
    // The HTTP side: a camera's whole range, and one minute file.
    for (int leitor = 0; leitor < 2; ++leitor)
        threads.emplace_back([&, leitor] {
            const auto contada = [](const Gravacao& g) {
                const auto m = InstanteDoMinuto(g.nome.ano, g.nome.mes, g.nome.dia, g.nome.hora, g.nome.minuto);
                return m && g.inicio == DoTempo(*m) && g.fim == DoTempo(*m + 60);
            };
            while (ativas > 0) {
                for (const auto& g : catalogo.Entre(leitor, DoTempo(primeiro), DoTempo(agora)))
                    if (!contada(g) || g.nome.camera != static_cast<uint32_t>(leitor)) ++erradas;
                if (const auto g = catalogo.Arquivo(leitor, 2026, 11, 10, 12, 17, 0); g && !contada(*g)) ++erradas;
            }
        });
    std::size_t removidos = 0;
    while (ativas > 0) removidos += retencao.Varrer(agora, true).arquivos;
    threads.clear();
    removidos += retencao.Varrer(agora, true).arquivos;

    EXPECT_EQ(falhas, 0);
    EXPECT_EQ(faltando, 0);
    EXPECT_EQ(erradas, 0);
    EXPECT_EQ(removidos, std::size_t{kCameras * kArquivos});
    EXPECT_EQ(catalogo.Indexados(), 0u);
    EXPECT_EQ(catalogo.Entre(0, DoTempo(primeiro), DoTempo(agora)).size(), 0u);
    EXPECT_EQ(Arquivos(raiz / "output"), std::vector<fs::path>{});
}

}  // namespace
