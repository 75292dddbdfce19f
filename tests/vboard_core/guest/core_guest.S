@ Guest program for the core tests. The test writes `cfg` before running and
@ reads `event_log` and `results` afterwards. A test device at 0x40000000
@ drives interrupt lines 0..3: write a mask to +0 to raise, to +4 to lower.
.syntax unified
.thumb

.equ LINES_SET,   0x40000000
.equ LINES_CLR,   0x40000004
.equ NVIC_ISER0,  0xE000E100
.equ NVIC_IPR0,   0xE000E400
.equ SCB_AIRCR,   0xE000ED0C
.equ SCB_CFSR,    0xE000ED28
.equ SCB_HFSR,    0xE000ED2C
.equ SCB_BFAR,    0xE000ED38
.equ SCB_CPACR,   0xE000ED88
.equ SYST_CSR,    0xE000E010
.equ SYST_RVR,    0xE000E014
.equ AIRCR_KEY,   0x05FA0000
.equ CPACR_FULL,  0x00F00000

.section .vectors, "a"
.word 0x20020000
.word reset_handler
.word nmi_handler
.word hard_fault_handler
.word default_handler       @ MemManage
.word default_handler       @ BusFault
.word default_handler       @ UsageFault
.word 0, 0, 0, 0
.word default_handler       @ SVCall
.word default_handler       @ DebugMonitor
.word 0
.word default_handler       @ PendSV
.word systick_handler
.word irq0_handler
.word irq1_handler
.word irq2_handler
.word irq3_handler

.bss
.align 2
.global cfg
cfg:
cfg_scenario: .space 4
cfg_prio:     .space 4       @ priority bytes of IRQ 0..3
cfg_prigroup: .space 4
cfg_primask:  .space 4
cfg_basepri:  .space 4
cfg_initial:  .space 4       @ lines raised by main (scenario 0); SysTick LOAD (5)
cfg_trigger:  .space 16      @ per IRQ: lines its handler raises (scenario 0); SysTick CTRL (5)
.global event_log
event_log:    .space 4 + 64  @ count, then one byte per event
.global results
results:      .space 128

.text
.thumb_func
.global reset_handler
reset_handler:
  ldr r0, =cfg_scenario
  ldr r0, [r0]
  cmp r0, #0
  beq scenario_nvic
  cmp r0, #1
  beq scenario_fp_context
  cmp r0, #2
  beq scenario_bus_fault
  cmp r0, #3
  beq scenario_undefined
  cmp r0, #4
  beq scenario_fp_disabled
  cmp r0, #5
  beq scenario_systick
  cmp r0, #6
  beq scenario_unmodelled
  b idle

@ r0 = event byte; clobbers r1, r2
.thumb_func
log_event:
  ldr r1, =event_log
  ldr r2, [r1]
  adds r2, r2, #1
  str r2, [r1]
  adds r1, r1, #3
  strb r0, [r1, r2]
  bx lr

