// Reading and writing the instants of the service's requests. Local times go
// through the C library's time zone (TZ), and nothing else of the project is
// used here.
#include "Instantes.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

namespace ch = std::chrono;

static_assert(sizeof(std::time_t) >= 8, "instants up to the year 9999 need a 64-bit time_t");

constexpr int primeiroAno = 1970;
constexpr int ultimoAno = 9999;
constexpr std::time_t umDia = 86400;

// Why a part could not be read; nullptr when it was.
using Motivo = const char*;

bool Digito(char c) { return c >= '0' && c <= '9'; }

// Takes the text from the front, one part at a time.
class Leitor {
public:
    explicit Leitor(std::string_view texto) : resto_(texto) {}

    bool Fim() const { return resto_.empty(); }

    // Takes c when it comes next.
    bool Pular(char c)
    {
        if (resto_.empty() || resto_.front() != c) return false;
        resto_.remove_prefix(1);
        return true;
    }

    // Exactly `digitos` decimal digits (at most 9).
    bool Numero(size_t digitos, int& valor)
    {
        if (resto_.size() < digitos) return false;
        for (size_t i = 0; i < digitos; ++i)
            if (!Digito(resto_[i])) return false;
        std::from_chars(resto_.data(), resto_.data() + digitos, valor);
        resto_.remove_prefix(digitos);
        return true;
    }

    // All the digits that come next, however many.
    std::string_view Digitos()
    {
        size_t n = 0;
        while (n < resto_.size() && Digito(resto_[n])) ++n;
        const std::string_view digitos = resto_.substr(0, n);
        resto_.remove_prefix(n);
        return digitos;
    }

private:
    std::string_view resto_;
};

struct Campos {
    Data data;
    int hora = 0, minuto = 0, segundo = 0;
    int nanossegundos = 0;
};

Motivo ConferirData(const Data& d)
{
    if (d.ano < primeiroAno || d.ano > ultimoAno) return "ano fora de 1970 a 9999";
    if (d.mes < 1 || d.mes > 12) return "mes fora de 01 a 12";
    if (d.dia < 1 || d.dia > 31) return "dia fora de 01 a 31";
    if (!ch::year_month_day(ch::year(d.ano), ch::month(d.mes), ch::day(d.dia)).ok()) return "dia que o mes nao tem";
    return nullptr;
}

Motivo LerParteDaData(Leitor& leitor, Data& d)
{
    if (!leitor.Numero(4, d.ano) || !leitor.Pular('-') || !leitor.Numero(2, d.mes) || !leitor.Pular('-') ||
        !leitor.Numero(2, d.dia))
        return "data fora da forma AAAA-MM-DD";
    return ConferirData(d);
}

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.f".
Motivo LerParteDaHora(Leitor& leitor, Campos& c)
{
    constexpr Motivo forma = "hora fora da forma HH:MM ou HH:MM:SS";
    if (!leitor.Numero(2, c.hora) || !leitor.Pular(':') || !leitor.Numero(2, c.minuto)) return forma;
    if (leitor.Pular(':')) {
        if (!leitor.Numero(2, c.segundo)) return forma;
        if (leitor.Pular('.')) {
            const std::string_view fracao = leitor.Digitos();
            if (fracao.empty() || fracao.size() > 9) return "fracao de segundo sem digitos ou com mais de 9";
            std::from_chars(fracao.data(), fracao.data() + fracao.size(), c.nanossegundos);
            for (size_t i = fracao.size(); i < 9; ++i) c.nanossegundos *= 10;
        }
    }
    if (c.hora > 23) return "hora fora de 00 a 23";
    if (c.minuto > 59) return "minuto fora de 00 a 59";
    if (c.segundo > 59) return "segundo fora de 00 a 59";
    return nullptr;
}

