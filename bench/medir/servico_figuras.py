# Report of part "servico" (see servico.py): the figures drawn from its
# trials (CPU ratio, capacity, memory per camera), its summary rows and
# section 6 (modelos/servico.md).

import shlex
import statistics

from . import relatorio
from .programas import cmd_ffmpeg_segmentos
from .servico import NOME, ROTULO, VARIANTES, threads_padrao

ALVO_CPU = 0.90       # CPU per recorded frame, service over ffmpeg
ALVO_MEMORIA = 0.5    # steady RSS per camera, service over ffmpeg per process


def ajuste(pontos):
    """Least-squares line through (n, MiB) points: (per camera, base) or None."""
    ns = {n for n, _ in pontos}
    if len(ns) < 2:
        return None
    mn = statistics.mean(n for n, _ in pontos)
    mm = statistics.mean(m for _, m in pontos)
    inclinacao = (sum((n - mn) * (m - mm) for n, m in pontos)
                  / sum((n - mn) ** 2 for n, _ in pontos))
    return inclinacao, mm - inclinacao * mn


def _pontos(linhas, v, campo):
    """(N, MiB) of every trial of variant v that kept up: one that falls
    behind holds more frames in flight, which is not what a camera costs."""
    pontos = []
    for e in linhas:
        r = e.get(v)
        if not r:
            continue
        for m in r.get("memorias") or [dict(r)]:
            if m.get("passou") and m.get(campo):
                pontos.append((e["n"], m[campo]))
    return pontos


def calcular(s):
    """CPU ratio, capacity and memory per camera from the trials in s."""
    linhas = s["contagens"]
    padrao = {e["n"]: threads_padrao(e["n"], s["nucleos"]) for e in linhas}
    razoes = {e["n"]: e[padrao[e["n"]]]["ms_quadro"] / e["ffmpeg"]["ms_quadro"]
              for e in linhas if padrao[e["n"]] in e and "ffmpeg" in e
              and e[padrao[e["n"]]]["ms_quadro"] and e["ffmpeg"]["ms_quadro"]}
    ambos = [e["n"] for e in linhas
             if e["n"] in razoes and e[padrao[e["n"]]]["passou"] and e["ffmpeg"]["passou"]]
    out = {"razoes": razoes, "ambos": ambos,
           "razao": statistics.median([razoes[n] for n in ambos] or list(razoes.values()) or [0]),
           "capacidade": {v: max([e["n"] for e in linhas if v in e and e[v]["passou"]], default=0)
                          for v in VARIANTES},
           "testados": {v: [e["n"] for e in linhas if v in e] for v in VARIANTES}}
    out["capacidade"]["padrao"] = max(
        [e["n"] for e in linhas if padrao[e["n"]] in e and e[padrao[e["n"]]]["passou"]], default=0)
    for campo in ("rss_estavel", "rss_pico", "anon_estavel"):
        for v in ("t1", "t0"):
            out[f"{v}_{campo}"] = ajuste(_pontos(linhas, v, campo))
        ff = [c[campo] for e in linhas if "ffmpeg" in e for c in e["ffmpeg"]["cameras"]
              if c.get(campo)]
        out[f"ffmpeg_{campo}"] = statistics.median(ff) if ff else None
    ms = [(e[padrao[e["n"]]]["ms_quadro"], e["ffmpeg"]["ms_quadro"]) for e in linhas
          if e["n"] in ambos]
    out["ms"] = (statistics.median(a for a, _ in ms), statistics.median(b for _, b in ms)) if ms else None
    return out


def _memoria_padrao(f, campo):
    """Per camera and base of the service's default for several cameras (1 thread)."""
    return f.get(f"t1_{campo}")


