// Retention: the sweep that removes the oldest files of the catalogue and the
// folders they leave empty.
#include "Retencao.h"

#include "NomesGravados.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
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

Retencao::Retencao(Catalogo& catalogo, Regras regras)
    : catalogo_(catalogo), raiz_((catalogo.Pasta() / "output/").native()), regras_(regras)
{
}

void Retencao::Indexar()
{
    std::lock_guard vez(varredura_);
    catalogo_.Indexar(&interromper_);
}

Retencao::Remocao Retencao::Remover(const Catalogo::Chave& arquivo, Varredura& resultado, std::uintmax_t& liberados)
{
    const std::string caminho = (catalogo_.Pasta() / catalogo_.Caminho(arquivo)).native();
    // Held across the check, the removal and the catalogue's update, so that
    // a file marked in use meanwhile is not removed.
    const auto marcas = catalogo_.TravarMarcas();
    if (catalogo_.Marcado(arquivo, marcas)) return Remocao::emUso;
    // Gone from the disk: gone from the catalogue.
    const auto sumiu = [&] {
        catalogo_.Esquecer(arquivo);
        return Remocao::sumiu;
    };
    struct stat info;
    if (::lstat(caminho.c_str(), &info) != 0) {
        if (Esperado(errno)) return sumiu();
        Anotar(resultado, "lstat", caminho, errno);
        return Remocao::falhou;
    }
    if (!S_ISREG(info.st_mode)) return sumiu();  // something else took the name
    if (::unlink(caminho.c_str()) != 0) {
        if (Esperado(errno)) return sumiu();
        Anotar(resultado, "unlink", caminho, errno);
        return Remocao::falhou;
    }
    catalogo_.Esquecer(arquivo);
    ++resultado.arquivos;
    resultado.bytes += static_cast<std::uintmax_t>(info.st_size);
    resultado.ate = std::max(resultado.ate, arquivo.instante);
    // The space given back; none while another link keeps the file.
    if (info.st_nlink <= 1) liberados += std::uintmax_t(info.st_blocks) * 512;
    return Remocao::removido;
}

void Retencao::RemoverPastas(std::vector<Catalogo::Chave> horas, std::time_t agora, Varredura& resultado)
{
    std::sort(horas.begin(), horas.end());
    horas.erase(std::unique(horas.begin(), horas.end()), horas.end());
    // The cameras may be about to write into the current hour's folder, or
    // into the previous one at the turn of the hour: those stay.
    std::tm atual{}, anterior{};
    const std::time_t umaHoraAntes = agora - 3600;
    localtime_r(&agora, &atual);
    localtime_r(&umaHoraAntes, &anterior);
    const auto protegida = [](const Catalogo::Chave& h, const std::tm& t) {
        return h.ano == t.tm_year + 1900 && h.mes == t.tm_mon + 1 && h.dia == t.tm_mday && h.hora == t.tm_hour;
    };
    for (const Catalogo::Chave& h : horas) {
        if (protegida(h, atual) || protegida(h, anterior)) continue;
        std::string pasta = raiz_ + PastaDaHora(h.foto, h.camera, h.ano, h.mes, h.dia, h.hora);
        // Hour, day, month and year, while each is left empty; Cam<i> stays.
        // Nor is a folder removed on the way to a file marked in use: the
        // camera may be creating it.
        const auto marcas = catalogo_.TravarMarcas();
        for (int nivel = 0; nivel < 4; ++nivel) {
            if (catalogo_.SobPastaMarcada(h, nivel, marcas)) break;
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

    const std::time_t limite = regras_.diasDeRetencao > 0
                                   ? agora - regras_.diasDeRetencao * segundosPorDia
                                   : std::numeric_limits<std::time_t>::min();
    // The file system holding output/ (which may be a link to another one).
    const std::string disco = ::access(raiz_.c_str(), F_OK) == 0 ? raiz_ : catalogo_.Pasta().native();
    const bool porEspaco = regras_.espacoLivreMinimo > 0;
    std::intmax_t falta = porEspaco ? Falta(disco, regras_.espacoLivreMinimo, resultado) : 0;
    const int minutosUrgentes = urgente ? std::max(regras_.minutosNaUrgencia, 0) : 0;

    std::vector<Catalogo::Chave> horas;  // hour folders that lost a file
    int minutos = 0;                     // distinct minutes seen so far
    std::optional<Catalogo::Chave> anterior;
    while (!interromper_) {
        const auto e = catalogo_.Seguinte(anterior ? &*anterior : nullptr);
        if (!e) break;
        if (!anterior || e->instante != anterior->instante) ++minutos;
        anterior = e;
        if (e->instante >= limite && falta <= 0 && minutos > minutosUrgentes) break;
        std::uintmax_t liberados = 0;
        switch (Remover(*e, resultado, liberados)) {
        case Remocao::removido:
            if (const Catalogo::Chave hora{0, e->camera, 0, e->ano, e->mes, e->dia, e->hora, 0, 0, e->foto};
                horas.empty() || horas.back() != hora)
                horas.push_back(hora);
            if (falta > 0) {
                falta -= static_cast<std::intmax_t>(liberados);
                // Counted enough: ask the file system, which has the last word.
                if (falta <= 0) falta = Falta(disco, regras_.espacoLivreMinimo, resultado);
            }
            break;
        case Remocao::sumiu:
            break;
        case Remocao::emUso:
        case Remocao::falhou:
            // Stays in the catalogue, still the oldest: the next sweep that
            // has to remove this far tries it again, once. Meanwhile the
            // walk goes on to the next one, which the rules alone decide on.
            break;
        }
    }
    // Out of files while still short by the count: the file system says.
    if (falta > 0 && !interromper_) falta = Falta(disco, regras_.espacoLivreMinimo, resultado);
    resultado.abaixoDoMinimo = falta > 0 && !interromper_;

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