// "Z", "+HH:MM", "-HH:MM", "+HHMM" or "-HHMM", a space standing for '+'; in
// seconds east of UTC.
Motivo LerFuso(Leitor& leitor, int& segundos)
{
    if (leitor.Pular('Z')) {
        segundos = 0;
        return nullptr;
    }
    int sinal = 1;
    if (leitor.Pular('-'))
        sinal = -1;
    else if (!leitor.Pular('+') && !leitor.Pular(' '))
        return "texto a mais depois da hora";
    int horas, minutos;
    if (!leitor.Numero(2, horas)) return "fuso fora da forma Z, +HH:MM, -HH:MM ou +HHMM";
    leitor.Pular(':');
    if (!leitor.Numero(2, minutos)) return "fuso fora da forma Z, +HH:MM, -HH:MM ou +HHMM";
    if (horas > 23 || minutos > 59) return "fuso fora de -23:59 a +23:59";
    segundos = sinal * (horas * 3600 + minutos * 60);
    return nullptr;
}

// The civil time's seconds counted as if it were UTC.
std::time_t SegundosCivis(const Data& d, int hora, int minuto, int segundo)
{
    const ch::sys_days dia = ch::year_month_day(ch::year(d.ano), ch::month(d.mes), ch::day(d.dia));
    const ch::sys_seconds s = dia + ch::hours(hora) + ch::minutes(minuto) + ch::seconds(segundo);
    return s.time_since_epoch().count();
}

// The local time at instante, as SegundosCivis counts it; empty when the zone
// cannot tell.
std::optional<std::time_t> Local(std::time_t instante)
{
    std::tm campos{};
    if (!localtime_r(&instante, &campos)) return std::nullopt;
    return instante + campos.tm_gmtoff;
}

struct Ocorrencia {
    bool existe = false;       // instante is the local time's first occurrence
    std::time_t instante = 0;  // or else, when the clocks jumped over it
};

// When the local time `civil` (as SegundosCivis counts it) happens. It can
// only be read with an offset the zone has near it: those of a day before, of
// the time itself and of a day after; each reading is checked against the zone.
std::optional<Ocorrencia> QuandoAcontece(std::time_t civil)
{
    std::optional<std::time_t> primeira, antes, depois;
    for (const std::time_t sonda : {civil - umDia, civil, civil + umDia}) {
        const auto localDaSonda = Local(sonda);
        if (!localDaSonda) return std::nullopt;
        const std::time_t instante = civil - (*localDaSonda - sonda);
        const auto local = Local(instante);
        if (!local) return std::nullopt;
        if (*local == civil) {
            if (!primeira || instante < *primeira) primeira = instante;
        } else if (*local < civil) {
            if (!antes || instante > *antes) antes = instante;
        } else if (!depois || instante < *depois) {
            depois = instante;
        }
    }
    if (primeira) return Ocorrencia{true, *primeira};
    // Skipped: the local time is before civil at antes and after it at
    // depois; the jump is the first second past civil between them.
    if (!antes || !depois || *antes >= *depois) return std::nullopt;
    std::time_t a = *antes, b = *depois;
    while (b - a > 1) {
        const std::time_t meio = a + (b - a) / 2;
        const auto local = Local(meio);
        if (!local) return std::nullopt;
        (*local < civil ? a : b) = meio;
    }
    return Ocorrencia{false, b};
}

bool DataValida(const Data& d) { return ConferirData(d) == nullptr; }

std::string TextoDaDuracao(ch::seconds duracao)
{
    const auto s = duracao.count();
    if (s > 0 && s % 86400 == 0) return std::to_string(s / 86400) + (s == 86400 ? " dia" : " dias");
    if (s > 0 && s % 3600 == 0) return std::to_string(s / 3600) + " h";
    if (s > 0 && s % 60 == 0) return std::to_string(s / 60) + " min";
    return std::to_string(s) + " s";
}

}  // namespace

std::optional<Data> LerData(std::string_view texto)
{
    Leitor leitor(texto);
    Data data;
    if (LerParteDaData(leitor, data) || !leitor.Fim()) return std::nullopt;
    return data;
}

