#!/usr/bin/env bash
# Runs the whole test suite: the format check; a plain build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer, and one with ThreadSanitizer, each with its tests; once, an
# install of the plain build that is moved and run, and the Debian package built, unpacked and
# run; and the fuzz targets for a bounded time. Each step prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
step() {  # step NAME COMMAND...: runs one step and says how long it took
  local name=$1 start=$SECONDS
  shift
  echo "== $name =="
  "$@"
  echo "== $name: $((SECONDS - start)) s =="
}
build_and_test() {
  local kind=$1 dir=$2
  scripts/build.sh "$kind"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}
# Every build of the test command treats warnings as errors.
export KELVANE_WERROR=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step "format check" scripts/check-format.sh
step "plain build" build_and_test plain build
step "install, move and run" tests/install/install_and_move.sh build
step "Debian package" tests/install/package_test.sh build-deb
step "address build" build_and_test address build-asan
# ThreadSanitizer needs an address space layout it can map; lower the randomisation for
# its run where the kernel would otherwise defeat it.
thread_build() {
  scripts/build.sh thread
  if command -v setarch >/dev/null 2>&1; then
    setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -j "$jobs"
  else
    ctest --test-dir build-tsan --output-on-failure -j "$jobs"
  fi
}
step "thread build" thread_build

# Each fuzz target for a bounded time; any finding fails the run.
step "fuzzing" scripts/fuzz.sh "${KELVANE_FUZZ_SECONDS:-45}"
