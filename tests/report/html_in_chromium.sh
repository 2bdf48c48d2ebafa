#!/usr/bin/env bash
# The HTML report in a real browser: headless Chromium renders the page of a run, the rendered
# DOM must show that the page's script ran without an error, with every lane, the summary and
# the reasons on the changes, and a screenshot is kept.
# usage: html_in_chromium.sh KELVANE_SIM CHROMIUM SCENARIO SCREENSHOT
set -euo pipefail
sim=$1 chromium=$2 scenario=$3 shot=$4
if ! command -v "$chromium" >/dev/null 2>&1; then
  echo "skipped: $chromium not found (scripts/install-deps.sh installs Debian's chromium)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
page=$work/report.html
"$sim" --energy --report "$page" "$scenario" >"$work/out.txt"

# A profile of its own, nothing fetched or synchronised; the sandbox needs a user other
# than root.
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --user-data-dir="$work/profile")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
timeout 60 "$chromium" "${flags[@]}" --virtual-time-budget=5000 --dump-dom "file://$page" \
  >"$work/dom.html" 2>"$work/chromium.log" || { cat "$work/chromium.log" >&2; exit 1; }

fail() {
  echo "html_in_chromium: $1" >&2
  head -c 2000 "$work/dom.html" >&2
  exit 1
}
grep -q 'data-kelvane-report="ready"' "$work/dom.html" ||
  fail "the page's script did not finish: $(grep -o 'data-kelvane-report="[^"]*"' "$work/dom.html")"
grep -q 'data-lanes="call data held lock rate schedule wifi"' "$work/dom.html" ||
  fail "the lanes are not all there"
reasons=$(grep -o 'data-reasons="[0-9]*"' "$work/dom.html" | grep -o '[0-9]\+')
[ "${reasons:-0}" -gt 10 ] || fail "too few changes with a reason: ${reasons:-none}"
for text in '<aside id="summary">' '<dt>switches</dt>' '<dt>held</dt>' '<dt>energy</dt>' \
  'data-day="2026-01-05"' 'data-day="2026-01-06"' '(lock after 10 s)' '(Wi-Fi reached)' \
  "(schedule 0's off time)" 'held: retry of lock: call' 'call; tried again'; do
  grep -qF -- "$text" "$work/dom.html" || fail "missing from the rendered page: $text"
done

mkdir -p "$(dirname "$shot")"
rm -f "$shot"
timeout 60 "$chromium" "${flags[@]}" --hide-scrollbars --window-size=1500,860 \
  --screenshot="$shot" "file://$page" >>"$work/chromium.log" 2>&1 ||
  { cat "$work/chromium.log" >&2; exit 1; }
[ -s "$shot" ] || fail "no screenshot"
echo "rendered: $reasons changes with a reason; screenshot: $shot"
