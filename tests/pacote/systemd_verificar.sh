#!/bin/bash
# systemd-analyze verify on the installed units (the template through an
# instance). Needs systemd's tools, not a running systemd.
set -euo pipefail
source "$(dirname "$0")/comum.sh"

precisa_pacote_instalado
command -v systemd-analyze >/dev/null 2>&1 ||
    pular "systemd-analyze ausente (pacote systemd): as unidades nao foram verificadas"

pasta=$(mktemp -d)
trap 'rm -rf "$pasta"' EXIT
unidades=/usr/lib/systemd/system
# An instance of the template is checked through a copy named after it.
cp "$unidades/corvane@.service" "$pasta/corvane@exemplo.service"

for unidade in "$unidades/corvane.service" "$pasta/corvane@exemplo.service"; do
    if ! saida=$(systemd-analyze verify "$unidade" 2>&1) || [ -n "$saida" ]; then
        falhar "systemd-analyze verify $unidade:
$saida"
    fi
    ok "systemd-analyze verify $(basename "$unidade")"
done

# What supervision depends on: readiness and the watchdog through sd_notify.
for unidade in "$unidades/corvane.service" "$unidades/corvane@.service"; do
    for linha in Type=notify NotifyAccess=main WatchdogSec=30 RestartPreventExitStatus=78; do
        grep -qx "$linha" "$unidade" || falhar "$(basename "$unidade") sem $linha"
    done
done
grep -qx 'ExecStart=/usr/lib/corvane/corvane-gravar /etc/corvane/corvane.conf' \
    "$unidades/corvane.service" || falhar "ExecStart inesperado em corvane.service"
ok "corvane.service e corvane@.service: Type=notify com watchdog, ExecStart do servico instalado"

# Hardening: systemd's own rating of what the service can reach, at most 2.0
# (0 is the most confined, 10 the least).
for unidade in "$unidades/corvane.service" "$pasta/corvane@exemplo.service"; do
    nota=$(systemd-analyze security --offline=true "$unidade" 2>&1 |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$nota" ] || falhar "systemd-analyze security nao deu nota para $(basename "$unidade")"
    awk -v n="$nota" 'BEGIN { exit !(n <= 2.0) }' ||
        falhar "$(basename "$unidade"): exposicao $nota, acima de 2.0"
    ok "systemd-analyze security $(basename "$unidade"): $nota"
done
