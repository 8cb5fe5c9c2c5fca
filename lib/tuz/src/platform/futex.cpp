/* The Linux futex behind platform/futex.h, private to the process. A wait
 * that ends early (the word already changed, a signal) is no failure: the
 * caller re-reads the word either way. */
#include "platform/futex.h"

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tuz::platform {

void futexWait(volatile uint32_t *word, uint32_t expected)
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(volatile uint32_t *word, uint32_t count)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count > INT_MAX ? INT_MAX : static_cast<int>(count), nullptr,
            nullptr, 0);
}

}  // namespace tuz::platform
