// ler_numeros ARQUIVO: prints the frame number read from every decoded frame
// of a video file, one per line in display order, -1 for an unreadable frame.
#include "NumeracaoDeQuadros.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "uso: %s ARQUIVO\n", argv[0]);
        return 2;
    }
    try {
        for (const int64_t n : apoio::NumerosDosQuadros(argv[1])) std::printf("%lld\n", static_cast<long long>(n));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
