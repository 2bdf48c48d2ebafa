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
# Light optimisation keeps the builds quick on small machines; the plain build keeps full debug
# information for a debugger, sanitizer builds keep line tables for their reports.
flags="-O1 -g"
[ -n "$san" ] && flags="-O1 -g1"
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$dir/Makefile" ] && generator=(-G Ninja)
# Warnings are errors when KELVANE_WERROR=ON (scripts/test.sh sets it); without the variable a
# build folder keeps what it was configured with, and a new one treats them as warnings.
werror=()
[ -n "${KELVANE_WERROR:-}" ] && werror=(-DKELVANE_WERROR="$KELVANE_WERROR")
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$flags" \
  -DCMAKE_C_FLAGS_DEBUG="$flags" -DKELVANE_SANITIZE="$san" "${werror[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
