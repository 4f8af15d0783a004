// A camera live in a tile: the minute file being written, followed as it
// grows (the API's ao-vivo), appended to a Media Source as it arrives; when
// the file ends the next one is asked for. Where a player cannot start (no
// Media Source, the service's places for live viewers taken, no file being
// written) the camera's JPEG still, once a second.
import { enderecoAoVivo, enderecoDaFoto } from './api.js';

const TIPO = 'video/mp4; codecs="avc1.640028"';
// Further behind than this, the picture jumps to the newest frame.
const ATRASO_MAXIMO = 2;

export class AoVivo {
  constructor(camera, video, foto) {
    this.camera = camera;
    this.video = video;
    this.foto = foto;
    this.parado = false;
    this.controle = null;
    this.rodar();
  }

  parar() {
    this.parado = true;
    this.controle?.abort();
    clearTimeout(this.espera);
    this.video.removeAttribute('src');
    this.video.load();
  }

  async rodar() {
    while (!this.parado) {
      let tocou = false;
      this.depois = 10;
      if (window.MediaSource && MediaSource.isTypeSupported(TIPO)) {
        try {
          tocou = await this.seguir();
        } catch { /* falls back to the still */ }
      }
      if (this.parado) return;
      // As long as the service asks (Retry-After), or a while.
      if (!tocou) await this.fotos(this.depois);
    }
  }

  // Shows stills for this many seconds.
  async fotos(segundos) {
    this.video.hidden = true;
    this.foto.hidden = false;
    for (let i = 0; i < segundos && !this.parado; ++i) {
      this.foto.src = enderecoDaFoto(this.camera);
      await new Promise((r) => { this.espera = setTimeout(r, 1000); });
    }
  }

  // Follows the camera's files until an answer fails; whether any played.
  async seguir() {
    const fonte = new MediaSource();
    this.video.src = URL.createObjectURL(fonte);
    await new Promise((r) => fonte.addEventListener('sourceopen', r, { once: true }));
    const buffer = fonte.addSourceBuffer(TIPO);
    // One file after the other, each laid after the last frame of the one before.
    buffer.mode = 'sequence';
    let tocou = false;
    while (!this.parado) {
      this.controle = new AbortController();
      const resposta = await fetch(enderecoAoVivo(this.camera), { signal: this.controle.signal, cache: 'no-store' });
      if (!resposta.ok) {
        this.depois = Math.min(30, Number(resposta.headers.get('Retry-After')) || 10);
        return tocou;
      }
      const leitor = resposta.body.getReader();
      for (;;) {
        const { value, done } = await leitor.read();
        if (done || this.parado) break;
        await anexar(buffer, value);
        if (!tocou && buffer.buffered.length) {
          tocou = true;
          this.foto.hidden = true;
          this.video.hidden = false;
          this.video.play().catch(() => {});
        }
        this.alcancar(buffer);
      }
    }
    return tocou;
  }

  // Keeps the picture near the newest frame, and the buffer small.
  alcancar(buffer) {
    const b = buffer.buffered;
    if (!b.length) return;
    const fim = b.end(b.length - 1);
    if (fim - this.video.currentTime > ATRASO_MAXIMO || this.video.currentTime < b.start(b.length - 1))
      this.video.currentTime = Math.max(b.start(b.length - 1), fim - 0.3);
    if (this.video.paused) this.video.play().catch(() => {});
    if (b.start(0) < this.video.currentTime - 30 && !buffer.updating)
      buffer.remove(0, this.video.currentTime - 20);
  }
}

// Appends bytes to a source buffer once it is free.
export async function anexar(buffer, bytes) {
  while (buffer.updating) await new Promise((r) => buffer.addEventListener('updateend', r, { once: true }));
  await new Promise((resolver, rejeitar) => {
    const fim = () => { buffer.removeEventListener('error', erro); resolver(); };
    const erro = () => { buffer.removeEventListener('updateend', fim); rejeitar(new Error('append')); };
    buffer.addEventListener('updateend', fim, { once: true });
    buffer.addEventListener('error', erro, { once: true });
    buffer.appendBuffer(bytes);
  });
}
