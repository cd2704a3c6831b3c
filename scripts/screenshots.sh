#!/usr/bin/env bash
# Pictures of the desktop program's windows for review (not run in CI): builds the program
# ui_screenshots (tests/app/ui/screenshots.cpp, where windows are added) and runs it under a virtual
# X server, once per language, into build/screenshots/ru/ and build/screenshots/en/. HOME, the
# settings and the provider layer's data are temporary. Extra arguments name the shots to make.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
[ -f build/CMakeCache.txt ] || scripts/configure.sh
cmake --build build -j 4 --target ui_screenshots

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Each language starts from empty stores: the fixture's certificates are new in every run.
for lang in ru en; do
  out=build/screenshots/$lang
  mkdir -p "$out" "$scratch/$lang/home" "$scratch/$lang/config" "$scratch/$lang/capi"
  HOME="$scratch/$lang/home" XDG_CONFIG_HOME="$scratch/$lang/config" VELUMARK_CAPI_ROOT="$scratch/$lang/capi" \
    xvfb-run -a -s "-screen 0 1600x1200x24" build/bin/ui_screenshots "$lang" "$out" "$@"
done
echo "screenshots: build/screenshots/{ru,en}/"
