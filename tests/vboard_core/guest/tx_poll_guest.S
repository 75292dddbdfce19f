@ Guest for the transmit-loop tests: the foreground sends `count` words to
@ the test device at 0x40000000 as a blocking send does. Before each word it
@ waits in a two-block loop for the device's ready bit (+0, bit 0), with a
@ time-out check on registers alone (R5 = 0xFFFFFFFF: never), then writes
@ the word to +8 and comes back to the same loop head with registers that
@ differ from those the loop leaves (R2, and V set). Before the last word it
@ clears the time-out (R5 = 0): that wait ends at once, without the word,
@ and the guest writes R2 to +4 and sleeps. SysTick interrupts it every 2 us (200 cycles
@ at 100 MHz); its handler folds every stacked word (R0-R3, R12, LR, the
@ return address, xPSR) into `frames`, so the registers the core holds at
@ each interrupt, inside skipped passes too, end up in one number; it also
@ writes the device's +12, which notes whether a read of +0 came since the
@ last word (a read's side effect).
.syntax unified
.thumb

.equ DEVICE,      0x40000000
.equ SYST_CSR,    0xE000E010
.equ SYST_RVR,    0xE000E014

.section .vectors, "a"
.word 0x20020000
.word reset_handler
.rept 13
.word default_handler
.endr
.word systick_handler

.bss
.align 2
.global count
count:  .space 4
.global frames
frames: .space 4
.global ticks
ticks:  .space 4
#ifdef FRAMED
.global frame
frame:  .space 4
#endif

.text
.thumb_func
.global reset_handler
reset_handler:
  ldr r0, =SYST_RVR
  ldr r1, =199
  str r1, [r0]
  ldr r0, =SYST_CSR
  movs r1, #7
  str r1, [r0]
  ldr r4, =DEVICE
  ldr r5, =0xFFFFFFFF
  ldr r6, =0x40000000
  ldr r7, =count
  ldr r7, [r7]
#ifdef FRAMED
  ldr r0, =frame
  ldr r8, [r0]
  mov r9, r8
#endif
  movs r2, #0
wait:
  ldr r1, [r4]
  lsls r2, r1, #31
  bmi ready
  adds r2, r5, #1
  beq wait
  b done
ready:
  str r7, [r4, #8]
  subs r7, #1
  beq done
  cmp r7, #1
  it eq
  moveq r5, #0              @ the last word's wait times out at once
#ifdef FRAMED
  subs r9, #1
  bne next
  mov r9, r8
complete:
  ldr r1, [r4]
  lsls r2, r1, #29
  bpl complete
next:
#endif
  adds r3, r6, r6           @ V and N set; the loop never writes R3, its first block not V
  b wait
done:
  str r2, [r4, #4]
sleep:
  wfi
  b sleep

.thumb_func
systick_handler:
  ldr r0, =frames
  ldr r1, [r0]
  movs r3, #31
  ldr r2, [sp, #0]
  mla r1, r1, r3, r2
  ldr r2, [sp, #4]
  mla r1, r1, r3, r2
  ldr r2, [sp, #8]
  mla r1, r1, r3, r2
  ldr r2, [sp, #12]
  mla r1, r1, r3, r2
  ldr r2, [sp, #16]
  mla r1, r1, r3, r2
  ldr r2, [sp, #20]
  mla r1, r1, r3, r2
  ldr r2, [sp, #24]
  mla r1, r1, r3, r2
  ldr r2, [sp, #28]
  mla r1, r1, r3, r2
  str r1, [r0]
  ldr r0, =DEVICE
  str r1, [r0, #12]         @ the device notes whether a read armed it
  ldr r0, =ticks
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr

.thumb_func
default_handler:
  b default_handler
