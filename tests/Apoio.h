// What the tests share: temporary folders, real processes, generated clips,
// live streams on 127.0.0.1 and decoding of the files written.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace apoio {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class PastaTemporaria {
public:
    PastaTemporaria();
    ~PastaTemporaria();
    PastaTemporaria(const PastaTemporaria&) = delete;
    PastaTemporaria& operator=(const PastaTemporaria&) = delete;
    const fs::path& Caminho() const { return caminho_; }

private:
    fs::path caminho_;
};

// Makes the process's working folder a temporary one for the length of a test.
class DentroDaPasta {
public:
    explicit DentroDaPasta(const fs::path& pasta);
    ~DentroDaPasta();

private:
    fs::path anterior_;
};

struct Resultado {
    int status = -1;     // exit status, or 128 + signal
    bool expirou = false;
    std::string saida;
    std::string erro;
    double segundos = 0;
};

// A child process; its standard output and error are collected.
class Processo {
public:
    Processo(const std::vector<std::string>& argumentos, const fs::path& pasta = {},
             const std::vector<std::string>& ambiente = {});
    ~Processo();
    Processo(const Processo&) = delete;
    Processo& operator=(const Processo&) = delete;

    pid_t Pid() const { return pid_; }
    void Sinal(int sinal) const;
    // Reads one line of the child's standard output, waiting at most limite;
    // empty when none came.
    std::string LerLinha(std::chrono::milliseconds limite);
    // Time since the process started.
    std::chrono::milliseconds Decorrido() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio_);
    }
    // Waits until limite after the start; kills the process when it is still
    // running then.
    Resultado Esperar(std::chrono::milliseconds limite);

private:
    pid_t pid_ = -1;
    int saida_ = -1;
    int erro_ = -1;
    std::string lido_;  // standard output already read by LerLinha
    std::chrono::steady_clock::time_point inicio_;
};

Resultado Rodar(const std::vector<std::string>& argumentos, const fs::path& pasta = {},
                std::chrono::milliseconds limite = std::chrono::seconds(30),
                const std::vector<std::string>& ambiente = {});

// Path of the built recorder program, and of the continuous service.
std::string Programa();
std::string ProgramaDoServico();

// Generates an H.264 test-pattern clip with ffmpeg.
fs::path GerarClipe(const fs::path& pasta, const std::string& nome, int largura, int altura,
                    int quadros, int fps = 25);

// A clip generated once per test process and shared by its cases.
fs::path ClipeCompartilhado(const std::string& nome, int largura, int altura, int quadros, int fps = 25);

// A live MPEG-TS stream, served once on 127.0.0.1 by ffmpeg at the clip's
// real rate, looping the clip without re-encoding it.
class Transmissao {
public:
    Transmissao(const fs::path& clipe, int segundos, int porta = 0);
    ~Transmissao();
    const std::string& Endereco() const { return endereco_; }
    pid_t Pid() const { return processo_.Pid(); }
    int Porta() const { return porta_; }

private:
    int porta_;
    std::string endereco_;
    Processo processo_;
};

// A free TCP port on 127.0.0.1.
int PortaLivre();

// What decoding a written file shows.
struct InfoVideo {
    bool aberto = false;
    std::string formato;        // container name
    std::string codec;          // "h264"
    int largura = 0, altura = 0;
    int fluxos = 0;
    int mediaNum = 0, mediaDen = 0;  // average frame rate
    int realNum = 0, realDen = 0;    // real frame rate
    int64_t pacotes = 0;
    int64_t quadrosDecodificados = 0;
    int errosDeDecodificacao = 0;
    std::vector<int64_t> pts;        // in 1/20 s, in packet order
    std::vector<int64_t> ptsQuadros; // decoded frames' times in 1/20 s, in display order
    std::vector<int64_t> duracoes;   // in 1/20 s
    bool extradata = false;
    bool spsNoPrimeiroPacote = false;  // an SPS NAL unit inside the first packet
    double duracao = 0;                // seconds
};

InfoVideo Sondar(const fs::path& arquivo);

// Files under pasta, recursively, sorted.
std::vector<fs::path> Arquivos(const fs::path& pasta);

// Bytes of the files under pasta, recursively.
uintmax_t Bytes(const fs::path& pasta);

// Checks condicao every 50 ms until it holds or limite has passed; returns
// whether it held.
bool EsperarAte(const std::function<bool()>& condicao, std::chrono::milliseconds limite);

// The recorder's output tree: the folder of one camera
// (output/video/Cam<i>, or output/foto/Cam<i> for photos), the folder of one
// hour in it (.../<year>/<month>/<day>/<hour>, no leading zeros) and the
// stem of one minute's file (.../<hour>/<minute>, two digits).
std::string PastaDaCamera(int camera, bool video = true);
std::string PastaDaHora(int camera, const std::tm& hora, bool video = true);
std::string CaminhoDoMinuto(int camera, const std::tm& hora, bool video = true);

// Local broken-down time of t, and the instant of a local date and time.
std::tm HoraLocal(std::time_t t);
std::time_t InstanteLocal(int ano, int mes, int dia, int hora, int minuto);

// The name the recorder gives the file of a camera and minute, relative to
// its working folder: output/<video|foto>/Cam<i>/<y>/<m>/<d>/<h>/<mm>[-k].<ext>.
std::string CaminhoGravado(bool foto, int camera, std::time_t instante, const std::string& extensao,
                           int sufixo = 0);

// Sets the time zone (TZ) for the life of the object.
class FusoHorario {
public:
    explicit FusoHorario(const char* tz);
    ~FusoHorario();
    FusoHorario(const FusoHorario&) = delete;
    FusoHorario& operator=(const FusoHorario&) = delete;

private:
    bool tinha_ = false;
    std::string anterior_;
};

// Writes a file of `bytes` bytes, creating its folders, and sets its
// modification time.
void CriarArquivo(const fs::path& arquivo, std::size_t bytes, std::time_t modificado);

// A small file system for the test: a tmpfs of `megabytes` MiB mounted at a
// fresh temporary folder, inside a mount namespace of this process's own
// (nothing outside sees it), unmounted at the end. Needs root; Montado()
// tells whether it worked and Motivo() why not.
class DiscoPequeno {
public:
    explicit DiscoPequeno(int megabytes);
    ~DiscoPequeno();
    DiscoPequeno(const DiscoPequeno&) = delete;
    DiscoPequeno& operator=(const DiscoPequeno&) = delete;

    bool Montado() const { return montado_; }
    const std::string& Motivo() const { return motivo_; }
    const fs::path& Caminho() const { return ponto_; }
    // Mounts it again read-only, or read-write.
    bool SomenteLeitura(bool somenteLeitura);
    // Bytes available (as statvfs's f_bavail counts them) and in all.
    std::uintmax_t Livre() const;
    std::uintmax_t Total() const;

private:
    PastaTemporaria pasta_;
    fs::path ponto_;
    bool montado_ = false;
    std::string motivo_;
};

}  // namespace apoio
