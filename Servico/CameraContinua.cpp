// The camera's loop: reads, the camera lost and tried again, and each
// frame or packet handed to the way the camera is recorded.
#include "CameraContinua.h"

#include "Cameras.h"
#include "ConfiguracaoDoCodificador.h"
#include "CorvaneV3.h"
#include "Erros.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <cstdio>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

// Pause after a read that yields no frame (a file at its end, a dropped
// stream), so that such a camera does not spin: 5 ms, doubling while the
// reads stay empty, up to 40 ms.
constexpr auto kPausaSemQuadro = 5ms;
constexpr auto kPausaMaximaSemQuadro = 40ms;

std::string Segundos(std::chrono::steady_clock::duration tempo)
{
    char texto[32];
    std::snprintf(texto, sizeof texto, "%.1f", std::chrono::duration<double>(tempo).count());
    return texto;
}

}  // namespace

CameraContinua::CameraContinua(CorvaneV3& gravador, int indice, std::unique_ptr<Captura> captura,
                               const ParametrosDoEscritor& parametros, std::chrono::seconds primeiraPausa,
                               bool registro, Avisos avisos, const Relogio& relogio, std::string nome)
    : gravador_(gravador),
      indice_(indice),
      captura_(std::move(captura)),
      nome_(nome.empty() ? "Cam" + std::to_string(indice) : std::move(nome)),
      rotulo_(std::to_string(indice) + (nome_ == "Cam" + std::to_string(indice) ? "" : " (" + nome_ + ")")),
      parametros_(parametros),
      primeiraPausa_(primeiraPausa),
      registro_(registro),
      avisos_(std::move(avisos)),
      relogio_(relogio),
      faixa_(gravador.legenda, gravador.textoX, gravador.corFaixa),
      ultimoQuadro_(relogio.Agora()),
      finalizador_([this](const Finalizador::Terminado& terminado, const std::exception* falha) {
          if (falha) {
              const auto quando = relogio_.Agora();
              Relatar("erro", "erro ao terminar " + terminado.arquivo + ": " + MensagemDoErro(*falha));
              const auto* sistema = dynamic_cast<const std::system_error*>(falha);
              if (sistema && sistema->code() == std::errc::no_space_on_device && avisos_.discoCheio)
                  avisos_.discoCheio(quando);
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
      reconexao_(primeiraPausa, relogio.Agora())
{
    estado_.indice = indice;
    estado_.nome = nome_;
    estado_.fonte = FonteSemSenha(gravador.fontes[static_cast<size_t>(indice)]);
    estado_.perdidaDesde = NoRelogio(relogio_.Agora());
}

long long CameraContinua::Minuto() const
{
    const long long minuto =
        ((((hora_.tm_year * 12LL + hora_.tm_mon) * 31 + hora_.tm_mday) * 24 + hora_.tm_hour) * 60) + hora_.tm_min;
    // The hour repeated when clocks go back is another minute.
    return minuto * 2 + (hora_.tm_isdst > 0 ? 1 : 0);
}

bool CameraContinua::Parada() const
{
    return gravador_.ParadaPedida();
}

void CameraContinua::Gravar()
{
    while (!Parada()) {
        try {
            Ler();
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
    captura_->Fechar();
}

void CameraContinua::Ler()
{
    auto pausa = kPausaSemQuadro;
    while (!Parada()) {
        vigia_.Sinal();
        const Captura::Lido lido = captura_->Ler();
        vigia_.Sinal();
        if (Parada()) return;
        if (!lido.quadro && !lido.pacote) {
            // No frame: nothing is drawn or kept.
            SemQuadro(relogio_.Agora() - ultimoQuadro_);
            relogio_.Dormir(pausa);
            pausa = std::min<std::chrono::milliseconds>(pausa * 2, kPausaMaximaSemQuadro);
            continue;
        }
        ultimoQuadro_ = relogio_.Agora();
        pausa = kPausaSemQuadro;
        Receber(lido, ultimoQuadro_);
    }
}

void CameraContinua::SemQuadro(Monotonico::duration silencio)
{
    const auto agora = relogio_.Agora();
    // A stream whose connection closed is given up at once, without waiting
    // for the silence limit: a camera that restarts is read again as soon as
    // it answers.
    const bool aberta = captura_->Aberta() && !captura_->Encerrada();
    if (!reconexao_.Esgotada(aberta, silencio, agora)) return;

    // Lost: the file ends with the last frame received; the next one begins
    // with the camera's return.
    if (reconexao_.Perder(silencio, agora)) {
        std::lock_guard guarda(estadoMutex_);
        estado_.perdida = true;
        estado_.gravando = false;
        estado_.perdidaDesde = NoRelogio(reconexao_.PerdidaDesde());
        estado_.quadrosPorSegundo = 0;
    }
    // Open but silent or ended (it stopped delivering, or never began): said
    // once.
    if (!perdaRelatada_ && captura_->Aberta()) {
        Relatar("erro", "camera " + rotulo_ + " perdida: nenhum quadro ha " +
                            Segundos(std::min<Monotonico::duration>(silencio, agora - reconexao_.UltimaAbertura())) +
                            " s: " + FonteSemSenha(gravador_.fontes[static_cast<size_t>(indice_)]));
        perdaRelatada_ = true;
    }
    FecharArquivo();
    if (agora < reconexao_.ProximaTentativa()) {
        Cochilar(std::chrono::ceil<std::chrono::milliseconds>(reconexao_.ProximaTentativa() - agora));
        return;
    }
    Tentar();
}

void CameraContinua::Tentar()
{
    bool aberta = captura_->Abrir();
    // A camera recorded by copy whose video its files cannot hold is
    // refused as one that does not open, and tried again in case it changes.
    std::string recusa;
    if (aberta && captura_->Parametros()) {
        recusa = MotivoParaNaoCopiar(*captura_->Parametros(), FormatoDoArquivo(gravador_.extensao));
        aberta = recusa.empty();
        if (!aberta) captura_->Fechar();
    }
    vigia_.Sinal();
    reconexao_.Tentou(relogio_.Agora());
    if (!aberta && !perdaRelatada_) {
        Relatar("erro", "camera " + rotulo_ +
                            (recusa.empty() ? " indisponivel: nao foi possivel abrir " +
                                                  FonteSemSenha(gravador_.fontes[static_cast<size_t>(indice_)])
                                            : " recusada: " + recusa + " (GRAVACAO=recodificar grava qualquer video)"));
        perdaRelatada_ = true;
    }
}

void CameraContinua::AtualizarHora()
{
    // The local time is taken, and the band's text formatted, once a second.
    const std::time_t segundo = Relogio::Parede::to_time_t(relogio_.AgoraNaParede());
    if (segundo == segundo_) return;
    segundo_ = segundo;
    localtime_r(&segundo, &hora_);
    faixa_.Hora(hora_);
}

void CameraContinua::Receber(const Captura::Lido& lido, Monotonico::time_point quando)
{
    const auto feito = relogioDaCamera_.Instante(lido.posicao, quando, lido.retido);
    AtualizarHora();
    if (lido.quadro && quadroPedido_.exchange(false)) Copiar(*lido.quadro);
    if (reconexao_.Perdida()) {
        if (perdaRelatada_)
            Relatar("info", "camera " + rotulo_ + " de volta apos " +
                                Segundos(relogio_.Agora() - reconexao_.PerdidaDesde()) + " s");
        reconexao_.Voltou();
        perdaRelatada_ = false;
        std::lock_guard guarda(estadoMutex_);
        estado_.perdida = false;
        if (jaGravou_) ++estado_.reconexoes;
        jaGravou_ = true;
    }
    if (lido.pacote)
        Escrever(*lido.pacote, feito);
    else
        Escrever(*lido.quadro, feito);
}

void CameraContinua::Gravado(Monotonico::time_point feito)
{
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
    const auto fim = relogio_.Agora() + tempo;
    while (!Parada() && relogio_.Agora() < fim) {
        vigia_.Sinal();
        relogio_.Dormir(std::chrono::ceil<std::chrono::milliseconds>(
            std::min<Monotonico::duration>(fim - relogio_.Agora(), 200ms)));
    }
    vigia_.Sinal();
}
