/*
 * Support code for the tests. Destructors undo what the helpers set up: temporary folders, working
 * directories, the TZ variable and a size-limited tmpfs in a mount namespace of its own. Processo
 * starts a program with its stdout and stderr on pipes and waits on it against a deadline.
 * GerarClipe and Transmissao use ffmpeg to make a test clip and to serve it over HTTP as MPEG-TS.
 * Sondar demuxes and decodes a file to report its first stream's shape and timestamps. The path
 * builders produce the output/video|foto/CamN/year/month/day/hour/MM layout the tests look for on
 * disk.
 */
#include "Apoio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace apoio {

PastaTemporaria::PastaTemporaria()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the template must live in a writable
    // buffer and is read back afterwards.
    std::string modelo = (fs::temp_directory_path() / "corvane-XXXXXX").string();
    if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp");
    caminho_ = modelo;
}

PastaTemporaria::~PastaTemporaria()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code erro;
    fs::remove_all(caminho_, erro);
}

// The previous directory is captured before the change, so the destructor can return to it.
DentroDaPasta::DentroDaPasta(const fs::path& pasta) : anterior_(fs::current_path())
{
    fs::current_path(pasta);
}

DentroDaPasta::~DentroDaPasta()
{
    std::error_code erro;
    fs::current_path(anterior_, erro);
}

Processo::Processo(const std::vector<std::string>& argumentos, const fs::path& pasta,
                   const std::vector<std::string>& ambiente)
    : inicio_(std::chrono::steady_clock::now())
{
    int saida[2], erro[2];
    // O_CLOEXEC keeps the raw pipe ends out of the child; only the copies made by dup2 onto
    // descriptors 1 and 2 survive there, because dup2 clears the flag.
    if (pipe2(saida, O_CLOEXEC) != 0 || pipe2(erro, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    // The child reads end-of-file on stdin instead of sharing the test's input.
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&acoes, saida[1], 1);
    posix_spawn_file_actions_adddup2(&acoes, erro[1], 2);
    // An empty path leaves the child in the current directory.
    if (!pasta.empty()) posix_spawn_file_actions_addchdir_np(&acoes, pasta.c_str());

    // The child sees this process's environment, with ambiente's NAME=VALUE
    // entries added or replacing; "NAME=" alone removes NAME.
    std::map<std::string, std::string> variaveis;
    // Entries are keyed by name, so the child's environment comes out sorted by name and holds one
    // entry per name.
    for (char** e = environ; *e; ++e) {
        const std::string par = *e;
        const auto igual = par.find('=');
        variaveis[par.substr(0, igual)] = par;
    }
    for (const auto& par : ambiente) {
        const auto igual = par.find('=');
        // "TZ=" has '=' as its last character and removes TZ, while "TZ=UTC" replaces it. A text
        // without '=' gives npos, and npos plus one wraps to zero, so only an empty text takes the
        // erase branch.
        if (igual + 1 == par.size())
            variaveis.erase(par.substr(0, igual));
        else
            variaveis[par.substr(0, igual)] = par;
    }
    std::vector<std::string> textos;
    for (auto& [nome, par] : variaveis) textos.push_back(par);
    std::vector<char*> env, argv;
    for (auto& t : textos) env.push_back(t.data());
    env.push_back(nullptr);
    // posix_spawnp takes non-const char pointers, so the arguments are copied into strings this
    // function owns.
    std::vector<std::string> copia = argumentos;
    for (auto& a : copia) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int r = posix_spawnp(&pid_, argv[0], &acoes, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&acoes);
    // With the parent's write ends closed, reads see end-of-file once the child and anything it
    // passed the pipes to have exited.
    close(saida[1]);
    close(erro[1]);
    saida_ = saida[0];
    erro_ = erro[0];
    if (r != 0) {
        pid_ = -1;
        throw std::runtime_error("nao foi possivel iniciar " + argumentos[0]);
    }
}

Processo::~Processo()
{
    // Esperar sets pid_ to -1 after reaping, so a child already waited for is not signalled here.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (saida_ >= 0) close(saida_);
    if (erro_ >= 0) close(erro_);
}

void Processo::Sinal(int sinal) const
{
    if (pid_ > 0) kill(pid_, sinal);
}

// Returns the next stdout line without its newline. On timeout, end-of-file or a read error it
// returns an empty string, which looks the same as an empty line. Bytes after that line stay in
// lido_ for the next call or for Esperar.
std::string Processo::LerLinha(std::chrono::milliseconds limite)
{
    const auto prazo = std::chrono::steady_clock::now() + limite;
    char bloco[256];
    for (;;) {
        const auto fim = lido_.find('\n');
        if (fim != std::string::npos) {
            std::string linha = lido_.substr(0, fim);
            lido_.erase(0, fim + 1);
            return linha;
        }
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            prazo - std::chrono::steady_clock::now());
        // The remaining time is truncated to milliseconds, so less than 1 ms left counts as
        // expired.
        if (resta.count() <= 0) return {};
        pollfd fd{saida_, POLLIN, 0};
        // A timeout or an interrupted poll loops back, and the next pass recomputes what is left
        // of the deadline.
        if (poll(&fd, 1, static_cast<int>(resta.count())) <= 0) continue;
        const ssize_t n = read(saida_, bloco, sizeof bloco);
        if (n <= 0) return {};
        lido_.append(bloco, static_cast<size_t>(n));
    }
}

