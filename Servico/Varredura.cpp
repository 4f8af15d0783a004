// One retention sweep: removing the oldest files and the folders they leave empty.
#include "NomesGravados.h"
#include "Retencao.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace {

constexpr std::time_t segundosPorDia = 24 * 60 * 60;

void Anotar(Varredura& resultado, const char* acao, const std::string& caminho, int erro)
{
    if (resultado.erros++ == 0)
        resultado.erro = std::string(acao) + " " + caminho + ": " + std::generic_category().message(erro);
}

// Bytes missing to reach the free-space floor on the file system of pasta;
// 0 or less when it is met.
std::intmax_t Falta(const std::string& pasta, int percentual, Varredura& resultado)
{
    struct statvfs info;
    if (::statvfs(pasta.c_str(), &info) != 0) {
        Anotar(resultado, "statvfs", pasta, errno);
        return 0;
    }
    const std::uintmax_t total = std::uintmax_t{info.f_blocks} * info.f_frsize;
    const std::uintmax_t livre = std::uintmax_t{info.f_bavail} * info.f_frsize;
    const auto p = static_cast<std::uintmax_t>(std::clamp(percentual, 0, 100));
    const std::uintmax_t minimo = total / 100 * p + total % 100 * p / 100;
    return static_cast<std::intmax_t>(minimo) - static_cast<std::intmax_t>(livre);
}

// Whether a removal error only means that the folder or file is not there, or
// not empty.
bool Esperado(int erro) { return erro == ENOENT || erro == ENOTDIR || erro == ENOTEMPTY || erro == EEXIST; }

}  // namespace

std::string Retencao::Caminho(const Entrada& e, const std::vector<std::string>& extensoes) const
{
    return raiz_ + PastaDaHora(e.foto, e.camera, e.ano, e.mes, e.dia, e.hora) + "/" +
           NomeDoArquivo(e.minuto, e.sufixo, extensoes[e.extensao]);
}

Retencao::Remocao Retencao::Remover(const Entrada& entrada, const std::string& caminho,
                                    Varredura& resultado, std::uintmax_t& liberados)
{
    // Held across the check and the removal, so that a file marked in use
    // meanwhile is not removed.
    std::lock_guard trava(emUsoMutex_);
    if (std::any_of(emUso_.begin(), emUso_.end(), [&](const Entrada& marca) { return Cobre(marca, entrada); }))
        return Remocao::emUso;
    struct stat info;
    if (::lstat(caminho.c_str(), &info) != 0) {
        if (Esperado(errno)) return Remocao::sumiu;
        Anotar(resultado, "lstat", caminho, errno);
        return Remocao::falhou;
    }
    if (!S_ISREG(info.st_mode)) return Remocao::sumiu;  // something else took the name
    if (::unlink(caminho.c_str()) != 0) {
        if (Esperado(errno)) return Remocao::sumiu;
        Anotar(resultado, "unlink", caminho, errno);
        return Remocao::falhou;
    }
    ++resultado.arquivos;
    resultado.bytes += static_cast<std::uintmax_t>(info.st_size);
    resultado.ate = std::max(resultado.ate, entrada.instante);
    // The space given back; none while another link keeps the file.
    if (info.st_nlink <= 1) liberados += std::uintmax_t(info.st_blocks) * 512;
    return Remocao::removido;
}

void Retencao::RemoverPastas(std::vector<Entrada> horas, std::time_t agora, Varredura& resultado)
{
    std::sort(horas.begin(), horas.end());
    horas.erase(std::unique(horas.begin(), horas.end()), horas.end());
    // The cameras may be about to write into the current hour's folder, or
    // into the previous one at the turn of the hour: those stay.
    std::tm atual{}, anterior{};
    const std::time_t umaHoraAntes = agora - 3600;
    localtime_r(&agora, &atual);
    localtime_r(&umaHoraAntes, &anterior);
    const auto protegida = [](const Entrada& h, const std::tm& t) {
        return h.ano == t.tm_year + 1900 && h.mes == t.tm_mon + 1 && h.dia == t.tm_mday && h.hora == t.tm_hour;
    };
    for (const Entrada& h : horas) {
        if (protegida(h, atual) || protegida(h, anterior)) continue;
        std::string pasta = raiz_ + PastaDaHora(h.foto, h.camera, h.ano, h.mes, h.dia, h.hora);
        // Hour, day, month and year, while each is left empty; Cam<i> stays.
        // Nor is a folder removed on the way to a file marked in use: the
        // camera may be creating it.
        std::lock_guard trava(emUsoMutex_);
        for (int nivel = 0; nivel < 4; ++nivel) {
            const bool caminhoEmUso = std::any_of(emUso_.begin(), emUso_.end(), [&](const Entrada& e) {
                return e.foto == h.foto && e.camera == h.camera && e.ano == h.ano &&
                       (nivel >= 3 || e.mes == h.mes) && (nivel >= 2 || e.dia == h.dia) &&
                       (nivel >= 1 || e.hora == h.hora);
            });
            if (caminhoEmUso) break;
            if (::rmdir(pasta.c_str()) != 0) {
                if (!Esperado(errno) && errno != EBUSY) Anotar(resultado, "rmdir", pasta, errno);
                break;
            }
            pasta.erase(pasta.rfind('/'));
        }
    }
}

