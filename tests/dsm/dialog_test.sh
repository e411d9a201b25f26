#!/usr/bin/env bash
# The test source's own dialog pressed for real: a display of its own (Xvfb,
# its number chosen by the server), the source-manager test program run
# under wine once for each button, and xdotool pressing Scan, then Cancel.
# Then the same through the whole channel: orvan-sim --source dsm --show-ui
# (the driver, a real proxy, the source manager), Scan giving the page and
# Cancel reaching the simulator as MSG_CLOSEDSREQ, the dialog over a host's
# window of another process (--client-window), as over a client's window.
# dialog_test.sh <test program .exe> <orvan-sim.exe> <host window .exe> [screenshot.png]
# With a fourth argument, the display is captured with the dialog open over
# that window (xwd, and netpbm's xwdtopnm | pnmtopng).
# Exits 77 (skipped) when Xvfb or xdotool is missing.
set -euo pipefail
exe=$1
sim=$2
hostexe=$3
shot=${4:-}
for tool in Xvfb xdotool wine; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done

. "$(dirname "$0")/../support/own_display.sh"
start_own_display

# The button's place in the dialog, from the dialog's top-left corner: the
# buttons sit 40 pixels into the client area, below wine's own caption.
press() {
  local button=$1 x y
  case "$button" in Scan) x=70 ;; Cancel) x=190 ;; esac
  local dialog
  dialog=$(timeout 60 xdotool search --sync --onlyvisible --name "orvan Test Scanner - Scan" | head -1)
  [ -n "$dialog" ] || { echo "no dialog appeared"; return 1; }
  sleep 0.5
  if [ -n "$shot" ] && [ "$button" = Scan ] && [ -n "${host:-}" ]; then
    xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$shot"
  fi
  # wine's X window of the dialog is its client area (95 of its 120 pixels:
  # the caption is wine's own): the buttons' middle is 55 pixels down.
  eval "$(xdotool getwindowgeometry --shell "$dialog")"
  # Over the host's window (at 40,30; the dialog 60 pixels into it), not at
  # the corner where a dialog without a usable parent opens.
  if [ -n "${host:-}" ] && [ "$X" -lt 90 ]; then
    echo "the dialog opened at $X,$Y, not over the host's window"
    return 1
  fi
  y=$(( 55 + HEIGHT - 95 ))
  xdotool mousemove --window "$dialog" "$x" "$y" click 1
}

status=0
for button in Scan Cancel; do
  echo "== pressing $button (source manager layer)"
  ORVAN_DIALOG_PRESS=$button wine "$exe" --gtest_filter='*SourcesDialogScansOrCancels*' &
  test=$!
  press "$button" || status=1
  wait "$test" || status=1
done

# The simulator's proxies take the test source the way ./run demo installs
# it (the layer test above put it in the prefix).
out=$(mktemp -d)
# The host's window stays until its standard input closes.
mkfifo "$out/host-in"
wine "$hostexe" <"$out/host-in" >"$out/host-window" 2>/dev/null &
hostrun=$!
exec 4>"$out/host-in"
for _ in $(seq 300); do [ -s "$out/host-window" ] && break; sleep 0.1; done
host=$(head -1 "$out/host-window" | tr -d '\r')
[ -n "$host" ] || { echo "the host's window did not open"; status=1; host=1; }
for button in Scan Cancel; do
  echo "== pressing $button (orvan-sim --source dsm --show-ui, over the host's window $host)"
  wine "$sim" --source dsm --show-ui --client-window "$host" --dpi 50 --quiet --no-files --timeout 60 \
    --out "$out" >"$out/log" 2>&1 &
  run=$!
  press "$button" || status=1
  code=0
  wait "$run" || code=$?
  cat "$out/log"
  if [ "$button" = Scan ]; then
    [ "$code" -eq 0 ] && grep -q "every page arrived" "$out/log" || { echo "the scan from the dialog failed"; status=1; }
  else
    [ "$code" -ne 0 ] && grep -q "the source asked to be closed" "$out/log" || { echo "the cancel did not close the session"; status=1; }
  fi
done
exec 4>&-
wait "$hostrun" || true
rm -rf "$out"
exit $status
