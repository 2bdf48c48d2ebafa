#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS] — builds the libFuzzer targets of fuzz/ with clang (ASan+UBSan, the
# whole tree instrumented) in build-fuzz/ and runs each for SECONDS (default 60) from its seed
# corpus in fuzz/corpus/NAME/. Exits non-zero when a target finds anything: the input that
# shows it is kept in build-fuzz/findings/NAME/. Inputs found along the way go to
# build-fuzz/corpus/NAME/, never into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(domain scenario specifiers plist_nesting)
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF -DKELVANE_SANITIZE=address \
  -DKELVANE_WERROR="${KELVANE_WERROR:-OFF}" \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build build-fuzz -j "$jobs" --target kelvane-fuzzers
# The targets' scratch device roots go here, and go with each run.
export TMPDIR=$PWD/build-fuzz/tmp
rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  echo "== fuzz_$t: ${seconds}s =="
  if ! build-fuzz/bin/fuzz_$t -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t/" \
      "build-fuzz/corpus/$t" "fuzz/corpus/$t" 2>"build-fuzz/fuzz_$t.log"; then
    failed+=("$t")
    tail -n 60 "build-fuzz/fuzz_$t.log"
  else
    grep -E "^stat::number_of_executed_units|^Done" "build-fuzz/fuzz_$t.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in build-fuzz/findings/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each, no findings"
