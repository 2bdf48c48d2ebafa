#!/usr/bin/env bash
# The settings app and the hosts that hear its changes, on one device root. With no host
# running, a save still succeeds and the app says once that nobody heard it. A live simulator
# whose notify folder is removed and made again binds anew, says so once, and hears the next
# change; the app then says nothing of the kind.
# usage: changes_heard_or_said.sh KELVANE_SIM KELVANE_PREFS PREFS_SCRIPT
set -euo pipefail
sim=$1 prefs=$2 script=$3
work=$(mktemp -d)
pid=""
trap 'exec 3>&- 2>/dev/null; [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
unheard="no running host heard this change"

fail() {
  echo "$1" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

# Nobody observes: the script's several saves succeed, and the app says so once.
"$prefs" --root "$work/alone" --script "$script" >"$work/alone.out" 2>"$work/alone.err" ||
  fail "the saves failed with no host running"
[ "$(grep -cxF "$unheard" "$work/alone.err")" = 1 ] || fail "not said exactly once"

# A live host whose notify folder is taken away and made again.
root=$work/live
mkfifo "$work/in"
"$sim" --live --root "$root" <"$work/in" >"$work/sim.out" 2>&1 &
pid=$!
exec 3>"$work/in"

wait_for() {  # wait_for PATTERN: until the live timeline shows it (10 s at most)
  for _ in $(seq 1 200); do
    grep -q -- "$1" "$work/sim.out" && return 0
    sleep 0.05
  done
  fail "timed out waiting for: $1"
}

echo "zone UTC" >&3
echo "boot" >&3
wait_for "event boot"
rm -rf "$root/var/run/notify"
mkdir -p -m 700 "$root/var/run/notify"  # unless the host made it first
wait_for "was gone; bound a new one"
"$prefs" --root "$root" --script "$script" >"$work/prefs.out" 2>"$work/prefs.err" ||
  fail "the saves failed with a host running"
wait_for "settings programs (absent) -> "
! grep -qF "$unheard" "$work/prefs.err" || fail "said unheard while a host heard"
exec 3>&-
wait "$pid" || true
pid=""
[ "$(grep -c "was gone; bound a new one" "$work/sim.out")" = 1 ] || fail "bound again more than once"
echo "heard after the folder was made again; unheard said once"
