#!/usr/bin/python3
"""The page served by corvane-gravar, in a real browser (headless Chromium),
on live numbered cameras: what the browser shows is read back by frame
number (tests/pagina/no_navegador.js), not taken from the player's clock.

    teste_pagina.py --servico PROGRAMA --ler-numeros PROGRAMA [--captura PNG] CASO

CASO: cameras (every camera with its state, one stopped and back, the live
picture's delay, the screenshot) or reproducao (a seek an hour back, the
export of a marked range, playback across a minute boundary and across a
gap, the timeline against the API).
"""

import argparse
import os
import subprocess
import sys
import time

from ambiente import Camera, Pasta, Servico, esperar, navegador, numeracao, verificar_pacotes

MS = numeracao.MS_POR_QUADRO
NO_NAVEGADOR = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "no_navegador.js")).read()
falhas = []


def conferir(condicao, texto):
    print(("ok   " if condicao else "FALHA ") + texto, flush=True)
    if not condicao:
        falhas.append(texto)
    return condicao


def js(driver, codigo, *argumentos):
    if not driver.execute_script("return !!window.lerNumeroDoVideo"):
        driver.execute_script(NO_NAVEGADOR)
    return driver.execute_script(codigo, *argumentos)


def texto(driver, id):
    return driver.execute_script("const e = document.getElementById(arguments[0]); return e.hidden ? '' : e.textContent", id)


def estados_na_grade(driver):
    return js(driver, "return [...document.querySelectorAll('.cartao')].map(c => "
                      "[c.dataset.estado, c.querySelector('.estado').textContent])")


def caso_cameras(args, pasta, driver):
    cameras = [Camera(pasta), Camera(pasta)]
    servico = Servico(args.servico, pasta, [c.endereco for c in cameras])
    try:
        driver.get(servico.url + "/")
        conferir(esperar(lambda: [e[0] for e in estados_na_grade(driver)] == ["gravando", "gravando"], 20),
                 f"as duas cameras na grade, gravando: {estados_na_grade(driver)}")
        # Live: the frame on screen against the camera's clock, a few times,
        # once the player plays (a still stands in until it does).
        conferir(esperar(lambda: js(driver, "const v = document.querySelector('.cartao video');"
                                            "return !v.hidden && lerNumeroDoVideo(v) > 0"), 20),
                 "o video ao vivo toca na grade")
        atrasos = []
        for _ in range(10):
            n, agora = js(driver, "const v = document.querySelector('.cartao video');"
                                  "return [lerNumeroDoVideo(v), Math.floor(Date.now() / 40)]")
            if n > 0:
                atrasos.append((agora - n) * MS / 1000)
            time.sleep(0.5)
        print("atrasos ao vivo (s):", " ".join(f"{a:.2f}" for a in atrasos))
        conferir(len(atrasos) >= 5 and max(atrasos) <= 5, f"ao vivo no maximo 5 s atras (pior {max(atrasos or [99]):.2f} s)")
        if args.captura:
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 660, "height": 400, "deviceScaleFactor": 1, "mobile": False})
            time.sleep(1.5)
            # 32 colours are enough for the page: a PNG of a few KB to keep in docs/.
            bruta = os.path.join(pasta, "captura.png")
            driver.save_screenshot(bruta)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", bruta, "-vf",
                            "split[a][b];[a]palettegen=max_colors=32[p];[b][p]paletteuse=dither=none",
                            args.captura], check=True)
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        # One camera switched off: lost within a few seconds, then back.
        cameras[1].parar()
        queda = time.monotonic()
        perdida = esperar(lambda: estados_na_grade(driver)[1][0] == "perdida", 20)
        conferir(perdida, f"camera parada mostrada como perdida ({estados_na_grade(driver)[1][1]}) "
                          f"apos {time.monotonic() - queda:.1f} s")
        conferir("Perdida desde" in estados_na_grade(driver)[1][1], "o texto diz desde quando")
        conferir(estados_na_grade(driver)[0][0] == "gravando", "a outra camera segue gravando")
        cameras[1].iniciar()
        volta = time.monotonic()
        conferir(esperar(lambda: estados_na_grade(driver)[1][0] == "gravando", 30),
                 f"de volta a gravando apos {time.monotonic() - volta:.1f} s")
        # A day without recordings, and a service that went away: said plainly.
        driver.execute_script("location.hash = '#/camera/1?data=2020-01-02'")
        conferir(esperar(lambda: "Nenhuma gravação desta câmera em 02/01/2020" in texto(driver, "mensagem-linha"), 10),
                 f"dia sem gravacao: {texto(driver, 'mensagem-linha')!r}")
        conferir(servico.parar() == 0, "o servico termina com status 0")
        conferir(esperar(lambda: "Não foi possível falar com o serviço" in texto(driver, "aviso"), 10),
                 f"servico fora do ar: {texto(driver, 'aviso')!r}")
    finally:
        servico.parar()
        for c in cameras:
            c.parar()


def main():
    verificar_pacotes()
    p = argparse.ArgumentParser()
    p.add_argument("--servico", required=True)
    p.add_argument("--ler-numeros", required=True)
    p.add_argument("--captura")
    p.add_argument("caso", choices=["cameras", "reproducao"])
    args = p.parse_args()
    with Pasta() as pasta:
        downloads = os.path.join(pasta, "downloads")
        os.makedirs(downloads)
        driver = navegador(downloads)
        try:
            if args.caso == "cameras":
                caso_cameras(args, pasta, driver)
            else:
                from reproducao import caso_reproducao
                caso_reproducao(args, pasta, driver, downloads, conferir, js)
        finally:
            erros = [l for l in driver.get_log("browser") if l["level"] == "SEVERE" and "416" not in l["message"]]
            for l in erros:
                print("navegador:", l["message"])
            driver.quit()
    if falhas:
        print(f"{len(falhas)} falha(s)")
        sys.exit(1)


if __name__ == "__main__":
    main()
