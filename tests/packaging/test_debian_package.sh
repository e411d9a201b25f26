#!/usr/bin/env bash
# The client's Debian package on this system, as CI runs it (root):
# lintian, dpkg -i, the installed pieces where FreeRDP and the driver look
# for them, dpkg -r keeping the settings, dpkg --purge leaving nothing.
#   test_debian_package.sh <package.deb> [<bin folder with orvan-rdp-test-server>]
# The package is installed into the real system for as short a time as the
# checks take, and purged on every way out.
set -euo pipefail
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
test_bin=${2:-}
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
# One scan over a real RDP connection: the system's xfreerdp loads the
# installed plug-in for /vc:orvan with the installed settings (access = ask,
# answered by a stand-in dialog), the plug-in the installed driver, the driver
# the proxy through /usr/bin. The proxy serves the virtual scanner from the
# server's settings file; logs go to the work folder, not beside the settings.
rdp_session() {
  local work
  work=$(mktemp -d)
  mkdir -p "$work/dialog"
  printf '#!/bin/sh\nexit 0\n' >"$work/dialog/zenity"
  chmod +x "$work/dialog/zenity"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
    -subj /CN=127.0.0.1 >/dev/null 2>&1 || { fail "cannot make the test certificate"; return; }
  "$test_bin/orvan-rdp-test-server" --port-file "$work/port" --cert "$work/cert.pem" --key "$work/key.pem" \
    --out "$work/out" --timeout 60 --dpi 100 >"$work/server.log" 2>&1 &
  local server=$! i=0
  while [ ! -f "$work/port" ] && [ $i -lt 100 ] && kill -0 $server 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
  if [ ! -f "$work/port" ]; then
    wait $server || true
    fail "the RDP test server did not start: $(tail -5 "$work/server.log")"
    rm -rf "$work"
    return
  fi
  env ORVAN_PROXY_CONFIG="$work/out/QelTwnPa.conf" ORVAN_PROXY_LOG="$work/proxy.log" ORVAN_RDP_LOG="$work/plugin.log" \
    PATH="$work/dialog:/usr/bin:/bin" timeout 120 xvfb-run -a /usr/bin/xfreerdp /v:127.0.0.1:"$(cat "$work/port")" \
    /u:orvan /p:orvan /cert-ignore /sec:tls /vc:orvan /log-level:ERROR >"$work/client.log" 2>&1 &
  local client=$! rc=0
  wait $server || rc=$?
  i=0
  while kill -0 $client 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  kill $client 2>/dev/null || true
  wait $client 2>/dev/null || true
  if [ "$rc" = 0 ] && grep -q "every page arrived intact" "$work/server.log" \
    && grep -q "driver $lib/liborvan.so loaded" "$work/plugin.log"; then
    echo "debian: xfreerdp /vc:orvan scanned through the installed plug-in, driver and proxy"
  else
    fail "xfreerdp /vc:orvan: the server ended with $rc"
    for f in server.log client.log plugin.log proxy.log; do echo "--- $f"; tail -20 "$work/$f" 2>/dev/null; done
  fi
  rm -rf "$work"
}
if [ ! -f "$addins/liborvan-client.so" ]; then
  left "the FreeRDP plug-in is not built yet: the package holds none, and xfreerdp /vc:orvan is not tried"
elif [ -z "$test_bin" ] || [ ! -x "$test_bin/orvan-rdp-test-server" ]; then
  left "no orvan-rdp-test-server given: xfreerdp /vc:orvan is not tried"
elif ! command -v xvfb-run >/dev/null || ! command -v openssl >/dev/null || [ ! -x /usr/bin/xfreerdp ]; then
  left "xfreerdp, xvfb-run or openssl is not installed: xfreerdp /vc:orvan is not tried"
else
  echo "== debian: xfreerdp /vc:orvan with the installed package"
  rdp_session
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
