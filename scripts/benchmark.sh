#!/usr/bin/env bash
# Builds everything and prints the performance figures with their targets:
# control-step cycles (image and literal arithmetic), telemetry rate, and the
# virtual board's real-time factor. Extra arguments go to drive_benchmark
# (--seconds S, --image ELF, --literal ELF).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/host/tools/drive_benchmark "$@"
