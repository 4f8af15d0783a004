# Part "perfil_servico" (run only when named): where the service's CPU goes on
# one live 1280x720 25 fps camera, beside ffmpeg's segment muxer on the same
# kind of stream. Each records one live stream (processos.Servidor) for
# JANELA seconds under `perf record -e cpu-clock --call-graph dwarf`, both
# with x264's own thread count (the service's choice for one camera, ffmpeg's
# default); the service also with the preloaded sws_scale timer of part
# perfil (bench/cronometro_sws.c), which tells its capture's YUV -> BGR
# conversion from its writer's BGR -> YUV scaling. Samples are charged to
# libraries as in part perfil (perf.py) and given in CPU ms per recorded frame.

import glob
import os
import signal
import time

from . import relatorio
from .comum import limpar_dir, log
from .perf import MAPA_FFMPEG, MAPA_GRAVADOR, categorizador, ler_perf
from .perfil import NOMES, compilar_cronometro
from .processos import Processo, filhos_de, iniciar_servidores
from .programas import arquivos_gravados, cmd_ffmpeg_segmentos, configuracao_servico, contar_quadros

NOME = "perfil_servico"
JANELA = 80.0          # seconds recorded: at least one minute boundary


def _sob_perf(ctx, pasta, nome, cmd, env=None):
    """Runs cmd under perf with one live stream; returns the perf data file."""
    dados = os.path.join(pasta, nome + ".perf")
    perf = ["perf", "record", "-q", "-e", "cpu-clock", "-F", str(ctx.args.frequencia),
            "--call-graph", "dwarf,8192", "-o", dados, "--"]
    servidores = iniciar_servidores(ctx.clipe, 1, pasta)
    p = None
    try:
        p = Processo(perf + cmd(servidores[0].url), cwd=pasta, env=env,
                     stderr=open(os.path.join(pasta, nome + ".log"), "w"))
        inicio = time.monotonic()
        while time.monotonic() - inicio < JANELA:
            if p.verificar():
                raise RuntimeError(f"{nome} terminou antes da hora")
            time.sleep(0.5)
        for filho in filhos_de(p.pid):
            os.kill(filho, signal.SIGTERM)
        p.esperar(60)
    finally:
        if p:
            p.matar()
        for s in servidores:
            s.parar()
    return dados


def medir(ctx, res):
    base = limpar_dir(os.path.join(ctx.trabalho, "perfil_servico"))
    so = compilar_cronometro(ctx)
    cron = os.path.join(base, "servico", "cronometro.txt")

    pasta = limpar_dir(os.path.join(base, "servico"))
    log(f"perfil_servico: servico com 1 fluxo sob perf (~{JANELA + 10:.0f} s)")
    env = dict(os.environ, LD_PRELOAD=so, CRONOMETRO_SAIDA=cron)
    env.pop("CORVANE_THREADS_CODIFICADOR", None)
    dados = _sob_perf(ctx, pasta, "servico",
                      lambda url: [ctx.servico, configuracao_servico(pasta, [url])], env)
    quadros = sum(contar_quadros(a) for a in arquivos_gravados(pasta, 0))
    total, cats, _, _ = ler_perf(dados, categorizador(ctx.servico, MAPA_GRAVADOR))
    sws = {}
    if os.path.exists(cron):
        for linha in open(cron):
            nome, chamadas, ns = linha.split()
            lado = "captura" if "videoio" in nome else "escritor"
            atual = sws.setdefault(lado, {"chamadas": 0, "ns": 0})
            atual["chamadas"] += int(chamadas)
            atual["ns"] += int(ns)

    pasta_ff = limpar_dir(os.path.join(base, "ffmpeg"))
    log(f"perfil_servico: ffmpeg (segmentos) com 1 fluxo sob perf (~{JANELA + 10:.0f} s)")
    dados_ff = _sob_perf(ctx, pasta_ff, "ffmpeg",
                         lambda url: cmd_ffmpeg_segmentos(url, os.path.join(pasta_ff, "%Y%m%d-%H%M.mp4")))
    quadros_ff = sum(contar_quadros(a) for a in glob.glob(os.path.join(pasta_ff, "*.mp4")))
    total_ff, cats_ff, _, _ = ler_perf(dados_ff, categorizador("/usr/bin/ffmpeg", MAPA_FFMPEG))
    res[NOME] = {"janela": JANELA, "frequencia": ctx.args.frequencia,
                 "servico": {"amostras": total, "categorias": cats, "quadros": quadros, "sws": sws},
                 "ffmpeg": {"amostras": total_ff, "categorias": cats_ff, "quadros": quadros_ff}}


