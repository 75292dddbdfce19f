@ Guest for the framed-send test: tx_poll_guest's blocking send of `count`
@ words to the test device at 0x40000000 (the ready wait before each word
@ at one head, the time-out on R5, the SysTick handler folding the stacked
@ words into `frames`), which after every `frame` words (non-zero) also
@ waits in a second loop, at another head, for the device's complete bit
@ (+0, bit 2) before the next word, as a blocking send waits for TC at the
@ end of a frame.
#define FRAMED 1
#include "tx_poll_guest.S"
