// The H.264 writer, checked by decoding what it wrote.
#include "Apoio.h"
#include "NumeracaoDeQuadros.h"
#include "CorvaneV3.h"
#include "EscritorVideo.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <opencv2/imgproc.hpp>

#include <fstream>
#include <numeric>
#include <system_error>
#include <tuple>

using namespace apoio;

namespace {

// A 1280x720 camera: the size its capture object reports to the writer.
const cv::Size kCamera(1280, 720);

void Configurar(CorvaneV3& g, int largura, int altura)
{
    g.largura = largura;
    g.altura = altura;
    g.taxaDeBits = 1000000;
    g.fpsNumerador = 20;
    g.fpsDenominador = 1;
    g.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
}

// Writes the frames the way a recording cycle does, then finishes the file.
void Gravar(const CorvaneV3& g, const fs::path& arquivo, const std::vector<cv::Mat>& quadros)
{
    EscritorVideo escritor(g.ParametrosDeGravacao(), arquivo.string(), kCamera);
    for (const auto& q : quadros) escritor.Escrever(q);
    escritor.Finalizar();
}

// Frames of a moving pattern, so that the encoder has real work.
std::vector<cv::Mat> Quadros(int n, int largura, int altura)
{
    std::vector<cv::Mat> quadros;
    for (int i = 0; i < n; ++i) {
        cv::Mat q(altura, largura, CV_8UC3);
        cv::randu(q, 0, 64);
        cv::rectangle(q, cv::Rect(i * 8 % largura, altura / 4, largura / 5, altura / 3),
                      cv::Scalar(0, 200, 255), cv::FILLED);
        quadros.push_back(q);
    }
    return quadros;
}

struct Conteiner {
    const char* extensao;
    const char* formato;      // name the demuxer gives
    bool cabecalhoGlobal;     // SPS/PPS out of band, in the codec parameters
};

void PrintTo(const Conteiner& c, std::ostream* os) { *os << c.extensao; }

class EscritorPorConteiner : public testing::TestWithParam<Conteiner> {};

TEST_P(EscritorPorConteiner, H264A20QuadrosPorSegundo)
{
    const Conteiner c = GetParam();
    PastaTemporaria pasta;
    CorvaneV3 g;
    Configurar(g, 640, 480);
    const fs::path arquivo = pasta.Caminho() / (std::string("video.") + c.extensao);

    Gravar(g, arquivo, Quadros(45, 1280, 720));

    const InfoVideo info = Sondar(arquivo);
    ASSERT_TRUE(info.aberto);
    EXPECT_NE(info.formato.find(c.formato), std::string::npos) << info.formato;
    EXPECT_EQ(info.fluxos, 1);
    EXPECT_EQ(info.codec, "h264");
    EXPECT_EQ(info.largura, 640);
    EXPECT_EQ(info.altura, 480);
    EXPECT_EQ(info.realNum * 1, 20 * info.realDen) << info.realNum << "/" << info.realDen;
    EXPECT_EQ(info.quadrosDecodificados, 45);
    EXPECT_EQ(info.errosDeDecodificacao, 0);
    EXPECT_EQ(info.extradata && !info.spsNoPrimeiroPacote, c.cabecalhoGlobal);
    // AVI keeps neither presentation times nor durations: the count, size
    // and rate above are what it can show.
    if (std::string(c.extensao) == "avi") return;
    // One presentation time per frame handed in: 0, 1, 2, ... in 1/20 s
    // (MPEG-TS shifts them all by its own constant delay).
    std::vector<int64_t> pts = info.ptsQuadros;
    ASSERT_FALSE(pts.empty());
    for (auto& t : pts) t -= info.ptsQuadros.front();
    std::vector<int64_t> esperado(45);
    std::iota(esperado.begin(), esperado.end(), 0);
    EXPECT_EQ(pts, esperado);
    for (int64_t d : info.duracoes) EXPECT_EQ(d, 1);
}

INSTANTIATE_TEST_SUITE_P(Conteineres, EscritorPorConteiner,
                         testing::Values(Conteiner{"mp4", "mp4", true}, Conteiner{"mkv", "matroska", true},
                                         Conteiner{"avi", "avi", false}, Conteiner{"ts", "mpegts", false}),
                         [](const auto& info) { return std::string(info.param.extensao); });

TEST(Escritor, CoresChegamNaOrdemAzulVerdeVermelho)
{
    PastaTemporaria pasta;
    CorvaneV3 g;
    Configurar(g, 320, 240);
    const fs::path arquivo = pasta.Caminho() / "cor.mp4";
    std::vector<cv::Mat> quadros;
    for (int i = 0; i < 5; ++i) quadros.emplace_back(720, 1280, CV_8UC3, cv::Scalar(200, 30, 10));
    Gravar(g, arquivo, quadros);

    cv::VideoCapture leitor(arquivo.string());
    cv::Mat quadro;
    ASSERT_TRUE(leitor.read(quadro));
    EXPECT_EQ(quadro.size(), cv::Size(320, 240));
    const cv::Scalar media = cv::mean(quadro);
    EXPECT_NEAR(media[0], 200, 8);
    EXPECT_NEAR(media[1], 30, 8);
    EXPECT_NEAR(media[2], 10, 8);
}

TEST(Escritor, QuadrosDeOutroTamanhoQueODaCamera)
{
    PastaTemporaria pasta;
    CorvaneV3 g;
    Configurar(g, 640, 480);
    const fs::path arquivo = pasta.Caminho() / "tamanhos.mkv";
    cv::Mat grande(1400, 2000, CV_8UC3, cv::Scalar(10, 20, 30));
    std::vector<cv::Mat> quadros{
        cv::Mat(240, 320, CV_8UC3, cv::Scalar(1, 2, 3)), cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(4, 5, 6)),
        cv::Mat(720, 1280, CV_8UC3, cv::Scalar(7, 8, 9)), grande(cv::Rect(33, 17, 1280, 720)),
        cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 0, 0)), cv::Mat(240, 320, CV_8UC3, cv::Scalar(1, 2, 3))};
    Gravar(g, arquivo, quadros);
    const InfoVideo info = Sondar(arquivo);
    EXPECT_EQ(info.quadrosDecodificados, static_cast<int64_t>(quadros.size()));
    EXPECT_EQ(info.largura, 640);
    EXPECT_EQ(info.altura, 480);
}

