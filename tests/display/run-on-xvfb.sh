#!/usr/bin/env bash
# Runs the on-display tests of the browser test program (argument 1) on an Xvfb display of their
# own, screenshots into the folder of argument 2; stops that server afterwards. Exit status: the
# test program's.
set -uo pipefail
tests=$1
shots=$2

xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null; }
trap cleanup EXIT
trap 'exit 1' TERM INT

# A free display number: Xvfb refuses one that is taken, so the next one is tried.
for display in $(seq 200 259); do
  [ -e "/tmp/.X$display-lock" ] && continue
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do
    if DISPLAY=":$display" xdotool getdisplaygeometry >/dev/null 2>&1; then break 2; fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=
done
if [ -z "$xvfb_pid" ]; then
  echo "run-on-xvfb: no display could be started" >&2
  exit 1
fi
export DISPLAY=":$display"
export BELVANTO_TEST_SHOTS=$shots
unset BELVANTO_BROWSER_ARGS
rm -rf "$shots"
"$tests" --gtest_filter='OnDisplay.*' --gtest_color=no
