"""The chaos soak's accounting, from the frame numbers in the recorded files.

A camera's frames are expected from the first one recorded until a second
before the service was stopped, at the rate the camera had then
(numeracao.quadros_enviados). Each expected frame must be in exactly one
file, or missing inside the window its fault is allowed:

  ausente, mudo, resolucao, corte
                 from 1 s before a camera is switched off (the frames
                 still inside it; and as long before as its stream was
                 late then: the frames the proxy was holding back), the camera lost for L s (its outage, at least the 3 s of
                 silence after which the service gives it up), then the
                 service's pause between tries (L / 15, 1 s to 30 s), then
                 3 s to open it and write the first piece
  corrupcao      until the first key frame after it ends (25 frames); a
                 damaged picture inside it may also read as a number the
                 camera did not send (counted apart, not as a fault)
  morte          from 3 s before the kill to 3 s after the restart
  disco          from 3 s before the disk is full to 3 s after
  removido       a file retention removed before the service said it was
                 finished (given up after a failed write): its frames
                 cannot be counted
  atraso, relogio  none: no frame may be missing

Each fault's resume time (from its end to the first frame recorded after)
is reported against a target of 3 s.

Each window is widened by FOLGA on both sides: a frame reaches the service
about 0.1 s after the instant its number stands for.
"""

import bisect

import numeracao

FOLGA = 0.5
SILENCIO = 3.0  # the service gives a camera up after 3 s without a frame
ABERTURA = 3.0  # to open it again and write its first piece
DENTRO_DA_CAMERA = 1.0  # frames made but not yet sent by a camera (up to 1.3 s late on a loaded box)
SEGUNDOS_POR_NUMERO = numeracao.MS_POR_QUADRO / 1000
PERDEM_A_CAMERA = ("ausente", "mudo", "resolucao", "corte")


def pausa(perdida):
    """The service's pause between tries after a camera was lost that long:
    a fifteenth of the outage, 1 s to 30 s (README)."""
    return min(30.0, max(1.0, perdida / 15))


def janela(f, fps, atraso=0.0):
    """The instants (seconds since the epoch) within which fault f may cost
    frames; None when it may cost none. atraso: how late the camera's
    stream was arriving when it began (its frames in the proxy then)."""
    if f.tipo in PERDEM_A_CAMERA:
        perdida = max((f.real_fim or f.real_inicio) - f.real_inicio, SILENCIO)
        # A camera switched off takes the frames still inside it along, and a
        # connection lost the frames the proxy was holding back.
        desligada = DENTRO_DA_CAMERA if f.tipo in ("ausente", "resolucao") else 0
        return (f.real_inicio - desligada - atraso - FOLGA,
                f.real_inicio + perdida + pausa(perdida) + ABERTURA + FOLGA)
    if f.tipo == "corrupcao":
        return f.real_inicio - FOLGA, f.real_fim + 25 / fps + FOLGA
    if f.tipo == "morte":
        return f.real_inicio - 3 - FOLGA, f.real_fim + ABERTURA + FOLGA
    if f.tipo == "disco":
        return f.real_inicio - 3 - FOLGA, f.notas.get("cheio", f.real_inicio) + 3 + FOLGA
    if f.tipo == "removido":
        return f.real_inicio, f.real_fim
    return None


def ritmo_em(ritmos, instante):
    fps = ritmos[0][1]
    for t, f in ritmos:
        if t <= instante:
            fps = f
    return fps


