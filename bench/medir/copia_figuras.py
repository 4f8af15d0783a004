# Report of part "copia" (see copia.py): capacity with 0 frames lost, CPU
# and memory per camera, service by copy against ffmpeg -c copy; its summary
# rows and section 6b (modelos/copia.md).

import shlex
import statistics

from . import relatorio
from .copia import LADOS, NOME, ROTULO, cmd_ffmpeg
from .servico_figuras import ajuste

ALVO_CAMERAS = 50     # live cameras with 0 frames lost
ALVO_MEMORIA = 0.25   # steady RSS per camera, service over ffmpeg per process


def calcular(s, hora=None):
    """Figures of part copia; `hora` (part hora_copia's results, if any) adds
    its one camera, recorded by the same service the same way, to the memory line."""
    linhas = s["contagens"]
    cap = {lado: max([e["n"] for e in linhas if lado in e and e[lado]["passou"]], default=0)
           for lado in LADOS}
    testados = {lado: [e["n"] for e in linhas if lado in e] for lado in LADOS}
    ambos = [e for e in linhas if all(lado in e and e[lado]["passou"] for lado in LADOS)]
    cpu = ((statistics.median(e["servico"]["cpu_camera"] for e in ambos),
            statistics.median(e["ffmpeg"]["cpu_camera"] for e in ambos)) if ambos else None)
    # Service: a line through its steady RSS at the counts it kept (slope: one
    # more camera; intercept: the base); with one count, RSS / N, base included.
    pontos = [(e["n"], e["servico"]["rss_estavel"]) for e in linhas
              if "servico" in e and e["servico"]["passou"] and e["servico"]["rss_estavel"]]
    if hora and hora.get("rss_estavel"):
        pontos.append((1, hora["rss_estavel"]))
    linha = ajuste(pontos)
    if linha is None and pontos:
        linha = (pontos[0][1] / pontos[0][0], 0.0)
    ff = [e["ffmpeg"]["rss_estavel"] for e in linhas if e.get("ffmpeg", {}).get("rss_estavel")]
    ffa = [e["ffmpeg"]["anon_estavel"] for e in linhas if e.get("ffmpeg", {}).get("anon_estavel")]
    return {"cap": cap, "testados": testados, "ambos": [e["n"] for e in ambos], "cpu": cpu,
            "memoria": linha, "uma_contagem": len({n for n, _ in pontos}) == 1,
            "com_hora": bool(hora and hora.get("rss_estavel")),
            "ffmpeg_rss": statistics.median(ff) if ff else None,
            "ffmpeg_anon": statistics.median(ffa) if ffa else None}


def _janelas(s):
    """'10 min', or '5 min at N = 50, 2 min at N = 100' when the counts differ."""
    ws = [(e["n"], e["janela"]) for e in s["contagens"]]
    texto = (f"{ws[0][1] / 60:.3g} min" if len({w for _, w in ws}) == 1 else
             ", ".join(f"{w / 60:.3g} min at N = {n}" for n, w in ws))
    ff = {e["ffmpeg"]["janela"] for e in s["contagens"] if e.get("ffmpeg", {}).get("janela")}
    if ff and not ff <= {w for _, w in ws}:
        texto += "; ffmpeg " + ", ".join(f"{w / 60:.3g} min" for w in sorted(ff))
    return texto


def _cap(f, lado):
    t = f["testados"][lado]
    if not t:
        return "not run"
    return f"{f['cap'][lado] or '< ' + str(min(t))} (tested {' '.join(map(str, t))})"


def resumo(res):
    s = res.get(NOME)
    if not s or not s["contagens"]:
        return []
    f = calcular(s, res.get("hora_copia"))
    # The window of the largest count the service kept (each count has its own).
    janela = next((e["janela"] for e in s["contagens"] if e["n"] == f["cap"]["servico"]),
                  s["contagens"][0]["janela"])
    linhas = [(f"Stream copy: live 25 fps 1280x720 cameras with 0 frames lost "
               f"({_janelas(s)})", _cap(f, "servico"), _cap(f, "ffmpeg"),
               f">= {ALVO_CAMERAS} over 10 min",
               ("met" if any(e["n"] >= ALVO_CAMERAS and e.get("servico", {}).get("passou")
                             and e["servico"]["janela"] >= 600 for e in s["contagens"]) else
                f"met over {janela / 60:.3g} min, not 10" if f["cap"]["servico"] >= ALVO_CAMERAS
                else "not met"))]
    if f["cpu"]:
        a, b = f["cpu"]
        linhas.append((f"Stream copy: CPU per camera (% of one core, N = "
                       f"{' '.join(map(str, f['ambos']))})", f"{a:.2f}", f"{b:.2f}",
                       "<= ffmpeg's", "met" if a <= b else "not met"))
    if f["memoria"] and f["ffmpeg_rss"]:
        razao = f["memoria"][0] / f["ffmpeg_rss"]
        linhas.append(("Stream copy: resident memory per camera, steady (MiB)",
                       f"{f['memoria'][0]:.1f}" + ("" if f["uma_contagem"] else
                                                   f" (+{f['memoria'][1]:.0f} once)"),
                       f"{f['ffmpeg_rss']:.1f} per process", f"<= {ALVO_MEMORIA}x ffmpeg's",
                       f"ratio {razao:.2f} ({'met' if razao <= ALVO_MEMORIA else 'not met'})"))
    return linhas


