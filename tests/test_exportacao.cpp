// The export of a stretch of a camera's recordings, checked by decoding it:
// minute-like files written by the recorder's own writer in real time, their
// frames numbered by the instant they were made.
#include "Apoio.h"
#include "Exportacao.h"
#include "NumeracaoDeQuadros.h"

#include "EscritorVideo.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <random>

using namespace apoio;
using Instante = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;

namespace {

// Frame numbers of the recordings: frame n was made at InstanteDoQuadro(n).
constexpr int64_t kBase = 1000000;

// A recorded file as the test knows it: its frames in decoding order, by
// number, and which are key frames.
struct Gravado {
    TrechoGravado trecho;
    std::vector<int64_t> numeros;  // in decoding order
    std::vector<bool> chaves;
};

// Writes frames primeiro .. primeiro + quadros - 1 to arquivo the way the
// service does (crash-safe, in real time, at 25 fps), each with its number
// drawn. The picture changes scene every 30 frames, so that the encoder puts
// key frames inside the file too.
TrechoGravado Gravar(const fs::path& arquivo, int64_t primeiro, int quadros, cv::Size tamanho = {320, 240})
{
    ParametrosDoEscritor p;
    p.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
    p.largura = tamanho.width;
    p.altura = tamanho.height;
    p.taxaDeBits = 400000;
    p.quadrosPorSegundo = AVRational{25, 1};
    p.resistenteAQuedas = true;
    p.tempoReal = true;
    EscritorVideo escritor(p, arquivo.string(), tamanho);
    const auto origem = std::chrono::steady_clock::now();
    for (int i = 0; i < quadros; ++i) {
        const int64_t numero = primeiro + i;
        // A texture of its own for every scene: nothing of the scene before
        // is of any use to the encoder.
        cv::Mat q(tamanho, CV_8UC3);
        cv::RNG(static_cast<uint64_t>(numero / 30)).fill(q, cv::RNG::UNIFORM, 0, 256);
        cv::circle(q, cv::Point(static_cast<int>(numero * 5 % tamanho.width), tamanho.height * 2 / 3), 30,
                   cv::Scalar(0, 200, 255), cv::FILLED);
        DesenharNumero(q, numero);
        escritor.Escrever(q, origem + kDuracaoDoQuadro * i);
    }
    escritor.Finalizar();
    return TrechoGravado{escritor.Arquivo(), InstanteDoQuadro(primeiro)};
}

// Reads back a file's packets: their numbers come from their times.
Gravado Indexar(const TrechoGravado& trecho, int64_t primeiro)
{
    Gravado g{trecho, {}, {}};
    AVFormatContext* aberto = nullptr;
    if (avformat_open_input(&aberto, trecho.arquivo.c_str(), nullptr, nullptr) < 0) return g;
    Possuido<AVFormatContext, avformat_close_input> entrada(aberto);
    avformat_find_stream_info(entrada.get(), nullptr);
    const AVRational base = entrada->streams[0]->time_base;
    Possuido<AVPacket, av_packet_free> pacote(av_packet_alloc());
    std::optional<int64_t> zero;
    while (av_read_frame(entrada.get(), pacote.get()) >= 0) {
        if (!zero) zero = pacote->pts;
        const double segundos = static_cast<double>(pacote->pts - *zero) * av_q2d(base);
        g.numeros.push_back(primeiro + std::llround(segundos / 0.040));
        g.chaves.push_back(pacote->flags & AV_PKT_FLAG_KEY);
        av_packet_unref(pacote.get());
    }
    return g;
}

// The frame numbers an export from inicio to fim holds, worked out from the
// files: from the latest key frame at or before inicio (in the first file with
// a frame from inicio on; its first frame when it begins after inicio) up to
// the last frame before fim and whatever frames the decoding order puts
// before it, with every frame recorded in between.
std::vector<int64_t> Esperados(const std::vector<Gravado>& gravados, Instante inicio, Instante fim)
{
    const auto instante = [](int64_t n) { return InstanteDoQuadro(n); };
    std::optional<int64_t> primeiro, ultimo;
    for (const auto& g : gravados) {
        std::optional<int64_t> chave;
        int64_t ate = -1;
        for (std::size_t i = 0; i < g.numeros.size(); ++i) {
            const int64_t n = g.numeros[i];
            if (g.chaves[i] && (instante(n) <= inicio || !chave)) chave = n;
            if (!primeiro && chave && instante(n) >= inicio && instante(n) < fim) primeiro = *chave;
            ate = std::max(ate, n);
            if (primeiro && instante(n) < fim) ultimo = ate;
        }
    }
    std::vector<int64_t> esperados;
    if (!primeiro) return esperados;
    for (const auto& g : gravados) {
        std::vector<int64_t> numeros = g.numeros;
        std::sort(numeros.begin(), numeros.end());
        for (int64_t n : numeros)
            if (n >= *primeiro && n <= *ultimo) esperados.push_back(n);
    }
    return esperados;
}

// An export written to a file.
struct Exportado {
    fs::path arquivo;
    ResumoDaExportacao resumo;
    std::vector<std::size_t> chamadas;  // bytes of each call to escrever
};

Exportado ExportarPara(const fs::path& arquivo, const std::vector<TrechoGravado>& trechos, Instante inicio,
                       Instante fim)
{
    Exportado e{arquivo, {}, {}};
    std::ofstream saida(arquivo, std::ios::binary);
    e.resumo = Exportar(trechos, inicio, fim, [&](const uint8_t* dados, std::size_t tamanho) {
        saida.write(reinterpret_cast<const char*>(dados), static_cast<std::streamsize>(tamanho));
        e.chamadas.push_back(tamanho);
        return true;
    });
    return e;
}

std::vector<TrechoGravado> Trechos(const std::vector<Gravado>& gravados)
{
    std::vector<TrechoGravado> trechos;
    for (const auto& g : gravados) trechos.push_back(g.trecho);
    return trechos;
}

// Three files of 6 s: the first two back to back, then 4 s with no
// recording, then the third.
std::vector<Gravado> TresArquivos(const fs::path& pasta, const std::string& extensao)
{
    std::vector<Gravado> gravados;
    for (const int64_t primeiro : {kBase, kBase + 150, kBase + 400}) {
        const fs::path arquivo = pasta / (std::to_string(primeiro) + "." + extensao);
        gravados.push_back(Indexar(Gravar(arquivo, primeiro, 150), primeiro));
    }
    return gravados;
}

// Checks that the export decodes whole and holds exactly the frames expected,
// each at its own place on the clock.
void Conferir(const Exportado& e, const std::vector<int64_t>& esperados)
{
    ASSERT_FALSE(esperados.empty());
    std::vector<double> tempos;
    const std::vector<int64_t> numeros = NumerosDosQuadros(e.arquivo, &tempos);
    EXPECT_EQ(numeros, esperados);
    const InfoVideo info = Sondar(e.arquivo);
    EXPECT_EQ(info.formato.find("mp4") != std::string::npos, true) << info.formato;
    EXPECT_EQ(info.errosDeDecodificacao, 0);
    ASSERT_EQ(tempos.size(), numeros.size());
    for (std::size_t i = 0; i < numeros.size(); ++i)
        EXPECT_NEAR(tempos[i], static_cast<double>(numeros[i] - numeros.front()) * 0.040, 0.001)
            << "frame " << numeros[i];
    EXPECT_EQ(e.resumo.quadros, static_cast<int64_t>(esperados.size()));
    EXPECT_EQ(e.resumo.primeiroQuadro, InstanteDoQuadro(esperados.front()));
    EXPECT_EQ(e.resumo.ultimoQuadro, InstanteDoQuadro(esperados.back()));
    EXPECT_FALSE(e.resumo.receptorSaiu);
    EXPECT_FALSE(e.resumo.configuracaoMudou);
}

struct Intervalo {
    const char* nome;
    // Frame numbers from kBase, and milliseconds after that frame.
    int64_t inicio;
    int inicioMs;
    int64_t fim;
    int fimMs;
    // The export begins at a key frame inside a file, before inicio.
    bool chaveAntes;
};

struct Caso {
    const char* extensao;
    Intervalo intervalo;
};

void PrintTo(const Caso& c, std::ostream* os) { *os << c.extensao << "_" << c.intervalo.nome; }

// The encoder puts key frames at its own choice of scene changes (frames 80,
// 230 and 500 with these pictures); the expected frames come from the key
// frames the files really have.
const Intervalo kIntervalos[] = {
    // Across the three files and the gap, from between two frames.
    {"tudo", 100, 10, 500, 20, true},
    // Inside the second file, from between key frames, up to a frame's own
    // instant (that frame is left out).
    {"dentro_de_um", 250, 0, 290, 0, true},
    {"de_uma_chave", 230, 0, 261, 30, false},
    // From inside the gap: the third file from its first frame.
    {"da_lacuna", 330, 0, 450, 0, false},
    // Up to the end of the second file, then nothing before fim.
    {"ate_a_lacuna", 100, 0, 350, 0, true},
};

class ExportacaoPorConteiner : public testing::TestWithParam<Caso> {};

TEST_P(ExportacaoPorConteiner, QuadrosDoIntervaloEmSeusInstantes)
{
    const Caso c = GetParam();
    PastaTemporaria pasta;
    const std::vector<Gravado> gravados = TresArquivos(pasta.Caminho(), c.extensao);
    const Instante inicio = InstanteDoQuadro(kBase + c.intervalo.inicio) + milliseconds(c.intervalo.inicioMs);
    const Instante fim = InstanteDoQuadro(kBase + c.intervalo.fim) + milliseconds(c.intervalo.fimMs);

    const Exportado e = ExportarPara(pasta.Caminho() / "exportado.mp4", Trechos(gravados), inicio, fim);

    const std::vector<int64_t> esperados = Esperados(gravados, inicio, fim);
    Conferir(e, esperados);
    if (c.intervalo.chaveAntes) {
        const int64_t n = esperados.front() - kBase;
        EXPECT_TRUE(n < c.intervalo.inicio && n != 0 && n != 150 && n != 400) << "begins at " << n;
    }
    // The frames before fim are all there, and no more than the encoder's
    // reordering (3 B-frames) after them.
    const int64_t ultimoAntesDoFim = kBase + c.intervalo.fim - (c.intervalo.fimMs == 0 ? 1 : 0);
    if (ultimoAntesDoFim < kBase + 300 || ultimoAntesDoFim >= kBase + 400) {
        EXPECT_LE(esperados.back() - ultimoAntesDoFim, 3);
    }
    EXPECT_GE(esperados.back(), std::min<int64_t>(ultimoAntesDoFim, kBase + 299));
}

std::vector<Caso> Casos()
{
    std::vector<Caso> casos;
    for (const char* extensao : {"mp4", "mkv", "ts"})
        for (const auto& intervalo : kIntervalos) casos.push_back(Caso{extensao, intervalo});
    return casos;
}

INSTANTIATE_TEST_SUITE_P(Intervalos, ExportacaoPorConteiner, testing::ValuesIn(Casos()),
                         [](const auto& info) {
                             return std::string(info.param.extensao) + "_" + info.param.intervalo.nome;
                         });

struct SemQuadros {
    const char* nome;
    int64_t inicio, fim;  // frame numbers from kBase
};

void PrintTo(const SemQuadros& c, std::ostream* os) { *os << c.nome; }

class ExportacaoSemQuadros : public testing::TestWithParam<SemQuadros> {};

TEST_P(ExportacaoSemQuadros, SemGravacaoAntesDeEscrever)
{
    PastaTemporaria pasta;
    const std::vector<Gravado> gravados = TresArquivos(pasta.Caminho(), "mp4");
    int chamadas = 0;
    EXPECT_THROW(Exportar(Trechos(gravados), InstanteDoQuadro(kBase + GetParam().inicio),
                          InstanteDoQuadro(kBase + GetParam().fim),
                          [&](const uint8_t*, std::size_t) {
                              ++chamadas;
                              return true;
                          }),
                 SemGravacao);
    EXPECT_EQ(chamadas, 0);
}

INSTANTIATE_TEST_SUITE_P(Intervalos, ExportacaoSemQuadros,
                         testing::Values(SemQuadros{"na_lacuna", 310, 390}, SemQuadros{"antes", -500, -10},
                                         SemQuadros{"depois", 600, 900}, SemQuadros{"vazio", 100, 100},
                                         SemQuadros{"invertido", 120, 100}),
                         [](const auto& info) { return std::string(info.param.nome); });

TEST(Exportacao, SemArquivosESemGravacao)
{
    EXPECT_THROW(Exportar({}, InstanteDoQuadro(0), InstanteDoQuadro(100),
                          [](const uint8_t*, std::size_t) { return true; }),
                 SemGravacao);
    EXPECT_THROW(Exportar({TrechoGravado{"/nao/existe.mp4", InstanteDoQuadro(0)}}, InstanteDoQuadro(0),
                          InstanteDoQuadro(100), [](const uint8_t*, std::size_t) { return true; }),
                 SemGravacao);
}

class ExportacaoComArquivoCortado : public testing::TestWithParam<const char*> {};

// The second file cut at a random byte of its second half, as a crash or a
// file still being written leaves it; a file that does not open at all is
// among them too.
TEST_P(ExportacaoComArquivoCortado, LidoAteOndePodeSerLido)
{
    PastaTemporaria pasta;
    std::vector<Gravado> gravados = TresArquivos(pasta.Caminho(), GetParam());
    const fs::path cortado = gravados[1].trecho.arquivo;
    const auto tamanho = fs::file_size(cortado);
    std::mt19937 aleatorio(std::random_device{}());
    const auto corte = std::uniform_int_distribution<uintmax_t>(tamanho / 2, tamanho - 1)(aleatorio);
    fs::resize_file(cortado, corte);
    SCOPED_TRACE("cut at " + std::to_string(corte) + " of " + std::to_string(tamanho));
    std::vector<TrechoGravado> trechos = Trechos(gravados);
    const fs::path estragado = pasta.Caminho() / "estragado.mp4";
    std::ofstream(estragado) << "nao e um video";
    trechos.insert(trechos.begin() + 2, TrechoGravado{estragado.string(), InstanteDoQuadro(kBase + 320)});

    const Instante inicio = InstanteDoQuadro(kBase + 20);
    const Instante fim = InstanteDoQuadro(kBase + 520);
    const Exportado e = ExportarPara(pasta.Caminho() / "exportado.mp4", trechos, inicio, fim);

    const std::vector<int64_t> numeros = NumerosDosQuadros(e.arquivo);
    EXPECT_EQ(Sondar(e.arquivo).errosDeDecodificacao, 0);
    const ContagemDeQuadros contagem = Contar(numeros);
    EXPECT_EQ(contagem.ilegiveis, 0);
    EXPECT_EQ(contagem.repetidos, 0);
    EXPECT_EQ(contagem.foraDeOrdem, 0);
    // All of the first and third files' frames in the range are there.
    const std::vector<Gravado> inteiros{gravados[0], gravados[2]};
    for (int64_t n : Esperados(inteiros, inicio, fim))
        if (n < kBase + 150 || n >= kBase + 400) {
            EXPECT_NE(std::find(numeros.begin(), numeros.end(), n), numeros.end()) << n;
        }
    EXPECT_EQ(e.resumo.quadros, static_cast<int64_t>(numeros.size()));
}

INSTANTIATE_TEST_SUITE_P(Conteineres, ExportacaoComArquivoCortado, testing::Values("mp4", "mkv", "ts"),
                         [](const auto& info) { return std::string(info.param); });

TEST(Exportacao, ReceptorQueSaiParaSemErro)
{
    PastaTemporaria pasta;
    const std::vector<Gravado> gravados = TresArquivos(pasta.Caminho(), "mp4");
    int chamadas = 0;
    const ResumoDaExportacao resumo =
        Exportar(Trechos(gravados), InstanteDoQuadro(kBase), InstanteDoQuadro(kBase + 550),
                 [&](const uint8_t*, std::size_t) {
                     ++chamadas;
                     return chamadas < 2;
                 });
    EXPECT_EQ(chamadas, 2);
    EXPECT_TRUE(resumo.receptorSaiu);
    EXPECT_LT(resumo.quadros, 550);
}

TEST(Exportacao, ReceptorQueSaiNoCabecalho)
{
    PastaTemporaria pasta;
    const std::vector<Gravado> gravados = TresArquivos(pasta.Caminho(), "mp4");
    int chamadas = 0;
    const ResumoDaExportacao resumo =
        Exportar(Trechos(gravados), InstanteDoQuadro(kBase), InstanteDoQuadro(kBase + 550),
                 [&](const uint8_t*, std::size_t) {
                     ++chamadas;
                     return false;
                 });
    EXPECT_EQ(chamadas, 1);
    EXPECT_TRUE(resumo.receptorSaiu);
    EXPECT_EQ(resumo.quadros, 0);
}

// The files the process has open under pasta.
std::vector<std::string> AbertosEm(const fs::path& pasta)
{
    std::vector<std::string> abertos;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code erro;
        const fs::path alvo = fs::read_symlink(fd.path(), erro);
        if (!erro && alvo.parent_path() == pasta) abertos.push_back(alvo.filename().string());
    }
    return abertos;
}

