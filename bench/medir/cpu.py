# Part "cpu": CPU seconds (user + system) per recorded frame.
#
# The recorder records the 1280x720 clip (its 60 s cycle, or stopped with
# SIGTERM once idle with --parar-ocioso), and one ffmpeg process does the same
# work (same band, texts, scaling and encoder settings, -threads 1; and once
# more with x264's own thread count); the two take turns, --repeticoes times.
# Each figure is the process's wait4 rusage over the frames in its output
# (ffprobe -count_frames); the ratio is taken per pair of runs, its median
# reported. The recorder's idle CPU after it has read the clip is measured
# from /proc. Also gives the file-source cycle time and memory, and the
# start-up cost of each program (5 short runs each, median).

import os
import shlex
import signal
import statistics
import time

from . import relatorio
from .comum import CICLO, limpar_dir, log
from .processos import TICK, Processo, cpu_ticks
from .programas import arquivos_gravados, cmd_ffmpeg, cmd_gravador, contar_quadros, tamanho

NOME = "cpu"


def ocioso(amostras):
    """All frames read: the file holds more than its header, has not grown for
    2 s, and the process used under 5% of a CPU over the last second."""
    t, ticks, tam = amostras[-1]
    if tam < 4096 or ticks is None:
        return False
    ultimo = max((a[0] for a in amostras if a[2] != tam), default=0.0)
    antes = [a for a in amostras if a[0] <= t - 1.0 and a[1] is not None]
    if t - ultimo <= 2.0 or not antes:
        return False
    return (ticks - antes[-1][1]) / TICK / (t - antes[-1][0]) < 0.05


def fim_da_leitura(amostras):
    """Time of the last growth of the file before its first 2 s without growth."""
    mudou = None
    for a, b in zip(amostras, amostras[1:]):
        if b[2] != a[2] and b[2] > 0:
            mudou = b[0]
        elif mudou is not None and b[0] - mudou >= 2.0:
            return mudou
    return None


def gravar_arquivo(ctx, pasta, parar_ocioso, prefixo=None, env=None, alvo=None, ao_iniciar=None):
    """Runs the recorder on the clip in `pasta`. With parar_ocioso it sends
    SIGTERM once it idles (all frames read, see ocioso; the recorder then
    drains the encoder and exits); otherwise it lets the 60 s cycle run.
    Returns the process, the samples (t, cpu ticks, file size) and the file."""
    cmd = (prefixo or []) + cmd_gravador(ctx, [ctx.clipe])
    p = Processo(cmd, cwd=pasta, env=env)
    if ao_iniciar:
        ao_iniciar(p)
    amostras = []
    arq = None
    enviado = False
    while not p.verificar():
        time.sleep(0.25)
        if arq is None:
            achados = arquivos_gravados(pasta, 0)
            arq = achados[0] if achados else None
            if arq:
                p.criado = time.monotonic()
        pid = alvo(p) if alvo else p.pid
        t = time.monotonic() - p.inicio
        amostras.append((t, cpu_ticks(pid) if pid else None, tamanho(arq) if arq else -1))
        if parar_ocioso and not enviado and arq and pid and ocioso(amostras):
            os.kill(pid, signal.SIGTERM)
            enviado = True
        if t > CICLO + 60:
            raise RuntimeError("o gravador nao terminou o ciclo")
    if arq is None:
        achados = arquivos_gravados(pasta, 0)
        arq = achados[0] if achados else None
    return p, amostras, arq