// The deadline counts from the process's start, not from this call. Whatever LerLinha buffered but
// did not return opens the captured stdout.
Resultado Processo::Esperar(std::chrono::milliseconds limite)
{
    Resultado r;
    r.saida = std::move(lido_);
    const auto prazo = inicio_ + limite;
    char bloco[4096];
    bool abertos[2] = {true, true};
    int status = 0;
    bool terminou = false;
    while (true) {
        if (!terminou && waitpid(pid_, &status, WNOHANG) == pid_) terminou = true;
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            prazo - std::chrono::steady_clock::now());
        if (!terminou && resta.count() <= 0) {
            r.expirou = true;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            terminou = true;
        }
        if (terminou && !abertos[0] && !abertos[1]) break;
        pollfd fds[2] = {{saida_, POLLIN, 0}, {erro_, POLLIN, 0}};
        for (int i = 0; i < 2; ++i)
            if (!abertos[i]) fds[i].fd = -1;
        // poll skips entries whose fd is -1, so a pipe already at end-of-file is no longer
        // watched. It waits 20 ms while the child runs, so an exit is noticed soon, and 200 ms
        // once only the pipes remain.
        poll(fds, 2, terminou ? 200 : 20);
        for (int i = 0; i < 2; ++i) {
            // POLLHUP alone still leads to a read, and that read returns 0 and marks the pipe
            // closed.
            if (!abertos[i] || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[i].fd, bloco, sizeof bloco);
            if (n <= 0)
                abertos[i] = false;
            else
                (i == 0 ? r.saida : r.erro).append(bloco, static_cast<size_t>(n));
        }
        // A grandchild that keeps the pipes open must not hold us forever.
        if (terminou && std::chrono::steady_clock::now() > prazo + std::chrono::seconds(2)) break;
    }
    // The child is reaped, so the destructor must not kill a pid the system may reuse.
    pid_ = -1;
    r.segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio_).count();
    // A signal death is reported the way shells do it: a timeout's SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Resultado Rodar(const std::vector<std::string>& argumentos, const fs::path& pasta,
                std::chrono::milliseconds limite, const std::vector<std::string>& ambiente)
{
    Processo p(argumentos, pasta, ambiente);
    return p.Esperar(limite);
}

std::string Programa()
{
    return CORVANE_PROGRAMA;
}

std::string ProgramaDoServico()
{
    return CORVANE_SERVICO;
}

fs::path GerarClipe(const fs::path& pasta, const std::string& nome, int largura, int altura,
                    int quadros, int fps)
{
    const fs::path arquivo = pasta / nome;
    // -g equal to fps puts a keyframe every second: at 25 fps, one every 25 frames. If ffmpeg
    // fails, its stderr goes into the exception.
    const auto r = Rodar({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=" + std::to_string(largura) + "x" + std::to_string(altura) +
                              ":rate=" + std::to_string(fps),
                          "-frames:v", std::to_string(quadros), "-c:v", "libx264", "-preset",
                          "ultrafast", "-g", std::to_string(fps), "-pix_fmt", "yuv420p", arquivo.string()},
                         {}, std::chrono::seconds(120));
    if (r.status != 0) throw std::runtime_error("ffmpeg falhou: " + r.erro);
    return arquivo;
}

