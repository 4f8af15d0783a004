// Instants as the page shows them: milliseconds since the epoch, in the
// browser's local time (the recorder's, on the same machine or LAN).

const dois = (n) => String(n).padStart(2, '0');

export const hoje = () => dataDe(Date.now());

// "AAAA-MM-DD" of an instant.
export function dataDe(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${dois(d.getMonth() + 1)}-${dois(d.getDate())}`;
}

// Local midnight at the start of a "AAAA-MM-DD" day, and of the next day.
export function inicioDoDia(data) {
  const [a, m, d] = data.split('-').map(Number);
  return new Date(a, m - 1, d).getTime();
}
export function fimDoDia(data) {
  const [a, m, d] = data.split('-').map(Number);
  return new Date(a, m - 1, d + 1).getTime();
}
export function somarDias(data, dias) {
  const [a, m, d] = data.split('-').map(Number);
  return dataDe(new Date(a, m - 1, d + dias).getTime());
}

// "HH:MM:SS" (with ".mmm" when pedido) of an instant.
export function hora(ms, comMilissegundos = false) {
  const d = new Date(ms);
  const texto = `${dois(d.getHours())}:${dois(d.getMinutes())}:${dois(d.getSeconds())}`;
  return comMilissegundos ? `${texto}.${String(d.getMilliseconds()).padStart(3, '0')}` : texto;
}

// "AAAA-MM-DDTHH:MM:SS", local, as the API takes it.
export const instanteLocal = (ms) => `${dataDe(ms)}T${hora(ms)}`;

// The instant of "HH:MM[:SS]" on a day.
export function instanteDaHora(data, texto) {
  const [h, m, s = 0] = texto.split(':').map(Number);
  const [a, mes, d] = data.split('-').map(Number);
  return new Date(a, mes - 1, d, h, m, s).getTime();
}

// An instant from the API ("2026-12-13T14:03:20.123-03:00").
export const lerInstante = (texto) => Date.parse(texto);
