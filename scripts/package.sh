#!/usr/bin/env bash
# package.sh [OUT_DIR]: builds the Debian package torq-webapi from this tree
# with dpkg-buildpackage (debhelper). The tree's files are copied to
# OUT_DIR/src and built there, so the tree itself stays clean; the .deb
# lands in OUT_DIR (default build-deb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build-deb}" && cd "${1:-$root/build-deb}" && pwd)
"$root/scripts/deps.sh"
rm -rf "$out/src" "$out"/torq-webapi_* "$out"/torq-webapi-dbgsym_*
mkdir "$out/src"
# The tree's own files: git's list where there is one, else all but the
# build directories.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    (cd "$root" && xargs -0 tar --create --no-recursion --ignore-failed-read --file -) |
    tar --extract --directory "$out/src" --file -
else
  tar --create --directory "$root" --exclude='./build*' --exclude=./node_modules --exclude="./${out#"$root"/}" \
    --file - . | tar --extract --directory "$out/src" --file -
fi
cd "$out/src"
DEB_BUILD_OPTIONS="parallel=${TORQ_PACKAGE_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage --build=binary --no-sign
ls "$out"/torq-webapi_*.deb
