#!/usr/bin/env bash
# The HTML report in a real browser: headless Chromium renders the page of two runs (two days,
# and a day that loses an hour to the change of clock) at phone and desktop widths. At each
# width the page's script must run without an error, with the lanes, the summary and the
# reasons there; nothing may be wider than the window, the last change of every day must be
# inside it, and each day must be drawn at its real length. Screenshots are kept, one per
# width and one in the dark style.
# usage: html_in_chromium.sh KELVANE_SIM CHROMIUM TWO_DAYS DST SCREENSHOT_FOLDER
set -euo pipefail
sim=$1 chromium=$2 twodays=$3 dst=$4 shots=$5
if ! command -v "$chromium" >/dev/null 2>&1; then
  echo "skipped: $chromium not found (scripts/install-deps.sh installs Debian's chromium)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
page=$work/report.html
"$sim" --energy --report "$page" "$twodays" "$dst" >"$work/out.txt"

# A profile of its own, nothing fetched or synchronised; the sandbox needs a user other
# than root. The browser's window is never narrower than 500 px, so the page is laid out in
# a frame of the width under test; the frame's page notes what it laid out on its root, and
# the outer page copies that onto its own.
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --allow-file-access-from-files
  --user-data-dir="$work/profile")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)

frame() { # WIDTH: a page holding the report in a frame WIDTH px wide
  cat >"$work/frame-$1.html" <<EOF
<!DOCTYPE html><html><head><meta charset="utf-8"><style>body{margin:0;background:#777}
iframe{border:0;width:${1}px;height:4000px;display:block}</style></head><body>
<iframe id="f" src="report.html" scrolling="no"></iframe><script>
document.getElementById('f').addEventListener('load', function () {
  var inner = this.contentDocument.documentElement, outer = document.documentElement;
  for (var i = 0; i < inner.attributes.length; i++) {
    var a = inner.attributes[i];
    if (a.name.indexOf('data-') === 0) outer.setAttribute('data-frame-' + a.name.slice(5), a.value);
  }
  outer.setAttribute('data-frame-scheme',
    this.contentWindow.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
});
</script></body></html>
EOF
}

fail() {
  echo "html_in_chromium: $1" >&2
  head -c 1500 "$work/dom.html" >&2
  exit 1
}
attr() { grep -o "data-frame-$1=\"[^\"]*\"" "$work/dom.html" | head -1 | sed 's/^[^"]*"//; s/"$//'; }

mkdir -p "$shots"
for width in 360 400 1400 1920; do
  frame "$width"
  window=$((width < 500 ? 600 : width + 40))
  timeout 60 "$chromium" "${flags[@]}" --window-size="$window,4000" --virtual-time-budget=5000 \
    --dump-dom "file://$work/frame-$width.html" >"$work/dom.html" 2>"$work/chromium.log" ||
    { cat "$work/chromium.log" >&2; exit 1; }
  state=$(attr kelvane-report)
  [ "$state" = ready ] || fail "$width px: the page's script did not finish: ${state:-no state}"
  [ "$(attr window)" = "$width" ] || fail "$width px: the page was laid out $(attr window) px wide"
  widest=$(attr widest)
  [ "${widest:-99999}" -le "$width" ] || fail "$width px: something is $widest px wide"
  inside=$(attr last-inside)
  case " $inside " in
    *"=no"*) fail "$width px: a day's last change is outside the window: $inside" ;;
  esac
  for day in 2026-01-05 2026-01-06 2026-03-28 2026-03-29; do
    case " $inside " in
      *" $day=yes "*) ;;
      *) fail "$width px: $day has no change drawn inside the window: $inside" ;;
    esac
  done
  hours=" $(attr day-hours) "
  for want in 2026-01-05=24.00 2026-03-28=24.00 2026-03-30=24.00; do
    case "$hours" in *" $want "*) ;; *) fail "$width px: not $want in:$hours" ;; esac
  done
  # The 23-hour day, within what pixels allow.
  short=$(echo "$hours" | grep -o '2026-03-29=[0-9.]*' | cut -d= -f2)
  awk -v h="${short:-0}" 'BEGIN { exit !(h > 22.9 && h < 23.1) }' ||
    fail "$width px: the day of the change of clock is drawn ${short:-no} hours long"
  rm -f "$shots/report-$width.png"
  timeout 60 "$chromium" "${flags[@]}" --hide-scrollbars --window-size="$window,4000" \
    --virtual-time-budget=5000 --screenshot="$shots/report-$width.png" \
    "file://$work/frame-$width.html" >>"$work/chromium.log" 2>&1 ||
    { cat "$work/chromium.log" >&2; exit 1; }
  [ -s "$shots/report-$width.png" ] || fail "no screenshot at $width px"
done

# What the page holds (the last width's DOM has the frame's attributes; the page itself its
# texts).
lanes=$(attr lanes)
[ "$lanes" = "call data held lock rate schedule settings wifi" ] || fail "the lanes: $lanes"
reasons=$(attr reasons)
[ "${reasons:-0}" -gt 10 ] || fail "too few changes with a reason: ${reasons:-none}"
for text in '<aside class="summary">' '<dt>switches</dt>' '<dt>held</dt>' '<dt>energy</dt>' \
  '<dt>energy shares</dt>' 'data-day="2026-01-05"' 'data-day="2026-01-06"' \
  'data-day="2026-03-29" data-hours="23.00"' 'the clock went from 02:00 (+01:00) to 03:00 (+02:00): a 23-hour day' \
  '(lock after 10 s)' '(Wi-Fi reached)' "(schedule 0&#39;s off time)" \
  'held: retry of lock: call' 'call; tried again' 'class="legend"' 'data-who="without"' \
  'prefs delayTime=30' 'Left out, as nothing happened on them in this run:' \
  'data-file="'"$twodays"'"' 'data-file="'"$dst"'"'; do
  grep -qF -- "$text" "$page" || fail "missing from the page: $text"
done
# The legend comes before the first day.
legend=$(grep -bo 'class="legend"' "$page" | head -1 | cut -d: -f1)
first=$(grep -bo 'class="day"' "$page" | head -1 | cut -d: -f1)
[ "$legend" -lt "$first" ] || fail "the legend is not at the top"

# The dark style follows the reader's setting.
timeout 60 "$chromium" "${flags[@]}" --force-dark-mode --blink-settings=preferredColorScheme=0 \
  --window-size=600,4000 --virtual-time-budget=5000 --dump-dom "file://$work/frame-400.html" \
  >"$work/dom.html" 2>>"$work/chromium.log" || { cat "$work/chromium.log" >&2; exit 1; }
[ "$(attr scheme)" = dark ] || fail "the browser did not ask for the dark style"
timeout 60 "$chromium" "${flags[@]}" --force-dark-mode --blink-settings=preferredColorScheme=0 \
  --hide-scrollbars --window-size=600,4000 --virtual-time-budget=5000 \
  --screenshot="$shots/report-400-dark.png" "file://$work/frame-400.html" \
  >>"$work/chromium.log" 2>&1 || { cat "$work/chromium.log" >&2; exit 1; }
echo "rendered at 360, 400, 1400 and 1920 px ($reasons reasons); screenshots in $shots"
