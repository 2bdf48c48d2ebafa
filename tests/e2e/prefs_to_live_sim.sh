#!/usr/bin/env bash
# Two processes on one device root: a live simulator, and the Preferences host adding a
# schedule through the settings pages. The live SpringBoard must re-plan its schedule timer
# for the schedule's next event, and the simulator tells what changed and what it plans.
# usage: prefs_to_live_sim.sh KELVANE_SIM KELVANE_PREFS PREFS_SCRIPT
set -euo pipefail
sim=$1 prefs=$2 script=$3
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
root=$work/root
mkfifo "$work/in"
"$sim" --live --root "$root" <"$work/in" >"$work/out" 2>&1 &
pid=$!
exec 3>"$work/in"

wait_for() {  # wait_for PATTERN: until the live timeline shows it (10 s at most)
  for _ in $(seq 1 200); do
    grep -q -- "$1" "$work/out" && return 0
    sleep 0.05
  done
  echo "timed out waiting for: $1" >&2
  cat "$work/out" >&2
  return 1
}

echo "zone UTC" >&3
echo "boot" >&3
wait_for "event boot"
"$prefs" --root "$root" --script "$script"

# The schedule's next event: weekdays at 07:30 (on) and 22:00 (off), UTC.
now=$(date -u +%s)
next=""
for d in $(seq 0 8); do
  day=$(date -u -d "@$((now + d * 86400))" +%F)
  [ "$(date -u -d "$day" +%u)" -le 5 ] || continue
  for t in 07:30 22:00; do
    at=$(date -u -d "$day $t" +%s)
    if [ "$at" -gt "$now" ] && { [ -z "$next" ] || [ "$at" -lt "$next" ]; }; then next=$at; fi
  done
done
expected=$(date -u -d "@$next" +%Y-%m-%dT%H:%M)

# What changed, as the simulator tells it, and the plan after the re-plan.
wait_for "settings programs (absent) -> "
wait_for "plan next switch on at $expected:00\|plan next switch off at $expected:00"

echo "expect pending changeWithInfo: at $expected" >&3
wait_for "pending changeWithInfo: at $expected"
exec 3>&-
wait "$pid" || true
grep -q "expect ok pending changeWithInfo: at $expected" "$work/out" || { cat "$work/out" >&2; exit 1; }
grep "expectations:" "$work/out"