class Contas:
    def __init__(self, falhas, arquivos, ritmos, inicio, parada):
        self.falhas = falhas
        self.arquivos = arquivos
        self.ritmos = ritmos
        self.inicio = inicio
        self.parada = parada
        self.cameras = [self._camera(c) for c in range(len(ritmos))]

    def _camera(self, c):
        arquivos = [a for a in self.arquivos if a["camera"] == c]
        onde = {}  # number -> how many files hold it
        repetidos = ilegiveis = 0
        ilegiveis_em = []  # instants of unreadable frames (from the readable one before)
        saltos = 0  # places where a file's times and its frames' numbers part by over a second
        for a in arquivos:
            pares = [(n, t) for n, t in zip(a["numeros"], a.get("tempos", [])) if n >= 0]
            for (n0, t0), (n1, t1) in zip(pares, pares[1:]):
                if abs((t1 - t0) - (n1 - n0) * SEGUNDOS_POR_NUMERO) > 1.0:
                    saltos += 1
            anterior = None
            vistos = set()
            for n in a["numeros"]:
                if n < 0:
                    ilegiveis += 1
                    if anterior is not None:
                        ilegiveis_em.append(anterior * SEGUNDOS_POR_NUMERO)
                    continue
                if n in vistos:
                    # A damaged frame the decoder concealed with the one before.
                    repetidos += 1
                    ilegiveis_em.append(n * SEGUNDOS_POR_NUMERO)
                vistos.add(n)
                anterior = n
            for n in vistos:
                onde[n] = onde.get(n, 0) + 1
        gravados = sorted(onde)
        ultimo = numeracao.quadro_do_instante(self.parada - 1.0)
        esperados = []
        if gravados:
            ritmos = self.ritmos[c] + [(self.parada + 10, 25)]
            for (t0, fps), (t1, _) in zip(ritmos, ritmos[1:]):
                a = max(gravados[0], numeracao.quadro_do_instante(t0))
                b = min(ultimo, numeracao.quadro_do_instante(t1) - 1)
                if a <= b:
                    esperados += numeracao.quadros_enviados(a, b, fps)
        esperado = set(esperados)
        faltam = [n for n in esperados if n not in onde]
        janelas = []
        for f in self.falhas:
            if f.camera in (-1, c):
                j = self.janela(f, c)
                if j:
                    janelas.append((j, f))
        por_falha = {id(f): 0 for _, f in janelas}
        sem_explicacao = []
        for n in faltam:
            t = n * SEGUNDOS_POR_NUMERO
            dona = next((f for (a, b), f in janelas if a <= t <= b), None)
            if dona is None:
                sem_explicacao.append(n)
            else:
                por_falha[id(dona)] += 1
        ilegiveis_sem = [t for t in ilegiveis_em if not any(a <= t <= b for (a, b), _ in janelas)]
        # A number the camera did not send: inside a corruption's window it is
        # a damaged picture the decoder concealed, read as a number near its
        # own; anywhere else it is a frame the accounting cannot place.
        danificadas = [(a, b) for (a, b), f in janelas if f.tipo == "corrupcao"]
        inesperados = [n for n in gravados if n not in esperado and n <= ultimo]
        inesperados_sem = [n for n in inesperados
                           if not any(a <= n * SEGUNDOS_POR_NUMERO <= b for a, b in danificadas)]
        return {
            "camera": c,
            "arquivos": len(arquivos),
            "esperados": len(esperados),
            "gravados": sum(1 for n in gravados if n in esperado),
            "inesperados": len(inesperados_sem),
            "inesperados_danificados": len(inesperados) - len(inesperados_sem),
            "em_dois_arquivos": sum(1 for n in gravados if onde[n] > 1),
            "repetidos": repetidos,
            "ilegiveis": ilegiveis,
            "ilegiveis_fora_de_janela": len(ilegiveis_sem),
            "faltam": len(faltam),
            "saltos_de_tempo": saltos,
            "faltam_sem_explicacao": lacunas(sem_explicacao, self.inicio),
            "por_falha": {id_: n for id_, n in por_falha.items()},
            "numeros": gravados,
        }

    def janela(self, f, c):
        """Fault f's window for camera c: at its rate then, and with the
        delay its stream had then."""
        atraso = max((a.valor for a in self.falhas if a.tipo == "atraso" and a.camera == c
                      and a.real_inicio <= f.real_inicio <= (a.real_fim or a.real_inicio)), default=0.0)
        return janela(f, ritmo_em(self.ritmos[c], f.real_inicio), atraso)

    def por_falha(self):
        """Per fault: the frames it cost each camera it touched, and how long
        that is against its window."""
        linhas = []
        for f in self.falhas:
            perdidos = {c["camera"]: c["por_falha"].get(id(f), 0) for c in self.cameras
                        if f.camera in (-1, c["camera"])}
            fps = ritmo_em(self.ritmos[max(f.camera, 0)], f.real_inicio)
            j = self.janela(f, max(f.camera, 0))
            # From the end of the fault (the camera back, the service started
            # again) to the first frame recorded after it.
            retomada = None
            if f.tipo in PERDEM_A_CAMERA + ("morte",):
                fim = f.real_fim or f.real_inicio
                atrasos = []
                for c in self.cameras:
                    if f.camera in (-1, c["camera"]):
                        k = bisect.bisect_left(c["numeros"], numeracao.quadro_do_instante(fim))
                        if k < len(c["numeros"]):
                            atrasos.append(c["numeros"][k] * SEGUNDOS_POR_NUMERO - fim)
                retomada = round(max(atrasos), 1) if atrasos else None
            # From the last frame recorded before the fault to its start.
            antes = None
            if f.tipo in PERDEM_A_CAMERA + ("morte", "disco"):
                folgas = []
                for c in self.cameras:
                    if f.camera in (-1, c["camera"]):
                        k = bisect.bisect_left(c["numeros"], numeracao.quadro_do_instante(f.real_inicio))
                        if k > 0:
                            folgas.append(f.real_inicio - c["numeros"][k - 1] * SEGUNDOS_POR_NUMERO)
                antes = round(max(folgas), 1) if folgas else None
            linhas.append({
                "antes": antes,
                "retomada": retomada,
                "inicio": round(f.real_inicio - self.inicio, 1), "tipo": f.tipo, "camera": f.camera,
                "duracao": round((f.real_fim or f.real_inicio) - f.real_inicio, 1), "valor": f.valor,
                "perdidos": perdidos,
                "segundos_perdidos": round(max(perdidos.values(), default=0) / fps, 1),
                "limite": round(j[1] - j[0], 1) if j else 0.0,
            })
        return linhas

    def calmo(self, instante):
        """Whether no fault was under way at instante (nor in the 10 s
        before): every camera connected and recording, so that the
        service's memory, descriptors and threads compare."""
        for f in self.falhas:
            j = janela(f, 25) or (f.real_inicio, f.real_inicio)
            if j[0] - 1 <= instante <= max(j[1], f.real_fim or 0) + 10:
                return False
        return True

    def resumo(self, alterados, removidos, removidos_pela_retencao, livre, piso, amostras, periodos, status_final):
        cameras = [{k: v for k, v in c.items() if k not in ("numeros", "por_falha")} for c in self.cameras]
        ruins = [{"caminho": a["caminho"], "erro": a["erro"]} for a in self.arquivos if a["erro"]]
        escrito = sum(a["bytes"] for a in self.arquivos)
        taxa = escrito / max(1.0, self.parada - self.inicio)
        discos = [(f.real_inicio, f.real_fim + 70) for f in self.falhas if f.tipo == "disco"]
        fora = [(t, l, tot) for t, l, tot in livre if not any(a <= t <= b for a, b in discos)]
        piso_bytes = (fora[0][2] if fora else 0) * piso / 100
        return {
            "cameras": cameras,
            "falhas": self.por_falha(),
            "arquivos": len(self.arquivos),
            "arquivos_com_erro": ruins,
            "arquivos_alterados": alterados,
            "arquivos_removidos": removidos,
            "removidos_pela_retencao": removidos_pela_retencao,
            "bytes_por_segundo": round(taxa),
            "piso_bytes": round(piso_bytes),
            "menor_livre_fora_do_enchimento": min((l for _, l, _ in fora), default=None),
            "tolerancia_do_piso": round(taxa * 65),  # retention sweeps about once a minute
            "processo": estado_por_processo([a for a in amostras if self.calmo(a[0])], periodos, self.inicio),
            "status_final": status_final,
        }


