@ Guest for the idle-loop tests: the foreground polls a flag register of the
@ test device at 0x40000000 in a loop of several blocks with a time-out check
@ that reads a RAM tick counter (SysTick increments it every 10 us at
@ 100 MHz), then writes the flag value to the device's +4 register and
@ sleeps. `mode` selects the loop:
@   0  loads only: idle between events
@   1  also writes the device's +8 register (counted) every pass: never idle
@   2  also leaves when SYST_CVR (which changes with time alone) is at most
@      40: never idle
@   3  loads only, with R7 set to 1 in the pass's later blocks and back to 0
@      at its end; a later block leaves at once if R7 is not 1 there, which
@      only a core resumed inside the pass with the wrong registers does
.syntax unified
.thumb

.equ DEVICE,      0x40000000
.equ SYST_CSR,    0xE000E010
.equ SYST_RVR,    0xE000E014
.equ SYST_CVR,    0xE000E018

.section .vectors, "a"
.word 0x20020000
.word reset_handler
.rept 13
.word default_handler
.endr
.word systick_handler

.bss
.align 2
.global mode
mode:   .space 4
.global ticks
ticks:  .space 4

.text
.thumb_func
.global reset_handler
reset_handler:
  ldr r0, =SYST_RVR
  ldr r1, =999
  str r1, [r0]
  ldr r0, =SYST_CSR
  movs r1, #7
  str r1, [r0]
  ldr r4, =DEVICE
  ldr r5, =1000000          @ time-out in ticks: never reached
  ldr r6, =mode
  ldr r6, [r6]
wait:
  ldr r1, [r4]
  cmp r1, #0
  bne done
  cmp r6, #3
  bne 3f
  movs r7, #1
  bl get_tick
  cmp r7, #1
  bne done
  movs r7, #0
  cmp r0, r5
  bhs done
  b wait
3:
  cmp r6, #1
  bne 1f
  str r6, [r4, #8]
1:
  cmp r6, #2
  bne 2f
  ldr r2, =SYST_CVR
  ldr r2, [r2]
  cmp r2, #40
  bls done
  movs r2, #0
2:
  bl get_tick
  cmp r0, r5
  bhs done
  b wait
done:
  str r1, [r4, #4]
sleep:
  wfi
  b sleep

.thumb_func
get_tick:
  ldr r3, =ticks
  ldr r0, [r3]
  bx lr

.thumb_func
systick_handler:
  ldr r0, =ticks
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr

.thumb_func
default_handler:
  b default_handler
