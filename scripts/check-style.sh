#!/usr/bin/env bash
# Checks the code style: clang-format (no changes needed) on every file, the
# layer check, and clang-tidy on the sources changed since the last release
# tag (v*; every source while there is none). Run by scripts/test.sh (CI).
#   scripts/check-style.sh            # as above
#   ALL=1 scripts/check-style.sh      # clang-tidy on every source
#   CHANGED=1 scripts/check-style.sh  # both only on the files changed since main
#   FIX=1 scripts/check-style.sh      # rewrite the files with clang-format instead
#   ANALYZE=1 scripts/check-style.sh  # also the static analyzer
# clang-format takes about a second for the whole tree; clang-tidy over
# every source about 3 minutes on 2 cores, hence the tag. The static analyzer
# (clang-analyzer-*) takes minutes on the Beast templates alone, so it runs
# only with CHANGED=1 or ANALYZE=1.
set -euo pipefail
cd "$(dirname "$0")/.."

# The files, and the sources clang-tidy reads.
listed() { { git ls-files; git ls-files --others --exclude-standard; } | sort -u; }
if [ "${CHANGED:-0}" = 1 ]; then
  base=$(git merge-base HEAD "${BASE:-main}")
  mapfile -t all < <({ git diff --name-only --diff-filter=d "$base"; git ls-files --others --exclude-standard; } | sort -u)
  tidy_all=("${all[@]}")
else
  mapfile -t all < <(listed)
  tag=$(git describe --tags --abbrev=0 --match 'v[0-9]*' 2>/dev/null || true)
  if [ "${ALL:-0}" = 1 ] || [ -z "$tag" ]; then
    tidy_all=("${all[@]}")
  else
    mapfile -t tidy_all < <({ git diff --name-only --diff-filter=d "$tag"; git ls-files --others --exclude-standard; } | sort -u)
  fi
fi
files=() sources=()
for f in "${all[@]}"; do
  [ -f "$f" ] || continue
  case "$f" in
    tests/layers/*) ;;  # the layer check's fixture trees
    src/*.cpp | src/*.h | tests/*.cpp | tests/*.h | bench/*.cpp | bench/*.h | fuzz/*.cpp | linkprobe/*.cpp)
      files+=("$f") ;;
  esac
done
for f in "${tidy_all[@]}"; do
  case "$f" in
    # clang cannot read qpdf 11.3's own JSON.hh as C++20 (a constexpr
    # vector of a class not yet complete); gcc, which builds it, can.
    src/platform/linux/pdf/QpdfPageCopier.cpp) ;;
    src/*.cpp) [ -f "$f" ] && sources+=("$f") ;;
  esac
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
echo "style: clang-format clean (${#files[@]} files)"

bash scripts/check-layers.sh
((${#sources[@]})) || { echo "style: clean"; exit 0; }
cmake -S . -B build -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# run-clang-tidy takes regular expressions; the paths are anchored and escaped.
regex=()
for s in "${sources[@]}"; do regex+=("$PWD/$(sed 's/[.+]/\\&/g' <<<"$s")\$"); done
checks=()
[ "${CHANGED:-0}" = 1 ] || [ "${ANALYZE:-0}" = 1 ] || checks=(-checks=-clang-analyzer-*)
echo "style: clang-tidy on ${#sources[@]} sources"
rc=0
# clang reads the build's compile commands without the options only gcc
# knows (the session units' -fno-var-tracking-assignments).
mkdir -p build/tidy
sed -e 's/ -fno-var-tracking-assignments//g' build/compile_commands.json >build/tidy/compile_commands.json
out=$(run-clang-tidy -quiet -p build/tidy -j "$(nproc)" "${checks[@]}" "${regex[@]}" 2>&1) || rc=$?
grep -v -E 'warnings? generated|^clang-tidy|^Suppressed|^Use -header-filter|^Running clang-tidy|^$' <<<"$out" || true
[ "$rc" = 0 ] || { echo "style: clang-tidy found problems" >&2; exit 1; }
echo "style: clean"
