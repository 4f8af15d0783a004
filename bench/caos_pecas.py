"""The parts the chaos soak drives: the numbered cameras, the service (under
libfaketime, its wall clock movable at run time), the program that fills the
disk, and the watch over the service's finished files (each copied and hashed
as soon as the service says it is finished, before retention can remove it).
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

RAIZ = Path(__file__).resolve().parent.parent
CAMERA = RAIZ / "tests" / "cameras" / "camera_rtsp.py"
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


class Camera:
    """A numbered RTSP camera (tests/cameras/camera_rtsp.py) that can be
    switched off and on again, at another size and rate, on the same port."""

    def __init__(self, indice, pasta):
        self.indice = indice
        self.registro = pasta / f"camera{indice}.log"
        self.porta = 0
        self.tamanho = (640, 480, 25)
        self.processo = None
        # (instant since the epoch, frames per second) from which on the
        # camera sends at that rate.
        self.ritmos = []

    def iniciar(self, tamanho=None):
        if tamanho:
            self.tamanho = tamanho
        largura, altura, fps = self.tamanho
        comando = ["/usr/bin/python3", "-B", str(CAMERA), "--porta", str(self.porta), "--largura", str(largura),
                   "--altura", str(altura), "--quadros-por-segundo", str(fps), "--registro", str(self.registro)]
        if largura > 640:
            comando += ["--taxa", "2000"]
        self.processo = subprocess.Popen(comando, stdout=subprocess.PIPE, text=True)
        linha = self.processo.stdout.readline()
        if not linha.startswith("pronta "):
            raise RuntimeError(f"camera {self.indice} nao iniciou: {linha!r}")
        self.porta = int(linha.split()[1])
        self.ritmos.append((time.time(), fps))

    def parar(self):
        if self.processo:
            self.processo.send_signal(signal.SIGTERM)
            try:
                self.processo.wait(10)
            except subprocess.TimeoutExpired:
                self.processo.kill()
                self.processo.wait()
            self.processo = None


class Relogio:
    """The service's wall clock: libfaketime reads its offset from a file
    (at most a second old); the monotonic clock is left alone."""

    def __init__(self, pasta):
        self.arquivo = pasta / "faketime"
        self.deslocamento = 0
        self.arquivo.write_text("+0\n")

    def ambiente(self):
        return {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": str(self.arquivo),
                "FAKETIME_CACHE_DURATION": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}

    def mover(self, segundos):
        self.deslocamento += segundos
        self.arquivo.write_text(f"{self.deslocamento:+d}\n")


class Servico:
    """corvane-gravar recording into pasta, started again as systemd would;
    its output read by two threads: the files it finished, its retention."""

    def __init__(self, programa, pasta, configuracao, relogio, copias):
        self.programa = programa
        self.pasta = pasta
        self.configuracao = configuracao
        self.relogio = relogio
        self.copias = copias
        self.processo = None
        self.mutex = threading.Lock()
        # Every file the service wrote: dicts of camera, caminho, estado, sha,
        # copia...; a name may come back once retention removed its file.
        self.arquivos = []
        self.abertos = {}  # path -> its entry, while the service writes it
        self.registro = open(pasta.parent / "servico.log", "a", encoding="utf-8")
        self.removidos_pela_retencao = 0
        self.linhas = []  # what it reported on standard output
        self.periodos = []  # (pid, start, end) of each process
        self.terminados = []  # copies to read, in order

    def iniciar(self):
        ambiente = dict(os.environ)
        ambiente.pop("OPENCV_FFMPEG_CAPTURE_OPTIONS", None)  # RTSP over TCP: through the proxies
        ambiente.update(self.relogio.ambiente())
        self.processo = subprocess.Popen([str(self.programa), str(self.configuracao)], cwd=self.pasta,
                                         env=ambiente, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.periodos.append([self.processo.pid, time.time(), None])
        p = self.processo
        threading.Thread(target=self._ler_saida, args=(p.stdout,), daemon=True).start()
        self.leitor_erros = threading.Thread(target=self._ler_erros, args=(p.stderr,), daemon=True)
        self.leitor_erros.start()

    def matar(self):
        self.processo.send_signal(signal.SIGKILL)
        self.processo.wait()
        self._morto()

    def parar(self):
        self.processo.send_signal(signal.SIGTERM)
        try:
            status = self.processo.wait(30)
        except subprocess.TimeoutExpired:
            self.processo.kill()
            status = "nao parou em 30 s"
        self.leitor_erros.join(10)
        self._morto()
        return status

    def _morto(self):
        self.periodos[-1][2] = time.time()
        # What it was writing is as finished as it will ever be.
        with self.mutex:
            abertos = list(self.abertos)
        for caminho in abertos:
            self._terminado(caminho, "morto")

    def _ler_saida(self, saida):
        for linha in saida:
            self._anotar("saida", linha)
            with self.mutex:
                self.linhas.append((time.time(), linha.rstrip("\n")))
                m = re.search(r"retencao: (\d+) arquivos? removidos?", linha)
                if m:
                    self.removidos_pela_retencao += int(m.group(1))
            m = re.search(r"erro ao terminar (\S+?)(:| \()", linha)
            if m:
                self._terminado(m.group(1), "falhou")

    def _ler_erros(self, erros):
        for linha in erros:
            self._anotar("erros", linha)
            m = re.search(r"camera (\d+): arquivo (iniciado|terminado): (\S+)", linha)
            if not m:
                continue
            if m.group(2) == "iniciado":
                camera = int(m.group(1))
                velhos = []
                with self.mutex:
                    # A file of this camera not said finished yet: finished
                    # on another thread (said soon), or given up after a
                    # failed write (never said).
                    for caminho, velho in list(self.abertos.items()):
                        if velho["camera"] == camera:
                            velho.update(estado="sem_fim", fim=time.time())
                            del self.abertos[caminho]
                            velhos.append(velho)
                    arquivo = {"camera": int(m.group(1)), "caminho": m.group(3), "estado": "aberto",
                               "inicio": time.time()}
                    self.arquivos.append(arquivo)
                    self.abertos[m.group(3)] = arquivo
                for velho in velhos:
                    self._copiar_cedo(velho)
            else:
                self._terminado(m.group(3), "terminado")

    def _copiar_cedo(self, arquivo):
        """A copy, now, of a file its camera left without saying it finished:
        given up after a failed write, it is never said finished, and
        retention may remove it before the run ends (sem_fim in caos.py)."""
        try:
            dados = (self.pasta / arquivo["caminho"]).read_bytes()
        except OSError:
            return
        with self.mutex:
            numero = len(self.arquivos)
        copia = self.copias / f"{numero:05d}_cedo_{arquivo['caminho'].strip('./').replace('/', '_')}"
        copia.write_bytes(dados)
        arquivo["copia_cedo"] = copia

    def _anotar(self, fluxo, linha):
        with self.mutex:
            self.registro.write(f"{time.strftime('%H:%M:%S')} {fluxo}: {linha}")
            self.registro.flush()

    def _terminado(self, caminho, como):
        """Copies and hashes a finished file at once (retention may remove
        it any time after)."""
        real = self.pasta / caminho
        with self.mutex:
            arquivo = self.abertos.pop(caminho, None)
            if arquivo is None:  # said finished after the camera's next file began
                arquivo = next((a for a in reversed(self.arquivos)
                                if a["caminho"] == caminho and a["estado"] == "sem_fim"), None)
            if arquivo is None:  # never said begun
                arquivo = {"camera": camera_do_caminho(caminho), "caminho": caminho, "inicio": None}
                self.arquivos.append(arquivo)
            arquivo["estado"] = como
            arquivo["fim"] = time.time()
            numero = len(self.arquivos)
        try:
            dados = real.read_bytes()
        except OSError as e:
            arquivo["perdido"] = str(e)  # gone before it could be read
            return
        copia = self.copias / f"{numero:05d}_{caminho.strip('./').replace('/', '_')}"
        copia.write_bytes(dados)
        with self.mutex:
            arquivo["sha"] = hashlib.sha256(dados).hexdigest()
            arquivo["bytes"] = len(dados)
            arquivo["copia"] = copia
            self.terminados.append(caminho)

    def conferir(self):
        """Hashes again every finished file still on the disk: the ones
        changed since, how many were removed (an older file of a name used
        again was removed before the name came back), and the files on the
        disk the service never said it began."""
        with self.mutex:
            com_sha = [a for a in self.arquivos if a.get("sha")]
            ultimos = {a["caminho"]: a for a in self.arquivos}
        alterados, removidos = [], 0
        for a in com_sha:
            if ultimos[a["caminho"]] is not a:
                removidos += 1
                continue
            try:
                atual = hashlib.sha256((self.pasta / a["caminho"]).read_bytes()).hexdigest()
            except FileNotFoundError:
                removidos += 1
                continue
            if atual != a["sha"]:
                alterados.append(a["caminho"])
        conhecidos = {os.path.normpath(c) for c in ultimos}
        desconhecidos = [str(p.relative_to(self.pasta)) for p in (self.pasta / "output").rglob("*")
                         if p.is_file() and os.path.normpath(str(p.relative_to(self.pasta))) not in conhecidos]
        return alterados, removidos, desconhecidos


def camera_do_caminho(caminho):
    m = re.search(r"Cam(\d+)/", caminho)
    return int(m.group(1)) if m else -1


class Enchedor:
    """Another program filling the disk: dd until the file system is full;
    its file removed when the disk is freed."""

    def __init__(self, pasta):
        self.arquivo = pasta / "enchimento.bin"

    def encher(self):
        subprocess.run(["dd", "if=/dev/zero", f"of={self.arquivo}", "bs=1M", "status=none"],
                       stderr=subprocess.DEVNULL)
        return time.time()

    def liberar(self):
        self.arquivo.unlink(missing_ok=True)


def estado_do_processo(pid):
    """Resident memory (KiB), open descriptors and threads of a process;
    None when it is gone."""
    try:
        campos = dict(l.split(":", 1) for l in Path(f"/proc/{pid}/status").read_text().splitlines() if ":" in l)
        return int(campos["VmRSS"].split()[0]), len(os.listdir(f"/proc/{pid}/fd")), int(campos["Threads"])
    except (OSError, KeyError, ValueError):
        return None


def ler_copia(ler_numeros, copia):
    """The frame numbers of a copied file, the time of each of its frames,
    and what went wrong decoding it: an error, or fewer frames decoded than
    packets stored (a file that does not decode to its end)."""
    numeros = subprocess.run([str(ler_numeros), str(copia)], capture_output=True, text=True, timeout=300)
    sonda = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                            "frame=pts_time:stream=nb_read_packets", "-of", "json", str(copia)],
                           capture_output=True, text=True, timeout=300)
    erro = (numeros.stderr + sonda.stderr).strip()
    tempos = []
    try:
        dados = json.loads(sonda.stdout)
        tempos = [float(q["pts_time"]) for q in dados.get("frames", []) if "pts_time" in q]
        pacotes = int(dados["streams"][0]["nb_read_packets"])
        if pacotes != len(tempos):
            erro += f" {len(tempos)} quadros decodificados de {pacotes} pacotes"
    except (ValueError, KeyError, IndexError) as e:
        erro += f" ffprobe: {e}"
    if numeros.returncode:
        erro += f" ler_numeros terminou com {numeros.returncode}"
    return [int(x) for x in numeros.stdout.split()], tempos, erro.strip()


def pasta_vazia(pasta):
    shutil.rmtree(pasta, ignore_errors=True)
    pasta.mkdir(parents=True)
