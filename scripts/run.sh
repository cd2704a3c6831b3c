#!/usr/bin/env bash
# Installs what is missing, builds everything in build/ and starts the main program.
# Until the desktop program exists this prints what was built and how to run it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

if [ -x build/bin/Velumark ]; then
  exec build/bin/Velumark "$@"
fi

echo
echo "Built in build/:"
find build/bin build/lib -maxdepth 1 -type f 2>/dev/null | sort | sed 's/^/  /'
echo
echo "The desktop program is not part of this build yet. What can be run now:"
echo "  build/bin/kvt_bench          throughput of the GOST algorithm core"
echo "  ctest --test-dir build       every test"
