#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ (ASan + UBSan), makes their seed corpora
# with the fixture generator and runs each target for a bounded time. A crash, a sanitizer report
# or a leak fails the run; the input that caused it is left in build-fuzz/findings/<target>/.
#   scripts/fuzz.sh                 every target for 50 seconds (what CI runs)
#   scripts/fuzz.sh -t 3600 pkcs12  one target for an hour; -t 0 runs until stopped
# Corpora grow in build-fuzz/corpus/<target>/ and are reused by later runs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=50
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds="$2"; shift 2 ;;
    -*) echo "usage: $0 [-t SECONDS] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
all=(gost_pkcs8 gost_spki keyx_ber pkcs12 stampctl_reply statusctl_reply)
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${all[@]}")
fi

jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUMARK_FUZZ=ON \
  -DVELUMARK_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_make_seeds $(printf 'fuzz_%s ' "${targets[@]}")

# Seeds are made fresh each run, beside what earlier runs found.
rm -rf build-fuzz/seeds
ASAN_OPTIONS=detect_leaks=0 build-fuzz/bin/fuzz_make_seeds build-fuzz/seeds

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  echo "== fuzz_$t for ${seconds}s"
  if ! build-fuzz/bin/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t/" \
      "build-fuzz/corpus/$t" "build-fuzz/seeds/$t" > "build-fuzz/fuzz_$t.log" 2>&1; then
    echo "fuzz_$t FAILED; see build-fuzz/fuzz_$t.log and build-fuzz/findings/$t/" >&2
    tail -n 40 "build-fuzz/fuzz_$t.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "build-fuzz/fuzz_$t.log" | tail -n 2 || true
  fi
done
exit $status
