# Part "copia" (run only when named): recording by stream copy. N live
# 1280x720 25 fps cameras, each an ffmpeg server sending the numbered clip
# (clipe_numerado.py) by copy, looped, in real time over HTTP
# (processos.Servidor), recorded for --janela-copia seconds (one value, or
# one per count; ffmpeg at most --janela-copia-ffmpeg, if given) into one file per
# camera per minute, then SIGTERM:
#   servico  one corvane-gravar, one [camera] section per camera, GRAVACAO=copia;
#   ffmpeg   one `ffmpeg -c copy -f segment` per camera, cutting at each minute.
# Every file is then read back by copy (no decoding) and each frame known by
# its bytes: frames lost or repeated inside files and between consecutive
# files, frames altered, and frames kept against 25 x (SIGTERM - the moment
# the camera's server began sending). A camera passes with nothing lost,
# repeated or altered and its files holding at least 99% of what was sent
# less one key frame interval (a file can only begin at a key frame, so the
# first one waits up to 2 s for it). Also: CPU (wait4) of the recorder(s) and
# of the servers, whether each server kept real time, and resident memory
# (VmRSS, RssAnon), steady over the window's second half and peak.

import concurrent.futures
import dataclasses
import functools
import glob
import os
import statistics

from . import clipe_numerado
from .ao_vivo import ensaio
from .comum import CLIPE_FPS, LEGENDA, LIMIAR, limpar_dir, log
from .hora import _minuto
from .processos import Processo
from .programas import arquivos_gravados
from .servico import acompanhar

NOME = "copia"
LADOS = ("servico", "ffmpeg")
ROTULO = {"servico": "service, GRAVACAO=copia", "ffmpeg": "ffmpeg -c copy -f segment"}


def configuracao(pasta, fontes):
    """The service's settings: one [camera] section per camera, by copy."""
    arq = os.path.join(pasta, "corvane.conf")
    with open(arq, "w") as f:
        f.write(f"LEGENDA={LEGENDA}\nEXTENSAO=mp4\nESPACO_LIVRE_MINIMO=0\nREGISTRO=1\n")
        for i, x in enumerate(fontes):
            f.write(f"\n[camera]\nNOME=Copia {i}\nFONTE={x}\nGRAVACAO=copia\n")
    return arq


def cmd_ffmpeg(entrada, padrao):
    """ffmpeg as a user would run it to keep a camera's own stream in minute
    files: stream copy, the segment muxer cutting at each wall-clock minute
    (at the first key frame from it on), files named by strftime."""
    return ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", entrada,
            "-map", "0:v", "-an", "-c", "copy", "-f", "segment", "-segment_time", "60",
            "-segment_atclocktime", "1", "-strftime", "1", "-reset_timestamps", "1", padrao]


def _cameras(servidores, parada, arquivos_por_camera):
    """What the trial leaves for analisar(): each camera's files, and what its
    server sent."""
    cams = []
    for s, arqs in zip(servidores, arquivos_por_camera):
        conexao = s.conexao()
        cams.append({"arquivos": arqs, "tempo_real": s.tempo_real(parada),
                     "entregues": CLIPE_FPS * (parada - conexao) if conexao is not None else None})
    return cams


def analisar(clipe, r, n, janela, ler_numeros=None):
    """Reads every camera's files back (after the trial, so that the reading
    is not counted as other work), then totals over the cameras and the CPU
    per camera in % of one core. The first file of the first camera is also
    decoded by the tests' reader, whose numbers must be those the bytes gave."""
    comprimento = len(clipe_numerado.tabela(clipe))
    primeiro = r["cameras"][0]["arquivos"][:1]
    r["conferido"] = clipe_numerado.conferir(primeiro[0], clipe, ler_numeros) if primeiro else None
    clipe_numerado.tabela(clipe)
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as grupo:   # ffmpeg and md5 run
        lidos = [list(grupo.map(lambda a: clipe_numerado.indices(a, clipe), c["arquivos"]))
                 for c in r["cameras"]]                                   # outside the GIL
    for c, ks in zip(r["cameras"], lidos):
        del c["arquivos"]
        c.update(clipe_numerado.sequencia(ks, comprimento))
        c["razao"] = c["quadros"] / c["entregues"] if c["entregues"] else 0.0
        falhas = (c["perdidos_dentro"] + c["perdidos_entre"] + c["repetidos_dentro"]
                  + c["repetidos_entre"] + c["desconhecidos"])
        c["passou"] = bool(c["entregues"]) and falhas == 0 and (
            c["quadros"] >= LIMIAR * c["entregues"] - clipe_numerado.GOP)
    cams = r["cameras"]
    for k in ("quadros", "desconhecidos", "perdidos_dentro", "repetidos_dentro",
              "perdidos_entre", "repetidos_entre", "fronteiras"):
        r[k] = sum(c[k] for c in cams)
    r["minimo"] = min(c["razao"] for c in cams)
    r["passou"] = all(c["passou"] for c in cams)
    r["tempo_real_min"] = min((c["tempo_real"] for c in cams if c["tempo_real"]), default=None)
    r["cpu_camera"] = 100 * r["cpu"] / (n * janela)
    r["cpu_servidor"] = 100 * r["cpu_servidores"] / (n * janela)
    r["janela"] = janela
    return r


