// Retry cookies and the values derived from the HELLO. A cookie is the issue
// time followed by a MAC over everything the responder must not keep: scope,
// hello hash, source address and that time.
#include "crypto_internal.h"
#include "handshake_internal.h"
#include "labels_internal.h"
#include "wire_internal.h"

#include <tuz/crypto.h>
#include <tuz/hash.h>
#include <tuz/memory.h>

#include <cstring>
#include <initializer_list>
#include <utility>

using namespace dasko::handshake;
using dasko::wire::allZero;
using dasko::wire::storeBe;

namespace dasko::handshake {

// Writes family, port, zone and the 16 address bytes at fixed offsets: 1 + 2 + 4 + 16 = 23 bytes.
// The output is filled even for an invalid address, so callers must test the result. The pointer
// must not be null.
bool canonicalAddress(const daskoaddress *address, uint8_t out[kAddress])
{
    const daskoaddress &a = *address;
    bool valid = a.Port != 0;
    // Bytes 4 to 15 and the zone must be zero, so an IPv4 address has just one encoding and one
    // MAC input. The first octet range leaves out 0 and everything from 224 up, multicast
    // included; the IPv6 branch likewise refuses the all-zero address and a first byte of 255.
    if (a.Family == 4)
        valid = valid && a.Zone == 0 && allZero(a.Address + 4, 12) && a.Address[0] >= 1 && a.Address[0] <= 223;
    else if (a.Family == 6)
        valid = valid && !allZero(a.Address, 16) && a.Address[0] != 255;
    else
        valid = false;
    out[0] = a.Family;
    storeBe<2>(out + 1, a.Port);
    storeBe<4>(out + 3, a.Zone);
    std::memcpy(out + 7, a.Address, 16);
    return valid;
}

// Hashes a whole HELLO packet rebuilt from the payload, with the scope as connection ID, epoch 0
// and packet number 1. The result thus depends only on scope and payload. False means encoding or
// hashing failed.
bool helloHash(const uint8_t *scope, const uint8_t *hello, uint8_t out[kHash])
{
    daskowireheader h = {.Type = DASKO_PACKET_HELLO, .PayloadSize = DASKO_HELLO_SIZE, .KeyEpoch = 0,
                         .ConnectionId = {}, .PacketNumber = 1};
    std::memcpy(h.ConnectionId, scope, kId);
    uint8_t packet[DASKO_HEADER_SIZE + DASKO_HELLO_SIZE];
    size_t written;
    return tuzRudpPacketEncode(packet, sizeof packet, &written, &h, hello, DASKO_HELLO_SIZE) == DASKO_OK &&
           tuzSha256(packet, written, out);
}

// The ID is the first kId bytes of SHA-256 over label, hello hash and cookie, so the same inputs
// give the same ID again without anything being stored.
bool serverId(const uint8_t *hash, const uint8_t *cookie, uint8_t out[kId])
{
    uint8_t input[labels::kServerIdSize + kHash + DASKO_COOKIE_SIZE], digest[kHash];
    std::memcpy(input, labels::kServerId, labels::kServerIdSize);
    std::memcpy(input + labels::kServerIdSize, hash, kHash);
    std::memcpy(input + labels::kServerIdSize + kHash, cookie, DASKO_COOKIE_SIZE);
    if (!tuzSha256(input, sizeof input, digest))
        return false;
    std::memcpy(out, digest, kId);
    return true;
}

void prologue(const uint8_t *scope, const uint8_t *hello, const uint8_t *server, uint8_t out[kPrologue])
{
    // Ties the four copies below to the size of out: changing the length of one part alone breaks
    // the build instead of overrunning the buffer.
    static_assert(labels::kPrologueSize + kId + DASKO_HELLO_SIZE + kId == kPrologue);
    std::memcpy(out, labels::kPrologue, labels::kPrologueSize);
    std::memcpy(out + labels::kPrologueSize, scope, kId);
    std::memcpy(out + labels::kPrologueSize + kId, hello, DASKO_HELLO_SIZE);
    std::memcpy(out + labels::kPrologueSize + kId + DASKO_HELLO_SIZE, server, kId);
}

} // namespace dasko::handshake

