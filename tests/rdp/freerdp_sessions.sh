#!/usr/bin/env bash
# Scan sessions over a real RDP connection on 127.0.0.1: the tests' RDP server
# (FreeRDP's server library, TLS with a certificate made here) and FreeRDP's
# own xfreerdp under Xvfb with the plug-in, proxies and driver. Each case is
# one connection: pages checked pixel for pixel by the server (against the
# regenerated page, or scanimage's for SANE), the access setting's answers,
# and a connection cut in the middle of a page.
#   freerdp_sessions.sh <bin folder> <work folder> [case ...]
#   freerdp_sessions.sh <bin folder> <work folder> --demo [orvan-sim scan options]
#     one session, its transcript shown (./run demo --rdp)
#   freerdp_sessions.sh <bin folder> <work folder> --chain <win32 build folder> [case ...]
#     the whole chain: an application under wine -> orvan.ds -> the tests'
#     wtsapi32.dll -> the tests' RDP server -> RDP -> xfreerdp with the
#     plug-in -> the driver -> a proxy; the page the application saves is
#     checked pixel for pixel: the project's orvan-scan-app against the
#     virtual scanner's page, orvan-chain-scan-app's pages from SANE's test
#     backend (native and memory) against scanimage's
#   freerdp_sessions.sh <bin folder> <work folder> --bench
#     a page over the connection, then the same bytes from a plain plug-in on
#     the same channel: "bench <kind> <seconds> <bytes> <client CPU seconds>"
# Exit 77 (skipped) without xfreerdp, Xvfb or root: the plug-in is put where
# FreeRDP looks for add-ins in a mount namespace of the client's own.
set -u
skip() { echo "SKIPPED: $*"; exit 77; }
BIN=$(realpath "$1")
WORK=$(realpath -m "$2")
shift 2
DEMO=0
ONLY=()
DEMO_ARGS=()
BENCH=0
CHAIN=
if [ "${1:-}" = --chain ]; then
  CHAIN=$(realpath "$2")
  [ -f "$CHAIN/ds-tests/orvan-scan-app.exe" ] && [ -f "$CHAIN/bin/orvan.ds" ] \
    || skip "no orvan-scan-app.exe and orvan.ds in $CHAIN"
  # The applications and orvan.ds of a win32 or a win64 build.
  BITS=32 WINE=wine
  if file -b "$CHAIN/bin/orvan.ds" | grep -q x86-64; then
    # Debian keeps the 64-bit loader out of PATH.
    BITS=64 WINE=/usr/lib/wine/wine64
    [ -x "$WINE" ] || WINE=wine64
  fi
  command -v wine >/dev/null || skip "wine is not installed"
  shift 2
  ONLY=("$@")
elif [ "${1:-}" = --demo ]; then
  DEMO=1
  shift
  DEMO_ARGS=("$@")
elif [ "${1:-}" = --bench ]; then
  BENCH=1
else
  ONLY=("$@")
fi

for p in xfreerdp xvfb-run openssl unshare; do command -v "$p" >/dev/null || skip "$p is not installed"; done
[ "$(id -u)" -eq 0 ] || skip "needs root for the client's mount namespace"

# FreeRDP 2 loads add-in NAME from <prefix>/<add-in path>/libNAME-client.so
# only (docs/rdp-plugin.md).
CONFIG_H=/usr/include/freerdp2/freerdp/build-config.h
prefix=$(sed -n 's/^#define FREERDP_INSTALL_PREFIX "\(.*\)"/\1/p' "$CONFIG_H" 2>/dev/null)
addin=$(sed -n 's/^#define FREERDP_ADDIN_PATH "\(.*\)"/\1/p' "$CONFIG_H" 2>/dev/null)
ADDIN_DIR=${prefix:-/usr}/${addin:-lib/x86_64-linux-gnu/freerdp2}
# The mount point the private add-in folder is laid over; FreeRDP's own
# packages leave it empty or missing.
mkdir -p "$ADDIN_DIR" || skip "cannot make $ADDIN_DIR"

rm -rf "$WORK"
mkdir -p "$WORK/addins" "$WORK/client"
cp "$BIN/liborvan-client.so" "$BIN/liborvan.so" "$WORK/addins/"
[ -f "$BIN/liborvanideal-client.so" ] && cp "$BIN/liborvanideal-client.so" "$WORK/addins/"
VC=orvan
# The driver starts the proxy beside the host's program: a copy of xfreerdp.
cp "$(command -v xfreerdp)" "$BIN/QelTwnPa.exe" "$WORK/client/"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 1 \
  -subj /CN=127.0.0.1 >/dev/null 2>&1 || { echo "cannot make the test certificate"; exit 1; }
