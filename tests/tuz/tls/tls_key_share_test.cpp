// Ephemeral key shares: both sides of every group agree, every input check
// fires in its order with outputs untouched, and refused peer keys keep the
// cryptography error as cause.
#include <tuz/crypto.h>
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "hello_fixtures.h"

namespace {

using namespace hello_fixtures;

// Exercises the generate and derive calls in three ways: a full exchange per group, a secret
// written over its own private key, and tables of calls that must be refused. A refused call is a
// BadCall whose lambda runBad runs on a marked buffer before checking the error, its cause and the
// buffer. The lambdas capture nothing, so the derive test keeps its keys and peer points in
// function statics that must be filled before the table runs. runBad clears the error after a
// case, which lets the tests end by expecting none.
const uint16_t kGroups[] = {XTLS_GROUP_X25519, XTLS_GROUP_X448, XTLS_GROUP_SECP256R1, XTLS_GROUP_SECP384R1};

struct Pair {
    Bytes priv, pub;
};

// Takes both sizes from the group table, so the capacities passed are exact. The table entry is
// used without a null check, so call this only with supported groups. The function returns a
// value, which rules out ASSERT; a failed generation is recorded and the caller still gets the
// buffers.
Pair generate(uint16_t group)
{
    const xtlsgroupinfo *info = tuzTlsGroupInfo(group);
    Pair p{Bytes(info->PrivateSize), Bytes(info->PublicSize)};
    EXPECT_TRUE(tuzTlsKeyShareGenerate(group, p.priv.data(), p.priv.size(), p.pub.data(), p.pub.size()));
    return p;
}

TEST(TlsKeyShare, BothSidesAgreeForEveryGroup)
{
    for (uint16_t group : kGroups) {
        const xtlsgroupinfo *info = tuzTlsGroupInfo(group);
        Pair a = generate(group), b = generate(group);
        // Two calls must give different keys; a fixed key pair would otherwise pass the agreement
        // checks below.
        EXPECT_NE(a.pub, b.pub);
        if (info->Kind == XTLS_GROUP_KIND_ECDH) {
            EXPECT_EQ(a.pub[0], 0x04); // uncompressed point
        }
        // Larger capacities than needed: only the exact sizes are written.
        Bytes ab(info->SharedSize + 8, 0xEE), ba(info->SharedSize, 0);
        ASSERT_TRUE(tuzTlsKeyShareDerive(group, view(a.priv), view(b.pub), ab.data(), ab.size())) << group;
        ASSERT_TRUE(tuzTlsKeyShareDerive(group, view(b.priv), view(a.pub), ba.data(), ba.size())) << group;
        // ab is eight bytes longer than the secret, so only its front is compared. For X25519 that
        // is bytes 0 to 31 of 40, and byte 32 must still hold the 0xEE fill.
        EXPECT_EQ(Bytes(ab.begin(), ab.begin() + info->SharedSize), ba) << group;
        EXPECT_EQ(ab[info->SharedSize], 0xEE);
        // ba started as zeros, so this shows that derive really wrote a secret; two sides that
        // both left zeros would also have agreed.
        EXPECT_NE(ba, Bytes(info->SharedSize, 0));
    }
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(TlsKeyShare, OutputsMayOverlapTheInputsOfDerive)
{
    // The secret is built aside, so writing it over the private key is fine.
    Pair a = generate(XTLS_GROUP_X25519), b = generate(XTLS_GROUP_X25519);
    Bytes expected(32);
    ASSERT_TRUE(tuzTlsKeyShareDerive(XTLS_GROUP_X25519, view(a.priv), view(b.pub), expected.data(), 32));
    // The expected secret had to be taken first, because this call destroys the private key it
    // reads. Both calls use the same inputs, so a.priv must end up equal to expected.
    ASSERT_TRUE(tuzTlsKeyShareDerive(XTLS_GROUP_X25519, view(a.priv), view(b.pub), a.priv.data(), 32));
    EXPECT_EQ(a.priv, expected);
}

struct BadCall {
    const char *name;
    // Receives runBad's buffer and its size and returns what the tested call returned. Offsets and
    // capacities chosen inside must stay within that buffer's 256 bytes.
    std::function<bool(uint8_t *out, size_t capacity)> call;
    xerrkind kind;
    const char *message;
    int32_t causeCode; // 0: no cause expected
};

// The curve code folds an off-curve point into its constant-time scalar and
// point check and reports the pair as a failed agreement; either code is the
// cryptography layer's own word, what matters here is that it is kept.
constexpr int32_t kAnyKeyError = -1;

// Runs one refused call and checks its error from the outside in, down to the cause. A failed
// ASSERT returns from this helper only, so the caller's loop goes on to the next case; c.name in
// the messages tells which case failed.
void runBad(const BadCall &c, const char *operation)
{
    uint8_t out[256];
    // The marker makes a partial write visible: the loop at the end wants all 256 bytes unchanged,
    // not only those the call was offered.
    memset(out, 0x5A, sizeof out);
    EXPECT_FALSE(c.call(out, sizeof out)) << c.name;
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(tuzErrorKind(e), c.kind) << c.name;
    EXPECT_STREQ(tuzErrorDomain(e), TUZ_TLS_DOMAIN) << c.name;
    // The code is the same for every refusal here, so it is the kind and the message that tell the
    // cases apart.
    EXPECT_EQ(tuzErrorCode(e), XTLS_ERROR_KEY_EXCHANGE) << c.name;
    EXPECT_STREQ(tuzErrorOperation(e), operation) << c.name;
    EXPECT_STREQ(tuzErrorMessage(e), c.message) << c.name;
    const xerror *cause = tuzErrorCause(e);
    // kAnyKeyError is -1 and so also enters this branch: a cause is required, but either of two
    // codes will do.
    if (c.causeCode) {
        ASSERT_NE(cause, nullptr) << c.name;
        EXPECT_STREQ(tuzErrorDomain(cause), "tuz.crypto") << c.name;
        if (c.causeCode == kAnyKeyError) {
            EXPECT_TRUE(tuzErrorCode(cause) == XCRYPTO_ERROR_KEY || tuzErrorCode(cause) == XCRYPTO_ERROR_KEY_AGREEMENT)
                << c.name << ": " << tuzErrorCode(cause);
        } else {
            EXPECT_EQ(tuzErrorCode(cause), c.causeCode) << c.name;
        }
    } else {
        EXPECT_EQ(cause, nullptr) << c.name;
    }
    // Cleared only once the error and its cause have been read. Without this, a next case that
    // failed to set an error could pass on the old one.
    tuzClearError();
    for (uint8_t b : out)
        ASSERT_EQ(b, 0x5A) << c.name;
}

TEST(TlsKeyShare, GenerateRefusals)
{
    // Group codes are written raw: 0x001D is X25519, 0x001E X448, 0x0017 P-256 and 0x0018 P-384.
    // The two plain capacity cases miss by one byte, 31 of 32 for the P-256 private key and 96 of
    // 97 for the P-384 public key, and place the public key at o + 64 so that overlap cannot be
    // the reason.
    const BadCall cases[] = {
        // The unknown group is reported before the null outputs.
        {"secp521r1", [](uint8_t *, size_t) { return tuzTlsKeyShareGenerate(0x0019, nullptr, 0, nullptr, 0); },
         XERR_UNSUPPORTED, "TLS named group is unsupported", 0},
        {"ffdhe2048", [](uint8_t *o, size_t n) { return tuzTlsKeyShareGenerate(0x0100, o, n, o + 128, 128); },
         XERR_UNSUPPORTED, "TLS named group is unsupported", 0},
        {"null private", [](uint8_t *o, size_t) { return tuzTlsKeyShareGenerate(0x001D, nullptr, 32, o, 32); },
         XERR_ARGUMENT, "TLS key-share output is invalid", 0},
        {"null public", [](uint8_t *o, size_t) { return tuzTlsKeyShareGenerate(0x001D, o, 32, nullptr, 32); },
         XERR_ARGUMENT, "TLS key-share output is invalid", 0},
        {"private too small", [](uint8_t *o, size_t) { return tuzTlsKeyShareGenerate(0x0017, o, 31, o + 64, 65); },
         XERR_RANGE, "TLS key-share output capacity is too small", 0},
        {"public too small", [](uint8_t *o, size_t) { return tuzTlsKeyShareGenerate(0x0018, o, 48, o + 64, 96); },
         XERR_RANGE, "TLS key-share output capacity is too small", 0},
        // Capacity is checked before overlap.
        {"small and overlapping", [](uint8_t *o, size_t) { return tuzTlsKeyShareGenerate(0x001D, o, 31, o, 32); },
         XERR_RANGE, "TLS key-share output capacity is too small", 0},
        {"overlap by one byte", [](uint8_t *o, size_t) { return tuzTlsKeyShareGenerate(0x001D, o, 32, o + 31, 32); },
         XERR_ARGUMENT, "TLS private and public key outputs overlap", 0},
        {"public before private, one byte", [](uint8_t *o, size_t) {
             // The public key takes bytes 0 to 55 and the private key 55 to 110, so they share
             // byte 55. The case before has the private key first, with byte 31 shared; together
             // they test the overlap check in both address orders.
             return tuzTlsKeyShareGenerate(0x001E, o + 55, 56, o, 56);
         },
         XERR_ARGUMENT, "TLS private and public key outputs overlap", 0},
        {"same buffer", [](uint8_t *o, size_t n) { return tuzTlsKeyShareGenerate(0x0018, o, n, o, n); }, XERR_ARGUMENT,
         "TLS private and public key outputs overlap", 0},
    };
    for (const BadCall &c : cases)
        runBad(c, "tls-key-share-generate");
    // Adjacent outputs do not overlap.
    uint8_t both[64];
    // The private key ends at byte 31 and the public key starts at byte 32, one byte further than
    // the refused one-byte overlap.
    EXPECT_TRUE(tuzTlsKeyShareGenerate(0x001D, both, 32, both + 32, 32));
}

// The table goes from the group through our own arguments, the peer's size and the capacity to the
// agreement itself. Only refusals from the agreement carry a cryptography cause; the earlier ones
// expect none. Faults in the peer's key are protocol errors, while faults in our own key or output
// are argument or range errors.
TEST(TlsKeyShare, DeriveRefusals)
{
    Pair p256 = generate(XTLS_GROUP_SECP256R1);
    Pair x25519 = generate(XTLS_GROUP_X25519);
    Pair x448 = generate(XTLS_GROUP_X448);
    Pair p384 = generate(XTLS_GROUP_SECP384R1);
    // (1, 1) is not on P-256; a well-formed encoding of a point off the curve.
    static Bytes offCurve = u8(4) + fill(31, 0) + u8(1) + fill(31, 0) + u8(1);
    // The length is 1 + 47 + 1 + 47 + 1 = 97 bytes, right for P-384, so the size check lets it
    // through and the curve code has to refuse it.
    static Bytes offCurve384 = u8(4) + fill(47, 0) + u8(1) + fill(47, 0) + u8(1);
    // The compressed form of a valid point is the wrong size for the table.
    static Bytes compressed;
    // Keeps the prefix and the 32-byte x coordinate, 33 bytes where the uncompressed form has 65.
    compressed = Bytes(p256.pub.begin(), p256.pub.begin() + 33);
    // A compressed prefix is 2 for an even y and 3 for an odd one. Byte 64 is the last of y and
    // holds its lowest bit, so the point stays valid and only its size is wrong.
    compressed[0] = 0x02 | (p256.pub[64] & 1);
    // u = 0 and u = 1 are small-order points: the X25519/X448 result is zero.
    static Bytes zero32(32, 0), one32 = u8(1) + fill(31, 0), zero56(56, 0);
    // Statics can be used in a lambda without a capture, which the locals above cannot. They are
    // initialised once, so a repeated run in the same process keeps the first run's pairs.
    static Pair keep256 = p256, keepX = x25519, keep448 = x448, keep384 = p384;
    // The X25519 and X448 points at the end have the right size and show their fault only in the
    // result, so those cases demand the agreement code, where the off-curve cases accept either
    // code. The capacity case offers 47 bytes for a 48-byte secret.
    const BadCall cases[] = {
        {"unknown group", [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x0019, {}, {}, o, n); },
         XERR_UNSUPPORTED, "TLS named group is unsupported", 0},
        {"null output",
         [](uint8_t *, size_t) { return tuzTlsKeyShareDerive(0x001D, view(keepX.priv), view(keepX.pub), nullptr, 32); },
         XERR_ARGUMENT, "TLS private key or shared-secret output is invalid", 0},
        {"short private",
         [](uint8_t *o, size_t n) {
             return tuzTlsKeyShareDerive(0x0017, {keep256.priv.data(), 31}, view(keep256.pub), o, n);
         },
         XERR_ARGUMENT, "TLS private key or shared-secret output is invalid", 0},
        {"invalid private view",
         [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x001D, {nullptr, 32}, view(keepX.pub), o, n); },
         XERR_ARGUMENT, "TLS private key or shared-secret output is invalid", 0},
        // The private key is checked before the peer's.
        {"short private and peer",
         [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x001D, {keepX.priv.data(), 31}, {}, o, n); },
         XERR_ARGUMENT, "TLS private key or shared-secret output is invalid", 0},
        {"compressed peer point",
         [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x0017, view(keep256.priv), view(compressed), o, n); },
         XERR_PROTOCOL, "peer TLS key share has the wrong size", 0},
        {"peer one byte long",
         [](uint8_t *o, size_t n) {
             // One byte too many, 33 for X25519, with a valid key in front: extra bytes must be
             // refused, not cut off.
             Bytes longer = keepX.pub + u8(0);
             return tuzTlsKeyShareDerive(0x001D, view(keepX.priv), view(longer), o, n);
         },
         XERR_PROTOCOL, "peer TLS key share has the wrong size", 0},
        {"empty peer",
         [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x001E, view(keep448.priv), {}, o, n); },
         XERR_PROTOCOL, "peer TLS key share has the wrong size", 0},
        {"invalid peer view",
         [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x001D, view(keepX.priv), {nullptr, 32}, o, n); },
         XERR_PROTOCOL, "peer TLS key share has the wrong size", 0},
        // The peer's size is checked before the capacity.
        {"small capacity",
         [](uint8_t *o, size_t) { return tuzTlsKeyShareDerive(0x0018, view(keep384.priv), view(keep384.pub), o, 47); },
         XERR_RANGE, "TLS shared-secret output capacity is too small", 0},
        {"P-256 point off the curve",
         [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x0017, view(keep256.priv), view(offCurve), o, n); },
         XERR_PROTOCOL, "TLS key-share derivation failed", kAnyKeyError},
        {"P-384 point off the curve",
         [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x0018, view(keep384.priv), view(offCurve384), o, n); },
         XERR_PROTOCOL, "TLS key-share derivation failed", kAnyKeyError},
        {"P-256 point with a bad prefix",
         [](uint8_t *o, size_t n) {
             // Works on a copy so that keep256 stays intact. The length is still 65 and the
             // coordinates are still on the curve, so the changed prefix alone causes the refusal.
             Bytes hybrid = keep256.pub;
             hybrid[0] = 0x06;
             return tuzTlsKeyShareDerive(0x0017, view(keep256.priv), view(hybrid), o, n);
         },
         XERR_PROTOCOL, "TLS key-share derivation failed", kAnyKeyError},
        {"X25519 zero point",
         [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x001D, view(keepX.priv), view(zero32), o, n); },
         XERR_PROTOCOL, "TLS key-share derivation failed", XCRYPTO_ERROR_KEY_AGREEMENT},
        {"X25519 order-one point",
         [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x001D, view(keepX.priv), view(one32), o, n); },
         XERR_PROTOCOL, "TLS key-share derivation failed", XCRYPTO_ERROR_KEY_AGREEMENT},
        {"X448 zero point",
         [](uint8_t *o, size_t n) { return tuzTlsKeyShareDerive(0x001E, view(keep448.priv), view(zero56), o, n); },
         XERR_PROTOCOL, "TLS key-share derivation failed", XCRYPTO_ERROR_KEY_AGREEMENT},
    };
    for (const BadCall &c : cases)
        runBad(c, "tls-key-share-derive");
    // The validity predicates answer without an error for the same points.
    EXPECT_FALSE(tuzP256Valid(offCurve.data()));
    EXPECT_FALSE(tuzP384Valid(offCurve384.data()));
    // runBad cleared the last table error, so an error found here could only come from the
    // predicates.
    EXPECT_EQ(tuzGetError(), nullptr);
}

}  // namespace
