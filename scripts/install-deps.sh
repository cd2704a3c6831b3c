#!/usr/bin/env bash
# Installs every Debian package that the build, the programs and the tests need.
# Idempotent: the package index is refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format
  # tests
  googletest libgtest-dev libgmock-dev libgmp-dev
  # crypto library and its command line (the independent reader in tests)
  libssl-dev openssl
  # toolkit: WinSSF.cfg reader, CRL downloads, time zones for its time tests
  libiniparser-dev libcurl4-openssl-dev tzdata
  # PKCS#11: p11-kit's pkcs11.h, and softhsm2 as the second token module in tests
  libp11-kit-dev softhsm2
  # constant-time probe and fuzz targets
  valgrind clang libclang-rt-14-dev
  # enhanced signatures: an LDAP directory serving CRLs and an HTTP proxy with Basic auth, both
  # started by the tests themselves (the packages' own services are not used)
  slapd ldap-utils tinyproxy-bin
  # the desktop program: Qt 6 (core, widgets, the translation tools) and Qt's own Russian catalogue;
  # the platform plugins (offscreen for the tests and the image drawing at build time, xcb under a
  # display) and the DejaVu fonts (the images' lettering, Cyrillic in the windows)
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-l10n-tools qt6-translations-l10n
  qt6-qpa-plugins fonts-dejavu-core
  # screenshots of the windows (scripts/screenshots.sh): a virtual X server
  xvfb xauth
  # the context-menu entries' desktop files are checked by desktop-file-validate
  desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    echo "install-deps: missing packages (${missing[*]}) and no root rights to install them" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
