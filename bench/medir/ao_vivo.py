# Live trials, shared by the parts "ciclo" and "capacidade": N stream servers
# (processos.Servidor), then either one recorder run recording all N streams
# or N ffmpeg processes, one per stream, each stopped with SIGTERM 60 s after
# it created its file.
#
# Per camera: frames in its file (ffprobe) against the frames delivered to it,
# 25 x (end of its recording window - the moment its server started sending).
# The window ends 60 s after the recorder created the file (its cycle starts
# there), or at ffmpeg's SIGTERM. With a window shorter than the cycle
# (--janela, for smoke runs) the recorder gets SIGTERM that long after its
# last file appeared, and its window ends there, as ffmpeg's does.
# Also: CPU and peak memory (wait4), the servers' CPU, and the CPU that other
# work on the machine used meanwhile.

import os
import signal
import time

from .comum import CICLO, CLIPE_FPS
from .maquina import esperar_calma, ocupacao
from .processos import TICK, Processo, iniciar_servidores
from .programas import arquivos_gravados, cmd_ffmpeg, cmd_gravador, contar_quadros, cpu_auxiliar


def _ensaio_gravador(ctx, n, pasta, servidores):
    p = Processo(cmd_gravador(ctx, [s.url for s in servidores]), cwd=pasta,
                 stdout=open(os.path.join(pasta, "gravador.out"), "w"))
    try:
        criado = [None] * n
        parada = None          # SIGTERM time, with a window shorter than the cycle
        while not p.verificar():
            agora = time.monotonic()
            for i in range(n):
                if criado[i] is None and arquivos_gravados(pasta, i):
                    criado[i] = agora
            if ctx.janela and parada is None and all(criado) and agora >= max(criado) + ctx.janela:
                p.sinal(signal.SIGTERM)
                parada = agora
            if agora - p.inicio > CICLO + 90:
                raise RuntimeError("o gravador nao terminou o ciclo")
            time.sleep(0.05)
        cams = []
        for i, s in enumerate(servidores):
            arqs = arquivos_gravados(pasta, i)
            quadros = contar_quadros(arqs[0]) if arqs else 0
            conexao = s.conexao()
            entregues = None
            if criado[i] is not None and conexao is not None:
                fim = parada if parada is not None else criado[i] + CICLO
                entregues = CLIPE_FPS * (fim - conexao)
            cams.append({"quadros": quadros, "entregues": entregues,
                         "razao": quadros / entregues if entregues else 0.0,
                         "abertura": (criado[i] - p.inicio) if criado[i] else None,
                         "atraso_conexao": (criado[i] - conexao) if criado[i] and conexao else None})
        if parada is not None:
            fim_apos_ciclo = p.fim - parada
        elif any(criado):
            fim_apos_ciclo = p.fim - max(c for c in criado if c) - CICLO
        else:
            fim_apos_ciclo = None
        return {"cameras": cams, "cpu": p.cpu, "rss_mib": p.rss_mib, "parede": p.parede,
                "fim_apos_ciclo": fim_apos_ciclo,
                "abertura": (min(c for c in criado if c) - p.inicio) if any(criado) else None}
    finally:
        p.matar()


def _ensaio_ffmpeg(ctx, n, pasta, servidores):
    clientes = []
    janela = ctx.janela or CICLO
    try:
        saidas = [os.path.join(pasta, f"cam{i}.mp4") for i in range(n)]
        clientes = [Processo(cmd_ffmpeg(s.url, saidas[i]),
                             stderr=open(os.path.join(pasta, f"ffmpeg{i}.log"), "w"))
                    for i, s in enumerate(servidores)]
        criado = [None] * n
        parada = [None] * n
        inicio = time.monotonic()
        while not all(c.verificar() for c in clientes):
            agora = time.monotonic()
            for i, c in enumerate(clientes):
                if criado[i] is None and os.path.exists(saidas[i]):
                    criado[i] = agora
                if criado[i] is not None and parada[i] is None and agora >= criado[i] + janela:
                    c.sinal(signal.SIGTERM)      # ffmpeg finishes the file and exits
                    parada[i] = agora
            if agora - inicio > CICLO + 90:
                raise RuntimeError("ffmpeg nao terminou")
            time.sleep(0.05)
        cams = []
        for i, s in enumerate(servidores):
            quadros = contar_quadros(saidas[i]) if os.path.exists(saidas[i]) else 0
            conexao = s.conexao()
            entregues = (CLIPE_FPS * (parada[i] - conexao)
                         if parada[i] is not None and conexao is not None else None)
            cams.append({"quadros": quadros, "entregues": entregues,
                         "razao": quadros / entregues if entregues else 0.0,
                         "cpu": clientes[i].cpu, "rss_mib": clientes[i].rss_mib})
        return {"cameras": cams, "cpu": sum(c.cpu for c in clientes),
                "rss_mib": max(c.rss_mib for c in clientes)}
    finally:
        for c in clientes:
            c.matar()


def ensaio(fn, ctx, n, pasta):
    """Runs one live trial with n servers. Adds the CPU the servers used and the
    CPU that other work on the machine used meanwhile, in cores (machine-wide
    busy time minus this trial's processes, over the trial's wall time)."""
    esperar_calma(ctx.args.calma)
    antes, t0 = ocupacao(), time.monotonic()
    aux0, eu0 = cpu_auxiliar(), sum(os.times()[:2])
    servidores = iniciar_servidores(ctx.clipe, n, pasta)
    try:
        r = fn(ctx, n, pasta, servidores)
    finally:
        for s in servidores:
            s.parar()
    depois, t1 = ocupacao(), time.monotonic()
    r["cpu_servidores"] = sum(s.proc.cpu for s in servidores if s.proc.uso)
    ocupado = (depois[0] - antes[0]) / TICK
    nosso = (r["cpu"] + r["cpu_servidores"] + cpu_auxiliar() - aux0
             + sum(os.times()[:2]) - eu0)
    r["outros_nucleos"] = max(0.0, (ocupado - nosso) / (t1 - t0))
    return r


def ensaio_gravador(ctx, n, pasta):
    return ensaio(_ensaio_gravador, ctx, n, pasta)


def ensaio_ffmpeg(ctx, n, pasta):
    return ensaio(_ensaio_ffmpeg, ctx, n, pasta)
