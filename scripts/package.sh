#!/usr/bin/env bash
# scripts/package.sh [OUT] — builds the Debian packages kelvane and kelvaned of the working tree
# with `dpkg-buildpackage -us -uc -b`, in a copy of the tree (OUT/src), so that the tree itself
# stays clean. The packages land in OUT (default build-deb/), the build's output in
# OUT/build.log; the last line printed is the path of the kelvane .deb, the kelvaned one lies
# beside it. scripts/install-deps.sh installs what the build needs.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
src=$out/src
rm -rf "$src" "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
mkdir -p "$src"

# The files of the working tree: under git those it tracks or would track (changes not yet
# committed included), else everything but the build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -C "$src" -xf -
else
  tar --exclude='./build*' --exclude=./.git -cf - . | tar -C "$src" -xf -
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
echo "package: building kelvane $version for $arch in $src" >&2
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$out/build.log" 2>&1; then
  tail -40 "$out/build.log" >&2
  echo "package: dpkg-buildpackage failed (the whole output is in $out/build.log;" \
    "scripts/install-deps.sh installs the build's dependencies)" >&2
  exit 1
fi
for p in kelvaned kelvane; do
  deb=$out/${p}_${version}_${arch}.deb
  [ -f "$deb" ] || { echo "package: no $deb after the build" >&2; exit 1; }
done
echo "$deb"