def com_servico(ctx, n, pasta, servidores, janela):
    conf = configuracao(pasta, [s.url for s in servidores])
    p = Processo([ctx.servico, conf], cwd=pasta,
                 stderr=open(os.path.join(pasta, "servico.log"), "w"))
    try:
        parada, estavel = acompanhar([p], janela)
    finally:
        p.matar()
    cams = _cameras(servidores, parada,
                    [sorted(arquivos_gravados(pasta, i), key=_minuto) for i in range(n)])
    return {"cameras": cams, "cpu": p.cpu, "rss_pico": p.rss_mib, "rss_estavel": estavel[0][0],
            "anon_estavel": estavel[0][1], "status": p.status}


def com_ffmpeg(ctx, n, pasta, servidores, janela):
    pastas = [limpar_dir(os.path.join(pasta, f"Cam{i}")) for i in range(n)]
    procs = []
    try:
        procs = [Processo(cmd_ffmpeg(s.url, os.path.join(d, "%Y%m%d-%H%M.mp4")),
                          stderr=open(os.path.join(pasta, f"ffmpeg{i}.log"), "w"))
                 for i, (s, d) in enumerate(zip(servidores, pastas))]
        parada, estavel = acompanhar(procs, janela)
    finally:
        for p in procs:
            p.matar()
    cams = _cameras(servidores, parada,
                    [sorted(glob.glob(os.path.join(d, "*.mp4"))) for d in pastas])
    return {"cameras": cams, "cpu": sum(p.cpu for p in procs),
            "rss_pico": statistics.median(p.rss_mib for p in procs),
            "rss_estavel": statistics.median(e[0] for e in estavel),
            "anon_estavel": statistics.median(e[1] for e in estavel),
            "status": max(p.status for p in procs)}


def medir(ctx, res):
    base = limpar_dir(os.path.join(ctx.trabalho, NOME))
    clipe = clipe_numerado.garantir(ctx.trabalho, ctx.args.clipe_copia)
    cctx = dataclasses.replace(ctx, clipe=clipe)
    janelas = ctx.args.janela_copia
    contagens, falhou = [], dict.fromkeys(LADOS, False)
    for i, n in enumerate(sorted(ctx.args.cameras_copia)):
        linha = {"n": n, "janela": janelas[min(i, len(janelas) - 1)]}
        for lado in LADOS:
            if falhou[lado]:
                continue
            janela = (min(linha["janela"], ctx.args.janela_copia_ffmpeg)
                      if lado == "ffmpeg" and ctx.args.janela_copia_ffmpeg else linha["janela"])
            log(f"copia: {ROTULO[lado]} com {n} cameras (~{janela + 10 + n:.0f} s)")
            fn = functools.partial(com_servico if lado == "servico" else com_ffmpeg,
                                   janela=janela)
            pasta = limpar_dir(os.path.join(base, f"{lado}-{n}"))
            try:
                r = analisar(clipe, ensaio(fn, cctx, n, pasta), n, janela, ctx.args.ler_numeros)
            except RuntimeError as e:      # a recorder that ended before its time
                log(f"      {lado} {n}: {e}")
                falhou[lado], linha[lado] = True, {"erro": str(e), "passou": False}
                continue
            log(f"      {lado} {n}: {r['quadros']} quadros, perdidos {r['perdidos_dentro']} dentro "
                f"{r['perdidos_entre']} entre, repetidos {r['repetidos_dentro'] + r['repetidos_entre']}, "
                f"alterados {r['desconhecidos']}, pior {100 * r['minimo']:.1f}%, "
                f"CPU {r['cpu_camera']:.2f}%/camera (servidores {r['cpu_servidor']:.2f}%), "
                f"RSS {r['rss_estavel']:.0f} MiB, outros {r['outros_nucleos']:.2f}, "
                f"conferido {r['conferido']}"
                + (" ok" if r["passou"] else " FALHOU"))
            falhou[lado] = not r["passou"]
            linha[lado] = r
        contagens.append(linha)
        res[NOME] = {"contagens": contagens, "limiar": LIMIAR,
                     "clipe_segundos": ctx.args.clipe_copia, "gop": clipe_numerado.GOP,
                     "taxa": clipe_numerado.TAXA_CAMERA, "nucleos": os.cpu_count()}
        if ctx.salvar:
            ctx.salvar()
        if all(falhou.values()):
            break
