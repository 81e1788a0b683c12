#!/usr/bin/env bash
# The main job: builds everything and serves the invoking user's background
# tasks, from the default task store, over HTTP with the web task panel.
# The build shows as one line of progress (its whole output goes to
# build/run-build.log); the address to open comes last, set apart. Ctrl-C
# stops the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
log="$root/build/run-build.log"
mkdir -p "$root/build"
: > "$log"

# One line, rewritten in place on a terminal; plain lines elsewhere.
progress() {
  if [ -t 1 ]; then
    local width=${COLUMNS:-$(tput cols 2>/dev/null || echo 80)}
    printf '\r\033[K%s' "${1:0:$((width - 1))}"
  fi
}

fail() {
  if [ -t 1 ]; then printf '\r\033[K'; fi
  echo "$1 failed; the last lines of $log:" >&2
  tail -n 25 "$log" >&2
  echo "(the whole output is in $log)" >&2
  exit 1
}

echo "Building (the whole output goes to $log)"
progress "Checking the Debian packages..."
"$root/scripts/deps.sh" >> "$log" 2>&1 || fail "Installing the packages"
# cmake's "[ 42%] Building CXX object ..." lines drive the progress line.
"$root/scripts/build.sh" "$root/build" 2>&1 | tee -a "$log" | while IFS= read -r line; do
  case "$line" in
    "["*"%]"*) progress "Building ${line:1:4} ${line#*] }" ;;
  esac
done || fail "The build"
if [ -t 1 ]; then printf '\r\033[K'; fi
echo "Built."

# The server prints the address first: it is shown set apart, then the
# server's own lines follow.
"$root/build/bin/torq-webapi" serve --user "$(id -un)" "$@" | {
  IFS= read -r address || exit 1
  printf '\n  Open this address in a browser on this machine:\n\n      %s\n\n  Ctrl-C stops the server.\n\n' "$address"
  cat
}
