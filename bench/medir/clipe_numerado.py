# The numbered camera clip of the parts "copia" and "hora_copia": 1280x720,
# 25 fps H.264 as a network camera sends it (no B-frames, a key frame every
# 2 s, 2 Mbit/s), made once before any measurement so that no camera is
# encoded while the box measures. Its picture is testsrc2 with the test
# cameras' numbered blocks (tests/NumeracaoDeQuadros.h) drawn on top: frame k
# of the clip carries the number BASE + k, which the tests' reader
# (ler_numeros) reads back after any re-encoding.
#
# Recorded by copy, a frame's compressed bytes reach the file untouched, so
# it is also known without decoding: the slice of frame k (its VCL NAL unit)
# is looked up by its hash in a table made from the clip. A frame whose slice
# is in no row of the table was altered on the way.
#
# The servers loop the clip, so a recorded stream is a sequence of clip
# indices modulo the clip's length: sequencia() says what such a sequence
# shows (frames lost, repeated, unknown), inside each file and between files.

import hashlib
import os
import subprocess

from .comum import CLIPE_FPS, log
from .processos import rodar

BASE = 1_000_000              # number of the clip's first frame
TAXA_CAMERA = "2M"            # the camera's bit rate
GOP = 2 * CLIPE_FPS           # key frame interval, frames

# The blocks as one pixel each in a 14x4 grey picture: 40 bits of the number,
# then 16 of the number modulo 65521 (tests/NumeracaoDeQuadros.cpp).
_BLOCOS = ("st(1,{base}+N);st(2,Y*14+X);255*if(lt(ld(2),40),mod(floor(ld(1)/pow(2,ld(2))),2),"
           "mod(floor(mod(ld(1),65521)/pow(2,ld(2)-40)),2))")


def garantir(trabalho, segundos):
    """The numbered clip of `segundos` s in the work folder, made once."""
    quadros = CLIPE_FPS * segundos
    clipe = os.path.join(trabalho, f"numerado-{segundos}s.mp4")
    if os.path.exists(clipe) and len(tabela(clipe)) == quadros:
        return clipe
    log(f"gerando o clipe numerado 1280x720 {CLIPE_FPS} fps {segundos} s")
    # Blocks from 1/24 of the height down, 4 rows of 1/12 of it each.
    filtro = (f"[1:v]format=gray,geq=lum='{_BLOCOS.format(base=BASE)}',"
              "scale=1280:240:flags=neighbor,format=yuv420p[b];"
              "[0:v][b]overlay=0:30,format=yuv420p")
    rodar(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
           "-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate={CLIPE_FPS}",
           "-f", "lavfi", "-i", f"color=c=black:s=14x4:r={CLIPE_FPS}",
           "-filter_threads", "1", "-filter_complex", filtro, "-frames:v", str(quadros),
           "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", str(GOP),
           "-b:v", TAXA_CAMERA, "-maxrate", TAXA_CAMERA, "-bufsize", "4M", clipe])
    _tabelas.pop(clipe, None)
    return clipe


def fatias(arquivo):
    """md5 of each VCL NAL unit (slice) of the first video stream, in file
    order, read by copy (no decoding) into an Annex B stream."""
    r = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                        "-i", arquivo, "-map", "0:v:0", "-c", "copy",
                        "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    dados = r.stdout
    inicios = []
    i = dados.find(b"\x00\x00\x01")
    while i >= 0:
        inicios.append(i + 3)
        i = dados.find(b"\x00\x00\x01", i + 3)
    hashes = []
    for k, ini in enumerate(inicios):
        if ini >= len(dados) or (dados[ini] & 0x1F) not in (1, 5):
            continue
        fim = inicios[k + 1] - 3 if k + 1 < len(inicios) else len(dados)
        hashes.append(hashlib.md5(dados[ini:fim].rstrip(b"\x00")).digest())
    return hashes


_tabelas = {}


def tabela(clipe):
    """{slice hash: clip index}; one slice per frame, as x264 writes them."""
    if clipe not in _tabelas:
        _tabelas[clipe] = {h: k for k, h in enumerate(fatias(clipe))}
    return _tabelas[clipe]


def indices(arquivo, clipe):
    """The clip index of every frame in a recorded file, -1 for a frame
    whose bytes are not the clip's."""
    t = tabela(clipe)
    return [t.get(h, -1) for h in fatias(arquivo)]


def conferir(arquivo, clipe, ler_numeros):
    """Whether the numbers the tests' reader decodes from a recorded file are
    BASE + the clip indices known by the frames' bytes (None without the reader)."""
    if not (ler_numeros and os.access(ler_numeros, os.X_OK)):
        return None
    r = subprocess.run([ler_numeros, arquivo], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    numeros = [int(x) for x in r.stdout.split()]
    return r.returncode == 0 and [n - BASE if n >= 0 else -1 for n in numeros] == indices(arquivo, clipe)


def sequencia(arquivos, comprimento):
    """arquivos: the clip indices of each file, in recording order. Frames
    lost and repeated inside files and between consecutive files, and frames
    that are no frame of the clip."""
    out = {"quadros": 0, "desconhecidos": 0, "perdidos_dentro": 0, "repetidos_dentro": 0,
           "perdidos_entre": 0, "repetidos_entre": 0, "fronteiras": 0, "arquivos": len(arquivos),
           "por_arquivo": [len(ks) for ks in arquivos]}

    def passo(a, b, onde):
        d = (b - a) % comprimento
        if d == 0:
            out["repetidos_" + onde] += 1
        elif d > 1:
            out["perdidos_" + onde] += d - 1
    anterior = None
    for ks in arquivos:
        validos = [k for k in ks if k >= 0]
        out["quadros"] += len(ks)
        out["desconhecidos"] += len(ks) - len(validos)
        for a, b in zip(validos, validos[1:]):
            passo(a, b, "dentro")
        if validos and anterior is not None:
            out["fronteiras"] += 1
            passo(anterior, validos[0], "entre")
        if validos:
            anterior = validos[-1]
    return out
