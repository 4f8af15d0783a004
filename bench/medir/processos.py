# Child processes and live stream servers.
#
# Every child started here is registered and, on any exit path (normal end,
# exception, SIGINT, SIGTERM, SIGHUP), stopped by its pid: SIGTERM, then
# SIGKILL after 5 s. Its CPU time (user + system) and peak resident memory
# come from wait4's rusage when it is reaped; while it runs, its CPU is read
# from /proc/<pid>/stat. A stream server is ffmpeg serving the test clip,
# looped, in real time over HTTP on 127.0.0.1, to one client.

import atexit
import os
import signal
import socket
import subprocess
import threading
import time

from .comum import CLIPE_FPS

TICK = os.sysconf("SC_CLK_TCK")

_filhos = []          # Processo objects
_trava_filhos = threading.Lock()


def limpar():
    """Stops every child still running."""
    with _trava_filhos:
        vivos = [p for p in _filhos if not p.terminado]
    for p in vivos:
        p.matar()


def _ao_sinal(sinal, _quadro):
    raise KeyboardInterrupt(f"sinal {sinal}")


def instalar_limpeza():
    """Children are stopped at exit; SIGTERM and SIGHUP end the run as Ctrl-C does."""
    atexit.register(limpar)
    signal.signal(signal.SIGTERM, _ao_sinal)
    signal.signal(signal.SIGHUP, _ao_sinal)


class Processo:
    """A child whose resource usage is collected with wait4 when it ends."""

    def __init__(self, cmd, cwd=None, env=None, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, texto=False):
        self.cmd = cmd
        self.inicio = time.monotonic()
        self.popen = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                      stdout=stdout, stderr=stderr, text=texto)
        self.pid = self.popen.pid
        self.terminado = False
        self.fim = None
        self.status = None
        self.uso = None
        self.criado = None     # when the child's output file appeared, if watched
        with _trava_filhos:
            _filhos.append(self)

    def verificar(self):
        """True once the child has ended (reaping it and keeping its rusage)."""
        if self.terminado:
            return True
        pid, status, uso = os.wait4(self.pid, os.WNOHANG)
        if pid == 0:
            return False
        self._fim(status, uso)
        return True

    def _fim(self, status, uso):
        self.terminado = True
        self.fim = time.monotonic()
        self.status = os.waitstatus_to_exitcode(status)
        self.uso = uso
        self.popen.returncode = self.status

    def esperar(self, limite=None):
        prazo = None if limite is None else time.monotonic() + limite
        while not self.verificar():
            if prazo is not None and time.monotonic() > prazo:
                raise TimeoutError(f"{self.cmd[0]} nao terminou em {limite} s")
            time.sleep(0.05)
        return self

    def sinal(self, s=signal.SIGTERM):
        if not self.terminado:
            try:
                os.kill(self.pid, s)
            except ProcessLookupError:
                pass

    def _sinalizar(self, s):
        """s to the child's own children (perf's workload) first, then to it."""
        for filho in filhos_de(self.pid):
            try:
                os.kill(filho, s)
            except ProcessLookupError:
                pass
        self.sinal(s)

    def matar(self):
        """SIGTERM, then SIGKILL after 5 s; for perf, its workload first."""
        if self.terminado:
            return
        for s in (signal.SIGTERM, signal.SIGKILL):
            self._sinalizar(s)
            try:
                self.esperar(5)
                return
            except TimeoutError:
                pass

    @property
    def parede(self):
        return self.fim - self.inicio

    @property
    def cpu(self):
        return self.uso.ru_utime + self.uso.ru_stime

    @property
    def rss_mib(self):
        return self.uso.ru_maxrss / 1024.0   # ru_maxrss is in KiB on Linux


def filhos_de(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def cpu_ticks(pid):
    """utime + stime of a running process, in clock ticks (all its threads)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            campos = f.read().rsplit(")", 1)[1].split()
        return int(campos[11]) + int(campos[12])
    except (OSError, IndexError, ValueError):
        return None


def rodar(cmd, **kw):
    return subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, **kw)


# --------------------------------------------------------------------------
# Live stream servers: ffmpeg -re, one per camera, reporting their progress.

_portas_usadas = set()


def porta_livre():
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            porta = s.getsockname()[1]
        if porta not in _portas_usadas:
            _portas_usadas.add(porta)
            return porta


def escutando(porta):
    for tabela in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(tabela) as f:
                linhas = f.readlines()[1:]
        except OSError:
            continue
        for linha in linhas:
            campos = linha.split()
            if int(campos[1].split(":")[1], 16) == porta and campos[3] == "0A":
                return True
    return False


class Servidor:
    """Serves the clip, looped, in real time, to one client. The progress
    reports (every 0.5 s: frames sent) give the moment the client connected."""

    def __init__(self, clipe, log_dir, i):
        self.porta = porta_livre()
        self.url = f"http://127.0.0.1:{self.porta}/cam.ts"
        self.relatos = []            # (monotonic time, frames sent)
        self.erro = open(os.path.join(log_dir, f"servidor{i}.log"), "w")
        self.proc = Processo(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
             "-stream_loop", "-1", "-i", clipe, "-c", "copy", "-f", "mpegts",
             "-progress", "pipe:1", "-stats_period", "0.5", "-listen", "1", self.url],
            stdout=subprocess.PIPE, stderr=self.erro, texto=True)
        self.leitor = threading.Thread(target=self._ler, daemon=True)
        self.leitor.start()

    def _ler(self):
        for linha in self.proc.popen.stdout:
            if linha.startswith("frame="):
                try:
                    self.relatos.append((time.monotonic(), int(linha.split("=", 1)[1])))
                except ValueError:
                    pass

    def esperar_escuta(self, limite=15):
        prazo = time.monotonic() + limite
        while not escutando(self.porta):
            if self.proc.verificar() or time.monotonic() > prazo:
                raise RuntimeError(f"servidor na porta {self.porta} nao escuta")
            time.sleep(0.05)

    def conexao(self):
        """Monotonic time at which sending started: the earliest of (report time
        - frames sent / 25) over the reports of the first ~3 s. A client that
        does not read holds the sender back, which only makes later estimates
        later; the earliest one is the safe (stricter) choice."""
        estimativas = [t - q / CLIPE_FPS for t, q in self.relatos[:7] if q > 0]
        return min(estimativas) if estimativas else None

    def tempo_real(self, parada):
        """Frames sent from the connection to the last report before `parada`,
        over 25 x that time: 1.0 when the server kept real time (one held back
        by a reader that does not keep up shows below 1 too)."""
        inicio = self.conexao()
        relatos = [(t, q) for t, q in self.relatos if t <= parada]
        if inicio is None or not relatos or relatos[-1][0] - inicio < 5:
            return None
        t, q = relatos[-1]
        return q / (CLIPE_FPS * (t - inicio))

    def parar(self):
        self.proc.matar()
        self.erro.close()


def iniciar_servidores(clipe, n, log_dir):
    servidores = [Servidor(clipe, log_dir, i) for i in range(n)]
    for s in servidores:
        s.esperar_escuta()
    return servidores
