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
@   4  loads only; R7 takes R8's value and R8 is cleared each pass, and a
@      pass takes three more instructions while R7 is not 0: the registers
@      come back the same only from the third pass on
@   5  loads only; a pass takes three more instructions while C is set and
@      hands V on to C (C = V, V = 0): the flags settle in the third pass
@   6  loads only; R7 is set to 2 early in the pass by a conditional
@      instruction (whose condition holds) and to 1 at its end; the flag is
@      read twice, and the loop leaves by writing R7 (not the flag) to +4;
@      its blocks end in forward branches (no call: the loop's head is its
@      only backward branch)
@ Modes 4 to 6 enter their loop part-way, so that the first pass starts
@ from registers that no pass leaves.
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
  cmp r6, #4
  beq mode4
  cmp r6, #5
  beq mode5
  cmp r6, #6
  beq mode6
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
mode4:
  movs r7, #1
  movs r0, #1
  mov r8, r0
  b 44f
loop4:
  ldr r1, [r4]
  cmp r1, #0
  bne done
  cmp r7, #0
  beq 41f
  nop
  nop
  nop
41:
  mov r7, r8
  movs r0, #0
  mov r8, r0
44:
  bl get_tick
  cmp r0, r5
  bhs done
  b loop4

mode5:
  ldr r0, =0x7FFFFFFF
  adds r0, r0, #1
  b 57f
loop5:
  bcc 55f
  nop
  nop
  nop
55:
  bvc 56f
  cmp r0, r0
  b 57f
56:
  cmn r0, #0
57:
  ldr r1, [r4]
  cbnz r1, 58f
  b loop5
58:
  b done

mode6:
  movs r7, #0
  movs r0, #0
  b 64f
loop6:
  ldr r1, [r4]
  cbnz r1, 69f
  cmp r4, #0
  it ne
  movne r7, #2
  b 61f
61:
  ldr r3, =ticks
  ldr r0, [r3]
  b 62f
62:
  ldr r1, [r4]
  cbnz r1, 69f
  movs r7, #1
64:
  cmp r0, r5
  bhs 69f
  b loop6
69:
  str r7, [r4, #4]
  b sleep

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
