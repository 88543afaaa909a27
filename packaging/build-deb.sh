#!/usr/bin/env bash
# Builds the Debian package in a clean copy of the source tree and checks it with lintian.
#   packaging/build-deb.sh OUTDIR [JOBS]
# The copy holds the files git knows (tracked, and new ones not ignored) as they are in the work
# tree, so no build directory, database or node_modules leaks into the package; packaging/debian
# becomes its debian/. The .deb lands in OUTDIR; lintian's output goes to OUTDIR/lintian.txt and
# to standard output, and an error or warning fails the build.
set -euo pipefail
out=$(realpath -m "${1:?usage: build-deb.sh OUTDIR [JOBS]}")
jobs=${2:-$(nproc)}
cd "$(dirname "$0")/.."

rm -rf "$out"
mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [[ -e "$f" ]] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$out/src"
cp -r packaging/debian "$out/src/debian"

cd "$out/src"
start=$(date +%s)
DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1 || {
  tail -50 "$out/build.log" >&2
  exit 1
}
echo "built $(cd "$out" && ls ./*.deb | tr '\n' ' ')in $(($(date +%s) - start)) s"

cd "$out"
set +e
lintian --info --display-info --fail-on error,warning ./vorlane_*.changes >lintian.txt 2>&1
rc=$?
set -e
cat lintian.txt
[[ $rc -eq 0 ]] || { echo "lintian reports problems (above)" >&2; exit 1; }
echo "lintian: clean"
