#!/usr/bin/env bash
# The whole test suite on a fresh machine: set-up, both builds, every CTest
# label; then the unit and vboard suites under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang; the firmware's host build with gcc),
# and a bounded run of every fuzz target.
# SANITIZE=0 or FUZZ=0 skips those stages; extra arguments go to the first
# ctest run (e.g. -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
bash scripts/setup.sh
bash scripts/build.sh
ctest --preset host -j "$jobs" "$@"
if [ "${SANITIZE:-1}" != 0 ]; then
  for preset in sanitize sanitize-firmware; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
  done
fi
if [ "${FUZZ:-1}" != 0 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  ctest --preset fuzz -j "$jobs"
fi
