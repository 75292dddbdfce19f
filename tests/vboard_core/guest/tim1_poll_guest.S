@ Guest for the TIM1 flag test: starts TIM1 with channel 1 frozen (a compare
@ match sets CC1IF and moves no output), polls SR until CC1IF is set, then
@ keeps CNT as it read it right after in `result` and waits in a loop.
.syntax unified
.thumb

.equ RCC_APB2ENR, 0x40023844
.equ TIM1_BASE,   0x40010000
.equ TIM1_CR1,    0x00
.equ TIM1_SR,     0x10
.equ TIM1_CNT,    0x24
.equ TIM1_PSC,    0x28
.equ TIM1_ARR,    0x2C
.equ TIM1_CCR1,   0x34

.section .vectors, "a"
.word 0x20020000
.word reset_handler
.rept 14
.word default_handler
.endr

.bss
.align 2
.global result
result: .space 4

.text
.thumb_func
.global reset_handler
reset_handler:
  ldr r0, =RCC_APB2ENR
  movs r1, #1                @ TIM1EN
  str r1, [r0]
  ldr r0, =TIM1_BASE
  ldr r1, =39999
  str r1, [r0, #TIM1_ARR]
  ldr r1, =30001             @ the match comes 30001 counts (1.9 ms at 16 MHz) after the start
  str r1, [r0, #TIM1_CCR1]
  movs r1, #1                @ CEN
  str r1, [r0, #TIM1_CR1]
poll:
  ldr r1, [r0, #TIM1_SR]
  lsls r1, r1, #30           @ CC1IF into N
  bpl poll
  ldr r2, [r0, #TIM1_CNT]
  ldr r3, =result
  str r2, [r3]
idle:
  b idle

.thumb_func
default_handler:
  b default_handler
