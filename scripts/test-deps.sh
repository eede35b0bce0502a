#!/usr/bin/env bash
# Installs the npm packages the tests drive (a WebSocket client nobody here
# wrote, and playwright-core for the browser tests) into tests/node_modules.
set -euo pipefail
cd "$(dirname "$0")/../tests"
if [ ! -d node_modules/ws ] || [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/typescript ]; then
  npm install --no-audit --no-fund --silent >/dev/null
fi
