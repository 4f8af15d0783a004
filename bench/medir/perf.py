# Reading a perf recording (perf script) into CPU shares: each sample is
# charged to the first library of interest found walking its call stack from
# the leaf (so memcpy or a page fault called from OpenCV counts as OpenCV),
# and counted per category, per leaf function and per thread.

import os
import re
import subprocess

MAPA_GRAVADOR = [("libx264", "codificador"), ("libswscale", "escalador"),
                 ("libavcodec", "decodificador"), ("libopencv", "opencv"),
                 ("libavformat", "conteiner")]
MAPA_FFMPEG = [("libx264", "codificador"), ("libswscale", "escalador"),
               ("libavcodec", "decodificador"), ("libavfilter", "filtros"),
               ("libfreetype", "filtros"), ("libavformat", "conteiner"),
               ("ffmpeg", "proprio")]


def ler_perf(dados, categorizar):
    """perf script -> total samples, {category: samples}, leaf (dso, symbol)
    counts, and per thread {category: samples} (threads in order of samples)."""
    r = subprocess.run(["perf", "script", "-i", dados, "-F", "comm,pid,tid,period,event,ip,sym,dso"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                       stdin=subprocess.DEVNULL)
    amostras, atual, fio = [], None, None
    for linha in r.stdout.splitlines():
        if not linha.strip():
            if atual is not None:
                amostras.append((fio, atual))
            atual = None
            continue
        if not linha[0].isspace():
            m = re.search(r"\s(\d+)/(\d+)\s", linha)
            fio = ("principal" if m and m.group(1) == m.group(2) else m.group(2)) if m else "?"
            atual = []
            continue
        m = re.match(r"\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", linha)
        if m and atual is not None:
            atual.append((m.group(1), m.group(2)))
    if atual:
        amostras.append((fio, atual))
    categorias, folhas, fios = {}, {}, {}
    total = 0
    for fio, pilha in amostras:
        if not pilha:
            continue
        total += 1
        c = categorizar(pilha)
        categorias[c] = categorias.get(c, 0) + 1
        f = fios.setdefault(fio, {})
        f[c] = f.get(c, 0) + 1
        sym, dso = pilha[0]
        chave = f"{os.path.basename(dso)} {sym if sym != '[unknown]' else ''}".strip()
        folhas[chave] = folhas.get(chave, 0) + 1
    lista_fios = [{"principal": nome == "principal", "categorias": f}
                  for nome, f in sorted(fios.items(), key=lambda x: -sum(x[1].values()))]
    return total, categorias, folhas, lista_fios


def categorizador(binario, mapa):
    binario = os.path.realpath(binario)

    def categorizar(pilha):
        carregando = False
        for sym, dso in pilha:
            nome = os.path.basename(dso)
            if "cronometro_sws" in nome:       # the measuring shim itself
                return "outros"
            if "ld-linux" in nome or sym.startswith("_dl_") or sym in ("dlopen", "dlopen@GLIBC_2.2.5"):
                carregando = True
                continue
            if dso == binario or nome == os.path.basename(binario):
                return "proprio"
            for chave, cat in mapa:
                if chave in nome:
                    return cat
        return "carga" if carregando else "outros"
    return categorizar
