// Playback of a camera's day across its minute files with Media Source
// Extensions: each minute file, fragmented MP4 as the recorder writes it,
// is appended whole with its place on the day's clock (timestampOffset: the
// seconds from the day's midnight to the file's "inicio", the instant of its
// time zero), so that the video's clock is the day's clock. Files that
// follow each other join seamlessly; a gap between recordings is a gap in
// the buffered ranges, stepped over. The file being written is followed as
// it grows (ranges of its new bytes), which brings playback to live.
import { ErroDaApi } from './api.js';
import { anexar } from './aovivo.js';

const TIPO = 'video/mp4; codecs="avc1.640028"';
const ADIANTE = 20;   // seconds of video kept loaded ahead of the picture
const ATRAS = 30;     // seconds kept behind it (a step back needs no fetch)
const OLHAR_DE_NOVO = 500; // ms between looks at the file being written
const FIM_DO_ARQUIVO = 4000; // ms a file left by its camera may still grow
const DIA = 25 * 3600;       // s: a day on the video's clock, even one of 25 hours
const JUNTAR = 256 * 1024;   // bytes gathered before an append
const ATRASO_AO_VIVO = 2.5;  // s behind the newest frame that live allows

export class Reprodutor {
  // aoErro(mensagem) is told what stops playback.
  constructor(video, aoErro) {
    this.video = video;
    this.aoErro = aoErro;
    this.arquivos = [];      // {inicio, fim, endereco, emCurso}, ms since the day's midnight / 1000 = s
    this.zero = 0;           // the day's midnight, ms since the epoch
    this.geracao = 0;        // a seek starts a new one; older loaders stop
    this.fonte = null;
    this.buffer = null;
    // Files read while being written: address -> bytes appended so far.
    this.seguidos = new Map();
    this.cresceu = new Map();   // address -> when it last grew (performance.now())
    video.addEventListener('waiting', () => this.saltarLacuna(true));
    setInterval(() => this.vigiar(), 250);
    video.addEventListener('timeupdate', () => this.saltarLacuna());
  }

  // The day's files, from the API's list (arquivos), and whether the last
  // one is being written.
  definirDia(zero, arquivos, emCurso) {
    const mudouDia = zero !== this.zero;
    this.zero = zero;
    this.arquivos = arquivos.map((a) => ({
      inicio: (Date.parse(a.inicio) - zero) / 1000,
      fim: (Date.parse(a.fim) - zero) / 1000,
      endereco: a.endereco + (/\.(mkv|ts)$/.test(a.arquivo) ? '?formato=mp4' : ''),
      emCurso: a.arquivo === emCurso,
    })).sort((a, b) => a.inicio - b.inicio);
    if (mudouDia) this.parar();
  }

  // The instant shown, ms since the epoch; null with nothing loaded.
  instante() {
    return this.buffer ? this.zero + this.video.currentTime * 1000 : null;
  }

  // The first recorded instant at or after t (ms since the epoch), or null.
  proximoGravado(t) {
    const s = (t - this.zero) / 1000;
    for (const a of this.arquivos) {
      if (a.fim > s) return this.zero + Math.max(a.inicio, s) * 1000;
    }
    return null;
  }

  parar() {
    ++this.geracao;
    this.buffer = null;
    this.fonte = null;
    this.seguidos.clear();
    this.video.removeAttribute('src');
    this.video.load();
  }

  // Plays from instant t (ms since the epoch): at once when it is loaded,
  // else from the file that holds it, as soon as its first bytes are in.
  // Live (aoVivo), the picture is kept near the newest frame.
  async tocar(t, tocar = true, aoVivo = false) {
    this.aoVivo = false;
    const s = (t - this.zero) / 1000;
    if (this.buffer && this.carregado(s)) {
      this.video.currentTime = s;
      if (tocar) this.video.play().catch(() => {});
      this.aoVivo = aoVivo;
      return;
    }
    const indice = this.arquivos.findIndex((a) => a.fim > s);
    if (indice < 0) throw new ErroDaApi('Nenhuma gravação depois desse instante.', 404);
    const geracao = ++this.geracao;
    this.seguidos.clear();
    this.buffer = null;
    const fonte = new MediaSource();
    this.video.src = URL.createObjectURL(fonte);
    await new Promise((r) => fonte.addEventListener('sourceopen', r, { once: true }));
    if (geracao !== this.geracao) return;
    this.fonte = fonte;
    this.buffer = fonte.addSourceBuffer(TIPO);
    this.buffer.mode = 'segments';
    // The whole day long: else the player's duration is the end of what is
    // appended so far, and a seek past it lands there.
    fonte.duration = DIA;
    // The picture waits for its frame while the file comes in; the loader
    // goes on from there.
    let comecou;
    const comeco = new Promise((r) => { comecou = r; });
    const carregando = this.carregar(geracao, indice, comecou);
    await Promise.race([comeco, carregando]);
    // A seek asked before the player has read the file's header is lost.
    if (this.video.readyState < HTMLMediaElement.HAVE_METADATA)
      await new Promise((r) => this.video.addEventListener('loadedmetadata', r, { once: true }));
    if (geracao !== this.geracao) return;
    // Paused until the frame of the instant is on screen: it is the first
    // one shown, however long the decoder takes to reach it.
    this.video.pause();
    this.video.currentTime = Math.max(s, this.arquivos[indice].inicio);
    if (tocar) {
      this.video.addEventListener('seeked', () => {
        if (geracao === this.geracao) this.video.play().catch(() => {});
      }, { once: true });
    }
    this.aoVivo = aoVivo;
    carregando.then(() => this.seguirCarregando(geracao, indice + 1),
                    (e) => { if (geracao === this.geracao) this.aoErro(e.message); });
  }

