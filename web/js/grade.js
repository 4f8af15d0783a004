// The grid of every camera: name, state refreshed by itself, and the live
// picture. A click opens the camera alone.
import { AoVivo } from './aovivo.js';
import { hora, lerInstante } from './tempo.js';

// The state of a camera in words, and its class for the colour.
export function textoDoEstado(c) {
  if (c.estado === 'gravando') return ['Gravando', 'gravando'];
  if (c.estado === 'perdida') {
    const desde = c.perdidaDesde ? ` desde ${hora(lerInstante(c.perdidaDesde))}` : '';
    return [`Perdida${desde}, tentando de novo`, 'perdida'];
  }
  return ['Recebendo, mas sem gravar', 'sem-gravar'];
}

export class Grade {
  constructor(elemento) {
    this.el = elemento;
    this.cartoes = new Map();   // indice -> {el, aoVivo}
  }

  // The cameras' list from the API: adds, updates and removes tiles.
  mostrar(cameras) {
    if (!cameras.length) {
      this.el.innerHTML = '<p class="vazio">Nenhuma câmera configurada.</p>';
      this.cartoes.clear();
      return;
    }
    this.el.querySelector('.vazio')?.remove();
    for (const c of cameras) {
      let cartao = this.cartoes.get(c.indice);
      if (!cartao) {
        const el = document.createElement('a');
        el.className = 'cartao';
        el.href = `#/camera/${c.indice}`;
        el.dataset.camera = c.indice;
        el.innerHTML = '<div class="quadro"><video muted playsinline></video><img alt="" hidden></div>' +
          '<div class="legenda"><strong></strong><span class="estado"></span></div>';
        this.el.append(el);
        cartao = { el };
        this.cartoes.set(c.indice, cartao);
      }
      const [texto, classe] = textoDoEstado(c);
      cartao.el.querySelector('strong').textContent = c.nome;
      const estado = cartao.el.querySelector('.estado');
      estado.textContent = texto;
      estado.className = `estado ${classe}`;
      cartao.el.dataset.estado = c.estado;
      if (this.ativa && !cartao.aoVivo)
        cartao.aoVivo = new AoVivo(c.indice, cartao.el.querySelector('video'), cartao.el.querySelector('img'));
    }
    for (const [indice, cartao] of this.cartoes) {
      if (cameras.some((c) => c.indice === indice)) continue;
      cartao.aoVivo?.parar();
      cartao.el.remove();
      this.cartoes.delete(indice);
    }
  }

  // The grid on screen plays live; hidden, it gives its live places back.
  ativar(sim) {
    this.ativa = sim;
    this.el.hidden = !sim;
    if (sim) return;
    for (const cartao of this.cartoes.values()) {
      cartao.aoVivo?.parar();
      cartao.aoVivo = null;
    }
  }
}
