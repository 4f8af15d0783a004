// Dates, instants and ranges as the service's HTTP requests give them, and the
// instants written back in answers and file names.
//
// An instant is read as
//   YYYY-MM-DDTHH:MM[:SS[.f]][offset]
// with a space accepted in place of the 'T', f one to nine digits (kept to the
// microsecond) and offset one of "Z", "+HH:MM", "-HH:MM", "+HHMM", "-HHMM".
// A query string's '+' arrives decoded as a space, so a space where the
// offset's sign would be is read as '+'. Without an offset the time is local,
// in the process's time zone: a local time the clocks skipped is refused, one
// that happens twice is its first. Years run from 1970 to 9999, both as written
// and as the instant's local date, so that whatever is read can be written
// back by TextoDoInstante and read again. Nothing here throws.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// Microseconds, not the system clock's nanoseconds: those end in 2262.
using Instante = std::chrono::sys_time<std::chrono::microseconds>;

// A civil date.
struct Data {
    int ano = 0, mes = 0, dia = 0;
    bool operator==(const Data&) const = default;
};

struct Intervalo {
    Instante inicio, fim;  // fim excluded
};

// Why a text was refused, in a few words.
struct Erro {
    std::string motivo;
};

// "YYYY-MM-DD", a date that exists, years 1970 to 9999.
std::optional<Data> LerData(std::string_view texto);

std::variant<Instante, Erro> LerInstante(std::string_view texto);

// Both ends read by LerInstante; fim must be after inicio, by at most maximo.
// An empty end is a missing one.
std::variant<Intervalo, Erro> LerIntervalo(std::string_view inicio, std::string_view fim,
                                           std::chrono::seconds maximo);

// The first instant of the local date and the first of the next one: 23 or 25
// hours apart on the days the clocks change. A day whose midnight the clocks
// skipped starts when they jumped. Empty for a date LerData would refuse.
std::optional<Intervalo> LimitesDoDia(Data data);

// The local time with its offset, to the millisecond:
// "2026-12-13T14:03:20.123-03:00" (in UTC, "+00:00", when the zone's offset is
// not a whole number of minutes). Empty when the time zone cannot tell.
std::string TextoDoInstante(Instante instante);

// The local time to the second for a file name: "2026-12-13_14-03-20".
std::string InstanteParaNomeDeArquivo(Instante instante);
