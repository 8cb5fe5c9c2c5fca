// TLS 1.2 CertificateRequest, ServerKeyExchange and ClientKeyExchange,
// CertificateVerify, the certificate-authority vector and the certificate
// field checks: bad-input tables, failure atomicity and overlap refusals.
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tls/certificate_internal.h"
#include "tls/record_internal.h"
#include "tuz/expect_error.h"

namespace {

using namespace tuz::tls;
using Bytes = std::vector<uint8_t>;

// Borrows the vector's storage without copying, so the vector must outlive the view and must not
// grow while the view is in use. An empty vector gives size 0, possibly with a null pointer.
xbytesview view(const Bytes &v) { return {v.data(), v.size()}; }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A failing call: kind, code, operation, message and data.
struct Fault {
    xerrkind kind;
    int32_t code;
    cstr operation;
    cstr message;
    cstr data;  // null: no offset
};

// Checks the error left by the call just before it. A null f.data demands that the error carry no
// data or an empty string, so an unexpected offset fails too. The ASSERT returns from this helper
// only; the calling test goes on to its next check.
void expectFault(const Fault &f)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << f.message;
    const char *data = tuzErrorData(e);
    if (f.data)
        EXPECT_STREQ(data, f.data) << f.message;
    else
        EXPECT_TRUE(!data || !*data) << f.message << " has data " << data;
    expectError({f.kind, TUZ_TLS_DOMAIN, f.code, f.operation, f.message});
}

// Parses every mutation of a valid body (each byte set to 0, 0xFF and +1,
// and every truncation); whenever the parser fails its output must be
// byte for byte what it was before.
template <typename Out>
void checkAtomicity(const Bytes &valid, const std::function<bool(xbytesview, Out *)> &parse)
{
    // One attempt passes if the parser accepts the body, or if it fails, sets an error and leaves
    // the output alone. Acceptance is not judged, because some mutations, such as a different
    // signature scheme, still give a well-formed body.
    auto attempt = [&](const Bytes &body) {
        Out out;
        // The 0xA5 fill makes even a stored zero or null visible as a change. Filling and
        // comparing raw bytes requires Out to be a plain struct of views and integers.
        memset(&out, 0xA5, sizeof out);
        Out before = out;
        if (!parse(view(body), &out)) {
            EXPECT_EQ(memcmp(&out, &before, sizeof out), 0);
            EXPECT_NE(tuzGetError(), nullptr);
            // Without this, an error left by an earlier attempt would satisfy the non-null check
            // for a later parser failure that reported nothing.
            tuzClearError();
        }
    };
    for (size_t i = 0; i < valid.size(); ++i) {
        for (int change : {0, 1, 2}) {
            Bytes b = valid;
            // The cast wraps 0xFF + 1 to 0. When the byte already holds the chosen value, the body
            // is unchanged and simply parses.
            b[i] = change == 0 ? 0 : change == 1 ? 0xFF : (uint8_t)(b[i] + 1);
            attempt(b);
        }
        // The prefix of i bytes runs from the empty body up to one byte short of the full one. For
        // the six-byte CertificateVerify body the loop makes 18 byte changes and 6 truncations,
        // and the longer body below brings the total to 25 attempts.
        attempt(Bytes(valid.begin(), valid.begin() + i));
    }
    // A surplus byte breaks formats whose length field must account for the rest of the body
    // exactly.
    Bytes longer = valid;
    longer.push_back(0);
    attempt(longer);
}

// ---- CertificateVerify ----

TEST(TlsCertificateVerify, ParseTable)
{
    // Two bytes of scheme, a two-byte big-endian length of 2, then the signature bytes AA BB.
    const Bytes ok = {0x08, 0x04, 0x00, 0x02, 0xAA, 0xBB};
    xtlscertificateverify v{};
    ASSERT_TRUE(tuzTlsCertificateVerifyParse(view(ok), &v));
    EXPECT_EQ(v.Scheme, 0x0804);
    // The signature is a view into the body at offset 4, not a copy, so the body must stay alive
    // for as long as the parsed struct is used.
    EXPECT_EQ(v.Signature.Data, ok.data() + 4);
    EXPECT_EQ(v.Signature.Size, 2u);
    const cstr op = "parse-certificate-verify";
    // A body shorter than the four-byte header is truncated, and its offset is its own size. From
    // four bytes on, a bad length is reported at offset 2, where the length field sits. The last
    // three bodies show an empty signature, a length of 0 followed by one byte, and a length of 2
    // followed by one byte.
    struct Case {
        Bytes body;
        Fault fault;
    } cases[] = {
        {{0x08, 0x04, 0x00}, {XERR_PROTOCOL, XTLS_ERROR_VERIFY, op, "TLS CertificateVerify body is truncated", "offset=3"}},
        {{}, {XERR_PROTOCOL, XTLS_ERROR_VERIFY, op, "TLS CertificateVerify body is truncated", "offset=0"}},
        {{0x04, 0x03, 0x00, 0x00},
         {XERR_PROTOCOL, XTLS_ERROR_VERIFY, op, "TLS CertificateVerify signature length is inconsistent", "offset=2"}},
        {{0x04, 0x03, 0x00, 0x00, 0x01},
         {XERR_PROTOCOL, XTLS_ERROR_VERIFY, op, "TLS CertificateVerify signature length is inconsistent", "offset=2"}},
        {{0x04, 0x03, 0x00, 0x02, 0x01},
         {XERR_PROTOCOL, XTLS_ERROR_VERIFY, op, "TLS CertificateVerify signature length is inconsistent", "offset=2"}},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(tuzTlsCertificateVerifyParse(view(c.body), &v));
        expectFault(c.fault);
    }
    // The body is valid here, so the null output alone causes the refusal. It is an argument fault
    // and carries no offset.
    EXPECT_FALSE(tuzTlsCertificateVerifyParse(view(ok), nullptr));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS CertificateVerify input or output is invalid", nullptr});
    checkAtomicity<xtlscertificateverify>(ok, tuzTlsCertificateVerifyParse);
}

