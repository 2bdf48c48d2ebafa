#!/usr/bin/env bash
# scripts/bench.sh [--idle60] [--no-build] — builds the benchmarks (Release, in
# build-bench/), runs them and prints one table: every figure, its goal and whether it is met,
# with the machine it ran on. Runs on demand only (a few minutes); never part of CI.
#   --idle60    measure the idle host over 60 s instead of 10 s
#   --no-build  run what build-bench/ already holds
# The console output of every benchmark goes to build-bench/bench-console.log, the figures to
# build-bench/bench-figures.tsv (benchmark, key, value). kelvaned's figures against the real
# services (bench/kelvaned_bench.py) need root, for the network namespaces of its rig.
set -euo pipefail
cd "$(dirname "$0")/.."
idle=10
build=1
for arg in "$@"; do
  case "$arg" in
    --idle60) idle=60 ;;
    --no-build) build=0 ;;
    *) echo "usage: $0 [--idle60] [--no-build]" >&2; exit 2 ;;
  esac
done
dir=build-bench
jobs=$(nproc)
benches=(kelvane-bench-core kelvane-bench-ipc kelvane-bench-sim kelvane-bench-host)

if [ "$build" -eq 1 ]; then
  # attach.cmake adds bench/ when the top-level CMakeLists.txt does not (it is a no-op when it
  # does).
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF -DKELVANE_BENCH=ON \
    -DCMAKE_PROJECT_Kelvane_INCLUDE="$PWD/bench/attach.cmake" \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; exit 1; }
  mv "$dir.configure.log" "$dir/bench-configure.log"
  cmake --build "$dir" -j "$jobs" --target "${benches[@]}" >"$dir/bench-build.log" 2>&1 ||
    { tail -40 "$dir/bench-build.log" >&2; exit 1; }
  # kelvaned against the real services: only where sdbus-c++ is there to build it.
  cmake --build "$dir" -j "$jobs" --target kelvaned >>"$dir/bench-build.log" 2>&1 ||
    echo "bench: no kelvaned in this build (see $dir/bench-build.log)" >&2
fi
for b in "${benches[@]}"; do
  if [ ! -x "$dir/bin/$b" ]; then
    echo "bench: $dir/bin/$b is missing (is libbenchmark-dev installed?)" >&2
    exit 1
  fi
done

figures="$dir/bench-figures.tsv"
console="$dir/bench-console.log"
: >"$figures"
: >"$console"
export KELVANE_BENCH_FIGURES="$PWD/$figures"
export KELVANE_BENCH_IDLE_SECONDS="$idle"
export KELVANE_STAGE="$PWD/$dir/stage"
for b in "${benches[@]}"; do
  echo "bench: running $b" >&2
  "$dir/bin/$b" --benchmark_color=false >>"$console" 2>&1 ||
    echo "bench: $b exited with status $? (see $console)" >&2
done

if [ -x "$dir/bin/kelvaned" ]; then
  echo "bench: running bench/kelvaned_bench.py (the real ModemManager and NetworkManager)" >&2
  KELVANED="$PWD/$dir/bin/kelvaned" /usr/bin/python3 bench/kelvaned_bench.py --idle "$idle" \
    >>"$console" 2>&1 || echo "bench: kelvaned_bench.py exited with status $? (see $console)" >&2
else
  printf 'kelvaned_real\terror\tnot built (is libsdbus-c++-dev installed?)\n' >>"$figures"
fi

cpu=$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //' || true)
compiler=$("${CXX:-c++}" --version 2>/dev/null | head -1 || true)
load=$(cut -d' ' -f1-3 /proc/loadavg)
machine="$(nproc) cores (nproc), ${cpu:-unknown CPU}, $(free -g | awk '/^Mem:/ {print $2 " GiB"}'), Linux $(uname -r); load average at the end: $load"