# A dialog in place of zenity for the "ask" cases: it records what it was
# asked and answers as told.
mkdir -p "$WORK/dialog-yes" "$WORK/dialog-none"
cat > "$WORK/dialog-yes/zenity" <<'DIALOG'
#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/asked"
exit 0
DIALOG
chmod +x "$WORK/dialog-yes/zenity"
# For the real zenity: a user's answer, by xdotool on the client's display
# (Xvfb has no window manager: the question's window, titled "orvan", is
# given the focus itself, then the key goes through XTEST as a keyboard's
# would). Return takes the default button, Allow; Escape closes the question;
# "none" leaves it open.
for key in Return Escape none; do
  cat > "$WORK/answer-$key" <<ANSWER
#!/bin/sh
i=0
while [ \$i -lt 300 ]; do
  w=\$(xdotool search --name '^orvan\$' 2>/dev/null | tail -1)
  [ -n "\$w" ] && break
  sleep 0.1
  i=\$((i + 1))
done
[ -n "\$w" ] || exit 1
echo "\$w" > "$WORK/answered-$key"
[ "$key" = none ] && exit 0
sleep 0.3
xdotool windowfocus --sync "\$w" && xdotool key $key
ANSWER
  chmod +x "$WORK/answer-$key"
done

failures=0
passed=0

