// The service's capture on a real clip of numbered frames: a camera read at
// fewer frames a second than it sends gives the frames due at that rate,
// evenly, and every frame when it asks for as many or more.
#include "CamerasDeTeste.h"
#include "Captura.h"
#include "NumeracaoDeQuadros.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

using namespace apoio;

namespace {

struct Ritmo {
    int quadrosPorSegundo;
    int quadros;        // of the 100 the clip holds (4 s at 25 fps)
    int menorPasso;     // between the numbers of two frames given
    int maiorPasso;
};

void PrintTo(const Ritmo& r, std::ostream* os) { *os << r.quadrosPorSegundo; }

class CapturaNoRitmo : public testing::TestWithParam<Ritmo> {};

TEST_P(CapturaNoRitmo, QuadrosDevidosNoRitmoPedido)
{
    PastaTemporaria pasta;
    const fs::path clipe = GerarClipeNumerado(pasta.Caminho(), "camera.mkv", 320, 240, 100);
    OpcoesDeCaptura opcoes;
    opcoes.quadrosPorSegundo = GetParam().quadrosPorSegundo;
    auto captura = CapturaFFmpeg(clipe.string(), opcoes);
    ASSERT_TRUE(captura->Abrir());
    std::vector<int64_t> numeros;
    while (const AVFrame* quadro = captura->Ler().quadro)
        numeros.push_back(LerNumero(quadro->data[0], quadro->width, quadro->height, quadro->linesize[0]));
    ASSERT_EQ(numeros.size(), static_cast<size_t>(GetParam().quadros));
    for (size_t i = 1; i < numeros.size(); ++i) {
        ASSERT_GE(numeros[i - 1], 0);
        EXPECT_GE(numeros[i] - numeros[i - 1], GetParam().menorPasso) << "quadro " << i;
        EXPECT_LE(numeros[i] - numeros[i - 1], GetParam().maiorPasso) << "quadro " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, CapturaNoRitmo,
                         testing::Values(Ritmo{0, 100, 1, 1}, Ritmo{25, 100, 1, 1}, Ritmo{30, 100, 1, 1},
                                         // 100 ms apart on average: 80 and 120.
                                         Ritmo{10, 40, 2, 3}, Ritmo{5, 20, 5, 5}, Ritmo{1, 4, 25, 25}),
                         [](const auto& info) { return std::to_string(info.param.quadrosPorSegundo); });

}  // namespace
