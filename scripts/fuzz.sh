#!/usr/bin/env bash
# Fuzzes with libFuzzer for the given number of seconds (default 120):
#   scripts/fuzz.sh [seconds] [package|wpdf|wtxt]
# package (the default): the print job package and group parsers; wpdf: the
# readers of PDF job files with print options (trailer, options, page range);
# wtxt: the readers and the layout of laid-out text files.
# Configures build-fuzz with clang and ZELVIO_FUZZ=ON, builds the fuzzer,
# writes a seed corpus and runs. Findings (crash-*, leak-*, timeout-*) land in
# build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
which=${2:-package}
case $which in
  package|wpdf|wtxt) ;;
  *) echo "unknown fuzzer: $which (package, wpdf, wtxt)" >&2; exit 2 ;;
esac

# clang and its libFuzzer runtime.
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  apt-get install -y --no-install-recommends clang
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVIO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${which}_fuzzer"

if [ "$which" = package ]; then
  seeds=build-fuzz/seeds corpus=build-fuzz/corpus
  python3 fuzz/make_corpus.py "$seeds"
else
  seeds=build-fuzz/seeds-$which corpus=build-fuzz/corpus-$which
  python3 fuzz/make_corpus.py "$seeds" "$which"
fi
mkdir -p "$corpus" build-fuzz/findings
"build-fuzz/fuzz/${which}_fuzzer" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/findings/ "$corpus" "$seeds"
