// The page: the grid of cameras (#/) or one camera (#/camera/N), with its
// day's timeline, playback and export; the messages when something fails.
import * as api from './api.js';
import { Grade, textoDoEstado } from './grade.js';
import { Linha } from './linha.js';
import { Reprodutor } from './reprodutor.js';
import { dataDe, fimDoDia, hoje, hora, inicioDoDia, instanteDaHora, instanteLocal, somarDias } from './tempo.js';

const $ = (id) => document.getElementById(id);

const aviso = $('aviso');
function avisar(texto) {
  aviso.textContent = texto || '';
  aviso.hidden = !texto;
}
const mensagemLinha = $('mensagem-linha');
function dizerNaLinha(texto, acao) {
  mensagemLinha.textContent = texto || '';
  mensagemLinha.hidden = !texto;
  if (acao) {
    const b = document.createElement('button');
    b.textContent = acao.texto;
    b.addEventListener('click', acao.fazer);
    mensagemLinha.append(' ', b);
  }
}

const grade = new Grade($('grade'));
const video = $('video');
const reprodutor = new Reprodutor(video, (m) => avisar(`A reprodução parou: ${m}`));
const linha = new Linha($('linha'), clicarNaLinha);
let camera = null;       // index of the camera open, or null on the grid
let data = hoje();
let dia = null;          // the API's answer for the day

// --- The state of the cameras, refreshed by itself ---------------------------
let ultimasCameras = [];
async function atualizarCameras() {
  try {
    ultimasCameras = await api.cameras();
    avisar('');
    grade.mostrar(ultimasCameras);
    if (camera != null) mostrarEstado();
  } catch (e) {
    avisar(e.message);
  }
}

function mostrarEstado() {
  const c = ultimasCameras.find((x) => x.indice === camera);
  if (!c) return;
  const [texto, classe] = textoDoEstado(c);
  $('nome-camera').textContent = c.nome;
  $('estado-camera').textContent = texto;
  $('estado-camera').className = `estado ${classe}`;
}

// --- The day of the camera open ---------------------------------------------
async function lerDia() {
  if (camera == null) return;
  const pedida = { camera, data };
  try {
    const resposta = await api.gravacoes(camera, data);
    if (pedida.camera !== camera || pedida.data !== data) return;
    dia = resposta;
    const c = ultimasCameras.find((x) => x.indice === camera);
    reprodutor.definirDia(inicioDoDia(data), dia.arquivos, c?.arquivo);
    linha.definir(inicioDoDia(data), fimDoDia(data), dia.trechos, dia.lacunas);
    $('linha').dataset.carregada = 'sim';
    if (!dia.trechos.length) dizerNaLinha(`Nenhuma gravação desta câmera em ${data.split('-').reverse().join('/')}.`);
    else if (mensagemLinha.dataset.tipo === 'vazio') dizerNaLinha('');
    mensagemLinha.dataset.tipo = dia.trechos.length ? '' : 'vazio';
  } catch (e) {
    avisar(e.message);
  }
}

async function tocarEm(t) {
  dizerNaLinha('');
  try {
    await reprodutor.tocar(t, !video.paused || !reprodutor.buffer);
  } catch (e) {
    avisar(e.message);
  }
}

function clicarNaLinha(t) {
  if (linha.gravado(t)) { tocarEm(t); return; }
  const proximo = reprodutor.proximoGravado(t);
  if (proximo == null) { dizerNaLinha(`Sem gravação às ${hora(t)}, nem depois, neste dia.`); return; }
  dizerNaLinha(`Sem gravação às ${hora(t)}. A próxima começa às ${hora(proximo)}.`,
    { texto: `Assistir de ${hora(proximo)}`, fazer: () => tocarEm(proximo) });
}

async function aoVivo() {
  if (data !== hoje()) { data = hoje(); $('data').value = data; }
  await lerDia();
  // A few seconds before the newest frame: playback follows the file being
  // written from there.
  const ultimo = dia?.arquivos.length ? Date.parse(dia.arquivos[dia.arquivos.length - 1].fim) : null;
  if (ultimo == null) { dizerNaLinha('Esta câmera não está gravando agora.'); return; }
  await reprodutor.tocar(Math.max(ultimo - 1500, Date.parse(dia.arquivos[dia.arquivos.length - 1].inicio)), true, true);
}

