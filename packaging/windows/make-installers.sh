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
stage=$(mktemp -d)
trap 'rm -rf "$log" "$stage"' EXIT
# The binaries go in stripped, as the archives have them, stamped with the
# commit's time so that the same tree makes the same installers; a slot's
# file is staged only when its build tree has it.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)}
stage_bin() {
  local from=$1 to=$2 strip=$3 f
  mkdir -p "$to"
  for f in orvan.dll QelTwnPa.exe orvan-rdp.dll orvan.ds; do
    [ -f "$from/$f" ] && "$strip" -o "$to/$f" "$from/$f"
  done
  [ -f "$from/orvan.mof" ] && cp "$from/orvan.mof" "$to/"
  return 0
}
stage_bin "$win32_bin" "$stage/win32" i686-w64-mingw32-strip
stage_bin "$win64_bin" "$stage/win64" x86_64-w64-mingw32-strip
# The proxy's settings for Windows: the scanners of the installed TWAIN
# source manager (SANE is a Linux back-end).
sed 's/^sources = sane$/sources = twain/' "$source_dir/packaging/QelTwnPa.conf" >"$stage/QelTwnPa.conf"
grep -qx 'sources = twain' "$stage/QelTwnPa.conf" || { echo "make-installers: packaging/QelTwnPa.conf has no 'sources = sane' line"; exit 1; }
for kind in server client; do
  makensis -V2 -DVERSION="$version" -DWIN32_BIN="$stage/win32" -DWIN64_BIN="$stage/win64" -DPROXY_SETTINGS="$stage/QelTwnPa.conf" \
    -DSOURCE="$source_dir" -DOUTDIR="$out" "$here/orvan-$kind.nsi" >"$log" 2>&1 \
    || { cat "$log"; echo "make-installers: makensis failed for the $kind installer"; exit 1; }
  grep -o 'slot empty: [^(]*' "$log" | sed "s|^|make-installers: $kind: |" | sort -u >&2 || true
  (cd "$out" && sha256sum "orvan-$kind-$version-setup.exe" >"orvan-$kind-$version-setup.exe.sha256")
  echo "$out/orvan-$kind-$version-setup.exe"
done
