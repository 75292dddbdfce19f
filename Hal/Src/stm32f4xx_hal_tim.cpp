// TIM1 (RM0383 chapter 12): time base, PWM channels, break and dead time.
#include "stm32f4xx_hal.h"

namespace {
// Configures a timer's time base, its four PWM channels and their complementary outputs, then
// switches the outputs on. A TIM_CHANNEL_x value doubles as the bit offset of that channel in
// CCER, and dividing it by the field width gives the index that selects the CCMR, CCR and
// idle-state fields. Call an init function first, then the channel and break settings, and start
// outputs last, since both kinds of settings switch outputs off. The configuration functions take
// the handle's lock, while init and start do not.
constexpr std::uint32_t kChannelCount = 4u;

// The value is later used as a shift count, so anything but the four channel constants is refused,
// including a request for all channels at once.
bool channel_valid(std::uint32_t channel) {
  return channel == TIM_CHANNEL_1 || channel == TIM_CHANNEL_2 || channel == TIM_CHANNEL_3 || channel == TIM_CHANNEL_4;
}

std::uint32_t channel_index(std::uint32_t channel) { return channel / TIM_CCER_CHANNEL_BITS; }

void set_time_base(TIM_TypeDef* tim, const TIM_Base_InitTypeDef& init) {
  // CEN is not in the mask, so a timer that is already counting keeps running through a re-init.
  std::uint32_t cr1 = tim->CR1 & ~(TIM_CR1_DIR | TIM_CR1_CMS_Msk | TIM_CR1_CKD_Msk | TIM_CR1_ARPE);
  cr1 |= (init.CounterMode & (TIM_CR1_DIR | TIM_CR1_CMS_Msk)) | (init.ClockDivision & TIM_CR1_CKD_Msk) |
         (init.AutoReloadPreload & TIM_CR1_ARPE);
  tim->CR1 = cr1;
  // Both registers count from zero: the period is Period + 1 ticks and the clock is divided by
  // Prescaler + 1. Period 999 with prescaler 99 at 100 MHz gives 1 kHz when counting up.
  tim->ARR = init.Period;
  tim->PSC = init.Prescaler;
  tim->RCR = init.RepetitionCounter;
  // Update event: loads prescaler and repetition counter from their preload
  // registers at once instead of at the first overflow.
  tim->EGR = TIM_EGR_UG;
}

// Two channels share each CCMR register: index 2 is the low byte of CCMR2 and index 3 its high
// byte.
volatile std::uint32_t& ccmr_of(TIM_TypeDef* tim, std::uint32_t index) { return index < 2u ? tim->CCMR1 : tim->CCMR2; }

std::uint32_t ccmr_shift(std::uint32_t index) { return (index % 2u) * TIM_CCMR_CHANNEL_BITS; }

volatile std::uint32_t& ccr_of(TIM_TypeDef* tim, std::uint32_t index) {
  switch (index) {
    case 0u:
      return tim->CCR1;
    case 1u:
      return tim->CCR2;
    case 2u:
      return tim->CCR3;
    default:
      return tim->CCR4;
  }
}

// Sets the channel's enable bit, then the main output enable, then the counter. For channel 3
// (offset 8) CCE becomes bit 8 and CCNE bit 10. MOE and CEN are shared by the whole timer, so
// starting one channel also lets through others already enabled in CCER.
HAL_StatusTypeDef start_output(TIM_HandleTypeDef* htim, std::uint32_t channel, std::uint32_t enable_bit) {
  if (!channel_valid(channel)) {
    return HAL_ERROR;
  }
  TIM_TypeDef* const tim = htim->Instance;
  tim->CCER = tim->CCER | (enable_bit << channel);
  tim->BDTR = tim->BDTR | TIM_BDTR_MOE;
  tim->CR1 = tim->CR1 | TIM_CR1_CEN;
  return HAL_OK;
}
// Base and PWM initialisation program the same time base; they differ only
// in the board hook run on first use of the handle.
HAL_StatusTypeDef init_time_base(TIM_HandleTypeDef* htim, void (*msp_init)(TIM_HandleTypeDef*)) {
  if (htim == nullptr) {
    return HAL_ERROR;
  }
  // The hook has to run before the first register write so that it can turn on the timer's clock.
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    msp_init(htim);
  }
  htim->State = HAL_TIM_STATE_BUSY;
  set_time_base(htim->Instance, htim->Init);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}
}  // namespace

extern "C" {
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) { return init_time_base(htim, HAL_TIM_Base_MspInit); }

HAL_WEAK void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) { static_cast<void>(htim); }

// Whichever init function sees the handle in RESET runs its own hook and moves it to READY.
// Calling the other one later only rewrites the time base, without its hook.
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) { return init_time_base(htim, HAL_TIM_PWM_MspInit); }

