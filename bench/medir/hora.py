# Part "hora" (run only when named: it takes an hour): one numbered RTSP test
# camera (tests/cameras/camera_rtsp.py, 640x480 25 fps, frame n made at
# n x 40 ms since the epoch) recorded by the service for --minutos minutes
# (60), then every minute file read back frame by frame by the tests' reader
# (ler_numeros). Between consecutive files: frames lost (a gap between the
# last number of one file and the first of the next) or repeated; inside
# files: gaps and unreadable frames; and, at each boundary, when the next
# file's first frame was made, against the minute its name gives.

import datetime
import os
import re
import signal
import subprocess
import sys
import threading
import time

from . import relatorio
from .comum import RAIZ, limpar_dir, log
from .processos import Processo
from .programas import arquivos_gravados, configuracao_servico

NOME = "hora"
CAMERA = os.path.join(RAIZ, "tests", "cameras", "camera_rtsp.py")
MS_POR_QUADRO = 40
_NOME_ARQUIVO = re.compile(r"(\d{4})/(\d{1,2})/(\d{1,2})/(\d{1,2})/(\d{2})(?:-(\d+))?\.\w+$")


def _minuto(arq):
    """(epoch of the minute the file is named for, in local time, suffix)."""
    m = _NOME_ARQUIVO.search(arq)
    a, me, d, h, mi, suf = m.groups()
    inicio = datetime.datetime(int(a), int(me), int(d), int(h), int(mi)).timestamp()
    return inicio, int(suf or 0)


def _iniciar_camera(pasta):
    cam = Processo(["/usr/bin/python3", CAMERA, "--porta", "0", "--largura", "640", "--altura", "480",
                    "--registro", os.path.join(pasta, "camera.log")],
                   stdout=subprocess.PIPE, texto=True)
    linha = [None]
    leitor = threading.Thread(target=lambda: linha.__setitem__(0, cam.popen.stdout.readline()),
                              daemon=True)
    leitor.start()
    leitor.join(30)
    if not linha[0] or not linha[0].startswith("pronta "):
        cam.matar()
        raise RuntimeError("a camera RTSP de teste nao ficou pronta")
    return cam, int(linha[0].split()[1])