def _celulas(r):
    if not r:
        return ["not run"] + [""] * 9
    if "erro" in r:
        return [f"failed: {r['erro']}"] + [""] * 8 + ["**no**"]
    tr = f"{r['tempo_real_min']:.3f}" if r.get("tempo_real_min") else "-"
    return [f"{r['quadros']}", f"{r['perdidos_dentro']} / {r['perdidos_entre']}",
            f"{r['repetidos_dentro'] + r['repetidos_entre']} / {r['desconhecidos']}",
            f"{100 * r['minimo']:.1f}", tr, f"{r['cpu_camera']:.2f}", f"{r['cpu_servidor']:.2f}",
            f"{r['rss_estavel']:.0f} / {r['rss_pico']:.0f}", f"{r['outros_nucleos']:.2f}",
            "yes" if r["passou"] else "**no**"]


def _esgota(s, f):
    """Where it runs out: the largest count tried, what each part of the box used."""
    e = s["contagens"][-1]
    partes = []
    for lado in LADOS:
        r = e.get(lado)
        if not r or "erro" in r:
            continue
        nucleos = (r["cpu"] + r["cpu_servidores"]) / r["janela"] + r["outros_nucleos"]
        falhas = "kept every camera whole" if r["passou"] else (
            f"failed: {r['perdidos_dentro']} frames lost inside files and "
            f"{r['perdidos_entre']} between them, {r['desconhecidos']} altered, worst camera "
            f"{100 * r['minimo']:.1f}% kept")
        tr = r.get("tempo_real_min")
        partes.append(f"{ROTULO[lado]} ({r['janela'] / 60:.3g} min): {falhas}; "
                      f"{r['cpu'] / r['janela']:.2f} cores for the recording, "
                      f"{r['cpu_servidores'] / r['janela']:.2f} for the {e['n']} camera "
                      f"servers (the slowest sent {tr or 0:.3f} of real time), "
                      f"{nucleos:.2f} of the {s['nucleos']} cores busy, other work included"
                      + (" (the box was full)" if nucleos >= 0.95 * s["nucleos"] else "")
                      + ("" if not r["passou"] or not r["cpu_camera"] else
                         f"; at these costs per camera the {s['nucleos']} cores would be full at "
                         f"about {int(100 * s['nucleos'] / (r['cpu_camera'] + r['cpu_servidor']))} "
                         f"cameras with their servers on the box, about "
                         f"{int(100 * s['nucleos'] / r['cpu_camera'])} with the servers elsewhere"))
    return relatorio.bloco("copia", "esgota", n=e["n"], partes=relatorio.lista(partes))


def secao(res):
    s = res.get(NOME)
    if not s or not s["contagens"]:
        return ""
    f = calcular(s, res.get("hora_copia"))
    linhas = [[e["n"], ROTULO[lado], *_celulas(e.get(lado))]
              for e in s["contagens"] for lado in LADOS if lado in e]
    tabela = relatorio.tabela(
        ("N", "program", "frames in the files", "lost inside / between files",
         "repeated / altered", "worst camera, % kept", "servers' real time, worst",
         "CPU per camera (% of a core)", "servers' CPU per camera (%)", "RSS MiB steady / peak",
         "other work (cores)", "pass"), linhas)
    partes = [relatorio.bloco("copia", "inicio", janelas=_janelas(s), clipe=s["clipe_segundos"],
                              taxa=s["taxa"].replace("M", " M"), gop=s["gop"], gop_s=f"{s['gop'] / 25:g}",
                              comando=shlex.join(cmd_ffmpeg("http://127.0.0.1:PORT/cam.ts",
                                                            "CamI/%Y%m%d-%H%M.mp4"))),
              tabela]
    partes.append(relatorio.bloco("copia", "resultado", cap=f["cap"]["servico"] or "none",
                                  capf=f["cap"]["ffmpeg"] or "none"))
    if f["cpu"]:
        partes.append(relatorio.bloco("copia", "cpu", ns=" ".join(map(str, f["ambos"])),
                                      servico=f"{f['cpu'][0]:.2f}", ffmpeg=f"{f['cpu'][1]:.2f}",
                                      razao=f"{f['cpu'][0] / f['cpu'][1]:.2f}"
                                      if f["cpu"][1] else "-"))
    if f["memoria"] and f["ffmpeg_rss"]:
        partes.append(relatorio.bloco(
            "copia", "memoria_uma" if f["uma_contagem"] else "memoria_linha",
            por_camera=f"{f['memoria'][0]:.1f}", base=f"{f['memoria'][1]:.0f}",
            ffmpeg=f"{f['ffmpeg_rss']:.1f}",
            anon=f"{f['ffmpeg_anon']:.1f}" if f["ffmpeg_anon"] else "-",
            razao=f"{f['memoria'][0] / f['ffmpeg_rss']:.2f}",
            hora=" and through part 7b's one camera" if f["com_hora"] else ""))
    conferidos = [r.get("conferido") for e in s["contagens"] for lado in LADOS
                  if lado in e for r in [e[lado]] if r.get("conferido") is not None]
    if conferidos:
        partes.append(relatorio.bloco("copia", "conferido", iguais=sum(conferidos),
                                      vezes=len(conferidos)))
    partes.append(_esgota(s, f))
    return relatorio.juntar(*partes)
