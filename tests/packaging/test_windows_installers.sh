#!/usr/bin/env bash
# The two Windows installers under wine, each in a fresh prefix of its own:
# silent install, the files and registry entries they should make, the
# installed pieces used, silent uninstall, and nothing of orvan left.
#   test_windows_installers.sh <installers folder> <win32 bin> <win64 bin>
set -euo pipefail
installers=$(cd "$1" && pwd)
win32_bin=$(cd "$2" && pwd)
win64_bin=$(cd "$3" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(orvan VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Debian keeps the 64-bit loader out of PATH.
wine64=/usr/lib/wine/wine64
[ -x "$wine64" ] || wine64=$(command -v wine64 || command -v wine)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
left() { echo "left: $*"; }

prefixes=()
cleanup() {
  local p
  for p in "${prefixes[@]}"; do
    WINEPREFIX=$p wineserver -k >/dev/null 2>&1 || true
    rm -rf "$p"
  done
}
trap cleanup EXIT

# A fresh prefix of the given width, made the current one.
new_prefix() {
  WINEPREFIX=$(mktemp -d "$root/build/wineprefix-installers.XXXXXX")
  export WINEPREFIX
  prefixes+=("$WINEPREFIX")
  WINEARCH=$1 wineboot -i >/dev/null 2>&1 || true
  reg_view=
  [ "$1" = win64 ] && reg_view=/reg:64
  wineserver -w
  drive=$WINEPREFIX/drive_c
}

# The value of a registry entry as reg.exe reads it, in the view 64-bit
# programs see on a 64-bit system; empty when it is not there.
reg_value() {
  wine reg query "$1" /v "$2" $reg_view 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^  */, ""); print }'
}

# "i386" or "amd64": the machine field of a PE file's header.
pe_machine() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read(4096)
at = struct.unpack_from('<I', data, 0x3c)[0]
assert data[at:at + 4] == b'PE\0\0', 'not a PE file'
print({0x14c: 'i386', 0x8664: 'amd64'}.get(struct.unpack_from('<H', data, at + 4)[0], 'other'))
PY
}

# The installer's VERSIONINFO: the fixed file version and the version and
# file name strings.
check_version_info() {
  local file=$1 name
  name=$(basename "$file")
  python3 - "$file" "$version" "$name" <<'PY' || fail "$name: VERSIONINFO does not carry $version and its name"
import struct, sys
data = open(sys.argv[1], 'rb').read()
version, name = sys.argv[2], sys.argv[3]
at = data.find(struct.pack('<I', 0xFEEF04BD))
assert at > 0, 'no VS_FIXEDFILEINFO'
ms, ls = struct.unpack_from('<II', data, at + 8)
fixed = '%d.%d.%d.%d' % (ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff)
assert fixed == version + '.0', 'file version ' + fixed
def has(key, value):
    return (key + '\0').encode('utf-16-le') in data and (value + '\0').encode('utf-16-le') in data
assert has('FileVersion', version) and has('ProductVersion', version), 'version strings'
assert has('OriginalFilename', name), 'OriginalFilename'
PY
}

check_installer_file() {
  local file=$installers/orvan-$1-$version-setup.exe
  [ -f "$file" ] || { fail "no $file"; return 1; }
  (cd "$installers" && sha256sum -c --quiet "$(basename "$file").sha256") || fail "$(basename "$file") does not match its .sha256"
  check_version_info "$file"
}

# The time stamp in a PE file's header.
pe_time() {
  python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(4096); at = struct.unpack_from("<I", d, 0x3c)[0]; print(struct.unpack_from("<I", d, at + 8)[0])' "$1"
}

# An installed binary is the built one, stripped as the installers strip it
# (with the installed file's time stamp).
expect_built() {
  local built=$1 installed=$2 what=$3 strip=i686-w64-mingw32-strip copy
  [ "$(pe_machine "$built")" = amd64 ] && strip=x86_64-w64-mingw32-strip
  copy=$(mktemp)
  [ -f "$installed" ] || { fail "$what: $installed not installed"; return; }
  SOURCE_DATE_EPOCH=$(pe_time "$installed") "$strip" -o "$copy" "$built"
  cmp -s "$copy" "$installed" || fail "$what: $installed is not the built $(basename "$built")"
  rm -f "$copy"
}
expect_file() { [ -f "$1" ] || fail "$2: $1 not installed"; }
expect_machine() {
  local m
  [ -f "$1" ] || return 0
  m=$(pe_machine "$1")
  [ "$m" = "$2" ] || fail "$1 is $m, the client is $2"
}

# Runs an uninstaller silently and waits for it: it copies itself away and
# starts the copy, so the prefix's last process is the one to wait for.
uninstall() {
  wine "$1" /S || fail "$1 /S failed"
  wineserver -w
}

