# The machine and how busy it is: its description for the report (CPU model,
# memory, kernel, Debian and package versions), machine-wide CPU use from
# /proc/stat over each part (Carga), and the wait for a quiet machine before a
# timed live trial (--calma).

import datetime
import os
import platform
import subprocess
import time

from .comum import log
from .processos import TICK


def modelo_cpu():
    with open("/proc/cpuinfo") as f:
        for linha in f:
            if linha.startswith("model name"):
                return linha.split(":", 1)[1].strip()
    return "?"


def maquina():
    modelo = modelo_cpu()
    mem = "?"
    with open("/proc/meminfo") as f:
        for linha in f:
            if linha.startswith("MemTotal"):
                mem = f"{int(linha.split()[1]) / 1024 / 1024:.1f} GiB"
    versoes = {}
    for pac in ("ffmpeg", "libx264-164", "libopencv-videoio406", "libswscale6", "linux-perf"):
        r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pac], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        versoes[pac] = r.stdout.strip() or "?"
    debian = "?"
    if os.path.exists("/etc/debian_version"):
        debian = open("/etc/debian_version").read().strip()
    return {"nproc": os.cpu_count(), "modelo": modelo, "memoria": mem,
            "kernel": platform.release(), "debian": debian, "versoes": versoes}


def ocupacao():
    """(busy jiffies, total jiffies) of the whole machine."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    ocioso = v[3] + v[4]
    return sum(v) - ocioso, sum(v)


class Carga:
    """Machine-wide CPU use and load average over one part."""

    def __init__(self):
        self.a = ocupacao()
        self.la = os.getloadavg()
        self.t = time.time()

    def fim(self):
        b = ocupacao()
        ocupado = (b[0] - self.a[0]) / max(1, b[1] - self.a[1])
        return {"ocupacao": ocupado, "load_inicio": self.la[0], "load_fim": os.getloadavg()[0],
                "segundos": time.time() - self.t, "modelo": modelo_cpu(),
                "quando": datetime.datetime.fromtimestamp(self.t).strftime("%Y-%m-%d %H:%M")}


def esperar_calma(limite):
    """With --calma C: wait (up to 15 min) until the machine's other work uses
    under C cores, sampled over 3 s, before a timed trial."""
    if not limite:
        return
    prazo = time.monotonic() + 900
    while True:
        a = ocupacao()
        time.sleep(3)
        b = ocupacao()
        nucleos = (b[0] - a[0]) / TICK / 3
        if nucleos < limite or time.monotonic() > prazo:
            if nucleos >= limite:
                log(f"maquina ainda ocupada ({nucleos:.2f} nucleos); seguindo assim mesmo")
            return
        log(f"esperando a maquina acalmar ({nucleos:.2f} nucleos ocupados)")
        time.sleep(10)
