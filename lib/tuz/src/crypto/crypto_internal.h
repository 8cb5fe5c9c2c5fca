/* Helpers every primitive of the crypto module shares: the wipe-on-exit
 * guard for secrets held on the stack, the stack burn after vector code
 * whose register spills the compiler places, and the output bounds of the
 * AEADs' Seal. */
#ifndef TUZ_CRYPTO_INTERNAL_H
#define TUZ_CRYPTO_INTERNAL_H

#include <tuz/crypto.h>

#include <cstddef>

namespace tuz::crypto {

// Wipes one object when the scope ends, on every return path.
template <class T>
class Wipe {
public:
    explicit Wipe(T &object) : object_(object) {}
    ~Wipe() { tuzSecureZeroRaw(&object_, sizeof object_); }
    Wipe(const Wipe &) = delete;
    Wipe &operator=(const Wipe &) = delete;

private:
    T &object_;
};

// Overwrites the stack a returned callee used: called right after it from
// the same frame, this frame covers the callee's, with the working state its
// vector code spilled there.
template <size_t Bytes>
__attribute__((noinline)) void burnStack()
{
    unsigned char area[Bytes];
    tuzSecureZeroRaw(area, sizeof area);
}

// Seal's bounds before any pointer is used: a text above `limit` or whose
// size plus the tag overflows (size overflow), a null output (ARGUMENT), a
// capacity below text plus tag (RANGE).
bool sealBoundsValid(size_t size, size_t limit, size_t tagSize, const void *output, size_t capacity);

} // namespace tuz::crypto

#endif
