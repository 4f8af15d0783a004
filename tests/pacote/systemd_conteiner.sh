#!/bin/bash
# The service under a real systemd where this machine runs none as PID 1: a
# minimal Debian 12 made with debootstrap, the package installed into it with
# apt, booted with systemd-nspawn; then servico_systemd.sh runs inside it
# (READY reaches systemd, a clean stop, and a camera frozen in a read gets the
# service restarted by the watchdog).
#   systemd_conteiner.sh PASTA_DO_PACOTE PASTA_DE_TRABALHO
# The root is kept in PASTA_DE_TRABALHO between runs. Skips (77) without root,
# debootstrap or systemd-nspawn, without a Debian mirror, or when the
# container does not boot here: the package itself is checked on this
# machine by pacote_instalar.
set -euo pipefail
source "$(dirname "$0")/comum.sh"

precisa_root "criar e iniciar um conteiner"
precisa_comando debootstrap systemd-nspawn nsenter
achar_deb "$1"
trabalho=$2
raiz=$trabalho/raiz
scripts=$(cd "$(dirname "$0")" && pwd)

# The root: made once, with what servico_systemd.sh uses.
if [ ! -e "$raiz/.pronta" ]; then
    rm -rf "$raiz"
    mkdir -p "$trabalho"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,ffmpeg,procps \
        bookworm "$raiz" http://deb.debian.org/debian >"$trabalho/debootstrap.log" 2>&1 ||
        pular "debootstrap falhou (sem acesso ao espelho do Debian?): $(tail -n 3 "$trabalho/debootstrap.log")"
    touch "$raiz/.pronta"
fi

# The package of this build, and the test scripts, inside.
rm -rf "$raiz/root/teste"
mkdir -p "$raiz/root/teste"
cp "$deb" "$raiz/root/teste/"
cp "$scripts"/servico_systemd.sh "$scripts"/comum.sh "$raiz/root/teste/"
cp /etc/resolv.conf "$raiz/etc/resolv.conf"
chroot "$raiz" /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends ./root/teste/*.deb' \
    >"$trabalho/apt.log" 2>&1 || pular "apt-get install no conteiner falhou (espelho?): $(tail -n 3 "$trabalho/apt.log")"

conteiner=
limpar() {
    if [ -n "$conteiner" ] && kill -0 "$conteiner" 2>/dev/null; then
        kill -TERM "$conteiner" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$conteiner" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$conteiner" 2>/dev/null || true
    fi
}
trap limpar EXIT

# Boot it; its init is the child of systemd-nspawn.
systemd-nspawn -q -D "$raiz" -b --register=no --keep-unit --machine=corvane-teste-$$ \
    >"$trabalho/conteiner.log" 2>&1 </dev/null &
conteiner=$!
init=
# Under a loaded test run the container may take a while to start; one that
# failed to start is not waited for.
for _ in $(seq 300); do
    init=$(pgrep -P "$conteiner" | head -n 1 || true)
    [ -n "$init" ] && break
    kill -0 "$conteiner" 2>/dev/null || break
    sleep 0.1
done
[ -n "$init" ] || pular "o conteiner nao iniciou: $(tail -n 5 "$trabalho/conteiner.log")"
dentro() { nsenter -t "$init" -a /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# systemctl answers once systemd has its socket; then it waits for the boot.
estado=
for _ in $(seq 120); do
    estado=$(timeout 90 nsenter -t "$init" -a /usr/bin/systemctl is-system-running --wait 2>&1 || true)
    [[ $estado == *"Failed to connect"* ]] || break
    sleep 0.5
done
[[ $estado == running || $estado == degraded ]] ||
    pular "o systemd do conteiner nao ficou pronto ($estado): $(tail -n 5 "$trabalho/conteiner.log")"
ok "systemd $(dentro systemctl --version | head -n 1 | cut -d' ' -f2) rodando no conteiner ($estado)"

# The network cameras, on this machine.
camera=
transmissao=
parar_cameras() {
    [ -z "$camera" ] || kill "$camera" 2>/dev/null || true
    [ -z "$transmissao" ] || kill "$transmissao" 2>/dev/null || true
}
trap 'parar_cameras; limpar' EXIT
/usr/bin/python3 "$scripts/../cameras/camera_rtsp.py" --largura 320 --altura 240 \
    >"$trabalho/camera.txt" 2>"$trabalho/camera.log" &
camera=$!
porta_rtsp=
for _ in $(seq 300); do
    porta_rtsp=$(sed -n 's/^pronta \([0-9]*\)$/\1/p' "$trabalho/camera.txt")
    [ -n "$porta_rtsp" ] && break
    sleep 0.1
done
[ -n "$porta_rtsp" ] || falhar "a camera RTSP nao ficou pronta: $(tail -n 5 "$trabalho/camera.log")"
porta_http=$((20000 + RANDOM % 20000))
ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=25 -c:v libx264 -preset ultrafast \
    -g 25 -f mpegts -listen 1 "http://127.0.0.1:$porta_http" >"$trabalho/transmissao.log" 2>&1 &
transmissao=$!

dentro CAMERAS_DE_REDE="rtsp://127.0.0.1:$porta_rtsp/cam http://127.0.0.1:$porta_http" \
    PORTA_WEB=$((20000 + RANDOM % 20000)) bash /root/teste/servico_systemd.sh
