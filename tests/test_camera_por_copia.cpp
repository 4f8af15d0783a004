// A camera of the service recorded by copy, in this process: the real capture
// reads a numbered clip made by ffmpeg, on a clock that runs three minute
// boundaries in a few seconds. Every packet of the camera lands untouched in
// exactly one file, and every file begins with a key frame and plays whole
// in real time.
#include "CameraDeTeste.h"
#include "CamerasDeTeste.h"
#include "ServicoDeTeste.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace apoio;
using namespace std::chrono_literals;

namespace {

// The real capture by copy, read one packet every 40 ms of the test's clock,
// as a live camera would send them; it opens once, as a camera that is gone
// after its last frame.
class CapturaNoRelogio : public Captura {
public:
    CapturaNoRelogio(const std::string& fonte, const Relogio& relogio) : relogio_(relogio)
    {
        OpcoesDeCaptura opcoes;
        opcoes.copia = true;
        captura_ = CapturaFFmpeg(fonte, opcoes);
    }
    bool Abrir() override { return !aberturas_++ && captura_->Abrir(); }
    void Fechar() override { captura_->Fechar(); }
    bool Aberta() const override { return captura_->Aberta(); }
    const AVCodecParameters* Parametros() const override { return captura_->Parametros(); }
    AVRational BaseDeTempo() const override { return captura_->BaseDeTempo(); }
    Lido Ler() override
    {
        relogio_.Dormir(40ms);
        return captura_->Ler();
    }

private:
    const Relogio& relogio_;
    std::unique_ptr<Captura> captura_;
    int aberturas_ = 0;
};

// What a packet carries of the picture: its coded slices, whatever the
// container made of the rest (start codes or lengths before each unit,
// parameter sets repeated in the stream, access unit delimiters).
std::string Fatias(const AVPacket& pacote, bool hevc, bool comprimentos)
{
    std::vector<std::pair<const uint8_t*, size_t>> unidades;
    const uint8_t* p = pacote.data;
    const uint8_t* fim = pacote.data + pacote.size;
    if (!comprimentos) {
        // 00 00 01 before each unit (a zero more before some).
        const uint8_t* unidade = nullptr;
        for (const uint8_t* q = p; q + 3 <= fim; ++q) {
            if (q[0] != 0 || q[1] != 0 || q[2] != 1) continue;
            if (unidade) {
                const uint8_t* ate = q;
                while (ate > unidade && ate[-1] == 0) --ate;
                unidades.emplace_back(unidade, static_cast<size_t>(ate - unidade));
            }
            unidade = q + 3;
            q += 2;
        }
        if (unidade) unidades.emplace_back(unidade, static_cast<size_t>(fim - unidade));
    } else {
        // Each unit after its length in 4 bytes.
        while (p + 4 <= fim) {
            const size_t tamanho = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
            if (tamanho > static_cast<size_t>(fim - p - 4)) break;
            unidades.emplace_back(p + 4, tamanho);
            p += 4 + tamanho;
        }
    }
    std::string fatias;
    for (const auto& [dados, tamanho] : unidades) {
        if (tamanho == 0) continue;
        const int tipo = hevc ? (dados[0] >> 1) & 0x3f : dados[0] & 0x1f;
        const bool fatia = hevc ? tipo < 32 : tipo >= 1 && tipo <= 5;
        if (fatia) fatias.append(reinterpret_cast<const char*>(dados), tamanho).append("|");
    }
    return fatias;
}

struct Pacote {
    std::string fatias;
    bool chave = false;
};

// The video packets of a file, in order.
std::vector<Pacote> Pacotes(const fs::path& arquivo)
{
    AVFormatContext* entrada = nullptr;
    if (avformat_open_input(&entrada, arquivo.c_str(), nullptr, nullptr) < 0) return {};
    Possuido<AVFormatContext, avformat_close_input> dono(entrada);
    avformat_find_stream_info(entrada, nullptr);
    const int fluxo = av_find_best_stream(entrada, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (fluxo < 0) return {};
    const AVCodecParameters& parametros = *entrada->streams[fluxo]->codecpar;
    const bool hevc = parametros.codec_id == AV_CODEC_ID_HEVC;
    // Units after their lengths where the stream's header is avcC or hvcC.
    const bool comprimentos = parametros.extradata_size > 0 && parametros.extradata[0] == 1;
    std::vector<Pacote> pacotes;
    Possuido<AVPacket, av_packet_free> pacote(av_packet_alloc());
    while (av_read_frame(entrada, pacote.get()) >= 0) {
        if (pacote->stream_index == fluxo)
            pacotes.push_back({Fatias(*pacote, hevc, comprimentos), (pacote->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pacote.get());
    }
    return pacotes;
}

struct Caso {
    const char* nome;
    const char* camera;                    // the clip the camera sends, by its container
    std::vector<std::string> codificacao;  // the camera's, as ffmpeg options
    const char* extensao;                  // the recorded files'
};

void PrintTo(const Caso& c, std::ostream* os) { *os << c.nome; }

class ArquivosPorCopia : public testing::TestWithParam<Caso> {};

TEST_P(ArquivosPorCopia, TresViradasSemPerderNemMudarPacote)
{
    PastaTemporaria pasta;
    // 124 s of a camera with a key frame every 2 s, from 12:00:58.5: its
    // minutes 12:00 to 12:03, the last one 2 s long.
    constexpr int kQuadros = 124 * 25;
    const fs::path clipe = GerarClipeNumerado(pasta.Caminho(), GetParam().camera, 320, 240, kQuadros, GetParam().codificacao);
    DentroDaPasta dentro(pasta.Caminho());
    RelogioFalso relogio(std::chrono::system_clock::from_time_t(InstanteLocal(2026, 3, 10, 12, 0)) + 58500ms -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(1h));
    Camera camera(GetParam().extensao, clipe.string());
    // The stop comes once the camera has been lost at the clip's end and its
    // fourth file finished.
    camera.Gravar(std::make_unique<CapturaNoRelogio>(clipe.string(), relogio),
                  [](const std::vector<std::string>& fechados) { return fechados.size() == 4; }, 120s, relogio);

    ASSERT_EQ(camera.fechados.size(), 4u);
    const std::vector<Pacote> enviados = Pacotes(clipe);
    ASSERT_EQ(enviados.size(), static_cast<size_t>(kQuadros));
    std::vector<Pacote> gravados;
    std::vector<int64_t> numeros, primeiros;
    for (size_t i = 0; i < camera.fechados.size(); ++i) {
        const fs::path arquivo = camera.fechados[i];
        SCOPED_TRACE(arquivo.string());
        EXPECT_EQ(arquivo.filename(), "0" + std::to_string(i) + "." + GetParam().extensao);
        const std::vector<Pacote> pacotes = Pacotes(arquivo);
        ASSERT_FALSE(pacotes.empty());
        EXPECT_TRUE(pacotes.front().chave) << "o arquivo nao comeca num quadro-chave";
        gravados.insert(gravados.end(), pacotes.begin(), pacotes.end());

        // Every frame decodes, in order, and plays at the camera's pace.
        std::vector<double> tempos;
        const std::vector<int64_t> doArquivo = NumerosDosQuadros(arquivo, &tempos);
        ASSERT_EQ(doArquivo.size(), pacotes.size());
        for (size_t q = 0; q < doArquivo.size(); ++q) {
            ASSERT_NE(doArquivo[q], -1) << "quadro " << q;
            EXPECT_NEAR(tempos[q] - tempos[0], (doArquivo[q] - doArquivo[0]) * 0.04, 0.0015) << "quadro " << q;
        }
        numeros.insert(numeros.end(), doArquivo.begin(), doArquivo.end());
        primeiros.push_back(doArquivo.front());
    }
    // Each later file begins with the first key frame of its minute:
    // 12:01:00 is 1.5 s into the clip, so its file begins at 2 s, frame 50.
    EXPECT_EQ(primeiros[1] - primeiros[0], 50);
    EXPECT_EQ(primeiros[2] - primeiros[0], 50 + 60 * 25);
    EXPECT_EQ(primeiros[3] - primeiros[0], 50 + 120 * 25);

    // The camera's packets, all of them, each once, in order, untouched.
    ASSERT_EQ(gravados.size(), enviados.size());
    for (size_t i = 0; i < enviados.size(); ++i) {
        ASSERT_EQ(gravados[i].fatias, enviados[i].fatias) << "pacote " << i;
        ASSERT_FALSE(gravados[i].fatias.empty()) << "pacote " << i;
    }
    const ContagemDeQuadros contagem = Contar(numeros);
    EXPECT_EQ(contagem.quadros, kQuadros);
    EXPECT_EQ(contagem.perdidos + contagem.repetidos + contagem.foraDeOrdem + contagem.ilegiveis, 0);
}

// Containers that carry each packet's decoding time (MPEG-TS, MP4) for the
// cameras with B-frames, as an RTSP or HTTP camera's stream does; closed
// groups of pictures, so that each key frame decodes with what follows it.
INSTANTIATE_TEST_SUITE_P(
    Cameras, ArquivosPorCopia,
    testing::Values(
        Caso{"h264_mp4", "camera.mkv", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0"},
             "mp4"},
        // Packets come in decoding order, frames play in another.
        Caso{"h264_quadros_b_mkv",
             "camera.ts",
             {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "50", "-sc_threshold", "0"},
             "mkv"},
        Caso{"h265_quadros_b_mp4",
             "camera.mp4",
             {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
              "keyint=50:min-keyint=50:scenecut=0:bframes=2:open-gop=0:log-level=error"},
             "mp4"},
        Caso{"h264_ts", "camera.mkv", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0"},
             "ts"}),
    [](const auto& info) { return std::string(info.param.nome); });

// A camera whose video its files cannot hold by copy is refused as one that
// does not open: tried again, and never a file.
// A live RTSP camera whose video has B-frames, recorded by copy by the real
// service: RTP carries only display times, and the first packets of the
// connection come with no decoding time (the key frame with no time at all).
// The file still begins with every frame in its place: every frame decodes,
// in order, each at its own time from the first one on.
TEST(CameraPorCopia, RtspComQuadrosBCadaQuadroNoSeuTempoDesdeOPrimeiro)
{
    PastaTemporaria pasta;
    CameraRtsp::Opcoes opcoes;
    opcoes.quadrosB = 2;
    CameraRtsp camera(opcoes);
    Processo servico(
        {ProgramaDoServico(), ConfiguracaoDoServico(pasta.Caminho(), {camera.Endereco()}, {"GRAVACAO=copia"}).string()},
        pasta.Caminho());
    ASSERT_TRUE(Gravando(pasta.Caminho(), 1));
    std::this_thread::sleep_for(3s);
    servico.Sinal(SIGTERM);
    const Resultado r = servico.Esperar(servico.Decorrido() + 15s);
    EXPECT_EQ(r.status, 0) << r.erro;

    const auto arquivos = LerArquivos(pasta.Caminho() / PastaDaCamera(0));
    ASSERT_FALSE(arquivos.empty());
    const ArquivoLido& a = arquivos.front();
    ASSERT_GE(a.numeros.size(), 50u);
    EXPECT_EQ(a.errosDeDecodificacao + a.contagem.ilegiveis + a.contagem.repetidos + a.contagem.foraDeOrdem, 0);
    // Stopped between a P-frame and the B-frames sent after it (shown
    // before it): at most those two are missing, at the end.
    EXPECT_LE(a.contagem.perdidos, 2);
    ExpectTempoReal(a);
    // The first frames, those that came with no decoding time: 40 ms apart.
    for (size_t q = 1; q < 5; ++q) EXPECT_NEAR(a.tempos[q] - a.tempos[q - 1], 0.040, 0.002) << "quadro " << q;
}

TEST(CameraPorCopia, VideoQueNaoSeCopiaERecusado)
{
    PastaTemporaria pasta;
    const fs::path clipe = GerarClipeNumerado(pasta.Caminho(), "camera.mkv", 320, 240, 50, {"-c:v", "mpeg4"});
    DentroDaPasta dentro(pasta.Caminho());
    RelogioFalso relogio(std::chrono::system_clock::now());
    Camera camera("mp4", clipe.string());
    camera.Gravar(std::make_unique<CapturaNoRelogio>(clipe.string(), relogio),
                  [](const std::vector<std::string>&) { return false; }, 2s, relogio);
    EXPECT_TRUE(camera.abertos.empty());
}

}  // namespace
