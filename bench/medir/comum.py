# Paths, the settings every measurement shares (what is recorded, how the
# test clip looks, the recorder's cycle), the run's context, and two helpers.

import dataclasses
import os
import shutil
import sys

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(RAIZ, "bench")
RESULTADOS = os.path.join(BENCH, "resultados.json")
DOC = os.path.join(RAIZ, "docs", "performance.md")
FONTE_TTF = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

LEGENDA = "Bench"
LARGURA, ALTURA, TAXA, EXTENSAO = 640, 480, 1000000, "mp4"
CLIPE_FPS = 25
CLIPE_SEGUNDOS = 24          # 600 frames
CICLO = 60.0                 # the recorder's cycle length, fixed in the program
LIMIAR = 0.99                # share of the delivered frames a file must hold


@dataclasses.dataclass
class Contexto:
    """What every measurement gets besides the results dictionary."""
    args: object             # the parsed command line
    trabalho: str            # work folder (absolute path)
    binario: str             # the recorder being measured
    clipe: str               # the 1280x720 25 fps H.264 test clip
    clipe_quadros: int       # its frame count
    janela: float = None     # live trials: seconds of recording, or None for the 60 s cycle
    servico: str = None      # the service being measured (parts servico and hora)
    salvar: object = None    # saves the results file as it stands (for long parts)


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def limpar_dir(d):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d
