# Part "conversao": micro-benchmark of the per-frame colour conversion. Builds
# bench/conversao.cpp, which times, on one thread, what the recorder does to
# each 1280x720 BGR frame to get the encoder's 640x480 YUV 4:2:0 picture
# against alternatives (and how far their pixels are from it), and prints
# one JSON object, kept as it is.

import json
import os
import subprocess

from . import relatorio
from .comum import BENCH, log
from .processos import rodar

NOME = "conversao"


def medir(ctx, res):
    fonte = os.path.join(BENCH, "conversao.cpp")
    exe = os.path.join(ctx.trabalho, "conversao")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "opencv4", "libswscale",
                            "libavutil"], stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    log("conversao: compilando e medindo")
    rodar(["g++", "-O2", "-std=c++17", "-o", exe, fonte, *flags])
    r = subprocess.run([exe], stdout=subprocess.PIPE, text=True, check=True)
    res["conversao"] = json.loads(r.stdout)


def secao(res):
    conv = res.get("conversao")
    if not conv:
        return ""
    return relatorio.bloco("conversao", "inicio", tabela=relatorio.tabela(
        ("Method", "CPU ms per frame", "difference from current (Y, U, V levels)"),
        [(x["nome"], f"{x['ms']:.3f}", x.get("diferenca", "-")) for x in conv["metodos"]]))
