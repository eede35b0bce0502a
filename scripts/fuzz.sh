#!/usr/bin/env bash
# Fuzzes the print job package and group parsers with libFuzzer for the
# given number of seconds (default 120): configures build-fuzz with clang and
# ZELVIO_FUZZ=ON, builds the fuzzer, writes a seed corpus of valid packages
# and runs. Findings (crash-*, leak-*, timeout-*) land in build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}

# clang and its libFuzzer runtime.
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  apt-get install -y --no-install-recommends clang
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVIO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target package_fuzzer

python3 fuzz/make_corpus.py build-fuzz/seeds
mkdir -p build-fuzz/corpus build-fuzz/findings
build-fuzz/fuzz/package_fuzzer -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/findings/ build-fuzz/corpus build-fuzz/seeds
