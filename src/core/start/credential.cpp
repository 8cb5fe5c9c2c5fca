/* Credential sealing: small secrets sealed to the user under the key file of
 * the runtime's platform layer, bound to a scope text. The envelope is
 * "NVC1", a random 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte
 * tag; the associated data is the description, one zero byte and the scope,
 * so an envelope opens under its own scope only. Failures are plain false:
 * the caller's current error is kept and nothing is printed. */
#include "core/host_internal.h"

#include <tuz/charset.h>
#include <tuz/crypto.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/random.h>
#include <tuz_host.h>

#include <cstring>

namespace {

constexpr size_t kPlainLimit = NUVO_CREDENTIAL_PLAIN_LIMIT;
constexpr size_t kEnvelopeLimit = NUVO_CREDENTIAL_ENVELOPE_LIMIT;
constexpr size_t kScopeLimit = 512;
constexpr uint8_t kMagic[4] = {'N', 'V', 'C', '1'};
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = sizeof kMagic + kNonceSize;
constexpr size_t kOverhead = kHeaderSize + kTagSize;
// With its zero byte, which separates it from the scope.
constexpr char kDescription[] = "nuvo application credential";
static_assert(kPlainLimit + kOverhead <= kEnvelopeLimit, "the largest secret seals within the envelope limit");

// Restores the caller's current error on every way out.
class KeepCurrentError {
public:
    KeepCurrentError() : saved_(tuzTakeError()) {}
    ~KeepCurrentError()
    {
        tuzClearError();
        if (saved_)
            tuzSetErrorTake(saved_);
    }
    KeepCurrentError(const KeepCurrentError &) = delete;
    KeepCurrentError &operator=(const KeepCurrentError &) = delete;

private:
    xerror *saved_;
};

// The associated data of the scope, or 0 when the scope is not 1 to 512
// bytes of UTF-8 free of control characters: a scope is text, and one that
// is not would seal what no other reader of the same text opens.
size_t associatedData(const char *scope, uint8_t (&out)[sizeof kDescription + kScopeLimit])
{
    size_t size = 0;
    for (; scope[size] != '\0'; ++size) {
        auto c = uint8_t(scope[size]);
        if (size == kScopeLimit || c < 32 || c == 127)
            return 0;
    }
    if (size == 0 || !tuzUtf8Valid(xstrview{scope, size}, nullptr))
        return 0;
    memcpy(out, kDescription, sizeof kDescription);
    memcpy(out + sizeof kDescription, scope, size);
    return sizeof kDescription + size;
}

// An AES-256-GCM state under the user's key; the key never outlives the call.
bool cipher(xaesgcm *gcm, bool create)
{
    uint8_t key[tuz::host::kCredentialKeySize];
    bool ok = tuz::host::credentialKeyLoad(key, create) && tuzAesGcmInit(gcm, key, sizeof key, kTagSize);
    tuzSecureZero(key, sizeof key);
    return ok;
}

// Runs after the shared input checks: the result, its size plus a zero
// byte, or null.
uint8_t *seal(xaesgcm *gcm, const uint8_t *ad, size_t adSize, const uint8_t *plain, size_t size, size_t *outSize)
{
    size_t envelopeSize = size + kOverhead;
    auto *out = static_cast<uint8_t *>(tuzMalloc(envelopeSize + 1));
    if (!out)
        return nullptr;
    memcpy(out, kMagic, sizeof kMagic);
    if (!tuzSecureRandom(out + sizeof kMagic, kNonceSize) ||
        !tuzAesGcmSeal(gcm, out + sizeof kMagic, kNonceSize, ad, adSize, plain, size, out + kHeaderSize,
                       size + kTagSize)) {
        tuzFree(out);
        return nullptr;
    }
    out[envelopeSize] = 0;
    *outSize = envelopeSize;
    return out;
}

uint8_t *unseal(xaesgcm *gcm, const uint8_t *ad, size_t adSize, const uint8_t *envelope, size_t size, size_t *outSize)
{
    if (size <= kOverhead || size - kOverhead > kPlainLimit || memcmp(envelope, kMagic, sizeof kMagic) != 0)
        return nullptr;
    size_t plainSize = size - kOverhead;
    auto *out = static_cast<uint8_t *>(tuzMalloc(plainSize + 1));
    if (!out)
        return nullptr;
    if (!tuzAesGcmOpen(gcm, envelope + sizeof kMagic, kNonceSize, ad, adSize, envelope + kHeaderSize,
                       size - kHeaderSize, out, plainSize)) {
        tuzSecureZero(out, plainSize);
        tuzFree(out);
        return nullptr;
    }
    out[plainSize] = 0;
    *outSize = plainSize;
    return out;
}

bool transform(bool sealing, const char *scope, const void *input, size_t size, uint8_t **out, size_t *outSize)
{
    if (out)
        *out = nullptr;
    if (outSize)
        *outSize = 0;
    if (!out || !outSize || !input || size == 0 || !scope || size > (sealing ? kPlainLimit : kEnvelopeLimit))
        return false;
    KeepCurrentError keep;
    uint8_t ad[sizeof kDescription + kScopeLimit];
    size_t adSize = associatedData(scope, ad);
    if (adSize == 0)
        return false;
    xaesgcm gcm;
    // Opening needs a key that is there: nothing sealed would open under a new one.
    if (!cipher(&gcm, sealing))
        return false;
    const auto *bytes = static_cast<const uint8_t *>(input);
    size_t resultSize = 0;
    uint8_t *result = sealing ? seal(&gcm, ad, adSize, bytes, size, &resultSize)
                              : unseal(&gcm, ad, adSize, bytes, size, &resultSize);
    tuzAesGcmClear(&gcm);
    if (!result)
        return false;
    *out = result;
    *outSize = resultSize;
    return true;
}

}  // namespace

extern "C" {

bool nuvoCredentialProtectionAvailable(void)
{
    KeepCurrentError keep;
    return tuz::host::credentialKeyUsable();
}

bool nuvoCredentialSeal(const char *scope, const void *plain, size_t plainSize, uint8_t **envelope,
                        size_t *envelopeSize)
{
    return transform(true, scope, plain, plainSize, envelope, envelopeSize);
}

bool nuvoCredentialUnseal(const char *scope, const void *envelope, size_t envelopeSize, uint8_t **plain,
                          size_t *plainSize)
{
    return transform(false, scope, envelope, envelopeSize, plain, plainSize);
}

}  // extern "C"
