"""The page's playback, read back by frame number: a seek from the timeline
to an instant an hour back (recordings of that hour made by the test), the
export of a range marked on the page, playback across a minute boundary and
across a gap, and the timeline's spans and gaps against the API's."""

import datetime
import glob
import os
import subprocess
import time

from ambiente import Camera, Servico, esperar, gravar_hora_anterior, numeracao

MS = numeracao.MS_POR_QUADRO


def local(ms):
    return datetime.datetime.fromtimestamp(ms / 1000)


def abrir(driver, js, instante_ms):
    """Opens camera 0 on the day of an instant, playing from it (whole
    seconds), and waits until the picture is there."""
    d = local(instante_ms)
    driver.execute_script(f"location.hash = '#/camera/0?data={d:%Y-%m-%d}&t={d:%H:%M:%S}'")
    alvo = d.replace(microsecond=0).timestamp() * 1000
    esperar(lambda: js(driver, "const v = corvane.video, r = corvane.reprodutor;"
                               "return r.buffer && !v.paused && v.readyState >= 2 &&"
                               "Math.abs(r.zero + v.currentTime * 1000 - arguments[0]) < 3000", alvo), 15)


def clicar_na_linha(driver, js, instante_ms, janela_ms=10 * 60e3):
    """Zooms the timeline to a window around an instant and clicks the bar
    there, as a person would; returns the instant the page took from the click
    and when it was clicked (performance.now() in the page)."""
    return js(driver, """
      const [t, janela] = arguments;
      const linha = corvane.linha;
      linha.de = Math.max(linha.zero, t - janela / 2);
      linha.ate = Math.min(linha.fimDoDia, linha.de + janela);
      linha.desenhar();
      const faixa = document.querySelector('.faixa');
      const r = faixa.getBoundingClientRect();
      const x = r.left + ((t - linha.de) / (linha.ate - linha.de)) * r.width;
      const original = linha.aoClicar;
      let clicado = null;
      linha.aoClicar = (instante) => { clicado = instante; linha.aoClicar = original; original(instante); };
      coletarQuadros(corvane.video);
      const quando = performance.now();
      faixa.dispatchEvent(new MouseEvent('click', { clientX: x, clientY: r.top + r.height / 2, bubbles: true }));
      return [clicado, quando];""", instante_ms, janela_ms)


def coletar_ate(driver, js, fim_s, limite):
    """The frames shown until the video's clock passes fim_s (seconds of the day)."""
    esperar(lambda: js(driver, "return corvane.video.currentTime") > fim_s, limite, 0.5)
    return js(driver, "return terminarColeta(corvane.video)")


def gravados(args, pasta):
    """The frame numbers camera 0's files hold, all of them."""
    numeros = set()
    for arq in glob.glob(os.path.join(pasta, "output", "video", "Cam0", "**", "*.mp4"), recursive=True):
        r = subprocess.run([args.ler_numeros, arq], capture_output=True, text=True)
        numeros.update(int(x) for x in r.stdout.split() if int(x) >= 0)
    return numeros


def conferir_sequencia(conferir, coleta, de_s, ate_s, texto, gravados):
    """Frames within [de_s, ate_s] of the video's clock: numbers in order,
    the recorded ones between them that were not shown no more than the
    browser dropped or showed without a callback; returns the frames."""
    q = [f for f in coleta["quadros"] if de_s <= f["t"] <= ate_s and f["n"] > 0]
    if not conferir(len(q) > 10, f"{texto}: {len(q)} quadros lidos"):
        return q
    mostrados = {f["n"] for f in q}
    saltados = sum(1 for n in range(q[0]["n"], q[-1]["n"]) if n in gravados and n not in mostrados)
    sem_gravar = sum(1 for n in range(q[0]["n"], q[-1]["n"]) if n not in gravados)
    sem_chamada = sum(max(0, b["p"] - a["p"] - 1) for a, b in zip(q, q[1:]))
    fora = sum(1 for a, b in zip(q, q[1:]) if b["n"] <= a["n"])
    permitidos = coleta["descartados"] + sem_chamada
    conferir(fora == 0 and saltados <= permitidos,
             f"{texto}: {q[0]['n']}..{q[-1]['n']}, {saltados} quadros gravados nao mostrados (o navegador "
             f"descartou {coleta['descartados']}, mostrou {sem_chamada} sem chamada), {fora} repetidos ou fora "
             f"de ordem; {sem_gravar} numeros que a gravacao nao tem")
    return q


