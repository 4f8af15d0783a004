"""What the page's browser tests share: numbered RTSP cameras
(tests/cameras/camera_rtsp.py), the service corvane-gravar recording them
with its HTTP side on a free port of 127.0.0.1, recordings of an earlier hour
made from numbered frames, and Debian's Chromium driven headless by Selenium.
"""

import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

AQUI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(AQUI, "..", "cameras"))
import numeracao  # noqa: E402

PULAR = 77  # ctest's SKIP_RETURN_CODE


def porta_livre():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def esperar(condicao, segundos, passo=0.2):
    """Calls condicao until it returns something true; that, or None at the end."""
    fim = time.monotonic() + segundos
    while True:
        valor = condicao()
        if valor or time.monotonic() >= fim:
            return valor
        time.sleep(passo)


class Camera:
    """A numbered RTSP camera on a port that stays its own across restarts."""

    def __init__(self, pasta):
        self.porta = 0
        self.registro = os.path.join(pasta, f"camera-{id(self)}.txt")
        self.processo = None
        self.iniciar()

    def iniciar(self):
        self.processo = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(AQUI, "..", "cameras", "camera_rtsp.py"), "--porta", str(self.porta),
             "--largura", "640", "--altura", "480", "--registro", self.registro],
            stdout=subprocess.PIPE, text=True)
        linha = self.processo.stdout.readline().split()
        if not linha or linha[0] != "pronta":
            raise RuntimeError("a camera de teste nao abriu")
        self.porta = int(linha[1])

    def parar(self):
        if self.processo:
            self.processo.send_signal(signal.SIGTERM)
            self.processo.wait(10)
            self.processo = None

    @property
    def endereco(self):
        return f"rtsp://127.0.0.1:{self.porta}/cam"


class Servico:
    """corvane-gravar in a scratch folder, its HTTP side on a free port."""

    def __init__(self, programa, pasta, fontes):
        self.pasta = pasta
        self.porta = porta_livre()
        conf = os.path.join(pasta, "c.conf")
        with open(conf, "w") as f:
            f.write("LEGENDA=Servico\nLARGURA=320\nALTURA=240\nTAXA=300000\n")
            f.write(f"ENDERECO_WEB=127.0.0.1:{self.porta}\n")
            for fonte in fontes:
                f.write(f"FONTE={fonte}\n")
        self.saida = open(os.path.join(pasta, "servico.txt"), "w")
        self.processo = subprocess.Popen([os.path.abspath(programa), conf], cwd=pasta, stdout=self.saida, stderr=subprocess.STDOUT)
        if not esperar(lambda: self.json("/api/saude", falha=None) is not None, 20):
            raise RuntimeError("o servico nao respondeu")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.porta}"

    def json(self, caminho, falha=...):
        try:
            with urllib.request.urlopen(self.url + caminho, timeout=10) as r:
                return json.load(r)
        except urllib.error.HTTPError as e:
            return json.load(e)
        except OSError:
            if falha is ...:
                raise
            return falha

    def estado(self, camera):
        return self.json(f"/api/cameras/{camera}").get("estado")

    def parar(self):
        """Stops the service (SIGTERM); its exit status, and its output when not 0."""
        if self.processo.poll() is None:
            self.processo.send_signal(signal.SIGTERM)
            self.processo.wait(20)
        if not self.saida.closed:
            self.saida.close()
            if self.processo.returncode != 0:
                with open(self.saida.name) as f:
                    print(f.read()[-4000:])
        return self.processo.returncode


def gravar_hora_anterior(pasta, camera, inicio, minutos, sem_camera=None, ffmpeg="ffmpeg"):
    """Writes minute files of camera for `minutos` minutes from the whole
    minute `inicio` (a local datetime) as the service names them, each frame
    numbered for its instant, fragmented MP4 with the "inicio" tag as the
    service writes it; frames without B-frames, a key frame a second, so that
    the instant of a frame is exactly its number's. With sem_camera (seconds
    from inicio, (de, ate), ate at the end of a minute), the camera was off
    then: the minute it begins in ends at de."""
    desenho = numeracao.DesenhoI420(320, 240)
    for m in range(minutos):
        minuto = inicio + datetime.timedelta(minutes=m)
        segundos = minuto.timestamp()
        primeiro = round(segundos * 1000) // numeracao.MS_POR_QUADRO
        quadros = 60 * 25
        if sem_camera and m * 60 <= sem_camera[0] < (m + 1) * 60:
            quadros = (sem_camera[0] - m * 60) * 25
        elif sem_camera and sem_camera[0] < m * 60 < sem_camera[1]:
            continue
        destino = os.path.join(pasta, "output", "video", f"Cam{camera}", str(minuto.year), str(minuto.month),
                               str(minuto.day), str(minuto.hour), f"{minuto.minute:02d}.mp4")
        os.makedirs(os.path.dirname(destino), exist_ok=True)
        inicio_utc = datetime.datetime.fromtimestamp(primeiro * numeracao.MS_POR_QUADRO / 1000, datetime.timezone.utc)
        tag = inicio_utc.strftime("%Y-%m-%dT%H:%M:%S.") + f"{inicio_utc.microsecond // 1000:03d}Z"
        ffmpeg_proc = subprocess.Popen(
            [ffmpeg, "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "320x240", "-r", "25", "-i", "-",
             "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p",
             "-movflags", "+empty_moov+default_base_moof+frag_keyframe+use_metadata_tags",
             "-metadata", f"inicio={tag}", "-y", destino],
            stdin=subprocess.PIPE)
        for i in range(quadros):
            ffmpeg_proc.stdin.write(desenho.quadro(primeiro + i))
        ffmpeg_proc.stdin.close()
        if ffmpeg_proc.wait() != 0:
            raise RuntimeError("ffmpeg falhou")


def navegador(downloads):
    """Headless Chromium through chromedriver, downloads into a folder."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as ServicoDoDriver

    opcoes = webdriver.ChromeOptions()
    opcoes.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,900", "--autoplay-policy=no-user-gesture-required",
              "--disable-background-timer-throttling", "--disable-renderer-backgrounding"):
        opcoes.add_argument(a)
    opcoes.add_experimental_option("prefs", {"download.default_directory": downloads,
                                             "download.prompt_for_download": False})
    driver = webdriver.Chrome(service=ServicoDoDriver("/usr/bin/chromedriver"), options=opcoes)
    driver.set_script_timeout(60)
    return driver


def verificar_pacotes():
    """Exits as skipped when the browser or Selenium is missing."""
    faltam = [p for p in ("/usr/bin/chromium", "/usr/bin/chromedriver") if not os.path.exists(p)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        faltam.append("python3-selenium")
    if faltam:
        print("faltam", " ".join(faltam), "(scripts/setup.sh os instala)")
        sys.exit(PULAR)


class Pasta:
    def __enter__(self):
        self.caminho = tempfile.mkdtemp(prefix="pagina-")
        return self.caminho

    def __exit__(self, *erro):
        shutil.rmtree(self.caminho, ignore_errors=True)
