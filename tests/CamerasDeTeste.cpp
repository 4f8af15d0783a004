/*
 * Runs the live numbered test cameras as child processes. CameraRtsp starts a Python RTSP server,
 * takes the port it bound from the first line it prints, and keeps that process until Parar or
 * destruction. TransmissaoNumerada starts an ffmpeg HTTP listener and polls /proc/net/tcp until
 * its port listens. Both sources draw the frame number in the same block layout, through
 * FiltroNumerado and ExpressaoDosBlocos, which GerarClipeNumerado also uses for clips made at
 * once. A CameraRtsp's notes file sits in its own temporary folder, where Registro reads it.
 */
#include "CamerasDeTeste.h"

#include "NumeracaoDeQuadros.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace apoio {

namespace {

using namespace std::chrono_literals;

// Whether something listens on 127.0.0.1:porta over TCP (IPv4).
bool Escutando(int porta)
{
    std::ifstream tcp("/proc/net/tcp");
    char procura[40];
    std::snprintf(procura, sizeof procura, "0100007F:%04X 00000000:0000 0A", porta);
    std::string linha;
    while (std::getline(tcp, linha))
        if (linha.find(procura) != std::string::npos) return true;
    return false;
}

}  // namespace

CameraRtsp::CameraRtsp() : CameraRtsp(Opcoes{}) {}

CameraRtsp::CameraRtsp(Opcoes opcoes) : opcoes_(std::move(opcoes))
{
    Iniciar();
}

CameraRtsp::~CameraRtsp()
{
    Parar();
}

void CameraRtsp::Iniciar()
{
    // Only a stopped camera is started; a running one is left as it is.
    if (processo_) return;
    // -B: no bytecode files written into the source tree.
    std::vector<std::string> argumentos = {"/usr/bin/python3", "-B", CORVANE_CAMERA_RTSP,
                                           "--porta", std::to_string(opcoes_.porta),
                                           "--caminho", opcoes_.caminho,
                                           "--largura", std::to_string(opcoes_.largura),
                                           "--altura", std::to_string(opcoes_.altura),
                                           "--intervalo-chave", std::to_string(opcoes_.intervaloChave),
                                           "--quadros-por-segundo", std::to_string(opcoes_.quadrosPorSegundo),
                                           "--quadros-b", std::to_string(opcoes_.quadrosB),
                                           "--registro", (pasta_.Caminho() / "registro.txt").string()};
    // Without a user, no credential options are passed to the script.
    if (!opcoes_.usuario.empty())
        argumentos.insert(argumentos.end(), {"--usuario", opcoes_.usuario, "--senha", opcoes_.senha});
    auto processo = std::make_unique<Processo>(argumentos);
    // Python and GStreamer take a while to load on a busy machine.
    const std::string linha = processo->LerLinha(30s);
    int porta = 0;
    // The child must print "pronta <port>" as its first line. An empty line after 30 s, other
    // text, or a port of 0 or less counts as a failed start.
    if (std::sscanf(linha.c_str(), "pronta %d", &porta) != 1 || porta <= 0) {
        processo->Sinal(SIGKILL);
        // Esperar counts its limit from the start, so Decorrido() + 5s gives the killed child five
        // more seconds and lets its standard error go into the message.
        const Resultado r = processo->Esperar(processo->Decorrido() + 5s);
        throw std::runtime_error("a camera RTSP nao iniciou (porta " + std::to_string(opcoes_.porta) +
                                 "): " + r.erro + Registro());
    }
    // The bound port replaces the requested one, so a camera asked for port 0 restarts later on
    // that same port.
    opcoes_.porta = porta;
    // Stored only after success, so a failed start leaves Ativa() false and a later Iniciar tries
    // again.
    processo_ = std::move(processo);
}

void CameraRtsp::Parar()
{
    if (!processo_) return;
    processo_->Sinal(SIGTERM);
    // Esperar kills the process if it has not ended by then.
    processo_->Esperar(processo_->Decorrido() + 10s);
    // Clearing the pointer makes Ativa() false and lets Iniciar start a fresh process on the kept
    // port.
    processo_.reset();
}