awk -F '\t' -v machine="$machine" -v compiler="$compiler" '
function base(name,   b) {
  b = name
  sub(/\/iterations:[0-9]+/, "", b)
  sub(/\/manual_time/, "", b)
  return b
}
{ fig[base($1), $2] = $3 }
function has(b, k) { return ((b, k) in fig) }
function v(b, k) { return has(b, k) ? fig[b, k] + 0 : -1 }
function failed(b) { return has(b, "error") }
function why(b) { return fig[b, "error"] }
function us(x) {
  if (x < 0) return "n/a"
  if (x >= 1000000) return sprintf("%.2f s", x / 1000000)
  if (x >= 1000) return sprintf("%.2f ms", x / 1000)
  if (x >= 100) return sprintf("%.0f us", x)
  return sprintf("%.1f us", x)
}
function ns(x) { return x < 0 ? "n/a" : us(x / 1000) }
function kib(x) { return x < 0 ? "n/a" : sprintf("%d KiB", x) }
function yes(ok) { return ok ? "yes" : "NO" }
function line(c) { s = ""; for (i = 0; i < c; i++) s = s "-"; return s }
function row(m, f, g, ok) { printf "| %-58s | %-44s | %-26s | %-4s |\n", m, f, g, ok }
function section(t) { row("[" t "]", "", "", "") }
function p5099(b) { return us(v(b, "p50_us")) " / " us(v(b, "p99_us")) }
function exponent(t1, n1, t2, n2) { return (t1 > 0 && t2 > 0) ? log(t2 / t1) / log(n2 / n1) : -1 }
END {
  print "Kelvane benchmarks (Release build)"
  print "Machine: " machine
  print "Compiler: " compiler
  print "Latencies are one way, across two processes, median / 99th percentile; goals are checked on the median."
  print ""
  sep = "|" line(60) "|" line(46) "|" line(28) "|" line(6) "|"
  print sep
  row("Measure", "Figure", "Goal", "Met")
  print sep

  section("1. change notification, post -> handler")
  pipe = "BM_PipeWakeup"; rl = "BM_PipeViaRunLoop"; nc = "BM_NotifyCenter"; db = "BM_DBusSignal"
  row("pipe wake-up, reader blocked in poll (floor)", failed(pipe) ? why(pipe) : p5099(pipe), "reference", "")
  row("pipe as a source of the main run loop", failed(rl) ? why(rl) : p5099(rl), "reference", "")
  pp = v(pipe, "p50_us"); np = v(nc, "p50_us"); dp = v(db, "p50_us")
  if (failed(nc) || np < 0) row("notify center, callback on the main run loop", failed(nc) ? why(nc) : "n/a", "", "")
  else {
    row("notify center, callback on the main run loop", p5099(nc), "", "")
    row("  of which the post itself returns after", us(v(nc, "post_p50_us")) " / " us(v(nc, "post_p99_us")), "", "")
    if (pp > 0) row("  notify / pipe (median)", sprintf("%.1fx", np / pp), "within 2x of the pipe", yes(np <= 2 * pp))
  }
  if (!has(db, "p50_us")) row("D-Bus signal via a private dbus-daemon", has(db, "error") ? why(db) : "not built (libdbus-1-dev missing)", "", "")
  else {
    row("D-Bus signal via a private dbus-daemon", p5099(db), "", "")
    if (np > 0) row("  notify / D-Bus (median)", sprintf("%.2fx", np / dp), "under a third of D-Bus", yes(np < dp / 3))
  }

  section("2. settings change, write + post -> re-planned")
  sc = "BM_SettingsChange/0"
  if (failed(sc)) row("realistic domain (10 keys, 5 schedules)", why(sc), "under 1 ms", "NO")
  else {
    row("realistic domain (10 keys, 5 schedules)", p5099(sc), "under 1 ms", yes(v(sc, "p50_us") < 1000))
    row("  of which the domain write", us(v(sc, "write_p50_us")) " / " us(v(sc, "write_p99_us")), "", "")
  }
  mc = "BM_SettingsChangeInMemory/0"
  if (failed(mc)) row("  the same, device root in memory (tmpfs)", why(mc), "", "")
  else if (has(mc, "p50_us")) row("  the same, device root in memory (tmpfs)", p5099(mc) " (write " us(v(mc, "write_p50_us")) ")", "under 1 ms", yes(v(mc, "p50_us") < 1000))
  fc = "BM_SettingsChangeUnderFlood/4"
  if (failed(fc)) row("  the same, 4 processes flooding the notify center", why(fc), "", "")
  else if (has(fc, "p50_us")) row("  the same, 4 processes flooding the notify center", p5099(fc), "under 1 ms", yes(v(fc, "p50_us") < 1000))
  split("10 1000 10000 100000", sizes, " ")
  for (k = 1; k <= 4; k++) {
    b = "BM_SettingsChange/" sizes[k]
    label = sprintf("programs of %s records (two days each)", sizes[k])
    if (failed(b)) row(label, why(b), "", "")
    else if (has(b, "p50_us")) row(label, us(v(b, "p50_us")) " (write " us(v(b, "write_p50_us")) ")", "", "")
  }
  t1 = v("BM_SettingsChange/1000", "p50_us"); t2 = v("BM_SettingsChange/10000", "p50_us")
  if (t1 > 0 && t2 > 0) {
    e = exponent(t1, 1000, t2, 10000)
    row("  growth 1,000 -> 10,000 records", sprintf("x%.0f for x10 (exponent %.2f)", t2 / t1, e), "linear (exponent <= 1.15)", yes(e <= 1.15))
  }

  section("3. planning: Kelver::setChangeWithDict")
  split("10 100 1000 10000 100000", plan, " ")
  for (k = 1; k <= 5; k++) {
    b = "BM_Plan/" plan[k]
    if (failed(b)) { row(plan[k] " records", why(b), "", ""); continue }
    t = v(b, "real_ns")
    if (t < 0) continue
    goal = plan[k] == "10000" ? "under 5 ms" : ""
    met = plan[k] == "10000" ? yes(t < 5e6) : ""
    row(plan[k] " records", sprintf("%s (%.0f ns per record)", ns(t), t / plan[k]), goal, met)
  }
  t1 = v("BM_Plan/1000", "real_ns"); t2 = v("BM_Plan/100000", "real_ns")
  if (t1 > 0 && t2 > 0) {
    e = exponent(t1, 1000, t2, 100000)
    row("  growth 1,000 -> 100,000 records", sprintf("x%.0f for x100 (exponent %.2f)", t2 / t1, e), "linear (exponent <= 1.15)", yes(e <= 1.15))
  }

  section("4. simulator speed")
  sy = "BM_SimulatedYear/0"; sr = "BM_SimulatedYear/1"; se = "BM_SimulatedYear/2"; sp = "BM_SimulatedYear/3"
  if (failed(sy)) row("busy year", why(sy), "under 5 s", "NO")
  else {
    row("busy year, real time (median of 3)", sprintf("%.2f s (CPU %.2f s)", v(sy, "year_s"), v(sy, "cpu_s")), "under 5 s", yes(v(sy, "year_s") < 5))
    row("  simulated time per real second", sprintf("%.2f million s (%.0f days)", v(sy, "sim_s_per_real_s") / 1e6, v(sy, "sim_s_per_real_s") / 86400), "", "")
    row("  statements / timeline lines / radio sets", sprintf("%d / %d / %d", v(sy, "statements"), v(sy, "timeline_lines"), v(sy, "radio_sets")), "", "")
    y0 = v(sy, "year_s")
    if (failed(sr)) row("  with reasons and the summary", why(sr), "at most 1.2x", "NO")
    else if (y0 > 0) row("  with reasons and the summary", sprintf("%.2f s (CPU %.2f s), %.2fx", v(sr, "year_s"), v(sr, "cpu_s"), v(sr, "year_s") / y0), "at most 1.2x", yes(v(sr, "year_s") <= 1.2 * y0))
    if (failed(se)) row("  with --energy (a second run without Kelvane)", why(se), "at most 2.4x", "NO")
    else if (y0 > 0) row("  with --energy (a second run without Kelvane)", sprintf("%.2f s (CPU %.2f s), %.2fx", v(se, "year_s"), v(se, "cpu_s"), v(se, "year_s") / y0), "at most 2.4x", yes(v(se, "year_s") <= 2.4 * y0))
    if (failed(sp)) row("  with --energy and --report (the page)", why(sp), "page under 1 s more", "NO")
    else if (y0 > 0) row("  with --energy and --report (the page)", sprintf("%.2f s (CPU %.2f s), the page %.2f s more, %d KiB", v(sp, "year_s"), v(sp, "cpu_s"), v(sp, "year_s") - v(se, "year_s"), v(sp, "page_kib")), "page under 1 s more", yes(v(sp, "year_s") - v(se, "year_s") < 1))
    sw = "BM_SweepYear"
    if (failed(sw)) row("  --sweep of 16 combinations", why(sw), "CPU at most 1.1x a run", "NO")
    else if (has(sw, "sweep_s")) {
      ratio = v(se, "cpu_s") > 0 ? v(sw, "cpu_s_per_combination") / v(se, "cpu_s") : -1
      row("  --sweep of 16 combinations, wall time", sprintf("%.2f s on %d cores", v(sw, "sweep_s"), v(sw, "cores")), "", "")
      row("  --sweep, CPU per combination", sprintf("%.2f s, %.2fx a run with --energy", v(sw, "cpu_s_per_combination"), ratio), "at most 1.1x", yes(ratio > 0 && ratio <= 1.1))
    }
  }

  section("5. idle cost of the live host")
  iw = "BM_IdleWakeups"
  if (failed(iw)) row("idle wake-ups", why(iw), "0 in 60 s", "NO")
  else {
    w = v(iw, "window_s")
    row(sprintf("schedules armed, next event in %.1f h", v(iw, "armed_in_s") / 3600), sprintf("%d armed timer", v(iw, "armed")), "", "")
    row(sprintf("run-loop wake-ups in %d s (measured)", w), sprintf("%d (kernel: %d blocking waits)", v(iw, "idle_wakeups"), v(iw, "idle_switches")), w >= 60 ? "0 in 60 s" : "", w >= 60 ? yes(v(iw, "idle_wakeups") == 0) : "")
    if (w < 60) row("  per 60 s, extrapolated from the window", sprintf("%g (= %d x 60/%d; --idle60 measures 60 s)", v(iw, "idle_wakeups_per_60s"), v(iw, "idle_wakeups"), w), "0 in 60 s", yes(v(iw, "idle_wakeups") == 0))
    row(sprintf("%d timers due 0.25 s apart", v(iw, "due_items")), sprintf("%d wake-ups, %d fired (kernel: %d waits)", v(iw, "due_wakeups"), v(iw, "due_fired"), v(iw, "due_switches")), "one wake-up per due item", yes(v(iw, "due_wakeups") == v(iw, "due_items") && v(iw, "due_fired") == v(iw, "due_items")))
  }

  section("6. footprint of the hook library")
  f0 = "BM_HostFootprint/0"; f1 = "BM_HostFootprint/1"
  if (failed(f0) || failed(f1)) row("host resident memory", failed(f0) ? why(f0) : why(f1), "", "")
  else {
    row("kelvane-sim --live after boot: VmRSS", "without " kib(v(f0, "rss_kib")) ", with " kib(v(f1, "rss_kib")), "", "")
    d = v(f1, "rss_kib") - v(f0, "rss_kib")
    row("  added by the library (VmRSS)", sprintf("%+d KiB", d), "under 1 MiB", yes(d < 1024))
    dh = v(f1, "hwm_kib") - v(f0, "hwm_kib")
    row("  added by the library (peak, VmHWM)", sprintf("%+d KiB", dh), "under 1 MiB", yes(dh < 1024))
  }
  s0 = "BM_LibraryStartUp/0"; s1 = "BM_LibraryStartUp/1000"
  if (failed(s0)) row("start-up (dlopen + initialiser), empty domain", why(s0), "under 1 ms", "NO")
  else row("start-up (dlopen + initialiser), empty domain", p5099(s0), "under 1 ms", yes(v(s0, "p50_us") < 1000))
  if (failed(s1)) row("start-up, 1,000 schedules", why(s1), "", "")
  else row("start-up, 1,000 schedules", p5099(s1), "", "")

  section("7. where a settings change goes: the domain file")
  split("0 1000 10000", dsz, " ")
  for (k = 1; k <= 3; k++) {
    n = dsz[k]; label = n == 0 ? "realistic domain" : n " records"
    row("write (merge, encode, fsync, rename), " label, ns(v("BM_DomainWrite/" n, "real_ns")), "", "")
    row("  encode / decode, " label, ns(v("BM_DomainEncode/" n, "real_ns")) " / " ns(v("BM_DomainDecode/" n, "real_ns")), "", "")
  }
  t1 = v("BM_DomainDecode/1000", "real_ns"); t2 = v("BM_DomainDecode/10000", "real_ns")
  if (t1 > 0 && t2 > 0) {
    e = exponent(t1, 1000, t2, 10000)
    row("  decode growth 1,000 -> 10,000 records", sprintf("x%.0f for x10 (exponent %.2f)", t2 / t1, e), "linear (exponent <= 1.15)", yes(e <= 1.15))
  }
  rt = "BM_DomainRoundTrip/100000"
  if (has(rt, "records_read")) {
    ok = v(rt, "written") == 1 && v(rt, "records_read") == 100000
    row("100,000 records written, then read back", sprintf("written: %s, records read: %d", v(rt, "written") ? "yes" : "no", v(rt, "records_read")), "what is written reads back", yes(ok))
  }

  section("8. kelvaned on the real ModemManager and NetworkManager")
  kr = "kelvaned_real"
  if (failed(kr)) row("the rig of tests/realservices", why(kr), "", "")
  else if (has(kr, "lock_to_at_p50_ms")) {
    rt = v(kr, "direct_round_trip_p50_ms"); lk = v(kr, "lock_to_at_p50_ms")
    row("SetCurrentModes straight to ModemManager, round trip", us(rt * 1000) " / " us(v(kr, "direct_round_trip_p99_ms") * 1000), "reference", "")
    row("  the same, call -> AT+WS46 at the modem", us(v(kr, "direct_to_at_p50_ms") * 1000) " / " us(v(kr, "direct_to_at_p99_ms") * 1000), "", "")
    da = v(kr, "direct_to_at_p50_ms")
    row(sprintf("LockedHint -> AT+WS46 at the modem (%d cycles)", v(kr, "cycles")), us(lk * 1000) " / " us(v(kr, "lock_to_at_p99_ms") * 1000), "", "")
    if (da > 0) row("  LockedHint -> AT / call -> AT (median)", sprintf("%.1fx", lk / da), "at most 2x", yes(lk <= 2 * da))
    if (rt > 0) row("  LockedHint -> AT / round trip (median)", sprintf("%.1fx", lk / rt), "at most 2x", yes(lk <= 2 * rt))
    row("  unlock -> AT+WS46 at the modem (median)", us(v(kr, "unlock_to_at_p50_ms") * 1000), "", "")
    w = v(kr, "idle_window_s")
    row(sprintf("idle wake-ups of kelvaned in %d s (services connected)", w), sprintf("%d (%g per 60 s)", v(kr, "idle_wakeups"), v(kr, "idle_wakeups_per_60s")), "0 in 60 s", yes(v(kr, "idle_wakeups") == 0))
    row("kelvaned resident memory (VmRSS)", kib(v(kr, "rss_kib")), "under 8 MiB", yes(v(kr, "rss_kib") < 8192))
  }
  print sep
}' "$figures"
