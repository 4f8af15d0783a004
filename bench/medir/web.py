# Part "web" (run only when named, about 7 minutes): the service's HTTP side
# under load while it records. The service (settings of configuracao_servico,
# ENDERECO_WEB on a free port of 127.0.0.1) records 4 numbered RTSP test
# cameras (tests/cameras/camera_rtsp.py, as in part "hora") and finds on the
# disk a whole past day of camera 0: one 60 s 640x480 H.264 clip at the
# recording bit rate, hard-linked under the 1440 minute names of that day
# before the service starts (no "inicio" in it: the catalogue takes each
# file's start from its name). Then, one after the other:
#
#   - idle: the service's CPU (cores, from /proc/<pid>/stat) and resident
#     memory (VmRSS, median and peak) with the cameras recording and no
#     client, over a minute boundary (at each one the cameras open new
#     encoders while the old ones finish: the peak of the recording alone);
#   - exports of 1 h and of 24 h of that day (http.client, body read and
#     dropped): time to the headers and to the first byte of the body, the
#     whole time, bytes and throughput, and the CPU and peak memory the
#     service added over idle while it ran; the catalogue has not read those
#     files yet, so the first byte waits for it; a second 24 h export is
#     stopped at its first byte, with the catalogue warm;
#   - 1, 2 and 4 clients (curl) downloading minute files of that day in a
#     loop for a while: throughput, and CPU and memory added over idle;
#
# and at the end, the 4 cameras' files read back frame by frame (ler_numeros,
# hora.analisar): frames lost or repeated between and inside files while
# that load ran. The day's files are one inode in the page cache: the
# figures are the service's own work, not the disk's.

import http.client
import os
import statistics
import subprocess
import sys
import threading
import time

from . import hora, relatorio
from .comum import limpar_dir, log
from .processos import TICK, Processo, cpu_ticks, porta_livre
from .programas import arquivos_gravados, configuracao_servico

NOME = "web"
CAMERAS = 4
CLIENTES = (1, 2, 4)
SEGUNDOS_POR_CLIENTES = 20.0
SEGUNDOS_OCIOSO = 65.0     # across a minute boundary: the cameras change files
DIAS_ATRAS = 3


def _rss_mib(pid):
    return hora._rss_mib(pid)


def _clipe(pasta):
    """60 s, 640x480, 25 fps, at about the recording's bit rate."""
    clipe = os.path.join(pasta, "minuto.mp4")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                    "-i", "testsrc2=size=640x480:rate=25", "-frames:v", "1500", "-c:v", "libx264",
                    "-preset", "veryfast", "-b:v", "1M", "-pix_fmt", "yuv420p", clipe], check=True)
    return clipe


def _dia(segundos_atras):
    """Local midnight of a past day of 24 hours."""
    while True:
        d = time.localtime(time.time() - segundos_atras)
        meia_noite = time.mktime((d.tm_year, d.tm_mon, d.tm_mday, 0, 0, 0, 0, 0, -1))
        amanha = time.localtime(meia_noite + 86400)
        if amanha.tm_hour == 0 and amanha.tm_min == 0:
            return meia_noite
        segundos_atras += 86400


def _fabricar_dia(pasta, clipe, meia_noite):
    for i in range(1440):
        t = time.localtime(meia_noite + 60 * i)
        d = os.path.join(pasta, "output", "video", "Cam0", str(t.tm_year), str(t.tm_mon),
                         str(t.tm_mday), str(t.tm_hour))
        os.makedirs(d, exist_ok=True)
        os.link(clipe, os.path.join(d, f"{t.tm_min:02d}.mp4"))


def _local(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(t))


