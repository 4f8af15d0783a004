# Part "hora_copia" (run only when named): the hour of part "hora", recorded
# by stream copy. One live camera (the numbered clip of clipe_numerado.py,
# served by copy in real time over HTTP, as in part "copia") recorded by the
# service with GRAVACAO=copia for --minutos-copia minutes (60), then SIGTERM;
# every file read back by copy, each frame known by its bytes: frames lost or
# repeated between consecutive files and inside them, frames altered, frames
# per file.

import dataclasses
import functools
import os

from . import clipe_numerado, copia, relatorio
from .ao_vivo import ensaio
from .comum import limpar_dir, log

NOME = "hora_copia"


def medir(ctx, res):
    pasta = limpar_dir(os.path.join(ctx.trabalho, NOME))
    clipe = clipe_numerado.garantir(ctx.trabalho, ctx.args.clipe_copia)
    janela = 60 * ctx.args.minutos_copia
    log(f"hora_copia: o servico grava uma camera por copia por {ctx.args.minutos_copia:g} min")
    r = ensaio(functools.partial(copia.com_servico, janela=janela),
               dataclasses.replace(ctx, clipe=clipe), 1, pasta)
    r = copia.analisar(clipe, r, 1, janela, ctx.args.ler_numeros)
    r["minutos"] = ctx.args.minutos_copia
    res[NOME] = r
    log(f"hora_copia: {r['cameras'][0]['arquivos']} arquivos, {r['fronteiras']} fronteiras, "
        f"{r['perdidos_entre']} perdidos entre arquivos, {r['perdidos_dentro']} dentro")


# --------------------------------------------------------------------------
# Report: summary row and its section (modelos/hora_copia.md).

def resumo(res):
    h = res.get(NOME)
    if not h:
        return []
    return [(f"Service by copy: frames lost between minute files, one live camera, "
             f"{h['minutos']:g} min",
             f"{h['perdidos_entre']} lost, {h['repetidos_entre']} repeated at "
             f"{h['fronteiras']} boundaries", "-", "0",
             "met" if h["perdidos_entre"] == 0 and h["repetidos_entre"] == 0 else "not met")]


def secao(res):
    h = res.get(NOME)
    if not h:
        return ""
    c = h["cameras"][0]
    cheios = c["por_arquivo"][1:-1]
    tabela = relatorio.tabela(("Figure", "Value"), [
        ("files (minutes recorded)", c["arquivos"]),
        ("boundaries between consecutive files", h["fronteiras"]),
        ("frames lost between files", f"**{h['perdidos_entre']}**"),
        ("frames repeated between files", f"**{h['repetidos_entre']}**"),
        ("frames lost / repeated inside files", f"{h['perdidos_dentro']} / {h['repetidos_dentro']}"),
        ("frames whose bytes differ from the camera's", h["desconhecidos"]),
        ("frames in the files / sent from the connection to SIGTERM",
         f"{c['quadros']} / {c['entregues']:.0f}"),
        ("frames per full file (all but the first and the last): min / max",
         f"{min(cheios)} / {max(cheios)}" if cheios else "-"),
        ("the camera's server kept real time (frames sent / 25 per second)",
         f"{c['tempo_real']:.4f}" if c.get("tempo_real") else "-"),
        ("service CPU over the run (s) / % of one core", f"{h['cpu']:.1f} / {h['cpu_camera']:.2f}"),
        ("camera server CPU (s) / % of one core",
         f"{h['cpu_servidores']:.1f} / {h['cpu_servidor']:.2f}"),
        ("service resident memory, steady (second half) / peak (MiB)",
         f"{h['rss_estavel']:.1f} / {h['rss_pico']:.1f}"),
        ("other work meanwhile (cores)", f"{h['outros_nucleos']:.2f}"),
        ("first file decoded by `ler_numeros`: its numbers are the ones the bytes gave",
         {True: "yes", False: "**no**", None: "not checked"}[h.get("conferido")]),
    ])
    return relatorio.bloco("hora_copia", "inicio", minutos=f"{h['minutos']:g}", tabela=tabela)