std::string CameraRtsp::Endereco(bool comCredenciais) const
{
    if (comCredenciais && !opcoes_.usuario.empty()) return EnderecoCom(opcoes_.usuario, opcoes_.senha);
    return "rtsp://127.0.0.1:" + std::to_string(opcoes_.porta) + opcoes_.caminho;
}

std::string CameraRtsp::EnderecoCom(const std::string& usuario, const std::string& senha) const
{
    return "rtsp://" + usuario + ":" + senha + "@127.0.0.1:" + std::to_string(opcoes_.porta) + opcoes_.caminho;
}

std::string CameraRtsp::Registro() const
{
    // A notes file that was never written gives an empty string, as an empty one does.
    std::ifstream arquivo(pasta_.Caminho() / "registro.txt");
    std::ostringstream texto;
    texto << arquivo.rdbuf();
    return texto.str();
}

namespace {

// The ffmpeg filter that makes numbered frames: the blocks drawn into a 14x4
// grey picture, one pixel per block, then enlarged onto a grey frame at the
// same places as the RTSP camera's (numeracao.py).
std::string FiltroNumerado(int largura, int altura)
{
    // For 480 lines: (480 + 1) / 3 = 160 lines for the 4 block rows, and (480 + 12) / 24 = 20
    // lines above them. Adding before dividing rounds to the nearest line, matching the 1/24 +
    // r/12 edges that LerNumero uses.
    const int alturaBlocos = (altura + 1) / 3;  // 4 rows of 1/12 of the height
    const int topo = (altura + 12) / 24;        // from 1/24 of the height down
    // geq gives each of the 14x4 grey pixels one block's bit. Neighbour scaling turns each pixel
    // into a sharp block across the full width, and pad places that strip on a grey frame, topo
    // lines down.
    return "format=gray,geq=lum='" + ExpressaoDosBlocos() + "',scale=" + std::to_string(largura) + ":" +
           std::to_string(alturaBlocos) + ":flags=neighbor,pad=" + std::to_string(largura) + ":" +
           std::to_string(altura) + ":0:" + std::to_string(topo) + ":color=gray,format=yuv420p";
}

}  // namespace

// porta_ is declared before endereco_ and processo_, so the chosen port is known when the address
// and the command line are built.
TransmissaoNumerada::TransmissaoNumerada(int segundos, int largura, int altura, int porta)
    : porta_(porta ? porta : PortaLivre()),
      endereco_("http://127.0.0.1:" + std::to_string(porta_) + "/cam.ts"),
      // One filter thread: the expression holds the first frame's tick.
      processo_({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "color=c=black:s=14x4:r=25", "-t",
                 std::to_string(segundos), "-filter_threads", "1", "-vf", FiltroNumerado(largura, altura),
                 "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-f", "mpegts",
                 "-listen", "1", endereco_})
{
    // Polls for up to 200 x 50 ms = 10 s. A stream that never listens is not reported here; its
    // clients fail when they connect.
    for (int i = 0; i < 200 && !Escutando(porta_); ++i) std::this_thread::sleep_for(50ms);
}

fs::path GerarClipeNumerado(const fs::path& pasta, const std::string& nome, int largura, int altura,
                            int quadros, const std::vector<std::string>& codificacao)
{
    const fs::path arquivo = pasta / nome;
    std::vector<std::string> argumentos = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                           "color=c=black:s=14x4:r=25", "-frames:v", std::to_string(quadros),
                                           "-filter_threads", "1", "-vf", FiltroNumerado(largura, altura)};
    // The caller's encoding options go after the filter and before the output file, so ffmpeg
    // applies them to that output.
    argumentos.insert(argumentos.end(), codificacao.begin(), codificacao.end());
    argumentos.push_back(arquivo.string());
    const Resultado r = Rodar(argumentos, {}, std::chrono::seconds(120));
    // Any non-zero status throws, with ffmpeg's standard error in the message.
    if (r.status != 0) throw std::runtime_error("ffmpeg falhou: " + r.erro);
    return arquivo;
}

}  // namespace apoio
