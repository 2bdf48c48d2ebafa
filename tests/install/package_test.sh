#!/usr/bin/env bash
# The Debian package installs programs that run.
#   tests/install/package_test.sh [OUT]     (default: build-deb, where scripts/package.sh builds)
# Builds the package with scripts/package.sh, checks what it declares and holds, unpacks it into
# a scratch root with dpkg -x, and runs an example scenario and a kelvane-prefs script from
# there, with none of the build's environment.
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

root=$work/root
dpkg -x "$deb" "$root"
usr=$root/usr
for f in bin/kelvane-sim bin/kelvane-prefs share/man/man1/kelvane-sim.1.gz \
  share/man/man1/kelvane-prefs.1.gz share/man/man5/kelvane-scenario.5.gz \
  share/kelvane/stage/Library/MobileSubstrate/DynamicLibraries/Kelvane.dylib \
  share/doc/kelvane/examples/lock-cycle.scn share/doc/kelvane/copyright; do
  [ -f "$usr/$f" ] || fail "the package lacks /usr/$f"
done
grep -q "^License: Apache-2.0" "$usr/share/doc/kelvane/copyright" ||
  fail "debian/copyright does not give the Apache-2.0 licence"
zcat "$usr/share/man/man5/kelvane-scenario.5.gz" | grep -q '^\.SH GUARD REASONS BY SYSTEM VERSION' ||
  fail "kelvane-scenario(5) lacks its section on guard reasons"
check_relocatable "$root" "$out/src"

# The unpacked programs run from the scratch root, on its stage and the package's own example.
check_scenario "$usr" "$usr/share/doc/kelvane"
check_prefs "$usr" "$source_dir" "$work/device"
echo "package: $(basename "$deb") runs from a scratch root"
