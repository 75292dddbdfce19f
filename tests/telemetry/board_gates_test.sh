#!/usr/bin/env bash
# The real image on the virtual board, through the trace: every handover of
# the six gates keeps the programmed dead time of 1.72 us, no leg overlaps,
# and the figure is drawn.  Arguments: vboard, gates, firmware image.
set -euo pipefail
vboard="$1" gates="$2" image="$3"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
"$vboard" "$image" --for 30ms --poke uref=0.6@5ms --vcd "$dir/gates.vcd" >/dev/null 2>"$dir/vboard.log" ||
  { cat "$dir/vboard.log"; exit 1; }
out="$("$gates" --vcd "$dir/gates.vcd" --plot "$dir/gates.png")"
echo "$out"
[ "$(grep -c 'x  min 1.720  mean 1.720  max 1.720 ' <<<"$out")" -eq 6 ]
grep -q 'overlaps (both gates of a leg high): none' <<<"$out"
grep -q 'PWM period 99.900 ' <<<"$out"
[ -s "$dir/gates.png" ]