TEST(Escritor, ArquivoQueNaoPodeSerCriado)
{
    CorvaneV3 g;
    Configurar(g, 640, 480);
    try {
        EscritorVideo escritor(g.ParametrosDeGravacao(), "/nao/existe/video.mp4", kCamera);
        FAIL() << "opened a file in a missing folder";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nao/existe/video.mp4"), std::string::npos) << e.what();
    }
}

TEST(Escritor, DiscoCheioFalhaEmVezDeFingirQueGravou)
{
    PastaTemporaria pasta;
    CorvaneV3 g;
    Configurar(g, 640, 480);
    const fs::path arquivo = pasta.Caminho() / "cheio.ts";
    fs::create_symlink("/dev/full", arquivo);
    EXPECT_THROW(Gravar(g, arquivo, Quadros(60, 1280, 720)), std::runtime_error);
}

struct Invalida {
    const char* nome;
    int largura, altura;
    const char* extensao;
    const char* inicio;
};

void PrintTo(const Invalida& c, std::ostream* os) { *os << c.nome; }

class ConfiguracaoInvalida : public testing::TestWithParam<Invalida> {};

TEST_P(ConfiguracaoInvalida, RecusadaAntesDeGravar)
{
    CorvaneV3 g;
    Configurar(g, GetParam().largura, GetParam().altura);
    g.extensao = GetParam().extensao;
    try {
        g.ValidarConfiguracao();
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind(GetParam().inicio, 0), 0u) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Casos, ConfiguracaoInvalida,
    testing::Values(Invalida{"largura_zero", 0, 480, "mp4", "erro ao abrir o codificador: "},
                    Invalida{"altura_negativa", 640, -2, "mp4", "erro ao abrir o codificador: "},
                    Invalida{"largura_impar", 641, 480, "mp4", "erro ao abrir o codificador: "},
                    Invalida{"altura_impar", 640, 481, "mkv", "erro ao abrir o codificador: "},
                    Invalida{"grande_demais", 2147483646, 480, "mp4", "erro ao abrir o codificador: "},
                    Invalida{"extensao_desconhecida", 640, 480, "xyz", "formato de video desconhecido: xyz"},
                    Invalida{"extensao_de_audio", 640, 480, "wav", "formato de video desconhecido: wav"},
                    Invalida{"extensao_de_imagem", 640, 480, "jpg", "formato de video desconhecido: jpg"}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST(ConfiguracaoValida, AceitaOsConteineresComuns)
{
    for (const char* extensao : {"mp4", "mkv", "avi", "ts", "mov", "flv"}) {
        CorvaneV3 g;
        Configurar(g, 640, 480);
        g.extensao = extensao;
        EXPECT_NO_THROW(g.ValidarConfiguracao()) << extensao;
    }
}

TEST(ConfiguracaoValida, SemCodificadorH264)
{
    CorvaneV3 g;
    Configurar(g, 640, 480);
    g.extensao = "mp4";
    g.codificador = nullptr;
    EXPECT_THROW(g.ValidarConfiguracao(), std::invalid_argument);
}

ParametrosDoEscritor ResistenteAQuedas(const std::string& extensao)
{
    CorvaneV3 g;
    Configurar(g, 320, 240);
    g.extensao = extensao;
    ParametrosDoEscritor p = g.ParametrosDeGravacao();
    p.resistenteAQuedas = true;
    p.semSobrescrever = true;
    return p;
}

class EscritorResistente : public testing::TestWithParam<const char*> {};

// A crash-safe writer dropped without finishing (as the file stands after a
// crash): the file holds whole pieces only, every frame in them plays, in
// order from the first; and a file appears only with its first piece.
TEST_P(EscritorResistente, SoPedacosInteirosNoDisco)
{
    PastaTemporaria pasta;
    const std::string nome = (pasta.Caminho() / (std::string("video.") + GetParam())).string();
    {
        EscritorVideo escritor(ResistenteAQuedas(GetParam()), nome, kCamera);
        for (const auto& q : Quadros(3, 1280, 720)) escritor.Escrever(q);
        EXPECT_FALSE(escritor.ArquivoCriado());
    }
    EXPECT_FALSE(fs::exists(nome)) << "a file with no whole piece";

    std::string criado;
    {
        EscritorVideo escritor(ResistenteAQuedas(GetParam()), nome, kCamera);
        for (const auto& q : Quadros(120, 1280, 720)) escritor.Escrever(q);
        ASSERT_TRUE(escritor.ArquivoCriado());
        criado = escritor.Arquivo();
    }
    EXPECT_EQ(criado, nome);
    const InfoVideo info = Sondar(criado);
    EXPECT_GT(info.quadrosDecodificados, 0);
    EXPECT_LT(info.quadrosDecodificados, 120);
    EXPECT_EQ(info.errosDeDecodificacao, 0);
    std::vector<int64_t> pts = info.ptsQuadros;
    for (auto& t : pts) t -= info.ptsQuadros.front();
    std::vector<int64_t> esperado(pts.size());
    std::iota(esperado.begin(), esperado.end(), 0);
    EXPECT_EQ(pts, esperado);
}

// An existing file of the name is kept; the new one takes a suffix.
TEST_P(EscritorResistente, NuncaSobrescreve)
{
    PastaTemporaria pasta;
    const std::string nome = (pasta.Caminho() / (std::string("05.") + GetParam())).string();
    std::vector<std::string> criados;
    for (int i = 0; i < 3; ++i) {
        EscritorVideo escritor(ResistenteAQuedas(GetParam()), nome, kCamera);
        for (const auto& q : Quadros(30, 1280, 720)) escritor.Escrever(q);
        escritor.Finalizar();
        criados.push_back(escritor.Arquivo());
    }
    const std::string base = (pasta.Caminho() / "05").string();
    EXPECT_EQ(criados, (std::vector<std::string>{nome, base + "-1." + GetParam(), base + "-2." + GetParam()}));
    for (const auto& c : criados) EXPECT_EQ(Sondar(c).quadrosDecodificados, 30) << c;
}

// The file appears as soon as its first piece is whole, holding that piece
// (a crash then costs no more than the piece under way); and a file finished
// before its first piece was whole still holds every frame.
TEST_P(EscritorResistente, PrimeiroPedacoNoDiscoAssimQueInteiro)
{
    PastaTemporaria pasta;
    const std::string nome = (pasta.Caminho() / (std::string("video.") + GetParam())).string();
    {
        EscritorVideo escritor(ResistenteAQuedas(GetParam()), nome, kCamera);
        for (const auto& q : Quadros(120, 1280, 720)) {
            escritor.Escrever(q);
            if (escritor.ArquivoCriado()) break;
        }
        ASSERT_TRUE(escritor.ArquivoCriado());
    }  // dropped there, as by a crash
    const InfoVideo info = Sondar(nome);
    EXPECT_GT(info.quadrosDecodificados, 0);
    // Half a second is 10 frames at 20 fps: the second piece would be 20.
    EXPECT_LT(info.quadrosDecodificados, 20) << "the first piece reached the disk only with the second";
    EXPECT_EQ(info.errosDeDecodificacao, 0);

    const std::string curto = (pasta.Caminho() / (std::string("curto.") + GetParam())).string();
    {
        EscritorVideo escritor(ResistenteAQuedas(GetParam()), curto, kCamera);
        for (const auto& q : Quadros(5, 1280, 720)) escritor.Escrever(q);
        escritor.Finalizar();
    }
    ASSERT_TRUE(fs::exists(curto)) << "a finished file of less than a piece was lost";
    EXPECT_EQ(Sondar(curto).quadrosDecodificados, 5);
}

// A crash-safe file asked to overwrite, whose name cannot be opened: the
// write fails, and what stands at the name (here a link that loops) is
// left alone, as it is not the writer's.
TEST_P(EscritorResistente, NomeQueNaoAbreFicaComoEstava)
{
    PastaTemporaria pasta;
    const fs::path nome = pasta.Caminho() / (std::string("video.") + GetParam());
    fs::create_symlink(nome.filename(), nome);
    ParametrosDoEscritor p = ResistenteAQuedas(GetParam());
    p.semSobrescrever = false;
    {
        EscritorVideo escritor(p, nome.string(), kCamera);
        EXPECT_THROW(
            for (const auto& q : Quadros(60, 1280, 720)) escritor.Escrever(q), std::system_error);
    }
    EXPECT_TRUE(fs::is_symlink(nome));
}

// A file in real time: each frame plays at the instant it was made (in
// milliseconds from the first), whatever the rate, with the gaps of a camera
// that stalled; an instant repeated or gone back plays a millisecond after
// the frame before. So it stays, finished or dropped as by a crash.
TEST_P(EscritorResistente, CadaQuadroNoInstanteEmQueFoiFeito)
{
    struct Caso {
        const char* nome;
        std::vector<int64_t> feitos;   // ms
        std::vector<int64_t> tocados;  // ms from the first
    };
    std::vector<Caso> casos;
    Caso vinteECinco{"25 q/s", {}, {}}, quinze{"15 q/s", {}, {}}, irregular{"irregular", {}, {}};
    for (int i = 0; i < 60; ++i) {
        vinteECinco.feitos.push_back(1000 + i * 40);
        quinze.feitos.push_back(1000 + i * 200 / 3);
        // 40 ms apart, a stall of 1.2 s after frame 20, and frames 40 and 50
        // with the instant of the frame before, or an earlier one.
        irregular.feitos.push_back(i == 40 ? irregular.feitos.back()
                                   : i == 50 ? irregular.feitos.back() - 30
                                             : 1000 + i * 40 + (i > 20 ? 1200 : 0));
    }
    vinteECinco.tocados = {vinteECinco.feitos.begin(), vinteECinco.feitos.end()};
    quinze.tocados = {quinze.feitos.begin(), quinze.feitos.end()};
    irregular.tocados = irregular.feitos;
    irregular.tocados[40] = irregular.tocados[39] + 1;
    irregular.tocados[50] = irregular.tocados[49] + 1;
    casos = {vinteECinco, quinze, irregular};

    for (auto& c : casos) {
        for (auto& t : c.tocados) t -= c.feitos.front();
        for (const bool finalizado : {true, false}) {
            SCOPED_TRACE(std::string(c.nome) + (finalizado ? ", terminado" : ", interrompido"));
            PastaTemporaria pasta;
            const std::string nome = (pasta.Caminho() / (std::string("video.") + GetParam())).string();
            ParametrosDoEscritor p = ResistenteAQuedas(GetParam());
            p.tempoReal = true;
            {
                EscritorVideo escritor(p, nome, kCamera);
                const auto quadros = Quadros(static_cast<int>(c.feitos.size()), 1280, 720);
                for (size_t i = 0; i < quadros.size(); ++i)
                    escritor.Escrever(quadros[i], EscritorVideo::Instante(std::chrono::milliseconds(c.feitos[i])));
                if (finalizado) escritor.Finalizar();
            }
            std::vector<double> tempos;
            NumerosDosQuadros(nome, &tempos);
            ASSERT_FALSE(tempos.empty());
            if (finalizado) {
                ASSERT_EQ(tempos.size(), c.tocados.size());
            }
            ASSERT_LE(tempos.size(), c.tocados.size());
            for (size_t i = 0; i < tempos.size(); ++i)
                EXPECT_NEAR((tempos[i] - tempos.front()) * 1000, static_cast<double>(c.tocados[i]), 0.5)
                    << "quadro " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Conteineres, EscritorResistente, testing::Values("mp4", "mkv", "ts"),
                         [](const auto& info) { return std::string(info.param); });

// A disk that fills under a crash-safe writer, with this much room left when
// it begins: the writer fails with "no space", and what it leaves is nothing
// or a file of whole pieces that plays to its end, never a name for a file
// that does not open.
class EscritorNoDiscoCheio : public testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(EscritorNoDiscoCheio, FalhaSemDeixarArquivoQueNaoAbre)
{
    const auto [extensao, livreKiB] = GetParam();
    DiscoPequeno disco(1);
    if (!disco.Montado()) GTEST_SKIP() << disco.Motivo();
    {
        std::ofstream enchimento(disco.Caminho() / "enchimento", std::ios::binary);
        const std::string bloco(4096, 'e');
        while (disco.Livre() > static_cast<uintmax_t>(livreKiB) * 1024 && enchimento.write(bloco.data(), 4096))
            enchimento.flush();
    }
    const fs::path nome = disco.Caminho() / (std::string("video.") + extensao);
    bool semEspaco = false;
    {
        EscritorVideo escritor(ResistenteAQuedas(extensao), nome.string(), kCamera);
        for (const auto& q : Quadros(100, 1280, 720)) {
            try {
                escritor.Escrever(q);
            } catch (const std::system_error& e) {
                semEspaco = e.code() == std::errc::no_space_on_device;
                break;
            }
        }
    }
    EXPECT_TRUE(semEspaco) << "100 frames fitted in " << livreKiB << " KiB";
    for (const auto& arquivo : fs::directory_iterator(disco.Caminho())) {
        if (arquivo.path().filename() == "enchimento") continue;
        const InfoVideo info = Sondar(arquivo.path());
        EXPECT_TRUE(info.aberto) << arquivo.path() << ", " << arquivo.file_size() << " bytes";
        EXPECT_GT(info.quadrosDecodificados, 0) << arquivo.path();
        EXPECT_EQ(info.errosDeDecodificacao, 0) << arquivo.path();
    }
    // No room for a first piece: no file. Room for one: the file keeps it.
    EXPECT_EQ(fs::exists(nome), livreKiB > 0);
}

INSTANTIATE_TEST_SUITE_P(Conteineres, EscritorNoDiscoCheio,
                         testing::Combine(testing::Values("mp4", "mkv", "ts"), testing::Values(0, 160)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "KiB";
                         });

}  // namespace