Varredura Retencao::Varrer(std::time_t agora, bool urgente)
{
    std::lock_guard vez(varredura_);
    Varredura resultado;
    if (interromper_) return resultado;
    Incorporar();
    std::vector<std::string> extensoes;
    {
        std::lock_guard trava(extensoesMutex_);
        extensoes = extensoes_;
    }

    const std::time_t limite = regras_.diasDeRetencao > 0
                                   ? agora - regras_.diasDeRetencao * segundosPorDia
                                   : std::numeric_limits<std::time_t>::min();
    // The file system holding output/ (which may be a link to another one).
    const std::string disco = ::access(raiz_.c_str(), F_OK) == 0 ? raiz_ : pasta_.native();
    const bool porEspaco = regras_.espacoLivreMinimo > 0;
    std::intmax_t falta = porEspaco ? Falta(disco, regras_.espacoLivreMinimo, resultado) : 0;
    const int minutosUrgentes = urgente ? std::max(regras_.minutosNaUrgencia, 0) : 0;

    std::vector<Entrada> mantidas;  // in use, or not removable now: stay in the index
    std::vector<Entrada> horas;     // hour folders that lost a file
    int minutos = 0;                // distinct minutes seen so far
    std::size_t i = inicio_;
    for (; i < indice_.size() && !interromper_; ++i) {
        const Entrada& e = indice_[i];
        if (i == inicio_ || e.instante != indice_[i - 1].instante) ++minutos;
        if (e.instante >= limite && falta <= 0 && minutos > minutosUrgentes) break;
        std::uintmax_t liberados = 0;
        switch (Remover(e, Caminho(e, extensoes), resultado, liberados)) {
        case Remocao::removido:
            if (const Entrada hora{0, e.camera, 0, e.ano, e.mes, e.dia, e.hora, 0, 0, e.foto};
                horas.empty() || horas.back() != hora)
                horas.push_back(hora);
            if (falta > 0) {
                falta -= static_cast<std::intmax_t>(liberados);
                // Counted enough: ask the file system, which has the last word.
                if (falta <= 0) falta = Falta(disco, regras_.espacoLivreMinimo, resultado);
            }
            break;
        case Remocao::emUso:
        case Remocao::falhou:
            // Stays in the index, still the oldest: the next sweep that has
            // to remove this far tries it again, once. Meanwhile the walk
            // goes on to the next one, which the rules alone decide on.
            mantidas.push_back(e);
            break;
        case Remocao::sumiu:
            break;
        }
    }
    // Out of files while still short by the count: the file system says.
    if (falta > 0 && !interromper_) falta = Falta(disco, regras_.espacoLivreMinimo, resultado);
    resultado.abaixoDoMinimo = falta > 0 && !interromper_;

    // What stays of the part walked goes back, in order, just before i.
    const std::size_t novoInicio = i - mantidas.size();
    std::copy(mantidas.begin(), mantidas.end(), indice_.begin() + static_cast<std::ptrdiff_t>(novoInicio));
    inicio_ = novoInicio;
    if (inicio_ > 4096 && inicio_ > indice_.size() / 2) {
        indice_.erase(indice_.begin(), indice_.begin() + static_cast<std::ptrdiff_t>(inicio_));
        inicio_ = 0;
    }

    RemoverPastas(std::move(horas), agora, resultado);
    return resultado;
}

std::string Descrever(const Varredura& v)
{
    std::string texto = "retencao: " + std::to_string(v.arquivos) +
                        (v.arquivos == 1 ? " arquivo removido" : " arquivos removidos");
    if (v.arquivos > 0) {
        std::tm hora{};
        localtime_r(&v.ate, &hora);
        char ate[32];
        std::strftime(ate, sizeof ate, "%Y-%m-%d %H:%M", &hora);
        texto += " (" + std::to_string(v.bytes) + " bytes), ate " + ate;
    }
    if (v.erros > 0)
        texto += ", " + std::to_string(v.erros) + (v.erros == 1 ? " erro (" : " erros (") + v.erro + ")";
    if (v.abaixoDoMinimo) texto += ", espaco livre abaixo do minimo";
    return texto;
}
