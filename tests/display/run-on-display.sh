#!/usr/bin/env bash
# Runs the dialog tests (argument 2) under 64-bit Wine on an Xvfb display of their own, in a
# Wine prefix of their own (argument 1) whose server starts with that display, and answers each
# dialog by its title with keys, in the order the tests show them. Stops Xvfb and that
# prefix's server afterwards. Exit status: the test program's.
set -uo pipefail
prefix=$1
tests=$2

export WINEPREFIX=$prefix
export WINELOADER=/usr/lib/wine/wine64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64

xvfb_pid=
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' TERM INT

. "$(dirname "$0")/xvfb.sh"
if ! start_xvfb 140 199; then
  echo "run-on-display: no display could be started" >&2
  exit 1
fi
export DISPLAY=":$display"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1 </dev/null
fi
"$wine" wineboot >/dev/null 2>&1 </dev/null

"$wine" "$tests" --gtest_color=no &
tests_pid=$!

# Finds the window with exactly this title, gives it the input focus and sends the keys.
answer() {
  local title=$1
  shift
  local window=
  # A search can fail at once when a window goes away while it looks (an X error), so it is
  # asked again until the dialog shows or a minute has passed.
  for _ in $(seq 600); do
    window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    sleep 0.1
  done
  if [ -z "$window" ]; then
    echo "run-on-display: no window \"$title\"" >&2
    return 1
  fi
  xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
  sleep 0.5
  "$@"
}

# A dialog that does not appear fails the run; the prefix's server then takes the tests down.
answer "Belvanto Anzeigetest Eins" xdotool key Return || exit 1
answer "Belvanto Anzeigetest Zwei" xdotool key Escape || exit 1
answer "Belvanto Speichertest Eins" sh -c 'xdotool key ctrl+a && xdotool type --delay 50 gutschrift && xdotool key Return' || exit 1
answer "Belvanto Speichertest Zwei" xdotool key Escape || exit 1

wait "$tests_pid"
