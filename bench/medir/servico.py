# Part "servico" (run only when named): the recording service, one process
# for N cameras writing one file per camera per minute, against what a user
# would run for the same job with ffmpeg alone: one ffmpeg per camera with
# the segment muxer (programas.cmd_ffmpeg_segmentos). Both record N live
# 1280x720 25 fps streams (processos.Servidor) for --janela-servico seconds
# (120: two or three minute boundaries), then get SIGTERM.
#
# Per trial: CPU (wait4, user + system, of the service or of all N ffmpeg)
# over the frames in all the files (ffprobe, summed per camera); frames kept
# per camera against the frames its server sent, 25 x (SIGTERM - the moment
# it started sending); resident memory, peak (wait4) and steady (median of
# VmRSS over the second half of the window). The service runs twice per
# count: with its own choice of encoder threads (one per encoder once cameras
# are at least the cores, else x264's choice) and with the other one, set by
# CORVANE_THREADS_CODIFICADOR (--so-padrao: only the first). Counts go upwards; a variant that fails a
# count is not run at larger ones, and the part stops when all have failed.
# With --ensaios K each count is tried up to K times per variant, in turns,
# until a majority is reached. Counts measured before with the same window
# and not run now are kept from the results.

import glob
import os
import signal
import statistics
import time

from .ao_vivo import ensaio
from .comum import CLIPE_FPS, LIMIAR, limpar_dir, log
from .processos import Processo
from .programas import (arquivos_gravados, cmd_ffmpeg_segmentos, configuracao_servico,
                        contar_quadros)

NOME = "servico"
VARIANTES = ("t1", "t0", "ffmpeg")   # service with 1 encoder thread, with x264's choice; ffmpeg
ROTULO = {"t1": "service, 1 encoder thread", "t0": "service, x264's threads",
          "ffmpeg": "ffmpeg segment muxer"}


def threads_padrao(n, nucleos):
    """The service's own choice: 1 thread per encoder once cameras >= cores."""
    return "t1" if n >= nucleos else "t0"


def memoria(pid):
    """(VmRSS, RssAnon) of a running process in MiB: all its resident pages, and
    those of them not backed by a file (heap, stacks, frame buffers)."""
    campos = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for linha in f:
                if linha.startswith(("VmRSS:", "RssAnon:")):
                    campos[linha.split(":")[0]] = int(linha.split()[1]) / 1024.0
    except OSError:
        pass
    return campos.get("VmRSS"), campos.get("RssAnon")


def acompanhar(procs, janela):
    """Samples the resident memory of `procs` for `janela` seconds, then
    SIGTERMs them and waits. Returns the SIGTERM time and, per process, the
    medians of VmRSS and RssAnon over the second half of the window."""
    amostras = [[] for _ in procs]
    inicio = time.monotonic()
    while time.monotonic() - inicio < janela:
        for p, a in zip(procs, amostras):
            if p.verificar():
                raise RuntimeError(f"{p.cmd[0]} terminou antes da hora (status {p.status})")
            a.append((time.monotonic() - inicio, *memoria(p.pid)))
        time.sleep(0.5)
    parada = time.monotonic()
    for p in procs:
        p.sinal(signal.SIGTERM)
    for p in procs:
        p.esperar(30)
    metade = janela / 2
    estavel = [tuple(statistics.median([x[k] for x in a if x[0] >= metade and x[k]] or [0.0])
                     for k in (1, 2)) for a in amostras]
    return parada, estavel


def _cameras(servidores, parada, arquivos_por_camera):
    cams = []
    for s, arqs in zip(servidores, arquivos_por_camera):
        quadros = sum(contar_quadros(a) for a in arqs)
        conexao = s.conexao()
        entregues = CLIPE_FPS * (parada - conexao) if conexao is not None else None
        cams.append({"quadros": quadros, "entregues": entregues, "arquivos": len(arqs),
                     "tempo_real": s.tempo_real(parada),
                     "razao": quadros / entregues if entregues else 0.0})
    return cams


def _com_servico(threads):
    """Trial function for ao_vivo.ensaio: the service with `threads` set in its
    environment (None: its own choice)."""
    def rodar(ctx, n, pasta, servidores):
        env = dict(os.environ)
        env.pop("CORVANE_THREADS_CODIFICADOR", None)
        if threads is not None:
            env["CORVANE_THREADS_CODIFICADOR"] = threads
        conf = configuracao_servico(pasta, [s.url for s in servidores])
        p = Processo([ctx.servico, conf], cwd=pasta, env=env,
                     stderr=open(os.path.join(pasta, "servico.log"), "w"))
        try:
            parada, estavel = acompanhar([p], ctx.args.janela_servico)
        finally:
            p.matar()
        cams = _cameras(servidores, parada, [arquivos_gravados(pasta, i) for i in range(n)])
        return {"cameras": cams, "cpu": p.cpu, "rss_pico": p.rss_mib, "rss_estavel": estavel[0][0],
                "anon_estavel": estavel[0][1], "status": p.status}
    return rodar


