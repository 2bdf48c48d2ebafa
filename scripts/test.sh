#!/usr/bin/env bash
# Runs the whole test suite: a plain build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer, and one with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
run() {
  local kind=$1 dir=$2
  echo "== $kind build =="
  scripts/build.sh "$kind"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}
# Every build of the test command treats warnings as errors.
export KELVANE_WERROR=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run plain build
run address build-asan
# ThreadSanitizer needs an address space layout it can map; lower the randomisation for
# its run where the kernel would otherwise defeat it.
if command -v setarch >/dev/null 2>&1; then
  echo "== thread build =="
  scripts/build.sh thread
  setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -j "$jobs"
else
  run thread build-tsan
fi

# Each fuzz target for a bounded time; any finding fails the run.
echo "== fuzzing =="
scripts/fuzz.sh "${KELVANE_FUZZ_SECONDS:-45}"
