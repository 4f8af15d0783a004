#!/usr/bin/python3
"""A test IP camera: a live H.264 stream served over RTSP on 127.0.0.1.

    camera_rtsp.py [--porta P] [--caminho /cam] [--usuario U --senha S]
                   [--largura 640] [--altura 480] [--intervalo-chave 25]
                   [--quadros-por-segundo 25] [--taxa KBITS]
                   [--registro ARQUIVO]

Serves rtsp://127.0.0.1:P/cam (P = 0: a free port), RTP inside the RTSP
connection or, for a client that asks for it, over UDP from 127.0.0.1 ports
20000 to 29999. With --usuario and --senha the server requires them (RTSP
basic authentication). Prints "pronta P" on standard output once it listens,
and ends with status 0 on SIGTERM or SIGINT. A new process on the same port
can start at once after the previous one ended (the server binds with
SO_REUSEADDR).

Every frame carries its number (see numeracao.py): frame n is the one made at
n x 40 ms since the Unix epoch. Frames are made on the 40 ms ticks of the wall
clock (at --quadros-por-segundo F below 25, on the instants k/F s since the
epoch, each numbered by the 40 ms tick it falls in, so some numbers are
skipped: numeracao.quadros_enviados gives them); a generator that falls behind still makes every tick's frame, late and
in order, and says how far behind it was (on standard error, or appended to
the --registro file). All clients share one stream: the first client starts
it and a later client joins it at the next key frame; after the last client
leaves, the next one starts it again. Clients over TCP are never dropped data
when they read slowly (the stream waits for them), so frames a client misses
are its own doing.
"""

import argparse
import signal
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

import numeracao  # noqa: E402

NS_POR_QUADRO = numeracao.MS_POR_QUADRO * 1_000_000


# Where the camera says what went wrong: standard error, or --registro's file.
registro = sys.stderr


def avisar(texto):
    print(time.strftime("%H:%M:%S ") + texto, file=registro, flush=True)


class Gerador:
    """Feeds one media's appsrc with one numbered frame per 40 ms tick."""

    def __init__(self, fonte, desenho, quadros_por_segundo):
        self.fonte = fonte
        self.desenho = desenho
        self.fps = quadros_por_segundo
        self.parar = threading.Event()
        self.thread = threading.Thread(target=self._rodar, daemon=True)
        self.thread.start()

    def encerrar(self):
        self.parar.set()
        self.thread.join()

    def _esperar_tocando(self):
        """Waits until the appsrc is PLAYING; False if told to stop first.

        Only then is its running time defined. While the pipeline goes to
        PLAYING for the first time, its elements already have the clock but
        still a base time of 0, so the running time read then is the clock's
        own time: the time since the machine booted. The first frame, stamped
        with it, would wait that long in the server's synchronised sink, and
        the client would get nothing.
        """
        while not self.parar.is_set():
            _, atual, _ = self.fonte.get_state(0)
            if atual == Gst.State.PLAYING:
                return True
            self.parar.wait(0.005)
        return False

    def _rodar(self):
        if not self._esperar_tocando():
            return
        # Frame k is made at k / fps seconds since the epoch.
        k = time.time_ns() * self.fps // 1_000_000_000 + 1
        primeiro = None
        pts0 = 0
        atrasado = False
        while not self.parar.is_set():
            instante = k * 1_000_000_000 // self.fps
            numero = instante // NS_POR_QUADRO
            espera = instante - time.time_ns()
            if espera > 0:
                atrasado = False
                if self.parar.wait(espera / 1e9):
                    break
            elif espera < -NS_POR_QUADRO and not atrasado:
                # Every tick's frame is still made, late and in order.
                atrasado = True
                avisar(f"atrasada {-espera / 1e6:.0f} ms no quadro {numero}; nenhum quadro pulado")
            buffer = Gst.Buffer.new_wrapped(self.desenho.quadro(numero))
            if primeiro is None:
                primeiro = instante
                corrente = self.fonte.get_current_running_time()
                pts0 = corrente if corrente != Gst.CLOCK_TIME_NONE else 0
            buffer.pts = pts0 + instante - primeiro
            buffer.duration = 1_000_000_000 // self.fps
            resultado = self.fonte.emit("push-buffer", buffer)
            if resultado != Gst.FlowReturn.OK:
                # The media is going away; said when nobody asked it to.
                if not self.parar.is_set():
                    avisar(f"appsrc recusou o quadro {numero} ({resultado.value_nick}); o gerador para")
                break
            k += 1


