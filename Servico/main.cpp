// corvane-gravar: continuous recording of the cameras of one settings file.
//
//   corvane-gravar [ARQUIVO_DE_CONFIGURACAO]     (default /etc/corvane/corvane.conf)
//
// Exit status: 0 after a stop; 78 for a settings error; 64 for a bad
// command line.
#include "Cameras.h"
#include "ConfiguracaoDoServico.h"
#include "Erros.h"
#include "Servico.h"
#include "Sinais.h"

#include <cstdio>
#include <malloc.h>

namespace {

constexpr int kUsoIncorreto = 64;   // EX_USAGE
constexpr int kErroDeConfiguracao = 78;  // EX_CONFIG

}  // namespace

int main(int argc, char** argv)
{
    // Frames and encoder buffers (hundreds of KiB to a few MiB, one set per
    // camera thread) are mapped and unmapped on their own instead of being
    // carved from the allocator's per-thread arenas, whose freed space glibc
    // keeps: with four cameras this holds the process about 100 MiB lower
    // and steady, for no CPU time that can be measured. A fixed threshold
    // also stops glibc from raising it after the first large free.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // The environment is set while the process has a single thread.
    OpcoesDeAbertura();
    if (argc > 2) {
        std::fputs("uso: corvane-gravar [ARQUIVO_DE_CONFIGURACAO]\n", stderr);
        return kUsoIncorreto;
    }
    const std::string arquivo = argc > 1 ? argv[1] : "/etc/corvane/corvane.conf";
    SilenciarRegistros();

    ConfiguracaoDoServico configuracao;
    try {
        std::vector<std::string> avisos;
        configuracao = LerConfiguracao(arquivo, avisos);
        for (const auto& aviso : avisos) std::fprintf(stderr, "corvane-gravar: %s\n", aviso.c_str());
        ValidarCodificacao(configuracao);
    } catch (const ErroDeConfiguracao& e) {
        std::fprintf(stderr, "corvane-gravar: %s\n", e.what());
        return kErroDeConfiguracao;
    }
    InstalarTratadorDeSinais();
    return ExecutarServico(configuracao);
}
