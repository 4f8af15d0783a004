// Command line, settings record and the run.
#include "Configuracao.h"

#include "Cameras.h"
#include "CorvaneV3.h"
#include "Erros.h"
#include "ConfiguracaoDoCodificador.h"
#include "EscritorVideo.h"
#include "Sinais.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kUso =
    "uso: CorvaneV3 LEGENDA PREVIA LARGURA ALTURA TAXA_DE_BITS EXTENSAO [FONTE...]\n"
    "  LEGENDA       texto escrito na faixa de cada quadro\n"
    "  PREVIA        0 desliga a janela de previa; outro inteiro a liga\n"
    "  LARGURA       largura do video gravado, em pixels (par)\n"
    "  ALTURA        altura do video gravado, em pixels (par)\n"
    "  TAXA_DE_BITS  taxa de bits do codificador, em bits por segundo\n"
    "  EXTENSAO      extensao dos arquivos de video, sem o ponto (mp4, mkv, avi, ts)\n"
    "  FONTE         arquivo, endereco de fluxo ou dispositivo de cada camera\n";

}  // namespace

int LerInteiro(const char* texto)
{
    // strtol reads as atoi does and saturates at the limits of long instead
    // of overflowing; the clamp does the same at the limits of int.
    const long valor = std::strtol(texto, nullptr, 10);
    return static_cast<int>(std::clamp<long>(valor, INT_MIN, INT_MAX));
}

CorvaneV3::CorvaneV3() = default;

CorvaneV3::~CorvaneV3()
{
    Liberar();
}

void CorvaneV3::Liberar()
{
    for (auto& captura : capturas) captura.release();
}

ParametrosDoEscritor CorvaneV3::ParametrosDeGravacao() const
{
    ParametrosDoEscritor p;
    p.codificador = codificador;
    p.largura = largura;
    p.altura = altura;
    p.taxaDeBits = taxaDeBits;
    p.quadrosPorSegundo = AVRational{fpsNumerador, fpsDenominador};
    return p;
}

void CorvaneV3::ValidarConfiguracao() const
{
    ValidarEscritor(ParametrosDeGravacao(), extensao);
}

void CorvaneV3::Executar()
{
    SilenciarRegistros();
    fpsNumerador = 20;
    fpsDenominador = 1;
    codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
    ValidarConfiguracao();
    AbrirCameras();
    IniciarGravacoes();
}

void LerArgumentos(CorvaneV3& gravador, int argc, char** argv)
{
    gravador.legenda = argv[1];
    gravador.mostrarPrevia = LerInteiro(argv[2]) != 0;
    gravador.largura = LerInteiro(argv[3]);
    gravador.altura = LerInteiro(argv[4]);
    gravador.taxaDeBits = LerInteiro(argv[5]);
    gravador.extensao = argv[6];
    for (int i = 7; i < argc; ++i) gravador.fontes.emplace_back(argv[i]);
}

int Principal(int argc, char** argv)
{
    OpcoesDeAbertura();
    if (argc < 2) return 0;

    if (argc < 7) {
        std::fputs(kUso, stderr);
        EscreverErro(0, "argumentos insuficientes: esperados LEGENDA PREVIA LARGURA ALTURA "
                        "TAXA_DE_BITS EXTENSAO [FONTE...], recebidos " +
                            std::to_string(argc - 1));
        return 0;
    }

    InstalarTratadorDeSinais();

    CorvaneV3 gravador;
    LerArgumentos(gravador, argc, argv);

    try {
        gravador.Executar();
        gravador.Liberar();
    } catch (const std::exception& e) {
        if (!AberturaPresa()) gravador.Liberar();
        EscreverErro(0, MensagemDoErro(e));
        // A capture object still held by an open that was given up on.
        if (AberturaPresa()) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    return 0;
}