def _rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for linha in f:
                if linha.startswith("VmRSS:"):
                    return int(linha.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def _ler(leitor, arq):
    r = subprocess.run([leitor, arq], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        return None
    return [int(x) for x in r.stdout.split()]


def analisar(arquivos):
    """arquivos: [(file, minute epoch, frame numbers)] in recording order."""
    fronteiras, internos = [], {"perdidos": 0, "fora_de_ordem": 0, "ilegiveis": 0, "quadros": 0}
    anterior = None
    for arq, minuto, numeros in arquivos:
        validos = [n for n in numeros if n >= 0]
        internos["ilegiveis"] += len(numeros) - len(validos)
        internos["quadros"] += len(numeros)
        for a, b in zip(validos, validos[1:]):
            if b > a + 1:
                internos["perdidos"] += b - a - 1
            elif b <= a:
                internos["fora_de_ordem"] += 1
        if anterior and validos and anterior[1]:
            salto = validos[0] - anterior[1][-1] - 1
            fronteiras.append({
                "arquivo": os.path.basename(os.path.dirname(arq)) + "/" + os.path.basename(arq),
                "perdidos": max(0, salto), "repetidos": max(0, -salto),
                # made-at instant of the new file's first frame and of the old
                # file's last frame, against the minute the new file is named for
                "primeiro_ms": round(validos[0] * MS_POR_QUADRO - 1000 * minuto),
                "ultimo_ms": round(anterior[1][-1] * MS_POR_QUADRO - 1000 * minuto)})
        anterior = (arq, validos)
    return fronteiras, internos


def medir(ctx, res):
    pasta = limpar_dir(os.path.join(ctx.trabalho, "hora"))
    leitor = os.path.abspath(ctx.args.ler_numeros)
    if not os.access(leitor, os.X_OK):
        sys.exit(f"falta {leitor}: compile os testes (cmake --build build --target ler_numeros)")
    segundos = 60 * ctx.args.minutos
    cam, porta = _iniciar_camera(pasta)
    servico = None
    try:
        conf = configuracao_servico(pasta, [f"rtsp://127.0.0.1:{porta}/cam"])
        log(f"hora: o servico grava uma camera RTSP por {ctx.args.minutos:g} min")
        servico = Processo([ctx.servico, conf], cwd=pasta,
                           stderr=open(os.path.join(pasta, "servico.log"), "w"))
        inicio = time.time()
        rss = []
        while time.time() - inicio < segundos:
            if servico.verificar():
                raise RuntimeError(f"o servico terminou antes da hora (status {servico.status})")
            rss.append(_rss_mib(servico.pid))
            time.sleep(5)
        servico.sinal(signal.SIGTERM)
        servico.esperar(30)
    finally:
        if servico:
            servico.matar()
        cam.matar()
    arquivos = sorted(arquivos_gravados(pasta, 0), key=_minuto)
    lidos = []
    for arq in arquivos:
        numeros = _ler(leitor, arq)
        if numeros is None:
            log(f"hora: {arq} nao foi lido")
            numeros = []
        lidos.append((arq, _minuto(arq)[0], numeros))
    fronteiras, internos = analisar(lidos)
    atrasos = 0
    if os.path.exists(os.path.join(pasta, "camera.log")):
        with open(os.path.join(pasta, "camera.log")) as f:
            atrasos = sum("atrasada" in linha for linha in f)
    validos = [n for _, _, ns in lidos for n in ns if n >= 0]
    res[NOME] = {
        "minutos": ctx.args.minutos, "arquivos": len(arquivos), "fronteiras": fronteiras,
        "internos": internos, "nao_lidos": sum(1 for _, _, ns in lidos if not ns),
        "primeiro": min(validos) if validos else None, "ultimo": max(validos) if validos else None,
        "cpu": servico.cpu, "status": servico.status,
        "rss_mib": servico.rss_mib, "rss_final_mib": next((x for x in reversed(rss) if x), None),
        "rss_inicio_mib": next((x for x in rss[12:] if x), None),
        "atrasos_camera": atrasos}
    log(f"hora: {len(arquivos)} arquivos, {len(fronteiras)} fronteiras, "
        f"{sum(f['perdidos'] for f in fronteiras)} perdidos entre arquivos")


# --------------------------------------------------------------------------
# Report: summary row and its section (modelos/hora.md).

def _totais(h):
    fr = h["fronteiras"]
    perdidos = sum(f["perdidos"] for f in fr)
    repetidos = sum(f["repetidos"] for f in fr)
    return fr, perdidos, repetidos


def resumo(res):
    h = res.get(NOME)
    if not h:
        return []
    fr, perdidos, repetidos = _totais(h)
    return [(f"Service: frames lost between minute files, one live camera, {h['minutos']:g} min",
             f"{perdidos} lost, {repetidos} repeated at {len(fr)} boundaries", "-", "0",
             "met" if perdidos == 0 and repetidos == 0 else "not met")]


def secao(res):
    h = res.get(NOME)
    if not h:
        return ""
    fr, perdidos, repetidos = _totais(h)
    it = h["internos"]
    primeiros = [f["primeiro_ms"] for f in fr]
    ultimos = [f["ultimo_ms"] for f in fr]
    pior = max(fr, key=lambda f: (f["perdidos"] + f["repetidos"], abs(f["primeiro_ms"])), default=None)
    esperados = h["ultimo"] - h["primeiro"] + 1 if h["primeiro"] is not None else 0
    tabela = relatorio.tabela(("Figure", "Value"), [
        ("files (minutes recorded)", h["arquivos"]),
        ("boundaries between consecutive files", len(fr)),
        ("frames lost between files", f"**{perdidos}**"),
        ("frames repeated between files", f"**{repetidos}**"),
        ("frames lost inside files (gaps in the numbers)", it["perdidos"]),
        ("frames out of order inside files", it["fora_de_ordem"]),
        ("unreadable frames", it["ilegiveis"]),
        ("frames in the files / made between the first and the last",
         f"{it['quadros']} / {esperados}"),
        ("next file's first frame, made after its minute began (ms): min / max",
         f"{min(primeiros):+.0f} / {max(primeiros):+.0f}" if fr else "-"),
        ("previous file's last frame, made after that minute began (ms): min / max",
         f"{min(ultimos):+.0f} / {max(ultimos):+.0f}" if fr else "-"),
        ("the camera's generator fell behind (times)", h["atrasos_camera"]),
        ("service CPU over the run (s) / per recorded frame (ms)",
         f"{h['cpu']:.0f} / {1000 * h['cpu'] / max(1, it['quadros']):.2f}"),
        ("service resident memory after 1 min / at the end / peak (MiB)",
         f"{h['rss_inicio_mib'] or 0:.0f} / {h['rss_final_mib'] or 0:.0f} / {h['rss_mib']:.0f}"),
    ])
    return relatorio.bloco(
        "hora", "inicio", minutos=f"{h['minutos']:g}", tabela=tabela,
        pior=(f"{pior['arquivo']}: {pior['perdidos']} lost, {pior['repetidos']} repeated, "
              f"first frame made {pior['primeiro_ms']:+.0f} ms from its minute" if pior else "none"))