def _rodada_gravador(ctx, pasta):
    p, amostras, arq = gravar_arquivo(ctx, pasta, parar_ocioso=ctx.args.parar_ocioso)
    quadros = contar_quadros(arq) if arq else 0
    # Idle: from 2 s after the file first stopped growing (all frames read;
    # it grows once more when the encoder drains at the end of the cycle)
    # to 1.5 s before the cycle's end.
    fim_trabalho = fim_da_leitura(amostras)
    inativo = None
    if fim_trabalho and not ctx.args.parar_ocioso:
        janela = [a for a in amostras if fim_trabalho + 2 <= a[0] <= CICLO - 1.5 and a[1] is not None]
        if len(janela) >= 2 and janela[-1][0] - janela[0][0] > 10:
            taxa = (janela[-1][1] - janela[0][1]) / TICK / (janela[-1][0] - janela[0][0])
            inativo = {"cpu_por_s": taxa, "segundos": CICLO - fim_trabalho,
                      "cpu": taxa * (CICLO - fim_trabalho)}
    return {"cpu": p.cpu, "user": p.uso.ru_utime, "sys": p.uso.ru_stime, "quadros": quadros,
            "parede": p.parede, "rss_mib": p.rss_mib, "fim_trabalho": fim_trabalho,
            "abertura": (p.criado - p.inicio) if p.criado else None,
            "fim_apos_ciclo": (p.fim - p.criado - CICLO) if p.criado else None,
            "ocioso": inativo}


def _rodada_ffmpeg(ctx, base, r):
    saida = os.path.join(limpar_dir(os.path.join(base, f"ffmpeg{r}")), "out.mp4")
    f = Processo(cmd_ffmpeg(ctx.clipe, saida)).esperar(600)
    fq = contar_quadros(saida)
    ff = {"cpu": f.cpu, "user": f.uso.ru_utime, "sys": f.uso.ru_stime, "quadros": fq,
          "parede": f.parede, "rss_mib": f.rss_mib}
    # The same with x264's own thread count (-threads left out), which is
    # what the recorder's encoder runs with (FFmpeg's libx264 default).
    saida_auto = os.path.join(limpar_dir(os.path.join(base, f"ffmpeg_auto{r}")), "out.mp4")
    cmd_auto = cmd_ffmpeg(ctx.clipe, saida_auto)
    i = cmd_auto.index("-threads")
    del cmd_auto[i:i + 2]
    fa = Processo(cmd_auto).esperar(600)
    ff["auto"] = {"cpu": fa.cpu, "quadros": contar_quadros(saida_auto), "rss_mib": fa.rss_mib,
                  "parede": fa.parede}
    return ff


def medir(ctx, res):
    base = limpar_dir(os.path.join(ctx.trabalho, "cpu"))
    execucoes = []
    for r in range(ctx.args.repeticoes):
        pasta = limpar_dir(os.path.join(base, f"gravador{r}"))
        log(f"cpu: gravador, rodada {r + 1}/{ctx.args.repeticoes} (ciclo de {CICLO:.0f} s)")
        g = _rodada_gravador(ctx, pasta)
        quadros = g["quadros"]
        log(f"cpu: ffmpeg, rodada {r + 1}/{ctx.args.repeticoes}")
        ff = _rodada_ffmpeg(ctx, base, r)
        fq = ff["quadros"]
        e = {"gravador": g, "ffmpeg": ff}
        if quadros and fq:
            e["razao"] = (g["cpu"] / quadros) / (ff["cpu"] / fq)
        execucoes.append(e)
        log(f"      gravador {g['cpu']:.2f} s / {quadros} q; ffmpeg {ff['cpu']:.2f} s / {fq} q;"
            f" razao {e.get('razao', float('nan')):.3f}")

    # Start-up alone: the recorder with no argument returns at once after the
    # loader has mapped its libraries; ffmpeg -version likewise.
    log("cpu: custo de partida (5 + 5 execucoes curtas)")
    partida = {
        "gravador": statistics.median(Processo([ctx.binario]).esperar(60).cpu for _ in range(5)),
        "ffmpeg": statistics.median(Processo(["ffmpeg", "-hide_banner", "-version"]).esperar(60).cpu
                                    for _ in range(5)),
    }

    razoes = [e["razao"] for e in execucoes if "razao" in e]
    res["cpu"] = {
        "partida": partida,
        "modo": "sigterm" if ctx.args.parar_ocioso else "ciclo",
        "execucoes": execucoes,
        "clipe_quadros": ctx.clipe_quadros,
        "ms_gravador": statistics.median(1000 * e["gravador"]["cpu"] / e["gravador"]["quadros"]
                                         for e in execucoes if e["gravador"]["quadros"]),
        "ms_ffmpeg": statistics.median(1000 * e["ffmpeg"]["cpu"] / e["ffmpeg"]["quadros"]
                                       for e in execucoes if e["ffmpeg"]["quadros"]),
        "razao": statistics.median(razoes) if razoes else None,
        "ms_ffmpeg_auto": statistics.median(1000 * e["ffmpeg"]["auto"]["cpu"] / e["ffmpeg"]["auto"]["quadros"]
                                            for e in execucoes if e["ffmpeg"]["auto"]["quadros"]),
    }


