// Connectivity checks with the pinned peer: the check key drawn at Bind,
// authenticated 72-byte "DKC1" requests, responses carrying a cookie bound
// to the request's source and confirms echoing it. Only bounded
// observations come out of it; the endpoint routes the input here and runs
// the sender in its auxiliary turn behind the shared gate.
#include "crypto_internal.h"
#include "endpoint_internal.h"
#include "handshake_internal.h"
#include "labels_internal.h"
#include "wire_internal.h"

#include <tuz/crypto.h>
#include <tuz/hash.h>
#include <tuz/memory.h>

#include <cstring>

namespace dasko::endpoint {

using wire::allZero;

namespace {

constexpr uint8_t kRequest = 1;
constexpr uint8_t kResponse = 2;
constexpr uint8_t kConfirm = 3;
constexpr size_t kChallenge = 16;
constexpr size_t kCookie = 16;
constexpr size_t kSigned = 40;
constexpr size_t kMac = 32;
constexpr uint8_t kLastRequest = 5;
constexpr uint32_t kBudget = 64;
constexpr uint64_t kRequestBaseUs = 100000;
constexpr uint64_t kRetryGapUs = 1000;
constexpr uint32_t kTimeoutMaxMs = 10000;
constexpr uint8_t kMagic[4] = {'D', 'K', 'C', '1'};

void reject(Checks &c)
{
    if (c.Seen.Rejected != UINT32_MAX)
        c.Seen.Rejected++;
}

daskoresult lifetimeReason(const Checks &c)
{
    return c.Seen.Replies || c.Seen.Confirmations ? DASKO_DONE : DASKO_TIMEOUT;
}

bool mac(const Checks &c, const uint8_t *datagram, uint8_t out[kMac])
{
    return tuzHmacSha256(c.Key, sizeof c.Key, datagram, kSigned, out);
}

// A finished datagram of ours; false when the MAC failed.
bool build(const Checks &c, uint8_t kind, const uint8_t *challenge, const uint8_t *cookie,
           uint8_t out[kCheckDatagram])
{
    std::memset(out, 0, kCheckDatagram);
    std::memcpy(out, kMagic, sizeof kMagic);
    out[4] = kind;
    out[5] = c.Role;
    std::memcpy(out + 8, challenge, kChallenge);
    if (cookie)
        std::memcpy(out + 24, cookie, kCookie);
    if (mac(c, out, out + kSigned))
        return true;
    tuzSecureZeroRaw(out, kCheckDatagram);
    return false;
}

bool authentic(const Checks &c, const daskoaddress &source, const uint8_t *d, size_t size)
{
    uint8_t canonical[handshake::kAddress];
    if (size != kCheckDatagram || d[4] < kRequest || d[4] > kConfirm || d[5] != (c.Role ^ 1) || d[6] || d[7] ||
        allZero(d + 8, kChallenge) || !handshake::canonicalAddress(&source, canonical))
        return false;
    uint8_t computed[kMac];
    crypto::Wipe wipe{computed, sizeof computed};
    return mac(c, d, computed) && tuzConstTimeEqual(computed, d + kSigned, kMac);
}

// Adds a distinct address; a ninth is dropped. Returns the list's length.
uint32_t observe(xnetaddr (&list)[kCheckCandidates], uint32_t count, const xnetaddr *address)
{
    for (uint32_t i = 0; i < count; i++)
        if (tuzNetAddrEqual(&list[i], address))
            return count;
    if (count == kCheckCandidates)
        return count;
    list[count] = *address;
    return count + 1;
}

void input(daskoendpoint *e, const xnetaddr *from, const daskoaddress &source, const uint8_t *d, uint64_t now)
{
    Checks &c = e->Checks;
    const uint8_t *challenge = d + 8, *cookie = d + 24;
    uint8_t expected[kCookie];
    crypto::Wipe wipe{expected, sizeof expected};
    switch (d[4]) {
    case kRequest:
        // A request carries no cookie; one that does is not ours to answer.
        if (!allZero(cookie, kCookie) || !daskoCheckCookie(e, source, challenge, expected))
            return;
        daskoCheckQueueReply(e, from, kResponse, challenge, expected, now);
        return;
    case kResponse:
        if (!c.Requester || c.Seen.Sent == 0 || !tuzConstTimeEqual(challenge, c.Challenge, kChallenge) ||
            allZero(cookie, kCookie)) {
            reject(c);
            return;
        }
        c.Seen.Replies = observe(c.Seen.Reply, c.Seen.Replies, from);
        daskoCheckQueueReply(e, from, kConfirm, challenge, cookie, now);
        return;
    default:
        if (!daskoCheckCookie(e, source, challenge, expected) || !tuzConstTimeEqual(expected, cookie, kCookie)) {
            reject(c);
            return;
        }
        c.Seen.Confirmations = observe(c.Seen.Confirmed, c.Seen.Confirmations, from);
        return;
    }
}

// The first reply slot in use from the reply cursor, or -1.
int pendingReply(const Checks &c)
{
    for (uint32_t k = 0; k < kCheckCandidates; k++) {
        uint32_t i = (c.ReplyCursor + k) % kCheckCandidates;
        if (c.Replies[i].InUse)
            return (int)i;
    }
    return -1;
}

// Lowers the next due time over the destinations still owed requests and
// returns the first whose time has come, or -1.
int requestTarget(Checks &c, uint64_t now)
{
    int target = -1;
    if (!c.Requester || now >= c.DeadlineUs)
        return target;
    for (uint32_t k = 0; k < c.Count; k++) {
        uint32_t i = (c.Cursor + k) % c.Count;
        if (c.Requests[i] >= kLastRequest)
            continue;
        if (c.NextRequestUs[i] < c.NextDueUs)
            c.NextDueUs = c.NextRequestUs[i];
        if (target < 0 && c.NextRequestUs[i] <= now)
            target = (int)i;
    }
    return target;
}

daskoresult ownerOpen(const daskoendpoint *e)
{
    if (!isOpen(e))
        return DASKO_CLOSED;
    return onOwner(e) ? DASKO_OK : DASKO_ARGUMENT;
}

} // namespace

bool daskoCheckKey(daskoendpoint *e)
{
    Checks &c = e->Checks;
    crypto::Primitives &prim = crypto::primitives();
    int order = std::memcmp(e->LocalPublic, e->Pin, kKey);
    if (order == 0 || !prim.random(c.Challenge, sizeof c.Challenge) || allZero(c.Challenge, sizeof c.Challenge))
        return false;
    c.Role = order > 0 ? 1 : 0;
    constexpr size_t kInfo = labels::kCheckSize + 3 + 2 * kKey + DASKO_CONTEXT_SIZE;
    static_assert(kInfo == 120);
    uint8_t info[kInfo] = {}, shared[kKey], prk[32];
    crypto::Wipe wipeShared{shared, sizeof shared}, wipePrk{prk, sizeof prk};
    std::memcpy(info, labels::kCheck, labels::kCheckSize);
    const uint8_t *lower = order < 0 ? e->LocalPublic : e->Pin, *higher = order < 0 ? e->Pin : e->LocalPublic;
    std::memcpy(info + labels::kCheckSize + 3, lower, kKey);
    std::memcpy(info + labels::kCheckSize + 3 + kKey, higher, kKey);
    std::memcpy(info + labels::kCheckSize + 3 + 2 * kKey, e->ApplicationContext, DASKO_CONTEXT_SIZE);
    return prim.x25519Shared(e->StaticPrivate, e->Pin, shared) &&
           prim.hkdfExtract(e->Scope, kId, shared, sizeof shared, prk) &&
           prim.hkdfExpand(prk, sizeof prk, info, sizeof info, c.Key, sizeof c.Key);
}

bool daskoCheckCookie(const daskoendpoint *e, const daskoaddress &source, const uint8_t challenge[16],
                      uint8_t cookie[16])
{
    uint8_t input[handshake::kAddress + kChallenge + sizeof kMagic], digest[kMac];
    crypto::Wipe wipe{digest, sizeof digest};
    if (!handshake::canonicalAddress(&source, input))
        return false;
    std::memcpy(input + handshake::kAddress, challenge, kChallenge);
    std::memcpy(input + handshake::kAddress + kChallenge, kMagic, sizeof kMagic);
    if (!tuzHmacSha256(e->CookieSecret, sizeof e->CookieSecret, input, sizeof input, digest))
        return false;
    std::memcpy(cookie, digest, kCookie);
    return true;
}

void daskoCheckInput(daskoendpoint *e, const xnetaddr *from, const daskoaddress &source, const uint8_t *data,
                     size_t size, uint64_t now)
{
    Checks &c = e->Checks;
    if (!c.Active)
        return;
    if (now >= c.LifetimeUs) {
        daskoCheckEnd(e, lifetimeReason(c));
        return;
    }
    // The budget comes before the MAC, so a flood costs no hashing.
    uint64_t second = now / 1000000;
    if (second != c.BudgetSecond) {
        c.BudgetSecond = second;
        c.BudgetCount = 0;
    }
    if (c.BudgetCount >= kBudget) {
        reject(c);
        return;
    }
    c.BudgetCount++;
    if (!authentic(c, source, data, size)) {
        reject(c);
        return;
    }
    input(e, from, source, data, now);
    daskoEndpointSchedule(e);
}

void daskoCheckQueueReply(daskoendpoint *e, const xnetaddr *to, uint8_t kind, const uint8_t challenge[16],
                          const uint8_t cookie[16], uint64_t now)
{
    Checks &c = e->Checks;
    CheckReply *free = nullptr;
    for (CheckReply &r : c.Replies) {
        if (!r.InUse) {
            free = &r;
            continue;
        }
        if (r.Datagram[4] == kind && tuzNetAddrEqual(&r.Destination, to) &&
            std::memcmp(r.Datagram + 8, challenge, kChallenge) == 0)
            return;
    }
    if (!free)
        return;
    if (!build(c, kind, challenge, cookie, free->Datagram))
        return;
    free->Destination = *to;
    free->InUse = true;
    c.NextDueUs = now;
}

bool daskoCheckSend(daskoendpoint *e, uint64_t now, bool allowed)
{
    Checks &c = e->Checks;
    if (!c.Active || !isOpen(e))
        return false;
    if (now >= c.LifetimeUs) {
        daskoCheckEnd(e, lifetimeReason(c));
        return false;
    }
    c.NextDueUs = c.LifetimeUs;
    int reply = pendingReply(c);
    int target = requestTarget(c, now);
    if (reply >= 0)
        c.NextDueUs = now;
    else if (target < 0)
        return false;
    if (!allowed) {
        c.NextDueUs = e->AuxiliaryGateUs > now ? e->AuxiliaryGateUs : now + kRetryGapUs;
        return false;
    }
    if (now < e->AuxiliaryGateUs) {
        c.NextDueUs = e->AuxiliaryGateUs;
        return false;
    }
    uint8_t request[kCheckDatagram];
    const uint8_t *datagram;
    const xnetaddr *to;
    if (reply >= 0) {
        datagram = c.Replies[reply].Datagram;
        to = &c.Replies[reply].Destination;
    } else {
        if (!build(c, kRequest, c.Challenge, nullptr, request)) {
            daskoCheckEnd(e, DASKO_IO_ERROR);
            return false;
        }
        datagram = request;
        to = &c.Destinations[target];
    }
    xnetresult r = daskoEndpointSendTo(e, to, datagram, kCheckDatagram);
    if (!isOpen(e))
        return false;
    if (r == XNET_RESULT_OK) {
        c.Seen.Sent++;
        e->AuxiliaryGateUs = c.NextDueUs = now + kAuxiliaryGapUs;
        if (reply >= 0) {
            tuzSecureZeroRaw(&c.Replies[reply], sizeof c.Replies[reply]);
            c.ReplyCursor = (uint32_t)(reply + 1) % kCheckCandidates;
        } else {
            uint8_t n = ++c.Requests[target];
            c.NextRequestUs[target] = now + (kRequestBaseUs << n);
            c.Cursor = (uint32_t)(target + 1) % c.Count;
        }
        return true;
    }
    // A full queue only delays; a hard failure gives the destination up.
    bool delay = r == XNET_RESULT_AGAIN || memoryError();
    tuzClearError();
    e->AuxiliaryGateUs = c.NextDueUs = now + kRetryGapUs;
    if (!delay) {
        if (reply >= 0)
            tuzSecureZeroRaw(&c.Replies[reply], sizeof c.Replies[reply]);
        else
            c.Requests[target] = kLastRequest;
    }
    return false;
}

void daskoCheckEnd(daskoendpoint *e, daskoresult reason)
{
    Checks &c = e->Checks;
    if (c.Active || c.Reason == DASKO_OK)
        c.Reason = reason;
    c.Active = false;
    c.NextDueUs = kNever;
    tuzSecureZeroRaw(c.Key, sizeof c.Key);
    tuzSecureZeroRaw(c.Challenge, sizeof c.Challenge);
    tuzSecureZeroRaw(c.Replies, sizeof c.Replies);
}

} // namespace dasko::endpoint

