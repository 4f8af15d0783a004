#!/bin/bash
# The real service under a running systemd: an instance corvane@NAME with a
# clip as its camera is started (Type=notify: the start returns once READY
# reached systemd), records a few seconds and is stopped; the stop must be
# clean (result success) and leave finished videos. Then a camera frozen
# inside a read stops the watchdog pings, and systemd restarts the service.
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

systemctl start "$unidade"
estado=$(systemctl show -p StatusText --value "$unidade")
[[ $estado == gravando* ]] || falhar "READY sem o estado esperado: '$estado'"
ok "READY chegou ao systemd: $estado"
esperar_video "$dados" 30 mp4 || falhar "a gravacao nao comecou em 30 s"
systemctl is-active --quiet "$unidade" ||
    falhar "$unidade nao esta ativo: $(systemctl status --no-pager "$unidade" 2>&1 | tail -n 20)"
[ "$(systemctl show -p User --value "$unidade")" = corvane ] || falhar "o servico nao roda como corvane"
inicio=$(date +%s%N)
systemctl stop "$unidade"
parada=$((($(date +%s%N) - inicio) / 1000000))
resultado=$(systemctl show -p Result --value "$unidade")
[ "$resultado" = success ] || falhar "parada com resultado $resultado"
ok "$unidade parado em $parada ms, resultado $resultado"

mapfile -t videos < <(find "$dados/output/video/Cam0" -name '*.mp4' 2>/dev/null)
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
