#!/usr/bin/env bash
# Runs the main job on the virtual board for an hour of virtual time (or
# SECONDS_VIRTUAL) and prints a line a minute (or REPORT_EVERY seconds):
# frames, frames/s, interrupts/s, the electrical frequency from ia's zero
# crossings, the rotor speed, resident and peak memory, the real-time factor.
# Not part of the test suite. Extra arguments go to vboard_soak (--engine,
# --uref, --load-torque, --image; --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/host/tools/vboard_soak --seconds "${SECONDS_VIRTUAL:-3600}" --report-every "${REPORT_EVERY:-60}" "$@"
