#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and
# non-interactive: packages already present are not touched, and the package
# lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi
  libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libcapstone-dev
  libgtest-dev
  gdb-multiarch
  clang libclang-rt-dev
  libcairo2-dev fonts-dejavu-core libcli11-dev
  nlohmann-json3-dev libdw-dev libelf-dev
  libtomlplusplus-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