scenario_nvic:
  ldr r0, =cfg_prio
  ldr r0, [r0]
  ldr r1, =NVIC_IPR0
  str r0, [r1]
  ldr r0, =cfg_prigroup
  ldr r0, [r0]
  lsls r0, r0, #8
  ldr r1, =AIRCR_KEY
  orrs r0, r0, r1
  ldr r1, =SCB_AIRCR
  str r0, [r1]
  movs r0, #0xF
  ldr r1, =NVIC_ISER0
  str r0, [r1, #0]
  ldr r0, =cfg_primask
  ldr r0, [r0]
  cbz r0, 1f
  cpsid i
1:
  ldr r0, =cfg_basepri
  ldr r0, [r0]
  msr basepri, r0
  ldr r0, =cfg_initial
  ldr r0, [r0]
  ldr r1, =LINES_SET
  str r0, [r1]
  dsb
  isb
  movs r0, #0xA0
  bl log_event
  movs r0, #0
  msr basepri, r0
  cpsie i
  isb
  movs r0, #0xA1
  bl log_event
idle:
  wfi
  b idle

@ IRQ n handler: log n, raise the lines cfg_trigger[n] names, lower own line,
@ log n|0x80.
.macro irq_handler n
.thumb_func
irq\n\()_handler:
  push {r4, lr}
  ldr r0, =cfg_scenario
  ldr r0, [r0]
  cmp r0, #1
  beq fp_irq_body
  movs r0, #\n
  bl log_event
  ldr r0, =cfg_trigger + 4 * \n
  ldr r0, [r0]
  ldr r1, =LINES_SET
  str r0, [r1]
  dsb
  isb
  nop
  nop
  movs r0, #(1 << \n)
  ldr r1, =LINES_CLR
  str r0, [r1]
  movs r0, #(0x80 | \n)
  bl log_event
  pop {r4, pc}
.endm
irq_handler 0
irq_handler 1
irq_handler 2
irq_handler 3

@ Scenario 1: the interrupt clobbers the caller-saved core registers, the
@ flags and S0-S15; main checks they come back.
fp_irq_body:
  ldr r0, =results
  str lr, [r0, #0]            @ EXC_RETURN of the inner frame (after push)
  ldr r1, [sp, #4]
  str r1, [r0, #4]            @ EXC_RETURN as entered
  ldr r4, =0xDEAD0000
  vmov s0, r4
  vmov s1, s0
  vmov s2, s0
  vmov s3, s0
  vmov s4, s0
  vmov s5, s0
  vmov s6, s0
  vmov s7, s0
  vmov s8, s0
  vmov s9, s0
  vmov s10, s0
  vmov s11, s0
  vmov s12, s0
  vmov s13, s0
  vmov s14, s0
  vmov s15, s0
  movs r0, #1
  ldr r1, =LINES_CLR
  str r0, [r1]
  mov r0, r4
  mov r1, r4
  mov r2, r4
  mov r3, r4
  mov r12, r4
  movs r4, #0                 @ Z set, N/C/V clear
  pop {r4, pc}

scenario_fp_context:
  ldr r0, =CPACR_FULL
  ldr r1, =SCB_CPACR
  str r0, [r1]
  dsb
  isb
  movs r0, #1
  ldr r1, =NVIC_ISER0
  str r0, [r1]
  ldr r0, =fp_values
  vldmia r0, {s0-s15}
  ldr r0, =0x11111111
  ldr r1, =0x22222222
  ldr r2, =0x33333333
  ldr r3, =0x44444444
  ldr r4, =0x55555555
  mov r12, r4
  ldr r4, =0xF0000000         @ N, Z, C, V set
  msr APSR_nzcvq, r4
  ldr r4, =LINES_SET
  mov.w r5, #1                @ leaves the flags alone
  str r5, [r4]                @ taken after this store
  nop
  nop
  mrs r5, APSR
  ldr r4, =results
  str r0, [r4, #8]
  str r1, [r4, #12]
  str r2, [r4, #16]
  str r3, [r4, #20]
  str r12, [r4, #24]
  str r5, [r4, #28]
  adds r4, r4, #32
  vstmia r4, {s0-s15}
  b idle

scenario_bus_fault:
  ldr r0, =0x30000000
  movs r1, #7
.global fault_load
fault_load:
  ldr r2, [r0, #4]
  b idle

scenario_undefined:
  movs r1, #7
.global fault_undefined
fault_undefined:
  udf #0
  b idle

scenario_fp_disabled:
  movs r1, #7
  adds r1, r1, #1
.global fault_fp
fault_fp:
  vadd.f32 s0, s1, s2
  b idle

scenario_systick:
  ldr r0, =cfg_initial
  ldr r0, [r0]
  ldr r1, =SYST_RVR
  str r0, [r1]
  ldr r0, =cfg_trigger
  ldr r0, [r0]
  ldr r1, =SYST_CSR
  str r0, [r1]
  b idle

scenario_unmodelled:
  ldr r0, =0x40007000
.global unmodelled_load
unmodelled_load:
  ldr r1, [r0]
  ldr r0, =results
  str r1, [r0]
  b idle

.thumb_func
systick_handler:
  ldr r0, =results
  ldr r1, [r0]
  adds r1, r1, #1
  str r1, [r0]
  bx lr

@ Records the stacked frame, the fault status and EXC_RETURN, then stops.
.thumb_func
hard_fault_handler:
  tst lr, #4
  ite eq
  mrseq r0, msp
  mrsne r0, psp
  ldr r1, =results
  ldr r2, [r0, #24]
  str r2, [r1, #0]            @ stacked PC
  ldr r2, [r0, #28]
  str r2, [r1, #4]            @ stacked xPSR
  ldr r2, [r0, #4]
  str r2, [r1, #8]            @ stacked R1
  str lr, [r1, #12]
  ldr r2, =SCB_CFSR
  ldr r2, [r2]
  str r2, [r1, #16]
  ldr r2, =SCB_HFSR
  ldr r2, [r2]
  str r2, [r1, #20]
  ldr r2, =SCB_BFAR
  ldr r2, [r2]
  str r2, [r1, #24]
  mrs r2, ipsr
  str r2, [r1, #28]
  str r0, [r1, #32]           @ frame address
1:
  b 1b

.thumb_func
nmi_handler:
.thumb_func
default_handler:
  b default_handler

.align 2
fp_values:
  .float 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0
  .float 9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0
.ltorg