TEST(TlsCertificateVerify, SizeAndEncode)
{
    // 300 is 0x012C, so both length bytes are non-zero and a swapped byte order would show. The
    // encoded size is 4 + 300 = 304.
    Bytes sig(300, 0x5C);
    xtlscertificateverify v{0x0403, view(sig)};
    EXPECT_EQ(tuzTlsCertificateVerifySize(&v), 304u);
    Bytes out(304);
    ASSERT_TRUE(tuzTlsCertificateVerifyEncode(&v, out.data(), out.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x04, 0x03, 0x01, 0x2C}));
    xtlscertificateverify back{};
    ASSERT_TRUE(tuzTlsCertificateVerifyParse(view(out), &back));
    EXPECT_EQ(back.Scheme, 0x0403);
    EXPECT_EQ(Bytes(back.Signature.Data, back.Signature.Data + back.Signature.Size), sig);

    // The signature may sit where the output goes.
    Bytes buf = {1, 2, 3, 0, 0, 0, 0};
    // The signature occupies bytes 0 to 2, which the four-byte header overwrites. The encoder
    // therefore has to move the signature to offset 4 before it writes the header; in the other
    // order, 1, 2, 3 would be lost.
    xtlscertificateverify inPlace{0x0807, {buf.data(), 3}};
    ASSERT_TRUE(tuzTlsCertificateVerifyEncode(&inPlace, buf.data(), buf.size()));
    EXPECT_EQ(buf, (Bytes{0x08, 0x07, 0x00, 0x03, 1, 2, 3}));

    // One byte more than a 16-bit length can express.
    Bytes big(65536, 1);
    Bytes untouched(16, 0xEE);
    // The three refusals are an empty signature, one of 65536 bytes, and a null pointer with a
    // non-zero size. A size of 0 signals failure, which is unambiguous because a valid body takes
    // at least five bytes.
    for (xtlscertificateverify bad : {xtlscertificateverify{1, {nullptr, 0}}, {1, view(big)}, {1, {nullptr, 3}}}) {
        EXPECT_EQ(tuzTlsCertificateVerifySize(&bad), 0u);
        expectFault({XERR_VALUE, XTLS_ERROR_VERIFY, "size-certificate-verify",
                     "TLS CertificateVerify signature is not encodable", nullptr});
    }
    // v still needs 304 bytes and gets 16. The capacity has to be checked before the first write,
    // or the 0xEE fill would be disturbed.
    EXPECT_FALSE(tuzTlsCertificateVerifyEncode(&v, untouched.data(), untouched.size()));
    expectFault({XERR_RANGE, XTLS_ERROR_VERIFY, "write-certificate-verify",
                 "TLS CertificateVerify output buffer is too small", nullptr});
    EXPECT_EQ(untouched, Bytes(16, 0xEE));
    // The claimed 1000 bytes would be enough, so it is the null pointer that is refused, as an
    // argument fault and not a range fault.
    EXPECT_FALSE(tuzTlsCertificateVerifyEncode(&v, nullptr, 1000));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-certificate-verify",
                 "TLS CertificateVerify output is invalid", nullptr});
}

// ---- ServerKeyExchange ----

const Bytes kPoint = cat({{0x04}, Bytes(64, 0x11)});
// Curve type 3, group 0x0017, key length 0x41 = 65 and the point, followed by a signature block
// with scheme 0x0403, length 3 and three bytes. That makes 4 + 65 + 4 + 3 = 76 bytes. It is built
// from kPoint during start-up, so it must stay below kPoint in this file.
const Bytes kSkeBody = cat({{0x03, 0x00, 0x17, 0x41}, kPoint, {0x04, 0x03, 0x00, 0x03, 0x30, 0x01, 0x02}});

TEST(TlsServerKeyExchange, ParseGivesParametersAndSignature)
{
    xtls12serverkeyexchange x{};
    ASSERT_TRUE(tls12ServerKeyExchangeParse(view(kSkeBody), &x));
    EXPECT_EQ(x.Group, 0x17);
    EXPECT_EQ(x.PublicKey.Data, kSkeBody.data() + 4);
    EXPECT_EQ(x.PublicKey.Size, 65u);
    // Parameters runs from the curve type to the end of the key, 4 + 65 = 69 bytes, and excludes
    // the signature block. TLS 1.2 signs these bytes after the two randoms, so they are needed
    // exactly as received.
    EXPECT_EQ(x.Parameters.Data, kSkeBody.data());
    EXPECT_EQ(x.Parameters.Size, 69u);
    EXPECT_EQ(x.Verify.Scheme, 0x0403);
    EXPECT_EQ(x.Verify.Signature.Size, 3u);
    checkAtomicity<xtls12serverkeyexchange>(kSkeBody, tls12ServerKeyExchangeParse);
}

