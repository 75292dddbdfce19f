#!/usr/bin/env bash
# Runs the main job's scenario (induction motor, uref poked at 5 ms, the
# enable byte at 10 ms, the load torque stepped to 0.01 N m at 0.75 s) with the native engine checked instruction by
# instruction against Unicorn (the lockstep engine) for DURATION of virtual
# time (default 1 s: 6.5 M executed instructions, about two minutes).
# Ends with status 0 and the summary when every instruction agreed; else
# prints the first divergence (disassembly, both states) and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${DURATION:-1s}"
[ -x build/host/vboard/vboard ] || { echo "lockstep: build the host preset first" >&2; exit 1; }
[ -f build/firmware/drive_firmware.elf ] || { echo "lockstep: build the firmware preset first" >&2; exit 1; }
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
VBOARD_ENGINE=lockstep build/host/vboard/vboard build/firmware/drive_firmware.elf --for "$duration" \
  --load induction --dc-link 24 --poke uref=0.6@5ms --rx 01@10ms --load-torque 0.01@0.75s | tee "$out"
if grep -q "LOCKUP" "$out"; then
  echo "lockstep: the engines diverged" >&2
  exit 1
fi
echo "lockstep: every instruction agreed over $duration"
