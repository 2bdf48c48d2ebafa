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
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j "$jobs"
