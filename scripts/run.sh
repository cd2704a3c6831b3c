#!/usr/bin/env bash
# Installs what is missing, builds the programs and modules a user runs in build/ (target
# velumark_programs: no tests, benchmarks or fuzz targets) and starts the desktop program,
# build/bin/velumark, with the arguments given.
#
# Without a display (DISPLAY and WAYLAND_DISPLAY unset) it says how to see the window and proves
# instead that the program starts: it runs it offscreen for a few seconds with a temporary HOME,
# XDG_CONFIG_HOME and VELUMARK_CAPI_ROOT, checks that "Velumark started" is in $HOME/Velumark.log
# with no ERROR record and that the process is still alive, ends it by its pid and exits 0 (1 when
# a check fails).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The same configuration as scripts/test.sh, which then compiles only what the tests add.
scripts/configure.sh
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target velumark_programs

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/bin/velumark "$@"
fi

cat <<'EOT'
run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset). To see the window, run
  scripts/run.sh                  from a graphical desktop, or
  xvfb-run -a scripts/run.sh      on a virtual X server.
Checking now that velumark starts offscreen (temporary HOME, settings and stores, a few seconds).
EOT

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/config" "$work/capi"
HOME="$work/home" XDG_CONFIG_HOME="$work/config" VELUMARK_CAPI_ROOT="$work/capi" \
  QT_QPA_PLATFORM=offscreen build/bin/velumark "$@" >"$work/output" 2>&1 &
pid=$!
sleep "${VELUMARK_RUN_CHECK_SECONDS:-4}"

log="$work/home/Velumark.log"
failed=0
if ! kill -0 "$pid" 2>/dev/null; then
  echo "run.sh: velumark is not running any more" >&2
  failed=1
fi
if ! grep -q "Velumark started" "$log" 2>/dev/null; then
  echo "run.sh: \"Velumark started\" is not in $log" >&2
  failed=1
fi
if grep -qx "ERROR" "$log" 2>/dev/null; then
  echo "run.sh: the log has ERROR records:" >&2
  cat "$log" >&2
  failed=1
fi
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=
if [ "$failed" -ne 0 ]; then
  echo "run.sh: program output:" >&2
  cat "$work/output" >&2
  exit 1
fi
echo "run.sh: velumark started offscreen, logged \"Velumark started\" and no ERROR, and ran until ended."
