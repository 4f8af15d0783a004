// The dates, instants and ranges of the HTTP requests: what is read, in which
// time zone, what is refused and why, and the instants written back.
#include "Apoio.h"
#include "Instantes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

using namespace apoio;
using namespace std::literals;

namespace {

namespace ch = std::chrono;

// Most rows use it. Its old clock changes happened at local midnight, which gives the skipped
// 00:00 and the repeated late evening in MudancaDeHora and LimitesDoDia.
constexpr const char* saoPaulo = "America/Sao_Paulo";  // -03:00; clocks changed at midnight until 2019
// At 01:00 UTC the local time is 01:00 in spring and 02:00 in autumn. So spring skips local
// 01:00–01:59 and autumn repeats it, and the tables test both the gap and the overlap here.
constexpr const char* lisboa = "Europe/Lisbon";        // +00:00, +01:00 in summer, changing at 01:00 UTC
// -03:00, -02:00 from 23:30 on the first Sunday of November (2026-11-01), so
// that the next day has no midnight; back at 00:00 on the third Sunday of February.
constexpr const char* antesDaMeiaNoite = "<-03>3<-02>,M11.1.0/23:30,M2.3.0/0";

// The instant in UTC to the microsecond, worked out without the code under test.
std::string Utc(Instante instante)
{
    // floor rounds toward the past, where duration_cast would truncate toward zero. So an instant
    // one microsecond before the epoch lands on the previous day, with 23:59:59.999999 of time of
    // day left, instead of a negative remainder.
    const auto dia = ch::floor<ch::days>(instante);
    // Converts the day count to a civil date with no time zone involved. That keeps the expected
    // strings independent of the FusoHorario under test.
    const ch::year_month_day data(dia);
    // hh_mm_ss of a non-negative remainder below one day, so every field printed below is in range
    // and none is negative.
    const ch::hh_mm_ss hora(instante - dia);
    // The longest text is five year digits plus 23 characters (for example
    // 10000-01-01T00:00:00.000000Z, 28 chars), well inside 64 bytes.
    char texto[64];
    // %04d pads years below 1000 but prints year 10000 in full. Rows whose UTC instant passes 9999
    // in local time need that, such as the Sao Paulo end of 9999-12-31.
    std::snprintf(texto, sizeof texto, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", static_cast<int>(data.year()),
                  static_cast<unsigned>(data.month()), static_cast<unsigned>(data.day()),
                  static_cast<long long>(hora.hours().count()), static_cast<long long>(hora.minutes().count()),
                  static_cast<long long>(hora.seconds().count()),
                  static_cast<long long>(hora.subseconds().count()));
    // Copies the NUL-terminated buffer into the returned string.
    return texto;
}

// The instant of a UTC time "YYYY-MM-DDTHH:MM:SS" plus some microseconds.
Instante EmUtc(int ano, unsigned mes, unsigned dia, int hora, int minuto, int segundo, long long micros = 0)
{
    // Pure sys_days arithmetic, so the expected instants never go through the zone rules being
    // tested. The parts are added as durations, so a row's fields need not be normalized by hand.
    return ch::sys_days(ch::year(ano) / mes / dia) + ch::hours(hora) + ch::minutes(minuto) + ch::seconds(segundo) +
           ch::microseconds(micros);
}

// What LerInstante gave: the instant in UTC, or "recusado: <reason>".
template <typename T>
std::string Resultado(const std::variant<T, Erro>& lido, std::string (*texto)(const T&))
{
    // The error case is checked first and turned into one comparable string. A table row can then
    // expect either an instant or a refusal reason, and a mismatch shows the actual reason or
    // instant in the failure message. Callers spell T explicitly because TextoDe is an overload
    // set: fixing T selects the matching overload for the function pointer.
    if (const auto* erro = std::get_if<Erro>(&lido)) return "recusado: " + erro->motivo;
    // With no error, the variant must hold T, so get cannot throw here.
    return texto(std::get<T>(lido));
}

// Adapter with the exact signature Resultado needs for instants.
std::string TextoDe(const Instante& instante) { return Utc(instante); }
// Both ends are printed in UTC joined by " .. ". This is the form every LerIntervalo and
// LimitesDoDia row writes as expected.
std::string TextoDe(const Intervalo& i) { return Utc(i.inicio) + " .. " + Utc(i.fim); }

// ---- LerInstante

struct Leitura {
    // A zone name or a POSIX TZ rule string, handed to FusoHorario before the read.
    const char* fuso;
    // A string_view, so rows built with the sv literal keep embedded NUL bytes and their full
    // length. A plain const char* would end at the first NUL.
    std::string_view texto;
    // Either the UTC instant to the microsecond, as Utc prints it, or "recusado: " followed by the
    // reason.
    const char* esperado;
};

// Lets gtest name the failing row by zone and input instead of dumping raw bytes.
void PrintTo(const Leitura& l, std::ostream* os)
{
    *os << l.fuso << " \"";
    // Embedded NULs are shown as \0 so rows that differ only after a NUL can be told apart in the
    // output.
    for (char c : l.texto) c == '\0' ? *os << "\\0" : *os << c;
    *os << "\"";
}

class LerInstanteTabela : public testing::TestWithParam<Leitura> {};

// One row per case: read the text in the row's zone and compare the outcome as a single string.
TEST_P(LerInstanteTabela, InstanteOuMotivo)
{
    // Kept alive for the whole body, so the zone of the row is the one in force while LerInstante
    // runs.
    FusoHorario fuso(GetParam().fuso);
    EXPECT_EQ(Resultado<Instante>(LerInstante(GetParam().texto), TextoDe), GetParam().esperado);
}

// Local times without an offset, resolved by the zone's rules. For example, 14:03 at -03:00 is
// 17:03Z, missing seconds count as :00, and a space may stand for the T. Tokyo at +09:00 puts
// local midnight of the epoch day at 15:00Z of the day before.
INSTANTIATE_TEST_SUITE_P(
    HoraLocal, LerInstanteTabela,
    testing::Values(Leitura{saoPaulo, "2026-12-13T14:03", "2026-12-13T17:03:00.000000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20", "2026-12-13T17:03:20.000000Z"},
                    Leitura{saoPaulo, "2026-12-13 14:03:20", "2026-12-13T17:03:20.000000Z"},
                    Leitura{saoPaulo, "2026-12-13T23:59:59", "2026-12-14T02:59:59.000000Z"},
                    Leitura{saoPaulo, "2028-02-29T00:00", "2028-02-29T03:00:00.000000Z"},
                    Leitura{"UTC0", "1970-01-01T00:00", "1970-01-01T00:00:00.000000Z"},
                    Leitura{"UTC0", "9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999Z"},
                    Leitura{"Asia/Tokyo", "1970-01-01T00:00", "1969-12-31T15:00:00.000000Z"}));

// One to nine fraction digits are accepted, and digits past the sixth are cut, not rounded:
// .999999999 gives .999999 and .123456789 gives .123456. A dot with no digits or ten or more
// digits is refused. A fraction is only read after seconds, and a comma is not a decimal mark.
INSTANTIATE_TEST_SUITE_P(
    Fracao, LerInstanteTabela,
    testing::Values(Leitura{saoPaulo, "2026-12-13T14:03:20.5", "2026-12-13T17:03:20.500000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20.123", "2026-12-13T17:03:20.123000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20.000001", "2026-12-13T17:03:20.000001Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20.123456789", "2026-12-13T17:03:20.123456Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20.999999999Z", "2026-12-13T14:03:20.999999Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20.000000000", "2026-12-13T17:03:20.000000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20.", "recusado: fracao de segundo sem digitos ou com mais de 9"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20.1234567891",
                            "recusado: fracao de segundo sem digitos ou com mais de 9"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20.99999999999999999999999999",
                            "recusado: fracao de segundo sem digitos ou com mais de 9"},
                    Leitura{saoPaulo, "2026-12-13T14:03.5", "recusado: texto a mais depois da hora"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20,5", "recusado: texto a mais depois da hora"}));

// An explicit offset is subtracted from the local time. For example, 14:03:20-05:30 is 19:33:20Z,
// and 14:03+23:59 is 14:04Z on the previous day. +HHMM works without the colon, and a space before
// the digits reads as '+'.
INSTANTIATE_TEST_SUITE_P(
    ComFuso, LerInstanteTabela,
    testing::Values(Leitura{saoPaulo, "2026-12-13T14:03:20Z", "2026-12-13T14:03:20.000000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20+01:00", "2026-12-13T13:03:20.000000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20-05:30", "2026-12-13T19:33:20.000000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20+0130", "2026-12-13T12:33:20.000000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20-0130", "2026-12-13T15:33:20.000000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03+23:59", "2026-12-12T14:04:00.000000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03-23:59", "2026-12-14T14:02:00.000000Z"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20.25-00:00", "2026-12-13T14:03:20.250000Z"},
                    Leitura{saoPaulo, "2026-12-13T00:30+05:00", "2026-12-12T19:30:00.000000Z"},
                    // A query string's '+' decoded as a space.
                    Leitura{saoPaulo, "2026-12-13T14:03:20 01:00", "2026-12-13T13:03:20.000000Z"},
                    Leitura{saoPaulo, "2026-12-13 14:03 0100", "2026-12-13T13:03:00.000000Z"},
                    Leitura{saoPaulo, "2026-12-13 14:03:20.5 05:45", "2026-12-13T08:18:20.500000Z"},
                    // The offset given, the zone's rules do not matter.
                    Leitura{saoPaulo, "2018-11-04T00:30-03:00", "2018-11-04T03:30:00.000000Z"},
                    Leitura{lisboa, "2026-03-29T01:30Z", "2026-03-29T01:30:00.000000Z"}));

// Times inside a gap are refused, including the edge, where 01:00 fails but 02:00 reads as 01:00Z.
// In a repeated hour without an offset, the earlier (summer) instant is picked: Lisbon 01:30 in
// October gives 00:30Z, while +00:00 selects 01:30Z. The rule string's gap runs from 23:30 across
// midnight, so it spans two dates.
INSTANTIATE_TEST_SUITE_P(
    MudancaDeHora, LerInstanteTabela,
    testing::Values(Leitura{lisboa, "2026-03-29T00:59:59", "2026-03-29T00:59:59.000000Z"},
                    Leitura{lisboa, "2026-03-29T01:00", "recusado: hora local que nao existe (os relogios foram adiantados)"},
                    Leitura{lisboa, "2026-03-29T01:30", "recusado: hora local que nao existe (os relogios foram adiantados)"},
                    Leitura{lisboa, "2026-03-29T01:59:59.999",
                            "recusado: hora local que nao existe (os relogios foram adiantados)"},
                    Leitura{lisboa, "2026-03-29T02:00", "2026-03-29T01:00:00.000000Z"},
                    // 01:00 to 01:59 twice: the first, in summer time.
                    Leitura{lisboa, "2026-10-25T00:59:59", "2026-10-24T23:59:59.000000Z"},
                    Leitura{lisboa, "2026-10-25T01:00", "2026-10-25T00:00:00.000000Z"},
                    Leitura{lisboa, "2026-10-25T01:30", "2026-10-25T00:30:00.000000Z"},
                    Leitura{lisboa, "2026-10-25T01:59:59.5", "2026-10-25T00:59:59.500000Z"},
                    Leitura{lisboa, "2026-10-25T01:30+01:00", "2026-10-25T00:30:00.000000Z"},
                    Leitura{lisboa, "2026-10-25T01:30+00:00", "2026-10-25T01:30:00.000000Z"},
                    Leitura{lisboa, "2026-10-25T02:00", "2026-10-25T02:00:00.000000Z"},
                    Leitura{lisboa, "2026-07-01T12:00", "2026-07-01T11:00:00.000000Z"},
                    // At midnight: 00:00 to 00:59 skipped, 23:00 to 23:59 twice.
                    Leitura{saoPaulo, "2018-11-03T23:59:59", "2018-11-04T02:59:59.000000Z"},
                    Leitura{saoPaulo, "2018-11-04T00:00", "recusado: hora local que nao existe (os relogios foram adiantados)"},
                    Leitura{saoPaulo, "2018-11-04T01:00", "2018-11-04T03:00:00.000000Z"},
                    Leitura{saoPaulo, "2019-02-16T23:30", "2019-02-17T01:30:00.000000Z"},
                    Leitura{saoPaulo, "2019-02-17T00:00", "2019-02-17T03:00:00.000000Z"},
                    Leitura{antesDaMeiaNoite, "2026-11-01T23:29:59", "2026-11-02T02:29:59.000000Z"},
                    Leitura{antesDaMeiaNoite, "2026-11-01T23:30",
                            "recusado: hora local que nao existe (os relogios foram adiantados)"},
                    Leitura{antesDaMeiaNoite, "2026-11-02T00:00",
                            "recusado: hora local que nao existe (os relogios foram adiantados)"},
                    Leitura{antesDaMeiaNoite, "2026-11-02T00:30", "2026-11-02T02:30:00.000000Z"},
                    // A whole day skipped when Samoa crossed the date line.
                    Leitura{"Pacific/Apia", "2011-12-30T12:00",
                            "recusado: hora local que nao existe (os relogios foram adiantados)"},
                    Leitura{"Pacific/Apia", "2011-12-31T00:00", "2011-12-30T10:00:00.000000Z"}));

// Each row triggers one refusal, which also shows the order of the checks. Shape is checked before
// ranges: 10000 fails the four-digit form, while 0000 fails the year range. A trailing space after
// the time is read as the start of an offset (a decoded '+'), so it fails the zone form, while
// after an offset it is extra text. Lowercase z or t is refused. 2100 is not a leap year.
INSTANTIATE_TEST_SUITE_P(
    Recusados, LerInstanteTabela,
    testing::Values(Leitura{saoPaulo, "", "recusado: vazio"},
                    Leitura{saoPaulo, "agora", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, " 2026-12-13T14:03", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, "2026-2-13T14:03", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, "26-12-13T14:03", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, "+2026-12-13T14:03", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, "+026-12-13T14:03", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, "-026-12-13T14:03", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, "2026/12/13T14:03", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, "20260-12-13T14:03", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, "10000-01-01T00:00", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, "99999999999999999999-12-13T14:03", "recusado: data fora da forma AAAA-MM-DD"},
                    Leitura{saoPaulo, "2026-12-13", "recusado: falta a hora"},
                    Leitura{saoPaulo, "2026-12-13t14:03", "recusado: falta o T entre a data e a hora"},
                    Leitura{saoPaulo, "2026-12-13_14:03", "recusado: falta o T entre a data e a hora"},
                    Leitura{saoPaulo, "2026-12-13T", "recusado: hora fora da forma HH:MM ou HH:MM:SS"},
                    Leitura{saoPaulo, "2026-12-13T14", "recusado: hora fora da forma HH:MM ou HH:MM:SS"},
                    Leitura{saoPaulo, "2026-12-13T14:3", "recusado: hora fora da forma HH:MM ou HH:MM:SS"},
                    Leitura{saoPaulo, "2026-12-13T14:03:2", "recusado: hora fora da forma HH:MM ou HH:MM:SS"},
                    Leitura{saoPaulo, "2026-12-13T14:03:", "recusado: hora fora da forma HH:MM ou HH:MM:SS"},
                    Leitura{saoPaulo, "2026-12-13T1:03", "recusado: hora fora da forma HH:MM ou HH:MM:SS"},
                    Leitura{saoPaulo, "2026-12-13T+1:03", "recusado: hora fora da forma HH:MM ou HH:MM:SS"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20x", "recusado: texto a mais depois da hora"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20z", "recusado: texto a mais depois da hora"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20Zx", "recusado: texto a mais depois do fuso"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20+01:00 ", "recusado: texto a mais depois do fuso"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20+01:000", "recusado: texto a mais depois do fuso"},
                    Leitura{saoPaulo, "2026-12-13T14:03 ", "recusado: fuso fora da forma Z, +HH:MM, -HH:MM ou +HHMM"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20+1", "recusado: fuso fora da forma Z, +HH:MM, -HH:MM ou +HHMM"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20+01",
                            "recusado: fuso fora da forma Z, +HH:MM, -HH:MM ou +HHMM"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20+01:",
                            "recusado: fuso fora da forma Z, +HH:MM, -HH:MM ou +HHMM"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20+01:0",
                            "recusado: fuso fora da forma Z, +HH:MM, -HH:MM ou +HHMM"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20++01:00",
                            "recusado: fuso fora da forma Z, +HH:MM, -HH:MM ou +HHMM"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20+24:00", "recusado: fuso fora de -23:59 a +23:59"},
                    Leitura{saoPaulo, "2026-12-13T14:03:20-01:60", "recusado: fuso fora de -23:59 a +23:59"},
                    Leitura{saoPaulo, "2026-12-13T24:00", "recusado: hora fora de 00 a 23"},
                    Leitura{saoPaulo, "2026-12-13T23:60", "recusado: minuto fora de 00 a 59"},
                    Leitura{saoPaulo, "2026-12-31T23:59:60Z", "recusado: segundo fora de 00 a 59"},
                    Leitura{saoPaulo, "2026-12-31T23:59:99", "recusado: segundo fora de 00 a 59"},
                    Leitura{saoPaulo, "1969-12-31T23:59Z", "recusado: ano fora de 1970 a 9999"},
                    Leitura{saoPaulo, "0000-01-01T00:00", "recusado: ano fora de 1970 a 9999"},
                    Leitura{saoPaulo, "2026-00-10T00:00", "recusado: mes fora de 01 a 12"},
                    Leitura{saoPaulo, "2026-13-10T00:00", "recusado: mes fora de 01 a 12"},
                    Leitura{saoPaulo, "2026-01-00T00:00", "recusado: dia fora de 01 a 31"},
                    Leitura{saoPaulo, "2026-01-32T00:00", "recusado: dia fora de 01 a 31"},
                    Leitura{saoPaulo, "2026-02-30T00:00", "recusado: dia que o mes nao tem"},
                    Leitura{saoPaulo, "2027-02-29T00:00", "recusado: dia que o mes nao tem"},
                    Leitura{saoPaulo, "2100-02-29T00:00", "recusado: dia que o mes nao tem"},
                    Leitura{saoPaulo, "2026-04-31T00:00", "recusado: dia que o mes nao tem"},
                    Leitura{saoPaulo, "2026-12-13T14:03\0"sv, "recusado: texto a mais depois da hora"},
                    Leitura{saoPaulo, "2026-12-13T14:0\0"sv, "recusado: hora fora da forma HH:MM ou HH:MM:SS"},
                    Leitura{saoPaulo, "2026-12-13\0T14:03"sv, "recusado: falta o T entre a data e a hora"},
                    Leitura{saoPaulo, "2026-12-13T14:03Z\0"sv, "recusado: texto a mais depois do fuso"}));

// Years 1970 to 9999 as the instant's local date too, so that it can be
// written back in local time and read again.
INSTANTIATE_TEST_SUITE_P(
    LimitesDosAnos, LerInstanteTabela,
    testing::Values(Leitura{"UTC0", "1970-01-01T00:00+00:01", "recusado: instante fora dos anos 1970 a 9999 na hora local"},
                    Leitura{saoPaulo, "1970-01-01T01:00Z", "recusado: instante fora dos anos 1970 a 9999 na hora local"},
                    Leitura{saoPaulo, "1970-01-01T03:00Z", "1970-01-01T03:00:00.000000Z"},
                    Leitura{"UTC0", "9999-12-31T23:00-01:00", "recusado: instante fora dos anos 1970 a 9999 na hora local"},
                    Leitura{saoPaulo, "9999-12-31T23:00-01:00", "10000-01-01T00:00:00.000000Z"}));

// ---- LerData

struct LeituraDeData {
    // A string_view so the NUL-terminated row keeps its trailing NUL, which must be refused.
    std::string_view texto;
    // Empty when the text must be refused.
    std::optional<Data> esperada;
};

// Prints the text between quotes so leading and trailing spaces are visible in test names.
void PrintTo(const LeituraDeData& l, std::ostream* os) { *os << "\"" << l.texto << "\""; }

class LerDataTabela : public testing::TestWithParam<LeituraDeData> {};

// LerData alone, which takes a bare date with no time and no zone.
TEST_P(LerDataTabela, SoDatasQueExistem)
{
    // An optional result, so a refusal carries no reason here, unlike LerInstante.
    const auto lida = LerData(GetParam().texto);
    // ASSERT stops the case on a mismatch, so the dereferences below only run when both sides hold
    // a date.
    ASSERT_EQ(lida.has_value(), GetParam().esperada.has_value());
    if (lida) {
        EXPECT_EQ(lida->ano, GetParam().esperada->ano);
        EXPECT_EQ(lida->mes, GetParam().esperada->mes);
        EXPECT_EQ(lida->dia, GetParam().esperada->dia);
    }
}

// Only exact AAAA-MM-DD with years 1970 to 9999 and days the month really has is accepted. Leap
// years follow the Gregorian rule: 2000 and 2028 have a 29 February, 2027 and 2100 do not. Signs,
// one-digit fields, slashes, surrounding spaces, a time part or a trailing NUL all give nothing.
INSTANTIATE_TEST_SUITE_P(
    Casos, LerDataTabela,
    testing::Values(LeituraDeData{"2026-12-13", Data{2026, 12, 13}}, LeituraDeData{"2028-02-29", Data{2028, 2, 29}},
                    LeituraDeData{"2000-02-29", Data{2000, 2, 29}}, LeituraDeData{"1970-01-01", Data{1970, 1, 1}},
                    LeituraDeData{"9999-12-31", Data{9999, 12, 31}}, LeituraDeData{"2026-04-30", Data{2026, 4, 30}},
                    LeituraDeData{"2027-02-29", std::nullopt}, LeituraDeData{"2100-02-29", std::nullopt},
                    LeituraDeData{"2026-02-30", std::nullopt}, LeituraDeData{"2026-04-31", std::nullopt},
                    LeituraDeData{"2026-13-01", std::nullopt}, LeituraDeData{"2026-00-01", std::nullopt},
                    LeituraDeData{"2026-12-00", std::nullopt}, LeituraDeData{"1969-12-31", std::nullopt},
                    LeituraDeData{"0000-01-01", std::nullopt}, LeituraDeData{"10000-01-01", std::nullopt},
                    LeituraDeData{"2026-1-13", std::nullopt}, LeituraDeData{"2026-12-3", std::nullopt},
                    LeituraDeData{"+026-12-13", std::nullopt}, LeituraDeData{"2026-+1-13", std::nullopt},
                    LeituraDeData{"2026-12-13T00:00", std::nullopt}, LeituraDeData{"2026-12-13 ", std::nullopt},
                    LeituraDeData{" 2026-12-13", std::nullopt}, LeituraDeData{"2026/12/13", std::nullopt},
                    LeituraDeData{"2026-12-13\0"sv, std::nullopt}, LeituraDeData{"2026-12", std::nullopt},
                    LeituraDeData{"", std::nullopt}));

// ---- LerIntervalo

struct LeituraDeIntervalo {
    // The zone used to read both ends when they carry no offset.
    const char* fuso;
    // Raw start and end texts. Either may be empty, which is its own refusal.
    std::string_view inicio, fim;
    // The longest allowed real duration. It appears in the refusal in its largest whole unit: 90 s
    // stays "90 s", 1800 gives "30 min", 3600 gives "1 h", 86400 gives "1 dia" and 7·86400 gives
    // "7 dias".
    ch::seconds maximo;
    const char* esperado;
};

// Shows the zone, both ends and the limit in seconds, the parts that decide each row.
void PrintTo(const LeituraDeIntervalo& l, std::ostream* os)
{
    *os << l.fuso << " \"" << l.inicio << "\" \"" << l.fim << "\" " << l.maximo.count() << " s";
}

class LerIntervaloTabela : public testing::TestWithParam<LeituraDeIntervalo> {};

// A whole range request: both ends read, then compared with each other and with the limit.
TEST_P(LerIntervaloTabela, IntervaloOuMotivo)
{
    const LeituraDeIntervalo& l = GetParam();
    // Both ends without offsets are read in this zone while it is alive.
    FusoHorario fuso(l.fuso);
    EXPECT_EQ(Resultado<Intervalo>(LerIntervalo(l.inicio, l.fim, l.maximo), TextoDe), l.esperado);
}

// The common limit, so most rows test reading and order rather than length.
constexpr auto umaHora = ch::seconds(3600);

// The end must be strictly after the start. A length equal to the limit passes and one microsecond
// over fails. Errors from one end are prefixed "inicio: " or "fim: ", and the start is checked
// first. On the day Lisbon clocks go back, 00:00 is 23:00Z and 03:00 is 03:00Z, so the span is 4 h
// real. The seconds::max row must compare without overflowing, and a negative limit refuses any
// positive length and prints its raw count.
INSTANTIATE_TEST_SUITE_P(
    Casos, LerIntervaloTabela,
    testing::Values(
        LeituraDeIntervalo{saoPaulo, "2026-12-13T14:00", "2026-12-13T15:00", umaHora,
                           "2026-12-13T17:00:00.000000Z .. 2026-12-13T18:00:00.000000Z"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T14:00", "2026-12-13T14:00:00.000001", umaHora,
                           "2026-12-13T17:00:00.000000Z .. 2026-12-13T17:00:00.000001Z"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T14:00", "2026-12-13T15:00:00.000001", umaHora,
                           "recusado: intervalo maior que o maximo de 1 h"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T14:00", "2026-12-13T18:00Z", umaHora,
                           "2026-12-13T17:00:00.000000Z .. 2026-12-13T18:00:00.000000Z"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13 14:00 01:00", "2026-12-13T14:00", ch::seconds(4 * 3600),
                           "2026-12-13T13:00:00.000000Z .. 2026-12-13T17:00:00.000000Z"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T14:00", "2026-12-13T14:00", umaHora,
                           "recusado: o fim nao e depois do inicio"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T14:00:00.000001", "2026-12-13T14:00", umaHora,
                           "recusado: o fim nao e depois do inicio"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T15:00", "2026-12-13T14:00", umaHora,
                           "recusado: o fim nao e depois do inicio"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T14:00", "2026-12-13T16:59Z", umaHora,
                           "recusado: o fim nao e depois do inicio"},
        LeituraDeIntervalo{saoPaulo, "", "2026-12-13T15:00", umaHora, "recusado: falta o inicio"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T14:00", "", umaHora, "recusado: falta o fim"},
        LeituraDeIntervalo{saoPaulo, "", "", umaHora, "recusado: falta o inicio"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T25:00", "2026-12-13T15:00", umaHora,
                           "recusado: inicio: hora fora de 00 a 23"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T14:00", "amanha", umaHora,
                           "recusado: fim: data fora da forma AAAA-MM-DD"},
        LeituraDeIntervalo{saoPaulo, "2026-12-13T14:00", "2026-12-13", umaHora, "recusado: fim: falta a hora"},
        LeituraDeIntervalo{lisboa, "2026-03-29T01:30", "2026-03-29T03:00", umaHora,
                           "recusado: inicio: hora local que nao existe (os relogios foram adiantados)"},
        // The limit counts real time: 00:00 to 03:00 is four hours on the day
        // the clocks go back, two on the day they go forward.
        LeituraDeIntervalo{lisboa, "2026-10-25T00:00", "2026-10-25T03:00", ch::seconds(3 * 3600),
                           "recusado: intervalo maior que o maximo de 3 h"},
        LeituraDeIntervalo{lisboa, "2026-10-25T00:00", "2026-10-25T03:00", ch::seconds(4 * 3600),
                           "2026-10-24T23:00:00.000000Z .. 2026-10-25T03:00:00.000000Z"},
        LeituraDeIntervalo{lisboa, "2026-03-29T00:00", "2026-03-29T03:00", ch::seconds(2 * 3600),
                           "2026-03-29T00:00:00.000000Z .. 2026-03-29T02:00:00.000000Z"},
        LeituraDeIntervalo{saoPaulo, "2026-12-01T00:00", "2026-12-08T00:00:01", ch::seconds(7 * 86400),
                           "recusado: intervalo maior que o maximo de 7 dias"},
        LeituraDeIntervalo{saoPaulo, "2026-12-01T00:00", "2026-12-02T00:00:01", ch::seconds(86400),
                           "recusado: intervalo maior que o maximo de 1 dia"},
        LeituraDeIntervalo{saoPaulo, "2026-12-01T00:00", "2026-12-01T00:02", ch::seconds(90),
                           "recusado: intervalo maior que o maximo de 90 s"},
        LeituraDeIntervalo{saoPaulo, "2026-12-01T00:00", "2026-12-01T00:31", ch::seconds(1800),
                           "recusado: intervalo maior que o maximo de 30 min"},
        LeituraDeIntervalo{saoPaulo, "2026-12-01T00:00", "2026-12-01T00:00:01", ch::seconds(0),
                           "recusado: intervalo maior que o maximo de 0 s"},
        // The widest range against the widest limit, which in microseconds
        // would not fit.
        LeituraDeIntervalo{"UTC0", "1970-01-01T00:00", "9999-12-31T23:59:59.999999", ch::seconds::max(),
                           "1970-01-01T00:00:00.000000Z .. 9999-12-31T23:59:59.999999Z"},
        LeituraDeIntervalo{"UTC0", "1970-01-01T00:00", "9999-12-31T23:59", ch::seconds::min(),
                           "recusado: intervalo maior que o maximo de -9223372036854775808 s"}));

// ---- LimitesDoDia

struct Dia {
    // Zone whose local midnights define the day.
    const char* fuso;
    // May be invalid or out of range, which yields no interval.
    Data data;
    const char* esperado;  // "inicio .. fim" in UTC, or "" for none
};

// Prints the raw fields, so invalid and extreme dates such as INT_MIN still print.
void PrintTo(const Dia& d, std::ostream* os)
{
    *os << d.fuso << " " << d.data.ano << "-" << d.data.mes << "-" << d.data.dia;
}

class LimitesDoDiaTabela : public testing::TestWithParam<Dia> {};

// The UTC interval covered by one local calendar date.
TEST_P(LimitesDoDiaTabela, DaMeiaNoiteAMeiaNoite)
{
    FusoHorario fuso(GetParam().fuso);
    // An optional interval: empty for dates that do not exist or fall outside the supported years.
    const auto limites = LimitesDoDia(GetParam().data);
    // Maps no interval to "" so one string compares both outcomes.
    EXPECT_EQ(limites ? TextoDe(*limites) : "", GetParam().esperado);
}

// The start is the first local instant of the date and the end is the start of the next date, so
// lengths follow real time: 23 and 25 h in Lisbon. When midnight falls in a gap, the day starts
// where the gap ends: the Sao Paulo day starting at 01:00 local is 03:00Z. Samoa's skipped date
// gives an empty interval (start equal to end) rather than none. Extreme fields like INT_MIN and
// INT_MAX must give none.
INSTANTIATE_TEST_SUITE_P(
    Casos, LimitesDoDiaTabela,
    testing::Values(Dia{saoPaulo, {2026, 12, 13}, "2026-12-13T03:00:00.000000Z .. 2026-12-14T03:00:00.000000Z"},
                    Dia{saoPaulo, {2026, 12, 31}, "2026-12-31T03:00:00.000000Z .. 2027-01-01T03:00:00.000000Z"},
                    Dia{"UTC0", {2028, 2, 29}, "2028-02-29T00:00:00.000000Z .. 2028-03-01T00:00:00.000000Z"},
                    Dia{"UTC0", {9999, 12, 31}, "9999-12-31T00:00:00.000000Z .. 10000-01-01T00:00:00.000000Z"},
                    // 23 and 25 hours.
                    Dia{lisboa, {2026, 3, 29}, "2026-03-29T00:00:00.000000Z .. 2026-03-29T23:00:00.000000Z"},
                    Dia{lisboa, {2026, 10, 25}, "2026-10-24T23:00:00.000000Z .. 2026-10-26T00:00:00.000000Z"},
                    // A day that begins at 01:00, and one that ends after
                    // its last hour twice.
                    Dia{saoPaulo, {2018, 11, 4}, "2018-11-04T03:00:00.000000Z .. 2018-11-05T02:00:00.000000Z"},
                    Dia{saoPaulo, {2019, 2, 16}, "2019-02-16T02:00:00.000000Z .. 2019-02-17T03:00:00.000000Z"},
                    // The clocks jump from 23:30 to 00:30: the next day begins at the jump.
                    Dia{antesDaMeiaNoite, {2026, 11, 1}, "2026-11-01T03:00:00.000000Z .. 2026-11-02T02:30:00.000000Z"},
                    Dia{antesDaMeiaNoite, {2026, 11, 2}, "2026-11-02T02:30:00.000000Z .. 2026-11-03T02:00:00.000000Z"},
                    // Samoa skipped 30 December 2011: none of it.
                    Dia{"Pacific/Apia", {2011, 12, 30}, "2011-12-30T10:00:00.000000Z .. 2011-12-30T10:00:00.000000Z"},
                    Dia{"Pacific/Apia", {2011, 12, 29}, "2011-12-29T10:00:00.000000Z .. 2011-12-30T10:00:00.000000Z"},
                    Dia{saoPaulo, {2026, 2, 30}, ""}, Dia{saoPaulo, {2026, 13, 1}, ""},
                    Dia{saoPaulo, {1969, 12, 31}, ""}, Dia{saoPaulo, {10000, 1, 1}, ""},
                    Dia{saoPaulo, {INT_MIN, INT_MIN, INT_MIN}, ""}, Dia{saoPaulo, {INT_MAX, 1, 1}, ""}));

// ---- Written back

struct Escrita {
    // Zone in which the instant is written as local time.
    const char* fuso;
    // Built with EmUtc, so it is independent of the code under test.
    Instante instante;
    // Local time to the millisecond, with its offset as ±HH:MM.
    const char* texto;
    // Local time with '_' and '-' and no offset or fraction. The repeated Lisbon hour gives the
    // same name for two instants an hour apart.
    const char* nomeDeArquivo;
};

// Names a row by zone and UTC instant, the only inputs.
void PrintTo(const Escrita& e, std::ostream* os) { *os << e.fuso << " " << Utc(e.instante); }

class TextoDoInstanteTabela : public testing::TestWithParam<Escrita> {};

// Checks both text forms from one instant in the same zone.
TEST_P(TextoDoInstanteTabela, HoraLocalComFuso)
{
    const Escrita& e = GetParam();
    // Both calls below run while this zone is in force.
    FusoHorario fuso(e.fuso);
    // Microseconds are cut to milliseconds, not rounded: .123456 gives .123 and .999999 gives
    // .999.
    EXPECT_EQ(TextoDoInstante(e.instante), e.texto);
    // Seconds are truncated the same way, so 23:59:59.999999 still names 23-59-59.
    EXPECT_EQ(InstanteParaNomeDeArquivo(e.instante), e.nomeDeArquivo);
}

// For Monrovia, the offset -00:44:30 has no whole-minute form, so the text falls back to UTC
// +00:00. The file name keeps local time: 12:00:00 minus 44:30 is 11:15:30. The pre-epoch row
// needs flooring: one microsecond before the epoch is written as .999 of the last second, not as a
// rounded 00:00:00.
INSTANTIATE_TEST_SUITE_P(
    Casos, TextoDoInstanteTabela,
    testing::Values(
        Escrita{saoPaulo, EmUtc(2026, 12, 13, 17, 3, 20, 123456), "2026-12-13T14:03:20.123-03:00", "2026-12-13_14-03-20"},
        Escrita{saoPaulo, EmUtc(2026, 12, 14, 2, 59, 59, 999999), "2026-12-13T23:59:59.999-03:00", "2026-12-13_23-59-59"},
        Escrita{lisboa, EmUtc(2026, 7, 1, 11, 0, 0), "2026-07-01T12:00:00.000+01:00", "2026-07-01_12-00-00"},
        // The hour that happens twice, told apart by the offset.
        Escrita{lisboa, EmUtc(2026, 10, 25, 0, 30, 0), "2026-10-25T01:30:00.000+01:00", "2026-10-25_01-30-00"},
        Escrita{lisboa, EmUtc(2026, 10, 25, 1, 30, 0), "2026-10-25T01:30:00.000+00:00", "2026-10-25_01-30-00"},
        Escrita{"UTC0", EmUtc(2026, 1, 2, 3, 4, 5, 6000), "2026-01-02T03:04:05.006+00:00", "2026-01-02_03-04-05"},
        Escrita{"Asia/Kathmandu", EmUtc(2026, 12, 13, 12, 0, 0), "2026-12-13T17:45:00.000+05:45", "2026-12-13_17-45-00"},
        Escrita{"America/St_Johns", EmUtc(2026, 12, 13, 12, 0, 0), "2026-12-13T08:30:00.000-03:30", "2026-12-13_08-30-00"},
        // Before 1970, the second and millisecond still counted down from
        // the next second.
        Escrita{"UTC0", EmUtc(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31T23:59:59.999+00:00", "1969-12-31_23-59-59"},
        // Liberia was 44 min 30 s behind UTC until 1972: no offset in
        // minutes, so UTC.
        Escrita{"Africa/Monrovia", EmUtc(1970, 6, 1, 12, 0, 0), "1970-06-01T12:00:00.000+00:00", "1970-06-01_11-15-30"}));

// Whatever is written is read back as the same instant to the millisecond:
// every 10 minutes and 7.5 s around the changes of time in a few zones.
struct IdaEVolta {
    // Zone in which each instant is written and read again.
    const char* fuso;
    // First instant of the 48-hour sweep, placed before a change of time.
    Instante desde;
};

// Names a sweep by zone and start.
void PrintTo(const IdaEVolta& i, std::ostream* os) { *os << i.fuso << " " << Utc(i.desde); }

class IdaEVoltaTabela : public testing::TestWithParam<IdaEVolta> {};

// Round trip: TextoDoInstante output must parse back with LerInstante to the same instant.
TEST_P(IdaEVoltaTabela, TextoLidoDeVolta)
{
    // Writing and reading must see the same zone, or the offsets would not cancel.
    FusoHorario fuso(GetParam().fuso);
    // The step is 607.500123 s. The half second moves the seconds field, and the extra 123 µs
    // makes the sub-millisecond part drift from step to step, so truncation to milliseconds is
    // exercised at many values.
    const auto passo = ch::minutes(10) + ch::microseconds(7'500'123);
    // With this step, 48 hours gives 285 instants (0 to 284 steps), enough to cross each change of
    // time in the table.
    for (Instante t = GetParam().desde; t < GetParam().desde + ch::hours(48); t += passo) {
        // Written with its offset, so even a time in a repeated hour reads back as the same
        // instant.
        const std::string texto = TextoDoInstante(t);
        // The text keeps only milliseconds, so the expected instant is t floored to milliseconds.
        // The text is streamed on failure to show which written form failed to read back.
        EXPECT_EQ(Resultado<Instante>(LerInstante(texto), TextoDe), Utc(ch::floor<ch::milliseconds>(t))) << texto;
    }
}

// Starts are placed just before changes of time in several zones, plus both ends of the supported
// years. The 9999 sweep stops before the year's last day, so every written instant stays within
// years 1970 to 9999 in local time and can be read back.
INSTANTIATE_TEST_SUITE_P(
    Casos, IdaEVoltaTabela,
    testing::Values(IdaEVolta{lisboa, EmUtc(2026, 3, 28, 0, 0, 0)}, IdaEVolta{lisboa, EmUtc(2026, 10, 24, 0, 0, 0)},
                    IdaEVolta{saoPaulo, EmUtc(2018, 11, 3, 0, 0, 0)}, IdaEVolta{saoPaulo, EmUtc(2019, 2, 16, 0, 0, 0)},
                    IdaEVolta{"Pacific/Apia", EmUtc(2011, 12, 29, 0, 0, 0)},
                    IdaEVolta{"Australia/Lord_Howe", EmUtc(2026, 4, 4, 0, 0, 0)},
                    IdaEVolta{antesDaMeiaNoite, EmUtc(2026, 11, 1, 0, 0, 0)},
                    IdaEVolta{"UTC0", EmUtc(1970, 1, 1, 0, 0, 0)}, IdaEVolta{"UTC0", EmUtc(9999, 12, 29, 0, 0, 0)}));

}  // namespace
