#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds Zelvio, checks the style
# (normal build only) and runs every test.
#   scripts/test.sh                   # normal build in build/
#   SANITIZE=address scripts/test.sh  # address + undefined behaviour, in build-asan/
#   SANITIZE=thread scripts/test.sh   # thread sanitizer, in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then bash scripts/setup.sh; fi
bash scripts/test-deps.sh

case "${SANITIZE:-}" in
  "") dir=build ;;
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "SANITIZE must be address or thread" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVIO_SANITIZE="${SANITIZE:-}" >/dev/null
cmake --build "$dir" -j"$(nproc)"

# The style check (clang-format, the layers, clang-tidy) with the normal
# build; the layer check's own test and the link probe run below as tests.
if [ -z "${SANITIZE:-}" ]; then bash scripts/check-style.sh; fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export NO_AT_BRIDGE=1
# Tests never reach the machine's own printers.
unset PRINTER LPDEST

cd "$dir"
ctest --output-on-failure -j"${TEST_JOBS:-2}" "$@"