# --------------------------------------------------------------------------
# Report: its part of section 6 (modelos/servico.md, blocks perfil*).

def secao(res):
    p = res.get(NOME)
    if not p:
        return ""
    s, f = p["servico"], p["ffmpeg"]

    def ms(lado, amostras):
        return 1000.0 * amostras / p["frequencia"] / max(1, lado["quadros"])

    linhas = []
    for k in sorted(set(s["categorias"]) | set(f["categorias"]),
                    key=lambda k: -(s["categorias"].get(k, 0) + f["categorias"].get(k, 0))):
        a, b = ms(s, s["categorias"].get(k, 0)), ms(f, f["categorias"].get(k, 0))
        nome = "the program's own code" if k == "proprio" else NOMES.get(k, k)
        linhas.append((nome, f"{a:.2f}", f"{b:.2f}", f"{a - b:+.2f}"))
    linhas.append(("**all**", f"{ms(s, s['amostras']):.2f}", f"{ms(f, f['amostras']):.2f}",
                   f"{ms(s, s['amostras']) - ms(f, f['amostras']):+.2f}"))
    tabela = relatorio.tabela(("Part", "service ms/frame", "ffmpeg ms/frame", "difference"), linhas)
    sws = s.get("sws", {})
    cap, esc = sws.get("captura"), sws.get("escritor")
    partes = [relatorio.bloco("servico", "perfil", janela=f"{p['janela']:.0f}",
                              quadros=s["quadros"], quadros_ff=f["quadros"], tabela=tabela)]
    if cap and esc:
        escalador = ms(s, s["categorias"].get("escalador", 0)) - ms(f, f["categorias"].get("escalador", 0))
        total = ms(s, s["amostras"]) - ms(f, f["amostras"])
        partes.append(relatorio.bloco(
            "servico", "perfil_escalador",
            captura=f"{cap['ns'] / max(1, cap['chamadas']) / 1e6:.2f}",
            escritor=f"{esc['ns'] / max(1, esc['chamadas']) / 1e6:.2f}",
            diferenca=f"{escalador:+.2f}", total=f"{total:+.2f}",
            resto=f"{total - escalador:+.2f}"))
    else:
        # The service in YUV: what 0.90 of ffmpeg's CPU would leave it
        # beside the encoder, against what decoding and scaling cost.
        def parte(lado, k):
            return ms(lado, lado["categorias"].get(k, 0))

        codificador = parte(s, "codificador")
        alvo = 0.90 * ms(f, f["amostras"])
        folga = alvo - codificador
        partes.append(relatorio.bloco(
            "servico", "perfil_codificador",
            codificador_parte=f"{100 * codificador / max(1e-9, ms(s, s['amostras'])):.0f}",
            codificador_dif=f"{codificador - parte(f, 'codificador'):+.2f}", alvo=f"{alvo:.2f}",
            folga=f"{folga:.2f}", decodificador=f"{parte(s, 'decodificador'):.2f}",
            escalador=f"{parte(s, 'escalador'):.2f}",
            falta=f"{ms(s, s['amostras']) - codificador - folga:.2f}"))
    return relatorio.juntar(*partes)
