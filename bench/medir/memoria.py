# Memory: peak resident memory (wait4's ru_maxrss) of the runs the other parts
# make; nothing is run for it. The recorder's cost per camera is the
# difference between the 1-camera live run (part ciclo) and the live trial
# with 4 cameras (or the largest that ran; part capacidade), its base what is
# left of the 1-camera run; ffmpeg's is per process over all capacity trials.

import statistics

from . import relatorio


def calcular(res):
    """Recorder: base + per camera from the 1-camera live run and the largest
    live trial with 4 cameras (or the largest that ran)."""
    out = {}
    um = res.get("ciclo", {}).get("vivo")
    cap = res.get("capacidade", {}).get("ensaios", [])
    varios = [e for e in cap if "gravador" in e and e["n"] > 1]
    if um and varios:
        escolhido = next((e for e in varios if e["n"] == 4), varios[-1])
        n = escolhido["n"]
        por = (escolhido["gravador"]["rss_mib"] - um["rss_mib"]) / (n - 1)
        out["gravador"] = {"um": um["rss_mib"], "n": n, "varios": escolhido["gravador"]["rss_mib"],
                           "por_camera": por, "base": um["rss_mib"] - por}
    ff = [c["rss_mib"] for e in cap if "ffmpeg" in e for c in e["ffmpeg"]["cameras"]]
    if ff:
        out["ffmpeg"] = {"mediana": statistics.median(ff), "max": max(ff)}
    if "cpu" in res:
        out["arquivo"] = {
            "gravador": statistics.median(e["gravador"]["rss_mib"] for e in res["cpu"]["execucoes"]),
            "ffmpeg": statistics.median(e["ffmpeg"]["rss_mib"] for e in res["cpu"]["execucoes"])}
    return out


# --------------------------------------------------------------------------
# Report: summary row and section 4 (modelos/memoria.md).

def resumo(res):
    mem = calcular(res)
    if not ("gravador" in mem and "ffmpeg" in mem):
        return []
    m = mem["gravador"]
    return [("Peak resident memory per camera (MiB)",
             f"{m['por_camera']:.0f} (+{m['base']:.0f} once)",
             f"{mem['ffmpeg']['mediana']:.0f} per process", "-", "")]


def _linhas(mem):
    linhas = []
    if "arquivo" in mem:
        linhas.append(("file source, one camera / one process", f"{mem['arquivo']['gravador']:.0f}",
                       f"{mem['arquivo']['ffmpeg']:.0f}"))
    if "gravador" in mem:
        mg = mem["gravador"]
        linhas += [("live, 1 camera", f"{mg['um']:.0f}", ""),
                   (f"live, {mg['n']} cameras", f"{mg['varios']:.0f}", ""),
                   (f"live, per camera (difference / {mg['n'] - 1})",
                    f"**{mg['por_camera']:.0f}** (+ {mg['base']:.0f} shared)", "")]
    if "ffmpeg" in mem:
        linhas.append(("live, per process (median of all capacity runs)", "",
                       f"**{mem['ffmpeg']['mediana']:.0f}** (max {mem['ffmpeg']['max']:.0f})"))
    return linhas


def secao(res):
    mem = calcular(res)
    if not mem:
        return ""
    return relatorio.bloco("memoria", "inicio", tabela=relatorio.tabela(
        ("Run", "CorvaneV3 (MiB)", "ffmpeg (MiB)"), _linhas(mem)))
