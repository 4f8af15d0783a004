// When the frames of a camera were made, from the stream's own times and the
// instants they were read.
#include "RelogioDaCamera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Relogio = RelogioDaCamera::Relogio;
using std::chrono::milliseconds;

struct Leitura {
    double posicao;   // the frame's time in the stream, ms (NaN or < 0: none)
    int lido;         // ms
    int esperado;     // ms
    int retido = 0;   // ms the reader was kept from reading before it
};

struct Caso {
    const char* nome;
    std::vector<Leitura> leituras;
};

void PrintTo(const Caso& c, std::ostream* os) { *os << c.nome; }

class RelogioDaCameraCasos : public testing::TestWithParam<Caso> {};

TEST_P(RelogioDaCameraCasos, InstanteDeCadaQuadro)
{
    RelogioDaCamera relogio;
    const Relogio::time_point zero{};
    int i = 0;
    for (const auto& l : GetParam().leituras) {
        const auto feito = relogio.Instante(l.posicao, zero + milliseconds(l.lido), milliseconds(l.retido));
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(feito - zero).count(), l.esperado) << "quadro " << i;
        ++i;
    }
}

const double kSem = std::nan("");

INSTANTIATE_TEST_SUITE_P(
    Leituras, RelogioDaCameraCasos,
    testing::Values(
        // Read with jitter, or the first frames from a buffer at once: the
        // stream's spacing.
        Caso{"ritmo_com_atrasos", {{0, 100, 100}, {40, 150, 140}, {80, 175, 180}, {120, 230, 220}}},
        Caso{"rajada_ao_conectar", {{0, 100, 100}, {40, 101, 140}, {80, 102, 180}, {120, 220, 220}}},
        // A stall, then the frames that waited read at once: they keep the
        // 40 ms between them.
        Caso{"rajada_apos_travar", {{0, 100, 100}, {40, 140, 140}, {80, 1600, 180}, {120, 1601, 220}, {160, 1602, 260}}},
        // A stream with no times of its own: each frame when it was read.
        Caso{"sem_tempos", {{kSem, 100, 100}, {-1, 137, 137}, {kSem, 180, 180}}},
        // Opened again: its times start over, and are taken from the read.
        Caso{"reaberta", {{0, 100, 100}, {40, 140, 140}, {0, 5000, 5000}, {40, 5040, 5040}}},
        // A time repeated: that frame when read, the next ones from there.
        Caso{"tempo_repetido", {{0, 100, 100}, {0, 140, 140}, {40, 185, 180}}},
        // Further behind than any stall a stream survives, or ahead by
        // more than a buffer holds: the times no longer agree with the
        // clock, and are taken from the read.
        Caso{"atras_demais", {{0, 100, 100}, {40, 4200, 4200}, {80, 4240, 4240}}},
        Caso{"adiantado_demais", {{0, 100, 100}, {1500, 140, 140}, {1540, 180, 180}}},
        // The reader kept from reading for 5 s: what waited for it keeps the
        // stream's spacing while it catches up, even slowly and unevenly;
        // once caught up, a frame late beyond the usual limit is taken from
        // the read again.
        Caso{"leitor_retido",
             {{0, 100, 100}, {40, 140, 140}, {80, 5180, 180, 5000}, {120, 5181, 220}, {2100, 5200, 2200},
              {2140, 5500, 2240}, {5400, 5501, 5500}, {5440, 8800, 8800}}},
        // Kept for 2 s, but the frame is 5 s late: more than that explains.
        Caso{"retido_menos_que_o_atraso", {{0, 100, 100}, {40, 140, 140}, {80, 5300, 5300, 2000}}}),
    [](const auto& info) { return std::string(info.param.nome); });

}  // namespace
