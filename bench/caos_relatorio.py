"""The chaos soak's report: a Markdown page with its tables, and a picture
with one row per camera over time, the fault windows and the frames
recorded drawn on it."""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from caos_contas import SEGUNDOS_POR_NUMERO  # noqa: E402

CORES = {"ausente": "tab:red", "mudo": "tab:orange", "corte": "black", "atraso": "tab:olive",
         "corrupcao": "tab:purple", "resolucao": "tab:cyan", "morte": "tab:brown", "disco": "tab:gray",
         "relogio": "tab:green", "removido": "tab:pink"}


def trechos(numeros, inicio):
    """Spans of frames that follow each other: (start, length) in minutes."""
    spans = []
    for n in numeros:
        t = n * SEGUNDOS_POR_NUMERO
        if spans and t - spans[-1][1] <= 0.2:
            spans[-1][1] = t
        else:
            spans.append([t, t])
    return [((a - inicio) / 60, max(b - a, 0.04) / 60) for a, b in spans]


def desenhar(arquivo, contas):
    cameras = len(contas.cameras)
    figura, eixo = plt.subplots(figsize=(13, 1.1 * cameras + 1.6))
    usados = set()
    for f in contas.falhas:
        linhas = [f.camera] if f.camera >= 0 else list(range(cameras))
        j = contas.janela(f, max(f.camera, 0))
        a = (f.real_inicio - contas.inicio) / 60
        for c in linhas:
            rotulo = f.tipo if f.tipo not in usados else None
            usados.add(f.tipo)
            if j:
                eixo.broken_barh([((j[0] - contas.inicio) / 60, (j[1] - j[0]) / 60)], (c - 0.42, 0.84),
                                 color=CORES[f.tipo], alpha=0.3, label=rotulo)
            else:
                eixo.plot([a, a], [c - 0.42, c + 0.42], color=CORES[f.tipo], linewidth=1.5, label=rotulo)
    for c in contas.cameras:
        eixo.broken_barh(trechos(c["numeros"], contas.inicio), (c["camera"] - 0.15, 0.3), color="tab:blue",
                         label="gravado" if c["camera"] == 0 else None)
        faltas = c["faltam_sem_explicacao"]
        if faltas:
            eixo.plot([t / 60 for t, _ in faltas], [c["camera"]] * len(faltas), "rx", markersize=9,
                      label="perdido fora de janela" if "x" not in usados else None)
            usados.add("x")
    eixo.set_yticks(range(cameras), [f"Cam{c}" for c in range(cameras)])
    eixo.set_ylim(cameras - 0.5, -0.5)
    eixo.set_xlim(0, (contas.parada - contas.inicio) / 60)
    eixo.set_xlabel("minutos desde o inicio")
    eixo.legend(loc="upper center", bbox_to_anchor=(0.5, -0.25), ncol=6, fontsize=8, frameon=False)
    eixo.set_title("Gravado (azul) e janelas das falhas, por camera")
    figura.tight_layout()
    figura.savefig(arquivo, dpi=90)
    plt.close(figura)


def vazio(valor):
    return "" if valor is None else valor


