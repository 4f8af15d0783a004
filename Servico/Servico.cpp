#include "Servico.h"

#include "CameraContinua.h"
#include "Captura.h"
#include "Catalogo.h"
#include "CorvaneV3.h"
#include "Erros.h"
#include "EscritorVideo.h"
#include "Faxina.h"
#include "Retencao.h"
#include "Sinais.h"
#include "ServidorWeb.h"
#include "Supervisao.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// After a stop, the cameras finish their files within this; a camera blocked
// in a read or an open past it is left behind (its file, written in pieces
// that each play, keeps what reached it) and the process ends anyway.
constexpr auto kPrazoDeParada = 2500ms;
// Then the HTTP side's requests under way have this long to end.
constexpr auto kPrazoDoServidorWeb = 500ms;

// The encoder's and the decoder's own thread counts suit a camera or two;
// once cameras outnumber the cores, one thread each spends less for the same
// pictures. CORVANE_THREADS_CODIFICADOR and CORVANE_THREADS_DECODIFICADOR set
// the counts (0: the codec's choice), for measuring.
int ThreadsPorCamera(size_t cameras, const char* variavel)
{
    if (const char* escolha = std::getenv(variavel)) return std::clamp(std::atoi(escolha), 0, 64);
    const unsigned nucleos = std::max(1u, std::thread::hardware_concurrency());
    return cameras >= nucleos ? 1 : 0;
}

}  // namespace

