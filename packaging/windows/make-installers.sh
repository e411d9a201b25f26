#!/usr/bin/env bash
# Writes the two Windows installers and a .sha256 beside each:
#   make-installers.sh <win32 bin folder> <win64 bin folder> <output folder>
# The version is project()'s in CMakeLists.txt. makensis names every slot a
# build tree does not fill yet (a warning, the installer goes without it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
win32_bin=$(cd "$1" && pwd)
win64_bin=$(cd "$2" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)
version=$(sed -n 's/^project(orvan VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || { echo "make-installers: no version in CMakeLists.txt"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for kind in server client; do
  makensis -V2 -DVERSION="$version" -DWIN32_BIN="$win32_bin" -DWIN64_BIN="$win64_bin" \
    -DSOURCE="$source_dir" -DOUTDIR="$out" "$here/orvan-$kind.nsi" >"$log" 2>&1 \
    || { cat "$log"; echo "make-installers: makensis failed for the $kind installer"; exit 1; }
  grep -o 'slot empty: [^(]*' "$log" | sed "s|^|make-installers: $kind: |" | sort -u >&2 || true
  (cd "$out" && sha256sum "orvan-$kind-$version-setup.exe" >"orvan-$kind-$version-setup.exe.sha256")
  echo "$out/orvan-$kind-$version-setup.exe"
done
