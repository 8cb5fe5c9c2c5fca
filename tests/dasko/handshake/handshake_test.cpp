// The connection handshake between two in-memory peers: flights and their
// sizes, the retry cookie, forged and stale input, retransmission and the
// deadline, the proofs, and handing the protector over.
#include "dasko/handshake/handshake_harness.h"
#include "dasko/sent/allocation_probe.h"
#include "labels_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

using namespace dasko_test;

namespace {

// Times are virtual microseconds handed in by the test; nothing here waits on a real clock.
constexpr uint64_t kSecond = 1000000;

// Compares the whole struct, so a change in any field counts, including one added later.
bool sameInfo(const daskohandshakeinfo &a, const daskohandshakeinfo &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Two peers built from the same labels agree with each other whatever the labels are, so the
// in-memory tests could not notice a changed length.
TEST(DaskoHandshake, LabelsKeepTheirLengths)
{
    EXPECT_EQ(std::string(dasko::labels::kCookie).size(), 23u);
    EXPECT_EQ(std::string(dasko::labels::kServerId).size(), 18u);
    EXPECT_EQ(std::string(dasko::labels::kPrologue).size(), 20u);
    EXPECT_EQ(std::string(dasko::labels::kCheck).size(), 21u);
}

// Follows one loss-free run, then checks what each side does with repeats and with the keys. The
// stream limits 7 and 9 show that each side reports the other's parameters and not its own.
TEST(DaskoHandshake, FullHandshakeInMemory)
{
    Keys k;
    Handshake i, r;
    daskohandshakeconfig ic = initiatorConfig(k), rc = responderConfig(k);
    ASSERT_EQ(tuzRudpHandshakeCreate(&ic, 1000, &i.hs), DASKO_OK);
    EXPECT_EQ(i.info().Phase, DASKO_HANDSHAKE_RETRY);
    Bytes hello = i.next(1000);
    ASSERT_EQ(hello.size(), 144u);
    // The responder side has no handle yet. The RETRY carries a server ID, the HELLO hash and the
    // cookie: 48 + 16 + 32 + 40 = 136 bytes.
    Bytes retry = retryFor(k, hello, 1000);
    ASSERT_EQ(retry.size(), 136u);
    ASSERT_EQ(i.input(retry, 1100), DASKO_OK);
    EXPECT_EQ(i.info().Phase, DASKO_HANDSHAKE_NOISE);
    // A packet that was already accepted is reported as a duplicate, which is not a failure,
    // because a lost answer makes the other side send again.
    EXPECT_EQ(i.input(retry, 1100), DASKO_DUPLICATE);
    Bytes handshake = i.next(1100);
    ASSERT_EQ(handshake.size(), 312u);

    daskoaddress source = address();
    // The responder's state first comes into being here, from the HANDSHAKE alone: it repeats the
    // HELLO body and the cookie, so nothing had to be remembered since the RETRY.
    ASSERT_EQ(tuzRudpHandshakeAccept(&rc, k.cookieKey, nullptr, &source, 1200, handshake.data(), handshake.size(),
                                     &r.hs),
              DASKO_OK);
    daskohandshakeinfo ri = r.info();
    EXPECT_EQ(ri.Phase, DASKO_HANDSHAKE_PROOF);
    EXPECT_EQ(ri.Role, DASKO_RESPONDER);
    EXPECT_EQ(ri.PeerParameters.MaxStreams, 7u);
    EXPECT_EQ(std::memcmp(ri.PeerPublic, k.initiatorPublic, 32), 0);
    EXPECT_EQ(std::memcmp(ri.ApplicationContext, k.context, 32), 0);
    EXPECT_EQ(r.input(handshake, 1200), DASKO_DUPLICATE); // a repeated HANDSHAKE
    Bytes reply = r.next(1200);
    ASSERT_EQ(reply.size(), 128u);

    EXPECT_EQ(i.info().PeerParameters.MaxStreams, 0u); // not authenticated yet
    ASSERT_EQ(i.input(reply, 1300), DASKO_OK);
    daskohandshakeinfo ii = i.info();
    EXPECT_EQ(ii.Phase, DASKO_HANDSHAKE_PROOF);
    EXPECT_EQ(ii.PeerParameters.MaxStreams, 9u);
    // Each side's local ID must be the other's peer ID, or later packets would be addressed
    // wrongly.
    EXPECT_EQ(std::memcmp(ii.LocalId, ri.PeerId, 16), 0);
    EXPECT_EQ(std::memcmp(ii.PeerId, ri.LocalId, 16), 0);
    daskocipher *cipher = nullptr;
    // The initiator has keys by now but has not seen the proof reply, so the protector is withheld
    // until the phase is ESTABLISHED.
    EXPECT_EQ(tuzRudpHandshakeTakeCipher(i.hs, &cipher), DASKO_BACKPRESSURE);
    Bytes proof = i.next(1300);
    ASSERT_EQ(proof.size(), 76u);

    // The responder is established as soon as the proof opens, one flight before the initiator,
    // which still waits for the reply.
    ASSERT_EQ(r.input(proof, 1400), DASKO_OK);
    EXPECT_EQ(r.info().Phase, DASKO_HANDSHAKE_ESTABLISHED);
    Bytes proofReply = r.next(1400);
    ASSERT_EQ(proofReply.size(), 104u);
    ASSERT_EQ(i.input(proofReply, 1500), DASKO_OK);
    EXPECT_EQ(i.info().Phase, DASKO_HANDSHAKE_ESTABLISHED);
    EXPECT_EQ(i.input(proofReply, 1500), DASKO_DUPLICATE);
    // The initiator's own proof reflected back at it does not authenticate, and the established
    // handshake is not disturbed.
    EXPECT_EQ(i.input(proof, 1500), DASKO_AUTH_FAILED);
    // The initiator has nothing left to send and is done.
    uint64_t due = 0;
    // DONE still reports a time: the deadline set at the start, unchanged by the packets accepted
    // since.
    EXPECT_TRUE(i.next(1500, DASKO_DONE, &due).empty());
    EXPECT_EQ(due, ii.DeadlineUs);

    daskocipher *ci = nullptr, *cr = nullptr;
    ASSERT_EQ(tuzRudpHandshakeTakeCipher(i.hs, &ci), DASKO_OK);
    ASSERT_EQ(tuzRudpHandshakeTakeCipher(r.hs, &cr), DASKO_OK);
    // The protector can be taken once. A second call gets the same answer as one made too early,
    // so KeysTaken is what tells the two apart.
    EXPECT_EQ(tuzRudpHandshakeTakeCipher(i.hs, &cipher), DASKO_BACKPRESSURE);
    EXPECT_TRUE(i.info().KeysTaken);
    // Both protectors continue at packet number 2 and understand each other.
    const uint8_t ping[4] = {DASKO_FRAME_PING, 0, 0, 0};
    uint8_t packet[DASKO_PACKET_MAX], plain[DASKO_PACKET_MAX];
    size_t written = 0, opened = 0;
    ASSERT_EQ(tuzRudpCipherSeal(ci, ping, sizeof ping, packet, sizeof packet, &written), DASKO_OK);
    // Byte 39 is the lowest byte of the packet number in the header. The proof used the number
    // before this one, and reusing a number under the same key would break the cipher.
    EXPECT_EQ(packet[39], 2);
    ASSERT_EQ(tuzRudpCipherOpen(cr, packet, written, plain, sizeof plain, &opened), DASKO_OK);
    EXPECT_EQ(std::memcmp(plain, ping, sizeof ping), 0);
    // Ownership moved with the take, so these are destroyed here, separately from the handles.
    tuzRudpCipherDestroy(ci);
    tuzRudpCipherDestroy(cr);

    // The responder keeps offering its proof reply after the handover, byte for byte.
    Bytes again = r.next(1400 + 250000);
    EXPECT_EQ(again, proofReply);
}

TEST(DaskoHandshake, ResponderWithTrustCallbackAndPreviousCookieKey)
{
    Keys k;
    Handshake i, r;
    Bytes handshake = toHandshakePacket(k, i);
    daskohandshakeconfig rc = responderConfig(k);
    rc.PeerPublic = nullptr;
    rc.ApplicationContext = nullptr; // any context
    // Static because the callback is a plain function pointer, so the lambda cannot capture a
    // local. It is reset below to keep a repeated run of the test correct.
    static int calls;
    calls = 0;
    rc.Trust = [](const uint8_t *, void *) {
        calls++;
        return true;
    };
    daskoaddress source = address();
    // The cookie was made under what is now the previous key.
    ASSERT_EQ(tuzRudpHandshakeAccept(&rc, k.previousKey, k.cookieKey, &source, 2000, handshake.data(),
                                     handshake.size(), &r.hs),
              DASKO_OK);
    // The decision is asked for once, although two cookie keys were tried.
    EXPECT_EQ(calls, 1);
    // Null means there is no previous key. A zeroed buffer is not taken to mean the same and is
    // refused as an argument.
    uint8_t zero[32] = {};
    Handshake none;
    EXPECT_EQ(tuzRudpHandshakeAccept(&rc, k.previousKey, zero, &source, 2000, handshake.data(), handshake.size(),
                                     &none.hs),
              DASKO_ARGUMENT);
}

// The order of the checks matters: a cookie that does not authenticate must never be reported as
// merely expired, since its issue time cannot be believed.
TEST(DaskoCookie, AuthenticationBeforeAge)
{
    Keys k;
    uint8_t hash[32], cookie[40];
    std::memset(hash, 0x5a, sizeof hash);
    daskoaddress a = address();
    EXPECT_EQ(tuzRudpCookieCreate(k.cookieKey, k.scope, hash, &a, 5 * kSecond, cookie, 39), DASKO_LIMIT);
    ASSERT_EQ(tuzRudpCookieCreate(k.cookieKey, k.scope, hash, &a, 5 * kSecond, cookie, 40), DASKO_OK);
    // The cookie opens with the issue time as 8 big-endian bytes, so byte 7 is the lowest: 5000000
    // is 0x4c4b40, which gives 0x40.
    EXPECT_EQ(cookie[7], (uint8_t)(5 * kSecond));
    // A maxAge of 0 selects the limit of 30 seconds. The cookie is captured by reference, so the
    // damage done further down is seen by the last call.
    auto verify = [&](const uint8_t *current, const uint8_t *previous, const daskoaddress &at, uint64_t now,
                      uint64_t maxAge = 0, size_t size = 40) {
        return tuzRudpCookieVerify(current, previous, k.scope, hash, &at, now, maxAge, cookie, size);
    };
    // Issued at 5 s, the cookie is good up to and including 35 s and expires one microsecond
    // later.
    EXPECT_EQ(verify(k.cookieKey, nullptr, a, 35 * kSecond), DASKO_OK);
    EXPECT_EQ(verify(k.cookieKey, nullptr, a, 35 * kSecond + 1), DASKO_TIMEOUT);
    EXPECT_EQ(verify(k.cookieKey, nullptr, a, 5 * kSecond - 1), DASKO_TIMEOUT); // issued in the future
    EXPECT_EQ(verify(k.cookieKey, nullptr, a, 6 * kSecond, kSecond), DASKO_OK);
    EXPECT_EQ(verify(k.cookieKey, nullptr, a, 6 * kSecond + 1, kSecond), DASKO_TIMEOUT);
    // A caller can shorten the 30-second limit but not extend it.
    EXPECT_EQ(verify(k.cookieKey, nullptr, a, 6 * kSecond, 30 * kSecond + 1), DASKO_ARGUMENT);
    EXPECT_EQ(verify(k.previousKey, k.cookieKey, a, 6 * kSecond), DASKO_OK);
    // A wrong key or address is AUTH_FAILED even when the cookie is also too old.
    EXPECT_EQ(verify(k.previousKey, nullptr, a, 99 * kSecond), DASKO_AUTH_FAILED);
    // Only the port differs from the issuing address, which is enough to change the MAC.
    EXPECT_EQ(verify(k.cookieKey, nullptr, address(4434), 99 * kSecond), DASKO_AUTH_FAILED);
    EXPECT_EQ(verify(k.cookieKey, nullptr, a, 6 * kSecond, 0, 39), DASKO_MALFORMED);
    cookie[0] ^= 1; // the issue time is under the MAC
    EXPECT_EQ(verify(k.cookieKey, nullptr, a, 6 * kSecond), DASKO_AUTH_FAILED);
}

// For family 4 the first byte must lie between 1 and 223, and the zone and the unused 12 bytes
// must be zero. Family 6 may carry a zone but need not, even for a link-local address; the
// all-zero address and multicast are refused. Port 0 and other families fail for both.
TEST(DaskoCookie, AddressesValidForCookies)
{
    struct Case {
        uint8_t family;
        uint16_t port;
        uint32_t zone;
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {4, 80, 0, {1, 2, 3, 4}, true},
        {4, 80, 0, {223, 2, 3, 4}, true},
        {4, 80, 0, {0, 2, 3, 4}, false},
        {4, 80, 0, {224, 2, 3, 4}, false},
        {4, 0, 0, {1, 2, 3, 4}, false},
        {4, 80, 1, {1, 2, 3, 4}, false},
        {4, 80, 0, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, false},
        {6, 80, 3, {0x20, 1, 0xd, 0xb8}, true},
        {6, 80, 0, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
        {6, 80, 0, {}, false},
        {6, 80, 0, {0xff, 2}, false},
        {5, 80, 0, {1, 2, 3, 4}, false},
    };
    Keys k;
    uint8_t hash[32] = {}, cookie[40];
    for (const Case &c : cases) {
        // Zero-filled first, because the cases list only their leading bytes and a leftover byte
        // would turn a valid family 4 case into a refused one.
        daskoaddress a{};
        a.Family = c.family;
        a.Port = c.port;
        a.Zone = c.zone;
        for (size_t b = 0; b < c.bytes.size(); b++)
            a.Address[b] = c.bytes[b];
        EXPECT_EQ(tuzRudpCookieCreate(k.cookieKey, k.scope, hash, &a, 1, cookie, sizeof cookie),
                  c.valid ? DASKO_OK : DASKO_ARGUMENT)
            << (int)c.family << " " << (int)c.bytes.size();
    }
    // The address is valid here, so the refusal can only come from the scope.
    daskoaddress a = address();
    uint8_t zeroScope[16] = {};
    EXPECT_EQ(tuzRudpCookieCreate(k.cookieKey, zeroScope, hash, &a, 1, cookie, sizeof cookie), DASKO_ARGUMENT);
}

// All kinds of damage give the same result code and no output, so the sender does not learn which
// check failed.
TEST(DaskoHandshake, RetryRefusesBadHellos)
{
    Keys k;
    Handshake i;
    daskohandshakeconfig ic = initiatorConfig(k);
    ASSERT_EQ(tuzRudpHandshakeCreate(&ic, 0, &i.hs), DASKO_OK);
    Bytes hello = i.next(0);
    // Offsets count from the packet start: the scope sits at 16, where later packets carry a
    // connection ID, and the packet number ends at 39. In the body from 48 on come the client ID,
    // the pinned key at 64 and the random bytes at 96.
    struct Case {
        const char *name;
        void (*damage)(Bytes &, const Keys &);
    } cases[] = {
        {"wrong pin", [](Bytes &h, const Keys &) { h[48 + 16] ^= 1; }},
        {"wrong scope", [](Bytes &h, const Keys &) { h[16] ^= 1; }},
        {"zero client id", [](Bytes &h, const Keys &) { std::memset(h.data() + 48, 0, 16); }},
        {"client id is the scope", [](Bytes &h, const Keys &k) { std::memcpy(h.data() + 48, k.scope, 16); }},
        {"zero random", [](Bytes &h, const Keys &) { std::memset(h.data() + 48 + 48, 0, 16); }},
        {"packet number 2", [](Bytes &h, const Keys &) { h[39] = 2; }},
        {"not a HELLO", [](Bytes &h, const Keys &) { h[8] = DASKO_PACKET_HANDSHAKE; }},
        {"truncated", [](Bytes &h, const Keys &) { h.pop_back(); }},
    };
    daskoaddress source = address();
    uint8_t out[DASKO_HANDSHAKE_PACKET_MAX];
    // Set up after the initiator exists, so that creating it does not count.
    AllocationProbe probe;
    for (const Case &c : cases) {
        Bytes bad = hello;
        c.damage(bad, k);
        // Non-zero on purpose: the check for 0 below shows that a refusal clears the size.
        size_t written = 7;
        EXPECT_EQ(tuzRudpHandshakeRetry(k.cookieKey, k.scope, k.responderPublic, &source, 0, bad.data(), bad.size(),
                                        out, sizeof out, &written),
                  DASKO_AUTH_FAILED)
            << c.name;
        EXPECT_EQ(written, 0u);
    }
    size_t written = 0;
    // One byte less than the 136 a RETRY needs.
    EXPECT_EQ(tuzRudpHandshakeRetry(k.cookieKey, k.scope, k.responderPublic, &source, 0, hello.data(), hello.size(),
                                    out, 135, &written),
              DASKO_LIMIT);
    ASSERT_EQ(tuzRudpHandshakeRetry(k.cookieKey, k.scope, k.responderPublic, &source, 0, hello.data(), hello.size(),
                                    out, sizeof out, &written),
              DASKO_OK);
    // The source address is still unproven, so the answer must not be larger than the question;
    // otherwise forged sources could be used to multiply traffic.
    EXPECT_LE(written, hello.size());
    EXPECT_EQ(probe.peak(), 0u); // stateless: nothing allocated
}

// Anyone can send a false RETRY, so a bad one must change nothing and the true one must still work
// afterwards.
TEST(DaskoHandshake, ForgedRetryLeavesTheInitiatorUntouched)
{
    Keys k;
    Handshake i;
    daskohandshakeconfig ic = initiatorConfig(k);
    ASSERT_EQ(tuzRudpHandshakeCreate(&ic, 0, &i.hs), DASKO_OK);
    Bytes hello = i.next(0);
    Bytes retry = retryFor(k, hello, 0);
    daskohandshakeinfo before = i.info();
    // The initiator has no cookie key, yet damage to the cookie is caught, because the server ID
    // is derived from the cookie and no longer matches. Byte 48 + 48 + 20 lies in the MAC, which
    // follows the 8-byte issue time.
    struct Case {
        const char *name;
        size_t offset;
    } cases[] = {
        {"connection id", 16}, {"server id", 48}, {"hello hash", 48 + 16}, {"cookie time", 48 + 48},
        {"cookie mac", 48 + 48 + 20}, {"packet number", 39},
    };
    for (const Case &c : cases) {
        Bytes bad = retry;
        bad[c.offset] ^= 0x10;
        EXPECT_EQ(i.input(bad, 10), DASKO_AUTH_FAILED) << c.name;
        EXPECT_TRUE(sameInfo(i.info(), before)) << c.name;
    }
    EXPECT_EQ(i.input(hello, 10), DASKO_AUTH_FAILED);
    // Longer than any flight of the handshake; the largest is 312 bytes.
    Bytes big(400, 0);
    EXPECT_EQ(i.input(big, 10), DASKO_AUTH_FAILED);
    // Time 5 is accepted although packets were refused at 10: refused input does not move the
    // handle's clock. The accepted one does, so 4 is then too early.
    EXPECT_EQ(i.input(retry, 5), DASKO_OK);
    EXPECT_EQ(i.input(retry, 4), DASKO_ARGUMENT); // time went back
}

// Each case spoils one thing in an otherwise good packet, cookie issued at 1000, so the result
// belongs to that check alone.
TEST(DaskoHandshake, AcceptRefusesStaleForeignOrMisdirectedHandshakes)
{
    Keys k;
    Handshake i;
    Bytes handshake = toHandshakePacket(k, i, 1000);
    daskohandshakeconfig rc = responderConfig(k);
    daskoaddress source = address();
    struct Case {
        const char *name;
        Bytes packet;
        daskoaddress source;
        uint64_t now;
        const uint8_t *key;
        daskoresult expect;
    };
    Bytes otherCid = handshake, otherContext = handshake, otherPin = handshake, otherCookie = handshake;
    // Offset 20 is inside the connection ID, which must be the server ID derived from the cookie.
    // In the HELLO body the context starts at 64 and the pinned key at 16. The cookie starts at
    // 144, so 12 bytes further on is its MAC.
    otherCid[20] ^= 1;
    otherContext[48 + 64] ^= 1;
    otherPin[48 + 16] ^= 1;
    otherCookie[48 + 96 + 12] ^= 1;
    // The time cases sit one microsecond outside the window, which runs from 1000 to 30001000
    // inclusive.
    std::vector<Case> cases = {
        {"foreign cookie key", handshake, source, 1000, k.previousKey, DASKO_AUTH_FAILED},
        {"another source port", handshake, address(4434), 1000, k.cookieKey, DASKO_AUTH_FAILED},
        {"expired cookie", handshake, source, 1000 + 30 * kSecond + 1, k.cookieKey, DASKO_TIMEOUT},
        {"future cookie", handshake, source, 999, k.cookieKey, DASKO_TIMEOUT},
        {"server id not derived from the cookie", otherCid, source, 1000, k.cookieKey, DASKO_AUTH_FAILED},
        {"other application context", otherContext, source, 1000, k.cookieKey, DASKO_AUTH_FAILED},
        {"other pinned key", otherPin, source, 1000, k.cookieKey, DASKO_AUTH_FAILED},
        {"damaged cookie", otherCookie, source, 1000, k.cookieKey, DASKO_AUTH_FAILED},
        {"truncated", Bytes(handshake.begin(), handshake.end() - 1), source, 1000, k.cookieKey, DASKO_AUTH_FAILED},
    };
    // The packets above are already built, so the reading covers the refusals.
    AllocationProbe probe;
    for (const Case &c : cases) {
        daskohandshake *hs = nullptr;
        EXPECT_EQ(tuzRudpHandshakeAccept(&rc, c.key, nullptr, &c.source, c.now, c.packet.data(), c.packet.size(),
                                         &hs),
                  c.expect)
            << c.name;
        EXPECT_EQ(hs, nullptr);
    }
    EXPECT_EQ(probe.peak(), 0u); // refused before any allocation
    // A damaged Noise message passes every cheap check and fails in Noise.
    Bytes otherNoise = handshake;
    // The Noise message occupies bytes 184 to 311, so 300 leaves the header, HELLO body and cookie
    // intact.
    otherNoise[300] ^= 1;
    daskohandshake *hs = nullptr;
    EXPECT_EQ(tuzRudpHandshakeAccept(&rc, k.cookieKey, nullptr, &source, 1000, otherNoise.data(), otherNoise.size(),
                                     &hs),
              DASKO_AUTH_FAILED);
    EXPECT_EQ(hs, nullptr);
}

// Every case starts from a valid configuration and changes one field. The timeouts tried are one
// microsecond outside the allowed range of 1 to 60 seconds.
TEST(DaskoHandshake, ConfigurationChecks)
{
    Keys k;
    uint8_t zero[32] = {};
    struct Case {
        const char *name;
        void (*change)(daskohandshakeconfig &, const uint8_t *zero);
    } cases[] = {
        {"no private key", [](daskohandshakeconfig &c, const uint8_t *) { c.StaticPrivate = nullptr; }},
        {"zero private key", [](daskohandshakeconfig &c, const uint8_t *z) { c.StaticPrivate = z; }},
        {"zero scope", [](daskohandshakeconfig &c, const uint8_t *z) { c.Scope = z; }},
        {"no pin", [](daskohandshakeconfig &c, const uint8_t *) { c.PeerPublic = nullptr; }},
        {"timeout too short", [](daskohandshakeconfig &c, const uint8_t *) { c.TimeoutUs = 999999; }},
        {"timeout too long", [](daskohandshakeconfig &c, const uint8_t *) { c.TimeoutUs = 60000001; }},
        {"parameters", [](daskohandshakeconfig &c, const uint8_t *) { c.Parameters.MaxStreams = 0; }},
    };
    for (const Case &c : cases) {
        daskohandshakeconfig ic = initiatorConfig(k);
        c.change(ic, zero);
        daskohandshake *hs = nullptr;
        EXPECT_EQ(tuzRudpHandshakeCreate(&ic, 0, &hs), DASKO_ARGUMENT) << c.name;
    }
    daskohandshakeconfig ic = initiatorConfig(k, 10 * kSecond);
    daskohandshake *hs = nullptr;
    // Start plus 10 seconds would pass the end of the 64-bit range and wrap to a deadline in the
    // past, so Create refuses it.
    EXPECT_EQ(tuzRudpHandshakeCreate(&ic, UINT64_MAX - 5 * kSecond, &hs), DASKO_ARGUMENT); // deadline overflows
    daskohandshakeconfig rc = responderConfig(k);
    rc.PeerPublic = nullptr; // neither pin nor trust
    Handshake i;
    // The packet itself is good, so the argument error must come from the configuration.
    Bytes handshake = toHandshakePacket(k, i);
    daskoaddress source = address();
    EXPECT_EQ(tuzRudpHandshakeAccept(&rc, k.cookieKey, nullptr, &source, 1000, handshake.data(), handshake.size(),
                                     &hs),
              DASKO_ARGUMENT);
    // The handle holds a Noise state and a protector besides its own data, so its size must exceed
    // both together.
    EXPECT_GT(tuzRudpHandshakeAllocationSize(), tuzRudpCipherAllocationSize() + tuzRudpNoiseAllocationSize());
}

TEST(DaskoHandshake, RetransmissionBackoffAndDeadline)
{
    Keys k;
    // A 60 s deadline leaves room for all 16 sends: 250 ms, 500 ms, 1 s, then 2 s apart.
    Handshake i;
    daskohandshakeconfig ic = initiatorConfig(k, 60 * kSecond);
    ASSERT_EQ(tuzRudpHandshakeCreate(&ic, 0, &i.hs), DASKO_OK);
    Bytes first = i.next(0);
    uint64_t now = 0, due = 0;
    const uint64_t gaps[] = {250000, 500000, 1000000, 2000000, 2000000};
    // Right after a send, TIMEOUT only means that nothing is due yet; `due` says when to call
    // again. The phase tells this apart from a real failure.
    Bytes again = i.next(now, DASKO_TIMEOUT, &due);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(due, 250000u);
    for (int send = 1; send < 16; send++) {
        // From the fourth repeat on the gap stays at 2 seconds. The repeats come at 0.25, 0.75,
        // 1.75 and 3.75 s and so on, the fifteenth at 25.75 s.
        uint64_t gap = gaps[std::min(send - 1, 4)];
        EXPECT_EQ(due, now + gap) << send;
        EXPECT_TRUE(i.next(due - 1, DASKO_TIMEOUT).empty());
        now = due;
        EXPECT_EQ(i.next(now, DASKO_OK, &due), first) << send; // byte-identical
    }
    EXPECT_EQ(i.info().Attempts, 16u);
    // With all 16 sends used up the handle stays in its phase, and the next event is the deadline,
    // since an answer may still arrive.
    EXPECT_TRUE(i.next(now + 5 * kSecond, DASKO_TIMEOUT, &due).empty());
    EXPECT_EQ(due, 60 * kSecond);
    EXPECT_EQ(i.info().Phase, DASKO_HANDSHAKE_RETRY);
    // The deadline is exclusive: reaching it exactly fails the handshake.
    EXPECT_TRUE(i.next(60 * kSecond, DASKO_TIMEOUT).empty());
    EXPECT_EQ(i.info().Phase, DASKO_HANDSHAKE_FAILED);
    EXPECT_EQ(i.info().Failure, DASKO_TIMEOUT);
    // A failed handle answers any further input with the stored failure.
    EXPECT_EQ(i.input(first, 61 * kSecond), DASKO_TIMEOUT);

}

TEST(DaskoHandshake, DefaultDeadlineAndInputNeverRenewIt)
{
    Keys k;
    Handshake i;
    daskohandshakeconfig ic = initiatorConfig(k);
    ASSERT_EQ(tuzRudpHandshakeCreate(&ic, 0, &i.hs), DASKO_OK);
    std::vector<uint64_t> sends;
    uint64_t now = 0, due = 0;
    Bytes hello = i.next(0, DASKO_OK, &due);
    sends.push_back(0);
    // Garbage in between renews nothing.
    EXPECT_EQ(i.input(Bytes(60, 1), 100), DASKO_AUTH_FAILED);
    // Jumps from one due time to the next, so a due time reported too early would end the loop
    // with missing sends.
    while (true) {
        now = due;
        uint8_t out[DASKO_HANDSHAKE_PACKET_MAX];
        size_t written = 0;
        daskoresult rc = tuzRudpHandshakeNext(i.hs, now, out, sizeof out, &written, &due);
        if (rc != DASKO_OK) {
            EXPECT_EQ(rc, DASKO_TIMEOUT);
            break;
        }
        sends.push_back(now);
    }
    // After 9.75 s the next repeat would fall at 11.75 s, past the deadline, so `due` is capped at
    // 10 s and that call fails instead of sending.
    EXPECT_EQ(sends, (std::vector<uint64_t>{0, 250000, 750000, 1750000, 3750000, 5750000, 7750000, 9750000}));
    EXPECT_EQ(now, 10 * kSecond);
    EXPECT_EQ(i.info().Failure, DASKO_TIMEOUT);
}

TEST(DaskoHandshake, NextNeedsRoomForTheWholeFlight)
{
    Keys k;
    Handshake i;
    Bytes handshake = toHandshakePacket(k, i, 0);
    uint32_t attempts = i.info().Attempts;
    uint8_t small[100];
    size_t written = 5;
    uint64_t due = 0;
    // At 300000 the repeat has been due since 250000, but 312 bytes do not fit in 100. The refused
    // call must not use up one of the 16 sends, so the caller can try again with a larger buffer.
    EXPECT_EQ(tuzRudpHandshakeNext(i.hs, 300000, small, sizeof small, &written, &due), DASKO_LIMIT);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(i.info().Attempts, attempts);
    EXPECT_EQ(i.info().Phase, DASKO_HANDSHAKE_NOISE);
}

TEST(DaskoHandshake, ProofRepliesThatAreNotExactlyOursFail)
{
    Keys k;
    const Bytes proofAck12 = {1, 0, 0, 0, 12, 0, 0, 4, 0, 0, 0, 1, 2, 0, 0, 24, 0, 0, 0, 0, 0, 1, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
    const Bytes proofOnly = {1, 0, 0, 0, 12, 0, 0, 4, 0, 0, 0, 1};
    // The first plaintext seals to 104 bytes, the size of a true proof reply, so it can only be
    // refused by its content. The second is too short.
    for (const Bytes &plain : {proofAck12, proofOnly}) {
        Handshake i;
        Bytes handshake = toHandshakePacket(k, i, 0);
        ManualResponder m;
        daskoparameters params;
        tuzRudpParametersDefault(&params);
        m.answer(k, handshake, params);
        ASSERT_EQ(i.input(m.reply, 10), DASKO_OK);
        Bytes forged = m.seal(plain);
        forged[60] ^= 1; // a forgery first: nothing changes
        // A packet that fails to authenticate could come from anyone and must not end the
        // handshake. Once the bit is restored the same packet opens, so its wrong content comes
        // from the real peer and is final.
        EXPECT_EQ(i.input(forged, 20), DASKO_AUTH_FAILED);
        EXPECT_EQ(i.info().Phase, DASKO_HANDSHAKE_PROOF);
        forged[60] ^= 1;
        EXPECT_EQ(i.input(forged, 20), DASKO_MALFORMED);
        EXPECT_EQ(i.info().Phase, DASKO_HANDSHAKE_FAILED);
        EXPECT_EQ(i.info().Failure, DASKO_MALFORMED);
        EXPECT_EQ(i.next(30, DASKO_MALFORMED).size(), 0u);
    }
}

TEST(DaskoHandshake, PeerParametersOutOfBoundsFailTheHandshake)
{
    Keys k;
    Handshake i;
    Bytes handshake = toHandshakePacket(k, i, 0);
    ManualResponder m;
    daskoparameters params;
    tuzRudpParametersDefault(&params);
    params.MaxStreams = 0; // out of bounds
    // The encoder refuses this value, so the Reply is built through the patched block and still
    // authenticates.
    m.answer(k, handshake, params);
    Bytes forged = m.reply;
    // Byte 100 lies in the Noise message at 48 to 127. The damaged Reply must leave the Noise
    // state usable, or the next input would fail for the wrong reason.
    forged[100] ^= 1;
    EXPECT_EQ(i.input(forged, 10), DASKO_AUTH_FAILED);
    EXPECT_EQ(i.info().Phase, DASKO_HANDSHAKE_NOISE);
    // Now the parameters are authenticated but invalid, which ends the handshake instead of being
    // ignored.
    EXPECT_NE(i.input(m.reply, 10), DASKO_OK);
    EXPECT_EQ(i.info().Phase, DASKO_HANDSHAKE_FAILED);
}

TEST(DaskoHandshake, ResponderRepeatsItsProofReplyUntilSixteenSends)
{
    Keys k;
    Handshake i, r;
    Bytes handshake = toHandshakePacket(k, i, 0);
    daskohandshakeconfig rc = responderConfig(k, 60 * kSecond);
    daskoaddress source = address();
    ASSERT_EQ(tuzRudpHandshakeAccept(&rc, k.cookieKey, nullptr, &source, 0, handshake.data(), handshake.size(),
                                     &r.hs),
              DASKO_OK);
    ASSERT_EQ(i.input(r.next(0), 0), DASKO_OK);
    ASSERT_EQ(r.input(i.next(0), 0), DASKO_OK);
    daskocipher *cipher = nullptr;
    // Taken before the proof reply is first sent, which shows that the handle keeps its own copy
    // of the flight and does not need the protector to repeat it.
    ASSERT_EQ(tuzRudpHandshakeTakeCipher(r.hs, &cipher), DASKO_OK);
    uint64_t due = 0, now = 0;
    Bytes first = r.next(0, DASKO_OK, &due);
    ASSERT_EQ(i.input(first, 0), DASKO_OK);
    // The responder cannot know whether its last flight arrived, so it repeats it on the same
    // schedule: one send above and 15 here.
    for (int send = 2; send <= 16; send++) {
        now = due;
        ASSERT_EQ(r.next(now, DASKO_OK, &due), first) << send;
    }
    EXPECT_TRUE(r.next(due, DASKO_DONE, &due).empty());
    EXPECT_EQ(due, 60 * kSecond);
    // The deadline no longer matters once the phase is ESTABLISHED; the call reports DONE, not a
    // timeout.
    EXPECT_TRUE(r.next(60 * kSecond, DASKO_DONE).empty());
    EXPECT_EQ(r.info().Phase, DASKO_HANDSHAKE_ESTABLISHED);
    tuzRudpCipherDestroy(cipher);
}

} // namespace

namespace {

// Both peers on a virtual clock; each flight kind (told apart by its size)
// is dropped the given number of times before one gets through.
struct LossyRun {
    Keys k;
    Handshake i, r;
    // Looking up a size that is not listed creates a count of 0, and further packets take it below
    // zero. Only positive counts drop, so such flights always pass.
    std::map<size_t, int> drops;
    std::map<size_t, Bytes> firstCopy; // every repeat must equal the first send
    uint64_t now = 0;
    uint64_t establishedAt = UINT64_MAX; // when the proof reply reached the initiator

    // Delivery takes no virtual time. The checks for identical repeats come before the drop, so
    // lost packets are compared too.
    void transmit(const Bytes &packet, bool fromInitiator)
    {
        if (packet.size() != 136) { // RETRYs are stateless and new each time
            auto [it, fresh] = firstCopy.insert({packet.size(), packet});
            EXPECT_TRUE(fresh || it->second == packet) << packet.size();
        }
        if (drops[packet.size()]-- > 0)
            return;
        if (!fromInitiator) {
            daskoresult rc = i.input(packet, now);
            EXPECT_NE(rc, DASKO_AUTH_FAILED);
            // Repeats after this return DUPLICATE, not OK, so the time of the first completion is
            // kept.
            if (rc == DASKO_OK && i.info().Phase == DASKO_HANDSHAKE_ESTABLISHED)
                establishedAt = now;
        } else if (packet.size() == 144) {
            // The RETRY goes back through transmit so that it can be dropped as well. If it
            // arrives, the initiator can send its HANDSHAKE at the same instant.
            transmit(retryFor(k, packet, now), false);
        } else if (!r.hs) {
            // Only a HANDSHAKE can get here: the initiator sends its proof only after a Reply,
            // which needs this handle.
            daskohandshakeconfig rc = responderConfig(k);
            daskoaddress source = address();
            ASSERT_EQ(tuzRudpHandshakeAccept(&rc, k.cookieKey, nullptr, &source, now, packet.data(), packet.size(),
                                             &r.hs),
                      DASKO_OK);
        } else {
            // A late HANDSHAKE repeat may be a duplicate, but nothing from the real peer may fail
            // to authenticate.
            EXPECT_NE(r.input(packet, now), DASKO_AUTH_FAILED);
        }
    }

    // Sends whatever is due from one side; returns when it wants to run next.
    uint64_t pump(Handshake &side, bool fromInitiator, bool *sent)
    {
        uint8_t out[DASKO_HANDSHAKE_PACKET_MAX];
        size_t written = 0;
        uint64_t due = UINT64_MAX;
        daskoresult rc = DASKO_DONE;
        // Without a handle `rc` stays DONE, so a responder that does not exist yet asks for no
        // wake-up.
        while (side.hs && (rc = tuzRudpHandshakeNext(side.hs, now, out, sizeof out, &written, &due)) == DASKO_OK) {
            *sent = true;
            transmit(Bytes(out, out + written), fromInitiator);
        }
        return rc == DASKO_TIMEOUT ? due : UINT64_MAX; // nothing more after DONE or a failure
    }

    void run()
    {
        daskohandshakeconfig ic = initiatorConfig(k);
        ASSERT_EQ(tuzRudpHandshakeCreate(&ic, 0, &i.hs), DASKO_OK);
        for (int turn = 0; turn < 1000; turn++) {
            uint64_t dueI = 0, dueR = 0;
            // A packet from one side can give the other something to send at the same instant, so
            // both are pumped until a pass sends nothing. The due times then come from that quiet
            // pass.
            for (bool sent = true; sent;) {
                sent = false;
                dueI = pump(i, true, &sent);
                dueR = pump(r, false, &sent);
            }
            // Establishment alone does not stop the run: the responder goes on repeating its proof
            // reply until its sends or its deadline run out.
            if (i.info().Phase == DASKO_HANDSHAKE_FAILED || std::min(dueI, dueR) == UINT64_MAX)
                return;
            now = std::min(dueI, dueR);
        }
        ADD_FAILURE() << "the run did not settle";
    }
};

// Each new flight starts its own backoff at 250 ms. In the last case the HELLO passes at 0.25 s,
// its RETRY at 0.75 s, the HANDSHAKE at 1.0 s, the Reply at 1.25 s, the proof at 1.5 s and the
// proof reply at 1.75 s.
TEST(DaskoHandshake, LostFlightsAreRepeatedUntilBothSidesAreEstablished)
{
    // Sizes: HELLO 144, RETRY 136, HANDSHAKE 312, Reply 128, proof 76, proof reply 104.
    struct Case {
        std::map<size_t, int> drops;
        uint64_t establishedAt;
    } cases[] = {
        {{}, 0},
        {{{144, 1}}, 250000},
        {{{136, 2}}, 750000},
        {{{312, 1}}, 250000},
        {{{128, 3}}, 1750000},
        {{{76, 2}}, 750000},
        {{{104, 4}}, 3750000},
        {{{144, 1}, {136, 1}, {312, 1}, {128, 1}, {76, 1}, {104, 1}}, 1750000},
    };
    for (const Case &c : cases) {
        LossyRun run;
        run.drops = c.drops;
        run.run();
        EXPECT_EQ(run.i.info().Phase, DASKO_HANDSHAKE_ESTABLISHED) << testing::PrintToString(c.drops);
        EXPECT_EQ(run.r.info().Phase, DASKO_HANDSHAKE_ESTABLISHED);
        EXPECT_EQ(run.establishedAt, c.establishedAt) << testing::PrintToString(c.drops);
    }
}

TEST(DaskoHandshake, AProofReplyThatNeverArrivesEndsInTimeout)
{
    LossyRun run;
    // Far more than the 16 sends a flight gets, so none arrives.
    run.drops = {{104, 1000}};
    run.run();
    EXPECT_EQ(run.i.info().Phase, DASKO_HANDSHAKE_FAILED);
    EXPECT_EQ(run.i.info().Failure, DASKO_TIMEOUT);
    EXPECT_EQ(run.now, 10 * kSecond);
    // The two sides end up disagreeing: the proof reached the responder, and it has no way to
    // learn that its answer was lost.
    EXPECT_EQ(run.r.info().Phase, DASKO_HANDSHAKE_ESTABLISHED);
}

} // namespace