// Thirty files of 2 s: the export goes out in small pieces as it is made,
// the first of them while only the first file has been opened.
TEST(Exportacao, LongaSaiEmPedacosDesdeOComeco)
{
    PastaTemporaria pasta;
    const fs::path arquivos = pasta.Caminho() / "arquivos";
    fs::create_directory(arquivos);
    std::vector<Gravado> gravados;
    for (int i = 0; i < 30; ++i) {
        const int64_t primeiro = kBase + 50 * i;
        gravados.push_back(
            Indexar(Gravar(arquivos / (std::to_string(primeiro) + ".mp4"), primeiro, 50), primeiro));
    }
    const Instante inicio = InstanteDoQuadro(kBase);
    const Instante fim = InstanteDoQuadro(kBase + 1500);

    Exportado e{pasta.Caminho() / "exportado.mp4", {}, {}};
    std::ofstream saida(e.arquivo, std::ios::binary);
    std::vector<std::string> abertosNaPrimeira;
    std::size_t bytes = 0;
    e.resumo = Exportar(Trechos(gravados), inicio, fim, [&](const uint8_t* dados, std::size_t tamanho) {
        if (e.chamadas.empty()) abertosNaPrimeira = AbertosEm(arquivos);
        saida.write(reinterpret_cast<const char*>(dados), static_cast<std::streamsize>(tamanho));
        e.chamadas.push_back(tamanho);
        bytes += tamanho;
        return true;
    });
    saida.close();

    EXPECT_EQ(abertosNaPrimeira, std::vector<std::string>{std::to_string(kBase) + ".mp4"});
    // At least a piece per file, none larger than the output's buffer.
    EXPECT_GE(e.chamadas.size(), 30u);
    EXPECT_LE(*std::max_element(e.chamadas.begin(), e.chamadas.end()), 32u * 1024);
    EXPECT_LT(e.chamadas.front(), bytes / 30);
    Conferir(e, Esperados(gravados, inicio, fim));
}

// A camera that changed size between files: one MP4 holds one H.264
// configuration, so the export ends before the file that differs.
TEST(Exportacao, TamanhoQueMudaTerminaAExportacao)
{
    PastaTemporaria pasta;
    std::vector<Gravado> gravados;
    gravados.push_back(Indexar(Gravar(pasta.Caminho() / "a.mp4", kBase, 150), kBase));
    gravados.push_back(Indexar(Gravar(pasta.Caminho() / "b.mp4", kBase + 150, 150, {480, 320}), kBase + 150));
    const Instante inicio = InstanteDoQuadro(kBase + 50);
    const Instante fim = InstanteDoQuadro(kBase + 250);

    const Exportado e = ExportarPara(pasta.Caminho() / "exportado.mp4", Trechos(gravados), inicio, fim);

    EXPECT_TRUE(e.resumo.configuracaoMudou);
    const std::vector<int64_t> numeros = NumerosDosQuadros(e.arquivo);
    EXPECT_EQ(numeros, Esperados({gravados[0]}, inicio, InstanteDoQuadro(kBase + 150)));
    EXPECT_EQ(Sondar(e.arquivo).errosDeDecodificacao, 0);
}

}  // namespace
