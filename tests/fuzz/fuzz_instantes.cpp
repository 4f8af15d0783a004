// libFuzzer target of the request instants (tests/fuzz/fuzz.sh builds and runs
// it). The first byte of an input chooses the time zone (its value mod 8, so
// '0' to '7' in a text file); the rest is the text, given whole to LerData and
// LerInstante, and split at its first '/' (or in the middle) for LerIntervalo.
// Besides crashes and undefined behaviour, it stops on a result that breaks
// what the readers promise: an instant written back reads as the same instant
// to the millisecond, a range ends after it begins and within its limit, a
// day's limits fall on that day.
#include "Instantes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

namespace ch = std::chrono;

const char* const fusos[] = {
    "UTC0",
    "America/Sao_Paulo",                   // clocks changed at midnight until 2019
    "Europe/Lisbon",                       // changes at 01:00 UTC
    "Pacific/Apia",                        // skipped 30 December 2011
    "Australia/Lord_Howe",                 // half an hour of summer time
    "Asia/Kathmandu",                      // +05:45
    "<-03>3<-02>,M11.1.0/23:30,M2.3.0/0",  // jumps from 23:30 to 00:30
    "Africa/Monrovia",                     // -00:44:30 until 1972
};

void Falhar(const char* o_que, std::string_view texto, const std::string& detalhe)
{
    std::fprintf(stderr, "%s: \"%.*s\" %s\n", o_que, static_cast<int>(texto.size()), texto.data(), detalhe.c_str());
    std::abort();
}

void UsarFuso(size_t indice)
{
    static size_t atual = sizeof fusos / sizeof fusos[0];
    if (indice == atual) return;
    setenv("TZ", fusos[indice], 1);
    tzset();
    atual = indice;
}

void ConferirInstante(std::string_view texto)
{
    const auto lido = LerInstante(texto);
    if (const auto* erro = std::get_if<Erro>(&lido)) {
        if (erro->motivo.empty()) Falhar("recusado sem motivo", texto, "");
        return;
    }
    const Instante instante = std::get<Instante>(lido);
    const std::string escrito = TextoDoInstante(instante);
    const auto relido = LerInstante(escrito);
    if (const auto* erro = std::get_if<Erro>(&relido)) Falhar("escrito e recusado", texto, escrito + ": " + erro->motivo);
    if (std::get<Instante>(relido) != ch::floor<ch::milliseconds>(instante))
        Falhar("escrito e lido como outro instante", texto, escrito);
    if (InstanteParaNomeDeArquivo(instante).size() != 19) Falhar("nome de arquivo", texto, InstanteParaNomeDeArquivo(instante));
}

void ConferirData(std::string_view texto)
{
    const auto data = LerData(texto);
    if (!data) return;
    const auto limites = LimitesDoDia(*data);
    if (!limites) Falhar("data lida sem limites", texto, "");
    const auto duracao = limites->fim - limites->inicio;
    if (duracao < ch::hours(0) || duracao > ch::hours(26)) Falhar("dia de duracao impossivel", texto, "");
    if (duracao == ch::hours(0)) return;  // a day the clocks skipped
    // The file name is in local time even where TextoDoInstante falls back to UTC.
    const std::string primeiro = InstanteParaNomeDeArquivo(limites->inicio);
    const std::string ultimo = InstanteParaNomeDeArquivo(limites->fim - ch::microseconds(1));
    if (primeiro.compare(0, 10, texto) != 0 || ultimo.compare(0, 10, texto) != 0)
        Falhar("limites fora do dia", texto, primeiro + " .. " + ultimo);
}

void ConferirIntervalo(std::string_view texto)
{
    const size_t barra = texto.find('/');
    const std::string_view inicio = texto.substr(0, barra == std::string_view::npos ? texto.size() / 2 : barra);
    const std::string_view fim = barra == std::string_view::npos ? texto.substr(inicio.size()) : texto.substr(barra + 1);
    for (const ch::seconds maximo : {ch::seconds(86400), ch::seconds::max(), ch::seconds::min()}) {
        const auto lido = LerIntervalo(inicio, fim, maximo);
        if (const auto* erro = std::get_if<Erro>(&lido)) {
            if (erro->motivo.empty()) Falhar("intervalo recusado sem motivo", texto, "");
            continue;
        }
        const Intervalo& intervalo = std::get<Intervalo>(lido);
        if (intervalo.fim <= intervalo.inicio || intervalo.fim - intervalo.inicio > ch::duration<double>(maximo))
            Falhar("intervalo fora do limite", texto, TextoDoInstante(intervalo.inicio) + " .. " +
                                                           TextoDoInstante(intervalo.fim));
        const auto lidoInicio = LerInstante(inicio), lidoFim = LerInstante(fim);
        const auto* pontaInicio = std::get_if<Instante>(&lidoInicio);
        const auto* pontaFim = std::get_if<Instante>(&lidoFim);
        if (!pontaInicio || !pontaFim || *pontaInicio != intervalo.inicio || *pontaFim != intervalo.fim)
            Falhar("intervalo com outras pontas", texto, "");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho)
{
    if (tamanho == 0) return 0;
    UsarFuso(dados[0] % (sizeof fusos / sizeof fusos[0]));
    const std::string_view texto(reinterpret_cast<const char*>(dados) + 1, tamanho - 1);
    ConferirInstante(texto);
    ConferirData(texto);
    ConferirIntervalo(texto);
    return 0;
}