HAL_WEAK void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* htim) { static_cast<void>(htim); }

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* sClockSourceConfig) {
  // Rejected before the lock is taken, so this return has nothing to release.
  if (sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
    return HAL_ERROR;
  }
  if (!hal_try_lock(htim)) {
    return HAL_BUSY;
  }
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef* const tim = htim->Instance;
  // Slave mode off (SMS = 000): the prescaler is clocked by CK_INT.
  tim->SMCR = tim->SMCR & ~(TIM_SMCR_SMS_Msk | TIM_SMCR_TS_Msk | TIM_SMCR_ETF_Msk | TIM_SMCR_ETPS_Msk |
                            TIM_SMCR_ECE | TIM_SMCR_ETP);
  htim->State = HAL_TIM_STATE_READY;
  hal_unlock(htim);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim, TIM_MasterConfigTypeDef* sMasterConfig) {
  if (!hal_try_lock(htim)) {
    return HAL_BUSY;
  }
  TIM_TypeDef* const tim = htim->Instance;
  // MMS picks the internal event sent out as TRGO, which other peripherals can use as a trigger.
  tim->CR2 = (tim->CR2 & ~TIM_CR2_MMS_Msk) | (sMasterConfig->MasterOutputTrigger & TIM_CR2_MMS_Msk);
  tim->SMCR = (tim->SMCR & ~TIM_SMCR_MSM) | (sMasterConfig->MasterSlaveMode & TIM_SMCR_MSM);
  hal_unlock(htim);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, std::uint32_t Channel) {
  if (!channel_valid(Channel)) {
    return HAL_ERROR;
  }
  if (!hal_try_lock(htim)) {
    return HAL_BUSY;
  }
  TIM_TypeDef* const tim = htim->Instance;
  const std::uint32_t index = channel_index(Channel);
  // Only channels 1 to 3 have a complementary output; for channel 4 the N settings are ignored.
  const bool has_complement = index + 1u < kChannelCount;

  // Output disabled while its mode changes.
  tim->CCER = tim->CCER & ~(TIM_CCER_CCE << Channel);

  volatile std::uint32_t& ccmr = ccmr_of(tim, index);
  const std::uint32_t shift = ccmr_shift(index);
  // Output compare mode with preload: a new compare value takes effect at
  // the next update event only.
  std::uint32_t mode = ccmr & ~((TIM_CCMR_CCS_Msk | TIM_CCMR_OCM_Msk | TIM_CCMR_OCFE) << shift);
  mode |= ((sConfig->OCMode & TIM_CCMR_OCM_Msk) | TIM_CCMR_OCPE | (sConfig->OCFastMode & TIM_CCMR_OCFE)) << shift;
  ccmr = mode;

  // CCE stays clear after this, and CCNE is cleared below, so a reconfigured channel is silent
  // until its start function is called again.
  std::uint32_t ccer = tim->CCER & ~(TIM_CCER_CCP << Channel);
  ccer |= (sConfig->OCPolarity & TIM_CCER_CCP) << Channel;
  if (has_complement) {
    ccer &= ~((TIM_CCER_CCNP | TIM_CCER_CCNE) << Channel);
    ccer |= (sConfig->OCNPolarity & TIM_CCER_CCNP) << Channel;
  }
  tim->CCER = ccer;

  // Idle levels take two bits per channel, main and complementary: channel 3 starts at bit 8 + 2 *
  // 2 = 12. They apply while MOE is clear.
  const std::uint32_t ois_shift = TIM_CR2_OIS_Pos + index * TIM_CR2_OIS_CHANNEL_BITS;
  constexpr std::uint32_t kIdleBits = TIM_OCIDLESTATE_SET | TIM_OCNIDLESTATE_SET;
  const std::uint32_t idle = sConfig->OCIdleState | (has_complement ? sConfig->OCNIdleState : 0u);
  tim->CR2 = (tim->CR2 & ~(kIdleBits << ois_shift)) | ((idle & kIdleBits) << ois_shift);

  // Preload was enabled above, so on a running timer the new pulse width waits for the next update
  // event.
  ccr_of(tim, index) = sConfig->Pulse;
  hal_unlock(htim);
  return HAL_OK;
}

// The whole BDTR in one store: with LOCK level off every field is writable;
// MOE stays clear until an output is started.
HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(TIM_HandleTypeDef* htim, TIM_BreakDeadTimeConfigTypeDef* sBreakDeadTimeConfig) {
  if (!hal_try_lock(htim)) {
    return HAL_BUSY;
  }
  const TIM_BreakDeadTimeConfigTypeDef& cfg = *sBreakDeadTimeConfig;
  constexpr std::uint32_t kLockMask = 0x3u << TIM_BDTR_LOCK_Pos;
  // MOE is not among the fields, so this store also turns off outputs that are running; call it
  // before any start. A non-zero LOCK level write-protects bits here and in other registers until
  // the next reset, which makes a later call ineffective for them.
  htim->Instance->BDTR = (cfg.DeadTime & TIM_BDTR_DTG_Msk) | (cfg.LockLevel & kLockMask) |
                         (cfg.OffStateIDLEMode & TIM_BDTR_OSSI) | (cfg.OffStateRunMode & TIM_BDTR_OSSR) |
                         (cfg.BreakState & TIM_BDTR_BKE) | (cfg.BreakPolarity & TIM_BDTR_BKP) |
                         (cfg.AutomaticOutput & TIM_BDTR_AOE);
  hal_unlock(htim);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, std::uint32_t Channel) {
  return start_output(htim, Channel, TIM_CCER_CCE);
}

// Drives just the complementary pin; the main output of the same channel needs its own
// HAL_TIM_PWM_Start.
HAL_StatusTypeDef HAL_TIMEx_PWMN_Start(TIM_HandleTypeDef* htim, std::uint32_t Channel) {
  if (Channel == TIM_CHANNEL_4) {
    return HAL_ERROR;  // channel 4 has no complementary output
  }
  return start_output(htim, Channel, TIM_CCER_CCNE);
}
}
