# Command line of the benchmark: runs the chosen parts in order, saving the
# results after each one, then prints the summary and writes the report and
# its chart. --doc-only writes the report from a saved results file without
# measuring; --rapido runs every part with tiny parameters (a smoke run, whose
# results and report go to the work folder).

import argparse
import datetime
import json
import os
import subprocess
import sys

from . import (__doc__ as DESCRICAO, capacidade, ciclo, conversao, copia, copia_figuras, cpu,
               grafico, hora, hora_copia, memoria, perfil, perfil_servico, processos, programas,
               relatorio, servico, servico_figuras, web, pagina)
from .comum import CLIPE_FPS, CLIPE_SEGUNDOS, DOC, RAIZ, RESULTADOS, Contexto, log
from .maquina import Carga, maquina

PARTES = {m.NOME: m for m in (cpu, ciclo, capacidade, perfil, conversao, servico, copia,
                                perfil_servico, hora, hora_copia, web, pagina)}   # run order
PADRAO = ["cpu", "ciclo", "capacidade", "perfil", "conversao"]   # the others only when named
SECOES = [cpu, capacidade, ciclo, memoria, perfil, servico_figuras, perfil_servico, copia_figuras,
          hora, hora_copia, web, pagina, conversao]                                 # report order

# --rapido: every part once, in about two minutes; options given still win.
RAPIDO = dict(repeticoes=1, cameras=[1], ensaios=1, parar_ocioso=True, janela=5.0, clipe=4,
              cameras_servico=[1], janela_servico=20.0, minutos=1.5,
              cameras_copia=[2], janela_copia=[20.0], minutos_copia=1.5, clipe_copia=8)


def opcoes(argv=None):
    ap = argparse.ArgumentParser(prog="medir", description=DESCRICAO.split("\n\n")[0])
    ap.add_argument("--parts", nargs="+", choices=list(PARTES), default=PADRAO,
                    help="parts to run (default: all but servico, copia, perfil_servico, hora, "
                         "hora_copia, web and pagina, which concern the service and run only "
                         "when named)")
    ap.add_argument("--repeticoes", type=int, default=3, help="CPU runs of each program (3)")
    ap.add_argument("--cameras", type=int, nargs="+", default=[3, 4, 5, 6],
                    help="stream counts for the capacity trials (3 4 5 6)")
    ap.add_argument("--ensaios", type=int, default=1, metavar="K",
                    help="live trials per stream count and side; the majority decides (1)")
    ap.add_argument("--parar-ocioso", action="store_true",
                    help="CPU part: SIGTERM the recorder once its file stops growing "
                         "(default: let the 60 s cycle run and count the idle time)")
    ap.add_argument("--calma", type=float, default=0.0, metavar="NUCLEOS",
                    help="before each live trial, wait (up to 15 min) until other work uses "
                         "under NUCLEOS cores (default 0: do not wait)")
    ap.add_argument("--frequencia", type=int, default=249, help="perf sampling rate (249 Hz)")
    ap.add_argument("--trabalho", default="/tmp/corvane-bench", help="work folder")
    ap.add_argument("--binario", help="recorder to measure (default: build build-bench/)")
    ap.add_argument("--doc-only", action="store_true",
                    help="only rewrite the document, from the results file")
    ap.add_argument("--resultados", metavar="ARQ",
                    help="results file read and written (default bench/resultados.json)")
    ap.add_argument("--doc", metavar="ARQ", help="report to write (default docs/performance.md; "
                    "the chart goes beside it, same name, .png)")
    ap.add_argument("--rapido", action="store_true",
                    help="smoke run: every part once with tiny parameters (--repeticoes 1 "
                         "--cameras 1 --ensaios 1 --parar-ocioso --janela 5 --clipe 4), "
                         "results and report in the work folder (rapido.json, rapido.md)")
    ap.add_argument("--janela", type=float, metavar="S",
                    help="live trials: stop each program after S s of recording instead of "
                         "the 60 s cycle (default: the cycle)")
    ap.add_argument("--clipe", type=int, default=CLIPE_SEGUNDOS, metavar="S",
                    help=f"length of the test clip, in seconds ({CLIPE_SEGUNDOS})")
    ap.add_argument("--servico", help="service to measure (default: build build-bench/)")
    ap.add_argument("--cameras-servico", type=int, nargs="+", default=[1, 2, 3, 4, 5, 6, 7],
                    metavar="N", help="servico: camera counts, upwards until both sides fail "
                    "(1 2 3 4 5 6 7)")
    ap.add_argument("--janela-servico", type=float, default=120.0, metavar="S",
                    help="servico: seconds each side records (120; at least 60 crosses a "
                         "minute boundary); counts run before with the same window and "
                         "not named now are kept from the results file")
    ap.add_argument("--so-padrao", action="store_true",
                    help="servico: run the service only with its own choice of encoder threads "
                         "(default: also with the other choice)")
    ap.add_argument("--cameras-copia", type=int, nargs="+", default=[10, 50, 100],
                    metavar="N", help="copia: camera counts, upwards until both sides fail "
                    "(10 50 100)")
    ap.add_argument("--janela-copia", type=float, nargs="+", default=[600.0], metavar="S",
                    help="copia: seconds each side records (600); several values: one per "
                         "camera count, in order, the last one for the counts left")
    ap.add_argument("--janela-copia-ffmpeg", type=float, metavar="S",
                    help="copia: at most this many seconds for the ffmpeg side at any count "
                         "(default: the same as the service)")
    ap.add_argument("--clipe-copia", type=int, default=60, metavar="S",
                    help="copia and hora_copia: length of the numbered camera clip, looped (60)")
    ap.add_argument("--minutos-copia", type=float, default=60.0,
                    help="hora_copia: minutes the service records the camera by copy (60)")
    ap.add_argument("--minutos", type=float, default=60.0,
                    help="hora: minutes the service records the test camera (60)")
    ap.add_argument("--ler-numeros", default=os.path.join(RAIZ, "build", "tests", "ler_numeros"),
                    metavar="ARQ", help="hora and web: the tests' frame number reader "
                    "(default build/tests/ler_numeros)")
    args = ap.parse_args(argv)
    if args.rapido:
        ap.set_defaults(**RAPIDO)
        args = ap.parse_args(argv)
    args.trabalho = os.path.abspath(args.trabalho)
    nome = "rapido" if args.rapido else None
    args.resultados = args.resultados or (
        os.path.join(args.trabalho, nome + ".json") if nome else RESULTADOS)
    args.doc = args.doc or (os.path.join(args.trabalho, nome + ".md") if nome else DOC)
    return args


