# The report, docs/performance.md, written from the templates in modelos/.
#
# Each template file holds named blocks of Markdown ("<!-- name -->" on a line
# of its own starts one) with string.Template placeholders ($name, ${name}).
# The document is the blocks of modelos/documento.md around one section per
# measurement module, each written by that module's secao(res) from its own
# template; the pieces (paragraphs, tables, lists) are set one blank line
# apart. Tables are built by tabela() from rows the modules compute. The
# summary table gathers the rows of each module's resumo(res).

import functools
import os
import re
import string

MODELOS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "modelos")
_MARCA = re.compile(r"^<!-- ([\w.]+) -->\n", re.M)

CABECALHO_RESUMO = ("Figure", "CorvaneV3", "ffmpeg", "Target", "Status")


@functools.lru_cache(maxsize=None)
def _blocos(arquivo):
    with open(os.path.join(MODELOS, arquivo + ".md"), encoding="utf-8") as f:
        partes = _MARCA.split(f.read())
    # partes: [text before the first mark, name, body, name, body, ...]
    return {nome: string.Template(corpo.strip("\n"))
            for nome, corpo in zip(partes[1::2], partes[2::2])}


def bloco(arquivo, nome, **valores):
    """Block `nome` of modelos/<arquivo>.md with its placeholders filled."""
    return _blocos(arquivo)[nome].substitute(valores)


def juntar(*partes):
    """Paragraphs, tables and lists one blank line apart; empty ones left out."""
    return "\n\n".join(p.strip("\n") for p in partes if p)


def linha(celulas):
    return "| " + " | ".join(str(c) for c in celulas) + " |"


def tabela(cabecalho, linhas):
    """A Markdown table: header row, separator, one row per item of `linhas`."""
    return "\n".join([linha(cabecalho), "|" + "---|" * len(cabecalho)]
                     + [linha(x) for x in linhas])


def lista(itens, recuo=""):
    return "\n".join(f"{recuo}- {x}" for x in itens)


def linhas_resumo(res, secoes):
    return [x for m in secoes if hasattr(m, "resumo") for x in m.resumo(res)]


def imprimir(res, secoes):
    """The summary table on standard output, then what the modules add (tela)."""
    linhas = linhas_resumo(res, secoes)
    larg = [max(len(str(x[i])) for x in linhas + [CABECALHO_RESUMO]) for i in range(5)]
    print("  ".join(str(x).ljust(w) for x, w in zip(CABECALHO_RESUMO, larg)))
    print("  ".join("-" * w for w in larg))
    for x in linhas:
        print("  ".join(str(c).ljust(w) for c, w in zip(x, larg)))
    for m in secoes:
        if hasattr(m, "tela"):
            m.tela(res)


def _maquina(res):
    m = res.get("maquina", {})
    itens = [f"{m.get('nproc', '?')} CPUs, `{m.get('modelo', '?')}`, {m.get('memoria', '?')} RAM; "
             f"kernel {m.get('kernel', '?')}, Debian {m.get('debian', '?')}.",
             "Packages: " + ", ".join(f"{k} {x}" for k, x in m.get("versoes", {}).items()) + "."]
    cargas = res.get("carga", {})
    outros = sorted({cg["modelo"] for cg in cargas.values()
                     if cg.get("modelo", m.get("modelo")) != m.get("modelo")})
    if outros:
        itens.append(bloco("documento", "modelos", outros=", ".join(f"`{x}`" for x in outros)))
    if cargas:
        partes = lista([f"{parte} ({cg['quando']}, {cg['segundos']:.0f} s"
                        + (f", on `{cg['modelo']}`" if outros and "modelo" in cg else "")
                        + f"): {100 * cg['ocupacao']:.0f}% of all CPUs busy, load "
                        f"{cg['load_inicio']:.1f} → {cg['load_fim']:.1f}"
                        for parte, cg in sorted(cargas.items(), key=lambda x: x[1]["quando"])],
                       recuo="  ")
        itens.append(bloco("documento", "carga") + "\n" + partes)
    return bloco("documento", "maquina", lista=lista(itens))


def documento(res, secoes, imagem=None):
    """The whole report; `imagem` is the chart's file name beside it, if drawn."""
    texto = juntar(
        bloco("documento", "inicio", quando=res.get("quando", "?"),
              resumo=tabela(CABECALHO_RESUMO, linhas_resumo(res, secoes))),
        imagem and bloco("documento", "grafico", imagem=imagem),
        *(m.secao(res) for m in secoes if hasattr(m, "secao")),
        _maquina(res),
        bloco("documento", "repetir"))
    return texto + "\n"


# What follows this line in the page is written by other benchmarks, by hand,
# and is kept as it is when the page is written again.
MARCA = "<!-- Below: sections of other benchmarks, kept when bench/medir.py rewrites this page. -->"


def escrever(res, secoes, caminho, imagem=None):
    mantido = ""
    if os.path.exists(caminho):
        with open(caminho, encoding="utf-8") as f:
            antigo = f.read()
        if MARCA in antigo:
            mantido = antigo[antigo.index(MARCA):]
    with open(caminho, "w", encoding="utf-8") as f:
        f.write(documento(res, secoes, imagem))
        if mantido:
            f.write("\n" + mantido)