def resumo(res):
    s = res.get(NOME)
    if not s or not s["contagens"]:
        return []
    f = calcular(s)
    linhas = []
    if f["ms"]:
        linhas.append((f"Service: CPU per recorded frame, live (ms, N = {' '.join(map(str, f['ambos']))})",
                       f"{f['ms'][0]:.2f}", f"{f['ms'][1]:.2f} (segment muxer)", f"ratio <= {ALVO_CPU:.2f}",
                       f"ratio {f['razao']:.3f} ({'met' if f['razao'] <= ALVO_CPU else 'not met'})"))
    cap, ff = f["capacidade"]["padrao"], f["capacidade"]["ffmpeg"]
    # Other work matters at the counts that decided the capacities.
    decisivas = min(cap, ff) or 1
    outros = [e[v].get("outros_nucleos", 0.0) for e in s["contagens"] if e["n"] >= decisivas
              for v in VARIANTES if v in e]
    nota = (f"; other work up to {max(outros):.1f} cores" if outros and max(outros) > 0.3 else "")
    linhas.append(("Service: live 25 fps 1280x720 streams kept at >= 99%",
                   f"{cap or '< ' + str(min(f['testados']['t1'] or [1]))} "
                   f"(tested {' '.join(map(str, sorted(set(f['testados']['t1'] + f['testados']['t0']))))})",
                   f"{ff or '< ' + str(min(f['testados']['ffmpeg'] or [1]))} "
                   f"(tested {' '.join(map(str, f['testados']['ffmpeg']))})",
                   "at least ffmpeg's + 1", ("met" if cap >= ff + 1 else "not met") + nota))
    m = _memoria_padrao(f, "rss_estavel")
    if m and f["ffmpeg_rss_estavel"]:
        razao = m[0] / f["ffmpeg_rss_estavel"]
        linhas.append(("Service: resident memory per camera, steady (MiB)",
                       f"{m[0]:.0f} (+{m[1]:.0f} once)", f"{f['ffmpeg_rss_estavel']:.0f} per process",
                       f"<= {ALVO_MEMORIA}x ffmpeg's",
                       f"ratio {razao:.2f} ({'met' if razao <= ALVO_MEMORIA else 'not met'})"))
    return linhas


def _celulas(r):
    if not r:
        return ["not run"] + [""] * 6
    return [" ".join(f"{100 * c['razao']:.1f}" for c in r["cameras"]),
            f"{r['cpu']:.1f}", f"{r['ms_quadro']:.2f}" if r["ms_quadro"] else "-",
            f"{r['rss_estavel']:.0f} / {r['rss_pico']:.0f}",
            f"{r['outros_nucleos']:.2f}",
            ("yes" if r["passou"] else "**no**")
            + (f" ({r['passaram']} of {r['vezes']})" if r.get("vezes", 1) > 1 else "")]


