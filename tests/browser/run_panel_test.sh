#!/bin/sh
# run_panel_test.sh [SCRIPT]: runs SCRIPT (panel_test.mjs by default) from
# the build's browser folder, installing the pinned playwright-core there
# first when it is missing; under $TORQ_LOGIN_FIXTURE when that is set.
set -eu
command -v node >/dev/null 2>&1 || { echo "panel_test: node is missing; skipped"; exit 77; }
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  npm ci --no-audit --no-fund
fi
exec ${TORQ_LOGIN_FIXTURE:+"$TORQ_LOGIN_FIXTURE"} "$(command -v node)" "${1:-panel_test.mjs}"
