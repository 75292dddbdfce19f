#!/usr/bin/env bash
# The whole test suite on a fresh machine: set-up, both builds, every CTest label.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --preset host -j "${JOBS:-$(nproc)}" "$@"
