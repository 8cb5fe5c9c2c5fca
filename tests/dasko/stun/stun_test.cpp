// The STUN Binding codec: the RFC 5769 samples, every refusal of the decoder
// as one table, the attribute rules that pick what is reported, and the
// encoders' sizes, refusals and round trips.
#include "dasko/stun/stun_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace stun_test;
using dasko_test::unhex;

namespace {

daskostunmessage decoded(const Bytes &b, daskoresult expected = DASKO_OK)
{
    daskostunmessage m;
    std::memset(&m, 0xEE, sizeof m);
    EXPECT_EQ(tuzRudpStunDecode(b.data(), b.size(), &m), expected);
    return m;
}

TEST(StunDecode, Rfc5769Samples)
{
    auto samples = rfc5769();
    ASSERT_EQ(samples.size(), 3u);

    daskostunmessage request = decoded(samples["request"]);
    EXPECT_EQ(request.Type, DASKO_STUN_BINDING_REQUEST);
    EXPECT_EQ(std::memcmp(request.Transaction, kTransaction, 12), 0);
    EXPECT_TRUE(request.Fingerprint);
    EXPECT_TRUE(request.Integrity);
    EXPECT_FALSE(request.HasMapped);
    // PRIORITY and USERNAME are comprehension-required and not ours;
    // ICE-CONTROLLED and SOFTWARE are optional.
    ASSERT_EQ(request.UnknownCount, 2);
    EXPECT_EQ(request.Unknown[0], 0x0024);
    EXPECT_EQ(request.Unknown[1], 0x0006);

    struct {
        const char *name;
        daskoaddress mapped;
    } responses[] = {
        {"ipv4-response", v4("192.0.2.1", 32853)},
        {"ipv6-response", v6("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
    };
    for (auto &r : responses) {
        SCOPED_TRACE(r.name);
        daskostunmessage m = decoded(samples[r.name]);
        EXPECT_EQ(m.Type, DASKO_STUN_BINDING_SUCCESS);
        EXPECT_TRUE(m.HasMapped && m.Fingerprint && m.Integrity);
        EXPECT_TRUE(sameAddress(m.Mapped, r.mapped));
        EXPECT_EQ(m.UnknownCount, 0);
        EXPECT_EQ(m.ErrorCode, 0);

        // Any flipped bit before the FINGERPRINT is caught by it.
        Bytes flipped = samples[r.name];
        flipped[30] ^= 1;
        decoded(flipped, DASKO_MALFORMED);
    }

    // Our encoder writes the sample's XOR-MAPPED-ADDRESS byte for byte.
    uint8_t out[64];
    size_t n = 0;
    ASSERT_EQ(tuzRudpStunResponse(kTransaction, &responses[0].mapped, false, out, sizeof out, &n), DASKO_OK);
    ASSERT_EQ(n, 32u);
    Bytes sample = samples["ipv4-response"];
    EXPECT_EQ(Bytes(out + 20, out + 32), Bytes(sample.begin() + 36, sample.begin() + 48));
}

TEST(StunDecode, RefusalsInRuleOrder)
{
    Bytes request = message(DASKO_STUN_BINDING_REQUEST, {});
    auto resized = [](Bytes b, size_t size) {
        b.resize(size, 0);
        return b;
    };
    auto patched = [](Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes)
            b[at++] = v;
        return b;
    };
    Bytes many = message(DASKO_STUN_BINDING_SUCCESS, {});
    for (int i = 0; i < 17; i++)
        many = dasko_test::concat({many, {0x40, (uint8_t)i, 0, 0}});
    many = patched(many, 2, {0, 68});
    Bytes crowded = message(DASKO_STUN_BINDING_SUCCESS, {});
    for (int i = 0; i < 65; i++)
        crowded = dasko_test::concat({crowded, {0x80, 0x22, 0, 0}});
    crowded = patched(crowded, 2, {1, 4});
    Bytes unknownAndMapped = message(DASKO_STUN_BINDING_SUCCESS, {xorMapped(v4("10.0.0.1", 3478))});
    Bytes fingerprinted = withFingerprint(request);

    struct Case {
        const char *name;
        Bytes datagram;
        daskoresult expected;
    } cases[] = {
        {"19 bytes", resized(request, 19), DASKO_TRUNCATED},
        {"513 bytes", resized(request, 513), DASKO_LIMIT},
        {"method 0x0002", message(0x0002, {}), DASKO_PROTOCOL_MISMATCH},
        {"top bits 0x4001", message(0x4001, {}), DASKO_PROTOCOL_MISMATCH},
        {"wrong magic cookie", patched(request, 7, {0x43}), DASKO_PROTOCOL_MISMATCH},
        {"length 6", resized(patched(request, 2, {0, 6}), 26), DASKO_MALFORMED},
        {"length says more", patched(request, 2, {0, 8}), DASKO_TRUNCATED},
        {"4 bytes beyond length", resized(request, 24), DASKO_MALFORMED},
        {"attribute past the end", patched(message(1, {software()}), 22, {0, 8}), DASKO_MALFORMED},
        {"padding past the end", patched(message(1, {software()}), 22, {0, 5}), DASKO_MALFORMED},
        {"fingerprint not last", message(1, {{0x8028, {0, 0, 0, 0}}, software()}), DASKO_MALFORMED},
        {"fingerprint twice", withFingerprint(fingerprinted), DASKO_MALFORMED},
        {"fingerprint wrong", withFingerprint(request, 1), DASKO_MALFORMED},
        {"fingerprint of 8 bytes", message(1, {{0x8028, Bytes(8, 0)}}), DASKO_MALFORMED},
        {"family 3", message(0x0101, {{0x0020, addressValue(v4("10.0.0.1", 3478), true, 3)}}),
         DASKO_PROTOCOL_MISMATCH},
        {"address length 12", message(0x0101, {{0x0020, Bytes(12, 1)}}), DASKO_MALFORMED},
        {"family 2 in 8 bytes", message(0x0101, {{0x0020, addressValue(v4("10.0.0.1", 3478), true, 2)}}),
         DASKO_MALFORMED},
        {"port 0", message(0x0101, {xorMapped(v4("10.0.0.1", 0))}), DASKO_MALFORMED},
        {"multicast", message(0x0101, {xorMapped(v4("224.0.0.1", 3478))}), DASKO_MALFORMED},
        {"IPv4 0.1.2.3", message(0x0101, {xorMapped(v4("0.1.2.3", 3478))}), DASKO_MALFORMED},
        {"link-local", message(0x0101, {xorMapped(v6("fe80::1", 3478))}), DASKO_MALFORMED},
        {"IPv6 multicast", message(0x0101, {xorMapped(v6("ff02::1", 3478))}), DASKO_MALFORMED},
        {"IPv4-mapped", message(0x0101, {xorMapped(v6("::ffff:10.0.0.1", 3478))}), DASKO_MALFORMED},
        {"IPv6 zero", message(0x0101, {xorMapped(v6("::", 3478))}), DASKO_MALFORMED},
        {"error class 2", message(0x0111, {errorCode(2, 0)}), DASKO_MALFORMED},
        {"error class 7", message(0x0111, {errorCode(7, 0)}), DASKO_MALFORMED},
        {"error number 100", message(0x0111, {errorCode(4, 100)}), DASKO_MALFORMED},
        {"error of 3 bytes", message(0x0111, {{0x0009, {0, 0, 4}}}), DASKO_MALFORMED},
        {"odd unknown list", message(0x0111, {{0x000A, {0, 1, 0}}}), DASKO_MALFORMED},
        {"integrity of 16", message(0x0101, {{0x0008, Bytes(16, 0)}}), DASKO_MALFORMED},
        {"sha256 integrity of 12", message(0x0101, {{0x001C, Bytes(12, 0)}}), DASKO_MALFORMED},
        {"sha256 integrity of 18", message(0x0101, {{0x001C, Bytes(18, 0)}}), DASKO_MALFORMED},
        {"sha256 integrity of 36", message(0x0101, {{0x001C, Bytes(36, 0)}}), DASKO_MALFORMED},
        {"17 unknown types", many, DASKO_LIMIT},
        {"65 attributes", crowded, DASKO_LIMIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        daskostunmessage m;
        std::memset(&m, 0xEE, sizeof m);
        daskostunmessage before = m;
        EXPECT_EQ(tuzRudpStunDecode(c.datagram.data(), c.datagram.size(), &m), c.expected);
        EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    }

    daskostunmessage m;
    EXPECT_EQ(tuzRudpStunDecode(nullptr, 20, &m), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpStunDecode(request.data(), request.size(), nullptr), DASKO_ARGUMENT);
}

TEST(StunDecode, WhatIsReported)
{
    daskoaddress a = v4("10.0.0.1", 3478), b = v4("192.0.2.7", 9), c = v6("2001:db8::5", 4000);
    Bytes sixteen = message(DASKO_STUN_BINDING_SUCCESS, {});
    for (int i = 0; i < 16; i++)
        sixteen = dasko_test::concat({sixteen, {0x40, (uint8_t)i, 0, 0}});
    sixteen[3] = 64;
    Bytes sixtyFour = message(DASKO_STUN_BINDING_SUCCESS, {});
    for (int i = 0; i < 64; i++)
        sixtyFour = dasko_test::concat({sixtyFour, {0x80, 0x22, 0, 0}});
    sixtyFour[2] = 1;

    struct Case {
        const char *name;
        Bytes datagram;
        bool hasMapped;
        daskoaddress mapped;
        uint16_t error;
        std::vector<uint16_t> unknown;
        bool integrity;
    } cases[] = {
        {"bare request", message(DASKO_STUN_BINDING_REQUEST, {}), false, {}, 0, {}, false},
        {"mapped", message(0x0101, {xorMapped(a)}), true, a, 0, {}, false},
        {"IPv6 mapped", message(0x0101, {xorMapped(c)}), true, c, 0, {}, false},
        {"first of two wins", message(0x0101, {xorMapped(a), xorMapped(b)}), true, a, 0, {}, false},
        {"second may be broken", message(0x0101, {xorMapped(a), xorMapped(v4("10.0.0.1", 0))}), true, a, 0, {},
         false},
        {"after integrity ignored", message(0x0101, {integrity(), xorMapped(a)}), false, {}, 0, {}, true},
        {"broken after integrity", message(0x0101, {integrity(), errorCode(2, 0), {0x7777, {}}}), false, {}, 0, {},
         true},
        {"sha256 integrity", message(0x0101, {xorMapped(a), {0x001C, Bytes(32, 0)}}), true, a, 0, {}, true},
        {"unknown types once each", message(0x0101, {{0x0026, {}}, {0x7777, {1}}, {0x0026, {}}, {0x8022, {}}}),
         false, {}, 0, {0x0026, 0x7777}, false},
        {"sixteen unknown", sixteen, false, {}, 0, {0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007,
                                                    0x4008, 0x4009, 0x400A, 0x400B, 0x400C, 0x400D, 0x400E, 0x400F},
         false},
        {"sixty-four attributes", sixtyFour, false, {}, 0, {}, false},
        {"error 420", message(0x0111, {errorCode(4, 20), {0x000A, {0x77, 0x77}}}), false, {}, 420, {}, false},
        {"first error wins", message(0x0111, {errorCode(4, 1), errorCode(5, 0)}), false, {}, 401, {}, false},
        // Older servers: MAPPED-ADDRESS stands in only without XOR-MAPPED-ADDRESS.
        {"plain mapped alone", message(0x0101, {plainMapped(b)}), true, b, 0, {}, false},
        {"plain mapped first", message(0x0101, {plainMapped(b), xorMapped(a)}), true, a, 0, {}, false},
        {"plain mapped last", message(0x0101, {xorMapped(a), plainMapped(b)}), true, a, 0, {}, false},
        {"plain mapped unusable", message(0x0101, {plainMapped(v4("10.0.0.1", 0))}), false, {}, 0, {}, false},
        {"plain mapped after integrity", message(0x0101, {integrity(), plainMapped(b)}), false, {}, 0, {}, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        daskostunmessage m = decoded(k.datagram);
        EXPECT_EQ(m.Type, k.datagram[0] << 8 | k.datagram[1]);
        EXPECT_EQ(m.HasMapped, k.hasMapped);
        if (k.hasMapped) {
            EXPECT_TRUE(sameAddress(m.Mapped, k.mapped));
        }
        EXPECT_EQ(m.ErrorCode, k.error);
        EXPECT_EQ(m.Integrity, k.integrity);
        EXPECT_FALSE(m.Fingerprint);
        ASSERT_EQ(m.UnknownCount, k.unknown.size());
        for (size_t i = 0; i < k.unknown.size(); i++)
            EXPECT_EQ(m.Unknown[i], k.unknown[i]);
    }
}

TEST(StunEncode, SizesAndRoundTrips)
{
    daskoaddress mapped4 = v4("203.0.113.9", 3478), mapped6 = v6("2001:db8::9", 65535);
    const uint16_t three[] = {0x0026, 0x7777, 0x0001};
    uint8_t out[128];
    size_t n;
    struct Case {
        const char *name;
        daskoresult (*encode)(bool fingerprint, uint8_t *out, size_t capacity, size_t *n);
        size_t size;
        uint16_t type;
    } cases[] = {
        {"request",
         [](bool f, uint8_t *o, size_t c, size_t *w) { return tuzRudpStunRequest(kTransaction, f, o, c, w); }, 20,
         DASKO_STUN_BINDING_REQUEST},
        {"indication",
         [](bool f, uint8_t *o, size_t c, size_t *w) { return tuzRudpStunIndication(kTransaction, f, o, c, w); },
         20, DASKO_STUN_BINDING_INDICATION},
        {"IPv4 response",
         [](bool f, uint8_t *o, size_t c, size_t *w) {
             daskoaddress a = v4("203.0.113.9", 3478);
             return tuzRudpStunResponse(kTransaction, &a, f, o, c, w);
         },
         32, DASKO_STUN_BINDING_SUCCESS},
        {"IPv6 response",
         [](bool f, uint8_t *o, size_t c, size_t *w) {
             daskoaddress a = v6("2001:db8::9", 65535);
             return tuzRudpStunResponse(kTransaction, &a, f, o, c, w);
         },
         44, DASKO_STUN_BINDING_SUCCESS},
        {"error 401",
         [](bool f, uint8_t *o, size_t c, size_t *w) {
             return tuzRudpStunError(kTransaction, 401, nullptr, 0, f, o, c, w);
         },
         28, DASKO_STUN_BINDING_ERROR},
        {"error 420, one type",
         [](bool f, uint8_t *o, size_t c, size_t *w) {
             const uint16_t list[] = {0x7777};
             return tuzRudpStunError(kTransaction, 420, list, 1, f, o, c, w);
         },
         36, DASKO_STUN_BINDING_ERROR},
        {"error 420, three types",
         [](bool f, uint8_t *o, size_t c, size_t *w) {
             const uint16_t list[] = {0x0026, 0x7777, 0x0001};
             return tuzRudpStunError(kTransaction, 420, list, 3, f, o, c, w);
         },
         40, DASKO_STUN_BINDING_ERROR},
    };
    for (const Case &c : cases) {
        for (bool fingerprint : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fingerprint ? " with fingerprint" : ""));
            size_t size = c.size + (fingerprint ? 8 : 0);
            std::memset(out, 0xAA, sizeof out);
            n = 99;
            EXPECT_EQ(c.encode(fingerprint, out, size - 1, &n), DASKO_LIMIT);
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(out[0], 0xAA);
            ASSERT_EQ(c.encode(fingerprint, out, size, &n), DASKO_OK);
            ASSERT_EQ(n, size);
            daskostunmessage m = decoded(Bytes(out, out + n));
            EXPECT_EQ(m.Type, c.type);
            EXPECT_EQ(m.Fingerprint, fingerprint);
            EXPECT_EQ(std::memcmp(m.Transaction, kTransaction, 12), 0);
            if (c.type == DASKO_STUN_BINDING_SUCCESS) {
                EXPECT_TRUE(sameAddress(m.Mapped, c.size == 32 ? mapped4 : mapped6));
            }
            if (c.type == DASKO_STUN_BINDING_ERROR) {
                EXPECT_EQ(m.ErrorCode, c.size == 28 ? 401 : 420);
            }
        }
    }
    // A request is exactly the header.
    ASSERT_EQ(tuzRudpStunRequest(kTransaction, false, out, sizeof out, &n), DASKO_OK);
    EXPECT_EQ(Bytes(out, out + 20), unhex("000100002112a442b7e7a701bc34d686fa87dfae"));
    // The 420 list sits in order after ERROR-CODE, zero-padded.
    ASSERT_EQ(tuzRudpStunError(kTransaction, 420, three, 3, false, out, sizeof out, &n), DASKO_OK);
    EXPECT_EQ(Bytes(out + 20, out + n), unhex("000900040000041400" "0a0006002677770001" "0000"));
}

TEST(StunEncode, Refusals)
{
    uint8_t out[128];
    size_t n = 7;
    const uint16_t list[] = {0x7777}, optional[] = {0x8001}, seventeen[17] = {};
    struct Case {
        const char *name;
        uint16_t code;
        const uint16_t *unknown;
        size_t count;
    } errors[] = {
        {"420 without a list", 420, nullptr, 0},
        {"420 with a null list", 420, nullptr, 1},
        {"419 with a list", 419, list, 1},
        {"700", 700, nullptr, 0},
        {"299", 299, nullptr, 0},
        {"optional type in the list", 420, optional, 1},
        {"17 types", 420, seventeen, 17},
    };
    for (const Case &c : errors) {
        SCOPED_TRACE(c.name);
        n = 7;
        EXPECT_EQ(tuzRudpStunError(kTransaction, c.code, c.unknown, c.count, false, out, sizeof out, &n),
                  DASKO_ARGUMENT);
        EXPECT_EQ(n, 0u);
    }
    daskoaddress bad[] = {v4("10.0.0.1", 0), v4("224.0.0.1", 1), v6("fe80::1", 1), v6("2001:db8::1", 1, 3),
                          v4("10.0.0.1", 1)};
    bad[4].Family = 5;
    for (const daskoaddress &a : bad)
        EXPECT_EQ(tuzRudpStunResponse(kTransaction, &a, false, out, sizeof out, &n), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpStunResponse(kTransaction, nullptr, false, out, sizeof out, &n), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpStunRequest(nullptr, false, out, sizeof out, &n), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpStunRequest(kTransaction, false, nullptr, sizeof out, &n), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpStunIndication(kTransaction, false, out, sizeof out, nullptr), DASKO_ARGUMENT);
}

TEST(StunEncode, TransactionMayLieInTheOutput)
{
    // The caller reuses a received request's buffer for the answer.
    uint8_t buffer[64] = {};
    std::memcpy(buffer + 8, kTransaction, 12);
    daskoaddress a = v6("2001:db8::77", 1234);
    size_t n;
    ASSERT_EQ(tuzRudpStunResponse(buffer + 8, &a, true, buffer, sizeof buffer, &n), DASKO_OK);
    daskostunmessage m = decoded(Bytes(buffer, buffer + n));
    EXPECT_EQ(std::memcmp(m.Transaction, kTransaction, 12), 0);
    EXPECT_TRUE(m.Fingerprint && sameAddress(m.Mapped, a));
}

} // namespace