class Amostras:
    """The service's CPU ticks and VmRSS, sampled every 0.1 s between
    comecar() and parar()."""

    def __init__(self, pid):
        self.pid = pid

    def comecar(self):
        self.rss, self.fim_ = [], threading.Event()
        self.t0, self.c0 = time.monotonic(), cpu_ticks(self.pid)
        self.leitor = threading.Thread(target=self._ler, daemon=True)
        self.leitor.start()
        return self

    def _ler(self):
        while not self.fim_.is_set():
            r = _rss_mib(self.pid)
            if r:
                self.rss.append(r)
            self.fim_.wait(0.1)

    def parar(self):
        self.fim_.set()
        self.leitor.join()
        self.segundos = time.monotonic() - self.t0
        self.cpu = (cpu_ticks(self.pid) - self.c0) / TICK
        return self

    @property
    def nucleos(self):
        return self.cpu / self.segundos


def _exportar(porta, inicio, fim, ate_o_primeiro=False):
    """One export read whole (or up to its first byte): times from the request."""
    c = http.client.HTTPConnection("127.0.0.1", porta, timeout=300)
    t0 = time.monotonic()
    c.request("GET", f"/api/cameras/0/exportar?inicio={_local(inicio)}&fim={_local(fim)}")
    r = c.getresponse()
    cabecalho = time.monotonic() - t0
    primeiro, total = None, 0
    while True:
        dados = r.read1(1 << 20)
        if not dados:
            break
        if primeiro is None:
            primeiro = time.monotonic() - t0
            if ate_o_primeiro:
                break
        total += len(dados)
    segundos = time.monotonic() - t0
    c.close()
    return {"status": r.status, "cabecalho_s": cabecalho, "primeiro_byte_s": primeiro,
            "segundos": segundos, "bytes": total}


def _clientes(ctx, porta, meia_noite, n, segundos):
    """n curl processes, each fetching minute files of the day one after the
    other until `segundos` have passed; returns (bytes, files, failures)."""
    fim = time.monotonic() + segundos
    totais = {"bytes": 0, "arquivos": 0, "falhas": 0}
    trava = threading.Lock()

    def cliente(k):
        i = 137 * k
        while time.monotonic() < fim:
            t = time.localtime(meia_noite + 60 * (i % 1440))
            i += 1
            url = (f"http://127.0.0.1:{porta}/api/cameras/0/arquivos/"
                   f"{time.strftime('%Y-%m-%d', t)}/{t.tm_hour:02d}-{t.tm_min:02d}")
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                url], stdout=subprocess.PIPE, text=True)
            codigo, tamanho = (r.stdout.split() + ["0", "0"])[:2]
            with trava:
                if r.returncode == 0 and codigo == "200":
                    totais["bytes"] += int(tamanho)
                    totais["arquivos"] += 1
                else:
                    totais["falhas"] += 1

    fios = [threading.Thread(target=cliente, args=(k,)) for k in range(n)]
    for f in fios:
        f.start()
    for f in fios:
        f.join()
    return totais


def servico_com_cameras(ctx, pasta, quantas, cameras, portas):
    """Starts quantas numbered RTSP cameras (appended to cameras and portas as
    they start, so that a failure leaves them to be stopped) and the service
    recording them with its HTTP side on a free port; returns the service's
    process and that port."""
    for i in range(quantas):
        cam, p = hora._iniciar_camera(limpar_dir(os.path.join(pasta, f"camera{i}")))
        cameras.append(cam)
        portas.append(p)
    conf = configuracao_servico(pasta, [f"rtsp://127.0.0.1:{p}/cam" for p in portas])
    porta = porta_livre()
    with open(conf, "a") as f:
        f.write(f"ENDERECO_WEB=127.0.0.1:{porta}\n")
    servico = Processo([ctx.servico, conf], cwd=pasta, stderr=open(os.path.join(pasta, "servico.log"), "w"))
    return servico, porta