def secao(res):
    s = res.get(NOME)
    if not s or not s["contagens"]:
        return ""
    f = calcular(s)
    linhas = []
    for e in s["contagens"]:
        padrao = threads_padrao(e["n"], s["nucleos"])
        for v in VARIANTES:
            if v in e:
                rot = ROTULO[v] + (" (its default)" if v == padrao else "")
                linhas.append([e["n"], rot, *_celulas(e[v])])
    tabela = relatorio.tabela(("N", "program", "% kept per camera", "CPU s", "ms/frame",
                               "RSS MiB steady / peak", "other work (cores)", "pass"), linhas)
    razoes = ", ".join(f"N={n}: {r:.3f}" + ("" if n in f["ambos"] else " (a side fell behind)")
                       for n, r in sorted(f["razoes"].items()))

    def mem(v, campo):
        a = f.get(f"{v}_{campo}")
        return f"{a[0]:.0f} per camera, base {a[1]:.0f}" if a else "-"
    def ff(campo):
        return f"{f[f'ffmpeg_{campo}']:.0f}" if f.get(f"ffmpeg_{campo}") else "-"
    campos = ("rss_estavel", "rss_pico", "anon_estavel")
    memoria = relatorio.tabela(
        ("Program", "steady RSS (MiB)", "peak RSS (MiB)", "steady anonymous RSS (MiB)"), [
            ("service, 1 encoder thread (its default from 2 cameras on)",
             *(mem("t1", c) for c in campos)),
            ("service, x264's threads", *(mem("t0", c) for c in campos)),
            ("ffmpeg, per process (median of all its trials)", *(ff(c) for c in campos))])
    m = _memoria_padrao(f, "rss_estavel")
    mp = _memoria_padrao(f, "rss_pico")
    variantes = relatorio.bloco("servico", "uma_variante" if s.get("so_padrao") else "duas_variantes",
                                nucleos=s["nucleos"])
    partes = [relatorio.bloco("servico", "inicio", janela=f"{s['janela']:.0f}", variantes=variantes,
                              fronteiras=int(s["janela"] // 60),
                              comando=shlex.join(cmd_ffmpeg_segmentos(
                                  "http://127.0.0.1:PORT/cam.ts", "CamI/%Y%m%d-%H%M.mp4"))),
              tabela]
    partes.append(relatorio.bloco("servico", "vezes" if s.get("vezes", 1) > 1 else "uma_vez",
                                  vezes=s.get("vezes", 1)))
    partes.append(relatorio.bloco(
        "servico", "resultado", razoes=razoes or "-", razao=f"{f['razao']:.3f}",
        ambos=" ".join(map(str, f["ambos"])) or "none",
        cap=f["capacidade"]["padrao"], cap1=f["capacidade"]["t1"], cap0=f["capacidade"]["t0"],
        capf=f["capacidade"]["ffmpeg"]))
    comuns = [e for e in s["contagens"] if "t1" in e and "t0" in e
              and e["t1"]["passou"] and e["t0"]["passou"]]
    if comuns and f.get("t1_rss_estavel") and f.get("t0_rss_estavel"):
        partes.append(relatorio.bloco(
            "servico", "threads", ns=" ".join(str(e["n"]) for e in comuns),
            ms1=f"{statistics.median(x for e in comuns for x in e['t1']['ms_quadros']):.2f}",
            ms0=f"{statistics.median(x for e in comuns for x in e['t0']['ms_quadros']):.2f}",
            mem1=f"{f['t1_rss_estavel'][0]:.0f}", mem0=f"{f['t0_rss_estavel'][0]:.0f}",
            cap1=f["capacidade"]["t1"], cap0=f["capacidade"]["t0"]))
    servidores = [(e["n"], e[v]["cpu_servidores"] / (e["n"] * s["janela"]))
                  for e in s["contagens"] for v in VARIANTES
                  if v in e and e[v].get("cpu_servidores") is not None]
    if servidores:
        tempos = [c["tempo_real"] for e in s["contagens"] for v in VARIANTES  # trials that kept up
                  if v in e and e[v]["passou"]
                  for c in e[v]["cameras"] if c.get("tempo_real")]
        partes.append(relatorio.bloco(
            "servico", "simulador", tempo=f"{min(tempos):.3f}" if tempos else "-",
            cpu=f"{100 * statistics.median(x for _, x in servidores):.2f}",
            maximo=f"{100 * max(x for _, x in servidores):.2f}",
            nmax=max(servidores, key=lambda p: p[1])[0]))
    partes += [relatorio.bloco("servico", "memoria"), memoria]
    if m and mp and f["ffmpeg_rss_estavel"]:
        partes.append(relatorio.bloco(
            "servico", "memoria_razao", estavel=f"{m[0] / f['ffmpeg_rss_estavel']:.2f}",
            pico=f"{mp[0] / f['ffmpeg_rss_pico']:.2f}",
            anon=(f"{f['t1_anon_estavel'][0] / f['ffmpeg_anon_estavel']:.2f}"
                  if f.get("t1_anon_estavel") and f.get("ffmpeg_anon_estavel") else "-")))
    return relatorio.juntar(*partes)
