"""A TCP proxy between an RTSP camera and the recorder, for the chaos soak.

It listens on 127.0.0.1 and joins each client to the camera. What comes from
the camera is read as RTSP over TCP: text messages (with their bodies) and
$-framed interleaved packets, so that the faults it injects touch only what
they mean to:

- mudo: the connection stays open and RTSP requests are answered, but no
  media reaches the client (what the camera sends meanwhile is read and
  thrown away: a camera whose stream froze);
- corte: every connection is closed at once;
- atraso: everything from the camera reaches the client that much later;
- corrupcao: bytes inside the H.264 slices of the RTP video packets are
  changed (never the RTSP messages, the $ framing, the RTP header, the NAL
  and fragment headers, nor SPS and PPS).

The proxy runs on an asyncio loop of its own thread; the faults are set from
any thread.
"""

import asyncio
import random
import threading
import time


class Leitor:
    """Splits the camera's byte stream into whole RTSP messages and packets."""

    def __init__(self):
        self.buffer = bytearray()

    def alimentar(self, dados):
        self.buffer += dados
        partes = []
        while self.buffer:
            if self.buffer[0] == 0x24:  # '$' channel length(2) payload
                if len(self.buffer) < 4:
                    break
                tamanho = int.from_bytes(self.buffer[2:4], "big")
                if len(self.buffer) < 4 + tamanho:
                    break
                partes.append((self.buffer[1], bytes(self.buffer[: 4 + tamanho])))
                del self.buffer[: 4 + tamanho]
            else:
                fim = self.buffer.find(b"\r\n\r\n")
                if fim < 0:
                    break
                cabecalho = bytes(self.buffer[:fim]).decode("latin-1").lower()
                corpo = 0
                for linha in cabecalho.split("\r\n"):
                    if linha.startswith("content-length:"):
                        corpo = int(linha.split(":", 1)[1])
                total = fim + 4 + corpo
                if len(self.buffer) < total:
                    break
                partes.append((None, bytes(self.buffer[:total])))
                del self.buffer[:total]
        return partes


def corromper(pacote, sorteio, bytes_por_pacote):
    """The $-framed RTP packet with a few bytes of its H.264 slice data
    changed; the packet as it was when it carries no slice data."""
    rtp = 4
    if len(pacote) < rtp + 12 or pacote[rtp] >> 6 != 2:
        return pacote
    cabecalho = 12 + 4 * (pacote[rtp] & 0x0F)
    if pacote[rtp] & 0x10:  # header extension
        if len(pacote) < rtp + cabecalho + 4:
            return pacote
        cabecalho += 4 + 4 * int.from_bytes(pacote[rtp + cabecalho + 2 : rtp + cabecalho + 4], "big")
    carga = rtp + cabecalho
    if len(pacote) <= carga + 1:
        return pacote
    tipo = pacote[carga] & 0x1F
    if tipo in (1, 5):  # one whole slice: its header byte kept, and a few after
        inicio = carga + 4
    elif tipo == 28 and pacote[carga + 1] & 0x1F in (1, 5):  # a fragment of a slice
        inicio = carga + 2 + (4 if pacote[carga + 1] & 0x80 else 0)
    else:
        return pacote
    if inicio >= len(pacote):
        return pacote
    alterado = bytearray(pacote)
    for _ in range(bytes_por_pacote):
        posicao = sorteio.randrange(inicio, len(alterado))
        alterado[posicao] ^= sorteio.randrange(1, 256)
    return bytes(alterado)


class Intermediario:
    """One camera's proxy: listens on porta and connects to destino."""

    def __init__(self, porta, destino, semente):
        self.porta = porta
        self.destino = destino
        self.sorteio = random.Random(semente)
        self.mudo = False
        self.atraso = 0.0
        self.corrupcao = 0.0  # share of the video packets changed
        self.pacotes_corrompidos = 0
        self.conexoes = set()
        self.laco = asyncio.new_event_loop()
        self.pronto = threading.Event()
        self.thread = threading.Thread(target=self._rodar, daemon=True)
        self.thread.start()
        self.pronto.wait()

    # Faults, from any thread.
    def definir(self, mudo=None, atraso=None, corrupcao=None):
        def aplicar():
            if mudo is not None:
                self.mudo = mudo
            if atraso is not None:
                self.atraso = atraso
            if corrupcao is not None:
                self.corrupcao = corrupcao

        self.laco.call_soon_threadsafe(aplicar)

    def cortar(self):
        def fechar():
            for escritores in list(self.conexoes):
                for e in escritores:
                    e.close()

        self.laco.call_soon_threadsafe(fechar)

    def encerrar(self):
        self.cortar()
        self.laco.call_soon_threadsafe(self.laco.stop)
        self.thread.join(5)

    def _rodar(self):
        asyncio.set_event_loop(self.laco)
        self.servidor = self.laco.run_until_complete(
            asyncio.start_server(self._cliente, "127.0.0.1", self.porta, reuse_address=True)
        )
        self.pronto.set()
        self.laco.run_forever()

    async def _cliente(self, leitor_cliente, escritor_cliente):
        try:
            leitor_camera, escritor_camera = await asyncio.open_connection("127.0.0.1", self.destino)
        except OSError:
            escritor_cliente.close()
            return
        par = (escritor_cliente, escritor_camera)
        self.conexoes.add(par)
        fila = asyncio.Queue()
        tarefas = [
            asyncio.ensure_future(self._ao_camera(leitor_cliente, escritor_camera)),
            asyncio.ensure_future(self._da_camera(leitor_camera, fila)),
            asyncio.ensure_future(self._ao_cliente(fila, escritor_cliente)),
        ]
        await asyncio.wait(tarefas, return_when=asyncio.FIRST_COMPLETED)
        for t in tarefas:
            t.cancel()
        for e in par:
            e.close()
        self.conexoes.discard(par)

    async def _ao_camera(self, leitor, escritor):
        while True:
            dados = await leitor.read(65536)
            if not dados:
                return
            escritor.write(dados)
            await escritor.drain()

    async def _da_camera(self, leitor, fila):
        partes = Leitor()
        while True:
            dados = await leitor.read(65536)
            if not dados:
                await fila.put(None)
                return
            saida = []
            for canal, parte in partes.alimentar(dados):
                if canal is not None and self.mudo:
                    continue  # the camera still answers, but sends no media
                if canal == 0 and self.corrupcao > 0 and self.sorteio.random() < self.corrupcao:
                    alterada = corromper(parte, self.sorteio, 3)
                    if alterada is not parte:
                        self.pacotes_corrompidos += 1
                    parte = alterada
                saida.append(parte)
            if saida:
                await fila.put((time.monotonic() + self.atraso, b"".join(saida)))

    async def _ao_cliente(self, fila, escritor):
        while True:
            item = await fila.get()
            if item is None:
                return
            quando, dados = item
            espera = quando - time.monotonic()
            if espera > 0:
                await asyncio.sleep(espera)
            escritor.write(dados)
            await escritor.drain()