# One connection: run_case NAME EXPECTED-SERVER-EXIT ACCESS PATH-OF-DIALOGS SERVER-ARGS...
# The client's PATH is PATH-OF-DIALOGS then the system's (CLIENT_PATH, when
# set, in place of both); ANSWERER, when set, runs on the client's display
# beside it.
CLIENT_PATH=
ANSWERER=
run_case() {
  local name=$1 expect=$2 access=$3 dialogs=$4
  shift 4
  if [ ${#ONLY[@]} -gt 0 ] && ! printf '%s\n' "${ONLY[@]}" | grep -qx "$name"; then return; fi
  local dir=$WORK/$name
  mkdir -p "$dir"
  printf 'access = %s\n' "$access" > "$dir/orvan-rdp.conf"
  "$BIN/orvan-rdp-test-server" --port-file "$dir/port" --cert "$WORK/cert.pem" --key "$WORK/key.pem" \
    --out "$dir/out" --timeout 60 "$@" > "$dir/server.log" 2>&1 &
  local server=$!
  local i=0
  while [ ! -f "$dir/port" ] && [ $i -lt 100 ] && kill -0 $server 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
  if [ ! -f "$dir/port" ]; then
    wait $server
    echo "FAIL $name: the server did not start"; cat "$dir/server.log"; failures=$((failures + 1)); return
  fi
  local port
  port=$(cat "$dir/port")
  local sane=
  [ -d "$dir/out/sane" ] && sane=$dir/out/sane
  env ORVAN_PROXY_CONFIG="$dir/out/QelTwnPa.conf" ORVAN_PROXY_LOG="$dir/proxy.log" \
    ORVAN_RDP_CONFIG="$dir/orvan-rdp.conf" ORVAN_RDP_LOG="$dir/plugin.log" \
    ${sane:+SANE_CONFIG_DIR="$sane"} PATH=/usr/bin:/bin \
    timeout 180 xvfb-run -a unshare -m --propagation private sh -c \
    'mount --bind "$1" "$2" || exit 1
     [ -z "$7" ] || "$7" &
     PATH=$6 exec "$3" /v:127.0.0.1:"$4" /u:orvan /p:orvan /cert-ignore /sec:tls /vc:"$5" /log-level:ERROR' \
    sh "$WORK/addins" "$ADDIN_DIR" "$WORK/client/xfreerdp" "$port" "$VC" "${CLIENT_PATH:-$dialogs:/usr/bin:/bin}" \
    "$ANSWERER" > "$dir/client.log" 2>&1 &
  local client=$!
  [ "$BENCH" = 1 ] && sample_client "$dir" &
  [ -n "$CHAIN" ] && run_application "$dir"
  wait $server
  local rc=$?
  # The client ends once the server has gone.
  i=0
  while kill -0 $client 2>/dev/null && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
  kill $client 2>/dev/null
  wait $client 2>/dev/null
  local why=
  [ "$rc" = "$expect" ] || why="the server ended with $rc, not $expect"
  if [ -z "$why" ]; then why=$(check_"$name" "$dir" 2>&1); fi
  if [ "$DEMO" = 1 ]; then
    grep -v "\[INFO\]" "$dir/server.log"
    echo "demo: the client's plug-in log, $dir/plugin.log:"
    sed 's/^/  /' "$dir/plugin.log"
  fi
  if [ -z "$why" ]; then
    echo "ok   $name: $(cat "$dir/server.log" "$dir/page-check.log" "$dir/application.log" 2>/dev/null \
      | grep -E '^result|^drop' | head -1)"
    passed=$((passed + 1))
    # The logs stay; a passing case's pages and scanimage's are not kept.
    [ "$DEMO" = 1 ] || rm -rf "$dir/out"/*.png "$dir/out"/*.pnm "$dir/out"/*.bmp "$dir/out"/scanimage-batch-* "$dir/application" 2>/dev/null
  else
    echo "FAIL $name: $why"
    for f in server.log client.log plugin.log; do echo "--- $f"; tail -30 "$dir/$f" 2>/dev/null; done
    failures=$((failures + 1))
  fi
}

# The client's CPU seconds (its own threads, not the proxies') at the
# server's marks: started, then ended. The client is found once, before the
# marks, so that each sample is one read.
client_pid() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$WORK/client/xfreerdp" 2>/dev/null | head -1 | cut -d/ -f3
}
client_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); print ($12 + $13) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0
}
sample_client() {
  local dir=$1 i=0 pid=
  while [ -z "$pid" ] && [ $i -lt 600 ]; do pid=$(client_pid); [ -n "$pid" ] || sleep 0.05; i=$((i + 1)); done
  i=0
  while [ ! -f "$dir/marks/started" ] && [ $i -lt 6000 ]; do sleep 0.005; i=$((i + 1)); done
  client_cpu "$pid" > "$dir/cpu-started"
  i=0
  while [ ! -f "$dir/marks/ended" ] && [ $i -lt 24000 ]; do sleep 0.005; i=$((i + 1)); done
  client_cpu "$pid" > "$dir/cpu-ended"
  touch "$dir/marks/sampled"
}

# Proxies of this run still alive (their program is the copy beside xfreerdp).
live_proxies() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$WORK/client/QelTwnPa.exe" 2>/dev/null | wc -l
}

# Every case: the driver was opened and closed on the client; no proxy left.
check_common() {
  local dir=$1
  grep -q "driver open" "$dir/plugin.log" || { echo "the plug-in never opened the driver"; return; }
  grep -q "driver closed" "$dir/plugin.log" || { echo "the plug-in never closed the driver"; return; }
  local i=0
  while [ "$(live_proxies)" != 0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  [ "$(live_proxies)" = 0 ] || echo "proxies still run 10 s after the client ended"
}
check_virtual_native() { check_common "$1"; grep -q "every page arrived intact" "$1/server.log" || echo "pages not intact"; }
check_virtual_memory() { check_virtual_native "$1"; }
check_sane_native() {
  check_virtual_native "$1"
  grep -q "same as scanimage's page" "$1/server.log" || echo "no page was compared with scanimage's"
}
check_sane_memory() { check_sane_native "$1"; }
check_deny() {
  check_common "$1"
  grep -q "denied by the access setting" "$1/plugin.log" || echo "the plug-in did not log the denial"
}
check_ask_without_dialog() {
  check_common "$1"
  grep -q "denied, as no one can be asked (neither zenity nor kdialog is installed)" "$1/plugin.log" \
    || echo "the plug-in did not log why it denied"
}
check_ask_allowed() {
  check_virtual_native "$1"
  grep -q "allowed by the user" "$1/plugin.log" || echo "the plug-in did not log the user's answer"
  grep -qx -- "--no-markup" "$WORK/dialog-yes/asked" || echo "the dialog was not asked in plain text"
  [ "$(grep -c "asks for the scanners" "$1/plugin.log")" = 1 ] || echo "the user was asked more than once"
}
check_ask_zenity() {
  local dir=$1 key=$2 said=$3
  grep -q "$said by the user ($(command -v zenity))" "$dir/plugin.log" || echo "the plug-in did not log the user's answer"
  [ -s "$WORK/answered-$key" ] || echo "no question titled \"orvan\" was shown"
  [ "$(grep -c "asks for the scanners" "$dir/plugin.log")" = 1 ] || echo "the user was asked more than once"
}
check_ask_zenity_allowed() { check_virtual_native "$1"; check_ask_zenity "$1" Return allowed; }
check_ask_zenity_denied() { check_common "$1"; check_ask_zenity "$1" Escape denied; }
# The server gave up while the question was open: the plug-in closed it (a
# dialog left open would hold the worker, and the client, at the
# disconnection), and no zenity of this run is left.
check_ask_zenity_left_open() {
  check_common "$1"
  check_ask_zenity "$1" none denied
  local left
  left=$(grep -l "$1/plugin.log" /proc/[0-9]*/environ 2>/dev/null | while read -r e; do
    [ "$(readlink "${e%/environ}/exe")" = "$(command -v zenity)" ] && echo "${e%/environ}"; done)
  [ -z "$left" ] || echo "zenity still runs: $left"
}
check_demo() { check_common "$1"; }

# The whole chain's application, once the server relays: under wine, in the
# data-source tests' prefix, with the tests' wtsapi32.dll, in its folder
# (where it saves). RUNNER runs it: by default APPLICATION, the program and
# its arguments.
APPLICATION=()
RUNNER=run_wine_application
run_wine_application() { timeout 300 "$WINE" "${APPLICATION[@]}"; }
run_application() {
  local dir=$1 i=0
  while [ ! -f "$dir/relay-port" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  [ -f "$dir/relay-port" ] || return
  local prefix
  local own=wineprefix-ds arch=win32
  [ "$BITS" = 64 ] && own=wineprefix64-ds arch=win64
  prefix=$(realpath -m "${ORVAN_DS_WINEPREFIX:-$CHAIN/../$own}")
  # A prefix of its own and of the build's width, as ./run makes it for the
  # data source's tests.
  [ -f "$prefix/system.reg" ] || WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all wineboot -i >/dev/null 2>&1
  (cd "$dir/application" && export WINEPREFIX=$prefix WINEDEBUG=-all \
     WINEDLLOVERRIDES="mscoree,mshtml=;wtsapi32,gphoto2.ds=n" ORVAN_DS_BRIDGE_PORT=$(cat "$dir/relay-port") &&
     "$RUNNER") > "$dir/application.log" 2>&1
  echo $? > "$dir/application.exit"
}
# The TWAIN Working Group's console sample (ORVAN_TWAIN_SAMPLE_APP32 or, for
# a win64 build, ORVAN_TWAIN_SAMPLE_APP64), fed its commands as a user types
# them, with SAMPLE_DSM (wine's source manager, or the TWAIN Working Group's
# TWAINDSM.dll named by ORVAN_TWAINDSM32 / ORVAN_TWAINDSM64): once to
# find orvan.ds's id in its list, then to open it, scan one page with the
# source's own settings and close. It saves FROM_SCANNER_000001N.bmp.
run_sample_application() {
  "$WINE" "$APPS/orvan-chain-scan-app.exe" --install-only || return 1
  # A copy beside the tests' wtsapi32.dll, where orvan.ds's import of it is
  # looked for (the application's folder).
  cp "$SAMPLE_APP" sample-app.exe && cp "$APPS/wtsapi32.dll" . || return 1
  local id
  if [ "$SAMPLE_DSM" != twain_32.dll ]; then
    # Where an installation puts orvan.ds, for TWAINDSM to find it.
    local sources=$WINEPREFIX/drive_c/windows/twain_$BITS/orvan
    mkdir -p "$sources" && cp "$APPS/gphoto2.ds" "$sources/orvan.ds" || return 1
  fi
  id=$(printf 'cdsm\nlds\nxdsm\nq\n' | TWAIN_SAMPLE_DSM=$SAMPLE_DSM timeout 60 "$WINE" sample-app.exe | tr -d '\r' \
    | sed -n 's/^\([0-9][0-9]*\): Scanner on your computer (orvan) by orvan$/\1/p' | head -1)
  [ -n "$id" ] || { echo "the sample's list has no orvan.ds"; return 1; }
  echo "orvan.ds is source $id of the sample's list"
  # caps / 2: ICAP_PIXELTYPE, whose third item is TWPT_RGB.
  printf 'cdsm\ncds%s\ncaps\n2\n2\nq\nq\nscan\nxds\nxdsm\nq\n' "$id" \
    | TWAIN_SAMPLE_DSM=$SAMPLE_DSM timeout 120 "$WINE" sample-app.exe
}
check_application() {
  [ "$(cat "$1/application.exit" 2>/dev/null)" = 0 ] || { echo "the application failed:"; cat "$1/application.log"; }
}
check_whole_chain() {
  check_common "$1"
  check_application "$1"
  grep -q "the saved page is the virtual scanner's page, pixel for pixel" "$1/application.log" \
    || echo "the application did not check its page"
}
# A SANE page the application saved, against scanimage's for the scan the
# server set up (SCAN: the same orvan-sim options).
SCAN=()
check_saved_sane_page() {
  local dir=$1 page=$2
  check_common "$dir"
  check_application "$dir"
  [ -f "$page" ] || { echo "the application saved no page"; return; }
  SANE_CONFIG_DIR="$dir/out/sane" "$BIN/orvan-saved-page-check" "$page" --work "$dir/out" "${SCAN[@]}" \
    > "$dir/page-check.log" 2>&1 || { echo "the saved page is not scanimage's:"; cat "$dir/page-check.log"; }
}
check_whole_chain_sane_native() { check_saved_sane_page "$1" "$1/application/page.bmp"; }
check_whole_chain_sane_memory() { check_saved_sane_page "$1" "$1/application/page.pnm"; }
check_whole_chain_sample_app() { check_saved_sane_page "$1" "$1/application/FROM_SCANNER_000001N.bmp"; }
check_whole_chain_sample_app_twaindsm() { check_whole_chain_sample_app "$1"; }
check_dropped_mid_page() {
  check_common "$1"
  grep -q "^drop " "$1/server.log" || echo "the server did not cut the connection"
  grep -q "client: disconnected" "$1/plugin.log" || echo "the plug-in saw no disconnection"
}

check_bench_page() { grep -q '"pages_bad":0' "$1/server.log" || echo "the page did not arrive intact"; }
check_bench_ideal() { grep -q '"ideal_seconds"' "$1/server.log" || echo "the ideal plug-in did not send its bytes"; }
bench_line() {
  local kind=$1 dir=$2 seconds=$3 bytes=$4
  echo "bench $kind $seconds $bytes $(awk '{print $1}' "$dir/cpu-ended") $(awk '{print $1}' "$dir/cpu-started")" \
    | awk '{printf "bench %s %s %s %.4f\n", $2, $3, $4, $5 - $6}'
}
if [ "$BENCH" = 1 ]; then
  mkdir -p "$WORK/bench_page/marks" "$WORK/bench_ideal/marks"
  run_case bench_page 0 allow "$WORK/dialog-none" --json --no-files --pages 4 --dpi 300 --mark-dir "$WORK/bench_page/marks"
  json=$(grep '^{' "$WORK/bench_page/server.log")
  field() { echo "$json" | sed -n "s/.*\"$1\":\([0-9.e+-]*\).*/\1/p"; }
  bytes=$(field link_bytes)
  [ -n "$bytes" ] || { echo "bench: no page run"; exit 1; }
  bench_line page "$WORK/bench_page" "$(field transfer_seconds)" "$bytes"
  VC=orvanideal
  run_case bench_ideal 0 allow "$WORK/dialog-none" --ideal-bytes "$bytes" --mark-dir "$WORK/bench_ideal/marks"
  json=$(grep '^{' "$WORK/bench_ideal/server.log")
  bench_line ideal "$WORK/bench_ideal" "$(field ideal_seconds)" "$(field bytes)"
  [ "$failures" = 0 ]
  exit
fi
# chain_case NAME APPLICATION-ARGS... -- SCAN-OPTIONS... [--check CHECK-OPTIONS...]:
# one application run through the relay; the server sets the client's proxy
# up for the scan, and the saved page's check is given the scan's options
# and the check's own (what the application itself negotiated).
chain_case() {
  local name=$1
  shift
  APPLICATION=()
  while [ "$1" != -- ]; do APPLICATION+=("$1"); shift; done
  shift
  local server=()
  while [ $# -gt 0 ] && [ "$1" != --check ]; do server+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  SCAN=("${server[@]}" "$@")
  mkdir -p "$WORK/$name/application"
  run_case "$name" 0 allow "$WORK/dialog-none" --no-files --relay-port-file "$WORK/$name/relay-port" "${server[@]}"
}
if [ -n "$CHAIN" ]; then
  APPS=$CHAIN/ds-tests
  chain_case whole_chain "$APPS/orvan-scan-app.exe" --out "$WORK/whole_chain/application" --
  chain_case whole_chain_sane_native "$APPS/orvan-chain-scan-app.exe" --out "$WORK/whole_chain_sane_native/application/page.bmp" \
    --dpi 100 -- --source sane --dpi 100
  chain_case whole_chain_sane_memory "$APPS/orvan-chain-scan-app.exe" --out "$WORK/whole_chain_sane_memory/application/page.pnm" \
    --transfer memory --dpi 100 --gray -- --source sane --dpi 100 --gray
  # An application the project did not write: fetched and built outside it,
  # so only where a path to it is given.
  SAMPLE_APP=ORVAN_TWAIN_SAMPLE_APP$BITS
  SAMPLE_APP=${!SAMPLE_APP:-}
  if [ -n "$SAMPLE_APP" ] && [ -f "$SAMPLE_APP" ]; then
    RUNNER=run_sample_application
    # The device's own area and depth, the resolution from the proxy's
    # settings (the sample sets only enumerated values), colour from the
    # sample's negotiation.
    SAMPLE_DSM=twain_32.dll
    chain_case whole_chain_sample_app -- --source sane --sane-option resolution=100 \
      --check --device-defaults --sane-option mode=Color
    # The same through TWAINDSM, a TWAIN 2 manager with callbacks (fetched
    # and built outside the project too).
    SAMPLE_DSM=ORVAN_TWAINDSM$BITS
    SAMPLE_DSM=${!SAMPLE_DSM:-}
    [ "$BITS" = 32 ] && SAMPLE_DSM=${SAMPLE_DSM:-${ORVAN_TWAINDSM:-}}
    if [ -n "$SAMPLE_DSM" ] && [ -f "$SAMPLE_DSM" ]; then
      # Its path on wine's drive Z:, the root of this system.
      SAMPLE_DSM="Z:$(realpath "$SAMPLE_DSM" | tr / '\\')"
      chain_case whole_chain_sample_app_twaindsm -- --source sane --sane-option resolution=100 \
        --check --device-defaults --sane-option mode=Color
    elif [ ${#ONLY[@]} -eq 0 ] || printf '%s\n' "${ONLY[@]}" | grep -qx whole_chain_sample_app_twaindsm; then
      echo "skip whole_chain_sample_app_twaindsm: ORVAN_TWAINDSM$BITS names no TWAINDSM.dll"
    fi
    RUNNER=run_wine_application
  elif [ ${#ONLY[@]} -eq 0 ] || printf '%s\n' "${ONLY[@]}" | grep -qx whole_chain_sample_app; then
    echo "skip whole_chain_sample_app: ORVAN_TWAIN_SAMPLE_APP$BITS names no TWAIN sample application (Twain_App_sample01.exe)"
  fi
  echo "$passed passed, $failures failed"
  [ "$failures" = 0 ]
  exit
fi
if [ "$DEMO" = 1 ]; then
  run_case demo 0 allow "$WORK/dialog-none" "${DEMO_ARGS[@]}"
  [ "$failures" = 0 ]
  exit
fi
run_case virtual_native 0 allow "$WORK/dialog-none" --no-files --pages 2 --dpi 150
run_case virtual_memory 0 allow "$WORK/dialog-none" --no-files --pages 2 --dpi 150 --transfer memory --gray
run_case sane_native 0 allow "$WORK/dialog-none" --no-files --source sane --check-with-scanimage
run_case sane_memory 0 allow "$WORK/dialog-none" --no-files --source sane --check-with-scanimage --transfer memory
run_case deny 3 deny "$WORK/dialog-none" --no-files --dpi 100
# No dialog program where the client looks (zenity may be installed).
CLIENT_PATH=$WORK/dialog-none
run_case ask_without_dialog 3 ask "$WORK/dialog-none" --no-files --dpi 100
CLIENT_PATH=
run_case ask_allowed 0 ask "$WORK/dialog-yes" --no-files --dpi 100
# The real zenity, answered as a user answers it.
if command -v zenity >/dev/null && command -v xdotool >/dev/null; then
  ANSWERER=$WORK/answer-Return
  run_case ask_zenity_allowed 0 ask "$WORK/dialog-none" --no-files --dpi 100
  ANSWERER=$WORK/answer-Escape
  run_case ask_zenity_denied 3 ask "$WORK/dialog-none" --no-files --dpi 100
  ANSWERER=$WORK/answer-none
  run_case ask_zenity_left_open 4 ask "$WORK/dialog-none" --no-files --dpi 100 --timeout 3
  ANSWERER=
elif [ ${#ONLY[@]} -eq 0 ]; then
  echo "skip ask_zenity_allowed, ask_zenity_denied, ask_zenity_left_open: zenity or xdotool is not installed"
fi
run_case dropped_mid_page 0 allow "$WORK/dialog-none" --no-files --dpi 300 --drop-mid-page

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