# Nothing named for orvan in the prefix's files or registry.
expect_nothing_left() {
  local what=$1 files entries
  files=$(find "$drive" -iname '*orvan*' -o -iname '*qeltwnpa*')
  [ -z "$files" ] || fail "$what: files left after uninstalling: $files"
  wineserver -w
  entries=$(grep -i -h -B3 'orvan\|qeltwnpa' "$WINEPREFIX"/*.reg || true)
  [ -z "$entries" ] || fail "$what: registry entries left after uninstalling:"$'\n'"$entries"
}

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
addin_key='Software\Microsoft\Terminal Server Client\Default\AddIns\orvan'

# A scan through the installed data source of one width, by
# installed_source_scan.exe of that width: wine's source manager loads only
# twain_32\sane.ds and twain_32\gphoto2.ds (twain_64\ for 64 bits), so a link
# in place of wine's gphoto2.ds leads it to the installed file; wine's own
# is put back after. The channel goes through the data-source tests'
# wtsapi32.dll to an orvan-sim --bridge of the build (driver and proxy).
source_scan() {
  local width=$1 bin=$2 dir=$drive/scan launcher=wine
  [ "$width" = 64 ] && launcher=$wine64
  if [ ! -f "$bin/installed_source_scan.exe" ] || [ ! -f "$bin/../ds-tests/wtsapi32.dll" ]; then
    left "installed_source_scan.exe or the tests' wtsapi32.dll is not built in $bin: no scan through the installed $width-bit source"
    return
  fi
  mkdir -p "$dir"
  cp "$bin/installed_source_scan.exe" "$bin/../ds-tests/wtsapi32.dll" "$dir/"
  local wines=$drive/windows/twain_$width/gphoto2.ds
  [ -f "$wines" ] && mv "$wines" "$dir/wines-gphoto2.ds"
  ln -s "$drive/windows/twain_$width/orvan/orvan.ds" "$wines"
  printf 'log = C:\\scan\\orvan.ds.log\n' >"$dir/orvan.ds.conf"
  wine "$win32_bin/orvan-sim.exe" --bridge --quiet --out 'C:\scan\out' --bridge-port-file 'C:\scan\port' \
    >"$dir/bridge.log" 2>&1 &
  local bridge=$! i=0 out
  while [ ! -s "$dir/port" ] && [ $i -lt 300 ] && kill -0 $bridge 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
  if [ ! -s "$dir/port" ]; then
    fail "server: orvan-sim --bridge did not listen: $(tail -5 "$dir/bridge.log")"
  elif out=$(ORVAN_DS_BRIDGE_PORT=$(tr -d '\r\n ' <"$dir/port") ORVAN_DS_CONFIG='C:\scan\orvan.ds.conf' \
      WINEDLLOVERRIDES="$WINEDLLOVERRIDES;wtsapi32,gphoto2.ds=n" "$launcher" 'C:\scan\installed_source_scan.exe' 2>&1); then
    echo "installers: server ($width-bit source): $(tr -d '\r' <<<"$out")"
  else
    fail "server: no scan through the installed $width-bit orvan.ds: $out"$'\n'"$(tail -20 "$dir/orvan.ds.log" 2>/dev/null)"
  fi
  kill $bridge 2>/dev/null || true
  wait $bridge 2>/dev/null || true
  wineserver -w
  rm -f "$wines"
  [ -f "$dir/wines-gphoto2.ds" ] && mv "$dir/wines-gphoto2.ds" "$wines"
  rm -rf "$dir"
}

# --- server: the data sources of the system's widths
server_test() {
  local arch=$1 widths=$2
  echo "== installers: server, $arch prefix"
  new_prefix "$arch"
  wine "$installers/orvan-server-$version-setup.exe" /S || fail "server installer /S failed"
  wineserver -w
  local width bin
  for width in 32 64; do
    bin=$win32_bin
    [ $width = 64 ] && bin=$win64_bin
    if [[ " $widths " == *" $width "* ]]; then
      expect_file "$drive/windows/twain_$width/orvan/orvan.ds.conf" "server ($arch)"
    fi
    if [[ " $widths " != *" $width "* ]]; then
      [ ! -e "$drive/windows/twain_$width/orvan" ] || fail "server ($arch): twain_$width/orvan made on a system without $width-bit programs"
    elif [ -f "$bin/orvan.ds" ]; then
      expect_file "$drive/windows/twain_$width/orvan/orvan.ds" "server ($arch)"
      expect_machine "$drive/windows/twain_$width/orvan/orvan.ds" "$([ $width = 64 ] && echo amd64 || echo i386)"
      expect_built "$bin/orvan.ds" "$drive/windows/twain_$width/orvan/orvan.ds" "server ($arch)"
    else
      left "the $width-bit orvan.ds is not built yet: the server installer holds no data source of that width"
    fi
  done
  local dir="$drive/Program Files/orvan server"
  expect_file "$dir/uninstall.exe" "server ($arch)"
  [ "$(reg_value "$uninstall_key\\orvan-server" DisplayVersion)" = "$version" ] || fail "server ($arch): no Programs and Features entry of $version"
  [ "$(reg_value "$uninstall_key\\orvan-server" QuietUninstallString)" = '"C:\Program Files\orvan server\uninstall.exe" /S' ] \
    || fail "server ($arch): QuietUninstallString is $(reg_value "$uninstall_key\\orvan-server" QuietUninstallString)"
  for width in $widths; do
    bin=$win32_bin
    [ $width = 64 ] && bin=$win64_bin
    [ -f "$bin/orvan.ds" ] && source_scan "$width" "$bin"
  done
  uninstall "$dir/uninstall.exe"
  expect_nothing_left "server ($arch)"
}
check_installer_file server
server_test win64 "32 64"
server_test win32 "32"

# --- client, both widths: the files of the client's bitness
client_test() {
  local arch=$1 machine=$2 bin=$3 scope=$4 sysdir=$5
  echo "== installers: client, $arch prefix, registered for $scope"
  new_prefix "$arch"
  local flag=/AllUsers hive=HKLM
  [ "$scope" = user ] && flag=/CurrentUser hive=HKCU
  wine "$installers/orvan-client-$version-setup.exe" /S $flag || fail "client installer /S $flag failed"
  wineserver -w
  local dir="$drive/Program Files/orvan"
  local f
  for f in orvan.dll orvan.mof orvan-rdp.conf README.md uninstall.exe; do expect_file "$dir/$f" "client ($arch)"; done
  for f in QelTwnPa.exe QelTwnPa.conf; do expect_file "$drive/windows/$sysdir/$f" "client ($arch)"; done
  grep -qx 'sources = twain' "$drive/windows/$sysdir/QelTwnPa.conf" || fail "client ($arch): the proxy's settings do not turn on the TWAIN back-end"
  expect_built "$bin/orvan.dll" "$dir/orvan.dll" "client ($arch)"
  expect_built "$bin/QelTwnPa.exe" "$drive/windows/$sysdir/QelTwnPa.exe" "client ($arch)"
  expect_machine "$dir/orvan.dll" "$machine"
  expect_machine "$drive/windows/$sysdir/QelTwnPa.exe" "$machine"
  if [ -f "$bin/orvan-rdp.dll" ]; then
    expect_file "$dir/orvan-rdp.dll" "client ($arch)"
    expect_built "$bin/orvan-rdp.dll" "$dir/orvan-rdp.dll" "client ($arch)"
    expect_machine "$dir/orvan-rdp.dll" "$machine"
  else
    left "orvan-rdp.dll ($machine) is not built yet: the client installer holds no plug-in of that width"
  fi
  local other=HKCU
  [ $hive = HKCU ] && other=HKLM
  [ "$(reg_value "$hive\\$addin_key" Name)" = 'C:\Program Files\orvan\orvan-rdp.dll' ] \
    || fail "client ($arch): $hive\\$addin_key Name is '$(reg_value "$hive\\$addin_key" Name)'"
  [ -z "$(reg_value "$other\\$addin_key" Name)" ] || fail "client ($arch): registered under $other too"
  [ "$(reg_value "$uninstall_key\\orvan-client" DisplayVersion)" = "$version" ] || fail "client ($arch): no Programs and Features entry of $version"
  plugin_session "$bin" "$sysdir" "$(reg_value "$hive\\$addin_key" Name)"
  uninstall "$dir/uninstall.exe"
  expect_nothing_left "client ($arch)"
}
# The stand-in for Remote Desktop Connection finds the plug-in in the
# registry as the real client does and scans a page through it, from the
# folder of mstsc.exe, so that the driver starts the installed proxy. The
# program's copy and its work folder go before the leftovers are looked for.
STAND_IN=installed_plugin_session.exe
plugin_session() {
  local bin=$1 sysdir=$2 plugin=$3
  if [ ! -f "$bin/orvan-rdp.dll" ]; then return; fi
  if [ ! -f "$bin/$STAND_IN" ]; then
    left "no $STAND_IN in $bin: the installed plug-in is not loaded by the stand-in for Remote Desktop Connection"
    return
  fi
  cp "$bin/$STAND_IN" "$drive/windows/$sysdir/$STAND_IN"
  mkdir -p "$drive/stand-in"
  local out
  # A 64-bit program from the 64-bit system folder: wine's 32-bit launcher
  # would look for it in the 32-bit one.
  local launcher=wine
  [ "$(pe_machine "$bin/$STAND_IN")" = amd64 ] && launcher=$wine64
  if out=$("$launcher" "C:\\windows\\system32\\$STAND_IN" 'C:\stand-in' 2>&1); then
    echo "installers: $(tr -d '\r' <<<"$out" | tr '\n' ' ')"
  else
    fail "the stand-in for Remote Desktop Connection with the installed plug-in $plugin: $out"$'\n'"$(tail -20 "$drive/stand-in/orvan-rdp.log" 2>/dev/null)"
  fi
  wineserver -w
  rm -rf "$drive/windows/$sysdir/$STAND_IN" "$drive/stand-in"
}

check_installer_file client
client_test win64 amd64 "$win64_bin" machine system32
client_test win64 amd64 "$win64_bin" user system32
client_test win32 i386 "$win32_bin" machine system32

[ "$failures" = 0 ] || { echo "installers: $failures failures"; exit 1; }
echo "installers: every check passed"
