// A cycle's MP4: written in fragments, made plain at the end; cut short, it
// still plays up to where it stopped.
#include "Apoio.h"
#include "ArquivoPlano.h"
#include "CamerasDeTeste.h"
#include "NumeracaoDeQuadros.h"
#include "CorvaneV3.h"
#include "EscritorVideo.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <csignal>
#include <fstream>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;

namespace {

const cv::Size kCamera(640, 480);

ParametrosDoEscritor Parametros(const std::string& extensao, bool emPedacos)
{
    CorvaneV3 g;
    g.largura = 320;
    g.altura = 240;
    g.taxaDeBits = 500000;
    g.fpsNumerador = 20;
    g.fpsDenominador = 1;
    g.extensao = extensao;
    g.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
    ParametrosDoEscritor p = g.ParametrosDeGravacao();
    p.resistenteAQuedas = emPedacos;
    return p;
}

// The same frames on every call: a moving pattern over noise.
void Gravar(const ParametrosDoEscritor& p, const fs::path& arquivo, int quadros)
{
    EscritorVideo escritor(p, arquivo.string(), kCamera);
    cv::RNG aleatorio(7);
    for (int i = 0; i < quadros; ++i) {
        cv::Mat q(kCamera, CV_8UC3);
        aleatorio.fill(q, cv::RNG::UNIFORM, 0, 64);
        cv::rectangle(q, cv::Rect(i * 8 % 600, 120, 120, 160), cv::Scalar(0, 200, 255), cv::FILLED);
        escritor.Escrever(q);
    }
    escritor.Finalizar();
}

std::string Conteudo(const fs::path& arquivo)
{
    std::ifstream entrada(arquivo, std::ios::binary);
    return {std::istreambuf_iterator<char>(entrada), std::istreambuf_iterator<char>()};
}

// The types of the file's top-level boxes, in order, and the boxes of its
// index (moov) that say how long it lasts and how many frames it has.
struct Estrutura {
    std::vector<std::string> caixas;
    std::string duracoes;  // mvhd's and tkhd's durations, as written
};

Estrutura LerEstrutura(const std::string& bytes)
{
    const auto ler32 = [&](size_t p) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[p + i]);
        return v;
    };
    Estrutura e;
    for (size_t p = 0; p + 8 <= bytes.size();) {
        const size_t tamanho = ler32(p);
        if (tamanho < 8 || tamanho > bytes.size() - p) break;
        e.caixas.push_back(bytes.substr(p + 4, 4));
        p += tamanho;
    }
    // version 0 headers: mvhd's duration 16 bytes into its content, tkhd's 20.
    for (const auto& [caixa, deslocamento] : {std::pair<const char*, size_t>{"mvhd", 20}, {"tkhd", 24}}) {
        const size_t p = bytes.find(caixa);
        if (p != std::string::npos && p + deslocamento + 4 <= bytes.size())
            e.duracoes += std::string(caixa) + "=" + std::to_string(ler32(p + deslocamento)) + " ";
    }
    return e;
}

class PlanoPorConteiner : public testing::TestWithParam<const char*> {};

