# Part "perfil": where the recorder's CPU goes. The recorder records the clip
# under `perf record -e cpu-clock --call-graph dwarf` (stopped with SIGTERM
# once idle), with a preloaded timer (bench/cronometro_sws.c) that adds up the
# thread CPU time of each sws_scale call by caller, since the scaler's SIMD
# loops cannot be unwound; then ffmpeg on the same clip under perf. Samples are
# read into categories per library (perf.py).

import os
import threading
import time

from . import relatorio
from .comum import BENCH, limpar_dir, log
from .cpu import gravar_arquivo
from .perf import MAPA_FFMPEG, MAPA_GRAVADOR, categorizador, ler_perf
from .processos import Processo, filhos_de, rodar
from .programas import cmd_ffmpeg, contar_quadros

NOME = "perfil"

NOMES = {"codificador": "encoder (libx264)", "escalador": "scaler (libswscale)",
         "decodificador": "decoder (libavcodec, H.264 decoding)",
         "opencv": "OpenCV (videoio, core copies, imgproc/putText)",
         "proprio": "recorder's own code (incl. libc calls it makes)",
         "conteiner": "demuxing/muxing (libavformat)",
         "carga": "start-up (loading shared libraries)",
         "outros": "other (kernel, libc, thread start, unresolved)",
         "filtros": "filters (drawbox, drawtext + FreeType)"}


def compilar_cronometro(ctx):
    so = os.path.join(ctx.trabalho, "cronometro_sws.so")
    rodar(["gcc", "-O2", "-shared", "-fPIC", "-o", so,
           os.path.join(BENCH, "cronometro_sws.c"), "-ldl"])
    return so


def medir(ctx, res):
    pasta = limpar_dir(os.path.join(ctx.trabalho, "perfil"))
    so = compilar_cronometro(ctx)
    cron = os.path.join(pasta, "cronometro.txt")
    dados = os.path.join(pasta, "gravador.perf")
    perf = ["perf", "record", "-q", "-e", "cpu-clock", "-F", str(ctx.args.frequencia),
            "--call-graph", "dwarf,8192", "-o", dados, "--"]
    env = dict(os.environ, LD_PRELOAD=so, CRONOMETRO_SAIDA=cron)
    log("perfil: gravador no clipe sob perf (~15 s)")

    def alvo(p):
        filhos = filhos_de(p.pid)
        return filhos[0] if filhos else None

    threads = []

    def contar_threads(p):
        while not p.terminado:
            a = alvo(p)
            if a:
                try:
                    threads.append(len(os.listdir(f"/proc/{a}/task")))
                except OSError:
                    pass
            time.sleep(1)

    p, _, arq = gravar_arquivo(
        ctx, pasta, parar_ocioso=True, prefixo=perf, env=env, alvo=alvo,
        ao_iniciar=lambda p: threading.Thread(target=contar_threads, args=(p,), daemon=True).start())
    quadros = contar_quadros(arq) if arq else 0
    total, cats, folhas, fios = ler_perf(dados, categorizador(ctx.binario, MAPA_GRAVADOR))

    chamadores = {}
    if os.path.exists(cron):
        for linha in open(cron):
            nome, chamadas, ns = linha.split()
            lado = "captura" if "videoio" in nome else (
                "gravador" if nome == os.path.basename(ctx.binario) else nome)
            chamadores[lado] = {"chamadas": int(chamadas), "ns": int(ns)}

    log("perfil: ffmpeg no clipe sob perf (~10 s)")
    dados_ff = os.path.join(pasta, "ffmpeg.perf")
    perf_ff = perf[:perf.index("-o") + 1] + [dados_ff, "--"]
    Processo(perf_ff + cmd_ffmpeg(ctx.clipe, os.path.join(pasta, "ffmpeg.mp4"))).esperar(600)
    total_ff, cats_ff, folhas_ff, fios_ff = ler_perf(dados_ff, categorizador("/usr/bin/ffmpeg", MAPA_FFMPEG))

    def top(f, t, n=12):
        return [(k, 100.0 * v / t) for k, v in sorted(f.items(), key=lambda x: -x[1])[:n]]

    res["perfil"] = {
        "amostras": total, "categorias": cats, "quadros": quadros,
        "sws": chamadores, "threads": max(threads) if threads else None,
        "folhas": top(folhas, total), "fios": fios,
        "ffmpeg": {"amostras": total_ff, "categorias": cats_ff, "folhas": top(folhas_ff, total_ff),
                   "fios": fios_ff},
    }


