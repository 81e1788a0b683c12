#!/usr/bin/env bash
# Installs the Debian packages in scripts/packages.txt that are missing. A
# line "PACKAGE:COMMAND" counts as present when COMMAND is on the PATH, as
# when Node.js with its own npm came from elsewhere.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
while IFS=: read -r pkg command; do
  [ -z "$pkg" ] && continue
  [ -n "$command" ] && command -v "$command" >/dev/null 2>&1 && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < "$here/packages.txt"
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
