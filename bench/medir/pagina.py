# Part "pagina" (run only when named, about 4 minutes): the page in Debian's
# headless Chromium (tests/pagina: Selenium, and the frame reader run in the
# page) while the service records 4 numbered RTSP test cameras and finds
# two minutes of camera 0 an hour back (written before it starts, each frame
# numbered for its instant, tests/pagina/ambiente.py). With the service
# settled:
#
#   - idle: the service's CPU and resident memory, no browser;
#   - one browser on camera 0 following it live (playback of the file being
#     written), then a second one on the grid (the 4 cameras live through
#     the API's ao-vivo): the live delay of each (the frame number on screen
#     against the wall clock), and the service's CPU and memory with 1 and 2
#     browsers;
#   - 20 clicks on camera 0's timeline, alternating between the hour back and
#     the last minute recorded (each a seek across hours, to a file not
#     loaded), and 20 seeks a few seconds away inside what is loaded: from
#     the click to the first frame of that instant on screen
#     (requestVideoFrameCallback);
#
# and at the end the 4 cameras' files read back frame by frame: the frames
# the recording lost while the browsers played (target 0).

import datetime
import os
import random
import statistics
import sys
import time

from . import hora, relatorio
from .comum import RAIZ, limpar_dir, log
from .programas import arquivos_gravados
from .web import Amostras, servico_com_cameras

sys.path.insert(0, os.path.join(RAIZ, "tests", "pagina"))
import ambiente  # noqa: E402

NOME = "pagina"
CAMERAS = 4
SEGUNDOS_AMOSTRA = 20.0
CLIQUES = 20
JS = open(os.path.join(RAIZ, "tests", "pagina", "no_navegador.js")).read()

# Resolves with the ms from the click to the first frame of instant t shown.
CLICAR = """
const [t, feito] = [arguments[0], arguments[arguments.length - 1]];
const v = corvane.video, inicio = performance.now();
const olhar = () => v.requestVideoFrameCallback((agora, meta) => {
  if (Math.abs(corvane.reprodutor.zero + meta.mediaTime * 1000 - t) < 100) feito(performance.now() - inicio);
  else olhar();
});
olhar();
corvane.linha.aoClicar(t);
setTimeout(() => feito(null), 10000);
"""


def _js(driver, codigo, *args):
    if not driver.execute_script("return !!window.lerNumeroDoVideo"):
        driver.execute_script(JS)
    return driver.execute_script(codigo, *args)


def _atraso(driver, seletor):
    """Seconds the frame on screen is behind the wall clock, 10 samples."""
    atrasos = []
    for _ in range(10):
        n, agora = _js(driver, f"return [lerNumeroDoVideo(document.querySelector('{seletor}')),"
                               "Math.floor(Date.now() / 40)]")
        if n > 0:
            atrasos.append((agora - n) * 0.04)
        time.sleep(0.5)
    return atrasos


def _amostra(pid):
    a = Amostras(pid).comecar()
    time.sleep(SEGUNDOS_AMOSTRA)
    a.parar()
    return {"nucleos": a.nucleos, "rss_mib": statistics.median(a.rss), "rss_pico_mib": max(a.rss)}


