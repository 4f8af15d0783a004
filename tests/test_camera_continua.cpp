// One camera of the continuous service, in this process: on a capture of
// numbered frames made here, on a clock of its own that runs its minutes and
// outages in milliseconds, and on a real capture of a sequence of images.
#include "CameraDeTeste.h"
#include "Cameras.h"
#include "Finalizador.h"
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <atomic>
#include <cstdlib>
#include <new>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

using namespace apoio;
using namespace std::chrono_literals;

// Allocations through operator new made by each thread of this program
// (counted, then left to malloc and free).
thread_local int64_t alocacoes = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t bytes)
{
    ++alocacoes;
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes)
{
    return operator new(bytes);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

constexpr int64_t kPrimeiroNumero = 1000;
class CameraContinuaTeste : public testing::TestWithParam<const char*> {
protected:
    PastaTemporaria pasta;
    DentroDaPasta dentro{pasta.Caminho()};
};

// A capture error ends the file, which is finished as any other: the frames
// still in the encoder and the trailer reach it.
TEST_P(CameraContinuaTeste, ErroDeCapturaTerminaOArquivo)
{
    constexpr int kQuadros = 60;
    Camera camera(GetParam());
    // Well inside a minute: the file is not cut.
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(InstanteLocal(2026, 3, 10, 12, 0)) + 10s -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    testing::internal::CaptureStdout();
    camera.Gravar(std::make_unique<CapturaFalsa>(relogio, [](int) { return true; }, kQuadros + 1, kQuadros),
                  [](const std::vector<std::string>&) { return true; }, 30s, relogio);
    const std::string saida = testing::internal::GetCapturedStdout();
    EXPECT_NE(saida.find("erro na camera 0: quadro ilegivel"), std::string::npos) << saida;

    ASSERT_EQ(camera.fechados.size(), 1u);
    EXPECT_EQ(NumerosDosQuadros(camera.fechados[0]), Numeros(0, kQuadros - 1)) << camera.fechados[0];
}

INSTANTIATE_TEST_SUITE_P(Formatos, CameraContinuaTeste, testing::Values("mp4", "mkv", "ts"));

// The frame read on a minute boundary is the first of the next minute's
// file: nothing lost or repeated between the two, on a clock that runs the
// boundary in milliseconds.
TEST(CameraContinua, MinutoCortadoNoQuadroDaVirada)
{
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(InstanteLocal(2026, 3, 10, 12, 0)) + 58s -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    Camera camera("mkv");
    // 125 frames, one every 40 ms from 12:00:58; the stop comes once the
    // camera has been lost (3 s after its last frame) and its file finished.
    camera.Gravar(std::make_unique<CapturaFalsa>(relogio, [](int) { return true; }, 125),
                  [](const std::vector<std::string>& fechados) { return fechados.size() == 2; }, 60s, relogio);

    ASSERT_EQ(camera.fechados.size(), 2u);
    EXPECT_EQ(fs::path(camera.fechados[0]).filename(), "00.mkv");
    EXPECT_EQ(fs::path(camera.fechados[1]).filename(), "01.mkv");
    EXPECT_EQ(fs::path(camera.fechados[0]).parent_path().filename(), "12");
    // Frame n is read at 12:00:58 + (n + 1) x 40 ms: frame 49 at 12:01:00.
    EXPECT_EQ(NumerosDosQuadros(camera.fechados[0]), Numeros(0, 48));
    EXPECT_EQ(NumerosDosQuadros(camera.fechados[1]), Numeros(49, 124));
}

struct Tentativas {
    const char* nome;
    bool abre;  // every try opens a camera that sends nothing; or none opens
    std::string linha;
};

void PrintTo(const Tentativas& t, std::ostream* saida)
{
    *saida << t.nome;
}

class TentativasTeste : public testing::TestWithParam<Tentativas> {};

// A camera that does not open, or opens and sends nothing, is tried again
// after a pause that grows with the outage: the first pause (1 s here) or,
// once open, the 3 s an open camera is given; then a fifteenth of the
// outage, up to 30 s. Said once, not once per try. Ten minutes of outage run
// on the camera's own clock.
TEST_P(TentativasTeste, PausaCresceComAQueda)
{
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    RelogioFalso relogio(std::chrono::system_clock::now());
    const auto inicio = relogio.Agora();
    Camera camera("mkv");
    CapturaFalsa::Tentativas t;
    auto captura = std::make_unique<CapturaFalsa>(relogio, [&](int) { return GetParam().abre; }, 0, -1, &t);
    std::atomic<bool>& parar = camera.g.parar;
    relogio.aoDormir = [&] {
        if (relogio.Agora() - inicio > 10min) parar = true;
    };
    testing::internal::CaptureStdout();
    camera.Gravar(std::move(captura), [](const std::vector<std::string>&) { return false; }, 60s, relogio);
    const std::string saida = testing::internal::GetCapturedStdout();

    ASSERT_GE(t.size(), 10u);
    EXPECT_EQ(t[0], inicio);
    for (size_t i = 1; i < t.size(); ++i) {
        const auto queda = t[i - 1] - inicio;
        auto pausa = std::clamp<std::chrono::steady_clock::duration>(queda / 15, 1s, 30s);
        if (GetParam().abre) pausa = std::max<std::chrono::steady_clock::duration>(pausa, kSilencioMaximo);
        const auto dada = t[i] - t[i - 1];
        const double segundos = std::chrono::duration<double>(queda).count();
        EXPECT_GE(dada, pausa) << "try " << i << " after " << segundos << " s";
        EXPECT_LE(dada, pausa + 50ms) << "try " << i << " after " << segundos << " s";
    }
    // Ten minutes out: the longest pause.
    EXPECT_GE(t.back() - t[t.size() - 2], 30s);
    const auto linhas = LinhasDaThread(saida, 1);
    ASSERT_EQ(linhas.size(), 1u) << saida;
    EXPECT_NE(linhas[0].find(GetParam().linha), std::string::npos) << linhas[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, TentativasTeste,
    testing::Values(Tentativas{"NaoAbre", false, "camera 0 indisponivel: nao foi possivel abrir camera"},
                    Tentativas{"AbreENaoEnvia", true, "camera 0 perdida: nenhum quadro ha 3.0 s: camera"}),
    [](const auto& info) { return std::string(info.param.nome); });

// A camera that sends a second of frames and then goes: when its connection
// closes, it is tried again at once; when it stays open and silent, after
// the 3 s silence limit.
class FimDaConexao : public testing::TestWithParam<bool> {};

TEST_P(FimDaConexao, TentadaDeNovoConformeAConexao)
{
    const bool encerra = GetParam();
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(InstanteLocal(2026, 3, 10, 12, 0)) + 10s -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    Camera camera("mkv");
    CapturaFalsa::Tentativas t;
    auto captura = std::make_unique<CapturaFalsa>(relogio, [](int) { return true; }, 25, -1, &t);
    captura->encerraAoFim = encerra;
    relogio.aoDormir = [&] {
        if (t.size() >= 2) camera.g.parar = true;
    };
    testing::internal::CaptureStdout();
    camera.Gravar(std::move(captura), [](const std::vector<std::string>&) { return false; }, 60s, relogio);
    testing::internal::GetCapturedStdout();
    ASSERT_GE(t.size(), 2u);
    // Its second of frames, then the silence limit or nothing.
    const auto esperada = 1s + (encerra ? 0s : kSilencioMaximo);
    EXPECT_GE(t[1] - t[0], esperada);
    EXPECT_LE(t[1] - t[0], esperada + 200ms);
}

INSTANTIATE_TEST_SUITE_P(Cameras, FimDaConexao, testing::Bool(),
                         [](const auto& info) { return info.param ? "Encerrada" : "Silenciosa"; });

// The frame loop allocates nothing per frame: frames, packets and the date
// text are reused, the text formatted once a second. Over 200 frames (8 s)
// the camera's thread allocates only for the band's texts drawn anew each
// second and the encoder's bookkeeping (67 allocations when written), far
// less than once per frame.
TEST(CameraContinua, LacoNaoAlocaPorQuadro)
{
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    const auto cena = Cena({640, 480});
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(InstanteLocal(2026, 3, 10, 12, 0)) + 10s -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    Camera camera("mkv", "camera", {640, 480});
    auto captura = std::make_unique<CapturaFalsa>(relogio, [](int) { return true; }, 300);
    captura->Fixo(cena.get());
    // The reading thread's allocations before each frame.
    std::vector<int64_t> antes(300, -1);
    captura->aoLer = [&antes](int quadro) { antes[static_cast<size_t>(quadro)] = alocacoes; };
    camera.Gravar(std::move(captura), [](const std::vector<std::string>& f) { return !f.empty(); }, 60s, relogio);
    ASSERT_GE(antes[290], 0);
    const int64_t porQuadros = antes[290] - antes[90];
    std::cout << "alocacoes em 200 quadros: " << porQuadros << "\n";
    EXPECT_LT(porQuadros, 100);
}

// Writes pasta/q000.png, q001.png, ...: quadros frames numbered from
// kPrimeiroNumero. Returns the sequence's pattern.
std::string Sequencia(const fs::path& pasta, int quadros)
{
    char nome[32];
    for (int i = 0; i < quadros; ++i) {
        cv::Mat quadro(240, 320, CV_8UC3, cv::Scalar(90, 90, 90));
        DesenharNumero(quadro, kPrimeiroNumero + i);
        std::snprintf(nome, sizeof nome, "q%03d.png", i);
        cv::imwrite((pasta / nome).string(), quadro);
    }
    return (pasta / "q%03d.png").string();
}

// Whether this process holds a descriptor open on arquivo (by inode: a
// crash-safe file is written unnamed, and named later).
bool Aberto(const fs::path& arquivo)
{
    struct stat alvo;
    if (::stat(arquivo.c_str(), &alvo) != 0) return false;
    std::error_code erro;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", erro)) {
        struct stat info;
        if (::stat(fd.path().c_str(), &info) == 0 && info.st_dev == alvo.st_dev && info.st_ino == alvo.st_ino)
            return true;
    }
    return false;
}

// On the real capture, a sequence of images read to its end: every frame is
// in the file. Retention is told of the file before it exists, under the
// name the camera asks for, and told that it is closed once, when it is
// complete.
TEST(CameraContinua, ArquivoMarcadoAntesDeExistir)
{
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    fs::create_directory("imagens");
    const std::string fonte = Sequencia("imagens", 60);
    Camera camera("mkv", fonte);
    std::vector<fs::path> existentesAoMarcar;
    std::vector<bool> abertosAoFechar;
    // The camera's loop on a clock well inside a minute: the file is not cut.
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(InstanteLocal(2026, 3, 10, 12, 0)) + 10s -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    camera.Gravar(CapturaFFmpeg(fonte, {}), [](const std::vector<std::string>&) { return true; }, 30s, relogio,
                  [&](const std::string&) {
                      if (camera.abertos.empty() && fs::exists("output"))
                          for (const auto& a : Arquivos("output")) existentesAoMarcar.push_back(a);
                  },
                  [&](const std::string& arquivo) { abertosAoFechar.push_back(Aberto(arquivo)); });
    // Lost at its end, the sequence is opened again, and may begin a second
    // file before the stop.
    ASSERT_GE(camera.abertos.size(), 1u);
    EXPECT_EQ(existentesAoMarcar, std::vector<fs::path>{});
    ASSERT_GE(camera.fechados.size(), 1u);
    EXPECT_EQ(fs::path(camera.fechados[0]).parent_path(), fs::path(camera.abertos[0]).parent_path());
    EXPECT_EQ(abertosAoFechar[0], false);
    EXPECT_EQ(NumerosDosQuadros(camera.fechados[0]), Numeros(0, 59));
}

// The finishing thread tells of a writer once it is done with it: finished
// or given up, the file is closed (and, given up, cut back) by then.
class FinalizadorTeste : public testing::TestWithParam<bool> {};

TEST_P(FinalizadorTeste, AvisaDepoisDeSoltarOEscritor)
{
    const bool falhou = GetParam();
    PastaTemporaria pasta;
    DentroDaPasta dentro(pasta.Caminho());
    CorvaneV3 g;
    g.largura = 320;
    g.altura = 240;
    g.taxaDeBits = 500000;
    g.extensao = "mp4";
    g.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
    ParametrosDoEscritor parametros = g.ParametrosDeGravacao();
    parametros.resistenteAQuedas = true;
    auto escritor = std::make_unique<EscritorVideo>(parametros, "v.mp4", cv::Size(320, 240));
    for (int i = 0; i < 80; ++i) {
        cv::Mat quadro(240, 320, CV_8UC3, cv::Scalar(90, 90, 90));
        DesenharNumero(quadro, kPrimeiroNumero + i);
        escritor->Escrever(quadro);
    }
    ASSERT_TRUE(escritor->ArquivoCriado());

    std::vector<std::string> avisados;
    std::vector<bool> abertos;
    {
        Finalizador finalizador([&](const Finalizador::Terminado& terminado, const std::exception* falha) {
            EXPECT_EQ(falha, nullptr);
            avisados.push_back(terminado.arquivo);
            abertos.push_back(Aberto(terminado.arquivo));
        });
        finalizador.Entregar(std::move(escritor), falhou);
        finalizador.Esperar();
    }
    EXPECT_EQ(avisados, std::vector<std::string>{"v.mp4"});
    EXPECT_EQ(abertos, std::vector<bool>{false});
    EXPECT_TRUE(fs::exists("v.mp4"));
}

INSTANTIATE_TEST_SUITE_P(TerminadoOuDescartado, FinalizadorTeste, testing::Bool());

}  // namespace
