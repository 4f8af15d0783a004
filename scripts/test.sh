#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite on the normal build,
# then the unit and short-cycle tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, and the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$(pwd)
bash scripts/setup.sh

# Runs ctest in folder $1 with the rest as its arguments. A log that keeps only
# the head and the tail of this script's output would lose what a failed test
# printed among hundreds of lines, so on failure the last lines of each failed
# test's output are printed again at the end.
testar() {
  local pasta=$1
  shift
  (cd "$pasta" && ctest "$@") && return
  echo "== saida dos testes que falharam ($pasta) =="
  awk '/^[0-9]+\/[0-9]+ Testing: /{n = 0; nome = $3}
       {linha[n++ % 80] = $0}
       /^Test Failed\./{print "--- " nome; for (i = (n > 80 ? n - 80 : 0); i < n; i++) print linha[i % 80]}' \
    "$pasta/Testing/Temporary/LastTest.log"
  return 1
}

echo "== testes =="
testar build --output-on-failure -j2 --timeout 300

# OpenCV, FFmpeg and Qt are not instrumented: the suppression files name only
# what happens inside them.
supressoes=$raiz/tests/sanitizers

# The library's own callers (C, Python, the load test) run on the normal build:
# its helper process does not start from an instrumented library, so under
# ASan only its in-process path is checked.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined >/dev/null
cmake --build build-asan
ASAN_OPTIONS=fast_unwind_on_malloc=0:detect_leaks=1 \
LSAN_OPTIONS=suppressions=$supressoes/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  testar build-asan --output-on-failure -j2 --timeout 300 -LE "longo|python|fuzz" -E "^tavorin_(chamador|chamador_sigchld_ignorado|carga|python)$"

echo "== ThreadSanitizer =="
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread >/dev/null
cmake --build build-tsan
TSAN_OPTIONS="suppressions=$supressoes/tsan.supp halt_on_error=1 exitcode=66" \
  testar build-tsan --output-on-failure -j2 --timeout 300 -R "Gravacao|FalhaNumaCamera|CameraContinua|Tentativas|CaminhoYuv|JanelaDePrevia|Geometria|MontarCaminho|Retencao\.|Catalogo\.|PorEspaco|Faxina|Supervisao|ServicoContinuo\.(Sigterm|Reinicio|CamerasDeTamanhos)|Configuracao\.DuasCameras|ServidorWeb\.(Cameras|PedidosRuins|AoVivo|DiasSem)|Foto\.|PorCopia|Exportacao\."