// The file a cycle leaves is laid out as the file a writer in one go leaves:
// the same boxes in the same order, its index with the same duration, the
// same frames at the same times with the same durations and key frames. (The
// encoder does not give the same bits twice, so the two are compared by
// their structure, not byte for byte.)
TEST_P(PlanoPorConteiner, ComoOEscritoDeUmaVez)
{
    const std::string extensao = GetParam();
    ASSERT_TRUE(PlanoAoTerminar(extensao));
    PastaTemporaria pasta;
    const fs::path direto = pasta.Caminho() / ("direto." + extensao);
    const fs::path emPedacos = pasta.Caminho() / ("pedacos." + extensao);
    Gravar(Parametros(extensao, false), direto, 130);
    Gravar(Parametros(extensao, true), emPedacos, 130);
    ASSERT_NE(Conteudo(emPedacos).find("moof"), std::string::npos);
    TornarPlano(emPedacos.string());

    const std::string a = Conteudo(direto), b = Conteudo(emPedacos);
    EXPECT_EQ(b.find("moof"), std::string::npos);
    EXPECT_EQ(LerEstrutura(a).caixas, LerEstrutura(b).caixas);
    EXPECT_EQ(LerEstrutura(a).duracoes, LerEstrutura(b).duracoes);
    const size_t ftyp = static_cast<uint8_t>(a[3]);
    EXPECT_EQ(a.substr(0, ftyp), b.substr(0, ftyp));
    const InfoVideo x = Sondar(direto), y = Sondar(emPedacos);
    EXPECT_EQ(y.quadrosDecodificados, 130);
    EXPECT_EQ(y.errosDeDecodificacao, 0);
    EXPECT_EQ(x.pts, y.pts);
    EXPECT_EQ(x.ptsQuadros, y.ptsQuadros);
    EXPECT_EQ(x.duracoes, y.duracoes);
    EXPECT_EQ(x.duracao, y.duracao);
    EXPECT_EQ(std::tie(x.mediaNum, x.mediaDen, x.realNum, x.realDen),
              std::tie(y.mediaNum, y.mediaDen, y.realNum, y.realDen));
    EXPECT_EQ(std::tie(x.largura, x.altura, x.extradata), std::tie(y.largura, y.altura, y.extradata));
    // Nothing else is left beside it.
    EXPECT_EQ(Arquivos(pasta.Caminho()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Conteineres, PlanoPorConteiner, testing::Values("mp4", "mov", "3gp"),
                         [](const auto& info) { return std::string(info.param); });

// The recorder's cycle cut short while it writes an MP4: killed, or its
// write failing for a file-size limit or a full disk. What it leaves plays
// up to where it stopped, every frame whole and in order; nothing else is
// left beside it.
struct Interrupcao {
    const char* nome;
    const char* comoPara;  // "morto", "limite", "disco"
};

void PrintTo(const Interrupcao& c, std::ostream* os) { *os << c.nome; }

class CicloInterrompido : public testing::TestWithParam<Interrupcao> {};

TEST_P(CicloInterrompido, ArquivoTocaAteOndeParou)
{
    const std::string comoPara = GetParam().comoPara;
    std::unique_ptr<DiscoPequeno> disco;
    std::unique_ptr<PastaTemporaria> temporaria;
    fs::path pasta;
    if (comoPara == "disco") {
        disco = std::make_unique<DiscoPequeno>(1);
        if (!disco->Montado()) GTEST_SKIP() << disco->Motivo();
        pasta = disco->Caminho();
        // Another program's file leaves room for some seconds of video.
        std::ofstream enchimento(pasta / "enchimento", std::ios::binary);
        const std::string bloco(4096, 'e');
        while (disco->Livre() > 48 * 1024 && enchimento.write(bloco.data(), 4096)) enchimento.flush();
    } else {
        temporaria = std::make_unique<PastaTemporaria>();
        pasta = temporaria->Caminho();
    }
    CameraRtsp camera;
    std::vector<std::string> comando = {Programa(), "Teste", "0", "640", "480", "1000000", "mp4", camera.Endereco()};
    if (comoPara == "limite") {
        // 40 KiB at most per file (the camera's plain picture takes about
        // 5 KiB a second), and a write past it fails instead of ending the
        // process.
        comando.insert(comando.begin(), {"bash", "-c", "ulimit -f 40; trap '' XFSZ; exec \"$@\"", "_"});
    }
    Processo programa(comando, pasta);
    if (comoPara == "morto") {
        ASSERT_TRUE(EsperarAte([&] { return Bytes(pasta / "output") > 40000; }, 40s));
        programa.Sinal(SIGKILL);
    }
    const Resultado r = programa.Esperar(90s);
    EXPECT_LT(r.segundos, 60.0) << "the cycle ran to its end";
    if (comoPara != "morto") {
        EXPECT_NE(r.saida.find("erro ao gravar a camera 0"), std::string::npos) << r.saida;
    }

    auto arquivos = Arquivos(pasta / "output");
    ASSERT_EQ(arquivos.size(), 1u);
    const InfoVideo info = Sondar(arquivos[0]);
    ASSERT_TRUE(info.aberto) << arquivos[0] << ", " << fs::file_size(arquivos[0]) << " bytes";
    EXPECT_EQ(info.errosDeDecodificacao, 0);
    const auto c = Contar(NumerosDosQuadros(arquivos[0]));
    std::cout << c.quadros << " quadros, " << fs::file_size(arquivos[0]) << " bytes\n";
    EXPECT_GE(c.quadros, 25);
    EXPECT_EQ(c.ilegiveis, 0);
    EXPECT_EQ(c.repetidos + c.foraDeOrdem, 0);
}

INSTANTIATE_TEST_SUITE_P(Casos, CicloInterrompido,
                         testing::Values(Interrupcao{"morto", "morto"}, Interrupcao{"limite_de_tamanho", "limite"},
                                         Interrupcao{"disco_cheio", "disco"}),
                         [](const auto& info) { return std::string(info.param.nome); });

}  // namespace
