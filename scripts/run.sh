#!/usr/bin/env bash
# Installs what is missing, builds the programs and modules a user runs in build/ (target
# velumark_programs: no tests, benchmarks or fuzz targets) and starts the desktop program,
# build/bin/velumark. Until that program exists this says so and prints what can be run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The same configuration as scripts/test.sh, which then compiles only what the tests add.
scripts/configure.sh
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target velumark_programs

if [ -x build/bin/velumark ]; then
  exec build/bin/velumark "$@"
fi

echo
echo "Built in build/:"
find build/bin build/lib -maxdepth 1 -type f 2>/dev/null | sort | sed 's/^/  /'
echo
echo "The desktop program build/bin/velumark does not exist yet. What can be run now:"
echo "  build/bin/stampctl, build/bin/statusctl, build/bin/capictl"
echo "                               the console programs (usage when run without arguments)"
echo "  scripts/test.sh              builds and runs every test in the same build/"
echo "  cmake --build build --target kvt_bench && build/bin/kvt_bench"
echo "                               throughput of the GOST algorithm core"
