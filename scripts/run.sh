#!/usr/bin/env bash
# Installs what is missing, builds the programs and modules a user runs in build/ (target
# velumark_programs: no tests, benchmarks or fuzz targets) and starts the desktop program,
# build/bin/velumark. Until the program has its main window this says what it does from the command
# line before starting it; where it is not built, it prints what can be run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The same configuration as scripts/test.sh, which then compiles only what the tests add.
scripts/configure.sh
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target velumark_programs

if [ -x build/bin/velumark ]; then
  cat <<'EOT'
velumark: the desktop program has no main window yet. From the command line
  build/bin/velumark                  starts, writes its opening lines to $HOME/Velumark.log, exits 0
  build/bin/velumark <1-4> <file>     the same with an action for the file (1 sign, 2 verify,
                                      3 envelope, 4 develope), checked and logged; exits 0
  anything else                       shows the usage box and exits with -1
Settings: $XDG_CONFIG_HOME/Orvane-Soft/Velumark.conf (default ~/.config); languages: Russian
(default) and English. The toolkit reads build/bin/WinSSF.cfg.
The file managers' context menu: build/bin/vlshellext-reg --app-path build/bin (docs/shellext.md).
EOT
  exec build/bin/velumark "$@"
fi

echo
echo "Built in build/:"
find build/bin build/lib -maxdepth 1 -type f 2>/dev/null | sort | sed 's/^/  /'
echo
echo "The desktop program build/bin/velumark does not exist yet. What can be run now:"
echo "  build/bin/stampctl, build/bin/statusctl, build/bin/capictl"
echo "                               the console programs (usage when run without arguments)"
echo "  build/bin/vlshellext-reg --app-path DIR"
echo "                               adds the file managers' context-menu entries (docs/shellext.md)"
echo "  scripts/test.sh              builds and runs every test in the same build/"
echo "  cmake --build build --target kvt_bench && build/bin/kvt_bench"
echo "                               throughput of the GOST algorithm core"
