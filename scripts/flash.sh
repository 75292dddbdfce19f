#!/usr/bin/env bash
# Programs the firmware image into a real STM32F411CEU board.
#
#   scripts/flash.sh openocd [--dry-run]   ST-Link probe through OpenOCD (ELF, verified)
#   scripts/flash.sh stlink  [--dry-run]   ST-Link probe through st-flash (BIN at 0x08000000)
#   scripts/flash.sh dfu     [--dry-run]   USB ROM bootloader through dfu-util (BOOT0 high, then reset)
#
# --dry-run prints the exact command without running it. IMAGE_DIR selects
# another build folder (default build/firmware).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '4,6p' "$0" | sed 's/^# *//' >&2; exit 2; }
[ $# -ge 1 ] || usage
method="$1"; shift
dry_run=0
for a in "$@"; do
  case "$a" in
    --dry-run) dry_run=1 ;;
    *) echo "flash: unknown option '$a'" >&2; usage ;;
  esac
done

image_dir="${IMAGE_DIR:-build/firmware}"
elf="$image_dir/drive_firmware.elf"
bin="$image_dir/drive_firmware.bin"
flash_base=0x08000000
# The STM32F4 system-memory bootloader enumerates as ST's DFU device.
dfu_id=0483:df11

case "$method" in
  openocd)
    image="$elf"
    cmd=(openocd -f interface/stlink.cfg -f target/stm32f4x.cfg
         -c "program $elf verify reset exit") ;;
  stlink)
    image="$bin"
    cmd=(st-flash --reset write "$bin" "$flash_base") ;;
  dfu)
    image="$bin"
    cmd=(dfu-util -a 0 -d "$dfu_id" -s "${flash_base}:leave" -D "$bin") ;;
  *) echo "flash: unknown method '$method' (openocd, stlink or dfu)" >&2; usage ;;
esac

if [ "$dry_run" -eq 1 ]; then
  printf '%q ' "${cmd[@]}"; echo
  exit 0
fi

[ -f "$image" ] || { echo "flash: $image not found; build it first: scripts/build.sh" >&2; exit 1; }
command -v "${cmd[0]}" >/dev/null || { echo "flash: ${cmd[0]} is not installed (apt-get install ${cmd[0]/st-flash/stlink-tools})" >&2; exit 1; }
exec "${cmd[@]}"