def ler_resultados(arquivo):
    if not os.path.exists(arquivo):
        return {}
    with open(arquivo) as f:
        return json.load(f)


def salvar(args, res):
    with open(args.resultados, "w") as f:
        json.dump(res, f, indent=1)


def medir(args, res):
    """Runs the chosen parts in order, saving `res` after each one (a long
    part may also save it as it goes, with ctx.salvar)."""
    programas.verificar_pacotes()
    os.makedirs(args.trabalho, exist_ok=True)
    binario = programas.garantir_binario(args.binario)
    servico_bin = (programas.garantir_servico(args.servico)
                   if {"servico", "copia", "perfil_servico", "hora", "hora_copia", "web",
                      "pagina"} & set(args.parts) else None)
    ctx = Contexto(args=args, trabalho=args.trabalho, binario=binario,
                   clipe=programas.garantir_clipe(args.trabalho, args.clipe),
                   clipe_quadros=CLIPE_FPS * args.clipe, janela=args.janela,
                   servico=servico_bin, salvar=lambda: salvar(args, res))
    res["maquina"] = maquina()
    res["quando"] = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    res["frequencia"] = args.frequencia
    res.setdefault("carga", {})
    for nome, modulo in PARTES.items():
        if nome in args.parts:
            carga = Carga()
            modulo.medir(ctx, res)
            res["carga"][nome] = carga.fim()
            salvar(args, res)


def main(argv=None):
    args = opcoes(argv)
    res = ler_resultados(args.resultados)
    if not args.doc_only:
        medir(args, res)
    relatorio.imprimir(res, SECOES)
    imagem = os.path.splitext(args.doc)[0] + ".png"
    tem = False
    try:
        tem = grafico.grafico(res, SECOES, args.trabalho, imagem)
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        log(f"grafico nao gerado: {e}")
    relatorio.escrever(res, SECOES, args.doc, os.path.basename(imagem) if tem else None)
    log(f"escrito: {args.doc}" + (f", {imagem}" if tem else ""))


if __name__ == "__main__":
    processos.instalar_limpeza()
    try:
        main()
    except KeyboardInterrupt:
        processos.limpar()
        sys.exit(130)
