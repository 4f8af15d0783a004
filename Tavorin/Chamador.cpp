// The caller's side: the turn, the one helper of this process, and one call
// through it.
#include "Chamador.h"

#include <pthread.h>

#if TAVORIN_COM_SONDA

#include "Partida.h"
#include "Recursos.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#endif

namespace tavorin {
namespace {

pthread_mutex_t vez = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

Vez::Vez() noexcept { pthread_mutex_lock(&vez); }
Vez::~Vez() { pthread_mutex_unlock(&vez); }

#if TAVORIN_COM_SONDA

namespace {

// Plain data, so that it stays usable while the process exits.
Sonda sonda{-1, -1, -1, -1, 0, 0, 0, 0, false};
pthread_once_t registro = PTHREAD_ONCE_INIT;

// A forked child keeps a copy of the parent's socket to the parent's
// helper: it must not talk over it. And if another thread held the lock at
// the fork, the child's copy of the lock would stay taken forever.
void AposFork()
{
    pthread_mutex_init(&vez, nullptr);
    if (sonda.canal >= 0) close(sonda.canal);
    if (sonda.pidfd >= 0) close(sonda.pidfd);
    sonda.canal = -1;
    sonda.pidfd = -1;
    sonda.pid = -1;
}

void Registrar()
{
    pthread_atfork(nullptr, nullptr, AposFork);
}

// Unloading the library, or the process ending: the helper goes too.
__attribute__((destructor)) void Encerrar()
{
    if (pthread_mutex_trylock(&vez) != 0) return;
    if (sonda.canal >= 0 && sonda.dono == getpid()) Descartar(sonda);
    pthread_mutex_unlock(&vez);
}

bool MesmasCredenciais(const Sonda& s)
{
    return s.uid == getuid() && s.euid == geteuid() && s.gid == getgid() && s.egid == getegid();
}

// Sends the call for caminho, with this process's current directory and the
// descriptor the name designates, if it is open.
bool Enviar(const char* caminho, uint32_t tamanho)
{
    Pedido pedido{tamanho, 0, -1};
    std::vector<int> envio;
    const Descritor pasta(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (pasta) {
        pedido.marcas |= kComPasta;
        envio.push_back(pasta.Numero());
    }
    const int designado = DescritorDoNome(caminho);
    if (designado >= 0 && fcntl(designado, F_GETFD) != -1) {
        pedido.marcas |= kComDescritor;
        pedido.descritor = designado;
        envio.push_back(designado);
    }
    return EnviarPedido(sonda.canal, pedido, caminho, envio);
}

}  // namespace

void PrepararProcesso()
{
    pthread_once(&registro, Registrar);
}

void ConferirSonda()
{
    if (sonda.canal >= 0 && (sonda.dono != getpid() || !MesmasCredenciais(sonda))) Descartar(sonda);
}

bool SondaPronta()
{
    return sonda.canal >= 0 || (!sonda.indisponivel && Iniciar(sonda));
}

Desfecho Consultar(const char* caminho)
{
    const size_t tamanho = std::strlen(caminho);
    if (tamanho > UINT32_MAX) return Desfecho::Fechado;
    if (!Enviar(caminho, static_cast<uint32_t>(tamanho))) {
        Descartar(sonda);
        return Desfecho::SondaPerdida;
    }

    unsigned char byte = 0;
    if (!Aguardar(sonda.canal, kPrazoMs + kFolgaMs)) {
        Descartar(sonda);
        return Desfecho::Esgotado;
    }
    if (!LerTudo(sonda.canal, &byte, 1)) {
        Descartar(sonda);
        return Desfecho::SondaPerdida;
    }
    if (byte & kAposentando) Descartar(sonda);
    switch (static_cast<Resposta>(byte & ~kAposentando)) {
    case Resposta::Aberto:
        return Desfecho::Aberto;
    case Resposta::Esgotado:
        return Desfecho::Esgotado;
    case Resposta::Fechado:
    case Resposta::Caiu:
        break;
    }
    return Desfecho::Fechado;
}

#endif  // TAVORIN_COM_SONDA

}  // namespace tavorin