using namespace dasko::endpoint;

daskoresult tuzRudpEndpointCheck(daskoendpoint *endpoint, const xnetaddr *candidates, size_t count,
                                 uint32_t timeoutMs)
{
    if (!endpoint || !candidates || count < 1 || count > kCheckCandidates || timeoutMs < 1 ||
        timeoutMs > kTimeoutMaxMs)
        return DASKO_ARGUMENT;
    daskoendpoint *e = endpoint;
    if (daskoresult r = ownerOpen(e); r != DASKO_OK)
        return r;
    if (!e->Config.ConnectivityChecks)
        return DASKO_ARGUMENT;
    Checks &c = e->Checks;
    uint64_t now = daskoEndpointClock(e);
    if (c.Active && now >= c.LifetimeUs)
        daskoCheckEnd(e, lifetimeReason(c));
    if (!c.Active)
        return DASKO_TIMEOUT;
    if (c.Requester)
        return DASKO_DONE;
    xnetaddr local;
    if (!tuzNetUdpLocal(e->Udp, &local)) {
        tuzClearError();
        return DASKO_IO_ERROR;
    }
    for (size_t i = 0; i < count; i++) {
        if (candidates[i].Family != local.Family || !daskoAddressFromNet(&candidates[i], nullptr))
            return DASKO_ARGUMENT;
        for (size_t j = 0; j < i; j++)
            if (tuzNetAddrEqual(&candidates[i], &candidates[j]))
                return DASKO_ARGUMENT;
    }
    std::memcpy(c.Destinations, candidates, count * sizeof *candidates);
    for (size_t i = 0; i < count; i++) {
        c.Requests[i] = 0;
        c.NextRequestUs[i] = now;
    }
    c.Count = (uint32_t)count;
    c.Cursor = 0;
    c.Requester = true;
    uint64_t limit = now + (uint64_t)timeoutMs * 1000;
    c.DeadlineUs = limit < c.LifetimeUs ? limit : c.LifetimeUs;
    c.NextDueUs = now;
    daskoEndpointSchedule(e);
    return DASKO_OK;
}

daskoresult tuzRudpEndpointCheckCancel(daskoendpoint *endpoint)
{
    if (!endpoint)
        return DASKO_ARGUMENT;
    daskoendpoint *e = endpoint;
    if (e->State.load(std::memory_order_acquire) == DASKO_ENDPOINT_CLOSED)
        return DASKO_DONE;
    if (!onOwner(e))
        return DASKO_ARGUMENT;
    if (!e->Checks.Active)
        return DASKO_DONE;
    daskoCheckEnd(e, DASKO_CANCELLED);
    daskoEndpointSchedule(e);
    return DASKO_OK;
}

daskoresult tuzRudpEndpointCheckInfo(const daskoendpoint *endpoint, daskocheckstate *state)
{
    if (!endpoint || !state)
        return DASKO_ARGUMENT;
    bool closed = endpoint->State.load(std::memory_order_acquire) == DASKO_ENDPOINT_CLOSED;
    if (!closed && !onOwner(endpoint))
        return DASKO_ARGUMENT;
    const Checks &c = endpoint->Checks;
    *state = c.Seen;
    state->DeadlineUs = c.LifetimeUs;
    state->Reason = c.Reason;
    state->Active = c.Active;
    return DASKO_OK;
}
