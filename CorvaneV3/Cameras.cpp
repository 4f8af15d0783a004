// Opening the camera sources.
#include "Cameras.h"

#include "CorvaneV3.h"
#include "Erros.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A network source must not hold a cycle for long: the FFmpeg back end gives
// up on an open or a single read that takes longer than the limits of
// Cameras.h. Local files and devices get no limit, so that a busy machine
// never cuts them short.
constexpr int kTempoLeitura = static_cast<int>(kSilencioMaximo.count());  // ms

std::atomic<bool> aberturaPresa{false};

// The other back ends take no time limit (GStreamer's waits about 20 s for a
// stream that never comes, FFmpeg's own open without options longer): for a
// network source they are tried, in the video library's order as always, on
// a thread of their own given tempo; past it the source did not open, and
// the thread is left to the process' end (it holds the capture object).
bool AbrirComPrazo(cv::VideoCapture& captura, const std::string& fonte, int tempo)
{
    struct Espera {
        std::mutex mutex;
        std::condition_variable fim;
        bool terminou = false;
        bool aberta = false;
    };
    auto espera = std::make_shared<Espera>();
    std::thread([espera, &captura, fonte] {
        bool aberta = false;
        try {
            aberta = captura.open(fonte);
        } catch (const cv::Exception&) {
        }
        std::lock_guard guarda(espera->mutex);
        espera->terminou = true;
        espera->aberta = aberta;
        espera->fim.notify_all();
    }).detach();
    std::unique_lock trava(espera->mutex);
    if (espera->fim.wait_for(trava, std::chrono::milliseconds(tempo), [&] { return espera->terminou; }))
        return espera->aberta;
    aberturaPresa = true;
    return false;
}

bool Abrir(cv::VideoCapture& captura, const std::string& fonte, int tempoAbertura, bool outrosBackEnds)
{
    // FFmpeg first (with the limits for network sources); back ends that take
    // no such parameters (V4L2 devices, GStreamer pipelines) get the plain open.
    std::vector<int> parametros;
    if (FonteDeRede(fonte))
        parametros = {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, tempoAbertura, cv::CAP_PROP_READ_TIMEOUT_MSEC,
                      kTempoLeitura};
    bool aberta = false;
    try {
        aberta = captura.open(fonte, cv::CAP_FFMPEG, parametros);
    } catch (const cv::Exception&) {
    }
    if (!aberta && outrosBackEnds)
        aberta = FonteDeRede(fonte) ? AbrirComPrazo(captura, fonte, tempoAbertura) : captura.open(fonte);
    // Opening sets the codec library's log level back to the video library's
    // choice; the decoder's complaints about a stream joined between key
    // frames are not ours to print.
    SilenciarRegistros();
    return aberta;
}

}  // namespace

// The FFmpeg back end takes its open options from this variable, as key;value
// pairs joined by |, and applies its own default, RTSP over TCP, only while
// the variable is unset. The recorder's default keeps that and adds only what
// it needs:
// - rtsp_transport;tcp: RTSP cameras send RTP inside the RTSP connection, so
//   no frame is lost to a dropped datagram, nothing listens on UDP ports of
//   every interface, and cameras behind NAT or a firewall work;
// - fpsprobesize;0: an open does not read about 20 frames of a stream to
//   estimate its frame rate, which the recorder never uses (its files run at
//   a fixed rate): 0.8 s per live 25 fps source, and as the video library
//   opens one source at a time, the last of N cameras joined its stream
//   0.8 * (N - 1) s after the first, and lost that much footage at every
//   restart. Frames are read and decoded as before.
// A value the user set is left as it is (for RTP over UDP, for example:
// "rtsp_transport;udp|fpsprobesize;0").
// The video library also sets the codec library's log level from
// OPENCV_FFMPEG_LOGLEVEL whenever it opens a source (to "errors" when unset),
// which would let a camera's open print the decoder's complaints while other
// cameras open; quiet, unless the user asks otherwise.
// Changing the environment is only safe while no other thread can read it,
// so the entry point does this first.
void OpcoesDeAbertura()
{
    setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", "rtsp_transport;tcp|fpsprobesize;0", 0);
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
}

bool AberturaPresa()
{
    return aberturaPresa;
}

bool FonteDeRede(const std::string& fonte)
{
    return fonte.find("://") != std::string::npos;
}

bool CorvaneV3::Reconectar(int indice, std::chrono::milliseconds limite)
{
    const int tempo = static_cast<int>(std::min(limite, kTempoAbertura).count());
    if (tempo <= 0) return false;
    cv::VideoCapture& captura = capturas[static_cast<size_t>(indice)];
    captura.release();
    return Abrir(captura, fontes[static_cast<size_t>(indice)], tempo, false);
}

void CorvaneV3::AbrirCameras()
{
    for (size_t i = 0; i < fontes.size(); ++i) {
        capturas.emplace_back();
        cv::VideoCapture& captura = capturas.back();
        captura.set(cv::CAP_PROP_FRAME_WIDTH, static_cast<double>(largura));
        captura.set(cv::CAP_PROP_FRAME_HEIGHT, static_cast<double>(altura));
        Abrir(captura, fontes[i], static_cast<int>(kTempoAbertura.count()), true);
        if (!captura.isOpened()) {
            cv::Exception erro;
            erro.msg = "erro ao abrir a camera: " + fontes[i];
            throw erro;
        }
    }
}

std::string FonteSemSenha(const std::string& fonte)
{
    // scheme://user:password@host...: the password is whatever lies between
    // the first ':' after the scheme and the last '@' before the path.
    const auto esquema = fonte.find("://");
    if (esquema == std::string::npos) return fonte;
    const auto inicio = esquema + 3;
    const auto fimAutoridade = fonte.find_first_of("/?#", inicio);
    const auto arroba = fonte.rfind('@', fimAutoridade == std::string::npos ? std::string::npos : fimAutoridade);
    if (arroba == std::string::npos || arroba < inicio) return fonte;
    const auto doisPontos = fonte.find(':', inicio);
    if (doisPontos == std::string::npos || doisPontos > arroba) return fonte;
    return fonte.substr(0, doisPontos + 1) + "***" + fonte.substr(arroba);
}
