#!/usr/bin/env bash
# Two tools on one device root: the simulator's app statements install the apps' bundles, the
# Preferences host lists them on the Applications page and marks one, and the simulated
# SpringBoard then holds a lock's switch back while the marked app is open.
# usage: app_on_both_tools.sh KELVANE_SIM KELVANE_PREFS
set -euo pipefail
sim=$1 prefs=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

printf '%s\n' "app com.example.maps state=0 name=Maps" "app com.example.notes state=0" \
  "prefs lockEnabled=true" >"$work/install.scn"
"$sim" --root "$root" "$work/install.scn" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }

printf '%s\n' "tap 4 0" "expect title Applications" "expect rows 0 2" \
  "expect row 0 0 caption=Maps switch=off" "expect row 0 1 caption=notes switch=off" \
  "toggle 0 0" "expect stored Kelvane-com.example.maps true" >"$work/mark.prefs"
"$prefs" --root "$root" --script "$work/mark.prefs" >"$work/out" 2>&1 ||
  { cat "$work/out" >&2; exit 1; }

printf '%s\n' "app com.example.maps state=3" "boot" "lock" "+6s" \
  "expect log \"Kelvane: 0 can change\" count=1" "expect radio max=4G data=on" >"$work/held.scn"
"$sim" --root "$root" "$work/held.scn" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
tail -n 1 "$work/out"
