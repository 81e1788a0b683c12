#!/bin/sh
# Runs panel_test.mjs from the build's browser folder, installing the pinned
# playwright-core there first when it is missing.
set -eu
command -v node >/dev/null 2>&1 || { echo "panel_test: node is missing; skipped"; exit 77; }
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
exec node panel_test.mjs
