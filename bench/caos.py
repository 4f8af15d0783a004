#!/usr/bin/python3
"""Chaos soak of the continuous service: corvane-gravar records four numbered
RTSP cameras for hours while a seeded schedule injects faults together
(caos_agenda.py), and every frame the cameras sent is accounted for from the
numbers in the recorded files (caos_contas.py).

    bench/caos.py [--minutos 120] [--semente N] [--pasta DIR] [--disco MB]
                  [--relatorio docs/caos.md] [--verificar]
    bench/caos.py --recontar DIR [--relatorio docs/caos.md] [--verificar]

Run as root: the recording goes to a tmpfs of --disco MB mounted in a mount
namespace of the run's own (unshare -m), so that another program can fill
it. Without root it tries a user namespace (unshare -Urm), and ends with
status 77 when neither can be had. The seed and the schedule are printed
first: --semente repeats a run. With --verificar the accounting is asserted
(status 1 when it fails); --relatorio writes the table and the picture.
What the run saw is kept in DIR/dados.json (with --pasta DIR): --recontar
does the accounting again from it, without running anything.
The service is build/corvane-gravar (--servico), the frame reader
build/tests/ler_numeros (--ler-numeros).
"""

import argparse
import dataclasses
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "cameras"))

import caos_agenda  # noqa: E402
import caos_verificacao  # noqa: E402
from caos_intermediario import Intermediario  # noqa: E402
from caos_pecas import RAIZ, Camera, Enchedor, Relogio, Servico, estado_do_processo, ler_copia  # noqa: E402

PISO = 10  # ESPACO_LIVRE_MINIMO, percent


def argumentos():
    a = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    a.add_argument("--minutos", type=float, default=120)
    a.add_argument("--semente", type=int, default=None)
    a.add_argument("--pasta", type=Path, default=None, help="where the run keeps its files (a new temporary folder)")
    a.add_argument("--disco", type=int, default=0, help="MB of the tmpfs (default: by the run's length)")
    a.add_argument("--servico", type=Path, default=RAIZ / "build" / "corvane-gravar")
    a.add_argument("--ler-numeros", type=Path, default=RAIZ / "build" / "tests" / "ler_numeros")
    a.add_argument("--relatorio", type=Path, default=None)
    a.add_argument("--verificar", action="store_true")
    a.add_argument("--recontar", type=Path, default=None, help="a finished run's folder: its accounting again")
    return a.parse_args()


def em_namespace():
    """Runs this program again in a mount namespace of its own; returns its
    status, or None when already inside one."""
    if os.environ.get("CAOS_NAMESPACE"):
        return None
    ambiente = dict(os.environ, CAOS_NAMESPACE="1")
    prefixos = [["unshare", "-m", "--propagation", "private"]] if os.geteuid() == 0 else []
    prefixos.append(["unshare", "-Urm", "--propagation", "private"])
    for prefixo in prefixos:
        if subprocess.run(prefixo + ["true"], stderr=subprocess.DEVNULL).returncode == 0:
            return subprocess.run(prefixo + [sys.executable] + sys.argv, env=ambiente).returncode
    print("caos: sem namespace de montagem (precisa de root ou de namespaces de usuario)", file=sys.stderr)
    return 77


def livre(pasta):
    s = os.statvfs(pasta)
    return s.f_bavail * s.f_frsize, s.f_blocks * s.f_frsize


def porta_livre():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Execucao:
    def __init__(self, op, pasta):
        self.op = op
        self.pasta = pasta
        self.disco = pasta / "disco"
        self.copias = pasta / "copias"
        self.disco.mkdir(exist_ok=True)
        self.copias.mkdir(exist_ok=True)
        megabytes = op.disco or max(64, min(512, int(op.minutos * 4)))
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={megabytes}m,mode=0755", "tmpfs", str(self.disco)],
                       check=True)
        self.cameras = [Camera(i, pasta) for i in range(caos_agenda.CAMERAS)]
        self.intermediarios = []
        self.relogio = Relogio(pasta)
        self.enchedor = Enchedor(self.disco)
        self.amostras = []  # (instant, pid, rss KiB, fds, threads)
        self.livre = []  # (instant, free bytes, total bytes)
        self.fim = threading.Event()

    def preparar(self):
        fontes = []
        for i, camera in enumerate(self.cameras):
            camera.iniciar()
            intermediario = Intermediario(porta_livre(), camera.porta, self.op.semente * 10 + i)
            self.intermediarios.append(intermediario)
            fontes.append(f"FONTE=rtsp://127.0.0.1:{intermediario.porta}/cam")
        conf = self.pasta / "caos.conf"
        conf.write_text("\n".join(["LEGENDA=Caos", "LARGURA=320", "ALTURA=240", "TAXA=300000", "ENDERECO_WEB=",
                                   "REGISTRO=1", f"ESPACO_LIVRE_MINIMO={PISO}"] + fontes) + "\n")
        self.servico = Servico(self.op.servico, self.disco, conf, self.relogio, self.copias)

    def amostrar(self):
        proxima = 0.0
        while not self.fim.wait(1.0):
            agora = time.time()
            self.livre.append((agora,) + livre(self.disco))
            if agora >= proxima:
                proxima = agora + 10
                pid = self.servico.processo.pid
                estado = estado_do_processo(pid)
                if estado:
                    self.amostras.append((agora, pid) + estado)

    def executar(self, falhas, segundos):
        """Runs the schedule; returns the instant the service was stopped."""
        acoes = []
        for f in falhas:
            acoes.append((f.inicio, 0, f, "inicio"))
            if f.duracao:
                acoes.append((f.inicio + f.duracao, 1, f, "fim"))
        acoes.sort(key=lambda a: (a[0], a[1]))
        self.servico.iniciar()
        self.inicio = time.time()
        threading.Thread(target=self.amostrar, daemon=True).start()
        for quando, _, f, fase in acoes:
            espera = self.inicio + quando - time.time()
            if espera > 0:
                time.sleep(espera)
            self.aplicar(f, fase)
        espera = self.inicio + segundos - time.time()
        if espera > 0:
            time.sleep(espera)
        parada = time.time()
        self.status_final = self.servico.parar()
        self.fim.set()
        return parada

    def aplicar(self, f, fase):
        agora = time.time()
        camera = self.cameras[f.camera] if f.camera >= 0 else None
        proxy = self.intermediarios[f.camera] if f.camera >= 0 else None
        if fase == "inicio":
            f.real_inicio = agora
        if f.tipo == "ausente":
            camera.parar() if fase == "inicio" else camera.iniciar()
        elif f.tipo == "mudo":
            proxy.definir(mudo=fase == "inicio")
        elif f.tipo == "corte":
            proxy.cortar()
        elif f.tipo == "atraso":
            proxy.definir(atraso=f.valor if fase == "inicio" else 0.0)
        elif f.tipo == "corrupcao":
            proxy.definir(corrupcao=f.valor if fase == "inicio" else 0.0)
        elif f.tipo == "resolucao":
            camera.parar()
            camera.iniciar(tuple(f.valor))
        elif f.tipo == "morte":
            if fase == "inicio":
                self.servico.matar()
            else:
                self.servico.iniciar()
        elif f.tipo == "disco":
            if fase == "inicio":
                f.notas["cheio"] = self.enchedor.encher()
            else:
                self.enchedor.liberar()
        elif f.tipo == "relogio":
            self.relogio.mover(f.valor)
        f.real_fim = time.time() if (fase == "fim" or not f.duracao) else f.real_fim
        print(f"{time.strftime('%H:%M:%S')} {fase:<6} {f.texto()}", flush=True)

    def encerrar(self):
        for intermediario in self.intermediarios:
            intermediario.encerrar()
        for camera in self.cameras:
            camera.parar()


