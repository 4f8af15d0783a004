// The HTTP side's answers of a camera now: its file followed live, and a
// still of its latest frame.
#include "ServidorWebEstado.h"

#include "AoVivo.h"
#include "Gravacoes.h"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace web;

// Sends the file from offset enviado onwards as it grows, checking its size each round. It returns
// true after ending the answer, once the camera's current file is no longer arquivo and this one
// has not grown for kFimDoArquivo. It returns false on a failed fstat, read or write, or when the
// service stops.
bool ServidorWeb::Estado::Seguir(int fd, uint64_t enviado, int camera, const std::string& arquivo,
                                 httplib::DataSink& sink)
{
    std::vector<char> buffer(kPedaco);
    uint64_t tamanhoAntes = 0;
    auto semCrescer = std::chrono::steady_clock::now();
    while (!encerrando) {
        struct stat info{};
        if (::fstat(fd, &info) != 0) return false;
        const auto tamanho = static_cast<uint64_t>(info.st_size);
        // Everything written since the last look goes out in pieces of at most kPedaco bytes. A
        // read of zero bytes counts as a failure, since fstat just said those bytes exist.
        while (enviado < tamanho) {
            const ssize_t lido = ::pread(fd, buffer.data(), std::min<uint64_t>(buffer.size(), tamanho - enviado),
                                         static_cast<off_t>(enviado));
            if (lido <= 0 || !sink.write(buffer.data(), static_cast<size_t>(lido))) return false;
            enviado += static_cast<uint64_t>(lido);
        }
        const auto agora = std::chrono::steady_clock::now();
        // The quiet time restarts whenever the size changed, so a file that still grows after the
        // camera moved to another one is followed to its end.
        if (tamanho != tamanhoAntes) semCrescer = agora;
        tamanhoAntes = tamanho;
        const auto cameras = fontes.cameras();
        // The file stays current only while the camera index exists and still names this same
        // file.
        const bool atual = static_cast<size_t>(camera) < cameras.size() &&
                           cameras[static_cast<size_t>(camera)].arquivo == arquivo;
        if (!atual && agora - semCrescer >= kFimDoArquivo) {
            sink.done();
            return true;
        }
        std::this_thread::sleep_for(kOlharDeNovo);
    }
    // The service stops: cut short.
    return false;
}

// Answers 503 with Retry-After when the camera has no recording under way, its file will not open,
// or kAoVivo viewers are already streaming.
void ServidorWeb::Estado::AoVivo(const httplib::Request& req, httplib::Response& res)
{
    const auto camera = Camera(req, res);
    if (!camera) return;
    const auto gravacao = GravacaoEmCurso(*camera);
    const int fd = gravacao ? ::open((fontes.pasta / gravacao->caminho).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        res.set_header("Retry-After", "2");
        ResponderErro(res, 503, "camera sem gravacao em curso");
        return;
    }
    // The descriptor is shared with the provider and closed when the last copy goes, which also
    // closes it on the early 503 below.
    auto descritor = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    // The place is taken before the check, so two requests cannot both pass the limit; a refused
    // one gives it back, and the release callback does so after a stream.
    if (espectadores.fetch_add(1) >= kAoVivo) {
        espectadores.fetch_sub(1);
        res.set_header("Retry-After", "10");
        ResponderErro(res, 503, "espectadores demais ao mesmo tempo; tente de novo em instantes");
        return;
    }
    const bool mp4 = gravacao->nome.extensao == "mp4";
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        TipoDoConteiner(gravacao->nome.extensao),
        [this, descritor, mp4, indice = camera->indice, arquivo = camera->arquivo](size_t, httplib::DataSink& sink) {
            // An MP4 is joined at its latest key frame, after its header;
            // another container from its start.
            uint64_t inicio = 0;
            if (mp4) {
                struct stat info{};
                std::optional<EntradaDoMp4> entrada;
                // In a file just started, the header may not be whole yet: it is read up to 50
                // times, kOlharDeNovo apart, before the answer is given up.
                for (int i = 0; i < 50 && !encerrando && !entrada; ++i) {
                    if (::fstat(*descritor, &info) == 0)
                        entrada = LerEntradaDoMp4(*descritor, static_cast<uint64_t>(info.st_size));
                    if (!entrada) std::this_thread::sleep_for(kOlharDeNovo);
                }
                if (!entrada) return false;
                std::vector<char> cabecalho(entrada->fimDoCabecalho);
                if (::pread(*descritor, cabecalho.data(), cabecalho.size(), 0) !=
                        static_cast<ssize_t>(cabecalho.size()) ||
                    !sink.write(cabecalho.data(), cabecalho.size()))
                    return false;
                // With no key-frame fragment yet, the stream goes on from the first byte after the
                // header.
                inicio = entrada->ultimaChave ? entrada->ultimaChave : entrada->fimDoCabecalho;
            }
            return Seguir(*descritor, inicio, indice, arquivo, sink);
        },
        [this](bool) { espectadores.fetch_sub(1); });
}

// Each camera's JPEG is encoded at most once per kIntervaloDaFoto; requests in between are
// answered with the bytes kept.
void ServidorWeb::Estado::FotoJpeg(const httplib::Request& req, httplib::Response& res)
{
    const auto camera = Camera(req, res);
    if (!camera) return;
    Foto* foto;
    {
        // Only the table is locked here; the encoding below holds just this camera's lock, so
        // cameras do not wait on each other.
        std::lock_guard guarda(fotosMutex);
        foto = &fotos[camera->indice];
    }
    std::lock_guard guarda(foto->mutex);
    const auto agora = std::chrono::steady_clock::now();
    if (foto->jpeg.empty() || agora - foto->feita >= kIntervaloDaFoto) {
        // A camera marked lost is not asked for a frame: once its kept still is older than
        // kIntervaloDaFoto, it answers 503.
        const cv::Mat quadro = camera->perdida ? cv::Mat() : fontes.quadro(camera->indice);
        std::vector<uchar> jpeg;
        if (quadro.empty() || !cv::imencode(".jpg", quadro, jpeg)) {
            res.set_header("Retry-After", "2");
            ResponderErro(res, 503, "camera sem quadro agora");
            return;
        }
        foto->jpeg.assign(jpeg.begin(), jpeg.end());
        foto->feita = agora;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(foto->jpeg, "image/jpeg");
}