def medir(ctx, res):
    pasta = limpar_dir(os.path.join(ctx.trabalho, NOME))
    leitor = os.path.abspath(ctx.args.ler_numeros)
    if not os.access(leitor, os.X_OK):
        sys.exit(f"falta {leitor}: compile os testes (cmake --build build --target ler_numeros)")
    log("web: clipe de um minuto 640x480 e um dia de arquivos")
    clipe = _clipe(pasta)
    meia_noite = _dia(DIAS_ATRAS * 86400)
    _fabricar_dia(pasta, clipe, meia_noite)
    cameras, portas = [], []
    servico = None
    r = {"cameras": CAMERAS, "clipe_bytes": os.path.getsize(clipe), "dia": _local(meia_noite)[:10]}
    try:
        servico, porta = servico_com_cameras(ctx, pasta, CAMERAS, cameras, portas)
        log(f"web: o servico grava {CAMERAS} cameras RTSP; 15 s para assentar")
        time.sleep(15)
        amostra = Amostras(servico.pid)
        ocioso = amostra.comecar()
        time.sleep(SEGUNDOS_OCIOSO)
        ocioso.parar()
        r["ocioso"] = {"nucleos": ocioso.nucleos, "rss_mib": statistics.median(ocioso.rss),
                       "rss_pico_mib": max(ocioso.rss)}
        base_cpu, base_rss = r["ocioso"]["nucleos"], r["ocioso"]["rss_pico_mib"]

        r["exportacoes"] = []
        for horas, de in ((1, meia_noite + 10 * 3600), (24, meia_noite)):
            log(f"web: exportacao de {horas} h")
            a = Amostras(servico.pid).comecar()
            e = _exportar(porta, de, de + horas * 3600)
            a.parar()
            e.update(horas=horas, mb_s=e["bytes"] / e["segundos"] / 1e6,
                     cpu_a_mais=a.nucleos - base_cpu, rss_a_mais_mib=max(a.rss or [base_rss]) - base_rss,
                     esperado_bytes=60 * horas * r["clipe_bytes"])
            r["exportacoes"].append(e)
            log(f"web: {horas} h: primeiro byte {e['primeiro_byte_s']:.2f} s, "
                f"{e['segundos']:.1f} s, {e['mb_s']:.0f} MB/s")
        r["de_novo"] = _exportar(porta, meia_noite, meia_noite + 86400, ate_o_primeiro=True)

        r["clientes"] = []
        for n in CLIENTES:
            log(f"web: {n} cliente(s) baixando arquivos de minuto")
            a = Amostras(servico.pid).comecar()
            t = _clientes(ctx, porta, meia_noite, n, SEGUNDOS_POR_CLIENTES)
            a.parar()
            t.update(n=n, mb_s=t["bytes"] / a.segundos / 1e6, cpu_a_mais=a.nucleos - base_cpu,
                     rss_a_mais_mib=max(a.rss or [base_rss]) - base_rss)
            r["clientes"].append(t)

        servico.sinal()
        servico.esperar(30)
        r["status"] = servico.status
    finally:
        if servico:
            servico.matar()
        for cam in cameras:
            cam.matar()
    log("web: lendo os quadros das cameras")
    r["quadros"] = []
    for i in range(CAMERAS):
        lidos = []
        for arq in sorted(arquivos_gravados(pasta, i), key=hora._minuto):
            minuto = hora._minuto(arq)[0]
            if minuto < time.time() - 86400:
                continue                       # the day made up for the exports
            lidos.append((arq, minuto, hora._ler(leitor, arq) or []))
        fronteiras, internos = hora.analisar(lidos)
        r["quadros"].append({"arquivos": len(lidos), "fronteiras": len(fronteiras),
                             "perdidos": sum(f["perdidos"] for f in fronteiras),
                             "repetidos": sum(f["repetidos"] for f in fronteiras),
                             "internos": internos})
    r["cpu_total"] = servico.cpu
    res[NOME] = r
    log(f"web: quadros perdidos entre arquivos: {[q['perdidos'] for q in r['quadros']]}, "
        f"dentro: {[q['internos']['perdidos'] for q in r['quadros']]}")


