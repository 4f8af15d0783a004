// The service's process when it dies or stops: killed at any moment, every
// file plays to its end and only the last seconds are lost; stopped for
// seconds (a machine too loaded to run it, a process paused), it reads what
// its cameras sent meanwhile instead of taking them for lost.
#include "CamerasDeTeste.h"
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <random>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;
using Relogio = std::chrono::system_clock;

namespace {

struct Gravacao {
    const char* extensao;
    const char* modo;  // GRAVACAO=
};

class Queda : public testing::TestWithParam<Gravacao> {};

// SIGKILL at a random moment: every file plays to its end, and at most the
// last 3 seconds are lost, encoded or copied.
TEST_P(Queda, CadaArquivoTocaAteOFimEPerdeNoMaximoTresSegundos)
{
    PastaTemporaria pasta;
    CameraRtsp camera;
    Processo servico({ProgramaDoServico(),
                      ConfiguracaoDoServico(pasta.Caminho(), {camera.Endereco()},
                                            {std::string("EXTENSAO=") + GetParam().extensao,
                                             std::string("GRAVACAO=") + GetParam().modo})
                          .string()},
                     pasta.Caminho());
    ASSERT_TRUE(Gravando(pasta.Caminho(), 1));
    std::random_device acaso;
    const auto espera = std::chrono::milliseconds(4000 + acaso() % 8000);
    std::this_thread::sleep_for(espera);
    const auto morte = Relogio::now();
    servico.Sinal(SIGKILL);
    const Resultado r = servico.Esperar(servico.Decorrido() + 10s);
    EXPECT_EQ(r.status, 128 + SIGKILL);

    const auto arquivos = LerArquivos(pasta.Caminho() / PastaDaCamera(0));
    ASSERT_FALSE(arquivos.empty());
    int64_t ultimo = -1;
    for (const auto& a : arquivos) {
        // A file appears with its first piece of video: none is empty, none
        // holds a broken frame or a gap.
        ExpectInteiro(a);
        ExpectTempoReal(a);
        ultimo = std::max(ultimo, a.contagem.ultimo);
    }
    ASSERT_GE(ultimo, 0);
    const double perdido = Segundos(morte, InstanteDoQuadro(ultimo));
    std::cout << GetParam().extensao << " " << GetParam().modo << ": morto apos " << espera.count() << " ms, perdidos os ultimos " << perdido << " s\n";
    EXPECT_LE(perdido, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Conteineres, Queda,
                         testing::Values(Gravacao{"mp4", "recodificar"}, Gravacao{"mkv", "recodificar"},
                                         Gravacao{"ts", "recodificar"}, Gravacao{"mp4", "copia"},
                                         Gravacao{"mkv", "copia"}),
                         [](const auto& info) {
                             return std::string(info.param.extensao) +
                                    (std::string(info.param.modo) == "copia" ? "_copia" : "");
                         });

// Stopped for 5 s (SIGSTOP, then SIGCONT): the camera's frames of those
// seconds wait in the connection, and are recorded once the service runs
// again, each at the time it was made. None is lost, and the camera is
// never taken for lost.
TEST(ServicoParado, LeOQueACameraMandouEnquantoParado)
{
    PastaTemporaria pasta;
    CameraRtsp camera;
    Processo servico({ProgramaDoServico(), ConfiguracaoDoServico(pasta.Caminho(), {camera.Endereco()}).string()},
                     pasta.Caminho());
    ASSERT_TRUE(Gravando(pasta.Caminho(), 1));
    std::this_thread::sleep_for(2s);
    const int64_t parado = QuadroAtual();
    servico.Sinal(SIGSTOP);
    std::this_thread::sleep_for(5s);
    servico.Sinal(SIGCONT);
    std::this_thread::sleep_for(4s);
    const int64_t fim = QuadroAtual();
    servico.Sinal(SIGTERM);
    const Resultado r = servico.Esperar(servico.Decorrido() + 15s);
    EXPECT_EQ(r.status, 0) << r.erro;
    EXPECT_EQ(r.saida.find("perdida"), std::string::npos) << r.saida;

    const auto arquivos = LerArquivos(pasta.Caminho() / PastaDaCamera(0));
    ASSERT_FALSE(arquivos.empty());
    std::vector<int64_t> numeros;
    for (const auto& a : arquivos) {
        ExpectInteiro(a);
        ExpectTempoReal(a);
        numeros.insert(numeros.end(), a.numeros.begin(), a.numeros.end());
    }
    const ContagemDeQuadros c = Contar(numeros);
    EXPECT_EQ(c.perdidos + c.repetidos + c.foraDeOrdem, 0);
    EXPECT_LT(c.primeiro, parado);
    EXPECT_GT(c.ultimo, fim - 50);
}

}  // namespace