TEST(TlsServerKeyExchange, BadInput)
{
    const cstr op = "parse-tls12-server-key-exchange";
    // Shared by two causes: a body under ten bytes, and a first byte other than 3.
    const Fault noCurve{XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, op, "TLS 1.2 ServerKeyExchange lacks named-curve parameters",
                        "offset=0"};
    // Offset 3 is the key's length byte, whether the length is zero or runs past the body.
    const Fault badKey{XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, op,
                       "TLS 1.2 ServerKeyExchange public key is empty or truncated", "offset=3"};
    // The ten-byte bodies vary one field at a time. Key length 7 would end at 4 + 7 = 11, past the
    // body. Key length 2 ends at offset 6 and leaves four bytes, one short of the smallest
    // signature block, hence offset=6. In the last case the signature block starts at offset 5,
    // and its offset=2 counts from there, so the bad length sits at offset 7 of the whole body.
    struct Case {
        Bytes body;
        Fault fault;
    } cases[] = {
        // Nine bytes fail even with the named-curve byte.
        {{0x03, 0x00, 0x17, 0x01, 0x04, 0x04, 0x03, 0x00, 0x01}, noCurve},
        {{0x01, 0x00, 0x17, 0x01, 0x04, 0x04, 0x03, 0x00, 0x01, 0x09}, noCurve},
        {{0x03, 0x00, 0x17, 0x00, 0x04, 0x04, 0x03, 0x00, 0x01, 0x09}, badKey},
        {{0x03, 0x00, 0x17, 0x07, 0x04, 0x04, 0x03, 0x00, 0x01, 0x09}, badKey},
        {{0x03, 0x00, 0x17, 0x02, 0x04, 0x04, 0x03, 0x00, 0x01, 0x09},
         {XERR_PROTOCOL, XTLS_ERROR_VERIFY, op, "TLS 1.2 ServerKeyExchange signature is truncated", "offset=6"}},
        // A zero-length signature is the CertificateVerify parser's fault.
        {{0x03, 0x00, 0x17, 0x01, 0x04, 0x04, 0x03, 0x00, 0x00, 0x09},
         {XERR_PROTOCOL, XTLS_ERROR_VERIFY, "parse-certificate-verify",
          "TLS CertificateVerify signature length is inconsistent", "offset=2"}},
    };
    for (const Case &c : cases) {
        xtls12serverkeyexchange x{};
        EXPECT_FALSE(tls12ServerKeyExchangeParse(view(c.body), &x));
        expectFault(c.fault);
    }
    // The shortest body that parses: four bytes of parameters header, a one-byte key, a four-byte
    // signature header and a one-byte signature, 10 in all.
    Bytes smallest = {0x03, 0x00, 0x1D, 0x01, 0x04, 0x08, 0x07, 0x00, 0x01, 0x09};
    xtls12serverkeyexchange x{};
    EXPECT_TRUE(tls12ServerKeyExchangeParse(view(smallest), &x));
    EXPECT_FALSE(tls12ServerKeyExchangeParse(view(smallest), nullptr));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS 1.2 ServerKeyExchange input or output is invalid", nullptr});
}

TEST(TlsServerKeyExchange, EncodeRoundTripAndRefusals)
{
    xtls12serverkeyexchange x{};
    ASSERT_TRUE(tls12ServerKeyExchangeParse(view(kSkeBody), &x));
    // The fields of x still point into kSkeBody, so this encodes straight from the parsed views
    // and must reproduce the body byte for byte.
    EXPECT_EQ(tls12ServerKeyExchangeSize(x.Group, x.PublicKey, &x.Verify), kSkeBody.size());
    Bytes out(kSkeBody.size());
    ASSERT_TRUE(tls12ServerKeyExchangeEncode(x.Group, x.PublicKey, &x.Verify, out.data(), out.size()));
    EXPECT_EQ(out, kSkeBody);

    const cstr wop = "write-tls12-server-key-exchange";
    // The key length is a single byte, so 255 is the longest key that fits and 256 is refused.
    Bytes key(256, 4), sig = {1};
    xtlscertificateverify v{0x0403, view(sig)};
    EXPECT_EQ(tls12ServerKeyExchangeSize(0x17, view(key), &v), 0u);
    expectFault({XERR_VALUE, XTLS_ERROR_HANDSHAKE, "size-tls12-server-key-exchange",
                 "TLS 1.2 ServerKeyExchange key or signature is not encodable", nullptr});
    EXPECT_EQ(tls12ServerKeyExchangeSize(0x17, {nullptr, 0}, &v), 0u);
    expectFault({XERR_VALUE, XTLS_ERROR_HANDSHAKE, "size-tls12-server-key-exchange",
                 "TLS 1.2 ServerKeyExchange key or signature is not encodable", nullptr});
    // A null signature struct is a misuse of the call, so it gives an argument fault, while an
    // empty or overlong key is a value fault.
    EXPECT_EQ(tls12ServerKeyExchangeSize(0x17, view(sig), nullptr), 0u);
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "size-tls12-server-key-exchange",
                 "TLS 1.2 ServerKeyExchange fields are invalid", nullptr});
    Bytes small(10, 0xEE);
    // The message needs 4 + 1 + 4 + 1 = 10 bytes but only 8 are offered. The vector really holds
    // 10, so a write past the stated capacity would land in 0xEE bytes that are compared at the
    // end.
    EXPECT_FALSE(tls12ServerKeyExchangeEncode(0x17, view(sig), &v, small.data(), 8));
    expectFault({XERR_RANGE, XTLS_ERROR_HANDSHAKE, wop, "TLS 1.2 ServerKeyExchange output buffer is too small", nullptr});
    EXPECT_FALSE(tls12ServerKeyExchangeEncode(0x17, view(sig), &v, nullptr, 100));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS 1.2 ServerKeyExchange output is invalid", nullptr});
    EXPECT_EQ(small, Bytes(10, 0xEE));
}

