// A day's timeline: a 24-hour bar with the recorded spans and the gaps as
// the API reports them, the hours marked, zoomable down to minutes, a cursor
// where the video is and the range marked for export. Every span and gap is
// an element whose data-inicio and data-fim hold its instants (ms since the
// epoch), as read from the API.
import { hora } from './tempo.js';

const HORA = 3600e3;
const MENOR_JANELA = 60e3; // zoomed in to a minute at most

export class Linha {
  // aoClicar(instante) is told where the bar was clicked.
  constructor(elemento, aoClicar) {
    this.el = elemento;
    this.aoClicar = aoClicar;
    this.el.innerHTML = '<div class="marcas"></div><div class="faixa"><div class="selecao" hidden></div>' +
      '<div class="cursor" hidden></div></div>';
    this.marcas = this.el.querySelector('.marcas');
    this.faixa = this.el.querySelector('.faixa');
    this.cursor = this.el.querySelector('.cursor');
    this.selecao = this.el.querySelector('.selecao');
    this.trechos = [];
    this.lacunas = [];
    this.faixa.addEventListener('click', (e) => this.aoClicar(this.instanteEm(e.clientX)));
    this.el.addEventListener('wheel', (e) => {
      e.preventDefault();
      if (e.shiftKey) this.deslocar(Math.sign(e.deltaY || e.deltaX) * 0.2);
      else this.zoom(e.deltaY < 0 ? 0.5 : 2, this.instanteEm(e.clientX));
    }, { passive: false });
  }

  // A day from zero (midnight) to fim, and the API's spans and gaps.
  definir(zero, fim, trechos, lacunas) {
    const novoDia = zero !== this.zero;
    this.zero = zero;
    this.fimDoDia = fim;
    if (novoDia) { this.de = zero; this.ate = fim; }
    this.trechos = trechos.map((t) => [Date.parse(t.inicio), Date.parse(t.fim)]);
    this.lacunas = lacunas.map((t) => [Date.parse(t.inicio), Date.parse(t.fim)]);
    this.desenhar();
  }

  instanteEm(x) {
    const r = this.faixa.getBoundingClientRect();
    return this.de + ((x - r.left) / r.width) * (this.ate - this.de);
  }

  // Where an instant falls on the bar, in percent.
  posicao(t) { return ((t - this.de) / (this.ate - this.de)) * 100; }

  zoom(fator, centro = (this.de + this.ate) / 2) {
    const largura = Math.min(this.fimDoDia - this.zero, Math.max(MENOR_JANELA, (this.ate - this.de) * fator));
    let de = centro - ((centro - this.de) / (this.ate - this.de)) * largura;
    de = Math.min(Math.max(de, this.zero), this.fimDoDia - largura);
    this.de = de;
    this.ate = de + largura;
    this.desenhar();
  }

  // Moves the window by a fraction of its width.
  deslocar(fracao) {
    const largura = this.ate - this.de;
    this.de = Math.min(Math.max(this.de + fracao * largura, this.zero), this.fimDoDia - largura);
    this.ate = this.de + largura;
    this.desenhar();
  }

  desenhar() {
    for (const e of this.faixa.querySelectorAll('.trecho, .lacuna')) e.remove();
    const por = (classe, [a, b]) => {
      const d = document.createElement('div');
      d.className = classe;
      d.dataset.inicio = a;
      d.dataset.fim = b;
      d.title = `${classe === 'trecho' ? 'Gravado' : 'Sem gravação'}: ${hora(a)} – ${hora(b)}`;
      const x0 = Math.max(0, this.posicao(a)), x1 = Math.min(100, this.posicao(b));
      d.style.left = `${x0}%`;
      d.style.width = `${Math.max(0, x1 - x0)}%`;
      d.hidden = x1 <= 0 || x0 >= 100;
      this.faixa.insertBefore(d, this.selecao);
    };
    this.trechos.forEach((t) => por('trecho', t));
    this.lacunas.forEach((t) => por('lacuna', t));
    this.marcarHoras();
    this.moverCursor(this.instanteDoCursor);
    this.marcarSelecao(this.marcaInicio, this.marcaFim);
  }

  marcarHoras() {
    const largura = this.ate - this.de;
    const passos = [60e3, 5 * 60e3, 15 * 60e3, HORA, 3 * HORA];
    const passo = passos.find((p) => largura / p <= 12) || 3 * HORA;
    this.marcas.innerHTML = '';
    for (let t = Math.ceil((this.de - this.zero) / passo) * passo + this.zero; t <= this.ate; t += passo) {
      // A label centred on the bar's very ends would be cut in half.
      const x = this.posicao(t);
      if (x < 2 || x > 98) continue;
      const m = document.createElement('span');
      m.style.left = `${x}%`;
      m.textContent = hora(t).slice(0, 5);
      this.marcas.append(m);
    }
  }

  moverCursor(t) {
    this.instanteDoCursor = t;
    if (t == null || t < this.zero || t > this.fimDoDia) { this.cursor.hidden = true; return; }
    // The cursor leaving the window while it plays takes the window along.
    if (t > this.ate || t < this.de) {
      const largura = this.ate - this.de;
      this.de = Math.min(Math.max(t - largura * 0.1, this.zero), this.fimDoDia - largura);
      this.ate = this.de + largura;
      this.desenhar();
      return;
    }
    this.cursor.hidden = false;
    this.cursor.style.left = `${this.posicao(t)}%`;
  }

  marcarSelecao(inicio, fim) {
    this.marcaInicio = inicio;
    this.marcaFim = fim;
    if (inicio == null || fim == null || fim <= inicio) { this.selecao.hidden = true; return; }
    const x0 = Math.max(0, this.posicao(inicio)), x1 = Math.min(100, this.posicao(fim));
    this.selecao.hidden = x1 <= 0 || x0 >= 100;
    this.selecao.style.left = `${x0}%`;
    this.selecao.style.width = `${x1 - x0}%`;
  }

  // Whether an instant is inside a recorded span.
  gravado(t) { return this.trechos.some(([a, b]) => t >= a && t < b); }
}
