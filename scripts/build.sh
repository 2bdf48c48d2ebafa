#!/usr/bin/env bash
# scripts/build.sh [plain|address|thread] — configures and builds into build/, build-asan/
# or build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-plain}
case "$kind" in
  plain) dir=build; san="" ;;
  address) dir=build-asan; san=address ;;
  thread) dir=build-tsan; san=thread ;;
  *) echo "usage: $0 [plain|address|thread]" >&2; exit 2 ;;
esac
jobs=$(nproc)
# Light optimisation keeps the builds quick on small machines; sanitizer builds keep line
# tables for their reports.
flags="-O1 -g0"
[ -n "$san" ] && flags="-O1 -g1"
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$dir/Makefile" ] && generator=(-G Ninja)
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$flags" \
  -DCMAKE_C_FLAGS_DEBUG="$flags" -DKELVANE_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j "$jobs"
