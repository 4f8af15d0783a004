// The camera's minute files: begun, finished on their own thread, and what
// a failed write does.
#include "CameraContinua.h"

#include "CorvaneV3.h"
#include "Catalogo.h"
#include "Erros.h"

namespace {

// After a file that could not be created or written, the next try.
constexpr auto kEsperaDeArquivo = std::chrono::seconds(1);

bool SemEspaco(const std::exception& falha)
{
    auto* sistema = dynamic_cast<const std::system_error*>(&falha);
    return sistema && sistema->code() == std::errc::no_space_on_device;
}

}  // namespace

bool CameraContinua::AbrirArquivo(cv::Size tamanho, const AVCodecParameters* fluxo, Monotonico::time_point feito)
{
    if (relogio_.Agora() < proximoArquivo_) return false;
    // Retention keeps off the minute from before the file exists (it may be
    // created with a suffix, -1, -2, ..., which the mark covers) until the
    // finishing thread has released the writer.
    std::string nome;
    try {
        nome = gravador_.MontarCaminho(indice_, true, hora_) + "." + gravador_.extensao;
        if (avisos_.arquivoAberto) avisos_.arquivoAberto(nome);
    } catch (const std::exception& e) {
        FalhaDeGravacao(e);
        return false;
    }
    // The file's clock: its first frame, on the wall clock, is kept in it.
    inicioDoArquivo_ = anterior_ = feito;
    inicioNoRelogio_ = NoRelogio(feito);
    fimDoArquivo_ = inicioNoRelogio_;
    ParametrosDoEscritor parametros = parametros_;
    parametros.inicio = TextoUtc(inicioNoRelogio_);
    try {
        escritor_ = fluxo ? std::make_unique<EscritorVideo>(parametros, nome, *fluxo)
                          : std::make_unique<EscritorVideo>(parametros, nome, tamanho);
    } catch (const std::exception& e) {
        if (avisos_.arquivoFechado) avisos_.arquivoFechado(nome);
        FalhaDeGravacao(e);
        return false;
    }
    anunciado_ = false;
    return true;
}

void CameraContinua::FecharArquivo(bool falhou)
{
    if (!escritor_) return;
    if (anunciado_) {
        if (avisos_.gravacaoTerminada)
            avisos_.gravacaoTerminada(escritor_->Arquivo(), inicioNoRelogio_, fimDoArquivo_);
        std::lock_guard guarda(estadoMutex_);
        estado_.arquivo.clear();
    }
    finalizador_.Entregar(std::move(escritor_), falhou);
}

void CameraContinua::FalhaDeGravacao(const std::exception& falha)
{
    // One line per failure episode, not one per frame; the camera keeps what
    // it wrote and tries a new file a second later.
    const auto quando = relogio_.Agora();
    if (!falhaRelatada_) {
        Relatar("erro", "erro ao gravar a camera " + rotulo_ + ": " + MensagemDoErro(falha));
        falhaRelatada_ = true;
    }
    if (SemEspaco(falha) && avisos_.discoCheio) avisos_.discoCheio(quando);
    FecharArquivo(true);
    proximoArquivo_ = relogio_.Agora() + kEsperaDeArquivo;
}
