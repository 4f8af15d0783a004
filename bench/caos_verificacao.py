"""What the chaos soak's accounting (caos_contas.py) shows: its summary as
lines of text, and what failed, one line each; and the accounting of a run
from what it saw (its dados.json)."""

import json

import caos_agenda
import caos_contas


def texto(r):
    linhas = [f"{r['arquivos']} arquivos; {len(r['arquivos_com_erro'])} com erro ao decodificar; "
              f"{len(r['arquivos_alterados'])} alterados depois de terminados; {r['arquivos_removidos']} removidos "
              f"({r['removidos_pela_retencao']} pela retencao, pelo que ela relatou)"]
    for c in r["cameras"]:
        linhas.append(f"camera {c['camera']}: {c['esperados']} esperados, {c['gravados']} gravados, {c['faltam']} "
                      f"faltam ({sum(q for _, q in c['faltam_sem_explicacao'])} sem explicacao), "
                      f"{c['em_dois_arquivos']} em dois arquivos, {c['ilegiveis']} ilegiveis e {c['repetidos']} "
                      f"repetidos ({c['ilegiveis_fora_de_janela']} fora de janela), {c['inesperados']} inesperados "
                      f"(e {c.get('inesperados_danificados', 0)} lidos de quadros danificados), "
                      f"{c['saltos_de_tempo']} saltos de tempo")
        for inicio, q in c["faltam_sem_explicacao"]:
            linhas.append(f"    sem explicacao: {q} quadros a partir de {inicio} s")
    for f in r["falhas"]:
        linhas.append(f"  {f['inicio']:8.1f} s {f['tipo']:<10} camera {f['camera']:>2} {f['duracao']:6.1f} s: "
                      f"perdidos {f['perdidos']} ({f['segundos_perdidos']} s; janela {f['limite']} s; "
                      f"antes {f['antes']} s; retomada {f['retomada']} s)")
    linhas.append(f"piso {r['piso_bytes']} bytes; menor livre fora dos enchimentos "
                  f"{r['menor_livre_fora_do_enchimento']} (tolerancia {r['tolerancia_do_piso']})")
    for p in r["processo"]:
        linhas.append(f"processo {p['pid']} (de {p['inicio']} s, {p['minutos']} min): rss {p['rss_kib']} KiB, "
                      f"fds {p['fds']}, threads {p['threads']}, {p['kib_por_hora']} KiB/h")
    linhas.append(f"status ao parar: {r['status_final']}")
    return "\n".join(linhas)


def falhas_da_verificacao(r):
    """What the accounting shows wrong, one line each (none: all held)."""
    falhou = []
    for c in r["cameras"]:
        if c["gravados"] == 0:
            falhou.append(f"camera {c['camera']}: nada gravado")
        for inicio, q in c["faltam_sem_explicacao"]:
            falhou.append(f"camera {c['camera']}: {q} quadros faltam fora das janelas, a partir de {inicio} s")
        for chave in ("em_dois_arquivos", "ilegiveis_fora_de_janela", "inesperados"):
            if c[chave]:
                falhou.append(f"camera {c['camera']}: {c[chave]} {chave.replace('_', ' ')}")
    for a in r["arquivos_com_erro"]:
        falhou.append(f"{a['caminho']}: {a['erro'][:300]}")
    for caminho in r.get("arquivos_desconhecidos", []):
        falhou.append(f"{caminho}: o servico nunca disse que o comecou")
    for caminho in r["arquivos_alterados"]:
        falhou.append(f"{caminho}: mudou depois de terminado")
    if r["arquivos_removidos"] > r["removidos_pela_retencao"]:
        falhou.append(f"{r['arquivos_removidos']} arquivos sumiram, a retencao relatou {r['removidos_pela_retencao']}")
    livre = r["menor_livre_fora_do_enchimento"]
    if livre is not None and livre < r["piso_bytes"] - r["tolerancia_do_piso"]:
        falhou.append(f"espaco livre {livre} abaixo do piso {r['piso_bytes']}")
    for p in r["processo"]:
        if not p["desde_10_min"]:
            continue
        if p["fds_a_mais"] or p["threads_a_mais"]:
            falhou.append(f"processo {p['pid']}: {p['fds_a_mais']} descritores e {p['threads_a_mais']} threads a mais")
        if p["minutos"] >= 70 and p["kib_por_hora"] is not None and p["kib_por_hora"] >= 1024:
            falhou.append(f"processo {p['pid']}: memoria cresce {p['kib_por_hora']} KiB por hora")
    if r["status_final"] != 0:
        falhou.append(f"o servico terminou com {r['status_final']}")
    return falhou


def contar(dados, pasta, op, piso):
    """The accounting of a run from what it saw: printed, kept in
    pasta/resumo.json, the report written when asked; returns what failed
    (nothing unless --verificar)."""
    falhas = [caos_agenda.Falha(**f) for f in dados["falhas"]]
    contas = caos_contas.Contas(falhas, dados["arquivos"], dados["ritmos"], dados["inicio"], dados["parada"])
    resumo = contas.resumo(
        alterados=dados["alterados"], removidos=dados["removidos"],
        removidos_pela_retencao=dados["removidos_pela_retencao"], livre=dados["livre"], piso=piso,
        amostras=dados["amostras"], periodos=dados["periodos"], status_final=dados["status_final"])
    resumo["arquivos_desconhecidos"] = dados["desconhecidos"]
    resumo["semente"] = dados["semente"]
    resumo["minutos"] = dados["minutos"]
    (pasta / "resumo.json").write_text(json.dumps(resumo, indent=1, default=str))
    print(texto(resumo))
    if op.relatorio:
        import caos_relatorio

        caos_relatorio.escrever(op.relatorio, resumo, contas)
    falhou = falhas_da_verificacao(resumo) if op.verificar else []
    for linha in falhou:
        print("FALHA: " + linha)
    return falhou
