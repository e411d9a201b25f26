#!/usr/bin/env bash
# The client's Debian package on this system, as CI runs it (root):
# lintian, dpkg -i, the installed pieces where FreeRDP and the driver look
# for them, dpkg -r keeping the settings, dpkg --purge leaving nothing.
#   test_debian_package.sh <package.deb>
# The package is installed into the real system for as short a time as the
# checks take, and purged on every way out.
set -euo pipefail
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
left() { echo "left: $*"; }

(cd "$(dirname "$deb")" && sha256sum -c --quiet "$(basename "$deb").sha256") || fail "$(basename "$deb") does not match its .sha256"
echo "== debian: lintian"
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian reports an error"
grep -v 'running with root privileges' <<<"$lintian_out" || true

if [ "$(id -u)" -ne 0 ]; then
  left "dpkg -i and --purge need root (CI runs as root); not run"
  exit $((failures > 0))
fi
package=$(dpkg-deb -f "$deb" Package)
arch=$(dpkg-deb -f "$deb" Architecture)
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH)
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
  echo "debian: $package is installed on this system already; not touched, not tested"
  exit 1
fi
# Every path the package brings: none of its files may be there before, and
# none of it (its folders that were not there before included) after purging.
mapfile -t paths < <(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\.||' | grep -v '^/$' | sed 's|/$||')
owned=()
for p in "${paths[@]}"; do
  if [ -d "$p" ] && [ ! -L "$p" ]; then continue; fi
  if [ -e "$p" ] || [ -L "$p" ]; then
    echo "debian: $p exists on this system already; the package is not installed over it"
    exit 1
  fi
  owned+=("$p")
done

# dpkg takes a lock that another program's apt-get may hold for a while.
dpkg_locked() {
  local i out
  for i in $(seq 1 24); do
    if out=$(dpkg "$@" 2>&1); then return 0; fi
    grep -q 'lock' <<<"$out" || { echo "$out"; return 1; }
    sleep 5
  done
  echo "$out"
  return 1
}
purge() { dpkg_locked --purge "$package" >/dev/null || echo "debian: dpkg --purge $package failed"; }
trap purge EXIT

echo "== debian: dpkg -i $(basename "$deb")"
dpkg_locked -i "$deb" || fail "dpkg -i failed"
lib=/usr/lib/$triplet/orvan
addins=/usr/lib/$triplet/freerdp2
for f in "$lib/liborvan.so" "$lib/QelTwnPa.exe" /etc/orvan/QelTwnPa.conf /etc/orvan/orvan-rdp.conf; do
  [ -f "$f" ] || fail "$f not installed"
done
# The driver starts the proxy from its host's folder; the proxy reads its
# settings beside its own resolved path; the plug-in reads its own beside it.
[ "$(readlink -f /usr/bin/QelTwnPa.exe)" = "$lib/QelTwnPa.exe" ] || fail "/usr/bin/QelTwnPa.exe does not lead to the proxy"
[ "$(readlink -f "$lib/QelTwnPa.conf")" = /etc/orvan/QelTwnPa.conf ] || fail "the proxy's settings do not lead to /etc/orvan"
[ "$(readlink -f "$addins/orvan-rdp.conf")" = /etc/orvan/orvan-rdp.conf ] || fail "the plug-in's settings do not lead to /etc/orvan"
grep -qx "driver = $lib/liborvan.so" /etc/orvan/orvan-rdp.conf || fail "orvan-rdp.conf does not name the installed driver"
version=$(dpkg-deb -f "$deb" Version)
[ "$(/usr/bin/QelTwnPa.exe --version)" = "QelTwnPa.exe ${version%-*}" ] || fail "the installed proxy does not run: $(/usr/bin/QelTwnPa.exe --version 2>&1)"
conffiles=$(dpkg-query -W -f='${Conffiles}' "$package" | awk '{print $1}' | sort | tr '\n' ' ')
[ "$conffiles" = "/etc/orvan/QelTwnPa.conf /etc/orvan/orvan-rdp.conf " ] || fail "conffiles are: $conffiles"
if [ -f "$addins/liborvan-client.so" ]; then
  left "xfreerdp /vc:orvan against the plug-in's test server (not on this branch yet)"
else
  left "the FreeRDP plug-in is not built yet: the package holds none, and xfreerdp /vc:orvan is not tried"
fi

echo "== debian: dpkg -r keeps the settings, dpkg --purge removes everything"
echo "# edited" >>/etc/orvan/QelTwnPa.conf
dpkg_locked -r "$package" >/dev/null || fail "dpkg -r failed"
[ -f /etc/orvan/QelTwnPa.conf ] || fail "dpkg -r removed the edited settings"
[ -e "$lib/QelTwnPa.exe" ] && fail "dpkg -r left the proxy"
dpkg_locked --purge "$package" >/dev/null || fail "dpkg --purge failed"
trap - EXIT
for p in "${owned[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then fail "$p left after purging"; fi
done
[ -e /etc/orvan ] && fail "/etc/orvan left after purging"
dpkg-query -W "$package" >/dev/null 2>&1 && fail "dpkg still knows $package"

[ "$failures" = 0 ] || { echo "debian: $failures failures"; exit 1; }
echo "debian: every check passed"