def lacunas(numeros, inicio):
    """Runs of consecutive missing numbers: (seconds from the start, frames)."""
    runs = []
    for n in numeros:
        if runs and n - runs[-1][1] <= 3:
            runs[-1][1] = n
            runs[-1][2] += 1
        else:
            runs.append([n, n, 1])
    return [(round(a * SEGUNDOS_POR_NUMERO - inicio, 2), q) for a, _, q in runs]


def estado_por_processo(amostras, periodos, inicio):
    """Memory, descriptors and threads of each process of the service, from
    samples taken while no fault was under way: the first sample 10 minutes
    after it started (or its first, when it ran less), the last, and the
    growth of memory per hour between them (least squares)."""
    resultado = []
    for pid, comeco, fim in periodos:
        suas = [a for a in amostras if a[1] == pid]
        if not suas:
            continue
        depois = [a for a in suas if a[0] >= comeco + 600] or suas
        primeira, ultima = depois[0], suas[-1]
        horas = (ultima[0] - primeira[0]) / 3600
        crescimento = None
        if len(depois) >= 3 and horas > 0:
            # least squares slope of the resident memory, KiB per hour
            xs = [a[0] for a in depois]
            ys = [a[2] for a in depois]
            mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
            d = sum((x - mx) ** 2 for x in xs)
            crescimento = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / d * 3600 if d else None
        resultado.append({
            "pid": pid, "inicio": round(comeco - inicio, 1), "minutos": round(((fim or ultima[0]) - comeco) / 60, 1),
            "desde_10_min": bool(len(depois) != len(suas) or comeco + 600 <= suas[0][0]),
            "rss_kib": [primeira[2], ultima[2]], "fds": [primeira[3], ultima[3]], "threads": [primeira[4], ultima[4]],
            "kib_por_hora": round(crescimento) if crescimento is not None else None,
            # descriptors and threads gained: the least of the last minute's
            # samples against the least of the first minute's (a file open for
            # a moment at a minute's turn is no growth)
            "fds_a_mais": min(a[3] for a in depois[-6:]) - min(a[3] for a in depois[:6]),
            "threads_a_mais": min(a[4] for a in depois[-6:]) - min(a[4] for a in depois[:6]),
        })
    return resultado
