// The continuous service on a small file system of its own (a tmpfs in this
// test's mount namespace): retention keeps the free space above its floor
// with the newest footage kept, and a disk filled by someone else costs the
// cameras only the seconds it was full.
#include "CamerasDeTeste.h"
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;

namespace {

// Writes into arquivo until the file system is full; returns the bytes.
uintmax_t Encher(const fs::path& arquivo)
{
    const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + arquivo.string());
    const std::string bloco(64 * 1024, 'e');
    uintmax_t total = 0;
    for (;;) {
        const ssize_t n = ::write(fd, bloco.data(), bloco.size());
        if (n <= 0) break;
        total += static_cast<uintmax_t>(n);
    }
    ::close(fd);
    return total;
}

// Grows arquivo by bytes (or less, when the disk fills first).
void Ocupar(const fs::path& arquivo, uintmax_t bytes)
{
    std::ofstream saida(arquivo, std::ios::binary | std::ios::app);
    const std::string bloco(64 * 1024, 'o');
    for (uintmax_t escrito = 0; escrito < bytes && saida; escrito += bloco.size())
        saida.write(bloco.data(), static_cast<std::streamsize>(std::min<uintmax_t>(bloco.size(), bytes - escrito)));
}

std::vector<std::string> Linhas(Processo& servico)
{
    std::vector<std::string> linhas;
    for (std::string l = servico.LerLinha(5ms); !l.empty(); l = servico.LerLinha(5ms)) linhas.push_back(l);
    return linhas;
}

bool Contem(const std::vector<std::string>& linhas, const std::string& trecho)
{
    for (const auto& l : linhas)
        if (l.find(trecho) != std::string::npos) return true;
    return false;
}

// Two cameras on a tmpfs made so small that within a few minutes retention
// must remove the service's own files: the free space goes back above the
// floor at every sweep, the files removed are always the oldest, and both
// cameras record without a gap throughout.
TEST(ServicoNoDisco, EspacoLivreMinimoGuardaOsArquivosMaisNovos)
{
    DiscoPequeno disco(48);
    if (!disco.Montado()) GTEST_SKIP() << disco.Motivo();
    CameraRtsp a, b;
    const fs::path pasta = disco.Caminho();
    constexpr int kPiso = 30;  // percent
    Processo servico({ProgramaDoServico(), ConfiguracaoDoServico(pasta, {a.Endereco(), b.Endereco()},
                                                                 {"ESPACO_LIVRE_MINIMO=" + std::to_string(kPiso)})
                                               .string()},
                     pasta);
    ASSERT_TRUE(EsperarAte([&] { return Bytes(pasta / "output") > 0; }, 30s));

    // The rate at which the two cameras fill the disk, and a filler (not the
    // recorder's, never removed) that leaves them about 70 s of room above
    // the floor.
    const uintmax_t antes = Bytes(pasta / "output");
    std::this_thread::sleep_for(20s);
    const double porSegundo = static_cast<double>(Bytes(pasta / "output") - antes) / 20.0;
    ASSERT_GT(porSegundo, 1000.0);
    const uintmax_t piso = disco.Total() * kPiso / 100;
    const uintmax_t folga = static_cast<uintmax_t>(70 * porSegundo);
    ASSERT_GT(disco.Livre(), piso + folga);
    Ocupar(pasta / "enchimento", disco.Livre() - piso - folga);

    // Watch for four minutes: the free space, the free space just after
    // each sweep that removed something, and every file ever seen.
    std::set<fs::path> vistos;
    std::vector<std::string> linhas;
    uintmax_t menorLivre = disco.Livre();
    std::vector<uintmax_t> aposVarredura;
    const auto fim = std::chrono::steady_clock::now() + 4min;
    while (std::chrono::steady_clock::now() < fim) {
        for (const auto& f : Arquivos(pasta / "output")) vistos.insert(f);
        menorLivre = std::min(menorLivre, disco.Livre());
        // Measured once the sweep's line is read, so after the sweep.
        for (auto& l : Linhas(servico)) {
            if (l.find("retencao: ") != std::string::npos) aposVarredura.push_back(disco.Livre());
            linhas.push_back(l);
        }
        std::this_thread::sleep_for(250ms);
    }
    Resultado r;
    servico.Sinal(SIGTERM);
    r = servico.Esperar(servico.Decorrido() + 15s);
    EXPECT_EQ(r.status, 0) << r.erro;
    for (auto& l : Linhas(servico)) linhas.push_back(l);
    std::string todas;
    for (const auto& l : linhas) todas += l + "\n";

    // Files were removed by retention, and nothing failed for lack of room.
    EXPECT_FALSE(aposVarredura.empty()) << todas;
    EXPECT_FALSE(Contem(linhas, "\"status\" : \"erro\"")) << todas;
    EXPECT_TRUE(fs::exists(pasta / "enchimento"));
    // Each sweep brings the free space back to the floor (less what the
    // cameras wrote in the moment since), and between two sweeps it sinks
    // below by no more than a minute of recording.
    const auto segundosDeGravacao = [&](double s) { return static_cast<uintmax_t>(s * porSegundo); };
    for (uintmax_t livre : aposVarredura) EXPECT_GE(livre + segundosDeGravacao(3), piso) << "piso " << piso;
    EXPECT_GE(menorLivre + segundosDeGravacao(75), piso) << "piso " << piso;

    // The oldest went, the newest stayed: every file removed is of a minute
    // no later than every file kept, across both cameras.
    std::set<fs::path> restantes;
    for (const auto& f : Arquivos(pasta / "output")) restantes.insert(f);
    auto maisNovoRemovido = std::chrono::system_clock::time_point::min();
    auto maisVelhoRestante = std::chrono::system_clock::time_point::max();
    size_t removidos = 0;
    for (const auto& f : vistos) {
        if (restantes.count(f)) {
            maisVelhoRestante = std::min(maisVelhoRestante, MinutoDoNome(f));
        } else {
            ++removidos;
            maisNovoRemovido = std::max(maisNovoRemovido, MinutoDoNome(f));
        }
    }
    EXPECT_GT(removidos, 0u);
    EXPECT_LE(maisNovoRemovido, maisVelhoRestante);
    std::cout << removidos << " arquivos removidos em " << aposVarredura.size() << " varreduras; piso " << piso
              << " bytes, menor espaco livre " << menorLivre << " bytes, gravando " << porSegundo << " bytes/s\n";

    // Recording never stopped: what is left of each camera is seamless.
    for (int camera : {0, 1}) {
        const auto arquivos = LerArquivos(pasta / PastaDaCamera(camera));
        ASSERT_FALSE(arquivos.empty());
        for (size_t i = 0; i < arquivos.size(); ++i) {
            const auto& c = arquivos[i].contagem;
            EXPECT_EQ(c.ilegiveis + c.perdidos + c.repetidos + c.foraDeOrdem, 0) << arquivos[i].caminho;
            EXPECT_EQ(arquivos[i].errosDeDecodificacao, 0) << arquivos[i].caminho;
            if (i > 0) {
                EXPECT_EQ(c.primeiro, arquivos[i - 1].contagem.ultimo + 1) << arquivos[i].caminho;
            }
        }
    }
}

