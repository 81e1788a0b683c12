#!/usr/bin/env bash
# install-pam.sh [--force]: sets up the multi-user server (serve --login).
# Makes the system account torq-web, which its web front runs as, when it
# is missing, and installs the PAM service file of its logins as
# /etc/pam.d/torq-webapi. A file already there is kept, as an administrator
# may have changed it, unless --force is given. Without the file, PAM
# applies its "other" service: whatever rules that one holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=/etc/pam.d/torq-webapi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-pam.sh: run as root to write $target" >&2
  exit 1
fi
# No home, no login shell, no password: nothing runs as it but the front.
if ! getent passwd torq-web >/dev/null; then
  adduser --system --group --no-create-home --home /nonexistent --quiet torq-web
  echo "made the system account torq-web"
fi
if [ -e "$target" ] && [ "${1:-}" != "--force" ]; then
  echo "keeping $target (--force replaces it)"
  exit 0
fi
install -m 0644 -o root -g root "$root/login/pam/torq-webapi" "$target"
echo "installed $target"
