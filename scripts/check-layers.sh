#!/usr/bin/env bash
# Fails when a file under src/ crosses a line the layout draws (includes,
# forward declarations, system headers, the platform guard; see
# ARCHITECTURE.md, "What the build checks"). Run by the build before the
# libraries compile, and by hand. The check itself: scripts/check-layers.py;
# its own test: tests/layers/run.py.
set -euo pipefail
exec python3 "$(dirname "$0")/check-layers.py" "$@"