// --- Views -------------------------------------------------------------------
function rota() {
  const m = location.hash.match(/^#\/camera\/(\d+)(?:\?data=(\d{4}-\d{2}-\d{2}))?(?:&t=([\d:]+))?/);
  if (!m) {
    camera = null;
    reprodutor.parar();
    $('camera').hidden = true;
    grade.ativar(true);
    grade.mostrar(ultimasCameras);
    document.title = 'Corvane — câmeras';
    return;
  }
  grade.ativar(false);
  camera = Number(m[1]);
  data = m[2] || hoje();
  $('data').value = data;
  $('camera').hidden = false;
  dizerNaLinha('');
  mostrarEstado();
  document.title = `Corvane — Cam${camera}`;
  reprodutor.parar();
  linha.zero = null;
  lerDia().then(() => (m[3] ? tocarEm(instanteDaHora(data, m[3])) : data === hoje() ? aoVivo() : null));
}

function mudarDia(nova) {
  if (!nova) return;
  data = nova;
  $('data').value = data;
  reprodutor.parar();
  dizerNaLinha('');
  lerDia();
}

// --- Controls ----------------------------------------------------------------
function pausar() {
  if (!reprodutor.buffer) return;
  // Paused by hand, the picture no longer keeps up with live.
  reprodutor.aoVivo = false;
  if (video.paused) video.play().catch(() => {});
  else video.pause();
}
function passo(quadros) {
  // A frame at the camera's measured rate (25 per second when unknown).
  const c = ultimasCameras.find((x) => x.indice === camera);
  reprodutor.aoVivo = false;
  video.pause();
  video.currentTime = Math.max(0, video.currentTime + quadros / (c?.quadrosPorSegundo || 25));
}
function saltar(segundos) {
  const t = reprodutor.instante();
  if (t != null) tocarEm(t + segundos * 1000);
}

$('ao-vivo').addEventListener('click', () => aoVivo().catch((e) => avisar(e.message)));
$('pausar').addEventListener('click', pausar);
$('quadro-anterior').addEventListener('click', () => passo(-1));
$('quadro-seguinte').addEventListener('click', () => passo(1));
$('velocidade').addEventListener('change', (e) => { video.playbackRate = Number(e.target.value); });
video.addEventListener('ratechange', () => { $('velocidade').value = String(video.playbackRate); });
video.addEventListener('play', () => { $('pausar').textContent = 'Pausar'; });
video.addEventListener('pause', () => { $('pausar').textContent = 'Tocar'; });
$('dia-anterior').addEventListener('click', () => mudarDia(somarDias(data, -1)));
$('dia-seguinte').addEventListener('click', () => mudarDia(somarDias(data, 1)));
$('data').addEventListener('change', (e) => mudarDia(e.target.value));
$('mais-zoom').addEventListener('click', () => linha.zoom(0.5, reprodutor.instante() ?? undefined));
$('menos-zoom').addEventListener('click', () => linha.zoom(2, reprodutor.instante() ?? undefined));

document.addEventListener('keydown', (e) => {
  if (camera == null || e.target.matches('input, select, textarea') || e.ctrlKey || e.metaKey || e.altKey) return;
  const acoes = {
    ' ': pausar,
    ArrowLeft: () => (video.paused ? passo(-1) : saltar(e.shiftKey ? -60 : -10)),
    ArrowRight: () => (video.paused ? passo(1) : saltar(e.shiftKey ? 60 : 10)),
    ',': () => passo(-1),
    '.': () => passo(1),
    '+': () => linha.zoom(0.5, reprodutor.instante() ?? undefined),
    '-': () => linha.zoom(2, reprodutor.instante() ?? undefined),
  };
  const acao = acoes[e.key];
  if (!acao) return;
  e.preventDefault();
  acao();
});

// The time of the frame on screen, and the cursor, as the picture moves.
function acompanhar() {
  const t = reprodutor.instante();
  $('hora-do-quadro').textContent = t == null ? '--:--:--' : hora(t, true);
  $('hora-do-quadro').dataset.instante = t == null ? '' : String(t);
  linha.moverCursor(t);
  requestAnimationFrame(acompanhar);
}
requestAnimationFrame(acompanhar);

// --- Export ------------------------------------------------------------------
function lerMarcas() {
  const i = $('inicio-exportacao').value, f = $('fim-exportacao').value;
  return [i ? instanteDaHora(data, i) : null, f ? instanteDaHora(data, f) : null];
}
function marcar(id) {
  const t = reprodutor.instante();
  if (t == null) { dizerNaLinha('Toque a gravação e marque o instante onde o vídeo está.'); return; }
  $(id).value = hora(t);
  linha.marcarSelecao(...lerMarcas());
}
$('marcar-inicio').addEventListener('click', () => marcar('inicio-exportacao'));
$('marcar-fim').addEventListener('click', () => marcar('fim-exportacao'));
for (const id of ['inicio-exportacao', 'fim-exportacao'])
  $(id).addEventListener('change', () => linha.marcarSelecao(...lerMarcas()));
$('exportar').addEventListener('submit', (e) => {
  e.preventDefault();
  const [inicio, fim] = lerMarcas();
  if (inicio == null || fim == null || fim <= inicio) {
    dizerNaLinha('Marque um início e um fim depois dele.');
    return;
  }
  const link = $('link-exportacao');
  link.href = api.enderecoDaExportacao(camera, instanteLocal(inicio), instanteLocal(fim));
  link.download = `Cam${camera}_${data}_${hora(inicio).replaceAll(':', '-')}_a_${hora(fim).replaceAll(':', '-')}.mp4`;
  link.click();
  dizerNaLinha(`Baixando Cam${camera} de ${hora(inicio)} a ${hora(fim)} de ${data.split('-').reverse().join('/')}.`);
});

window.addEventListener('hashchange', rota);
setInterval(atualizarCameras, 2000);
setInterval(() => { if (camera != null && data === hoje()) lerDia(); }, 3000);
atualizarCameras().then(rota);

// For tests and the curious: the parts of the page.
window.corvane = { reprodutor, linha, video };
