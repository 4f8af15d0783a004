"""Numbered frames: the layout that the test cameras draw and the tests read.

Frame n is the frame of the instant n x 40 ms since the Unix epoch (25 frames
per second), so a frame's number is also the wall-clock time it was made.

The number is drawn as 4 rows of 14 blocks, each block black (bit 0) or white
(bit 1), across the whole width of the frame, from 1/24 of its height down to
3/8 of it (each row 1/12 of the height), clear of the recorder's band at the
bottom. Blocks are numbered row by row, left to right: blocks 0 to 39 hold the
number modulo 2^40 (block k is bit k, the least significant first; 2^40 ticks
last until the year 3363), blocks 40 to 55 hold that value modulo 65521 (block
40 + j is bit j), so that a misread frame fails the check instead of giving a
wrong number. The reader (tests/NumeracaoDeQuadros.cpp) samples the middle
half of each block; the HTTP stream (tests/CamerasDeTeste.cpp) draws the same
blocks with an ffmpeg expression.
"""

import time

MS_POR_QUADRO = 40
COLUNAS = 14
LINHAS = 4
BITS_DO_NUMERO = 40
MODULO_DE_VERIFICACAO = 65521
BITS_DE_VERIFICACAO = 16


def quadro_do_instante(segundos):
    """Number of the frame made at an instant given in seconds since the epoch."""
    return int(segundos * 1000) // MS_POR_QUADRO


def instante_do_quadro(numero):
    """The instant of frame numero, in seconds since the epoch."""
    return numero * MS_POR_QUADRO / 1000


def quadros_enviados(primeiro, ultimo, quadros_por_segundo=25):
    """The numbers from primeiro to ultimo that a camera making
    quadros_por_segundo frames a second (instants k / fps since the epoch,
    each numbered by its 40 ms tick) sends: all of them at 25."""
    ns = MS_POR_QUADRO * 1_000_000
    k = primeiro * ns * quadros_por_segundo // 1_000_000_000
    numeros = []
    while True:
        n = (k * 1_000_000_000 // quadros_por_segundo) // ns
        if n > ultimo:
            return numeros
        if n >= primeiro:
            numeros.append(n)
        k += 1


def blocos(numero):
    """The 56 block values (0 black, 1 white) of frame numero, in block order."""
    valor = numero % (1 << BITS_DO_NUMERO)
    verificacao = valor % MODULO_DE_VERIFICACAO
    return [(valor >> k) & 1 for k in range(BITS_DO_NUMERO)] + [
        (verificacao >> j) & 1 for j in range(BITS_DE_VERIFICACAO)
    ]


def limites_das_colunas(largura):
    return [round(c * largura / COLUNAS) for c in range(COLUNAS + 1)]


def limites_das_linhas(altura):
    return [round(altura / 24 + r * altura / 12) for r in range(LINHAS + 1)]


class DesenhoI420:
    """Whole I420 frames of one size: the blocks on a grey background, and a
    white bar moving across the lower part so that the picture is alive."""

    PRETO = b"\x10"
    BRANCO = b"\xeb"
    CINZA = b"\x80"

    def __init__(self, largura, altura):
        if largura % 2 or altura % 2:
            raise ValueError("largura e altura devem ser pares")
        self.largura = largura
        self.altura = altura
        self.colunas = limites_das_colunas(largura)
        self.linhas = limites_das_linhas(altura)
        self.topo = self.CINZA * (largura * self.linhas[0])
        self.croma = self.CINZA * (largura * altura // 2)
        self.barra = max(2, largura // 40)

    def quadro(self, numero):
        bits = blocos(numero)
        partes = [self.topo]
        for r in range(LINHAS):
            linha = b"".join(
                (self.BRANCO if bits[r * COLUNAS + c] else self.PRETO) * (self.colunas[c + 1] - self.colunas[c])
                for c in range(COLUNAS)
            )
            partes.append(linha * (self.linhas[r + 1] - self.linhas[r]))
        x = (numero * 4) % (self.largura - self.barra)
        fundo = self.CINZA * x + self.BRANCO * self.barra + self.CINZA * (self.largura - x - self.barra)
        partes.append(fundo * (self.altura - self.linhas[LINHAS]))
        partes.append(self.croma)
        return b"".join(partes)


def quadro_atual():
    """Number of the frame of the current instant."""
    return time.time_ns() // (MS_POR_QUADRO * 1_000_000)
