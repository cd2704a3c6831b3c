#!/usr/bin/env bash
# Configures build/ with the one set of cache settings that scripts/run.sh and scripts/test.sh
# share, so that whichever runs second reuses what the first compiled (a different build type or
# warning setting would recompile the whole tree). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
# New build folders use Ninja, which keeps less of the processor for itself than make; a folder
# configured earlier keeps its generator (CMake reads CMAKE_GENERATOR only for a new one).
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUMARK_STRICT_WARNINGS=ON \
  -DVELUMARK_BUILD_TESTS=ON -DVELUMARK_BUILD_BENCH=ON "$@"
