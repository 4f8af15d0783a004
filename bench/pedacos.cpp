// What crash-safe files cost: the same frames written by the video writer as
// ordinary files and as crash-safe ones (pieces of about a second, each handed
// to the kernel), per container: file size and the writer's CPU time; and
// for MP4, what turning a crash-safe file plain at the end of a cycle costs
// (the packets copied into a plain file, written to the disk, renamed).
//
//   ninja -C build bench_pedacos && build/bench_pedacos [CLIP] [REPETICOES]
//
// Without CLIP, a 60 s 1280x720 25 fps test pattern is generated with ffmpeg.
// The frames are decoded once into memory (at 640x480, as a camera would
// deliver them), so that the timings hold the writer alone.
#include "ArquivoPlano.h"
#include "EscritorVideo.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

double CpuDoProcesso()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    const fs::path pasta = fs::temp_directory_path() / "corvane-bench-pedacos";
    fs::create_directories(pasta);
    std::string clipe = argc > 1 ? argv[1] : (pasta / "padrao.mp4").string();
    const int repeticoes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (argc <= 1 && !fs::exists(clipe)) {
        const std::string comando = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 60 "
                                    "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " + clipe;
        if (std::system(comando.c_str()) != 0) return 1;
    }
    cv::VideoCapture captura(clipe);
    std::vector<cv::Mat> quadros;
    for (cv::Mat q; captura.read(q);) quadros.push_back(q.clone());
    if (quadros.empty()) return 1;

    ParametrosDoEscritor parametros;
    parametros.codificador = avcodec_find_encoder(AV_CODEC_ID_H264);
    parametros.largura = 640;
    parametros.altura = 480;
    parametros.taxaDeBits = 1000000;
    const cv::Size camera = quadros[0].size();

    std::printf("%zu frames of %dx%d, written at 640x480 1 Mbit/s, best of %d\n", quadros.size(), camera.width,
                camera.height, repeticoes);
    std::printf("%-5s %-14s %12s %10s\n", "ext", "files", "bytes", "cpu s");
    for (const char* extensao : {"mp4", "mkv", "ts"}) {
        for (bool resistente : {false, true}) {
            parametros.resistenteAQuedas = resistente;
            const std::string arquivo = (pasta / (std::string("saida.") + extensao)).string();
            double melhor = 1e9;
            for (int r = 0; r < repeticoes; ++r) {
                fs::remove(arquivo);
                const double inicio = CpuDoProcesso();
                EscritorVideo escritor(parametros, arquivo, camera);
                for (const auto& q : quadros) escritor.Escrever(q);
                escritor.Finalizar();
                melhor = std::min(melhor, CpuDoProcesso() - inicio);
            }
            std::printf("%-5s %-14s %12ju %10.2f\n", extensao, resistente ? "crash-safe" : "ordinary",
                        static_cast<uintmax_t>(fs::file_size(arquivo)), melhor);
            if (resistente && PlanoAoTerminar(extensao)) {
                const double cpu = CpuDoProcesso();
                const auto inicio = std::chrono::steady_clock::now();
                TornarPlano(arquivo);
                const double parede =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
                std::printf("%-5s %-14s %12ju %10.3f  (made plain: %.3f s wall, with fsync)\n", extensao,
                            "  + plain", static_cast<uintmax_t>(fs::file_size(arquivo)), CpuDoProcesso() - cpu,
                            parede);
            }
        }
    }
    return 0;
}
