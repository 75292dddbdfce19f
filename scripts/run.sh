#!/usr/bin/env bash
# The main job: build the firmware image and run it on the virtual board
# driving a three-phase induction motor. A debug probe sets the voltage
# amplitude `uref`, the serial line sends the enable command, half-way
# through the run the load torque on the motor's shaft steps up, and the
# telemetry client decodes what the firmware streams.
#
# Results in out/ (or $OUT):
#   telemetry.bin   raw serial stream from USART1 TX
#   telemetry.csv   decoded frames (iaref, ia, ib, ic)
#   currents.png    phase currents against time
#   harmonics.png   harmonics 2..24 of the phase currents, % of the fundamental
#   gates.png       two PWM periods of the six gates and PA11, dead times measured
#   motor.png       rotor speed, air-gap and load torque against time
#   plant.csv       the plant's time series behind motor.png (1 ms)
#   gates.vcd       the six gate signals and the discrete outputs (GTKWave, PulseView)
#   summary.json    virtual-board summary (time, cycles, interrupts, and the
#                   plant's figures at the end and just before the load step)
#
# Settings (environment): DURATION (default 1.5s), UREF (0.6), LOAD (induction|rl),
# DC_LINK (24 volts), LOAD_TORQUE (newton metres from half-way, default 0.01
# for the motor; 0 for none), PLANT (a plant file, e.g. vboard/plants/small_four_pole.toml:
# then LOAD, DC_LINK and LOAD_TORQUE apply only when set).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${OUT:-out}"
duration="${DURATION:-1.5s}"
uref="${UREF:-0.6}"
load="${LOAD:-induction}"
dc_link="${DC_LINK:-24}"
plant="${PLANT:-}"
plant_args=()
if [ -n "$plant" ]; then
  plant_args+=(--plant "$plant")
  load_torque="${LOAD_TORQUE:-0}"
elif [ "$load" = induction ]; then
  load_torque="${LOAD_TORQUE:-0.01}"
else
  load_torque="${LOAD_TORQUE:-0}"  # an R-L load has no shaft
fi
if [ -z "$plant" ] || [ -n "${LOAD:-}" ]; then plant_args+=(--load "$load"); fi
if [ -z "$plant" ] || [ -n "${DC_LINK:-}" ]; then plant_args+=(--dc-link "$dc_link"); fi
# Half the duration, in seconds ("1.5s", "800ms").
half=$(awk -v d="$duration" 'BEGIN {
  n = d + 0; u = d; sub(/^[0-9.eE+-]+/, "", u)
  s = u == "s" ? n : u == "ms" ? n / 1e3 : u == "us" ? n / 1e6 : u == "ns" ? n / 1e9 : -1
  if (s < 0) { print "run.sh: DURATION needs a unit (s, ms, us, ns): " d > "/dev/stderr"; exit 1 }
  printf "%.9g", s / 2 }')
if awk -v t="$load_torque" 'BEGIN { exit !(t + 0 > 0) }'; then
  plant_args+=(--load-torque "${load_torque}@${half}s")
fi

bash scripts/setup.sh
bash scripts/build.sh
mkdir -p "$out"

if [ ${#plant_args[@]} -gt 0 ] && [[ " ${plant_args[*]} " == *" --load-torque "* ]]; then
  step="load torque ${load_torque} N m from ${half} s"
else
  step="${plant:+load steps of the plant file}"
  step="${step:-no load step}"
fi
echo "== virtual board: ${plant:-${load} load, ${dc_link} V link}, uref=${uref}, ${step}, ${duration} =="
build/host/vboard/vboard build/firmware/drive_firmware.elf \
  --for "$duration" "${plant_args[@]}" \
  --poke "uref=${uref}@5ms" --rx 01@10ms \
  --tx-out "$out/telemetry.bin" --vcd "$out/gates.vcd" \
  --plant-trace "$out/plant.csv" --summary-json "$out/summary.json"

echo "== motor =="
build/host/tools/motor_plot --in "$out/plant.csv" --out "$out/motor.png"

echo "== telemetry =="
build/host/tools/telemetry --in "$out/telemetry.bin" \
  --csv "$out/telemetry.csv" --plot "$out/currents.png" --spectrum "$out/harmonics.png" --stats

echo "== gates =="
build/host/tools/gates --vcd "$out/gates.vcd" --plot "$out/gates.png"

echo "== results in $out/: telemetry.bin telemetry.csv currents.png harmonics.png gates.png motor.png plant.csv gates.vcd summary.json =="
