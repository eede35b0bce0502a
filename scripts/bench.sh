#!/usr/bin/env bash
# Builds and runs the WebSocket server benchmark: the server under test on
# CPU 0, the measuring client on CPU 1 (each pinned with taskset).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target ws_bench
exec taskset -c 1 build/bench/ws_bench --server-cpu 0
