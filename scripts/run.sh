#!/usr/bin/env bash
# The main job: builds everything and lists the invoking user's background
# tasks from the default task store through the host and the module.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/build/bin/torq-webapi" call --api TORQ.Brackenmoor.BackgroundTask --version 1 --method list