int ExecutarServico(const ConfiguracaoDoServico& c)
{
    // One recorder per camera: each draws its own label, and hands its writer
    // its own size and bit rate. A recorder is only ever asked about its own
    // camera (index i of its lists).
    std::vector<std::unique_ptr<CorvaneV3>> gravadores;
    std::vector<ParametrosDoEscritor> parametros;
    std::vector<OpcoesDeCaptura> capturas;
    for (const auto& camera : c.cameras) {
        auto& gravador = *gravadores.emplace_back(std::make_unique<CorvaneV3>());
        gravador.legenda = camera.legenda;
        gravador.largura = camera.largura;
        gravador.altura = camera.altura;
        gravador.taxaDeBits = camera.taxa;
        gravador.extensao = c.extensao;
        for (const auto& todas : c.cameras) gravador.fontes.push_back(todas.fonte);
        gravador.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);

        ParametrosDoEscritor& p = parametros.emplace_back(gravador.ParametrosDeGravacao());
        p.resistenteAQuedas = true;
        p.semSobrescrever = true;
        // A minute file plays for its minute, whatever the camera's rate.
        p.tempoReal = true;
        p.threads = ThreadsPorCamera(c.cameras.size(), "CORVANE_THREADS_CODIFICADOR");

        // Each source read by its own capture; the open options are the ones
        // OpcoesDeAbertura left in the environment (the user's, or RTSP over
        // TCP without frame-rate probing).
        OpcoesDeCaptura& captura = capturas.emplace_back();
        captura.threads = ThreadsPorCamera(c.cameras.size(), "CORVANE_THREADS_DECODIFICADOR");
        captura.largura = camera.largura;
        captura.altura = camera.altura;
        if (const char* opcoes = std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS")) captura.opcoes = opcoes;
        captura.parada = [&gravador] { return gravador.ParadaPedida(); };
        captura.copia = camera.gravacao == ModoDeGravacao::copia;
        captura.quadrosPorSegundo = camera.quadrosPorSegundo;
    }

    // The one catalogue of the recordings: walked once at start by the
    // retention thread, fed by the cameras (files being written, never
    // removed; files finished, with their instants), swept by retention,
    // asked by the HTTP side. A camera that finds the disk full wakes
    // retention at once.
    Catalogo catalogo(std::filesystem::current_path());
    Regras regras;
    regras.diasDeRetencao = c.diasDeRetencao;
    regras.espacoLivreMinimo = c.espacoLivreMinimo;
    Retencao retencao(catalogo, regras);
    Faxina faxina(retencao, [](const std::string& status, const std::string& texto) {
        EscreverLinha(LinhaDeEstado(status, 0, texto));
    });

    CameraContinua::Avisos avisos;
    avisos.arquivoAberto = [&catalogo](const std::string& arquivo) { catalogo.EmUso(arquivo, true); };
    avisos.arquivoFechado = [&catalogo](const std::string& arquivo) {
        catalogo.Adicionar(arquivo);
        catalogo.EmUso(arquivo, false);
    };
    avisos.discoCheio = [&faxina](std::chrono::steady_clock::time_point quando) { faxina.Urgente(quando); };
    avisos.gravacaoTerminada = [&catalogo](const std::string& arquivo, Instante inicio, Instante fim) {
        catalogo.Terminada(arquivo, inicio, fim);
    };
    // The instants of the last days' files, read on a thread of their own.
    std::jthread indexacao([&catalogo](std::stop_token parar) { catalogo.ConhecerTodas(parar); });
    std::vector<std::unique_ptr<CameraContinua>> cameras;
    std::vector<const Vigia*> vigias;
    for (size_t i = 0; i < c.cameras.size(); ++i) {
        cameras.push_back(std::make_unique<CameraContinua>(*gravadores[i], static_cast<int>(i),
                                                           CapturaFFmpeg(c.cameras[i].fonte, capturas[i]), parametros[i],
                                                           std::chrono::seconds(c.esperaAposFalha), c.registro,
                                                           avisos, Relogio::DoSistema(), c.cameras[i].nome));
        vigias.push_back(&cameras.back()->Atividade());
    }

    std::mutex trava;
    std::condition_variable fim;
    size_t terminadas = 0;
    std::vector<std::thread> threads;
    for (auto& camera : cameras)
        threads.emplace_back([&, camera = camera.get()] {
            camera->Gravar();
            std::lock_guard<std::mutex> guarda(trava);
            ++terminadas;
            fim.notify_all();
        });

    std::unique_ptr<ServidorWeb> servidor;
    if (!c.enderecoWeb.empty()) {
        ServidorWeb::Fontes fontes;
        fontes.cameras = [&cameras] {
            std::vector<EstadoDaCamera> estados;
            for (const auto& camera : cameras) estados.push_back(camera->Estado());
            return estados;
        };
        fontes.quadro = [&cameras](int camera) {
            return cameras[static_cast<size_t>(camera)]->ProximoQuadro(std::chrono::seconds(2));
        };
        fontes.catalogo = &catalogo;
        fontes.retencao = [&faxina] {
            const auto t = faxina.Removidos();
            return RetencaoNasMetricas{t.arquivos, t.bytes};
        };
        fontes.pasta = std::filesystem::current_path();
        servidor = std::make_unique<ServidorWeb>(c, std::move(fontes), [](const std::string& status,
                                                                         const std::string& texto) {
            EscreverLinha(LinhaDeEstado(status, 0, texto));
        });
    }

    Supervisao supervisao;
    supervisao.Pronto("gravando " + std::to_string(cameras.size()) + " camera(s)");
    int travada = -1;
    auto proximaVigia = std::chrono::steady_clock::now();
    while (!SinalRecebido()) {
        if (std::chrono::steady_clock::now() >= proximaVigia) {
            const int agora = supervisao.Vigiar(vigias);
            if (agora >= 0 && agora != travada)
                EscreverLinha(LinhaDeEstado("erro", agora + 1, "camera " + cameras[agora]->Rotulo() +
                                                                   " travada: sem resposta ha " +
                                                                   std::to_string(vigias[agora]->Parado().count() / 1000) + " s"));
            travada = agora;
            proximaVigia += supervisao.Intervalo();
        }
        std::this_thread::sleep_for(100ms);
    }

    supervisao.Parando();
    for (auto& gravador : gravadores) gravador->parar = true;
    std::unique_lock<std::mutex> espera(trava);
    if (!fim.wait_for(espera, kPrazoDeParada, [&] { return terminadas == threads.size(); })) {
        // Someone is blocked inside the video library and cannot be joined.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    espera.unlock();
    for (auto& t : threads) t.join();
    // The cameras' files are finished: the HTTP side goes last, its clients
    // cut short. One that takes nothing would hold the stop until the write
    // time limit; nothing is left to lose then, and the process ends anyway.
    if (servidor && !servidor->Parar(kPrazoDoServidorWeb)) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    servidor.reset();
    return 0;
}
