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

. "$(dirname "$0")/xvfb.sh"
if ! start_xvfb 200 259; then
  echo "run-on-xvfb: no display could be started" >&2
  exit 1
fi
export DISPLAY=":$display"
export BELVANTO_TEST_SHOTS=$shots
unset BELVANTO_BROWSER_ARGS
rm -rf "$shots"
"$tests" --gtest_filter='OnDisplay.*' --gtest_color=no
