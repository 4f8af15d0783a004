"""The chaos soak's schedule: which fault, when, for how long, drawn from a
seed so that a run can be repeated.

Kinds of fault (seconds from the start of the run):
  ausente    a camera switched off for 5 to 120 s, then on again;
  mudo       a camera's link keeps its connection but carries nothing;
  corte      a camera's connection closed at once;
  atraso     a camera's stream arriving up to 1.5 s late for a while;
  corrupcao  bytes of a camera's H.264 slices damaged for a few seconds;
  resolucao  a camera restarted at 1280x720 and 25 fps, later at 1920x1080
             and 15 fps, later back at 640x480 and 25 fps;
  morte      the service killed with SIGKILL, started again 5 s later;
  disco      the disk filled by another program, freed after a while;
  relogio    the service's wall clock stepped back 30 s, later forward 1 h.
"""

import random
from dataclasses import dataclass, field

CAMERAS = 4
TAMANHOS = [(1280, 720, 25), (1920, 1080, 15), (640, 480, 25)]

# How many of each kind per hour (at least one of each in any run).
POR_HORA = {"ausente": 6, "mudo": 6, "corte": 4, "atraso": 4, "corrupcao": 8, "morte": 5, "disco": 2}

# In a run long enough, one process of the service lives this long with no
# kill (every other fault still happens), so that its memory, descriptors
# and threads are seen over an hour after its first ten minutes.
VIDA_LONGA = 70 * 60


@dataclass
class Falha:
    inicio: float  # seconds from the start
    tipo: str
    camera: int = -1  # -1: the whole service
    duracao: float = 0.0
    valor: object = None  # the delay, the size, the clock's step
    # Filled in by the run: the real instants (seconds since the epoch) at
    # which the fault began and ended.
    real_inicio: float = 0.0
    real_fim: float = 0.0
    notas: dict = field(default_factory=dict)

    def texto(self):
        alvo = f"camera {self.camera}" if self.camera >= 0 else "servico"
        extra = f" {self.valor}" if self.valor is not None else ""
        return f"{self.inicio:8.1f} s  {self.tipo:<10} {alvo:<9} {self.duracao:6.1f} s{extra}"


def montar(segundos, semente):
    """The faults of a run of segundos seconds, in order of their start."""
    sorteio = random.Random(semente)
    inicio, fim = min(60.0, segundos * 0.12), segundos - min(60.0, segundos * 0.12)
    curta = segundos < 1800
    teto = min(120.0, segundos / 8)  # an outage leaves most of a short run recorded
    falhas = []
    # the stretch kept free of kills, when the run leaves room for the kills
    # outside it
    vida = None
    if fim - inicio >= VIDA_LONGA + 1200:
        comeco = round(sorteio.uniform(inicio, fim - VIDA_LONGA), 1)
        vida = (comeco, comeco + VIDA_LONGA)

    # Faults that would undo each other stay apart: two of the service's own
    # of a kind, and a camera switched off while it is off.
    def grupo(tipo, camera):
        return (camera, "camera" if tipo in ("ausente", "resolucao") else tipo)

    def livre(t, duracao, tipo, camera):
        if tipo == "morte" and vida and vida[0] - duracao < t < vida[1]:
            return False
        return all(grupo(f.tipo, f.camera) != grupo(tipo, camera) or t > f.inicio + f.duracao + 15
                   or t + duracao + 15 < f.inicio for f in falhas)

    def instante(duracao=0.0, tipo="", camera=-1):
        for _ in range(1000):
            t = round(sorteio.uniform(inicio, fim), 1)
            if livre(t, duracao, tipo, camera):
                return t
        return t

    for tipo, por_hora in POR_HORA.items():
        for _ in range(max(1, round(por_hora * segundos / 3600))):
            camera = sorteio.randrange(CAMERAS)
            if tipo in ("ausente", "mudo"):
                duracao = round(sorteio.uniform(5, teto), 1)
                falhas.append(Falha(instante(duracao, tipo, camera), tipo, camera, duracao))
            elif tipo == "corte":
                falhas.append(Falha(instante(0, tipo, camera), tipo, camera))
            elif tipo == "atraso":
                atraso = round(sorteio.uniform(0.2, 1.5), 2)
                duracao = round(sorteio.uniform(5, 60), 1)
                falhas.append(Falha(instante(duracao, tipo, camera), tipo, camera, duracao, atraso))
            elif tipo == "corrupcao":
                duracao = round(sorteio.uniform(1, 6), 1)
                falhas.append(Falha(instante(duracao, tipo, camera), tipo, camera, duracao, 0.05))
            elif tipo == "morte":
                falhas.append(Falha(instante(5, tipo), tipo, -1, 5.0))
            elif tipo == "disco":
                duracao = round(sorteio.uniform(10, 40), 1)
                falhas.append(Falha(instante(duracao, tipo), tipo, -1, duracao))

    # One camera changes size and rate twice, then goes back; drawn again
    # while it would fall inside that camera's outage.
    camera = sorteio.randrange(CAMERAS)
    for _ in range(1000):
        a = round(sorteio.uniform(inicio, inicio + (fim - inicio) / 3), 1)
        b = round(sorteio.uniform(a + 20, a + 20 + (fim - a - 20) / 2), 1)
        c = round(min(fim, b + (40 if curta else sorteio.uniform(300, 900))), 1)
        if all(livre(t, 0, "resolucao", camera) for t in (a, b, c)):
            break
    for t, tamanho in zip((a, b, c), TAMANHOS):
        falhas.append(Falha(t, "resolucao", camera, 0.0, tamanho))

    # The clock: back 30 s, and later forward an hour (it stays there).
    a = round(sorteio.uniform(inicio, (inicio + fim) / 2), 1)
    b = round(sorteio.uniform(a + 20, fim), 1)
    falhas.append(Falha(a, "relogio", -1, 0.0, -30))
    falhas.append(Falha(b, "relogio", -1, 0.0, 3600))

    falhas.sort(key=lambda f: f.inicio)
    return falhas
