// Reads the number drawn in the frame a <video> shows (tests/NumeracaoDeQuadros.h:
// 4 rows of 14 blocks from 1/24 of the height, each row 1/12 of it; 40 bits
// of the number, least significant first, then 16 of its value modulo
// 65521), from the video (or image) drawn on a canvas; -1 when unreadable.
// Runs in the page, given the element.
window.lerNumeroDoVideo = function (video) {
  const w = video.videoWidth || video.naturalWidth, h = video.videoHeight || video.naturalHeight;
  if (!w || !h) return -1;
  const canvas = window.__canvasDoNumero || (window.__canvasDoNumero = document.createElement('canvas'));
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(video, 0, 0, w, h);
  const dados = ctx.getImageData(0, 0, w, h).data;
  let valor = 0n, verificacao = 0;
  for (let k = 0; k < 56; ++k) {
    const c = k % 14, r = Math.floor(k / 14);
    const x0 = Math.round(((c + 0.25) / 14) * w), x1 = Math.max(x0 + 1, Math.round(((c + 0.75) / 14) * w));
    const y0 = Math.round((1 / 24 + (r + 0.25) / 12) * h), y1 = Math.max(y0 + 1, Math.round((1 / 24 + (r + 0.75) / 12) * h));
    let soma = 0, n = 0;
    for (let y = y0; y < y1; y += 2)
      for (let x = x0; x < x1; x += 2) {
        const i = (y * w + x) * 4;
        soma += 0.299 * dados[i] + 0.587 * dados[i + 1] + 0.114 * dados[i + 2];
        ++n;
      }
    const media = soma / n;
    if (media > 80 && media < 176) return -1;
    const bit = media >= 176 ? 1 : 0;
    if (k < 40) valor |= BigInt(bit) << BigInt(k);
    else verificacao |= bit << (k - 40);
  }
  return Number(valor % 65521n) === verificacao ? Number(valor) : -1;
};

// Notes every frame the video presents (requestVideoFrameCallback): its
// number, its time in the video, the presented-frames count (a jump of more
// than one is a frame shown without a callback), and when it was shown.
window.coletarQuadros = function (video) {
  const coleta = { quadros: [], ativo: true, descartadosAntes: video.getVideoPlaybackQuality().droppedVideoFrames };
  const notar = (agora, meta) => {
    if (!coleta.ativo) return;
    coleta.quadros.push({ n: lerNumeroDoVideo(video), t: meta.mediaTime, p: meta.presentedFrames,
                          agora: performance.now(), relogio: Date.now() });
    video.requestVideoFrameCallback(notar);
  };
  video.requestVideoFrameCallback(notar);
  window.__coleta = coleta;
};
window.terminarColeta = function (video) {
  const c = window.__coleta;
  c.ativo = false;
  c.descartados = video.getVideoPlaybackQuality().droppedVideoFrames - c.descartadosAntes;
  return c;
};
