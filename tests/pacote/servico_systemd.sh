#!/bin/bash
# The real service under a running systemd: an instance corvane@NAME with a
# clip as its camera is started (Type=notify: the start returns once READY
# reached systemd), records a few seconds and is stopped; the stop must be
# clean (result success) and leave finished videos. Then a camera frozen
# inside a read stops the watchdog pings, and systemd restarts the service.
# With CAMERAS_DE_REDE (addresses) and PORTA_WEB, the network cameras record
# beside the clip, and the HTTP side answers on that port that every camera
# records.
set -euo pipefail
source "$(dirname "$0")/comum.sh"

precisa_root "iniciar servicos do systemd"
precisa_pacote_instalado
precisa_comando ffmpeg ffprobe systemctl
[ -d /run/systemd/system ] ||
    pular "systemd nao esta rodando aqui (PID 1 e $(ps -p 1 -o comm= 2>/dev/null || echo '?')): o servico nao foi iniciado"

instancia=testepacote$$
unidade="corvane@$instancia.service"
conf=/etc/corvane/$instancia.conf
clipe=/var/lib/corvane/$instancia-clipe.mp4
dados=/var/lib/corvane/$instancia
dropin=/run/systemd/system/$unidade.d
escritor=
limpar() {
    systemctl stop "$unidade" >/dev/null 2>&1 || true
    systemctl reset-failed "$unidade" >/dev/null 2>&1 || true
    if [ -n "$escritor" ]; then kill -CONT "$escritor" 2>/dev/null; kill "$escritor" 2>/dev/null || true; fi
    rm -rf "$conf" "$clipe" "$dados" "$dropin"
    systemctl daemon-reload || true
}
trap limpar EXIT

# The service sees neither /tmp nor /home: the clip lives beside its data.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 30 -c:v libx264 \
    -pix_fmt yuv420p -y "$clipe"
chown corvane:corvane "$clipe"
cat >"$conf" <<FIM
LEGENDA=servico
LARGURA=320
ALTURA=240
TAXA=300000
EXTENSAO=mp4
FONTE=$clipe
FIM
redes=(${CAMERAS_DE_REDE:-})
for endereco in "${redes[@]}"; do printf 'FONTE=%s\n' "$endereco" >>"$conf"; done
[ -z "${PORTA_WEB:-}" ] || printf 'ENDERECO_WEB=127.0.0.1:%s\n' "$PORTA_WEB" >>"$conf"

# One HTTP request to the service, by bash alone: the answer's status line
# and body.
pedir() {
    local resposta
    exec 3<>"/dev/tcp/127.0.0.1/$PORTA_WEB" || return 1
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
    resposta=$(timeout 10 cat <&3)
    exec 3<&-
    printf '%s\n' "$resposta"
}

systemctl start "$unidade"
estado=$(systemctl show -p StatusText --value "$unidade")
[[ $estado == gravando* ]] || falhar "READY sem o estado esperado: '$estado'"
ok "READY chegou ao systemd: $estado"
esperar_video "$dados" 30 mp4 || falhar "a gravacao nao comecou em 30 s"
systemctl is-active --quiet "$unidade" ||
    falhar "$unidade nao esta ativo: $(systemctl status --no-pager "$unidade" 2>&1 | tail -n 20)"
[ "$(systemctl show -p User --value "$unidade")" = corvane ] || falhar "o servico nao roda como corvane"
for ((i = 1; i <= ${#redes[@]}; i++)); do
    esperar_video "$dados/output/video/Cam$i" 30 mp4 ||
        falhar "a camera ${redes[i - 1]} nao gravou em 30 s: $(journalctl -u "$unidade" --no-pager 2>&1 | tail -n 10)"
done
if [ -n "${PORTA_WEB:-}" ]; then
    saude=
    for _ in $(seq 30); do
        saude=$(pedir /api/saude || true)
        [[ $saude == *"HTTP/1.1 200"* ]] && break
        sleep 1
    done
    [[ $saude == *"HTTP/1.1 200"* ]] || falhar "/api/saude: $saude"
    cameras=$(pedir /api/cameras)
    gravando=$(grep -o '"estado":"gravando"' <<<"$cameras" | wc -l)
    [ "$gravando" -eq $((1 + ${#redes[@]})) ] || falhar "/api/cameras: $cameras"
    ok "lado HTTP: /api/saude 200, $gravando camera(s) gravando"
fi
inicio=$(date +%s%N)
systemctl stop "$unidade"
parada=$((($(date +%s%N) - inicio) / 1000000))
resultado=$(systemctl show -p Result --value "$unidade")
[ "$resultado" = success ] || falhar "parada com resultado $resultado"
ok "$unidade parado em $parada ms, resultado $resultado"

mapfile -t videos < <(find "$dados/output/video" -name '*.mp4' 2>/dev/null)
[ "${#videos[@]}" -ge 1 ] || falhar "nenhum video em $dados"
for video in "${videos[@]}"; do
    [ "$(stat -c %U "$video")" = corvane ] || falhar "$video nao pertence a corvane"
    ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
        -of csv=p=0 "$video" >/dev/null || falhar "$video ilegivel (sem o final do arquivo?)"
done
ok "${#videos[@]} video(s) legivel(is) em $dados"

# A camera frozen inside a read: a stream through a FIFO whose writer stops
# mid-stream. With WatchdogSec=6 the thread counts as stuck after 3 s, the
# pings stop, and systemd restarts the service within about 10 s.
mkdir -p "$dados"
fifo=$dados/congelada.ts
mkfifo "$fifo"
chown -R corvane:corvane "$dados"
printf 'FONTE=%s\n' "$fifo" >>"$conf"
mkdir -p "$dropin"
printf '[Service]\nWatchdogSec=6\n' >"$dropin/teste.conf"
systemctl daemon-reload
ffmpeg -nostdin -v quiet -re -stream_loop -1 -i "$clipe" -c copy -f mpegts -y "$fifo" &
escritor=$!
systemctl start "$unidade"
sleep 3
kill -STOP "$escritor"
for _ in $(seq 60); do
    [ "$(systemctl show -p NRestarts --value "$unidade")" -ge 1 ] && break
    sleep 1
done
reinicios=$(systemctl show -p NRestarts --value "$unidade")
[ "$reinicios" -ge 1 ] || falhar "camera travada e nenhum reinicio em 60 s"
journalctl -u "$unidade" --no-pager 2>/dev/null | grep "travada" >/dev/null ||
    echo "(aviso: o journal nao mostrou a linha da camera travada)"
ok "camera travada: o watchdog reiniciou $unidade ($reinicios reinicio(s))"