TEST(TlsServerKeyExchange, OverlapByOneByteAtEitherEndOrWrappingIsRefused)
{
    // Output [16, 16 + 13) of a 64-byte arena; inputs touching its first or
    // last byte are refused, inputs just outside are accepted.
    const size_t outAt = 16, size = 4 + 3 + 4 + 2;
    // The output covers bytes 16 to 28. A three-byte key at 14 reaches 16, and one at 28 starts on
    // the last output byte; a two-byte signature at 15 or 28 does the same. Keys at 13 and 29 only
    // border the output, so they are accepted. The input left at 40 or 50 is clear of it, which
    // leaves one cause per refusal.
    struct Place {
        size_t keyAt, sigAt;
        bool overlaps;
    } places[] = {
        {outAt - 3 + 1, 50, true},     // key's last byte is the output's first
        {outAt + size - 1, 50, true},  // key's first byte is the output's last
        {40, outAt - 2 + 1, true},     // signature's last byte is the output's first
        {40, outAt + size - 1, true},
        {outAt - 3, 50, false},
        {outAt + size, outAt + size + 3, false},
    };
    for (const Place &p : places) {
        SCOPED_TRACE(p.keyAt * 100 + p.sigAt);
        // A fresh arena for each placement, since a successful encode changes it. Byte i holds i,
        // so neighbouring bytes differ and a shifted copy would show.
        Bytes arena(64);
        for (size_t i = 0; i < arena.size(); ++i)
            arena[i] = (uint8_t)i;
        Bytes before = arena;
        xtlscertificateverify v{0x0807, {arena.data() + p.sigAt, 2}};
        bool ok = tls12ServerKeyExchangeEncode(0x1D, {arena.data() + p.keyAt, 3}, &v, arena.data() + outAt, size);
        EXPECT_EQ(ok, !p.overlaps);
        if (p.overlaps) {
            // The overlap has to be found before anything is written. Unlike the CertificateVerify
            // encoder, which accepts its signature inside the output, this one refuses any shared
            // byte.
            EXPECT_EQ(arena, before);
            expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-tls12-server-key-exchange",
                         "TLS 1.2 ServerKeyExchange input overlaps its output", nullptr});
        }
    }
    // A key whose end would wrap the address space is refused without being read.
    Bytes out(16, 0xEE), sig = {1};
    xtlscertificateverify v{0x0807, view(sig)};
    // Adding 3 to UINTPTR_MAX - 1 wraps to 1. A plain comparison of end addresses would place this
    // key below the output and let it through. The message needs 12 bytes and 16 are offered, so
    // capacity plays no part in the refusal.
    xbytesview wrapping{(const uint8_t *)(UINTPTR_MAX - 1), 3};
    EXPECT_FALSE(tls12ServerKeyExchangeEncode(0x1D, wrapping, &v, out.data(), out.size()));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-tls12-server-key-exchange",
                 "TLS 1.2 ServerKeyExchange input overlaps its output", nullptr});
    EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST(TlsOverlap, RegionsOverlapEdges)
{
    uint8_t arena[32] = {};
    // The output is bytes 8 to 15 of the arena. One shared byte at either end counts as overlap,
    // while regions that merely touch, starting at 16 or ending at 8, do not.
    EXPECT_TRUE(regionsOverlap(arena + 8, 8, {arena + 15, 1}));
    EXPECT_TRUE(regionsOverlap(arena + 8, 8, {arena + 7, 2}));
    EXPECT_FALSE(regionsOverlap(arena + 8, 8, {arena + 16, 4}));
    EXPECT_FALSE(regionsOverlap(arena + 8, 8, {arena, 8}));
    // An empty input overlaps nothing, even when its pointer lies inside the output.
    EXPECT_FALSE(regionsOverlap(arena + 8, 8, {arena + 10, 0}));
    // A region whose end wraps counts as overlapping whatever the other region is. Both argument
    // positions are tried, because each needs its own wrap check.
    EXPECT_TRUE(regionsOverlap(arena, 8, {(const uint8_t *)UINTPTR_MAX, 2}));
    EXPECT_TRUE(regionsOverlap((uint8_t *)(UINTPTR_MAX - 3), 8, {arena, 2}));
}

// ---- ClientKeyExchange ----

TEST(TlsClientKeyExchange, ParseSizeEncode)
{
    const cstr op = "parse-tls12-client-key-exchange";
    Bytes one = {0x01, 0x04};
    xbytesview key{};
    ASSERT_TRUE(tls12ClientKeyExchangeParse(view(one), &key));
    EXPECT_EQ(key.Data, one.data() + 1);
    EXPECT_EQ(key.Size, 1u);
    // Fewer than two bytes cannot hold a length and a key byte, so the body is truncated. From two
    // bytes on, the length must be non-zero and equal to the bytes that follow: 0, 2 and 1 are
    // wrong for one, one and two bytes.
    struct Case {
        Bytes body;
        cstr message;
    } cases[] = {
        {{0x00}, "TLS 1.2 ClientKeyExchange public key is empty or truncated"},
        {{}, "TLS 1.2 ClientKeyExchange public key is empty or truncated"},
        {{0x00, 0x04}, "TLS 1.2 ClientKeyExchange public-key length is inconsistent"},
        {{0x02, 0x04}, "TLS 1.2 ClientKeyExchange public-key length is inconsistent"},
        {{0x01, 0x04, 0x05}, "TLS 1.2 ClientKeyExchange public-key length is inconsistent"},
    };
    for (const Case &c : cases) {
        // A recognisable one-byte view, so that a parser clearing its output on failure would be
        // caught.
        xbytesview k{(const uint8_t *)"x", 1};
        EXPECT_FALSE(tls12ClientKeyExchangeParse(view(c.body), &k));
        EXPECT_EQ(k.Size, 1u);
        expectFault({XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, op, c.message, "offset=0"});
    }
    checkAtomicity<xbytesview>({0x03, 0x04, 0x05, 0x06}, tls12ClientKeyExchangeParse);
    // The 32-byte key starts at offset 0 and has to move to offset 1 of the same buffer. A forward
    // byte-by-byte copy would spread the first byte over the rest, and writing the length first
    // would destroy that byte.
    Bytes buf(33);
    for (size_t i = 0; i < 32; ++i)
        buf[i] = (uint8_t)(i + 1);
    EXPECT_EQ(tls12ClientKeyExchangeSize({buf.data(), 32}), 33u);
    ASSERT_TRUE(tls12ClientKeyExchangeEncode({buf.data(), 32}, buf.data(), buf.size()));  // in place
    EXPECT_EQ(buf[0], 32);
    // Key byte 1 now sits after the length byte, and the last key byte, 32, has reached the end of
    // the buffer.
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[32], 32);
    // 256 does not fit the one-byte length. In the range check below, the two-byte key needs three
    // bytes and is offered two.
    Bytes big(256, 1), out(4, 0xEE);
    EXPECT_EQ(tls12ClientKeyExchangeSize(view(big)), 0u);
    expectFault({XERR_VALUE, XTLS_ERROR_HANDSHAKE, "size-tls12-client-key-exchange",
                 "TLS 1.2 ClientKeyExchange public key is not encodable", nullptr});
    EXPECT_FALSE(tls12ClientKeyExchangeEncode(view(one), out.data(), 2));
    expectFault({XERR_RANGE, XTLS_ERROR_HANDSHAKE, "write-tls12-client-key-exchange",
                 "TLS 1.2 ClientKeyExchange output buffer is too small", nullptr});
    EXPECT_FALSE(tls12ClientKeyExchangeEncode(view(one), nullptr, 8));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-tls12-client-key-exchange",
                 "TLS 1.2 ClientKeyExchange output is invalid", nullptr});
    EXPECT_EQ(out, Bytes(4, 0xEE));
}