# --------------------------------------------------------------------------
# Report: summary row, section 1 (modelos/cpu.md), chart panel.

def resumo(res):
    cpu = res.get("cpu")
    if not cpu:
        return []
    return [("CPU per recorded frame (ms, user+sys, median)",
             f"{cpu['ms_gravador']:.2f}", f"{cpu['ms_ffmpeg']:.2f}",
             "ratio <= 1.05",
             f"ratio {cpu['razao']:.3f}" + (" (met)" if cpu["razao"] <= 1.05 else " (not met)"))]


def _linha(i, e):
    g, f = e["gravador"], e["ffmpeg"]
    oc = g.get("ocioso")
    return (i + 1, f"{g['cpu']:.2f}", g["quadros"], f"{1000 * g['cpu'] / max(1, g['quadros']):.2f}",
            f"{oc['cpu']:.3f}" if oc else "-",
            f"{f['cpu']:.2f}", f["quadros"], f"{1000 * f['cpu'] / max(1, f['quadros']):.2f}",
            f"{e.get('razao', float('nan')):.3f}",
            f"{e['razao'] * (g['cpu'] - oc['cpu']) / g['cpu']:.3f}" if oc and "razao" in e else "-")


def secao(res):
    cpu = res.get("cpu")
    if not cpu:
        return ""
    tabela = relatorio.tabela(
        ("Run", "CorvaneV3 CPU s", "frames", "ms/frame", "idle CPU s", "ffmpeg CPU s", "frames",
         "ms/frame", "ratio", "ratio without the idle CPU"),
        [_linha(i, e) for i, e in enumerate(cpu["execucoes"])])
    partes = [relatorio.bloco("cpu", "inicio", quadros=cpu["clipe_quadros"]),
              relatorio.bloco("cpu", "ciclo" if cpu["modo"] == "ciclo" else "sigterm"),
              tabela,
              relatorio.bloco("cpu", "mediana", gravador=f"{cpu['ms_gravador']:.2f}",
                              ffmpeg=f"{cpu['ms_ffmpeg']:.2f}", razao=f"{cpu['razao']:.3f}")]
    if "ms_ffmpeg_auto" in cpu:
        partes.append(relatorio.bloco("cpu", "auto", ms=f"{cpu['ms_ffmpeg_auto']:.2f}"))
    if "partida" in cpu:
        pa = cpu["partida"]
        partes.append(relatorio.bloco(
            "cpu", "partida", gravador=f"{pa['gravador']:.2f}", ffmpeg=f"{pa['ffmpeg']:.2f}",
            por_quadro=f"{1000 * pa['gravador'] / cpu['clipe_quadros']:.2f}",
            por_ciclo=f"{1000 * pa['gravador'] / 1500:.2f}"))
    partes.append(relatorio.bloco("cpu", "comando",
                                  comando=shlex.join(cmd_ffmpeg("clip.mp4", "out.mp4"))))
    return relatorio.juntar(*partes)


def painel(res, pasta):
    cpu = res.get("cpu")
    if not cpu:
        return None
    with open(os.path.join(pasta, "cpu.dat"), "w") as f:
        f.write(f'"CorvaneV3" {cpu["ms_gravador"]:.3f}\n"ffmpeg" {cpu["ms_ffmpeg"]:.3f}\n')
    return ('set title "CPU per recorded frame (user+sys, median)"\n'
            'set ylabel "ms per frame"\nset yrange [0:*]\nset style fill solid 0.7\n'
            'set boxwidth 0.5\nunset key\nset xtics nomirror\n'
            f'plot "{pasta}/cpu.dat" using 0:2:xtic(1) with boxes lc rgb "#3b6ea8", '
            f'"" using 0:2:(sprintf("%.2f",$2)) with labels offset 0,1\n')
