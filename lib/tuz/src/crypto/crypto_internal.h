/* Helpers every primitive of the crypto module shares: the wipe-on-exit
 * guard for secrets held on the stack. */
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

} // namespace tuz::crypto

#endif
