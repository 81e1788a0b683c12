#!/usr/bin/env bash
# The main job: builds everything and serves the invoking user's background
# tasks, from the default task store, over HTTP with the web task panel. It
# prints the address to open; Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/build/bin/torq-webapi" serve --user "$(id -un)" "$@"
