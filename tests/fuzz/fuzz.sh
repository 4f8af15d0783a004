#!/usr/bin/env bash
# Builds the fuzzer of the request instants with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer into a scratch folder and
# runs it for SECONDS from the seeds in corpus_instantes/ (left as they are).
#   fuzz.sh SECONDS
# Exits 77 when there is no clang++, non-zero on a crash; the crashing input is
# then kept in the scratch folder, which the output names.
set -euo pipefail
segundos=${1:?uso: $0 SEGUNDOS}
cd "$(dirname "$0")"
raiz=../..

if ! command -v clang++ >/dev/null; then
  echo "sem clang++: fuzzer nao executado"
  exit 77
fi

pasta=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_instantes.XXXXXX")
mkdir "$pasta/corpus"
clang++ -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -std=c++20 -g -O1 \
  -I "$raiz/Servico" fuzz_instantes.cpp "$raiz/Servico/Instantes.cpp" -o "$pasta/fuzz_instantes"

status=0
# libFuzzer's own exit code on a crash is 77, the code for "skipped" here.
"$pasta/fuzz_instantes" -max_total_time="$segundos" -timeout=5 -error_exitcode=1 -timeout_exitcode=2 \
  -print_final_stats=1 -artifact_prefix="$pasta/" "$pasta/corpus" corpus_instantes || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzzer falhou ($status); entrada e programa em $pasta" >&2
  exit "$status"
fi
rm -rf "$pasta"
