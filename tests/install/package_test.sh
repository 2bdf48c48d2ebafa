#!/usr/bin/env bash
# The Debian packages install programs that run, and turn nothing on.
#   tests/install/package_test.sh [OUT]     (default: build-deb, where scripts/package.sh builds)
# Builds the packages kelvane and kelvaned with scripts/package.sh, checks what they declare and
# hold (and lintian --pedantic, when it is there), unpacks them into a scratch root with dpkg -x,
# and runs an example scenario and a kelvane-prefs script from there, with none of the build's
# environment.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
. "$source_dir/tests/install/checks.sh"
out=${1:-$source_dir/build-deb}

deb=$("$source_dir/scripts/package.sh" "$out" | tail -1)
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset KELVANE_STAGE KELVANE_ROOT XDG_DATA_HOME
export HOME=$work/home TMPDIR=$work/tmp
mkdir -p "$HOME" "$TMPDIR"

# What the package declares: the project's version, and the libraries its programs need.
project_version=$(sed -n 's/^project(Kelvane VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$(dpkg-deb -f "$deb" Version)" = "$project_version" ] ||
  fail "the package's version $(dpkg-deb -f "$deb" Version) is not the project's $project_version"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libdate-tz libstdc++6 tzdata; do
  grep -q "$d" <<<"$depends" || fail "the package does not depend on $d: $depends"
done

# kelvaned: the daemon and the settings window, on the simulator's package of the same version.
daemon=${deb/kelvane_/kelvaned_}
[ -f "$daemon" ] || fail "no $daemon beside $deb"
grep -q "kelvane (= $project_version)" <<<"$(dpkg-deb -f "$daemon" Depends)" ||
  fail "kelvaned does not depend on kelvane $project_version: $(dpkg-deb -f "$daemon" Depends)"
for r in modemmanager network-manager; do
  grep -q "$r" <<<"$(dpkg-deb -f "$daemon" Recommends)" || fail "kelvaned does not recommend $r"
done
# Installing turns the user unit on for nobody: no links are shipped, and the maintainer script
# only keeps a link an administrator made (the purge removes those).
dpkg-deb -e "$daemon" "$work/control"
! dpkg-deb -c "$daemon" | grep -q ' \./etc/' || fail "kelvaned ships files under /etc"
! grep -q systemctl "$work/control/postinst" || fail "kelvaned's postinst runs systemctl"
grep -q "was-enabled" "$work/control/postinst" ||
  fail "kelvaned's postinst enables the user unit: $(cat "$work/control/postinst")"
grep -q "deb-systemd-helper --user purge" "$work/control/postrm" ||
  fail "kelvaned's postrm leaves the unit's links behind on purge"
if command -v lintian >/dev/null 2>&1; then
  lint=$(lintian --pedantic "$deb" "$daemon" 2>&1 | grep -v 'running with root privileges') ||
    true
  [ -z "$lint" ] || fail "lintian --pedantic: $lint"
fi

root=$work/root
dpkg -x "$deb" "$root"
dpkg -x "$daemon" "$root"
usr=$root/usr
triplet=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
for f in bin/kelvane-sim bin/kelvane-prefs share/man/man1/kelvane-sim.1.gz \
  share/man/man1/kelvane-prefs.1.gz share/man/man5/kelvane-scenario.5.gz \
  lib/$triplet/kelvane/stage/Library/MobileSubstrate/DynamicLibraries/Kelvane.dylib \
  share/doc/kelvane/examples/lock-cycle.scn share/doc/kelvane/copyright \
  bin/kelvaned bin/kelvane-settings lib/systemd/user/kelvaned.service \
  share/man/man1/kelvaned.1.gz share/man/man1/kelvane-settings.1.gz \
  share/applications/com.zorvix.KelvaneSettings.desktop \
  share/metainfo/com.zorvix.KelvaneSettings.metainfo.xml \
  share/icons/hicolor/scalable/apps/com.zorvix.KelvaneSettings.svg; do
  [ -f "$usr/$f" ] || fail "the packages lack /usr/$f"
done
[ ! -e "$usr/share/kelvane/stage" ] || fail "the stage is under /usr/share"
if command -v desktop-file-validate >/dev/null 2>&1; then
  out=$(desktop-file-validate "$usr/share/applications/com.zorvix.KelvaneSettings.desktop" 2>&1 |
    grep -v '^$' | grep -v ': hint: ') || true
  [ -z "$out" ] || fail "desktop-file-validate: $out"
fi
if command -v appstreamcli >/dev/null 2>&1; then
  appstreamcli validate --no-net "$usr/share/metainfo/com.zorvix.KelvaneSettings.metainfo.xml" \
    >"$work/appstream.log" 2>&1 || fail "appstreamcli validate: $(cat "$work/appstream.log")"
fi
grep -q "^License: Apache-2.0" "$usr/share/doc/kelvane/copyright" ||
  fail "debian/copyright does not give the Apache-2.0 licence"
zcat "$usr/share/man/man5/kelvane-scenario.5.gz" | grep -q '^\.SH GUARD REASONS BY SYSTEM VERSION' ||
  fail "kelvane-scenario(5) lacks its section on guard reasons"
check_relocatable "$root" "$out/src"

# The unpacked programs run from the scratch root, on its stage and the package's own example.
check_scenario "$usr" "$usr/share/doc/kelvane"
check_prefs "$usr" "$source_dir" "$work/device"
"$usr/bin/kelvane-settings" --version | grep -q "^kelvane-settings $project_version$" ||
  fail "the unpacked kelvane-settings does not run"
echo "package: $(basename "$deb") and $(basename "$daemon") run from a scratch root"
