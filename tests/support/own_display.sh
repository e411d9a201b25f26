# Sourced by the tests that show wine windows: start_own_display starts an
# Xvfb of the test's own (its number chosen by the server), exports DISPLAY
# and ends the server when the test's shell exits.
#
# wine's desktop process keeps the display of the process that started it,
# and one started by an earlier windowless test (no DISPLAY) would leave this
# test's windows without one. The tests that call this run alone
# (RUN_SERIAL), so the prefix's wine processes are ended here and the test's
# first wine program starts them again with its display.
start_own_display() {
  local fifo number
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
  OWN_DISPLAY_SERVER=$!
  trap 'kill "$OWN_DISPLAY_SERVER" 2>/dev/null || true' EXIT
  read -r -t 30 number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  # Up again as ./run starts it: kept for the tests after this one, and its
  # services detached from the test's output, which they would hold open.
  wineserver -p >/dev/null 2>&1 </dev/null || true
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
}