def caso_reproducao(args, pasta, driver, downloads, conferir, js):
    # An earlier hour, made before the service starts: four minute files
    # (three minute boundaries) with the camera off for 40 s at the end of
    # the third.
    antes = datetime.datetime.now().replace(second=0, microsecond=0) - datetime.timedelta(hours=1, minutes=4)
    sem_camera = (140, 180)
    gravar_hora_anterior(pasta, 0, antes, 4, sem_camera)
    camera = Camera(pasta)
    servico = Servico(args.servico, pasta, [camera.endereco])
    inicio_servico = time.time()
    try:
        driver.get(servico.url + "/#/camera/0")
        conferir(esperar(lambda: js(driver, "return corvane.video.currentTime > 0"), 20), "a camera aberta toca")

        # Seek: a click on the timeline an hour back shows that instant's frame.
        alvo = (antes + datetime.timedelta(seconds=37, milliseconds=500)).timestamp() * 1000
        if local(alvo).date() != datetime.date.today():
            abrir(driver, js, alvo)
            esperar(lambda: js(driver, "return document.querySelectorAll('.trecho').length > 0"), 10)
        clicado, quando = clicar_na_linha(driver, js, alvo)
        zero = js(driver, "return corvane.linha.zero")
        esperado = int(clicado // MS)
        esperar(lambda: any(abs(f["t"] * 1000 + zero - clicado) < 2000 and f["n"] > 0
                            for f in js(driver, "return window.__coleta.quadros")), 10)
        coleta = js(driver, "return terminarColeta(corvane.video)")
        primeiro = next((f for f in coleta["quadros"] if abs(f["t"] * 1000 + zero - clicado) < 2000 and f["n"] > 0),
                        None)
        conferir(primeiro is not None and abs(primeiro["n"] - esperado) <= 1,
                 f"busca uma hora atras: quadro {primeiro and primeiro['n']}, esperado {esperado}")
        if primeiro:
            conferir(primeiro["agora"] - quando <= 1000,
                     f"primeiro quadro {primeiro['agora'] - quando:.0f} ms depois do clique")

        # Export: a range typed on the page, across the two files.
        de = antes + datetime.timedelta(seconds=50)
        ate = antes + datetime.timedelta(seconds=70)
        js(driver, """
          const [i, f] = arguments;
          for (const [id, v] of [['inicio-exportacao', i], ['fim-exportacao', f]]) {
            const e = document.getElementById(id);
            e.value = v;
            e.dispatchEvent(new Event('change'));
          }""", de.strftime("%H:%M:%S"), ate.strftime("%H:%M:%S"))
        driver.find_element("id", "baixar").click()
        baixado = esperar(lambda: [a for a in glob.glob(os.path.join(downloads, "*.mp4"))], 20)
        if conferir(baixado, f"exportacao baixada: {[os.path.basename(a) for a in baixado or []]}"):
            nome = os.path.basename(baixado[0])
            conferir(nome.startswith("Cam0_") and de.strftime("%H-%M-%S") in nome and ate.strftime("%H-%M-%S") in nome,
                     f"o nome diz camera e intervalo: {nome}")
            numeros = [int(x) for x in subprocess.run([args.ler_numeros, baixado[0]], capture_output=True,
                                                       text=True, check=True).stdout.split()]
            n_de, n_ate = int(de.timestamp() * 1000) // MS, int(ate.timestamp() * 1000) // MS
            conferir(numeros and n_de - 25 <= numeros[0] <= n_de and n_ate - 2 <= numeros[-1] <= n_ate
                     and all(b == a + 1 for a, b in zip(numeros, numeros[1:])),
                     f"os quadros exportados sao os do intervalo: {numeros[:1]}..{numeros[-1:]} "
                     f"({len(numeros)}), intervalo {n_de}..{n_ate}")

        # A minute boundary with 10 s recorded before it: played across.
        fronteira = (int(inicio_servico + 12) // 60 + 1) * 60
        while time.time() < fronteira + 6:
            time.sleep(0.5)
        abrir(driver, js, (fronteira - 10) * 1000)
        js(driver, "coletarQuadros(corvane.video)")
        zero = js(driver, "return corvane.linha.zero") / 1000
        f_s = fronteira - zero
        coleta = coletar_ate(driver, js, f_s + 3, 25)
        q = conferir_sequencia(conferir, coleta, f_s - 4, f_s + 3, "atraves da virada do minuto",
                               gravados(args, pasta))
        intervalos = [(b["agora"] - a["agora"], a, b) for a, b in zip(q, q[1:])]
        na_virada = [i for i, a, b in intervalos if a["t"] < f_s <= b["t"]]
        outros = sorted(i for i, a, b in intervalos if not a["t"] < f_s <= b["t"])
        tipico = outros[len(outros) * 9 // 10] if outros else 0
        conferir(na_virada and na_virada[0] <= max(2 * MS + 17, tipico + MS),
                 f"sem parada na virada: {na_virada and round(na_virada[0])} ms entre os quadros "
                 f"(90% dos outros ate {tipico:.0f} ms)")

        # A gap: the camera off for 12 s, then back.
        camera.parar()
        time.sleep(12)
        camera.iniciar()
        esperar(lambda: servico.estado(0) == "gravando", 30)
        time.sleep(8)
        dia = servico.json(f"/api/cameras/0/gravacoes?data={datetime.date.today():%Y-%m-%d}")
        lacunas = [(a["inicio"], a["fim"]) for a in dia["lacunas"]]
        if conferir(lacunas, f"a API mostra a lacuna: {lacunas}"):
            li = datetime.datetime.fromisoformat(lacunas[-1][0]).timestamp()
            lf = datetime.datetime.fromisoformat(lacunas[-1][1]).timestamp()
            abrir(driver, js, (li - 4) * 1000)
            js(driver, "coletarQuadros(corvane.video)")
            coleta = coletar_ate(driver, js, lf - zero + 3, 30)
            antes_da = [f for f in coleta["quadros"] if f["t"] < li - zero and f["n"] > 0]
            depois_da = [f for f in coleta["quadros"] if f["t"] >= lf - zero and f["n"] > 0]
            estado = js(driver, "const b = corvane.reprodutor.buffer?.buffered, r = [];"
                                "for (let i = 0; b && i < b.length; ++i) r.push([b.start(i), b.end(i)]);"
                                "return [corvane.video.currentTime, r, corvane.reprodutor.arquivos]")
            if conferir(antes_da and depois_da, f"quadros dos dois lados da lacuna ({len(coleta['quadros'])} "
                                                f"lidos; lacuna {li - zero:.3f}..{lf - zero:.3f}; video em {estado})"):
                a, b = antes_da[-1], depois_da[0]
                conferir(abs(b["n"] - int(lf * 1000) // MS) <= 13 and b["agora"] - a["agora"] < 1500,
                         f"a reproducao salta a lacuna: {a['n']} -> {b['n']} em {b['agora'] - a['agora']:.0f} ms")

            # The timeline: the page's spans and gaps are the API's, the
            # earlier hour's 40 s without the camera among them.
            time.sleep(3.5)
            desligada = [(antes + datetime.timedelta(seconds=x)).timestamp() for x in sem_camera]
            if local(desligada[0] * 1000).date() == datetime.date.today():
                conferir(any(abs(datetime.datetime.fromisoformat(a["inicio"]).timestamp() - desligada[0]) < 0.1 and
                             abs(datetime.datetime.fromisoformat(a["fim"]).timestamp() - desligada[1]) < 0.1
                             for a in dia["lacunas"]),
                         f"a API mostra os 40 s sem camera da hora anterior: {dia['lacunas']}")
            pagina = js(driver, "return ['trecho', 'lacuna'].map(c => [...document.querySelectorAll('.faixa .' + c)]"
                                ".map(e => [Number(e.dataset.inicio), Number(e.dataset.fim)]))")
            dia = servico.json(f"/api/cameras/0/gravacoes?data={datetime.date.today():%Y-%m-%d}")
            ms = lambda t: round(datetime.datetime.fromisoformat(t).timestamp() * 1000)  # noqa: E731
            api = [[[ms(x["inicio"]), ms(x["fim"])] for x in dia[k]] for k in ("trechos", "lacunas")]
            # The last span grows as the camera records: its end only is later in the API.
            iguais = (pagina[1] == api[1] and len(pagina[0]) == len(api[0]) and pagina[0][:-1] == api[0][:-1]
                      and pagina[0][-1][0] == api[0][-1][0] and pagina[0][-1][1] <= api[0][-1][1])
            conferir(iguais, f"linha do tempo igual a API: pagina {pagina}, API {api}")
        conferir(servico.parar() == 0, "o servico termina com status 0")
    finally:
        servico.parar()
        camera.parar()
