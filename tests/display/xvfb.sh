# Sourced by the display scripts: start_xvfb FIRST LAST starts Xvfb on the first free display
# number in that range, sets xvfb_pid and display, and returns 1 when none could be started.
# Xvfb refuses a number that is taken, so the next one is tried; the display answering is not
# enough (another server may have taken the number meanwhile): its lock file must name ours.
# -noreset: by default the server starts over whenever its last client leaves, and a client that
# connects meanwhile can be refused.
start_xvfb() {
  local first=$1 last=$2
  xvfb_pid=
  for display in $(seq "$first" "$last"); do
    [ -e "/tmp/.X$display-lock" ] && continue
    Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      if [ "$(tr -d ' \n' <"/tmp/.X$display-lock" 2>/dev/null)" = "$xvfb_pid" ] &&
        DISPLAY=":$display" xdotool getdisplaygeometry >/dev/null 2>&1; then
        return 0
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
  done
  return 1
}
