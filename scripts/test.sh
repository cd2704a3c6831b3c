#!/usr/bin/env bash
# Installs what is missing, builds everything in build/ and runs every test.
#   scripts/test.sh            release build with tests
#   scripts/test.sh --sanitize also builds and runs the tests under ASan + UBSan (build-asan/)
# Every run also builds the constant-time probe (build-ct/) and runs signing and VKO under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    *) echo "usage: $0 [--sanitize]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
# New build folders use Ninja, which keeps less of the processor for itself than make; a folder
# configured earlier keeps its generator (CMake reads CMAKE_GENERATOR only for a new one).
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"

# Runs ctest with its arguments and TMPDIR on a fresh empty folder; fails when a test left anything
# there (every test process removes what it made), listing what was left.
ctest_leaving_nothing() {
  local tmp
  tmp=$(mktemp -d)
  TMPDIR="$tmp" ctest "$@"
  if [ -n "$(ls -A "$tmp")" ]; then
    echo "The tests left these in TMPDIR ($tmp):" >&2
    find "$tmp" -mindepth 1 -maxdepth 2 >&2
    return 1
  fi
  rmdir "$tmp"
}

# The same configuration as scripts/run.sh: after it, only the tests and benchmarks are compiled.
scripts/configure.sh
cmake --build build -j "$jobs"
ctest_leaving_nothing --test-dir build --output-on-failure -j "$jobs"

# Constant-time probe: secrets marked for memcheck; a branch or address that depends on one fails.
cmake -S . -B build-ct -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUMARK_CT_PROBE=ON -DVELUMARK_STRICT_WARNINGS=ON \
  -DVELUMARK_BUILD_BENCH=OFF
cmake --build build-ct -j "$jobs" --target test_gostr3410_ct
ctest_leaving_nothing --test-dir build-ct --output-on-failure -R '^gostr3410_constant_time$'

# The sanitizer build uses clang, which compiles instrumented code in about two thirds of GCC's time;
# the release build above is the one whose warnings fail the build (clang's differ).
if [ "$sanitize" -eq 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELUMARK_SANITIZE=ON \
    -DVELUMARK_BUILD_BENCH=OFF
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest_leaving_nothing --test-dir build-asan --output-on-failure -j "$jobs"
fi
