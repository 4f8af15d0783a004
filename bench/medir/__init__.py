"""Performance figures of the CorvaneV3 recorder, against ffmpeg doing the same work.

Run from the repository as `/usr/bin/python3 bench/medir.py [options]` or
`/usr/bin/python3 -m bench.medir [options]`; `--help` lists the options.

Layout:
  __main__.py    command line; runs the parts, saves the results, writes the report
  comum.py       paths, shared settings (clip, cycle, threshold), run context
  processos.py   child processes (start, SIGTERM then SIGKILL, CPU and memory)
                 and the live stream servers
  programas.py   the recorder's and ffmpeg's command lines, packages, build, clip
  maquina.py     machine description, machine-wide load, waiting for calm
  cpu.py         part cpu: CPU per recorded frame
  ao_vivo.py     live trials (one recorder with N streams, or N ffmpeg)
  ciclo.py       part ciclo: cycle timing on one live camera
  capacidade.py  part capacidade: live streams kept at >= 99%
  memoria.py     peak memory, from the runs of the other parts
  perfil.py      part perfil: where the recorder's CPU goes (perf.py reads perf's data)
  conversao.py   part conversao: colour conversion micro-benchmark
  servico.py     part servico: the recording service (corvane-gravar) against
                 one ffmpeg segment muxer per camera, N live streams
                 (servico_figuras.py its figures and report section)
  copia.py       part copia: the service recording by stream copy (GRAVACAO=copia)
                 against one `ffmpeg -c copy -f segment` per camera, N live
                 streams of a pre-encoded numbered clip (clipe_numerado.py: the
                 clip, and each recorded frame known by its bytes);
                 copia_figuras.py its figures and report section
  hora_copia.py  part hora_copia: the hour of part hora, recorded by copy
  hora.py        part hora: one numbered RTSP camera recorded by the service
                 for an hour, frames lost or repeated between minute files
  web.py         part web: the service's HTTP side (exports of 1 h and 24 h,
                 minute file clients) while it records 4 numbered RTSP cameras
  pagina.py      part pagina: the page in headless Chromium (click to first frame,
                 seeks, live delay, the service's cost per browser, frames lost)
  relatorio.py   the report from the templates in modelos/; grafico.py its chart

A measurement is a module with NOME (its --parts name) and medir(ctx, res),
which stores its figures under res[NOME]; for the report it may also have
resumo(res) (rows of the summary table), secao(res) (its section, from its
template modelos/<module>.md), painel(res, folder) (a chart panel) and
tela(res) (lines for the terminal); or another module listed in SECOES
holds those. __main__.PARTES and __main__.SECOES list the modules in run
order and in report order; __main__.PADRAO the parts run when none is named.
"""