// ---- TLS 1.2 CertificateRequest ----

const Bytes kName1 = {0x30, 0x03, 0x31, 0x01, 0x00};
// The vector length 0x0B = 11 counts both entries with their own two-byte lengths: 2 + 5 for
// kName1 and 2 + 2 for the second name. With its prefix the vector takes 13 bytes.
const Bytes kAuthorities = cat({{0x00, 0x0B, 0x00, 0x05}, kName1, {0x00, 0x02, 0x30, 0x00}});
// Two certificate types behind a one-byte count, then four bytes of signature schemes behind a
// two-byte length. The authority vector therefore starts at 3 + 6 = 9.
const Bytes kCr12 = cat({{0x02, 0x01, 0x40, 0x00, 0x04, 0x04, 0x03, 0x08, 0x04}, kAuthorities});

TEST(TlsCertificateRequest12, ParseEncodeRoundTrip)
{
    xtls12certificaterequest r{};
    ASSERT_TRUE(tls12CertificateRequestParse(view(kCr12), &r));
    EXPECT_EQ(r.CertificateTypes.Size, 2u);
    EXPECT_EQ(r.Signatures.Data.Size, 4u);
    // AuthorityData keeps its two-byte length prefix, whereas the type and signature views hold
    // contents only. The encoder copies it as a complete vector, so a caller must supply the
    // prefix as well.
    EXPECT_EQ(r.AuthorityData.Data, kCr12.data() + 9);
    EXPECT_EQ(r.AuthorityData.Size, kAuthorities.size());
    EXPECT_EQ(tls12CertificateRequestSize(&r), kCr12.size());
    Bytes out(kCr12.size());
    ASSERT_TRUE(tls12CertificateRequestEncode(&r, out.data(), out.size()));
    EXPECT_EQ(out, kCr12);
    // An empty authority list is allowed in TLS 1.2.
    Bytes empty = {0x01, 0x40, 0x00, 0x02, 0x04, 0x03, 0x00, 0x00};
    ASSERT_TRUE(tls12CertificateRequestParse(view(empty), &r));
    // Only the zero length prefix is left, so an empty list still has a view of two bytes.
    EXPECT_EQ(r.AuthorityData.Size, 2u);
    checkAtomicity<xtls12certificaterequest>(kCr12, tls12CertificateRequestParse);
}

TEST(TlsCertificateRequest12, BadInput)
{
    const cstr op = "parse-tls12-certificate-request";
    // The bad bodies share one kind and one operation name, including those whose message comes
    // from the generic identifier-list or authority checks.
    auto fault = [&](int32_t code, cstr message, cstr data) { return Fault{XERR_PROTOCOL, code, op, message, data}; };
    const int32_t C = XTLS_ERROR_CERTIFICATE;
    // The type list of one entry ends at offset 2, and at least four bytes must follow for the two
    // length fields. A signature length of 4 in an eight-byte body uses up the room of the
    // authority length, so it counts as truncated. Identifier and authority faults give offset=0
    // because they count within their own vector, not from the start of the body.
    struct Case {
        Bytes body;
        Fault fault;
    } cases[] = {
        {{}, fault(C, "TLS 1.2 CertificateRequest is empty or too long", "offset=0")},
        {{0x00, 0x00, 0x02, 0x04, 0x03, 0x00, 0x00}, fault(C, "TLS 1.2 certificate-type list is empty or truncated", "offset=0")},
        {{0x03, 0x01, 0x40}, fault(C, "TLS 1.2 certificate-type list is empty or truncated", "offset=0")},
        {{0x01, 0x40, 0x00, 0x00, 0x00}, fault(C, "TLS 1.2 signature or authority vector is truncated", "offset=2")},
        {{0x01, 0x40, 0x00, 0x04, 0x04, 0x03, 0x00, 0x00}, fault(C, "TLS 1.2 signature list is truncated", "offset=2")},
        {{0x01, 0x40, 0x00, 0x02, 0x04, 0x03, 0x00}, fault(C, "TLS 1.2 signature list is truncated", "offset=2")},
        {{0x01, 0x40, 0x00, 0x00, 0x00, 0x00},
         fault(XTLS_ERROR_EXTENSION, "TLS identifier list must contain complete 16-bit values", "offset=0")},
        {{0x01, 0x40, 0x00, 0x02, 0x04, 0x03, 0x00, 0x02, 0x00, 0x00},
         fault(C, "TLS certificate-authority name is empty or truncated", "offset=0")},
        {{0x01, 0x40, 0x00, 0x02, 0x04, 0x03, 0x00, 0x01, 0x00},
         fault(C, "TLS certificate-authority name length is truncated", "offset=0")},
        {{0x01, 0x40, 0x00, 0x02, 0x04, 0x03, 0x00, 0x03, 0x00},
         fault(C, "TLS certificate-authority vector length is inconsistent", "offset=0")},
    };
    for (const Case &c : cases) {
        xtls12certificaterequest r{};
        EXPECT_FALSE(tls12CertificateRequestParse(view(c.body), &r));
        expectFault(c.fault);
    }
}

