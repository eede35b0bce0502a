#!/usr/bin/env bash
# Checks the code style: clang-format (no changes needed) and clang-tidy.
# FIX=1 scripts/check-style.sh rewrites the files with clang-format instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')
if [ "${FIX:-0}" = 1 ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
cmake -S . -B build -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t sources < <(git ls-files 'src/*.cpp')
rc=0
out=$(clang-tidy -p build --quiet "${sources[@]}" 2>&1) || rc=$?
grep -v 'warnings generated' <<<"$out" || true
[ "$rc" = 0 ] || { echo "style: clang-tidy found problems" >&2; exit 1; }
echo "style: clean"
