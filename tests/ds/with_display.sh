#!/usr/bin/env bash
# Runs a program of the data-source tests under wine with an X display: the
# caller's, else an Xvfb of its own (its number chosen by the server), for
# the cases that drive orvan.ds's own dialog.
# with_display.sh <program.exe> [arguments...]; exits 77 (skipped) when
# there is no display and Xvfb is missing.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || { echo "SKIPPED: no display and Xvfb is not installed"; exit 77; }
  . "$(dirname "$0")/../support/own_display.sh"
  start_own_display
fi
wine "$@"
