#!/usr/bin/env bash
# The layer check on this checkout (it must pass) and on copies of src/ with one include or
# folder planted against the rules (each must fail, naming the file, the line's include or
# the folder). Argument: the source tree.
set -uo pipefail
tree=$1
check="$tree/scripts/check-layers"
failures=0

if ! output=$("$check" "$tree" 2>&1); then
  echo "FAIL: the check rejects the real tree:"
  echo "$output"
  failures=$((failures + 1))
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file to plant into | line to append | expected exit | text the report must hold
cases=(
  'src/records/data_root.cpp|#include "startup/setup_app.h"|1|src/records/data_root.cpp:.*#include "startup/setup_app.h" runs upward from layer records to layer composition'
  'src/webview/event_loop.cpp|#include "records/records.h"|1|src/webview/event_loop.cpp:.*#include "records/records.h" runs upward from layer webview to layer records'
  'src/common/text.cpp|#include "platform/fs.h"|1|src/common/text.cpp:.*#include "platform/fs.h" runs upward'
  'src/tenant_display/tenant_display.cpp|#include "backend_supervision/backend_launch.h"|1|src/tenant_display/tenant_display.cpp:.*sideways against the order of layer subsystems'
  'src/startup/setup_app.cpp|#include "main/entry.h"|1|src/startup/setup_app.cpp:.*#include "main/entry.h" runs sideways against the order of layer composition'
  'src/web_transport/app_origin.h|#  include "../window_host/page_hooks.h"|1|src/web_transport/app_origin.h:.*"../window_host/page_hooks.h" runs sideways.*web_transport may not use window_host'
  'src/reports/summary.cpp|#include "common/text.h"|1|src/reports/summary.cpp: folder "reports" belongs to no layer'
  'src/main/entry.cpp|#include "records/records.h"|0|run down the layers'
  'src/backend_supervision/backend_http.cpp|#include "window_host/navigation_policy.h"|0|run down the layers'
)

for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected pattern <<<"$entry"
  rm -rf "$work/tree"
  mkdir -p "$work/tree/scripts"
  cp -r "$tree/src" "$work/tree/src"
  mkdir -p "$(dirname "$work/tree/$file")"
  # A relative include is resolved only when its target exists.
  [[ $line == *'"../'* ]] && touch "$work/tree/src/window_host/page_hooks.h"
  printf '%s\n' "$line" >>"$work/tree/$file"
  output=$("$check" "$work/tree" 2>&1)
  status=$?
  if [ "$status" -ne "$expected" ] || ! grep -qE -- "$pattern" <<<"$output"; then
    echo "FAIL: $line in $file: exit $status (expected $expected), report:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok: $line in $file -> exit $status"
  fi
done

[ "$failures" -eq 0 ]
