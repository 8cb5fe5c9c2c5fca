/* Sleeping on a 32-bit word of this process until another thread changes it
 * and wakes the sleepers: the kernel wait queue under the runtime's spin
 * words. */
#ifndef TUZ_PLATFORM_FUTEX_H
#define TUZ_PLATFORM_FUTEX_H

#include <cstdint>

namespace tuz::platform {

/* Sleeps while *word holds expected. Returns at once when it does not, and
 * may return without a wake (a signal): callers look at the word again. */
void futexWait(volatile uint32_t *word, uint32_t expected);
/* Wakes up to count threads sleeping on word. */
void futexWake(volatile uint32_t *word, uint32_t count);

}  // namespace tuz::platform

#endif