std::variant<Instante, Erro> LerInstante(std::string_view texto)
{
    if (texto.empty()) return Erro{"vazio"};
    Leitor leitor(texto);
    Campos c;
    if (Motivo motivo = LerParteDaData(leitor, c.data)) return Erro{motivo};
    if (leitor.Fim()) return Erro{"falta a hora"};
    if (!leitor.Pular('T') && !leitor.Pular(' ')) return Erro{"falta o T entre a data e a hora"};
    if (Motivo motivo = LerParteDaHora(leitor, c)) return Erro{motivo};

    const std::time_t civil = SegundosCivis(c.data, c.hora, c.minuto, c.segundo);
    std::time_t instante;
    if (leitor.Fim()) {
        const auto ocorrencia = QuandoAcontece(civil);
        if (!ocorrencia) return Erro{"o fuso horario local nao responde"};
        if (!ocorrencia->existe) return Erro{"hora local que nao existe (os relogios foram adiantados)"};
        instante = ocorrencia->instante;
    } else {
        int fuso = 0;
        if (Motivo motivo = LerFuso(leitor, fuso)) return Erro{motivo};
        if (!leitor.Fim()) return Erro{"texto a mais depois do fuso"};
        instante = civil - fuso;
        // Written back in local time, it must still have a year we read.
        std::tm campos{};
        if (!localtime_r(&instante, &campos)) return Erro{"o fuso horario local nao responde"};
        if (campos.tm_year + 1900 < primeiroAno || campos.tm_year + 1900 > ultimoAno)
            return Erro{"instante fora dos anos 1970 a 9999 na hora local"};
    }
    return Instante(ch::seconds(instante)) + ch::microseconds(c.nanossegundos / 1000);
}

std::variant<Intervalo, Erro> LerIntervalo(std::string_view inicio, std::string_view fim, ch::seconds maximo)
{
    if (inicio.empty()) return Erro{"falta o inicio"};
    if (fim.empty()) return Erro{"falta o fim"};
    const auto lidoInicio = LerInstante(inicio);
    if (const auto* erro = std::get_if<Erro>(&lidoInicio)) return Erro{"inicio: " + erro->motivo};
    const auto lidoFim = LerInstante(fim);
    if (const auto* erro = std::get_if<Erro>(&lidoFim)) return Erro{"fim: " + erro->motivo};
    const Intervalo intervalo{std::get<Instante>(lidoInicio), std::get<Instante>(lidoFim)};
    if (intervalo.fim <= intervalo.inicio) return Erro{"o fim nao e depois do inicio"};
    // In whole seconds, rounded up: maximo in microseconds could overflow.
    if (ch::ceil<ch::seconds>(intervalo.fim - intervalo.inicio) > maximo)
        return Erro{"intervalo maior que o maximo de " + TextoDaDuracao(maximo)};
    return intervalo;
}

std::optional<Intervalo> LimitesDoDia(Data data)
{
    if (!DataValida(data)) return std::nullopt;
    const std::time_t meiaNoite = SegundosCivis(data, 0, 0, 0);
    const auto inicio = QuandoAcontece(meiaNoite);
    const auto fim = QuandoAcontece(meiaNoite + umDia);
    if (!inicio || !fim) return std::nullopt;
    return Intervalo{Instante(ch::seconds(inicio->instante)), Instante(ch::seconds(fim->instante))};
}

std::string TextoDoInstante(Instante instante)
{
    const auto segundos = ch::floor<ch::seconds>(instante);
    const std::time_t t = segundos.time_since_epoch().count();
    std::tm campos{};
    if (!localtime_r(&t, &campos)) return {};
    long fuso = campos.tm_gmtoff;
    if (fuso % 60 != 0) {
        if (!gmtime_r(&t, &campos)) return {};
        fuso = 0;
    }
    const auto milissegundos = ch::duration_cast<ch::milliseconds>(instante - segundos).count();
    char texto[96];
    std::snprintf(texto, sizeof texto, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", campos.tm_year + 1900,
                  campos.tm_mon + 1, campos.tm_mday, campos.tm_hour, campos.tm_min, campos.tm_sec,
                  static_cast<int>(milissegundos), fuso < 0 ? '-' : '+', std::labs(fuso) / 3600,
                  std::labs(fuso) % 3600 / 60);
    return texto;
}

std::string InstanteParaNomeDeArquivo(Instante instante)
{
    const std::time_t t = ch::floor<ch::seconds>(instante).time_since_epoch().count();
    std::tm campos{};
    if (!localtime_r(&t, &campos)) return {};
    char texto[64];
    std::snprintf(texto, sizeof texto, "%04d-%02d-%02d_%02d-%02d-%02d", campos.tm_year + 1900, campos.tm_mon + 1,
                  campos.tm_mday, campos.tm_hour, campos.tm_min, campos.tm_sec);
    return texto;
}