def escrever(pagina, r, contas):
    pagina = Path(pagina)
    figura = pagina.with_suffix(".png")
    desenhar(figura, contas)
    linhas = [
        "# Chaos soak of the service",
        "",
        f"Written by `bench/caos.py --minutos {r['minutos']:g} --semente {r['semente']}` "
        "(run it again with the same seed for the same schedule). Four numbered RTSP cameras, each through a "
        "proxy that can stall, cut, delay and corrupt its stream, recorded by `corvane-gravar` at 320x240 "
        "on a tmpfs of its own while the schedule below injects faults together. Every figure comes from the "
        "frame numbers in the recorded files; the windows and their bounds are in `bench/caos_contas.py`.",
        "",
        f"![Recorded frames and fault windows]({figura.name})",
        "",
        "A camera's frames are expected from the first one recorded until a second before the service was "
        "stopped, at the rate the camera had then. Each must be in exactly one file, or missing inside its "
        "fault's window (each widened by 0.5 s on both sides, a frame's way to the service):",
        "",
        "- a camera lost (from 1 s before it is switched off: the frames inside it; earlier still by the delay "
        "its stream had then: the frames its proxy held back; `ausente` switched off, `mudo` stalled with its "
        "connection open, `corte` connection "
        "closed, `resolucao` restarted at another size and rate) for L s, at least the 3 s of silence after "
        "which the service gives it up: L, then the service's pause between tries (L / 15, 1 s to 30 s), "
        "then 3 s to open it and write a first piece;",
        "- `corrupcao` (5% of the video packets with 3 bytes of slice data changed): until the first key "
        "frame after it (25 frames); a picture the decoder concealed there may also read as a number the "
        "camera did not send, counted apart (*from damaged frames*);",
        "- `morte` (SIGKILL, started again 5 s later): from 3 s before the kill to 3 s after the restart;",
        "- `disco` (dd fills the tmpfs, the file removed later): from 3 s before the disk was full to 3 s "
        "after;",
        "- `removido`: a file given up after a failed write that retention removed before it could be read;",
        "- `atraso` (the stream up to 1.5 s late) and `relogio` (the service's wall clock 30 s back, later "
        "an hour forward; its monotonic clock untouched): none.",
        "",
        "*Time jumps*: places where a file's timestamps and its frames' numbers part by more than a second "
        "(reported, not a failure). *Last frame before* is how long before a fault began the last frame recorded was made; *resume* is "
        "from the fault's end (the camera back, the service started again) to the first frame recorded "
        "after it.",
        "",
        "## Frames per camera",
        "",
        "| Camera | Expected | Recorded | Missing | Missing outside a window | In two files | Repeated | "
        "Unreadable (outside a window) | Unexpected (from damaged frames) | Time jumps | Files |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for c in r["cameras"]:
        fora = sum(q for _, q in c["faltam_sem_explicacao"])
        linhas.append(f"| Cam{c['camera']} | {c['esperados']} | {c['gravados']} | {c['faltam']} | {fora} | "
                      f"{c['em_dois_arquivos']} | {c['repetidos']} | {c['ilegiveis']} "
                      f"({c['ilegiveis_fora_de_janela']}) | {c['inesperados']} ({c.get('inesperados_danificados', 0)}) | "
                      f"{c.get('saltos_de_tempo', '')} | {c['arquivos']} |")
    linhas += ["", "## Faults", "",
               "| Start (s) | Fault | Camera | Length (s) | Frames missing per camera | Missing (s) | Window (s) | "
               "Last frame before (s) | Resume (s) |",
               "|---|---|---|---|---|---|---|---|---|"]
    for f in r["falhas"]:
        alvo = "all" if f["camera"] < 0 else f"Cam{f['camera']}"
        valor = f" {f['valor']}" if f["valor"] is not None else ""
        perdidos = ", ".join(f"{q}" for q in f["perdidos"].values())
        linhas.append(f"| {f['inicio']} | {f['tipo']}{valor} | {alvo} | {f['duracao']} | {perdidos} | "
                      f"{f['segundos_perdidos']} | {f['limite']} | {vazio(f.get('antes'))} | "
                      f"{vazio(f['retomada'])} |")
    linhas += ["", "## Files, disk and process", "",
               f"- {r['arquivos']} files; {len(r['arquivos_com_erro'])} with a decoding error; "
               f"{len(r['arquivos_alterados'])} changed after they were finished; {r['arquivos_removidos']} "
               f"removed, {r['removidos_pela_retencao']} by retention's own count.",
               f"- Free-space floor {r['piso_bytes']} bytes; least free outside the fills "
               f"{r['menor_livre_fora_do_enchimento']} bytes (a sweep a minute: {r['tolerancia_do_piso']} "
               "bytes of tolerance).",
               "", "Each process of the service (a kill starts another), sampled every 10 s while no fault was "
               "under way; first is the first such sample 10 minutes after the process started (its first, "
               "when it ran less), last its last one. In a run of two hours one process lives 70 minutes with "
               "no kill; from its tenth minute on, its memory must grow by less than 1 MiB an hour (*KiB/h*, "
               "least squares), and no process may gain a descriptor or a thread (the least of its first and "
               "last minutes' samples).", "",
               "| Process | From (s) | Minutes | RSS KiB (first, last) | Descriptors | Threads | KiB/h |",
               "|---|---|---|---|---|---|---|"]
    for p in r["processo"]:
        linhas.append(f"| {p['pid']} | {p['inicio']} | {p['minutos']} | {p['rss_kib'][0]}, {p['rss_kib'][1]} | "
                      f"{p['fds'][0]}, {p['fds'][1]} | {p['threads'][0]}, {p['threads'][1]} | "
                      f"{p['kib_por_hora']} |")
    pagina.write_text("\n".join(linhas) + "\n")
