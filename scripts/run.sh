#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds Zelvio and runs the service.
# Extra arguments go to the program (for example --debug).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/setup.sh; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zelvio
exec build/zelvio "$@"