def sem_fim(servico, falhas):
    """Files the service gave up after a failed write, which it does not say
    finished: copied now when still there, else counted from the copy made
    when their camera began its next file; a window of their own when
    retention removed them even before that (their frames cannot be
    counted)."""
    ultimos = {a["caminho"]: a for a in servico.arquivos}
    for a in servico.arquivos:
        if a.get("estado") != "sem_fim":
            continue
        if ultimos[a["caminho"]] is a and (servico.pasta / a["caminho"]).exists():
            a["estado"] = "aberto"
            servico.abertos[a["caminho"]] = a
            servico._terminado(a["caminho"], "sem_fim")
        elif a.get("copia_cedo"):
            a["copia"] = a["copia_cedo"]
        else:
            f = caos_agenda.Falha(round(a["inicio"] - servico.periodos[0][1], 1), "removido", a["camera"])
            f.real_inicio, f.real_fim, f.valor = a["inicio"] - 1.0, a["fim"], a["caminho"]
            falhas.append(f)


def ler_tudo(servico, ler_numeros):
    """Reads every finished file's copy: numbers and decoding errors."""
    resultado = []
    for a in servico.arquivos:
        item = {"caminho": a["caminho"], "camera": a["camera"], "estado": a.get("estado"), "bytes": a.get("bytes", 0),
                "numeros": [], "erro": a.get("perdido", "")}
        if a.get("copia"):
            item["numeros"], item["tempos"], item["erro"] = ler_copia(ler_numeros, a["copia"])
        resultado.append(item)
    return resultado


def main():
    op = argumentos()
    if op.recontar:
        return 1 if caos_verificacao.contar(json.loads((op.recontar / "dados.json").read_text()), op.recontar, op, PISO) else 0
    status = em_namespace()
    if status is not None:
        return status
    if op.semente is None:
        op.semente = random.randrange(1_000_000)
    segundos = op.minutos * 60
    falhas = caos_agenda.montar(segundos, op.semente)
    print(f"semente {op.semente}, {op.minutos:g} minutos; agenda:", flush=True)
    for f in falhas:
        print("  " + f.texto(), flush=True)

    temporaria = op.pasta is None
    pasta = op.pasta or Path(tempfile.mkdtemp(prefix="caos-"))
    pasta.mkdir(parents=True, exist_ok=True)
    execucao = Execucao(op, pasta)
    try:
        execucao.preparar()
        parada = execucao.executar(falhas, segundos)
        alterados, removidos, desconhecidos = execucao.servico.conferir()
    finally:
        execucao.encerrar()
        execucao.fim.set()
    sem_fim(execucao.servico, falhas)
    dados = {
        "semente": op.semente, "minutos": op.minutos, "falhas": [dataclasses.asdict(f) for f in falhas],
        "arquivos": ler_tudo(execucao.servico, op.ler_numeros), "ritmos": [c.ritmos for c in execucao.cameras],
        "inicio": execucao.inicio, "parada": parada, "alterados": alterados, "removidos": removidos,
        "removidos_pela_retencao": execucao.servico.removidos_pela_retencao, "livre": execucao.livre,
        "amostras": execucao.amostras, "periodos": execucao.servico.periodos,
        "status_final": execucao.status_final, "desconhecidos": desconhecidos,
    }
    (pasta / "dados.json").write_text(json.dumps(dados))
    falhou = caos_verificacao.contar(dados, pasta, op, PISO)
    if temporaria and not falhou:
        subprocess.run(["umount", str(execucao.disco)])
        shutil.rmtree(pasta, ignore_errors=True)
    else:
        print(f"arquivos da execucao em {pasta}")
    return 1 if falhou else 0


if __name__ == "__main__":
    sys.exit(main())
