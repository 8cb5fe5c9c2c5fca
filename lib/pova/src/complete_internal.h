/* The retry policy of a blocking completion, apart from the calls it
 * drives: how long to wait before the next attempt. */
#ifndef POVA_COMPLETE_INTERNAL_H
#define POVA_COMPLETE_INTERNAL_H

#include <stdint.h>

namespace pova {

/* The longest a provider's retry hint may park a caller when the client
 * sets no back-off cap of its own. */
constexpr uint32_t kRetryHintCapMs = 30000;

/* The pause before attempt + 1: the larger of the provider's hint and
 * base × 2^(attempt − 1), the doubling stopping once it reaches the cap;
 * then capped by maxMs, or by the largest 32-bit value when maxMs is 0, in
 * which case the hint alone is held to kRetryHintCapMs. */
uint32_t retryDelayMs(uint32_t hintMs, uint32_t baseMs, uint32_t maxMs, uint32_t attempt);

}  // namespace pova

#endif
