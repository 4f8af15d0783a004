# The two programs compared (the recorder and the ffmpeg command line doing
# the same work), what they need before a run (the packages, the recorder's
# Release build, the test clip), and reading their output: the files the
# recorder wrote and the frames in a file (decoded and counted by ffprobe).

import os
import subprocess
import sys

from .comum import (ALTURA, CLIPE_FPS, EXTENSAO, FONTE_TTF, LARGURA, LEGENDA, RAIZ, TAXA,
                    log)
from .processos import Processo, rodar

PACOTES = {                  # Debian package -> file it provides
    "ffmpeg": "/usr/bin/ffmpeg",
    "fonts-dejavu-core": FONTE_TTF,
    "gnuplot-nox": "/usr/bin/gnuplot",
    "linux-perf": "/usr/bin/perf",
    "gcc": "/usr/bin/gcc",
    "g++": "/usr/bin/g++",
    "pkg-config": "/usr/bin/pkg-config",
    "cmake": "/usr/bin/cmake",
    "ninja-build": "/usr/bin/ninja",
}

_cpu_auxiliar = [0.0]   # CPU of the ffprobe runs, kept out of "other work"


def verificar_pacotes():
    """Exits, naming the set-up command, when a package the benchmark uses is missing."""
    faltam = [p for p, arq in PACOTES.items() if not os.path.exists(arq)]
    if faltam:
        sys.exit(f"faltam pacotes: {' '.join(faltam)}\n"
                 "instale-os com: bash scripts/setup.sh --bench")


def _release(alvo):
    """One target of the project's Release build in build-bench/, built now."""
    build = os.path.join(RAIZ, "build-bench")
    log(f"compilando {alvo} (Release) em build-bench/")
    rodar(["cmake", "-S", RAIZ, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           "-DBUILD_TESTING=OFF"], stdout=subprocess.DEVNULL)
    rodar(["ninja", "-C", build, alvo], stdout=subprocess.DEVNULL)
    return os.path.join(build, alvo)


def garantir_binario(binario):
    """The recorder given, or its Release build."""
    return os.path.abspath(binario) if binario else _release("CorvaneV3")


def garantir_servico(servico):
    """The service given, or its Release build."""
    return os.path.abspath(servico) if servico else _release("corvane-gravar")


def garantir_clipe(trabalho, segundos):
    """The 1280x720 test clip of `segundos` s in the work folder, made once."""
    clipe = os.path.join(trabalho, f"clip-{segundos}s.mp4")
    if os.path.exists(clipe) and contar_quadros(clipe) == CLIPE_FPS * segundos:
        return clipe
    log(f"gerando o clipe 1280x720 {CLIPE_FPS} fps {segundos} s")
    rodar(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
           "-i", f"testsrc2=size=1280x720:rate={CLIPE_FPS}", "-t", str(segundos),
           "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", str(2 * CLIPE_FPS), clipe])
    return clipe


def cpu_auxiliar():
    """CPU seconds used so far by the frame counting (ffprobe) runs."""
    return _cpu_auxiliar[0]


def contar_quadros(arquivo):
    """Frames in the first video stream, decoded (ffprobe -count_frames)."""
    p = Processo(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", arquivo],
                 stdout=subprocess.PIPE, texto=True)
    saida = p.popen.stdout.read()
    p.esperar(300)
    p.popen.stdout.close()
    _cpu_auxiliar[0] += p.cpu
    try:
        return int(saida.strip().split(",")[0])
    except ValueError:
        return 0


def cmd_gravador(ctx, fontes):
    return [ctx.binario, LEGENDA, "0", str(LARGURA), str(ALTURA), str(TAXA), EXTENSAO, *fontes]


def filtro_ffmpeg(tempo_real=False):
    """Band over the bottom 9%, two text lines (label; dd/mm/yyyy - hh:mm:ss),
    bicubic scaling to 640x480, and one frame per 1/20 s in input order or,
    in real time, each frame at the camera's time."""
    data_hora = r"%{localtime\:%d/%m/%Y - %H\\\:%M\\\:%S}"
    texto = f"fontfile={FONTE_TTF}:fontcolor=white:fontsize=h*22/1000:x=10"
    return ",".join([
        "drawbox=x=0:y=ih-ih*9/100:w=iw:h=ih*9/100:color=black:t=fill",
        f"drawtext={texto}:text='{LEGENDA}':y=h*94/100-th",
        f"drawtext={texto}:text='{data_hora}':y=h*94/100+h*45/1000-th",
        f"scale={LARGURA}:{ALTURA}:flags=bicubic",
    ] + ([] if tempo_real else ["setpts=N/(20*TB)"]))


def cmd_ffmpeg(entrada, saida, tempo_real=False):
    # -fps_mode passthrough: every decoded frame is encoded, none dropped or
    # duplicated to reach -r 20, as the recorder does (pts = frame counter);
    # in real time, as the service does, each frame keeps the camera's time.
    return ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", entrada,
            "-vf", filtro_ffmpeg(tempo_real), "-an", "-fps_mode", "passthrough",
            *([] if tempo_real else ["-r", "20"]),
            "-c:v", "libx264", "-threads", "1", "-b:v", str(TAXA), saida]


def configuracao_servico(pasta, fontes):
    """The service's settings file in `pasta`: the recorder's output settings,
    one FONTE per camera; nothing removed for free space during a run."""
    arq = os.path.join(pasta, "corvane.conf")
    with open(arq, "w") as f:
        f.write(f"LEGENDA={LEGENDA}\nLARGURA={LARGURA}\nALTURA={ALTURA}\nTAXA={TAXA}\n"
                f"EXTENSAO={EXTENSAO}\nESPACO_LIVRE_MINIMO=0\nREGISTRO=1\n")
        f.writelines(f"FONTE={x}\n" for x in fontes)
    return arq


def cmd_ffmpeg_segmentos(entrada, padrao):
    """ffmpeg as a user would run it for minute files: the filters of
    cmd_ffmpeg, libx264 at its defaults (no -threads), and the segment muxer
    cutting at each wall-clock minute (at the first key frame from it on),
    files named by strftime from `padrao`."""
    cmd = cmd_ffmpeg(entrada, padrao, tempo_real=True)
    i = cmd.index("-threads")
    del cmd[i:i + 2]
    return cmd[:-1] + ["-f", "segment", "-segment_time", "60", "-segment_atclocktime", "1",
                       "-strftime", "1", "-reset_timestamps", "1", padrao]


def arquivos_gravados(pasta, camera):
    base = os.path.join(pasta, "output", "video", f"Cam{camera}")
    achados = []
    for d, _, arqs in os.walk(base):
        achados += [os.path.join(d, a) for a in arqs if a.endswith("." + EXTENSAO)]
    return sorted(achados)


def tamanho(arq):
    try:
        return os.path.getsize(arq)
    except OSError:
        return -1
