#!/usr/bin/env bash
# Builds the firmware image (cross) and the host side (virtual board, tools,
# tests). Used by run.sh and test.sh; safe to run on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
cmake --preset firmware >/dev/null
cmake --build --preset firmware -j "$jobs"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
