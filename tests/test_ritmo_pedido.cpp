// The frames kept of a camera read at fewer frames a second than it sends.
#include "RitmoPedido.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Caso {
    const char* nome;
    double pedido;                 // frames a second asked for
    std::vector<double> posicoes;  // the camera's frames, ms
    std::vector<double> mantidos;  // the ones kept
};

void PrintTo(const Caso& c, std::ostream* os) { *os << c.nome; }

class RitmoPedidoCasos : public testing::TestWithParam<Caso> {};

TEST_P(RitmoPedidoCasos, QuadrosMantidos)
{
    RitmoPedido ritmo(GetParam().pedido);
    std::vector<double> mantidos;
    for (double p : GetParam().posicoes)
        if (ritmo.Devido(p)) mantidos.push_back(p);
    EXPECT_EQ(mantidos, GetParam().mantidos);
}

std::vector<double> Serie(double de, double passo, int quantos)
{
    std::vector<double> s;
    for (int i = 0; i < quantos; ++i) s.push_back(de + passo * i);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Ritmos, RitmoPedidoCasos,
    testing::Values(
        // 25 to 10 a second: 80 and 120 ms apart in turn, 100 on average.
        Caso{"de_25_para_10", 10, Serie(0, 40, 20), {0, 80, 200, 280, 400, 480, 600, 680}},
        Caso{"sem_limite", 0, Serie(0, 40, 5), Serie(0, 40, 5)},
        // A camera slower than asked: every frame.
        Caso{"camera_mais_lenta", 10, Serie(0, 200, 4), Serie(0, 200, 4)},
        // The stream's time went back (opened again) or far on: the count
        // starts there, and the frame is kept.
        Caso{"tempo_volta", 10, {1000, 1040, 1080, 0, 40, 80}, {1000, 1080, 0, 80}},
        Caso{"tempo_salta", 10, {0, 40, 80, 5000, 5040, 5080}, {0, 80, 5000, 5080}}),
    [](const auto& info) { return std::string(info.param.nome); });

}  // namespace
