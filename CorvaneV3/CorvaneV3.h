// The recorder: one record holding the settings and shared state of a run,
// and one member operation per stage of the work.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

struct AVCodec;
struct ParametrosDoEscritor;
class Destino;
class Previa;

class CorvaneV3 {
public:
    // Settings, in the order the command line and the record define them.
    int32_t altura = 0;
    int32_t largura = 0;
    int32_t taxaDeBits = 0;
    int32_t textoX = 10;
    int32_t textoY = -1;
    bool mostrarPrevia = false;
    std::string legenda;
    std::string extensao;
    std::vector<std::string> fontes;
    int32_t espacoLinha = -1;
    int32_t topoFaixa = -1;
    float escalaLegenda = -1.0f;
    float escalaDataHora = -1.0f;
    const AVCodec* codificador = nullptr;
    int32_t fpsNumerador = 20;
    int32_t fpsDenominador = 1;
    std::array<uint8_t, 3> corFaixa{0, 0, 0};
    std::vector<cv::VideoCapture> capturas;

    // Length of one recording cycle. Tests shorten it.
    std::chrono::milliseconds duracaoCiclo{60000};
    // Set to end every cycle early, as if its time were up.
    std::atomic<bool> parar{false};

    CorvaneV3();
    ~CorvaneV3();
    CorvaneV3(const CorvaneV3&) = delete;
    CorvaneV3& operator=(const CorvaneV3&) = delete;

    // Runs one whole recording. Throws cv::Exception when a source does not
    // open, and std::invalid_argument when the settings cannot be encoded.
    void Executar();

    // Checks that the encoder and the container accept the settings.
    void ValidarConfiguracao() const;
    // What a video writer takes from the settings.
    ParametrosDoEscritor ParametrosDeGravacao() const;

    void AbrirCameras();
    void IniciarGravacoes();
    void GravarCamera(int indice);
    void SalvarFoto(int indice, cv::Mat quadro);

    std::string MontarCaminho(int indice, bool video);
    // The same for the minute of a given local time.
    std::string MontarCaminho(int indice, bool video, const std::tm& hora);

    void DesenharFaixa(cv::Mat quadro);
    void EscreverTexto(cv::Mat quadro);
    // The same with the date and time of a given local time.
    void EscreverTexto(cv::Mat quadro, const std::tm& hora);

    // One camera's recording loop: reads capturas[indice] until destino ends
    // it; every frame read is drawn on, shown and handed to destino. (The
    // continuous service has its own, on its own capture: CameraContinua.)
    void LacoDeGravacao(int indice, Destino& destino);

    // Closes every capture object.
    void Liberar();

private:
    void CicloDeGravacao(int indice);
    int EsperarTecla(int indice, const cv::Mat& quadro);

public:
    // Opens a network source again after it stopped delivering, taking at
    // most limite; returns whether it opened.
    bool Reconectar(int indice, std::chrono::milliseconds limite);
    // A stop asked for through parar or by a signal.
    bool ParadaPedida() const;

private:

    void CalcularGeometria(int linhas);

    std::once_flag geometria_;
    // legenda as the overlay font can draw it, set with the geometry.
    std::string legendaDesenhavel_;
    Previa* previa_ = nullptr;  // set by IniciarGravacoes for the length of the run
};