# --------------------------------------------------------------------------
# Report: summary rows and its section (modelos/web.md).

def _perdidos(w):
    return (sum(q["perdidos"] + q["internos"]["perdidos"] for q in w["quadros"]),
            sum(q["repetidos"] for q in w["quadros"]))


def resumo(res):
    w = res.get(NOME)
    if not w:
        return []
    dia = next(e for e in w["exportacoes"] if e["horas"] == 24)
    perdidos, repetidos = _perdidos(w)
    return [("Service HTTP side: first byte of a 24 h export (first request / again)",
             f"{dia['primeiro_byte_s']:.2f} s / {w['de_novo']['primeiro_byte_s']:.3f} s", "-", "< 1 s",
             "met" if dia["primeiro_byte_s"] < 1 else "not met"),
            (f"Service HTTP side: frames lost by {w['cameras']} live cameras under HTTP load",
             f"{perdidos} lost, {repetidos} repeated", "-", "0",
             "met" if perdidos == 0 and repetidos == 0 else "not met")]


def secao(res):
    w = res.get(NOME)
    if not w:
        return ""
    ocioso = w["ocioso"]

    def rss(x):
        """The step's peak VmRSS, and how far it is from the idle median and peak."""
        pico = x["rss_a_mais_mib"] + ocioso["rss_pico_mib"]
        return (f"{pico:.0f}", f"{pico - ocioso['rss_mib']:+.0f} / {x['rss_a_mais_mib']:+.0f}")

    exportacoes = relatorio.tabela(
        ("Export", "headers (s)", "first byte (s)", "whole (s)", "MB", "MB/s", "bytes / files",
         "CPU added (cores)", "RSS peak (MiB)", "over idle median / peak"),
        [(f"{e['horas']} h", f"{e['cabecalho_s']:.2f}", f"{e['primeiro_byte_s']:.2f}",
          f"{e['segundos']:.1f}", f"{e['bytes'] / 1e6:.0f}", f"{e['mb_s']:.0f}",
          f"{e['bytes'] / e['esperado_bytes']:.3f}", f"{e['cpu_a_mais']:.2f}", *rss(e))
         for e in w["exportacoes"]]
        + [("24 h again", f"{w['de_novo']['cabecalho_s']:.3f}",
            f"{w['de_novo']['primeiro_byte_s']:.3f}", "-", "-", "-", "-", "-", "-", "-")])
    clientes = relatorio.tabela(
        ("Clients", "files", "failures", "MB/s (all)", "CPU added (cores)", "per client",
         "RSS peak (MiB)", "over idle median / peak"),
        [(c["n"], c["arquivos"], c["falhas"], f"{c['mb_s']:.0f}", f"{c['cpu_a_mais']:.2f}",
          f"{c['cpu_a_mais'] / c['n']:.2f}", *rss(c)) for c in w["clientes"]])
    quadros = relatorio.tabela(
        ("Camera", "files", "boundaries", "lost between files", "repeated", "lost inside files",
         "unreadable", "frames"),
        [(f"Cam{i}", q["arquivos"], q["fronteiras"], f"**{q['perdidos']}**", q["repetidos"],
          q["internos"]["perdidos"], q["internos"]["ilegiveis"], q["internos"]["quadros"])
         for i, q in enumerate(w["quadros"])])
    return relatorio.bloco(
        "web", "inicio", cameras=w["cameras"], clipe=f"{w['clipe_bytes'] / 1e6:.1f}",
        nucleos=f"{w['ocioso']['nucleos']:.2f}", rss=f"{w['ocioso']['rss_mib']:.0f}",
        pico=f"{w['ocioso']['rss_pico_mib']:.0f}", ocioso=f"{SEGUNDOS_OCIOSO:g}",
        exportacoes=exportacoes, clientes=clientes, segundos=f"{SEGUNDOS_POR_CLIENTES:g}",
        quadros=quadros)
