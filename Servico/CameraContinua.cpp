#include "CameraContinua.h"

#include "Cameras.h"
#include "CorvaneV3.h"
#include "Catalogo.h"
#include "Erros.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A camera silent this long is lost: its file ends, and it is opened again.
constexpr auto kSilencioMaximo = 3s;
// The pause between two tries grows with the outage, a fifteenth of it, up to
// this: a camera back after a 40 s outage is found again within about 3 s,
// one that has been away for hours is tried twice a minute.
constexpr auto kPausaMaxima = 30s;
constexpr int kFracaoDaQueda = 15;
// After a file that could not be created or written, the next try.
constexpr auto kEsperaDeArquivo = 1s;

long long ChaveDoMinuto(const std::tm& hora)
{
    const long long minuto =
        ((((hora.tm_year * 12LL + hora.tm_mon) * 31 + hora.tm_mday) * 24 + hora.tm_hour) * 60) + hora.tm_min;
    // The hour repeated when clocks go back is another minute.
    return minuto * 2 + (hora.tm_isdst > 0 ? 1 : 0);
}

bool SemEspaco(const std::exception& falha)
{
    auto* sistema = dynamic_cast<const std::system_error*>(&falha);
    return sistema && sistema->code() == std::errc::no_space_on_device;
}

std::string Segundos(std::chrono::steady_clock::duration tempo)
{
    char texto[32];
    std::snprintf(texto, sizeof texto, "%.1f", std::chrono::duration<double>(tempo).count());
    return texto;
}

}  // namespace

CameraContinua::CameraContinua(CorvaneV3& gravador, int indice, const ParametrosDoEscritor& parametros,
                               std::chrono::seconds primeiraPausa, bool registro, Avisos avisos, std::string nome)
    : gravador_(gravador),
      indice_(indice),
      nome_(nome.empty() ? "Cam" + std::to_string(indice) : std::move(nome)),
      rotulo_(std::to_string(indice) + (nome_ == "Cam" + std::to_string(indice) ? "" : " (" + nome_ + ")")),
      parametros_(parametros),
      primeiraPausa_(primeiraPausa),
      registro_(registro),
      avisos_(std::move(avisos)),
      finalizador_([this](const Finalizador::Terminado& terminado, const std::exception* falha) {
          if (falha) {
              const auto quando = Relogio::now();
              Relatar("erro", "erro ao terminar " + terminado.arquivo + ": " + MensagemDoErro(*falha));
              if (SemEspaco(*falha) && avisos_.discoCheio) avisos_.discoCheio(quando);
          } else if (!terminado.descartado) {
              Registrar("arquivo terminado: " + terminado.arquivo + " (" + std::to_string(terminado.quadros) +
                        " quadros)");
              std::error_code erro;
              const auto bytes = std::filesystem::file_size(terminado.arquivo, erro);
              std::lock_guard guarda(estadoMutex_);
              ++estado_.arquivos;
              if (!erro) estado_.bytes += bytes;
          }
          // Only now, with the writer gone, may retention touch the file.
          if (avisos_.arquivoFechado) avisos_.arquivoFechado(terminado.arquivo);
      }),
      // Not open yet: the first read finds the camera lost, and opens it.
      perdida_(true),
      perdaDesde_(Relogio::now()),
      ultimaAbertura_(Relogio::now() - 2 * kSilencioMaximo),
      proximaTentativa_(Relogio::now())
{
    estado_.indice = indice;
    estado_.nome = nome_;
    estado_.fonte = FonteSemSenha(gravador.fontes[static_cast<size_t>(indice)]);
    estado_.perdidaDesde = NoRelogio(Relogio::now());
}

void CameraContinua::Gravar()
{
    while (!gravador_.ParadaPedida()) {
        try {
            gravador_.LacoDeGravacao(indice_, *this);
        } catch (const std::exception& e) {
            // Whatever went wrong with this camera, it is tried again; the
            // thread never ends before the service does. The writer itself
            // did not fail: its file is finished, with the frames still in
            // the encoder.
            FecharArquivo();
            Relatar("erro", "erro na camera " + rotulo_ + ": " + MensagemDoErro(e));
            Cochilar(primeiraPausa_);
        } catch (...) {
            FecharArquivo();
            Relatar("erro", "erro na camera " + rotulo_ + ": erro desconhecido");
            Cochilar(primeiraPausa_);
        }
    }
    FecharArquivo();
    finalizador_.Esperar();
}

bool CameraContinua::SemQuadro(Relogio::duration silencio)
{
    vigia_.Sinal();
    if (gravador_.ParadaPedida()) return false;
    const auto agora = Relogio::now();
    cv::VideoCapture& camera = gravador_.capturas[static_cast<size_t>(indice_)];
    if (camera.isOpened() && (silencio < kSilencioMaximo || agora - ultimaAbertura_ < kSilencioMaximo))
        return true;

    // Lost: the file ends with the last frame received; the next one begins
    // with the camera's return.
    if (!perdida_) {
        perdida_ = true;
        perdaDesde_ = agora - silencio;
        proximaTentativa_ = agora;
        std::lock_guard guarda(estadoMutex_);
        estado_.perdida = true;
        estado_.gravando = false;
        estado_.perdidaDesde = NoRelogio(perdaDesde_);
        estado_.quadrosPorSegundo = 0;
    }
    // Open but silent (it stopped delivering, or never began): said once.
    if (!perdaRelatada_ && camera.isOpened()) {
        Relatar("erro", "camera " + rotulo_ + " perdida: nenhum quadro ha " +
                            Segundos(std::min<Relogio::duration>(silencio, agora - ultimaAbertura_)) + " s: " +
                            FonteSemSenha(gravador_.fontes[static_cast<size_t>(indice_)]));
        perdaRelatada_ = true;
    }
    FecharArquivo();
    if (agora < proximaTentativa_) {
        Cochilar(std::chrono::duration_cast<std::chrono::milliseconds>(proximaTentativa_ - agora));
        return !gravador_.ParadaPedida();
    }
    Tentar();
    return !gravador_.ParadaPedida();
}

