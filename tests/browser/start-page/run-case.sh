#!/usr/bin/env bash
# Runs one start-page scenario of harness.js in headless Chromium and fails when a check fails.
# run-case.sh <start page> <harness.js> <scenario> <work folder>
set -euo pipefail
page=$1 harness=$2 scenario=$3 work=$4
browser=${BELVANTO_TEST_CHROMIUM:-/usr/lib/chromium/chromium}

dir="$work/$scenario"
rm -rf "$dir"
mkdir -p "$dir"
cp "$harness" "$dir/harness.js"
# The harness's script must run before the page's own: it goes first into <head>.
grep -c '<head>' "$page" | grep -qx 1
sed 's|<head>|<head>\n<script src="harness.js"></script>|' "$page" >"$dir/start-page.html"

out=$("$browser" --headless=new --no-sandbox --disable-gpu --in-process-gpu --no-first-run --no-default-browser-check \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$dir/profile" --virtual-time-budget=15000 \
  --dump-dom "file://$dir/start-page.html?scenario=$scenario" 2>/dev/null)
result=$(sed -n '/<pre id="test-result">/,/<\/pre>/p' <<<"$out")
rm -rf "$dir/profile"
printf '%s\n' "$result"
if ! grep -q 'ALL-DONE' <<<"$result"; then
  echo "scenario $scenario: no result from the page" >&2
  exit 1
fi
if grep -q 'FAIL' <<<"$result"; then
  exit 1
fi
