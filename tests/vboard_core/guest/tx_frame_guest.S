@ Guest for the framed-send test: tx_poll_guest's blocking send of `count`
@ words to the test device at 0x40000000 (the ready wait before each word
@ at one head, the time-out on R5, the SysTick handler folding the stacked
@ words into `frames`), which after every `frame` words (non-zero) also
@ waits in a second loop, at another head, for the device's complete bit
@ (+0, bit 2) before the next word, as a blocking send waits for TC at the
@ end of a frame.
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
.global frame
frame:  .space 4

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
  ldr r0, =frame
  ldr r8, [r0]
  mov r9, r8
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
  subs r9, #1
  bne next
  mov r9, r8
complete:
  ldr r1, [r4]
  lsls r2, r1, #29
  bpl complete
next:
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