fs::path ClipeCompartilhado(const std::string& nome, int largura, int altura, int quadros, int fps)
{
    // One folder per test process, removed at exit. Clips are reused by name alone, so a later
    // call with the same name but another size or length gets the first clip.
    static PastaTemporaria pasta;
    const fs::path arquivo = pasta.Caminho() / nome;
    if (!fs::exists(arquivo)) GerarClipe(pasta.Caminho(), nome, largura, altura, quadros, fps);
    return arquivo;
}

int PortaLivre()
{
    // Binding port 0 lets the kernel choose an unused port. The socket is then closed and only the
    // number is returned, for ffmpeg to listen on.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco);
    socklen_t tamanho = sizeof endereco;
    getsockname(s, reinterpret_cast<sockaddr*>(&endereco), &tamanho);
    close(s);
    return ntohs(endereco.sin_port);
}

namespace {

bool Escutando(int porta)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string linha;
    char procura[32];
    // /proc/net/tcp shows the local port as four hex digits, an all-zero remote address and state
    // 0A (LISTEN). Port 8080 is searched as ":1F90 00000000:0000 0A".
    std::snprintf(procura, sizeof procura, ":%04X 00000000:0000 0A", porta);
    while (std::getline(tcp, linha))
        if (linha.find(procura) != std::string::npos) return true;
    return false;
}

}  // namespace

// endereco_ is built from porta_ and passed to processo_, so these members must be declared in
// that order. -re sends at the clip's rate, -stream_loop -1 repeats it, -t stops after segundos,
// and -listen 1 makes ffmpeg the HTTP server.
Transmissao::Transmissao(const fs::path& clipe, int segundos, int porta)
    : porta_(porta ? porta : PortaLivre()),
      endereco_("http://127.0.0.1:" + std::to_string(porta_) + "/cam.ts"),
      processo_({"ffmpeg", "-v", "quiet", "-re", "-stream_loop", "-1", "-i", clipe.string(), "-t",
                 std::to_string(segundos), "-c", "copy", "-f", "mpegts", "-listen", "1", endereco_})
{
    // Waits at most 100 × 50 ms = 5 s and returns even if the port never starts listening.
    for (int i = 0; i < 100 && !Escutando(porta_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Destroying processo_ kills ffmpeg if it is still running.
Transmissao::~Transmissao() = default;

InfoVideo Sondar(const fs::path& arquivo)
{
    InfoVideo info;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, arquivo.c_str(), nullptr, nullptr) < 0) return info;
    // The guard holds the address of ctx, so avformat_close_input runs on every early return
    // below.
    std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> fecharCtx(&ctx, avformat_close_input);
    if (avformat_find_stream_info(ctx, nullptr) < 0) return info;
    // aberto is true only once stream info was found. After that only stream 0 is examined, and
    // only it is decoded.
    info.aberto = true;
    info.formato = ctx->iformat->name;
    info.fluxos = static_cast<int>(ctx->nb_streams);
    if (ctx->nb_streams < 1) return info;
    AVStream* fluxo = ctx->streams[0];
    const AVCodecParameters* par = fluxo->codecpar;
    info.codec = avcodec_get_name(par->codec_id);
    info.largura = par->width;
    info.altura = par->height;
    info.mediaNum = fluxo->avg_frame_rate.num;
    info.mediaDen = fluxo->avg_frame_rate.den;
    info.realNum = fluxo->r_frame_rate.num;
    info.realDen = fluxo->r_frame_rate.den;
    info.extradata = par->extradata_size > 0;
    if (ctx->duration > 0) info.duracao = static_cast<double>(ctx->duration) / AV_TIME_BASE;

    const AVCodec* decodificador = avcodec_find_decoder(par->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(decodificador);
    std::unique_ptr<AVCodecContext*, void (*)(AVCodecContext**)> fecharDec(&dec, avcodec_free_context);
    avcodec_parameters_to_context(dec, par);
    dec->thread_count = 1;
    if (avcodec_open2(dec, decodificador, nullptr) < 0) return info;
    AVPacket* pacote = av_packet_alloc();
    AVFrame* quadro = av_frame_alloc();
    // Timestamps are rescaled to 1/20 s with rounding: pts 3600 in 1/90000 is 0.04 s, 0.8 units,
    // stored as 1.
    const AVRational vinte{1, 20};
    auto receber = [&] {
        int r;
        while ((r = avcodec_receive_frame(dec, quadro)) >= 0) {
            ++info.quadrosDecodificados;
            info.ptsQuadros.push_back(av_rescale_q(quadro->best_effort_timestamp, fluxo->time_base, vinte));
            if (quadro->decode_error_flags || (quadro->flags & AV_FRAME_FLAG_CORRUPT))
                ++info.errosDeDecodificacao;
            av_frame_unref(quadro);
        }
    };
    while (av_read_frame(ctx, pacote) >= 0) {
        if (pacote->stream_index == 0) {
            // Only the first packet is checked for an SPS.
            if (info.pacotes == 0) {
                // Annex B start code followed by NAL type 7, anywhere in the
                // packet; length-prefixed NAL units are walked one by one.
                const uint8_t* d = pacote->data;
                const int n = pacote->size;
                for (int i = 0; i + 3 < n; ++i)
                    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1f) == 7)
                        info.spsNoPrimeiroPacote = true;
                // Extradata that starts with 1 means length-prefixed NAL units. The start-code
                // scan is then discarded, and 4-byte big-endian lengths are followed from unit to
                // unit.
                if (info.extradata && par->extradata[0] == 1) {
                    info.spsNoPrimeiroPacote = false;
                    for (int i = 0; i + 4 < n;) {
                        const int tamanho = (d[i] << 24) | (d[i + 1] << 16) | (d[i + 2] << 8) | d[i + 3];
                        if ((d[i + 4] & 0x1f) == 7) info.spsNoPrimeiroPacote = true;
                        i += 4 + tamanho;
                    }
                }
            }
            ++info.pacotes;
            info.pts.push_back(av_rescale_q(pacote->pts, fluxo->time_base, vinte));
            info.duracoes.push_back(av_rescale_q(pacote->duration, fluxo->time_base, vinte));
            if (avcodec_send_packet(dec, pacote) < 0) ++info.errosDeDecodificacao;
            // Every frame the decoder can give after this packet is taken at once.
            receber();
        }
        av_packet_unref(pacote);
    }
    // The null packet flushes the decoder, so the frames it still holds are counted too.
    avcodec_send_packet(dec, nullptr);
    receber();
    av_frame_free(&quadro);
    av_packet_free(&pacote);
    return info;
}