# --------------------------------------------------------------------------
# Report: summary row, terminal lines, section 5 (modelos/perfil.md), chart panel.

def categorias_percentuais(perfil):
    """Recorder profile as percentages, the scaler split by caller."""
    total = perfil["amostras"] or 1
    c = {k: 100.0 * v / total for k, v in perfil["categorias"].items()}
    sws = perfil.get("sws") or {}
    cap = sws.get("captura", {}).get("ns", 0)
    gra = sws.get("gravador", {}).get("ns", 0)
    parte_cap = cap / (cap + gra) if cap + gra else None
    return c, parte_cap


def nome_do_fio(f, n):
    c = f["categorias"]
    if f["principal"]:
        return "main"
    for cat, nome in (("codificador", "encoder worker"), ("decodificador", "decoder worker"),
                      ("filtros", "filter worker")):
        if c.get(cat, 0) >= 0.9 * n:
            return nome
    if c.get("proprio", 0) + c.get("opencv", 0) + c.get("escalador", 0) > 0:
        return "recording / processing thread"
    return "other"


def resumo(res):
    perfil = res.get("perfil")
    if not perfil:
        return []
    c, _ = categorias_percentuais(perfil)
    proprio = c.get("proprio", 0.0)
    return [("Recorder's own code, share of its CPU", f"{proprio:.1f}%", "-", "<= 5%",
             "met" if proprio <= 5 else "not met")]


def tela(res):
    perfil = res.get("perfil")
    if not perfil:
        return
    c, parte_cap = categorias_percentuais(perfil)
    print("\nWhere the recorder's CPU goes (perf, share of samples):")
    for k, v in sorted(c.items(), key=lambda x: -x[1]):
        extra = ""
        if k == "escalador" and parte_cap is not None:
            extra = (f"  (capture YUV->BGR {v * parte_cap:.1f}%, "
                     f"writer BGR->YUV 640x480 {v * (1 - parte_cap):.1f}%)")
        print(f"  {NOMES.get(k, k):52s} {v:5.1f}%{extra}")


def _partes(perfil):
    c, parte_cap = categorias_percentuais(perfil)
    linhas = []
    for k, v in sorted(c.items(), key=lambda x: -x[1]):
        linhas.append((NOMES.get(k, k), f"{v:.1f}%"))
        if k == "escalador" and parte_cap is not None:
            for lado, nome, parte in (
                    ("captura", "in OpenCV's capture: decoded YUV 4:2:0 → BGR 1280×720", parte_cap),
                    ("gravador", "in the writer: BGR 1280×720 → YUV 4:2:0 640×480 bicubic", 1 - parte_cap)):
                s = perfil["sws"].get(lado)
                if s:
                    linhas.append((f"&nbsp;&nbsp;{nome} ({s['ns'] / max(1, s['chamadas']) / 1e6:.2f} ms per call)",
                                   f"{v * parte:.1f}%"))
    return relatorio.tabela(("Part", "share of CPU"), linhas)


def _fios(perfil):
    total = perfil["amostras"] or 1
    linhas = []
    for f in perfil["fios"]:
        n = sum(f["categorias"].values())
        if 100.0 * n / total < 0.5:
            continue
        partes = sorted(f["categorias"].items(), key=lambda x: -x[1])
        feito = ", ".join(f"{NOMES.get(k, k).split(' (')[0]} {100.0 * v / n:.0f}%"
                          for k, v in partes[:3] if 100.0 * v / n >= 3)
        linhas.append((nome_do_fio(f, n), f"{100.0 * n / total:.1f}%", feito))
    return relatorio.tabela(("Thread", "share", "runs"), linhas)