namespace {

constexpr size_t kMac = 32;
constexpr size_t kTime = 8;
static_assert(kTime + kMac == DASKO_COOKIE_SIZE);

// HMAC-SHA256(key, label || scope || hello hash || address || issue time).
bool cookieMac(const uint8_t *key, const uint8_t *scope, const uint8_t *hash, const uint8_t *address,
               const uint8_t *issued, uint8_t mac[kMac])
{
    // The size must equal the sum of the parts listed in the loop, because the loop itself does no
    // bounds check and the whole array is authenticated.
    uint8_t input[dasko::labels::kCookieSize + kId + kHash + kAddress + kTime];
    uint8_t *p = input;
    // The order of this list is the MAC input. Changing it makes cookies already handed out fail
    // verification.
    for (auto [data, size] : {std::pair<const void *, size_t>{dasko::labels::kCookie, dasko::labels::kCookieSize},
                              {scope, kId}, {hash, kHash}, {address, kAddress}, {issued, kTime}}) {
        std::memcpy(p, data, size);
        p += size;
    }
    return tuzHmacSha256(key, DASKO_KEY_SIZE, input, sizeof input, mac);
}

} // namespace

extern "C" {

daskoresult tuzRudpCookieCreate(const uint8_t *key, const uint8_t *scope, const uint8_t *helloHash,
                                const daskoaddress *address, uint64_t nowUs, uint8_t *cookie, size_t capacity)
{
    uint8_t canonical[kAddress];
    // The null checks come first because allZero and canonicalAddress read through these pointers.
    if (!key || !scope || !helloHash || !address || !cookie || allZero(scope, kId) ||
        !canonicalAddress(address, canonical))
        return DASKO_ARGUMENT;
    if (capacity < DASKO_COOKIE_SIZE)
        return DASKO_LIMIT;
    // Built in a local buffer, so the caller's cookie stays untouched if the MAC fails.
    uint8_t out[DASKO_COOKIE_SIZE];
    // The time has to be stored before the MAC is made: cookieMac reads these eight bytes as its
    // issue time and writes its result right behind them.
    storeBe<8>(out, nowUs);
    if (!cookieMac(key, scope, helloHash, canonical, out, out + kTime))
        return DASKO_IO_ERROR;
    std::memcpy(cookie, out, sizeof out);
    return DASKO_OK;
}

// Recomputes the MAC from the caller's own scope, hash and address plus the time held in the
// cookie, then checks the age. A null previousKey is allowed; maxAgeUs of 0 selects the longest
// permitted age, and a larger value than that is an argument error.
daskoresult tuzRudpCookieVerify(const uint8_t *currentKey, const uint8_t *previousKey, const uint8_t *scope,
                                const uint8_t *helloHash, const daskoaddress *address, uint64_t nowUs,
                                uint64_t maxAgeUs, const uint8_t *cookie, size_t cookieSize)
{
    uint8_t canonical[kAddress];
    if (!currentKey || !scope || !helloHash || !address || !cookie || allZero(scope, kId) ||
        !canonicalAddress(address, canonical) || maxAgeUs > DASKO_COOKIE_MAX_AGE_US)
        return DASKO_ARGUMENT;
    // The exact size is required before the cookie is read, since the code below takes the time
    // and MAC from fixed offsets.
    if (cookieSize != DASKO_COOKIE_SIZE)
        return DASKO_MALFORMED;
    uint8_t current[kMac], previous[kMac];
    // Declared before the MACs are computed, so both expected values are erased on each return
    // that follows, failures included.
    dasko::crypto::Wipe wipeCurrent{current, sizeof current}, wipePrevious{previous, sizeof previous};
    // Without a previous key the current one is used twice, so two MACs are still computed and the
    // comparisons below need no special case.
    if (!cookieMac(currentKey, scope, helloHash, canonical, cookie, current) ||
        !cookieMac(previousKey ? previousKey : currentKey, scope, helloHash, canonical, cookie, previous))
        return DASKO_IO_ERROR;
    // Both comparisons always run, so timing does not tell which key matched.
    bool matchCurrent = tuzConstTimeEqual(current, cookie + kTime, kMac);
    bool matchPrevious = tuzConstTimeEqual(previous, cookie + kTime, kMac);
    if (!matchCurrent && !matchPrevious)
        return DASKO_AUTH_FAILED;
    // The issue time is acted on only after a MAC over it has matched.
    uint64_t issued = dasko::wire::be64(cookie);
    uint64_t maxAge = maxAgeUs ? maxAgeUs : DASKO_COOKIE_MAX_AGE_US;
    // Rejecting a future time first also keeps the unsigned subtraction from wrapping. The limit
    // is inclusive: issued at 1000 with a maximum age of 500, a cookie passes at 1500 and times
    // out at 1501.
    if (issued > nowUs || nowUs - issued > maxAge)
        return DASKO_TIMEOUT;
    return DASKO_OK;
}

} // extern "C"