uintmax_t Bytes(const fs::path& pasta)
{
    uintmax_t total = 0;
    std::error_code erro;
    for (const auto& arquivo : Arquivos(pasta)) {
        // A file that vanishes between the listing and the size check is skipped instead of
        // throwing.
        const uintmax_t tamanho = fs::file_size(arquivo, erro);
        if (!erro) total += tamanho;
    }
    return total;
}

bool EsperarAte(const std::function<bool()>& condicao, std::chrono::milliseconds limite)
{
    const auto prazo = std::chrono::steady_clock::now() + limite;
    for (;;) {
        // The condition is checked at least once, even with a zero limit, and then every 50 ms
        // until the deadline.
        if (condicao()) return true;
        if (std::chrono::steady_clock::now() >= prazo) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string PastaDaCamera(int camera, bool video)
{
    return std::string(video ? "output/video/Cam" : "output/foto/Cam") + std::to_string(camera);
}

std::string PastaDaHora(int camera, const std::tm& hora, bool video)
{
    return PastaDaCamera(camera, video) + "/" + std::to_string(hora.tm_year + 1900) + "/" +
           std::to_string(hora.tm_mon + 1) + "/" + std::to_string(hora.tm_mday) + "/" +
           std::to_string(hora.tm_hour);
}

std::string CaminhoDoMinuto(int camera, const std::tm& hora, bool video)
{
    // Only the minute is zero-padded: tm_hour 7 and tm_min 5 give ".../7/05", while month, day and
    // hour stay unpadded.
    return PastaDaHora(camera, hora, video) + "/" + (hora.tm_min < 10 ? "0" : "") + std::to_string(hora.tm_min);
}

std::tm HoraLocal(std::time_t t)
{
    std::tm hora{};
    localtime_r(&t, &hora);
    return hora;
}

std::time_t InstanteLocal(int ano, int mes, int dia, int hora, int minuto)
{
    std::tm h{};
    h.tm_year = ano - 1900;
    h.tm_mon = mes - 1;
    h.tm_mday = dia;
    h.tm_hour = hora;
    h.tm_min = minuto;
    // -1 lets mktime decide from the time zone whether daylight saving applies. mktime returns -1
    // if the time cannot be represented.
    h.tm_isdst = -1;
    return std::mktime(&h);
}

std::vector<fs::path> Arquivos(const fs::path& pasta)
{
    std::vector<fs::path> lista;
    if (!fs::exists(pasta)) return lista;
    for (const auto& e : fs::recursive_directory_iterator(pasta))
        if (!e.is_directory()) lista.push_back(e.path());
    // Sorted, so tests compare listings independently of the order the directory returns them in.
    std::sort(lista.begin(), lista.end());
    return lista;
}

std::string CaminhoGravado(bool foto, int camera, std::time_t instante, const std::string& extensao,
                           int sufixo)
{
    // A positive sufixo is inserted before the extension: sufixo 2 with "mp4" gives
    // ".../05-2.mp4". foto chooses the foto tree instead of video.
    return CaminhoDoMinuto(camera, HoraLocal(instante), !foto) + (sufixo > 0 ? "-" + std::to_string(sufixo) : "") +
           "." + extensao;
}

FusoHorario::FusoHorario(const char* tz)
{
    if (const char* atual = std::getenv("TZ")) {
        tinha_ = true;
        anterior_ = atual;
    }
    // TZ belongs to the whole process, and tzset makes localtime_r and mktime use the new zone
    // until the destructor restores or removes it.
    setenv("TZ", tz, 1);
    tzset();
}

FusoHorario::~FusoHorario()
{
    if (tinha_)
        setenv("TZ", anterior_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

void CriarArquivo(const fs::path& arquivo, std::size_t bytes, std::time_t modificado)
{
    fs::create_directories(arquivo.parent_path());
    std::ofstream(arquivo, std::ios::binary) << std::string(bytes, 'x');
    const struct timespec tempos[2] = {{modificado, 0}, {modificado, 0}};
    if (::utimensat(AT_FDCWD, arquivo.c_str(), tempos, 0) != 0)
        throw std::runtime_error("utimensat " + arquivo.string());
}

DiscoPequeno::DiscoPequeno(int megabytes) : ponto_(pasta_.Caminho() / "disco")
{
    fs::create_directory(ponto_);
    // Without root, or when a step fails, motivo_ holds the reason and montado_ stays false.
    if (::geteuid() != 0) {
        motivo_ = "a tmpfs needs root";
        return;
    }
    // Mounts made from here on stay in this process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        motivo_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
        return;
    }
    const std::string opcoes = "size=" + std::to_string(megabytes) + "m,mode=0755";
    if (::mount("tmpfs", ponto_.c_str(), "tmpfs", 0, opcoes.c_str()) != 0) {
        motivo_ = std::string("mount tmpfs: ") + std::strerror(errno);
        return;
    }
    montado_ = true;
}

DiscoPequeno::~DiscoPequeno()
{
    // MNT_DETACH unmounts lazily, so files still open on the tmpfs do not make this fail.
    if (montado_) ::umount2(ponto_.c_str(), MNT_DETACH);
}

bool DiscoPequeno::SomenteLeitura(bool somenteLeitura)
{
    const unsigned long opcoes = MS_REMOUNT | (somenteLeitura ? MS_RDONLY : 0);
    // Returns false when nothing is mounted or the remount fails.
    return montado_ && ::mount(nullptr, ponto_.c_str(), nullptr, opcoes, nullptr) == 0;
}

std::uintmax_t DiscoPequeno::Livre() const
{
    struct statvfs info;
    if (::statvfs(ponto_.c_str(), &info) != 0) throw std::runtime_error("statvfs");
    // f_bavail counts the blocks available to unprivileged writers, and multiplying by f_frsize
    // gives bytes.
    return std::uintmax_t{info.f_bavail} * info.f_frsize;
}

std::uintmax_t DiscoPequeno::Total() const
{
    struct statvfs info;
    if (::statvfs(ponto_.c_str(), &info) != 0) throw std::runtime_error("statvfs");
    return std::uintmax_t{info.f_blocks} * info.f_frsize;
}

}  // namespace apoio