TEST(TlsCertificateRequest12, EncodeRefusals)
{
    const cstr sop = "size-tls12-certificate-request", wop = "write-tls12-certificate-request";
    // 256 types are one more than the one-byte count can express. The other two fields are valid,
    // so only the type list can be at fault.
    Bytes types(256, 0x40), sigs = {0x04, 0x03}, auth = {0x00, 0x00};
    xtls12certificaterequest r{view(types), {view(sigs)}, view(auth)};
    EXPECT_EQ(tls12CertificateRequestSize(&r), 0u);
    expectFault({XERR_VALUE, XTLS_ERROR_CERTIFICATE, sop, "TLS 1.2 certificate-type list is empty or too long", "offset=0"});
    r.CertificateTypes = {types.data(), 1};
    // 65536 is even, so the list consists of complete 16-bit values and only its length is wrong.
    Bytes bigSigs(65536, 0);
    r.Signatures = {view(bigSigs)};
    EXPECT_EQ(tls12CertificateRequestSize(&r), 0u);
    expectFault({XERR_VALUE, XTLS_ERROR_LIMIT, sop, "TLS 1.2 signature list exceeds its 16-bit limit", nullptr});
    r.Signatures = {view(sigs)};
    // One byte cannot hold the vector's own length prefix.
    r.AuthorityData = {auth.data(), 1};
    EXPECT_EQ(tls12CertificateRequestSize(&r), 0u);
    expectFault({XERR_VALUE, XTLS_ERROR_CERTIFICATE, sop, "TLS certificate-authority vector is truncated or too long",
                 "offset=0"});
    r.AuthorityData = view(auth);
    // One count byte and one type, a two-byte length and one two-byte scheme, and the two-byte
    // authority vector: 1 + 1 + 2 + 2 + 2 = 8.
    EXPECT_EQ(tls12CertificateRequestSize(&r), 8u);
    // A null pointer with a non-zero size is an argument fault, in contrast to the value faults
    // above for contents that cannot be encoded.
    r.Signatures = {{nullptr, 2}};
    EXPECT_EQ(tls12CertificateRequestSize(&r), 0u);
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, sop, "TLS 1.2 CertificateRequest fields are invalid", nullptr});
    r.Signatures = {view(sigs)};

    Bytes arena(64, 0xEE);
    Bytes before = arena;
    EXPECT_FALSE(tls12CertificateRequestEncode(&r, arena.data(), 7));
    expectFault({XERR_RANGE, XTLS_ERROR_CERTIFICATE, wop, "TLS 1.2 CertificateRequest output buffer is too small", nullptr});
    EXPECT_FALSE(tls12CertificateRequestEncode(&r, nullptr, 64));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS 1.2 CertificateRequest output is invalid", nullptr});
    // Output [13, 21): each view in turn touches its first or last byte.
    arena[12] = 0x04;
    // Together with byte 12 this forms the scheme 0x0403, and bytes 20 and 21 form an empty
    // authority vector. The views placed there are therefore valid contents, and the overlap is
    // the only reason left to refuse them.
    arena[13] = 0x03;
    arena[20] = 0x00;
    arena[21] = 0x00;
    before = arena;
    // In turn, the type is the output's last byte, the scheme covers bytes 12 and 13 and so
    // reaches the first, and the authority vector covers 20 and 21 and so starts on the last.
    xtls12certificaterequest placed[] = {
        {{arena.data() + 20, 1}, {view(sigs)}, view(auth)},
        {{types.data(), 1}, {{arena.data() + 12, 2}}, view(auth)},
        {{types.data(), 1}, {view(sigs)}, {arena.data() + 20, 2}},
    };
    for (const xtls12certificaterequest &p : placed) {
        EXPECT_FALSE(tls12CertificateRequestEncode(&p, arena.data() + 13, 8)) << (&p - placed);
        expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS 1.2 CertificateRequest input overlaps its output",
                     nullptr});
        EXPECT_EQ(arena, before);
    }
    // Just outside on both sides is accepted.
    xtls12certificaterequest outside{{arena.data() + 12, 1}, {view(sigs)}, {arena.data() + 21, 2}};
    // The authority view covers bytes 21 and 22. Clearing 22 turns the 0xEE left by the fill into
    // the low byte of a zero length, without which the vector would be inconsistent.
    arena[22] = 0x00;
    EXPECT_TRUE(tls12CertificateRequestEncode(&outside, arena.data() + 13, 8));
}

// ---- Certificate authorities ----

