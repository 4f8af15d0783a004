#!/usr/bin/env bash
# Installs from Debian's packages whatever the build and the tests need and is
# missing, then builds into build/. Runs as root, or through sudo otherwise.
#   --bench   also what the benchmarks in bench/ need (bench/medir.py): the
#             profiler, the chart plotter, and the C compiler for the
#             profiler's preloaded timer.
set -euo pipefail
cd "$(dirname "$0")/.."

pacotes=(
  g++ cmake ninja-build pkg-config binutils
  libopencv-dev libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libavdevice-dev
  libgtest-dev ffmpeg xvfb xdotool x11-utils python3 procps
  dpkg-dev file man-db adduser
  libsystemd-dev debootstrap systemd-container
  libcpp-httplib-dev nlohmann-json3-dev prometheus-cpp-dev libcrypt-dev
  prometheus curl openssl
  tzdata clang libclang-rt-14-dev
  python3-gi gir1.2-gst-rtsp-server-1.0 faketime python3-matplotlib
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  chromium chromium-driver python3-selenium fonts-dejavu-core
)

for opcao in "$@"; do
  case $opcao in
    --bench) pacotes+=(linux-perf gnuplot-nox gcc) ;;
    *) echo "uso: $0 [--bench]" >&2; exit 2 ;;
  esac
done

faltam=()
for p in "${pacotes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || faltam+=("$p")
done
if ((${#faltam[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "instalando: ${faltam[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${faltam[@]}" >/dev/null
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
