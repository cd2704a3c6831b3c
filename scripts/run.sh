#!/usr/bin/env bash
# Installs what is missing, builds everything in build/ and starts the desktop program,
# build/bin/velumark. Until that program exists this says so and prints what can be run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

if [ -x build/bin/velumark ]; then
  exec build/bin/velumark "$@"
fi

echo
echo "Built in build/:"
find build/bin build/lib -maxdepth 1 -type f 2>/dev/null | sort | sed 's/^/  /'
echo
echo "The desktop program build/bin/velumark does not exist yet. What can be run now:"
echo "  build/bin/kvt_bench          throughput of the GOST algorithm core"
echo "  ctest --test-dir build       every test"