def _ffmpeg(res, perfil):
    """The side-by-side table with ffmpeg's profile, and the scaler paragraph."""
    ff = perfil["ffmpeg"]
    total, tot = perfil["amostras"] or 1, ff["amostras"] or 1
    freq = res.get("frequencia") or 1
    quadros = perfil["quadros"] or 1

    def ms(amostras):
        return 1000.0 * amostras / freq / quadros

    nosso = perfil["categorias"]
    linhas = []
    for k in sorted(set(nosso) | set(ff["categorias"]),
                    key=lambda k: -(nosso.get(k, 0) + ff["categorias"].get(k, 0))):
        a, b = nosso.get(k, 0), ff["categorias"].get(k, 0)
        nome = "the program's own code" if k == "proprio" else NOMES.get(k, k)
        linhas.append((nome, f"{100.0 * a / total:.1f}%", f"{ms(a):.2f}",
                       f"{100.0 * b / tot:.1f}%", f"{ms(b):.2f}", f"{ms(a) - ms(b):+.2f}"))
    linhas.append(("**all**", "100%", f"{ms(total):.2f}", "100%", f"{ms(tot):.2f}",
                   f"{ms(total) - ms(tot):+.2f}"))
    tabela = relatorio.tabela(("Part", "CorvaneV3 share", "CorvaneV3 ms/frame", "ffmpeg share",
                               "ffmpeg ms/frame", "difference ms/frame"), linhas)
    esc = ms(nosso.get("escalador", 0)) - ms(ff["categorias"].get("escalador", 0))
    return relatorio.juntar(
        relatorio.bloco("perfil", "ffmpeg", tabela=tabela),
        relatorio.bloco("perfil", "escalador", diferenca=f"{esc:+.2f}",
                        sem=f"{ms(total) - esc:.2f}", vezes=f"{(ms(total) - esc) / ms(tot):.2f}"))


def secao(res):
    perfil = res.get("perfil")
    if not perfil:
        return ""
    folhas = relatorio.tabela(("Leaf", "%"), [(f"`{nome}`", f"{v:.1f}") for nome, v in perfil["folhas"][:10]])
    return relatorio.juntar(
        relatorio.bloco("perfil", "inicio", frequencia=res.get("frequencia", "?"),
                        quadros=perfil["quadros"], amostras=perfil["amostras"],
                        threads=perfil["threads"], tabela=_partes(perfil)),
        relatorio.bloco("perfil", "folhas", tabela=folhas),
        perfil.get("fios") and relatorio.bloco("perfil", "fios", tabela=_fios(perfil)),
        perfil.get("ffmpeg") and _ffmpeg(res, perfil))


def painel(res, pasta):
    perfil = res.get("perfil")
    if not perfil:
        return None
    c, parte_cap = categorias_percentuais(perfil)
    itens = []
    for k, v in sorted(c.items(), key=lambda x: -x[1]):
        if k == "escalador" and parte_cap is not None:
            itens.append(("scaler: writer BGR->YUV", v * (1 - parte_cap)))
            itens.append(("scaler: capture YUV->BGR", v * parte_cap))
        else:
            itens.append((NOMES.get(k, k).split(" (")[0], v))
    with open(os.path.join(pasta, "perfil.dat"), "w") as f:
        for nome, v in itens:
            f.write(f'"{nome}" {v:.2f}\n')
    return ('set title "Where the recorder\'s CPU goes (perf samples)"\n'
            'set ylabel "% of CPU"\nset yrange [0:*]\nset style fill solid 0.7\n'
            'set boxwidth 0.6\nunset key\nset xtics rotate by -30 nomirror font ",8"\n'
            f'plot "{pasta}/perfil.dat" using 0:2:xtic(1) with boxes lc rgb "#6a9f58", '
            f'"" using 0:2:(sprintf("%.1f",$2)) with labels offset 0,1 font ",8"\n')