def _com_ffmpeg(ctx, n, pasta, servidores):
    pastas = [limpar_dir(os.path.join(pasta, f"Cam{i}")) for i in range(n)]
    procs = []
    try:
        procs = [Processo(cmd_ffmpeg_segmentos(s.url, os.path.join(d, "%Y%m%d-%H%M.mp4")),
                          stderr=open(os.path.join(pasta, f"ffmpeg{i}.log"), "w"))
                 for i, (s, d) in enumerate(zip(servidores, pastas))]
        parada, estavel = acompanhar(procs, ctx.args.janela_servico)
    finally:
        for p in procs:
            p.matar()
    cams = _cameras(servidores, parada, [sorted(glob.glob(os.path.join(d, "*.mp4"))) for d in pastas])
    for c, p, e in zip(cams, procs, estavel):
        c.update(cpu=p.cpu, rss_pico=p.rss_mib, rss_estavel=e[0], anon_estavel=e[1])
    return {"cameras": cams, "cpu": sum(p.cpu for p in procs),
            "rss_pico": statistics.median(p.rss_mib for p in procs),
            "rss_estavel": statistics.median(e[0] for e in estavel),
            "anon_estavel": statistics.median(e[1] for e in estavel),
            "status": max(p.status for p in procs)}


def medir(ctx, res):
    base = limpar_dir(os.path.join(ctx.trabalho, "servico"))
    nucleos = os.cpu_count()
    vezes = max(1, ctx.args.ensaios)
    # Counts measured before with the same window and not run now are kept.
    antes = res.get(NOME, {})
    contagens = {e["n"]: e for e in antes.get("contagens", [])
                 if antes.get("janela") == ctx.args.janela_servico
                 and e["n"] not in ctx.args.cameras_servico}
    falhou = dict.fromkeys(VARIANTES, False)

    def um_ensaio(n, v, k):
        padrao = threads_padrao(n, nucleos)
        fn = (_com_ffmpeg if v == "ffmpeg"
              else _com_servico(None if v == padrao else v[1:]))
        log(f"servico: {ROTULO[v]} com {n} fluxos, ensaio {k + 1}/{vezes} "
            f"(~{ctx.args.janela_servico + 10:.0f} s)")
        r = ensaio(fn, ctx, n, limpar_dir(os.path.join(base, f"{v}-{n}-{k}")))
        quadros = sum(c["quadros"] for c in r["cameras"])
        r["ms_quadro"] = 1000 * r["cpu"] / quadros if quadros else None
        r["minimo"] = min(c["razao"] for c in r["cameras"])
        r["passou"] = r["minimo"] >= LIMIAR
        r["padrao"] = v == padrao
        log(f"      {v} {n}: " + " ".join(f"{100 * c['razao']:.1f}%" for c in r["cameras"])
            + f"  {r['ms_quadro'] or 0:.2f} ms/q  RSS {r['rss_estavel']:.0f} MiB"
            + f"  outros {r['outros_nucleos']:.2f}" + (" ok" if r["passou"] else " FALHOU"))
        return r

    for n in sorted(ctx.args.cameras_servico):
        # --so-padrao: the service only with its own choice of threads at this count.
        feitos = {v: [] for v in VARIANTES if not falhou[v] and not (
            ctx.args.so_padrao and v not in (threads_padrao(n, nucleos), "ffmpeg"))}
        for k in range(vezes):
            for v, lista in feitos.items():
                passaram = sum(r["passou"] for r in lista)
                if max(passaram, len(lista) - passaram) * 2 <= vezes:   # majority not reached yet
                    lista.append(um_ensaio(n, v, k))
        linha = contagens.setdefault(n, {"n": n})
        for v, lista in feitos.items():
            lista.sort(key=lambda r: r["minimo"])
            r = dict(lista[len(lista) // 2])
            r["passaram"], r["vezes"] = sum(x["passou"] for x in lista), len(lista)
            r["minimos"] = [x["minimo"] for x in lista]
            r["ms_quadros"] = [x["ms_quadro"] for x in lista]
            r["memorias"] = [{"rss_estavel": x["rss_estavel"], "rss_pico": x["rss_pico"],
                              "anon_estavel": x["anon_estavel"], "passou": x["passou"]}
                             for x in lista]
            r["passou"] = 2 * r["passaram"] > r["vezes"]
            falhou[v] = not r["passou"]
            linha[v] = r
        res[NOME] = {"contagens": [contagens[x] for x in sorted(contagens)], "limiar": LIMIAR,
                     "janela": ctx.args.janela_servico, "nucleos": nucleos, "vezes": vezes,
                     "so_padrao": ctx.args.so_padrao}
        if ctx.salvar:
            ctx.salvar()            # each count is kept even if the run is cut short
        if all(falhou[v] for v in feitos):
            break

