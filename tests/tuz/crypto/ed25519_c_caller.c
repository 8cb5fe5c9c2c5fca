/* Calls from C, where an enumeration parameter may carry any int: the
 * Ed25519 tests pass out-of-range modes through here. */
#include <tuz/crypto.h>

bool ed25519TestSignFromC(const xed25519key *key, int mode, const void *message, size_t size, void *signature);
int ed25519TestVerifyStatusFromC(const void *publicKey, int mode, const void *message, size_t size,
                                 const void *signature);

bool ed25519TestSignFromC(const xed25519key *key, int mode, const void *message, size_t size, void *signature)
{
    return tuzEd25519SignMode(key, (xed25519mode)mode, NULL, 0, message, size, signature);
}

int ed25519TestVerifyStatusFromC(const void *publicKey, int mode, const void *message, size_t size,
                                 const void *signature)
{
    return tuzEd25519VerifyStatus(publicKey, (xed25519mode)mode, NULL, 0, message, size, signature);
}
