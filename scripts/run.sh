#!/usr/bin/env bash
# The main job: build the firmware image and run it on the virtual board
# driving a three-phase induction motor. A debug probe sets the voltage
# amplitude `uref`, the serial line sends the enable command, and the
# telemetry client decodes what the firmware streams.
#
# Results in out/ (or $OUT):
#   telemetry.bin   raw serial stream from USART1 TX
#   telemetry.csv   decoded frames (iaref, ia, ib, ic)
#   currents.png    phase currents against time
#   gates.vcd       the six gate signals and the discrete outputs (GTKWave, PulseView)
#   summary.json    virtual-board summary (time, cycles, interrupts, plant)
#
# Settings (environment): DURATION (default 1.5s), UREF (0.6), LOAD (induction|rl),
# DC_LINK (24 volts).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${OUT:-out}"
duration="${DURATION:-1.5s}"
uref="${UREF:-0.6}"
load="${LOAD:-induction}"
dc_link="${DC_LINK:-24}"

bash scripts/setup.sh
bash scripts/build.sh
mkdir -p "$out"

echo "== virtual board: ${load} load, uref=${uref}, ${dc_link} V link, ${duration} =="
build/host/vboard/vboard build/firmware/drive_firmware.elf \
  --for "$duration" --load "$load" --dc-link "$dc_link" \
  --poke "uref=${uref}@5ms" --rx 01@10ms \
  --tx-out "$out/telemetry.bin" --vcd "$out/gates.vcd" \
  --summary-json "$out/summary.json"

echo "== telemetry =="
build/host/tools/telemetry --in "$out/telemetry.bin" \
  --csv "$out/telemetry.csv" --plot "$out/currents.png" --stats

echo "== results in $out/: telemetry.bin telemetry.csv currents.png gates.vcd summary.json =="
