#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ (ASan + UBSan), makes their seed corpora
# with the fixture generator and runs each target for a bounded time. A crash, a sanitizer report
# or a leak fails the run; the input that caused it is left in build-fuzz/findings/<target>/.
#   scripts/fuzz.sh                 every target for VELUMARK_FUZZ_SECONDS seconds each (default 25,
#                                   about seven and a half minutes for the eighteen targets on two
#                                   cores; CI gives each 15)
#   scripts/fuzz.sh -t 3600 pkcs12  one target for an hour; -t 0 runs until stopped
# Corpora grow in build-fuzz/corpus/<target>/ and are reused by later runs. The toolkit's develope
# target and the provider layer's key blob and link targets use key pairs kept in build-fuzz/keys/
# (made once by the seed maker, so that the corpus stays addressed to them).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${VELUMARK_FUZZ_SECONDS:-25}"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds="$2"; shift 2 ;;
    -*) echo "usage: $0 [-t SECONDS] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
all=(gost_pkcs8 gost_spki keyx_ber pkcs12 stampctl_reply statusctl_reply dorel_reply ssf_config ssf_verify
  ssf_develope document_model softtoken_config softtoken_object keyseal_open wincrypt_decode wincrypt_import_key
  wincrypt_store_link net_reply)
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${all[@]}")
fi

jobs=$(nproc 2>/dev/null || echo 2)
# New build folders use Ninja, which keeps less of the processor for itself than make; a folder
# configured earlier keeps its generator (CMake reads CMAKE_GENERATOR only for a new one).
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUMARK_FUZZ=ON \
  -DVELUMARK_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_make_seeds $(printf 'fuzz_%s ' "${targets[@]}")

# Seeds are made fresh each run, beside what earlier runs found.
rm -rf build-fuzz/seeds
export VELUMARK_FUZZ_KEYS="$PWD/build-fuzz/keys"
ASAN_OPTIONS=detect_leaks=0 build-fuzz/bin/fuzz_make_seeds build-fuzz/seeds

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# One fuzzer per core at a time (each is single-threaded), so that the bounded run takes about
# seconds x targets / cores.
run_target() {
  local t="$1"
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  local rc=0
  build-fuzz/bin/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t/" \
    "build-fuzz/corpus/$t" "build-fuzz/seeds/$t" > "build-fuzz/fuzz_$t.log" 2>&1 || rc=$?
  echo "$rc" > "build-fuzz/fuzz_$t.rc"
}
running=0
for t in "${targets[@]}"; do
  rm -f "build-fuzz/fuzz_$t.rc"
  echo "== fuzz_$t for ${seconds}s"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

status=0
for t in "${targets[@]}"; do
  if [ "$(cat "build-fuzz/fuzz_$t.rc" 2>/dev/null)" != "0" ]; then
    echo "fuzz_$t FAILED; see build-fuzz/fuzz_$t.log and build-fuzz/findings/$t/" >&2
    tail -n 40 "build-fuzz/fuzz_$t.log" >&2
    status=1
  else
    echo "fuzz_$t: $(grep -E '^stat::number_of_executed_units' "build-fuzz/fuzz_$t.log" | tail -n 1)"
  fi
done
exit $status
