# Part "capacidade": the largest number of live 25 fps 1280x720 streams that
# one recorder run records with >= 99% of the delivered frames in every file,
# against the largest number of ffmpeg processes (one per stream) that manage
# the same. Each count is a live trial per side (see ao_vivo.py), tried
# --ensaios times, the two sides taking turns; the majority decides.

import os

from . import relatorio
from .ao_vivo import ensaio_ffmpeg, ensaio_gravador
from .comum import LIMIAR, limpar_dir, log

NOME = "capacidade"
LADOS = ("gravador", "ffmpeg")


def medir(ctx, res):
    """Trials at the given stream counts, upwards; a side that fails is not run
    at larger counts, and the part stops when both have failed. A side that
    fails at the smallest count is then tried at smaller ones, down to 1, until
    it passes, so that its capacity is a number rather than "below N".
    With --ensaios K each count is tried K times per side, the two sides
    taking turns, and a side holds the count when most of its trials pass;
    the trial with the median worst file stands for the count in the tables."""
    base = limpar_dir(os.path.join(ctx.trabalho, "capacidade"))
    vezes = max(1, ctx.args.ensaios)
    ensaios = {}
    falhou = {"gravador": False, "ffmpeg": False}
    passou_algum = {"gravador": False, "ffmpeg": False}

    def um_ensaio(n, lado, k):
        fn = ensaio_gravador if lado == "gravador" else ensaio_ffmpeg
        log(f"capacidade: {lado} com {n} fluxos, ensaio {k + 1}/{vezes} (~65 s)")
        r = fn(ctx, n, limpar_dir(os.path.join(base, f"{lado}{n}")))
        r["minimo"] = min(c["razao"] for c in r["cameras"])
        r["passou"] = r["minimo"] >= LIMIAR
        log(f"      {lado} {n}: " + " ".join(f"{100 * c['razao']:.1f}%" for c in r["cameras"])
            + (" ok" if r["passou"] else " FALHOU"))
        return r

    def resumir(n, lado, feitos):
        feitos = sorted(feitos, key=lambda r: r["minimo"])
        r = dict(feitos[len(feitos) // 2])
        r["passaram"] = sum(x["passou"] for x in feitos)
        r["vezes"] = len(feitos)
        r["minimos"] = [x["minimo"] for x in feitos]
        r["passou"] = 2 * r["passaram"] > r["vezes"]
        ensaios.setdefault(n, {"n": n})[lado] = r
        return r["passou"]

    def rodar(n, lados):
        feitos = {lado: [] for lado in lados}
        for k in range(vezes):
            for lado in lados:
                feitos[lado].append(um_ensaio(n, lado, k))
        return {lado: resumir(n, lado, feitos[lado]) for lado in lados}

    for n in sorted(ctx.args.cameras):
        lados = [lado for lado in LADOS if not falhou[lado]]
        for lado, ok in rodar(n, lados).items():
            falhou[lado] = not ok
            passou_algum[lado] |= ok
        if all(falhou.values()):
            break
    for lado in LADOS:
        n = min(ctx.args.cameras) - 1
        while not passou_algum[lado] and n >= 1:
            passou_algum[lado] = rodar(n, [lado])[lado]
            n -= 1
    res["capacidade"] = {"ensaios": [ensaios[n] for n in sorted(ensaios)], "limiar": LIMIAR,
                         "vezes": vezes}


def capacidade_maxima(cap, lado):
    melhor = 0
    for e in cap["ensaios"]:
        r = e.get(lado)
        if r and r["passou"]:
            melhor = max(melhor, e["n"])
    testados = [e["n"] for e in cap["ensaios"] if lado in e]
    return melhor, testados


# --------------------------------------------------------------------------
# Report: summary row, section 2 (modelos/capacidade.md), chart panel.

def _texto(melhor, testados):
    if not testados:
        return "not run"
    valor = str(melhor) if melhor else f"< {min(testados)}"
    return f"{valor} (tested {' '.join(map(str, testados))})"


def resumo(res):
    cap = res.get("capacidade")
    if not cap:
        return []
    g, tg = capacidade_maxima(cap, "gravador")
    f, tf = capacidade_maxima(cap, "ffmpeg")
    outros = [e[lado].get("outros_nucleos", 0.0) for e in cap["ensaios"] for lado in LADOS if lado in e]
    nota = (f"; other work used up to {max(outros):.1f} cores meanwhile"
            if outros and max(outros) > 0.3 else "")
    return [("Live 25 fps 1280x720 streams kept at >= 99%", _texto(g, tg), _texto(f, tf),
             "above ffmpeg's", ("met" if g > f else "not met") + nota)]


def _celulas(r):
    if not r:
        return ["not run", "", "", ""]
    return [" ".join(f"{100 * c['razao']:.1f}" for c in r["cameras"]),
            f"{r['cpu']:.1f}",
            f"{r['outros_nucleos']:.2f}" if "outros_nucleos" in r else "?",
            ("yes" if r["passou"] else "**no**")
            + (f" ({r['passaram']} of {r['vezes']})" if r.get("vezes", 1) > 1 else "")]


def _aberturas(cap):
    abertas = [(e["n"], e["gravador"]) for e in cap["ensaios"]
               if "gravador" in e and e["gravador"].get("abertura") is not None]
    if not abertas:
        return ""
    atrasos = [[c.get("atraso_conexao") for c in g["cameras"]] for _, g in abertas]
    return relatorio.bloco(
        "capacidade", "aberturas",
        aberturas=", ".join(f"N={n}: {g['abertura']:.2f} s" for n, g in abertas),
        atrasos=", ".join(f"N={n}: {max(a) - min(a):.2f} s"
                          for (n, _), a in zip(abertas, atrasos) if None not in a))


def secao(res):
    cap = res.get("capacidade")
    if not cap:
        return ""
    m = res.get("maquina", {})
    tabela = relatorio.tabela(
        ("N", "CorvaneV3: % per file", "CPU s", "other work (cores)", "pass",
         "ffmpeg: % per file", "CPU s (sum)", "other work (cores)", "pass"),
        [[e["n"], *_celulas(e.get("gravador")), *_celulas(e.get("ffmpeg"))] for e in cap["ensaios"]])
    partes = [relatorio.bloco("capacidade", "inicio", nproc=m.get("nproc", "?"), tabela=tabela)]
    if cap.get("vezes", 1) > 1:
        minimos = [f"N = {e['n']}, {nome}: " + ", ".join(f"{100 * x:.1f}%" for x in e[lado]["minimos"])
                   for e in cap["ensaios"]
                   for lado, nome in (("gravador", "CorvaneV3"), ("ffmpeg", "ffmpeg"))
                   if lado in e and "minimos" in e[lado]]
        partes.append(relatorio.bloco("capacidade", "vezes", vezes=cap["vezes"],
                                      minimos=relatorio.lista(minimos)))
    g, _ = capacidade_maxima(cap, "gravador")
    f, _ = capacidade_maxima(cap, "ffmpeg")
    partes.append(relatorio.bloco("capacidade", "maior", gravador=g or "none tested",
                                  ffmpeg=f or "none tested"))
    partes.append(_aberturas(cap))
    ex = [(e["n"], c) for e in cap["ensaios"] if "gravador" in e
          for c in e["gravador"]["cameras"][:1]]
    if ex:
        n, c = ex[-1]
        partes.append(relatorio.bloco("capacidade", "exemplo", n=n, quadros=c["quadros"],
                                      entregues=f"{c['entregues']:.0f}",
                                      abertura=f"{c['abertura']:.2f}"))
    return relatorio.juntar(*partes)


def painel(res, pasta):
    cap = res.get("capacidade")
    if not cap:
        return None
    for lado in LADOS:
        with open(os.path.join(pasta, f"cap_{lado}.dat"), "w") as f:
            for e in cap["ensaios"]:
                if lado in e:
                    f.write(f'{e["n"]} {100 * e[lado]["minimo"]:.2f}\n')
    ns = [e["n"] for e in cap["ensaios"]]
    return ('set title "Live 25 fps 1280x720 streams: worst file"\n'
            'set ylabel "% of delivered frames recorded"\nset xlabel "streams"\n'
            f'set xrange [{min(ns) - 0.5}:{max(ns) + 0.5}]\nset yrange [*:101]\nset xtics 1\n'
            'set key bottom left\n'
            f'plot "{pasta}/cap_gravador.dat" with linespoints lw 2 pt 7 lc rgb "#3b6ea8" title "CorvaneV3 (one run)", '
            f'"{pasta}/cap_ffmpeg.dat" with linespoints lw 2 pt 5 lc rgb "#c0504d" title "ffmpeg (one per stream)", '
            '99 with lines dt 2 lc rgb "black" title "99%"\n'
            'unset xlabel\nset xrange [*:*]\n')
