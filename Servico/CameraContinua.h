// One camera of the continuous service, on its own thread: reads its source
// (Captura), keeps the frames in YUV, draws the band on them and records
// without end into one file per minute of local time, cut so that no frame
// falls between two files (a camera recorded by copy: its packets as they
// come, each file from a key frame); when the camera does not open or stops
// delivering, it is tried again on its own (Reconexao), with a pause that
// grows with the outage, while the other cameras go on.
#pragma once

#include "Captura.h"
#include "EscritorVideo.h"
#include "EstadoDaCamera.h"
#include "FaixaDaCamera.h"
#include "Finalizador.h"
#include "Reconexao.h"
#include "RelogioDaCamera.h"
#include "Relogio.h"
#include "Supervisao.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

class CorvaneV3;

class CameraContinua {
public:
    // What the camera tells the rest of the service, from its own thread or
    // its finishing thread.
    struct Avisos {
        // About to be written, under this name or with a suffix (-1, -2, ...):
        // not to be removed. Told before the file is created.
        std::function<void(const std::string& arquivo)> arquivoAberto;
        // Finished or given up, and released: one for each arquivoAberto,
        // with the name the file took.
        std::function<void(const std::string& arquivo)> arquivoFechado;
        // A write failed for lack of space, at that instant.
        std::function<void(std::chrono::steady_clock::time_point)> discoCheio;
        // A file that was on the disk is done with (finished or given up,
        // from the camera's thread): its name, and the instants of its first
        // frame and of the end of its last one.
        std::function<void(const std::string& arquivo, EstadoDaCamera::Instante inicio,
                           EstadoDaCamera::Instante fim)>
            gravacaoTerminada;
    };

    // gravador holds the settings shared by the cameras (the names of the
    // files, the stop); relogio, the clocks the camera reads and sleeps on;
    // nome, what the camera is called in the state seen from outside (empty:
    // Cam<indice>) and, when it is not that, in its lines.
    CameraContinua(CorvaneV3& gravador, int indice, std::unique_ptr<Captura> captura,
                   const ParametrosDoEscritor& parametros, std::chrono::seconds primeiraPausa, bool registro,
                   Avisos avisos, const Relogio& relogio = Relogio::DoSistema(), std::string nome = {});

    // The thread's body: records until the service stops, then finishes the
    // file under way. Never throws.
    void Gravar();

    const Vigia& Atividade() const { return vigia_; }
    // How its lines call it: "0", or "0 (Portao)" for a camera named so.
    const std::string& Rotulo() const { return rotulo_; }

    // A copy of the camera's state; any thread.
    EstadoDaCamera Estado() const;

    // A copy of the camera's next frame (BGR, at the camera's own size, with
    // its band), converted by the camera's thread only when asked; empty when
    // none comes within limite. Any thread.
    cv::Mat ProximoQuadro(std::chrono::milliseconds limite);

    using Monotonico = Relogio::Monotonico;

private:
    // Reads and records until the service stops; throws what went wrong.
    void Ler();
    // After a read that gave no frame: the camera may be lost, and its source
    // tried again.
    void SemQuadro(Monotonico::duration silencio);
    void Tentar();
    void Receber(const Captura::Lido& lido, Monotonico::time_point quando);
    // The band drawn on the frame scaled to the recorded size, sent to the
    // file.
    void Escrever(const AVFrame& quadro, Monotonico::time_point feito);
    // The packet, copied to the file (CameraContinuaCopia.cpp).
    void Escrever(const AVPacket& pacote, Monotonico::time_point feito);
    // By copy, the frame asked for by ProximoQuadro: the last key frame,
    // decoded alone.
    void Fotografar();
    // A frame or packet made at feito is in the file.
    void Gravado(Monotonico::time_point feito);
    // The minute of the local time the frame was read at.
    long long Minuto() const;
    // The frame asked for by ProximoQuadro, converted to BGR.
    void Copiar(const AVFrame& quadro);
    // The local time of the frame read now; the band's text follows it.
    void AtualizarHora();
    // A file for frames of that size, or by copy for the stream fluxo.
    bool AbrirArquivo(cv::Size tamanho, const AVCodecParameters* fluxo, Monotonico::time_point feito);
    void FecharArquivo(bool falhou = false);
    void FalhaDeGravacao(const std::exception& falha);
    void Relatar(const std::string& status, const std::string& texto);
    void Registrar(const std::string& texto) const;
    void Cochilar(std::chrono::milliseconds tempo);
    bool Parada() const;

    CorvaneV3& gravador_;
    const int indice_;
    const std::unique_ptr<Captura> captura_;
    const std::string nome_;
    const std::string rotulo_;  // in its lines: "0", or "0 (Portao)"
    const ParametrosDoEscritor parametros_;
    const std::chrono::milliseconds primeiraPausa_;
    const bool registro_;
    const Avisos avisos_;
    const Relogio& relogio_;
    Vigia vigia_;

    // The frames: their instants, the local time they are read at (taken
    // once a second), the band, and the picture sent to the encoder.
    RelogioDaCamera relogioDaCamera_;
    std::time_t segundo_ = -1;
    std::tm hora_{};
    FaixaDaCamera faixa_;
    Possuido<SwsContext, sws_freeContext> escalador_;
    Possuido<AVFrame, av_frame_free> gravado_;
    Monotonico::time_point ultimoQuadro_;

    // The file being written, the minute it holds and the one being finished.
    std::unique_ptr<EscritorVideo> escritor_;
    long long minuto_ = -1;
    bool anunciado_ = false;  // the file is on the disk
    Monotonico::time_point proximoArquivo_{};  // after a failed file, not before this
    bool falhaRelatada_ = false;
    Finalizador finalizador_;

    // Records a frame in the state seen from outside.
    void Contar(Monotonico::time_point feito, bool gravado);
    // The wall-clock instant of a frame made at feito; NoArquivo, of a frame
    // of the file being written, on the file's own clock (where its first
    // frame stands on the wall clock, plus the monotonic time since).
    EstadoDaCamera::Instante NoRelogio(Monotonico::time_point feito) const;
    EstadoDaCamera::Instante NoArquivo(Monotonico::time_point feito) const;

    // A frame asked for by another thread (ProximoQuadro).
    std::atomic<bool> quadroPedido_{false};
    std::mutex quadroMutex_;
    std::condition_variable quadroPronto_;
    cv::Mat quadroCopiado_;
    uint64_t quadrosCopiados_ = 0;
    Possuido<SwsContext, sws_freeContext> conversor_;
    Possuido<AVPacket, av_packet_free> ultimaChave_;  // by copy

    // What other threads see (Estado), under its lock.
    mutable std::mutex estadoMutex_;
    EstadoDaCamera estado_;
    // The frame rate's window: frames counted since its start.
    Monotonico::time_point inicioDaJanela_{};
    int quadrosNaJanela_ = 0;
    // The file being written: where its first frame stands on the wall
    // clock, and the end of its last one.
    Monotonico::time_point inicioDoArquivo_{};
    EstadoDaCamera::Instante inicioNoRelogio_{};
    EstadoDaCamera::Instante fimDoArquivo_{};
    Monotonico::time_point anterior_{};  // the last frame recorded
    bool jaGravou_ = false;  // a frame was recorded since the service started

    // When the camera is lost and tried again; whether its loss was told.
    Reconexao reconexao_;
    bool perdaRelatada_ = false;
};
