#!/usr/bin/env bash
# An installed tree runs wherever it is moved, and the device component is a device root.
#   tests/install/install_and_move.sh [BUILD]     (default: build, a configured and built tree)
# Installs BUILD into a temporary prefix, moves the prefix, checks the layout and that nothing
# installed points back into the build tree, then runs an example scenario and a kelvane-prefs
# script from the moved tree, with none of the build's environment. Then installs the `device`
# component onto a fresh device root and runs both hosts on it without any stage.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
. "$source_dir/tests/install/checks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset KELVANE_STAGE KELVANE_ROOT XDG_DATA_HOME
export HOME=$work/home TMPDIR=$work/tmp
mkdir -p "$HOME" "$TMPDIR"

cmake --install "$build" --prefix "$work/first" >"$work/install.log" ||
  fail "cmake --install failed: $(tail -5 "$work/install.log")"
mv "$work/first" "$work/moved"
prefix=$work/moved

# The layout: programs, their libraries, the stage, the manual pages and nothing of the phone's
# own tree at the top.
for f in bin/kelvane-sim bin/kelvane-prefs share/man/man1/kelvane-sim.1 \
  share/man/man1/kelvane-prefs.1 share/man/man5/kelvane-scenario.5 \
  share/doc/kelvane/examples/lock-cycle.scn share/kelvane/power-profiles/lte-modern.json \
  share/kelvane/power-profiles/lte-2012.json; do
  [ -f "$prefix/$f" ] || fail "the install lacks $f"
done
[ -n "$(find "$prefix" -name libkelvane-platform.so -path '*/kelvane/*')" ] ||
  fail "the install lacks lib*/kelvane/libkelvane-platform.so"
# The stage holds code: it sits with the libraries, not under share/.
stage=$(find "$prefix" -type d -path "$prefix/lib*/kelvane/stage" | head -1)
[ -n "$stage" ] || fail "the install lacks lib*/kelvane/stage"
[ ! -e "$prefix/share/kelvane/stage" ] || fail "the install put the stage under share/"
for f in Library/MobileSubstrate/DynamicLibraries/Kelvane.dylib \
  Library/PreferenceBundles/Kelvane+LTE.bundle/Kelvane+LTE; do
  [ -f "$stage/$f" ] || fail "the stage lacks $f"
done
for d in Library System var; do
  [ ! -e "$prefix/$d" ] || fail "the install put the phone's $d/ at the top of the prefix"
done
check_relocatable "$prefix" "$build"

check_scenario "$prefix" "$source_dir"
# The energy estimate finds the power profiles beside the moved program.
"$prefix/bin/kelvane-sim" --summary-only --power-profile lte-2012 \
  "$source_dir/examples/lock-cycle.scn" | grep -q '^summary energy: estimate under profile lte-2012: with' ||
  fail "the moved kelvane-sim made no energy estimate"
# Both hosts install from the moved stage: a file only it holds reaches their device roots.
bundle=Library/PreferenceBundles/Kelvane+LTE.bundle
touch "$stage/$bundle/moved-stage"
check_scenario "$prefix" "$source_dir" --root "$work/sim-root"
[ -f "$work/sim-root/$bundle/moved-stage" ] || fail "kelvane-sim did not install the moved stage"
check_prefs "$prefix" "$source_dir" "$work/device"
[ -f "$work/device/$bundle/moved-stage" ] || fail "kelvane-prefs did not install the moved stage"

# The device component installs the phone's files onto a device root, and nothing else.
cmake --install "$build" --component device --prefix "$work/phone" >>"$work/install.log"
for f in Library/MobileSubstrate/DynamicLibraries/Kelvane.dylib \
  Library/MobileSubstrate/DynamicLibraries/Kelvane.plist \
  Library/PreferenceBundles/Kelvane+LTE.bundle/Kelvane+LTE \
  Library/PreferenceBundles/Kelvane+LTE.bundle/Info.plist \
  Library/PreferenceBundles/Kelvane+LTE.bundle/Kelvane_LTE.plist \
  Library/PreferenceLoader/Preferences/Kelvane+LTE.plist \
  System/Library/PreferenceBundles/WirelessModemSettings.bundle/WirelessModemSettings; do
  [ -f "$work/phone/$f" ] || fail "the device component lacks $f"
done
[ ! -e "$work/phone/bin" ] && [ ! -e "$work/phone/share" ] ||
  fail "the device component installed more than the phone's files"
# With no stage at all, both hosts run on what the component installed (each on a copy, since
# both store settings).
export KELVANE_STAGE=$work/no-stage
cp -a "$work/phone" "$work/phone-prefs"
check_scenario "$prefix" "$source_dir" --root "$work/phone"
check_prefs "$prefix" "$source_dir" "$work/phone-prefs"
echo "install: the moved tree runs, the device component is a device root"
