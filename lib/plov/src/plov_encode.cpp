/* The texts the flows are made of: percent-encoding, the Base64URL state,
 * PKCE verifier and challenge, and the one-allocation composer of URLs,
 * forms and headers. */
#include "plov_internal.h"

#include <tuz/codec.h>
#include <tuz/crypto.h>
#include <tuz/memory.h>
#include <tuz/random.h>

#include <cstring>

namespace tuz::plov {

namespace {

constexpr size_t kStateBytes = 24;    // 32 characters
constexpr size_t kVerifierBytes = 32; // 43 characters
constexpr size_t kDigestBytes = 32;
// Every byte may take three characters, and the NUL one more.
constexpr size_t kEncodeInputMax = 0x5555555555555554u;

// Bytes from 0x80 up are not unreserved, so UTF-8 text is escaped byte by byte: C3 A9 becomes
// "%C3%A9".
bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

/* Base64URL without padding of size bytes into out (capacity at least the
 * encoded length + 1), NUL-terminated. */
void base64Url(const uint8_t *data, size_t size, char *out, size_t capacity)
{
    // This alphabet uses '-' and '_' and leaves out '=', so composeAuthUrl can add the state,
    // challenge and nonce without percent-encoding them.
    static const xbase64config kConfig{nullptr, XBASE64_URL | XBASE64_NO_PADDING};
    size_t n = 0;
    bool ok = tuzBase64Encode(data, size, out, capacity, &n, &kConfig);
    // Callers guarantee the room: 33 bytes for the 32-character state, and at least 64 for the
    // 43-character verifier and challenge.
    assert(ok);
    (void)ok;
}

}  // namespace

// The view borrows the text, so whatever owns a piece has to outlive the join. Null counts as an
// empty piece.
xstrview Parts::view(cstr text) { return text ? xstrview{text, strlen(text)} : xstrview{"", 0}; }

char *Parts::join(bool *tooLong) const
{
    *tooLong = false;
    // Starts at 1 for the NUL. Each size is compared with the room left before it is added, so the
    // sum cannot wrap.
    size_t total = 1;
    for (size_t i = 0; i < count_; ++i) {
        if (items_[i].Size > SIZE_MAX - total) {
            *tooLong = true;
            return nullptr;
        }
        total += items_[i].Size;
    }
    auto *out = static_cast<char *>(tuzMalloc(total));
    if (!out)
        return nullptr;
    char *at = out;
    for (size_t i = 0; i < count_; ++i) {
        // An empty piece may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (items_[i].Size)
            memcpy(at, items_[i].Data, items_[i].Size);
        at += items_[i].Size;
    }
    *at = '\0';
    return out;
}

// Measures the result in a first pass and writes it in a second, so both must use the same test
// for what is escaped. text must not be null; the caller owns the result.
char *urlEncode(cstr text, cstr operation)
{
    size_t n = strlen(text);
    // Up to this limit 3 * n + 1 still fits a 64-bit size_t, so the measuring pass needs no
    // overflow check.
    if (n > kEncodeInputMax) {
        raise(Code::Argument, operation, "URL encoding input too long");
        return nullptr;
    }
    size_t size = 1;
    for (size_t i = 0; i < n; ++i)
        size += unreserved(static_cast<unsigned char>(text[i])) ? 1 : 3;
    auto *out = static_cast<char *>(tuzMalloc(size));
    if (!out)
        return nullptr;
    static constexpr char kHex[] = "0123456789ABCDEF";
    char *at = out;
    for (size_t i = 0; i < n; ++i) {
        // Without the cast a byte from 0x80 up could be negative and index outside kHex. "a b"
        // measures 1 + 1 + 3 + 1 = 6 bytes and becomes "a%20b".
        auto c = static_cast<unsigned char>(text[i]);
        if (unreserved(c)) {
            *at++ = static_cast<char>(c);
        } else {
            *at++ = '%';
            *at++ = kHex[c >> 4];
            *at++ = kHex[c & 15];
        }
    }
    *at = '\0';
    return out;
}

}  // namespace tuz::plov

using namespace tuz::plov;

extern "C" {

char *plovUrlEncode(cstr text) { return text ? urlEncode(text, "plovUrlEncode") : nullptr; }

bool plovStateGenerate(char *buffer, size_t size)
{
    if (!buffer || size < 32)
        return raise(Code::Argument, "plovStateGenerate", "state buffer too small");
    uint8_t random[kStateBytes];
    if (!tuzSecureRandom(random, sizeof random))
        return false;
    char text[33];
    base64Url(random, sizeof random, text, sizeof text);
    // A buffer of exactly 32 bytes gets 31 characters and the NUL; from 33 bytes on the full 32
    // fit.
    size_t n = size - 1 < 32 ? size - 1 : 32;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    tuzSecureZero(random, sizeof random);
    tuzSecureZero(text, sizeof text);
    return true;
}

bool plovPkceGenerate(char *verifier, size_t verifierSize, char *challenge, size_t challengeSize)
{
    if (!verifier || !challenge || verifierSize < 64 || challengeSize < 64)
        return raise(Code::Argument, "plovPkceGenerate", "PKCE buffers too small");
    uint8_t random[kVerifierBytes];
    if (!tuzSecureRandom(random, sizeof random))
        return raiseWrapCurrent(Code::Argument, "plovPkceGenerate", "secure random failed");
    base64Url(random, sizeof random, verifier, verifierSize);
    tuzSecureZero(random, sizeof random);
    uint8_t digest[kDigestBytes];
    // The challenge is the hash of the verifier's text, not of the random bytes behind it, because
    // the server hashes the text it receives.
    if (!tuzSha256(verifier, strlen(verifier), digest)) {
        // A verifier without its challenge is of no use, so it does not stay in the caller's
        // buffer.
        tuzSecureZero(verifier, verifierSize);
        return false;
    }
    base64Url(digest, sizeof digest, challenge, challengeSize);
    tuzSecureZero(digest, sizeof digest);
    return true;
}

}