void CameraContinua::Tentar()
{
    const std::string& fonte = gravador_.fontes[static_cast<size_t>(indice_)];
    const bool aberta =
        AbrirFonte(gravador_.capturas[static_cast<size_t>(indice_)], fonte, gravador_.largura, gravador_.altura);
    vigia_.Sinal();
    const auto agora = Relogio::now();
    ultimaAbertura_ = agora;
    const auto pausa = std::clamp<Relogio::duration>((agora - perdaDesde_) / kFracaoDaQueda, primeiraPausa_,
                                                      kPausaMaxima);
    proximaTentativa_ = agora + pausa;
    if (!aberta && !perdaRelatada_) {
        Relatar("erro", "camera " + rotulo_ + " indisponivel: nao foi possivel abrir " +
                            FonteSemSenha(fonte));
        perdaRelatada_ = true;
    }
}

bool CameraContinua::Receber(const cv::Mat& quadro, const std::tm& hora, Relogio::time_point feito)
{
    vigia_.Sinal();
    if (gravador_.ParadaPedida()) return false;
    if (quadroPedido_.exchange(false)) {
        std::lock_guard guarda(quadroMutex_);
        quadro.copyTo(quadroCopiado_);
        ++quadrosCopiados_;
        quadroPronto_.notify_all();
    }
    if (perdida_) {
        if (perdaRelatada_)
            Relatar("info", "camera " + rotulo_ + " de volta apos " +
                                Segundos(Relogio::now() - perdaDesde_) + " s");
        perdida_ = perdaRelatada_ = false;
        std::lock_guard guarda(estadoMutex_);
        estado_.perdida = false;
        if (jaGravou_) ++estado_.reconexoes;
        jaGravou_ = true;
    }

    // The frame that crosses a minute boundary is the first of the next file.
    if (escritor_ && ChaveDoMinuto(hora) != minuto_) FecharArquivo();
    if (!escritor_ && !AbrirArquivo(quadro.size(), hora, feito)) {
        Contar(feito, false);
        return true;
    }
    try {
        escritor_->Escrever(quadro, feito);
    } catch (const std::exception& e) {
        Contar(feito, false);
        FalhaDeGravacao(e);
        return true;
    }
    // A frame lasts until the next one: the last one, as long as the one
    // before it did.
    const bool ritmo = feito > anterior_ && feito - anterior_ <= std::chrono::seconds(1);
    fimDoArquivo_ = NoArquivo(feito + (ritmo ? feito - anterior_ : std::chrono::milliseconds(40)));
    anterior_ = feito;
    Contar(feito, true);
    // The file appears on the disk with its first piece of video.
    if (!anunciado_ && escritor_->ArquivoCriado()) {
        anunciado_ = true;
        Registrar("arquivo iniciado: " + escritor_->Arquivo());
        std::lock_guard guarda(estadoMutex_);
        estado_.arquivo = escritor_->Arquivo();
        estado_.inicioDoArquivo = inicioNoRelogio_;
    }
    if (falhaRelatada_) {
        Relatar("info", "camera " + rotulo_ + " gravando de novo em " + escritor_->Arquivo());
        falhaRelatada_ = false;
    }
    return true;
}

bool CameraContinua::AbrirArquivo(cv::Size tamanho, const std::tm& hora, Relogio::time_point feito)
{
    if (Relogio::now() < proximoArquivo_) return false;
    // Retention keeps off the minute from before the file exists (it may be
    // created with a suffix, -1, -2, ..., which the mark covers) until the
    // finishing thread has released the writer.
    std::string nome;
    try {
        nome = gravador_.MontarCaminho(indice_, true, hora) + "." + gravador_.extensao;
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
        escritor_ = std::make_unique<EscritorVideo>(parametros, nome, tamanho);
    } catch (const std::exception& e) {
        if (avisos_.arquivoFechado) avisos_.arquivoFechado(nome);
        FalhaDeGravacao(e);
        return false;
    }
    minuto_ = ChaveDoMinuto(hora);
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
    const auto quando = Relogio::now();
    if (!falhaRelatada_) {
        Relatar("erro", "erro ao gravar a camera " + rotulo_ + ": " + MensagemDoErro(falha));
        falhaRelatada_ = true;
    }
    if (SemEspaco(falha) && avisos_.discoCheio) avisos_.discoCheio(quando);
    FecharArquivo(true);
    proximoArquivo_ = Relogio::now() + kEsperaDeArquivo;
}

void CameraContinua::Relatar(const std::string& status, const std::string& texto)
{
    EscreverLinha(LinhaDeEstado(status, indice_ + 1, texto));
}

void CameraContinua::Registrar(const std::string& texto) const
{
    if (registro_) std::fprintf(stderr, "corvane-gravar: camera %s: %s\n", rotulo_.c_str(), texto.c_str());
}

void CameraContinua::Cochilar(std::chrono::milliseconds tempo)
{
    // In short naps, so that a stop is seen at once and the watchdog sees a
    // thread that waits, not one that is stuck.
    const auto fim = Relogio::now() + tempo;
    while (!gravador_.ParadaPedida() && Relogio::now() < fim) {
        vigia_.Sinal();
        std::this_thread::sleep_for(std::min<Relogio::duration>(fim - Relogio::now(), 200ms));
    }
    vigia_.Sinal();
}