TEST(TlsAuthorities, CheckAndCursor)
{
    xtlsauthoritycursor cursor{};
    ASSERT_TRUE(authoritiesCheck(view(kAuthorities), &cursor, nullptr, XERR_PROTOCOL));
    // The cursor starts after the vector's two-byte length, and its Offset counts from there.
    EXPECT_EQ(cursor.Data.Data, kAuthorities.data() + 2);
    EXPECT_EQ(cursor.Offset, 0u);
    xbytesview name{};
    // The name comes back without its own two-byte length. Each call moves the cursor on to the
    // next entry, and reaching the end gives DONE, which is not an error.
    ASSERT_EQ(authorityNext(&cursor, &name, nullptr, XERR_PROTOCOL), XTLS_ITEM_VALUE);
    EXPECT_EQ(Bytes(name.Data, name.Data + name.Size), kName1);
    ASSERT_EQ(authorityNext(&cursor, &name, nullptr, XERR_PROTOCOL), XTLS_ITEM_VALUE);
    EXPECT_EQ(name.Size, 2u);
    EXPECT_EQ(authorityNext(&cursor, &name, nullptr, XERR_PROTOCOL), XTLS_ITEM_DONE);

    Bytes emptyList = {0x00, 0x00};
    ASSERT_TRUE(authoritiesCheck(view(emptyList), &cursor, "op", XERR_PROTOCOL));
    EXPECT_EQ(authorityNext(&cursor, &name, "op", XERR_PROTOCOL), XTLS_ITEM_DONE);

    const cstr pop = "parse-certificate-authorities";
    // Offsets count from the first entry, after the vector length. In the fourth vector the first
    // name takes 2 + 1 = 3 bytes, so the empty second name is reported at offset 3. In the last
    // one the name claims three bytes and two remain.
    struct Case {
        Bytes vector;
        cstr message;
        cstr data;
    } cases[] = {
        {{0x00}, "TLS certificate-authority vector is truncated or too long", "offset=0"},
        {{0x00, 0x03, 0x00, 0x01}, "TLS certificate-authority vector length is inconsistent", "offset=0"},
        {{0x00, 0x01, 0x00}, "TLS certificate-authority name length is truncated", "offset=0"},
        {{0x00, 0x05, 0x00, 0x01, 0x30, 0x00, 0x00}, "TLS certificate-authority name is empty or truncated", "offset=3"},
        {{0x00, 0x04, 0x00, 0x03, 0x30, 0x00}, "TLS certificate-authority name is empty or truncated", "offset=0"},
    };
    for (const Case &c : cases) {
        // The offset of 9 must survive. The check walks the whole list before it fills in the
        // cursor, so a bad second name also leaves the output untouched.
        xtlsauthoritycursor out{{(const uint8_t *)"x", 1}, 9};
        // A null operation selects the default name expected below, and the kind passed in becomes
        // the kind of a content fault.
        EXPECT_FALSE(authoritiesCheck(view(c.vector), &out, nullptr, XERR_VALUE));
        EXPECT_EQ(out.Offset, 9u);
        expectFault({XERR_VALUE, XTLS_ERROR_CERTIFICATE, pop, c.message, c.data});
    }
    // The largest vector is 2 + 65535 = 65537 bytes, so this is one byte too long.
    Bytes huge(65538, 0);
    EXPECT_FALSE(authoritiesCheck(view(huge), &cursor, nullptr, XERR_PROTOCOL));
    expectFault({XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, pop, "TLS certificate-authority vector is truncated or too long",
                 "offset=0"});
    // Misuse is reported as an argument fault whatever kind the caller passed for content faults.
    EXPECT_FALSE(authoritiesCheck(view(kAuthorities), nullptr, nullptr, XERR_PROTOCOL));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, pop, "TLS certificate-authority vector is invalid", nullptr});
    EXPECT_EQ(authorityNext(&cursor, nullptr, nullptr, XERR_PROTOCOL), XTLS_ITEM_ERROR);
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "read-certificate-authorities",
                 "TLS certificate-authority cursor or output is invalid", nullptr});
}

// ---- TLS 1.3 CertificateRequest extensions ----

