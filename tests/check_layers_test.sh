#!/usr/bin/env bash
# The layer check on this checkout (it must pass) and on a copy of src/ with one include or
# folder planted against the rules at a time (each must fail, naming the file, the line's
# include or the folder). Each plant is taken away again before the next, and the copy must
# end up equal to src/. Argument: the source tree.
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
mkdir -p "$work/tree/scripts"
cp -r "$tree/src" "$work/tree/src"

# file to plant into | line to append | expected exit | text the report must hold
#   [| "no newline": the line ends the file without a line break]
cases=(
  'src/records/data_root.cpp|#include "startup/setup_app.h"|1|src/records/data_root.cpp:.*#include "startup/setup_app.h" runs upward from layer records to layer composition'
  'src/webview/event_loop.cpp|#include "records/records.h"|1|src/webview/event_loop.cpp:.*#include "records/records.h" runs upward from layer webview to layer records'
  'src/common/text.cpp|#include "platform/fs.h"|1|src/common/text.cpp:.*#include "platform/fs.h" runs upward'
  'src/tenant_display/tenant_display.cpp|#include "backend_supervision/backend_launch.h"|1|src/tenant_display/tenant_display.cpp:.*sideways against the order of layer subsystems'
  'src/startup/setup_app.cpp|#include "main/entry.h"|1|src/startup/setup_app.cpp:.*#include "main/entry.h" runs sideways against the order of layer composition'
  'src/web_transport/app_origin.h|#  include "../window_host/page_hooks.h"|1|src/web_transport/app_origin.h:.*"../window_host/page_hooks.h" runs sideways.*web_transport may not use window_host'
  'src/reports/summary.cpp|#include "common/text.h"|1|src/reports/summary.cpp: folder "reports" belongs to no layer'
  'src/main/entry.cpp|#include "records/records.h"|0|run down the layers'
  'src/window_host/navigation_policy.cpp|#include "backend_supervision/backend_http.h"|0|run down the layers'
  'src/backend_supervision/backend_http.cpp|#include "window_host/navigation_policy.h"|1|src/backend_supervision/backend_http.cpp:.*sideways.*backend_supervision may not use window_host'
  'src/platform/thread.cpp|#include "records/records.h"|1|src/platform/thread.cpp:.*#include "records/records.h" runs upward from layer platform to layer records|no newline'
)

for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected pattern ending <<<"$entry"
  target="$work/tree/$file"
  # What the plant changes, to take it away after the run.
  new_folder=""
  [ -d "${target%/*}" ] || new_folder=${target%/*}
  had_file=0
  [ -e "$target" ] && had_file=1 && cp -p "$target" "$work/saved"
  new_header=""
  mkdir -p "${target%/*}"
  # A relative include is resolved only when its target exists.
  if [[ $line == *'"../'* && ! -e "$work/tree/src/window_host/page_hooks.h" ]]; then
    new_header="$work/tree/src/window_host/page_hooks.h"
    touch "$new_header"
  fi
  if [ "$ending" = "no newline" ]; then
    printf '%s' "$line" >>"$target"
  else
    printf '%s\n' "$line" >>"$target"
  fi
  output=$("$check" "$work/tree" 2>&1)
  status=$?
  if [ "$status" -ne "$expected" ] || ! grep -qE -- "$pattern" <<<"$output"; then
    echo "FAIL: $line in $file${ending:+ ($ending)}: exit $status (expected $expected), report:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok: $line in $file${ending:+ ($ending)} -> exit $status"
  fi
  if [ "$had_file" -eq 1 ]; then
    cp -p "$work/saved" "$target"
  else
    rm -f "$target"
  fi
  [ -z "$new_folder" ] || rm -rf "$new_folder"
  [ -z "$new_header" ] || rm -f "$new_header"
done

if ! diff -r "$tree/src" "$work/tree/src"; then
  echo "FAIL: a plant was left in the copy of src/"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
