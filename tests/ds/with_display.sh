#!/usr/bin/env bash
# Runs a program of the data-source tests under wine with an X display: the
# caller's, else an Xvfb of its own (its number chosen by the server), for
# the cases that drive orvan.ds's own dialog.
# with_display.sh <program.exe> [arguments...]; exits 77 (skipped) when
# there is no display and Xvfb is missing.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || { echo "SKIPPED: no display and Xvfb is not installed"; exit 77; }
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null || true; rm -f "$fifo"' EXIT
  read -r -t 30 number <"$fifo"
  export DISPLAY=":$number"
  # wine's desktop process keeps the display of the process that started it;
  # one started by an earlier test with no display would leave this test's
  # windows without one. The test runs alone (RUN_SERIAL), so end the
  # prefix's processes and let this run start them again with its display.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
fi
wine "$@"
