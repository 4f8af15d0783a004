# The chart beside the report (docs/performance.png): one gnuplot panel per
# measurement module that draws one (painel(res, folder) returns its gnuplot
# commands after writing its data files), side by side.

import os

from .processos import rodar


def grafico(res, secoes, trabalho, saida):
    """Draws `saida` (PNG) with gnuplot; False when no module had a panel."""
    d = os.path.join(trabalho, "grafico")
    os.makedirs(d, exist_ok=True)
    paineis = [p for p in (m.painel(res, d) for m in secoes if hasattr(m, "painel")) if p]
    if not paineis:
        return False
    script = os.path.join(d, "grafico.gp")
    with open(script, "w") as f:
        f.write(f'set terminal pngcairo size {460 * len(paineis)},420 font "DejaVu Sans,9"\n')
        f.write(f'set output "{saida}"\n')
        f.write(f"set multiplot layout 1,{len(paineis)}\nset grid ytics\n")
        for p in paineis:
            f.write("reset\nset grid ytics\n" + p)
        f.write("unset multiplot\n")
    rodar(["gnuplot", script])
    return True