Bytes ext(uint16_t type, const Bytes &data)
{
    // Type and length are big-endian, two bytes each. The length is cut to 16 bits, so data must
    // stay below 65536 bytes.
    Bytes out = {(uint8_t)(type >> 8), (uint8_t)type, (uint8_t)(data.size() >> 8), (uint8_t)data.size()};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(TlsCertificateRequest13, ExtensionCheck)
{
    const Bytes sigAlgs = {0x00, 0x04, 0x04, 0x03, 0x08, 0x04};
    const Bytes certSigAlgs = {0x00, 0x02, 0x08, 0x07};
    // The extensions are not in numeric order, and type 0x1234 is one the validator does not
    // extract. Neither may cause a refusal.
    Bytes all = cat({ext(47, kAuthorities), ext(50, certSigAlgs), ext(0x1234, {1, 2}), ext(13, sigAlgs)});
    xtlsids sigs{}, certSigs{};
    xbytesview authorities{};
    ASSERT_TRUE(tls13CertificateRequestValidate(view(all), &sigs, &certSigs, &authorities, nullptr, XERR_PROTOCOL));
    EXPECT_EQ(sigs.Data.Size, 4u);
    EXPECT_EQ(certSigs.Data.Size, 2u);
    // As in TLS 1.2, the authority view includes its two-byte prefix, while the two identifier
    // lists are returned without theirs.
    EXPECT_EQ(authorities.Size, kAuthorities.size());
    Bytes only = ext(13, sigAlgs);
    ASSERT_TRUE(tls13CertificateRequestValidate(view(only), &sigs, &certSigs, &authorities, nullptr, XERR_PROTOCOL));
    // The previous call left values in these outputs. A successful call has to reset the views of
    // absent optional extensions, or stale data would pass for part of this message.
    EXPECT_EQ(certSigs.Data.Size, 0u);
    EXPECT_EQ(authorities.Size, 0u);

    const cstr op = "validate-tls13-certificate-request";
    // ext(13, sigAlgs) takes 4 + 6 = 10 bytes, so a fault in the extension after it is reported at
    // offset 10. The third case holds an empty authority list, which TLS 1.2 accepts and TLS 1.3
    // refuses. In the last case the list claims five bytes and has three.
    struct Case {
        Bytes extensions;
        Fault fault;
    } cases[] = {
        {cat({ext(47, kAuthorities), ext(50, certSigAlgs)}),
         {XERR_PROTOCOL, XTLS_ERROR_EXTENSION, op, "TLS 1.3 CertificateRequest lacks signature_algorithms", nullptr}},
        {{}, {XERR_PROTOCOL, XTLS_ERROR_EXTENSION, op, "TLS 1.3 CertificateRequest lacks signature_algorithms", nullptr}},
        {cat({ext(13, sigAlgs), ext(47, {0x00, 0x00})}),
         {XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, op, "TLS 1.3 certificate-authority list cannot be empty", "offset=10"}},
        {cat({ext(13, sigAlgs), ext(13, sigAlgs)}),
         {XERR_PROTOCOL, XTLS_ERROR_EXTENSION, op, "TLS extension type appears more than once",
          "offset=10"}},
        {cat({ext(13, sigAlgs), {0x00, 0x2F, 0x00}}),
         {XERR_PROTOCOL, XTLS_ERROR_EXTENSION, op, "TLS extension vector contains a truncated item",
          "offset=10"}},
        {ext(13, {0x00, 0x05, 0x04, 0x03, 0x08}),
         {XERR_PROTOCOL, XTLS_ERROR_EXTENSION, op, "TLS identifier list length is inconsistent", "offset=0"}},
    };
    for (const Case &c : cases) {
        xtlsids s{{(const uint8_t *)"s", 1}}, cs = s;
        xbytesview a{(const uint8_t *)"a", 1};
        EXPECT_FALSE(tls13CertificateRequestValidate(view(c.extensions), &s, &cs, &a, nullptr, XERR_PROTOCOL));
        // The three one-byte views add up to 3 only if none was cleared or replaced, even where
        // signature_algorithms had already been read correctly before the fault.
        EXPECT_EQ(s.Data.Size + cs.Data.Size + a.Size, 3u);
        expectFault(c.fault);
    }
    // Types sharing a low byte are distinct extensions.
    Bytes shared = cat({ext(13, sigAlgs), ext(0x010D, {})});
    EXPECT_TRUE(tls13CertificateRequestValidate(view(shared), &sigs, &certSigs, &authorities, "op", XERR_VALUE));
    EXPECT_FALSE(tls13CertificateRequestValidate(view(only), nullptr, &certSigs, &authorities, nullptr, XERR_VALUE));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS 1.3 CertificateRequest extensions or outputs are invalid",
                 nullptr});
}

// ---- CertificateStatus and CompressedCertificate ----

TEST(TlsCertificateFields, StatusAndCompressedChecks)
{
    // The views below claim up to 16 million bytes over this single byte, so the validators may
    // compare sizes but must not read the data.
    const uint8_t byte = 1;
    const cstr sop = "validate-certificate-status", cop = "validate-compressed-certificate";
    // The status type and a three-byte response length take four bytes, and a handshake body holds
    // at most 16777215. The longest response is therefore 16777211, and one more byte is refused.
    // A type other than 1 and an empty response are refused as well.
    struct StatusCase {
        xtlscertificatestatusmessage status;
        bool ok;
    } statuses[] = {
        {{1, {&byte, 1}}, true},
        {{1, {&byte, 16777211}}, true},
        {{1, {&byte, 16777212}}, false},
        {{2, {&byte, 1}}, false},
        {{1, {&byte, 0}}, false},
    };
    for (const StatusCase &c : statuses) {
        EXPECT_EQ(certificateStatusValidate(&c.status, nullptr, XERR_VALUE), c.ok);
        if (!c.ok)
            expectFault({XERR_VALUE, XTLS_ERROR_CERTIFICATE, sop, "TLS CertificateStatus type or response is invalid",
                         nullptr});
    }
    // The null pointer takes precedence over the content checks: the fault is an argument fault
    // although XERR_PROTOCOL was passed, and it carries the caller's own operation name.
    xtlscertificatestatusmessage broken{1, {nullptr, 1}};
    EXPECT_FALSE(certificateStatusValidate(&broken, "op", XERR_PROTOCOL));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "op", "TLS CertificateStatus fields are invalid", nullptr});

    // The second field is the uncompressed length, which must lie between 1 and 16777215, the
    // largest three-byte value. Zero and 16777216 test both sides of that range, and empty
    // compressed data is refused too.
    struct CompressedCase {
        xtlscompressedcertificate certificate;
        bool ok;
    } compressed[] = {
        {{1, 1, {&byte, 1}}, true},
        {{3, 16777215, {&byte, 16777210}}, true},
        {{1, 0, {&byte, 1}}, false},
        {{1, 16777216, {&byte, 1}}, false},
        {{1, 1, {&byte, 0}}, false},
        {{1, 1, {&byte, 16777211}}, false},
    };
    for (const CompressedCase &c : compressed) {
        EXPECT_EQ(compressedCertificateValidate(&c.certificate, nullptr, XERR_PROTOCOL), c.ok);
        if (!c.ok)
            expectFault({XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, cop, "TLS CompressedCertificate length is invalid",
                         nullptr});
    }
    EXPECT_FALSE(compressedCertificateValidate(nullptr, nullptr, XERR_PROTOCOL));
    expectFault({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, cop, "TLS CompressedCertificate fields are invalid", nullptr});
}

}  // namespace