// Another program fills the disk mid-minute: the cameras report it, the
// oldest recordings are removed at once, recording resumes, and every file
// left decodes to its end.
TEST(ServicoNoDisco, DiscoCheioPorOutroProgramaLiberaERetoma)
{
    DiscoPequeno disco(32);
    if (!disco.Montado()) GTEST_SKIP() << disco.Motivo();
    const fs::path pasta = disco.Caminho();
    // Yesterday's footage of two cameras no longer recorded: ten minutes.
    const std::time_t ontem = std::time(nullptr) - 86400;
    std::vector<fs::path> deOntem;
    for (int minuto = 0; minuto < 10; ++minuto)
        for (int camera : {2, 3}) {
            deOntem.push_back(pasta / CaminhoGravado(false, camera, ontem + 60 * minuto, "mp4"));
            CriarArquivo(deOntem.back(), 300 * 1024, ontem + 60 * minuto + 60);
        }
    CameraRtsp a, b;
    Processo servico({ProgramaDoServico(), ConfiguracaoDoServico(pasta, {a.Endereco(), b.Endereco()}).string()},
                     pasta);
    ASSERT_TRUE(EsperarAte([&] { return Bytes(pasta / PastaDaCamera(0)) > 0 && Bytes(pasta / PastaDaCamera(1)) > 0; },
                           30s));
    std::this_thread::sleep_for(8s);

    Encher(pasta / "enchimento");
    std::vector<std::string> linhas;
    const bool retomou = EsperarAte(
        [&] {
            for (auto& l : Linhas(servico)) linhas.push_back(l);
            return Contem(linhas, "gravando de novo");
        },
        30s);
    std::this_thread::sleep_for(3s);
    servico.Sinal(SIGTERM);
    const Resultado r = servico.Esperar(servico.Decorrido() + 15s);
    for (auto& l : Linhas(servico)) linhas.push_back(l);
    std::string todas;
    for (const auto& l : linhas) todas += l + "\n";

    EXPECT_TRUE(retomou) << todas;
    EXPECT_EQ(r.status, 0) << r.erro;
    EXPECT_TRUE(Contem(linhas, "No space left on device")) << todas;
    EXPECT_TRUE(Contem(linhas, "retencao: ")) << todas;
    // What retention removed is yesterday's, oldest minutes first; today's
    // footage is all there and decodes to its end.
    size_t removidos = 0;
    bool guardado = false;
    for (const auto& arquivo : deOntem) {
        if (fs::exists(arquivo)) {
            guardado = true;
        } else {
            ++removidos;
            EXPECT_FALSE(guardado) << arquivo << " removed while an older one was kept";
        }
    }
    EXPECT_GE(removidos, 10u) << "at least five minutes of two cameras";
    for (int camera : {0, 1}) {
        int64_t anterior = -1;
        for (const auto& arquivo : LerArquivos(pasta / PastaDaCamera(camera))) {
            EXPECT_EQ(arquivo.errosDeDecodificacao, 0) << arquivo.caminho;
            const auto& c = arquivo.contagem;
            EXPECT_EQ(c.ilegiveis + c.perdidos + c.repetidos + c.foraDeOrdem, 0) << arquivo.caminho;
            EXPECT_GT(c.primeiro, anterior) << arquivo.caminho;
            if (c.ultimo >= 0) anterior = c.ultimo;
        }
    }
}

}  // namespace
