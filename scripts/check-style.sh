#!/usr/bin/env bash
# Checks the code style: clang-format (no changes needed) and clang-tidy.
#   scripts/check-style.sh            # every file
#   CHANGED=1 scripts/check-style.sh  # only the files changed since main
#   FIX=1 scripts/check-style.sh      # rewrite the files with clang-format instead
#   ANALYZE=1 scripts/check-style.sh  # also the static analyzer on every file
# clang-tidy runs on all cores (run-clang-tidy -j). The static analyzer
# (clang-analyzer-*) takes minutes on the Beast templates alone, so a full run
# leaves it to the changed files (CHANGED=1) unless ANALYZE=1.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${CHANGED:-0}" = 1 ]; then
  base=$(git merge-base HEAD "${BASE:-main}")
  mapfile -t changed < <({ git diff --name-only --diff-filter=d "$base"; git ls-files --others --exclude-standard; } | sort -u)
else
  mapfile -t changed < <(git ls-files)
fi
files=() sources=()
for f in "${changed[@]}"; do
  case "$f" in
    src/*.cpp | src/*.h | tests/*.cpp | tests/*.h | bench/*.cpp) files+=("$f") ;;
  esac
  case "$f" in src/*.cpp) sources+=("$f") ;; esac
done
if ((${#files[@]} == 0)); then
  echo "style: nothing to check"
  exit 0
fi

if [ "${FIX:-0}" = 1 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run --Werror "${files[@]}"

bash scripts/check-layers.sh
((${#sources[@]})) || { echo "style: clean"; exit 0; }
cmake -S . -B build -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# run-clang-tidy takes regular expressions; the paths are anchored and escaped.
regex=()
for s in "${sources[@]}"; do regex+=("$PWD/$(sed 's/[.+]/\\&/g' <<<"$s")\$"); done
checks=()
[ "${CHANGED:-0}" = 1 ] || [ "${ANALYZE:-0}" = 1 ] || checks=(-checks=-clang-analyzer-*)
rc=0
out=$(run-clang-tidy -quiet -p build -j "$(nproc)" "${checks[@]}" "${regex[@]}" 2>&1) || rc=$?
grep -v -E 'warnings? generated|^clang-tidy|^Suppressed|^Use -header-filter|^Running clang-tidy|^$' <<<"$out" || true
[ "$rc" = 0 ] || { echo "style: clang-tidy found problems" >&2; exit 1; }
echo "style: clean"
