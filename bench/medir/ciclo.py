# Part "ciclo": how long one run lasts, start to exit, against the recorder's
# 60 s cycle. Measured on one live camera (a live trial with one stream, see
# ao_vivo.py: wall time, time to its file, exit after the cycle, frames kept);
# the report adds the file-source runs of the cpu part and the exit times of
# the capacity trials.

import os
import statistics

from . import relatorio
from .ao_vivo import ensaio_gravador
from .comum import limpar_dir, log

NOME = "ciclo"


def medir(ctx, res):
    """One live camera: cycle time, frames and memory of a one-camera run."""
    pasta = limpar_dir(os.path.join(ctx.trabalho, "ciclo_vivo"))
    log("ciclo: gravador com 1 camera ao vivo (~65 s)")
    r = ensaio_gravador(ctx, 1, pasta)
    res["ciclo"] = {"vivo": r}


# --------------------------------------------------------------------------
# Report: summary row and section 3 (modelos/ciclo.md).

def resumo(res):
    cpu = res.get("cpu")
    ciclo = res.get("ciclo", {}).get("vivo")
    if not (cpu and ciclo):
        return []
    arq = statistics.median(e["gravador"]["parede"] for e in cpu["execucoes"])
    atrasos = [e["gravador"].get("fim_apos_ciclo") for e in cpu["execucoes"]]
    atrasos = [x for x in atrasos if x is not None]
    if cpu.get("modo") != "ciclo":       # stopped early: no whole file-source cycle
        arq, atrasos = float("nan"), []
    fim_arq = statistics.median(atrasos) if atrasos else None
    fim = ciclo.get("fim_apos_ciclo")
    ok = fim is not None and fim <= 1.5 and (fim_arq is None or fim_arq <= 1.5)
    return [("Cycle, start to exit (s): file source / one live camera",
             ("n/a" if arq != arq else f"{arq:.2f}") + f" / {ciclo['parede']:.2f}", "-",
             "exit <= 1.5 s after the 60 s cycle",
             "exit " + (f"{fim_arq:.2f}" if fim_arq is not None else "?")
             + f" / {fim:.2f} s after it" + (" (met)" if ok else " (not met)"))]


def _linhas(cpu, ciclo):
    linhas = []
    if cpu and cpu.get("modo") == "ciclo":
        for i, e in enumerate(cpu["execucoes"]):
            g = e["gravador"]
            tempos = ((f"{g['abertura']:.2f}", f"{g['fim_apos_ciclo']:.2f}")
                      if g.get("abertura") is not None else ("", ""))
            linhas.append((f"file (CPU run {i + 1})", f"{g['parede']:.2f}", *tempos))
    if ciclo:
        linhas.append(("one live camera", f"{ciclo['parede']:.2f}", f"{ciclo['abertura']:.2f}",
                       f"{ciclo['fim_apos_ciclo']:.2f}"))
    return linhas


def secao(res):
    cpu = res.get("cpu")
    ciclo = res.get("ciclo", {}).get("vivo")
    cap = res.get("capacidade")
    if not (ciclo or cpu):
        return ""
    tabela = relatorio.tabela(("Source", "start → exit (s)", "start → file created (s)",
                               "exit after 60 s of cycle (s)"), _linhas(cpu, ciclo))
    partes = [relatorio.bloco("ciclo", "inicio", tabela=tabela)]
    if ciclo:
        if "outros_nucleos" in ciclo:
            partes.append(relatorio.bloco("ciclo", "outros", nucleos=f"{ciclo['outros_nucleos']:.2f}"))
        c0 = ciclo["cameras"][0]
        partes.append(relatorio.bloco("ciclo", "vivo", quadros=c0["quadros"],
                                      entregues=f"{c0['entregues']:.0f}",
                                      parte=f"{100 * c0['razao']:.1f}"))
    if cap:
        partes.append(relatorio.bloco("ciclo", "capacidade", saidas=", ".join(
            f"N={e['n']}: {e['gravador']['fim_apos_ciclo']:.2f} s"
            for e in cap["ensaios"] if "gravador" in e)))
    return relatorio.juntar(*partes)