  carregado(s) {
    const b = this.buffer.buffered;
    for (let i = 0; i < b.length; ++i) if (s >= b.start(i) && s < b.end(i) - 0.05) return true;
    return false;
  }

  // Appends the file at indice as it arrives (comecou is called after its
  // first bytes); the file being written, only what it has now.
  async carregar(geracao, indice, comecou = () => {}) {
    const a = this.arquivos[indice];
    const resposta = await fetch(a.endereco, { cache: 'no-store' });
    if (geracao !== this.geracao) return 0;
    if (!resposta.ok) throw new ErroDaApi(`o arquivo ${a.endereco} não pôde ser lido (${resposta.status})`, resposta.status);
    await this.liberarEspaco();
    this.buffer.timestampOffset = a.inicio;
    const leitor = resposta.body.getReader();
    let total = 0, juntos = [], tamanho = 0;
    for (;;) {
      const { value, done } = await leitor.read();
      if (geracao !== this.geracao) { leitor.cancel(); return 0; }
      if (value) { juntos.push(value); tamanho += value.length; }
      // Pieces of a quarter megabyte at least: each append has its cost.
      if (tamanho && (done || tamanho >= JUNTAR || total === 0)) {
        const pedaco = juntos.length === 1 ? juntos[0] : juntar(juntos, tamanho);
        await anexar(this.buffer, pedaco);
        if (total === 0) comecou();
        total += tamanho;
        juntos = [];
        tamanho = 0;
      }
      if (done) break;
    }
    if (a.emCurso) this.seguidos.set(a.endereco, total);
    return total;
  }

  // Loads the files after indice while playback needs them, and follows the
  // one being written until it is finished.
  async seguirCarregando(geracao, indice) {
    try {
      let atual = indice - 1;
      while (geracao === this.geracao) {
        const a = this.arquivos[atual];
        if (a && this.seguidos.has(a.endereco)) {
          // A file the camera has left still gets its last fragment and
          // its end for a moment: done once it has not grown for a while.
          const novos = await this.completar(geracao, a);
          const agora = performance.now();
          if (novos || a.emCurso) this.cresceu.set(a.endereco, agora);
          if (!novos && !a.emCurso && agora - (this.cresceu.get(a.endereco) ?? 0) > FIM_DO_ARQUIVO)
            this.seguidos.delete(a.endereco);
          else if (!novos) await dormir(OLHAR_DE_NOVO);
          continue;
        }
        const proximo = atual + 1;
        if (proximo >= this.arquivos.length) { await dormir(OLHAR_DE_NOVO); continue; }
        const adiantado = this.arquivos[proximo].inicio - this.video.currentTime;
        if (adiantado > ADIANTE * Math.max(1, this.video.playbackRate)) { await dormir(300); continue; }
        await this.carregar(geracao, proximo);
        atual = proximo;
      }
    } catch (e) {
      if (geracao === this.geracao) this.aoErro(e.message);
    }
  }

  // Appends what a file gained since it was read; the number of bytes.
  async completar(geracao, a) {
    const lidos = this.seguidos.get(a.endereco);
    const resposta = await fetch(a.endereco, { cache: 'no-store', headers: { Range: `bytes=${lidos}-` } });
    if (geracao !== this.geracao) return 0;
    if (resposta.status === 416) return 0;
    if (resposta.status !== 206) throw new ErroDaApi(`o arquivo ${a.endereco} não pôde ser lido (${resposta.status})`, resposta.status);
    const bytes = new Uint8Array(await resposta.arrayBuffer());
    if (geracao !== this.geracao || !bytes.length) return 0;
    await anexar(this.buffer, bytes);
    this.seguidos.set(a.endereco, lidos + bytes.length);
    return bytes.length;
  }

  async liberarEspaco() {
    const b = this.buffer.buffered;
    const antes = this.video.currentTime - ATRAS;
    if (b.length && b.start(0) < antes) {
      while (this.buffer.updating) await new Promise((r) => this.buffer.addEventListener('updateend', r, { once: true }));
      this.buffer.remove(0, antes);
      await new Promise((r) => this.buffer.addEventListener('updateend', r, { once: true }));
    }
  }

  // At the end of a buffered range with another one later: a gap between
  // recordings, jumped over. The player stops a little before the end of
  // the range (at its last frame), so a stop near the end counts too.
  saltarLacuna(parado = false) {
    if (!this.buffer || this.video.paused || this.fonte?.readyState !== 'open') return;
    const b = this.buffer.buffered;
    const t = this.video.currentTime;
    const perto = parado ? 1 : 0.1;
    for (let i = 0; i + 1 < b.length; ++i) {
      if (t >= b.end(i) - perto && t < b.start(i + 1)) {
        this.video.currentTime = b.start(i + 1);
        return;
      }
    }
  }

  // Every quarter second: a picture that did not move while playing; and,
  // live, a picture fallen behind the newest frame.
  vigiar() {
    const t = this.video.currentTime;
    if (t === this.ultimoTempo) this.saltarLacuna(true);
    this.ultimoTempo = t;
    const b = this.fonte?.readyState === 'open' ? this.buffer?.buffered : null;
    if (this.aoVivo && b?.length && !this.video.paused && b.end(b.length - 1) - t > ATRASO_AO_VIVO)
      this.video.currentTime = b.end(b.length - 1) - 0.8;
  }
}

const dormir = (ms) => new Promise((r) => setTimeout(r, ms));

function juntar(pedacos, tamanho) {
  const tudo = new Uint8Array(tamanho);
  let p = 0;
  for (const x of pedacos) { tudo.set(x, p); p += x.length; }
  return tudo;
}