class Camera:
    def __init__(self, opcoes):
        self.opcoes = opcoes
        self.desenho = numeracao.DesenhoI420(opcoes.largura, opcoes.altura)
        self.geradores = set()
        self.servidor = GstRtspServer.RTSPServer()
        self.servidor.set_address("127.0.0.1")
        self.servidor.set_service(str(opcoes.porta))
        self.servidor.connect("client-connected", self._cliente)

        taxa = opcoes.taxa or max(500, opcoes.largura * opcoes.altura * 25 // 4000)
        fabrica = GstRtspServer.RTSPMediaFactory()
        fabrica.set_launch(
            "( appsrc name=fonte is-live=true format=time do-timestamp=false "
            f"caps=video/x-raw,format=I420,width={opcoes.largura},height={opcoes.altura},"
            f"framerate={opcoes.quadros_por_segundo}/1 "
            # One slice per frame: the payloader puts SPS and PPS before every IDR
            # slice, and FFmpeg's RTSP reader takes a second SPS inside a frame
            # for the start of another frame, splitting every key frame.
            f"! x264enc tune=zerolatency speed-preset=ultrafast threads=1 bitrate={taxa} "
            f"key-int-max={opcoes.intervalo_chave} "
            # B-frames (sent in decoding order, each with its display time
            # only, as RTP carries) need the main profile.
            + (f"bframes={opcoes.quadros_b} b-adapt=false ! video/x-h264,profile=main "
               if opcoes.quadros_b else "! video/x-h264,profile=constrained-baseline ") +
            "! rtph264pay name=pay0 pt=96 config-interval=-1 )"
        )
        fabrica.set_shared(True)
        # A client that asks for RTP over UDP gets it from 127.0.0.1 too (a
        # port taken by another process is skipped).
        reserva = GstRtspServer.RTSPAddressPool()
        reserva.add_range("127.0.0.1", "127.0.0.1", 20000, 29999, 0)
        fabrica.set_address_pool(reserva)
        fabrica.connect("media-configure", self._configurar)
        if opcoes.usuario is not None:
            self._exigir_credenciais(fabrica, opcoes.usuario, opcoes.senha or "")
        self.servidor.get_mount_points().add_factory(opcoes.caminho, fabrica)

    def _exigir_credenciais(self, fabrica, usuario, senha):
        autenticacao = GstRtspServer.RTSPAuth()
        ficha = GstRtspServer.RTSPToken()
        ficha.set_string("media.factory.role", "usuario")
        autenticacao.add_basic(GstRtspServer.RTSPAuth.make_basic(usuario, senha), ficha)
        self.servidor.set_auth(autenticacao)
        papel, _ = Gst.Structure.from_string(
            "usuario, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"
        )
        fabrica.add_role_from_structure(papel)

    def _cliente(self, servidor, cliente):
        # A client that reads slowly holds the stream back instead of losing
        # data once 100 messages wait for it.
        cliente.set_property("drop-backlog", False)

    def _configurar(self, fabrica, media):
        fonte = media.get_element().get_by_name("fonte")
        gerador = Gerador(fonte, self.desenho, self.opcoes.quadros_por_segundo)
        self.geradores.add(gerador)

        def desfeita(_media):
            gerador.encerrar()
            self.geradores.discard(gerador)

        media.connect("unprepared", desfeita)

    def servir(self):
        if self.servidor.attach(None) == 0:
            avisar(f"nao foi possivel escutar em 127.0.0.1:{self.opcoes.porta}")
            return 1
        print(f"pronta {self.servidor.get_bound_port()}", flush=True)
        laco = GLib.MainLoop()
        for sinal in (signal.SIGTERM, signal.SIGINT):
            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sinal, laco.quit)
        laco.run()
        for gerador in list(self.geradores):
            gerador.encerrar()
        return 0


def main():
    analisador = argparse.ArgumentParser(description="Camera RTSP de teste com quadros numerados.")
    analisador.add_argument("--porta", type=int, default=0)
    analisador.add_argument("--caminho", default="/cam")
    analisador.add_argument("--usuario")
    analisador.add_argument("--senha")
    analisador.add_argument("--largura", type=int, default=640)
    analisador.add_argument("--altura", type=int, default=480)
    analisador.add_argument("--intervalo-chave", type=int, default=25, help="quadros entre quadros-chave")
    analisador.add_argument("--quadros-b", type=int, default=0, help="quadros B entre os outros (0: nenhum)")
    analisador.add_argument("--quadros-por-segundo", type=int, default=25, choices=range(1, 26), metavar="1..25")
    analisador.add_argument("--taxa", type=int, default=0, help="kbit/s do H.264 (0: pelo tamanho)")
    analisador.add_argument("--registro", help="arquivo onde anotar atrasos e falhas (padrao: stderr)")
    opcoes = analisador.parse_args()
    if opcoes.registro:
        global registro
        registro = open(opcoes.registro, "a", encoding="utf-8")
    Gst.init(None)
    return Camera(opcoes).servir()


if __name__ == "__main__":
    sys.exit(main())