def medir(ctx, res):
    ambiente.verificar_pacotes()
    pasta = limpar_dir(os.path.join(ctx.trabalho, NOME))
    leitor = os.path.abspath(ctx.args.ler_numeros)
    antes = datetime.datetime.now().replace(second=0, microsecond=0) - datetime.timedelta(hours=1, minutes=1)
    log("pagina: dois minutos da camera 0 uma hora atras")
    ambiente.gravar_hora_anterior(pasta, 0, antes, 2)
    cameras, portas, navegadores, servico = [], [], [], None
    r = {"cameras": CAMERAS, "cliques": CLIQUES, "servico": os.path.relpath(ctx.servico, RAIZ)}
    inicio = time.time()
    try:
        servico, porta = servico_com_cameras(ctx, pasta, CAMERAS, cameras, portas)
        log(f"pagina: o servico grava {CAMERAS} cameras; 15 s para assentar")
        time.sleep(15)
        r["ocioso"] = _amostra(servico.pid)
        url = f"http://127.0.0.1:{porta}"

        a = ambiente.navegador(limpar_dir(os.path.join(pasta, "a")))
        navegadores.append(a)
        a.get(url + "/#/camera/0")
        ambiente.esperar(lambda: _js(a, "return lerNumeroDoVideo(corvane.video) > 0"), 20)
        r["atraso_reproducao"] = _atraso(a, "#video")
        r["um"] = _amostra(servico.pid)
        b = ambiente.navegador(limpar_dir(os.path.join(pasta, "b")))
        navegadores.append(b)
        b.get(url + "/")
        ambiente.esperar(lambda: _js(b, "const v = document.querySelector('.cartao video');"
                                        "return v && !v.hidden && lerNumeroDoVideo(v) > 0"), 30)
        r["atraso_grade"] = _atraso(b, ".cartao video")
        r["dois"] = _amostra(servico.pid)

        log("pagina: cliques na linha do tempo")
        a.set_script_timeout(15)
        passado = antes.timestamp() * 1000
        r["entre_horas"], r["no_minuto"] = [], []
        for i in range(CLIQUES):
            # The last span: what the cameras recorded since the service started.
            de, ate = _js(a, "return corvane.linha.trechos[corvane.linha.trechos.length - 1]")
            t = (passado + random.uniform(5e3, 115e3)) if i % 2 == 0 else \
                max(de + 1e3, ate - random.uniform(8e3, 50e3))
            r["entre_horas"].append(a.execute_async_script(CLICAR, t))
            time.sleep(0.5)
            agora = _js(a, "return corvane.reprodutor.instante()")
            r["no_minuto"].append(a.execute_async_script(CLICAR, agora + random.choice((-3e3, -1.5e3, 1e3))))
        log(f"pagina: entre horas {r['entre_horas']}, no minuto {r['no_minuto']}")
        for n in navegadores:
            n.quit()
        navegadores = []
        servico.sinal()
        servico.esperar(30)
    finally:
        for n in navegadores:
            n.quit()
        if servico:
            servico.matar()
        for cam in cameras:
            cam.matar()
    r["quadros"] = []
    for i in range(CAMERAS):
        lidos = [(arq, hora._minuto(arq)[0], hora._ler(leitor, arq) or [])
                 for arq in sorted(arquivos_gravados(pasta, i), key=hora._minuto)
                 if hora._minuto(arq)[0] >= inicio - 60]
        fronteiras, internos = hora.analisar(lidos)
        r["quadros"].append({"arquivos": len(lidos), "perdidos": sum(f["perdidos"] for f in fronteiras)
                             + internos["perdidos"], "repetidos": sum(f["repetidos"] for f in fronteiras)})
    res[NOME] = r
    log(f"pagina: quadros perdidos {[q['perdidos'] for q in r['quadros']]}")


def _ms(x):
    validos = [v for v in x if v is not None]
    falhas = len(x) - len(validos)
    texto = f"{statistics.median(validos):.0f} / {max(validos):.0f} ms" if validos else "-"
    return texto + (f" ({falhas} without a frame in 10 s)" if falhas else "")


def _s(x):
    return f"{statistics.median(x):.1f} / {max(x):.1f} s" if x else "-"


def resumo(res):
    p = res.get(NOME)
    if not p:
        return []
    validos = [v for v in p["entre_horas"] if v is not None]
    perdidos = sum(q["perdidos"] for q in p["quadros"])
    return [("Page: click on the timeline to the first frame, across hours (median / worst of "
             f"{len(p['entre_horas'])})", _ms(p["entre_horas"]), "-", "< 1 s",
             "met" if validos and len(validos) == len(p["entre_horas"]) and max(validos) < 1000 else "not met"),
            (f"Page: frames lost by {p['cameras']} cameras while two browsers play", f"{perdidos} lost", "-", "0",
             "met" if perdidos == 0 else "not met")]


def secao(res):
    p = res.get(NOME)
    if not p:
        return ""
    recursos = relatorio.tabela(
        ("Browsers", "service CPU (cores)", "added", "RSS median / peak (MiB)"),
        [(n, f"{x['nucleos']:.2f}", f"{x['nucleos'] - p['ocioso']['nucleos']:+.2f}",
          f"{x['rss_mib']:.0f} / {x['rss_pico_mib']:.0f}")
         for n, x in (("none", p["ocioso"]), ("1 (camera 0 live)", p["um"]), ("2 (+ the grid of 4)", p["dois"]))])
    tempos = relatorio.tabela(
        ("Measure", "median / worst"),
        [(f"click to first frame, across hours ({len(p['entre_horas'])})", _ms(p["entre_horas"])),
         (f"seek inside what is loaded ({len(p['no_minuto'])})", _ms(p["no_minuto"])),
         ("live delay, camera view (frame made to frame shown)", _s(p["atraso_reproducao"])),
         ("live delay, grid tile", _s(p["atraso_grade"]))])
    quadros = relatorio.tabela(
        ("Camera", "files", "frames lost", "repeated"),
        [(f"Cam{i}", q["arquivos"], f"**{q['perdidos']}**", q["repetidos"]) for i, q in enumerate(p["quadros"])])
    return relatorio.bloco("pagina", "inicio", cameras=p["cameras"], servico=p.get("servico", "?"), segundos=f"{SEGUNDOS_AMOSTRA:g}",
                           recursos=recursos, tempos=tempos, quadros=quadros)
