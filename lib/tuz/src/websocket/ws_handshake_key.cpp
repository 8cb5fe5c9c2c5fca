/* The key and accept values of the opening handshake (RFC 6455 sections
 * 4.1 and 4.2.2). Every temporary that holds key material, digest state or
 * an encoded value is wiped before its storage goes out of scope. */
#include <tuz/codec.h>
#include <tuz/crypto.h>
#include <tuz/random.h>
#include <tuz/websocket.h>

#include "websocket/ws_handshake_internal.h"

namespace tuz::ws {
namespace {

// Creates handshake keys, checks them, and derives and verifies the accept value that answers
// them. The accept value is the Base64 form of the SHA-1 digest over the key text followed by this
// fixed GUID from RFC 6455. The public functions validate their arguments and then rely on
// keyValid and acceptCompute, which apply the same blank trimming, so a key that passes the check
// is hashed in the form that was checked. Results are built in local storage and copied out only
// when complete.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Maps a Base64 digit to its 6-bit value, or -1 for anything else; '=' also gives -1, so padding
// among the first 22 characters makes a key invalid.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

/* Wipes a temporary when it goes out of scope. */
template <class T>
struct Wiped {
    // Zeroed at the start, and wiped by the destructor on every return path, early failures
    // included.
    T value{};
    ~Wiped() { tuzSecureZeroRaw(&value, sizeof value); }
};

}  // namespace

xstrview trimBlanks(xstrview v)
{
    // A null view is returned as it is, whatever its size, before any character is read.
    if (!v.Data)
        return v;
    while (v.Size && (v.Data[0] == ' ' || v.Data[0] == '\t')) {
        ++v.Data;
        --v.Size;
    }
    while (v.Size && (v.Data[v.Size - 1] == ' ' || v.Data[v.Size - 1] == '\t'))
        --v.Size;
    return v;
}

bool keyValid(xstrview key)
{
    if (!viewOk(span(key)))
        return false;
    key = trimBlanks(key);
    // The size test must come first: it is what makes reading positions 22 and 23 valid.
    if (key.Size != XWS_KEY_SIZE || key.Data[22] != '=' || key.Data[23] != '=')
        return false;
    // Sixteen bytes are 128 bits: 21 digits carry 126 and the 22nd the last 2, so its low four
    // bits must be zero. That leaves only A, Q, g and w (0, 16, 32, 48) there; R is 17 and fails.
    for (size_t i = 0; i < 22; ++i)
        if (base64Value(key.Data[i]) < 0)
            return false;
    /* The last character holds 2 bits of the 16th byte and 4 of padding. */
    return (base64Value(key.Data[21]) & 0x0F) == 0;
}

bool acceptCompute(xstrview key, char (&out)[XWS_ACCEPT_CAPACITY])
{
    key = trimBlanks(key);
    Wiped<xsha1> sha;
    Wiped<uint8_t[TUZ_SHA1_SIZE]> digest;
    tuzSha1Init(&sha.value);
    // The key goes in as its 24 characters of text, not as the 16 bytes it encodes. The size of
    // kGuid less one keeps its terminating NUL out of the digest.
    if (!tuzSha1Update(&sha.value, key.Data, key.Size) || !tuzSha1Update(&sha.value, kGuid, sizeof kGuid - 1) ||
        !tuzSha1Final(&sha.value, digest.value))
        return false;
    size_t n = 0;
    // A 20-byte digest takes 7 groups of 4 characters, hence the expected 28.
    return tuzBase64Encode(digest.value, sizeof digest.value, out, sizeof out, &n, nullptr) && n == XWS_ACCEPT_SIZE;
}

}  // namespace tuz::ws

using namespace tuz::ws;

bool tuzWsKeyValid(xstrview key) { return keyValid(key); }

bool tuzWsKeyGenerate(char *key, size_t capacity)
{
    constexpr cstr tag = "generate-websocket-key";
    if (!key || !tuzMemRangeValid(key, capacity))
        return raise(XERR_ARGUMENT, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ARGUMENT, tag, "invalid WebSocket key output");
    // Equality is refused too, because the 24 characters need one more byte for the NUL.
    if (capacity <= XWS_KEY_SIZE)
        return raise(XERR_RANGE, kHandshakeDomain, XWS_HANDSHAKE_ERROR_OUTPUT, tag, "WebSocket key output is too small");
    Wiped<uint8_t[XWS_KEY_BYTES]> nonce;
    Wiped<char[XWS_KEY_CAPACITY]> text;
    // A failure of the random source ends the call with the caller's buffer unwritten.
    if (!tuzSecureRandom(nonce.value, sizeof nonce.value))
        return raiseWrap(XERR_IO, kHandshakeDomain, XWS_HANDSHAKE_ERROR_RANDOM, tag, "failed to generate WebSocket nonce");
    size_t n = 0;
    if (!tuzBase64Encode(nonce.value, sizeof nonce.value, text.value, sizeof text.value, &n, nullptr) ||
        n != XWS_KEY_SIZE)
        return raiseWrap(XERR_INTERNAL, kHandshakeDomain, XWS_HANDSHAKE_ERROR_KEY, tag, "failed to encode WebSocket nonce");
    std::memcpy(key, text.value, XWS_KEY_CAPACITY);
    return true;
}

bool tuzWsAccept(xstrview key, char *output, size_t capacity)
{
    constexpr cstr tag = "compute-websocket-accept";
    if (!output || !tuzMemRangeValid(output, capacity) || !viewOk(span(key)))
        return raise(XERR_ARGUMENT, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ARGUMENT, tag,
                     "invalid WebSocket accept argument");
    // The key is judged before the capacity, so a bad key is reported as a protocol error even
    // when the output is also too small.
    if (!keyValid(key))
        return raise(XERR_PROTOCOL, kHandshakeDomain, XWS_HANDSHAKE_ERROR_KEY, tag, "invalid Sec-WebSocket-Key");
    if (capacity <= XWS_ACCEPT_SIZE)
        return raise(XERR_RANGE, kHandshakeDomain, XWS_HANDSHAKE_ERROR_OUTPUT, tag, "WebSocket accept output is too small");
    /* Computed aside: the output may overlap the key. */
    Wiped<char[XWS_ACCEPT_CAPACITY]> accept;
    if (!acceptCompute(key, accept.value))
        return raiseWrap(XERR_INTERNAL, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ACCEPT, tag,
                         "failed to compute Sec-WebSocket-Accept");
    std::memcpy(output, accept.value, XWS_ACCEPT_CAPACITY);
    return true;
}

bool tuzWsAcceptValid(xstrview key, xstrview accept)
{
    if (!keyValid(key) || !viewOk(span(accept)))
        return false;
    accept = trimBlanks(accept);
    if (accept.Size != XWS_ACCEPT_SIZE)
        return false;
    Wiped<char[XWS_ACCEPT_CAPACITY]> want;
    {
        // A lower layer may raise during the computation, while this check answers with nothing
        // but a bool.
        TuzErrorAside aside;
        if (!acceptCompute(key, want.value))
            return false;
    }
    /* Every byte is compared, whatever the first difference. */
    uint8_t diff = 0;
    // Differences are collected with OR, so one that was found cannot be cancelled later: 'A'
    // against 'a' leaves 0x20 in diff to the end.
    for (size_t i = 0; i < XWS_ACCEPT_SIZE; ++i)
        diff |= uint8_t(want.value[i] ^ accept.Data[i]);
    return diff == 0;
}
