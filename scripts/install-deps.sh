#!/usr/bin/env bash
# Installs every Debian package Quelmark needs to build, run and test.
# Idempotent: only missing packages are fetched.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  clang libclang-rt-14-dev
  libasio-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev gnutls-bin openssl
  libsodium-dev libargon2-dev argon2 liboath-dev libidn2-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev libexpected-dev
  libopenh264-dev
  libx11-dev libxext-dev libxtst-dev libxfixes-dev libxdamage-dev libxrandr-dev x11-utils
  xvfb xauth xclip trayer
  # The transfer benchmark's TLS-pipe comparison on loopback.
  socat
  # Qt 6 Quick and its QML modules: the desktop shell and widget library (qk-ui) and their
  # QML tests; the fonts below are embedded in the program.
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-svg-dev qt6-qpa-plugins
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtqml
  qml6-module-qtqml-workerscript qml6-module-qtqml-models qml6-module-qttest
  fonts-inter fonts-jetbrains-mono
  libgtest-dev libgmock-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "install-deps: done"
fi

# The UI fonts that Debian does not package come from npm into a cache the build copies from.
bash "$(dirname "$0")/fetch-ui-fonts.sh"
