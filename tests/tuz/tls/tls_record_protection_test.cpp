// Record protection: wire sizes, seal and open round trips in place for
// every suite, the explicit nonce of TLS 1.2 AES-GCM, usage bounds near the
// 2^24 and 2^64 sequence limits, and bad-input tables for key build, seal
// and open in which no failure consumes a sequence number or touches the
// caller's output.
#include <tuz/error.h>
#include <tuz/memory_stats.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tls/key_schedule_internal.h"
#include "tls/record_protection_internal.h"
#include "tuz/expect_error.h"

namespace {

using namespace tuz::tls;
using Bytes = std::vector<uint8_t>;

// The first three are TLS 1.3 suites and the rest TLS 1.2. Tests take the version from the cipher
// table rather than from the position in this list.
constexpr xtlscipher kSuites[] = {XTLS_AES_128_GCM_SHA256,
                                  XTLS_AES_256_GCM_SHA384,
                                  XTLS_CHACHA20_POLY1305_SHA256,
                                  XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256,
                                  XTLS_ECDHE_RSA_AES_128_GCM_SHA256,
                                  XTLS_ECDHE_ECDSA_AES_256_GCM_SHA384,
                                  XTLS_ECDHE_RSA_AES_256_GCM_SHA384,
                                  XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256,
                                  XTLS_ECDHE_ECDSA_CHACHA20_POLY1305_SHA256};

xbytesview view(const Bytes &v) { return {v.data(), v.size()}; }

// Reproducible filler in which neighbouring bytes differ, so shifted or truncated data shows up in
// a comparison. pattern(3, 1) is 1, 14, 27; values wrap modulo 256.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)(seed + i * 13);
    return b;
}

// A writer and a reader sharing one key and IV.
struct Pair {
    // Each side counts its own records. A record opens only if read.Sequence equals the value
    // write.Sequence had when it was sealed, so tests that skip records or jump ahead must set
    // both.
    RecordKey write{}, read{};
    explicit Pair(xtlscipher cipher)
    {
        const xtlscipherinfo *row = tuzTlsCipherInfo(cipher);
        // Key and IV lengths come from the suite's table row, as recordKeyInit refuses any other
        // size. Different seeds keep the two values distinct.
        Bytes key = pattern(row->KeySize, 0x10), iv = pattern(row->IvSize, 0x80);
        EXPECT_TRUE(recordKeyInit(&write, row->Version, cipher, view(key), view(iv)));
        EXPECT_TRUE(recordKeyInit(&read, row->Version, cipher, view(key), view(iv)));
    }
    ~Pair()
    {
        recordKeyClear(&write);
        recordKeyClear(&read);
    }
};

// The parts of an expected error that vary between cases; expectFault adds the TLS domain and the
// operation name.
struct Fault {
    xerrkind kind;
    int32_t code;
    cstr message;
};

void expectFault(cstr operation, const Fault &f)
{
    expectError({f.kind, TUZ_TLS_DOMAIN, f.code, operation, f.message});
}

// Seals into a buffer of exactly the predicted size, so each use also checks that
// recordProtectedSize agrees with what recordSeal writes. Moves the key's sequence on by one.
Bytes seal(RecordKey *key, uint32_t type, const Bytes &plain, size_t padding = 0)
{
    Bytes out(recordProtectedSize(key, plain.size(), padding));
    size_t written = 0;
    EXPECT_TRUE(recordSeal(key, type, view(plain), padding, out.data(), out.size(), &written));
    EXPECT_EQ(written, out.size());
    return out;
}

// The returned payload is a view into `wire`, which must therefore outlive the record. Passing the
// parser says nothing about recordOpen: several refusal cases below depend on records that parse
// and are then rejected there.
xtlsrecord parsed(const Bytes &wire)
{
    xtlsrecord r{};
    EXPECT_EQ(tuzTlsRecordParse(view(wire), &r, nullptr), XTLS_OK);
    return r;
}

// A TLS 1.3 record whose inner plaintext is `inner`, sealed under the
// key at `sequence` whatever its limits.
Bytes sealInner(const RecordKey *key, uint64_t sequence, const Bytes &inner)
{
    // 5 header bytes, the inner plaintext and a 16-byte tag. An inner plaintext of 2 bytes gives a
    // length field of 18 and 23 bytes on the wire.
    Bytes wire(5 + inner.size() + 16);
    wire[0] = 23;
    wire[1] = wire[2] = 3;
    wire[3] = (uint8_t)((inner.size() + 16) >> 8);
    wire[4] = (uint8_t)(inner.size() + 16);
    uint8_t nonce[12];
    // The sequence is an argument and the key is const, so the writer's counter stays put. No
    // content type is appended either: the caller supplies the type byte and any zero padding,
    // which lets tests build inner plaintexts that recordSeal would refuse.
    recordNonce(nonce, key->Iv, sequence);
    // The five header bytes are the additional data, so they must be final before this call.
    EXPECT_TRUE(recordAeadSeal(key, nonce, wire.data(), 5, inner.data(), inner.size(), wire.data() + 5,
                               wire.size() - 5));
    return wire;
}

TEST(TlsRecordProtection, ProtectedSizes)
{
    Pair v13(XTLS_AES_128_GCM_SHA256), gcm12(XTLS_ECDHE_RSA_AES_128_GCM_SHA256),
        chacha12(XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256);
    RecordKey unset{};
    struct Case {
        const RecordKey *key;
        size_t plain, padding, size;
    };
    // TLS 1.3 adds 5 header bytes, 1 type byte and a 16-byte tag: 16384 + 22 = 16406. Content,
    // padding and type share a limit of 16385, so one byte of padding on a full record gives 0,
    // the answer for a record that cannot be built. TLS 1.2 AES-GCM adds 5 + 8 + 16, so 100
    // becomes 129, while ChaCha20 has no explicit nonce and gives 121. SIZE_MAX padding must not
    // wrap round to a small sum.
    const Case cases[] = {
        {&v13.write, 16384, 0, 16406},  {&v13.write, 16384, 1, 0},     {&v13.write, 0, 16384, 16406},
        {&v13.write, 0, 16385, 0},      {&v13.write, 16385, 0, 0},     {&v13.write, 1, SIZE_MAX, 0},
        {&gcm12.write, 100, 0, 129},    {&gcm12.write, 100, 1, 0},     {&gcm12.write, 16384, 0, 16413},
        {&chacha12.write, 100, 0, 121}, {&unset, 1, 0, 0},             {nullptr, 1, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(recordProtectedSize(c.key, c.plain, c.padding), c.size) << c.plain << "+" << c.padding;
}

TEST(TlsRecordProtection, EverySuiteRoundTripsInPlace)
{
    for (xtlscipher suite : kSuites) {
        SCOPED_TRACE(suite);
        // One pair serves all sizes of a suite, so the records also run through consecutive
        // sequence numbers.
        Pair p(suite);
        bool v13 = p.write.Version == XTLS_VERSION_1_3;
        for (size_t size : {0u, 1u, 100u, 16384u}) {
            // Padding exists only in TLS 1.3, so the other suites run with none.
            for (size_t padding : v13 ? std::vector<size_t>{0, 7} : std::vector<size_t>{0}) {
                if (size + padding + 1 > 16385)
                    continue;
                Bytes plain = pattern(size, (uint8_t)size);
                Bytes wire = seal(&p.write, XTLS_RECORD_HANDSHAKE, plain, padding);
                xtlsrecord r = parsed(wire);
                // TLS 1.3 hides the real type inside the encrypted part and shows application data
                // outside; TLS 1.2 shows the real type in the header.
                EXPECT_EQ(r.Type, v13 ? XTLS_RECORD_APPLICATION_DATA : XTLS_RECORD_HANDSHAKE);
                // Opened into the record's own payload.
                uint8_t *payload = wire.data() + 5;
                uint32_t type = 0;
                size_t got = 0;
                // Input and output are the same memory here, so opening must work in place. The
                // full payload size is given as capacity.
                ASSERT_TRUE(recordOpen(&p.read, &r, payload, r.Payload.Size, &type, &got));
                EXPECT_EQ(type, (uint32_t)XTLS_RECORD_HANDSHAKE);
                EXPECT_EQ(Bytes(payload, payload + got), plain);
            }
        }
        EXPECT_EQ(p.write.Sequence, p.read.Sequence);
        // For TLS 1.3 three sizes with two paddings plus the full record without padding make 3 *
        // 2 + 1 = 7; for TLS 1.2 there is one record for each of the 4 sizes.
        EXPECT_EQ(p.write.Sequence, v13 ? 7u : 4u);  // 16384 + 7 does not fit
    }
}

TEST(TlsRecordProtection, SealMovesPlaintextFromInsideTheOutput)
{
    Pair p(XTLS_ECDHE_ECDSA_AES_256_GCM_SHA384);
    Bytes plain = pattern(300, 3);
    // Ciphertext starts at offset 5 + 8 = 13 while the plaintext occupies 0 to 299, so the two
    // overlap. Writing the header or nonce before moving the plaintext would destroy its first 13
    // bytes.
    Bytes buf(5 + 8 + 300 + 16);
    std::memcpy(buf.data(), plain.data(), plain.size());  // plaintext at the front of the output
    size_t written = 0;
    ASSERT_TRUE(recordSeal(&p.write, XTLS_RECORD_APPLICATION_DATA, {buf.data(), 300}, 0, buf.data(), buf.size(),
                           &written));
    Bytes out(300);
    uint32_t type;
    size_t got;
    xtlsrecord r = parsed(buf);
    ASSERT_TRUE(recordOpen(&p.read, &r, out.data(), out.size(), &type, &got));
    EXPECT_EQ(out, plain);
}

TEST(TlsRecordProtection, Tls12AesGcmExplicitNonceIsTheSequence)
{
    Pair p(XTLS_ECDHE_RSA_AES_128_GCM_SHA256);
    // Eight different bytes make the order visible: the nonce on the wire must be the sequence
    // with its most significant byte first.
    p.write.Sequence = p.read.Sequence = 0x0102030405060708ull;
    Bytes wire = seal(&p.write, XTLS_RECORD_APPLICATION_DATA, pattern(100, 1));
    ASSERT_EQ(wire.size(), 129u);
    // The length byte 124 is 8 nonce + 100 data + 16 tag bytes, and the nonce follows directly
    // after the 5-byte header.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 13), (Bytes{23, 3, 3, 0, 124, 1, 2, 3, 4, 5, 6, 7, 8}));
    Bytes out(100);
    uint32_t type;
    size_t got;
    xtlsrecord r = parsed(wire);
    ASSERT_TRUE(recordOpen(&p.read, &r, out.data(), out.size(), &type, &got));
    // One past the starting value: a successful open consumes exactly one number.
    EXPECT_EQ(p.read.Sequence, 0x0102030405060709ull);
}

TEST(TlsRecordProtection, UsageBoundsNearTheLimits)
{
    const uint64_t gcmLimit = (uint64_t)1 << 24;
    Bytes plain = pattern(10, 0);
    uint8_t out[64];
    size_t written;
    uint32_t type;
    size_t got;

    // TLS 1.3 AES-GCM: the session's KeyUpdate trigger one record before
    // the limit, the last record sealed, the next refused; its peer still
    // opens records past 2^24.
    Pair v13(XTLS_AES_128_GCM_SHA256);
    EXPECT_EQ(recordKeyLimit(&v13.write), gcmLimit);
    // With two numbers left no update is due. The first seal leaves one, which makes the update
    // due, and the second uses it and exhausts the key.
    v13.write.Sequence = v13.read.Sequence = gcmLimit - 2;
    EXPECT_FALSE(recordKeyUpdateDue(&v13.write));
    seal(&v13.write, XTLS_RECORD_APPLICATION_DATA, plain);
    EXPECT_TRUE(recordKeyUpdateDue(&v13.write));
    Bytes last = seal(&v13.write, XTLS_RECORD_APPLICATION_DATA, plain);
    EXPECT_TRUE(recordKeyExhausted(&v13.write));
    EXPECT_FALSE(recordSeal(&v13.write, XTLS_RECORD_APPLICATION_DATA, view(plain), 0, out, sizeof out, &written));
    expectFault("seal-record", {XERR_RANGE, XTLS_ERROR_LIMIT, "TLS record key usage limit is exhausted"});
    // The refused call must not advance the counter.
    EXPECT_EQ(v13.write.Sequence, gcmLimit);
    // The first of the two records was never opened, so the reader is set by hand to the number
    // `last` was sealed under, 2^24 - 1.
    v13.read.Sequence = gcmLimit - 1;
    xtlsrecord r = parsed(last);
    ASSERT_TRUE(recordOpen(&v13.read, &r, out, sizeof out, &type, &got));
    EXPECT_EQ(v13.read.Sequence, gcmLimit);
    // A peer that never rotates is still read past 2^24.
    v13.write.Sequence = v13.read.Sequence = gcmLimit + 5;
    // recordSeal refuses this sequence, so the record is built by hand: one content byte 'x'
    // followed by type 23, which is why a single byte comes out.
    Bytes beyond = sealInner(&v13.write, v13.write.Sequence, Bytes{'x', 23});
    r = parsed(beyond);
    ASSERT_TRUE(recordOpen(&v13.read, &r, out, sizeof out, &type, &got));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(v13.read.Sequence, gcmLimit + 6);

    // TLS 1.2 AES-GCM cannot rotate: only the 64-bit sequence bounds it.
    Pair v12(XTLS_ECDHE_RSA_AES_128_GCM_SHA256);
    EXPECT_EQ(recordKeyLimit(&v12.write), UINT64_MAX);
    v12.write.Sequence = v12.read.Sequence = gcmLimit;
    Bytes past = seal(&v12.write, XTLS_RECORD_APPLICATION_DATA, plain);
    r = parsed(past);
    ASSERT_TRUE(recordOpen(&v12.read, &r, out, sizeof out, &type, &got));
    EXPECT_FALSE(recordKeyUpdateDue(&v12.write));
    // The last usable number. After this record both counters stand at UINT64_MAX, which neither
    // side uses, so the counter cannot wrap to 0 and repeat a nonce.
    v12.write.Sequence = v12.read.Sequence = UINT64_MAX - 1;
    Bytes lastRecord = seal(&v12.write, XTLS_RECORD_APPLICATION_DATA, plain);
    r = parsed(lastRecord);
    ASSERT_TRUE(recordOpen(&v12.read, &r, out, sizeof out, &type, &got));
    EXPECT_TRUE(recordKeyExhausted(&v12.write));
    EXPECT_FALSE(recordSeal(&v12.write, XTLS_RECORD_APPLICATION_DATA, view(plain), 0, out, sizeof out, &written));
    expectFault("seal-record", {XERR_RANGE, XTLS_ERROR_LIMIT, "TLS record key usage limit is exhausted"});
    // Here the reader is bounded as well, unlike the TLS 1.3 reader above that went past the 2^24
    // limit on sealing.
    EXPECT_FALSE(recordOpen(&v12.read, &r, out, sizeof out, &type, &got));
    expectFault("open-record", {XERR_RANGE, XTLS_ERROR_LIMIT, "TLS record key usage limit is exhausted"});
    EXPECT_EQ(v12.read.Sequence, UINT64_MAX);

    // ChaCha20-Poly1305 under TLS 1.3 runs to 2^64 - 1, its trigger at 2^64 - 2.
    Pair chacha(XTLS_CHACHA20_POLY1305_SHA256);
    // The AES-GCM limit means nothing to this cipher, so sealing at 2^24 is ordinary use.
    chacha.write.Sequence = gcmLimit;
    EXPECT_FALSE(recordKeyUpdateDue(&chacha.write));
    seal(&chacha.write, XTLS_RECORD_APPLICATION_DATA, plain);
    chacha.write.Sequence = UINT64_MAX - 2;
    EXPECT_FALSE(recordKeyUpdateDue(&chacha.write));
    // Due but not yet exhausted: one number remains, enough for the KeyUpdate message, which TLS
    // 1.3 sends under the old key.
    chacha.write.Sequence = UINT64_MAX - 1;
    EXPECT_TRUE(recordKeyUpdateDue(&chacha.write));
    EXPECT_FALSE(recordKeyExhausted(&chacha.write));
}

TEST(TlsRecordProtection, KeyInitRefusalsLeaveTheDestination)
{
    Bytes k16 = pattern(16, 1), k32 = pattern(32, 1), iv12 = pattern(12, 2), iv4 = pattern(4, 2);
    struct Case {
        const char *what;
        xtlsversion version;
        xtlscipher cipher;
        xbytesview key, iv;
        Fault fault;
    };
    const Fault input{XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS record key input is invalid"};
    const Fault together{XERR_UNSUPPORTED, XTLS_ERROR_CIPHER, "TLS version and cipher suite are not supported together"};
    const Fault sizes{XERR_VALUE, XTLS_ERROR_CIPHER, "TLS record key or IV has the wrong size"};
    // Each row is wrong in one respect, except the null IV, whose size is wrong too: a missing
    // pointer must be reported as an argument error rather than as a size error. The 12-byte IV
    // fails for TLS 1.2 AES-GCM because that suite takes only 4 bytes and gets the other 8 from
    // the explicit nonce.
    const Case cases[] = {
        {"null key", XTLS_VERSION_1_3, XTLS_AES_128_GCM_SHA256, {nullptr, 16}, view(iv12), input},
        {"null IV", XTLS_VERSION_1_3, XTLS_AES_128_GCM_SHA256, view(k16), {nullptr, 0}, input},
        {"TLS 1.3 suite under 1.2", XTLS_VERSION_1_2, XTLS_AES_128_GCM_SHA256, view(k16), view(iv12), together},
        {"unknown suite", XTLS_VERSION_1_2, 0x009C, view(k16), view(iv4), together},
        {"32-byte key for AES-128", XTLS_VERSION_1_3, XTLS_AES_128_GCM_SHA256, view(k32), view(iv12), sizes},
        {"12-byte IV for TLS 1.2 AES-GCM", XTLS_VERSION_1_2, XTLS_ECDHE_RSA_AES_128_GCM_SHA256, view(k16), view(iv12),
         sizes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RecordKey key;
        // A non-zero fill makes any write to the destination visible, including one that merely
        // clears it. The comparison below covers the whole struct.
        std::memset(&key, 0x5C, sizeof key);
        RecordKey before = key;
        EXPECT_FALSE(recordKeyInit(&key, c.version, c.cipher, c.key, c.iv));
        expectFault("initialize-record-key", c.fault);
        EXPECT_EQ(std::memcmp(&key, &before, sizeof key), 0);
    }
    EXPECT_FALSE(recordKeyInit(nullptr, XTLS_VERSION_1_3, XTLS_AES_128_GCM_SHA256, view(k16), view(iv12)));
    expectFault("initialize-record-key", input);

    Pair p(XTLS_AES_256_GCM_SHA384);
    // The pair's destructor clears this key a second time, so clearing must accept a key that is
    // already zero, just as it accepts null.
    recordKeyClear(&p.write);
    RecordKey zero{};
    EXPECT_EQ(std::memcmp(&p.write, &zero, sizeof zero), 0);
    recordKeyClear(nullptr);
    // Checks both edges of the valid range, 20 to 23. Being a valid record type is not enough for
    // protection: the sealing and opening tests below expect type 20 to be refused.
    EXPECT_TRUE(recordTypeValid(20) && recordTypeValid(23) && !recordTypeValid(19) && !recordTypeValid(24));
    EXPECT_FALSE(recordCipherUsable(XTLS_VERSION_1_3, XTLS_ECDHE_RSA_AES_128_GCM_SHA256));
}

TEST(TlsRecordProtection, SealRefusals)
{
    // One key for each version, since the limits, the padding rule and the overhead differ between
    // them.
    Pair p13(XTLS_AES_128_GCM_SHA256), p12(XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256);
    RecordKey unset{};
    Bytes small = pattern(10, 0), big = pattern(16385, 0);
    const cstr op = "seal-record";
    const Fault io{XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS protected record input or output is invalid"};
    struct Case {
        const char *what;
        RecordKey *key;
        uint32_t type;
        xbytesview plain;
        size_t padding, capacity;
        Fault fault;
    };
    // Capacities are ample except in the two rows about the buffer, so each row meets only its own
    // fault. The padding row exceeds the inner limit by one: 10 + 16375 + 1 = 16386 against 16385.
    // The short buffers hold 31 bytes where TLS 1.3 needs 32, and 30 where TLS 1.2 ChaCha20 needs
    // 31.
    const Case cases[] = {
        {"null plaintext with a size", &p13.write, 23, {nullptr, 4}, 0, 100, io},
        {"key not ready", &unset, 23, view(small), 0, 100,
         {XERR_STATE, XTLS_ERROR_STATE, "TLS record key is not initialized"}},
        {"type 20", &p13.write, 20, view(small), 0, 100,
         {XERR_VALUE, XTLS_ERROR_RECORD_TYPE, "TLS protected record type is invalid"}},
        {"type 24", &p12.write, 24, view(small), 0, 100,
         {XERR_VALUE, XTLS_ERROR_RECORD_TYPE, "TLS protected record type is invalid"}},
        {"16385 bytes", &p13.write, 23, view(big), 0, 20000,
         {XERR_RANGE, XTLS_ERROR_RECORD_SIZE, "TLS protected record exceeds its version limit"}},
        {"padding past the inner limit", &p13.write, 23, view(small), 16375, 20000,
         {XERR_RANGE, XTLS_ERROR_RECORD_SIZE, "TLS protected record exceeds its version limit"}},
        {"padding under TLS 1.2", &p12.write, 23, view(small), 1, 100,
         {XERR_RANGE, XTLS_ERROR_RECORD_SIZE, "TLS protected record exceeds its version limit"}},
        {"output one byte short", &p13.write, 23, view(small), 0, 5 + 10 + 1 + 16 - 1,
         {XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, "TLS protected record output buffer is too small"}},
        {"TLS 1.2 output one byte short", &p12.write, 22, view(small), 0, 5 + 10 + 16 - 1,
         {XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, "TLS protected record output buffer is too small"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer is really 20000 bytes long whatever capacity is claimed, so a write past the
        // claimed end is caught by the comparison instead of corrupting memory.
        Bytes out(20000, 0x3C);
        uint64_t sequence = c.key->Sequence;
        // Starts non-zero to show that a refused call sets the written size to 0.
        size_t written = 77;
        EXPECT_FALSE(recordSeal(c.key, c.type, c.plain, c.padding, out.data(), c.capacity, &written));
        expectFault(op, c.fault);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(c.key->Sequence, sequence);
        EXPECT_EQ(out, Bytes(20000, 0x3C));
    }
    uint8_t out[64];
    size_t written;
    // Each lambda has its own type, so they are wrapped in std::function to share one initializer
    // list. In each call a single pointer is null: the written size, the key or the output.
    for (auto call : {std::function<bool()>([&] { return recordSeal(&p13.write, 23, view(small), 0, out, 64, nullptr); }),
                      std::function<bool()>([&] { return recordSeal(nullptr, 23, view(small), 0, out, 64, &written); }),
                      std::function<bool()>(
                          [&] { return recordSeal(&p13.write, 23, view(small), 0, nullptr, 64, &written); })}) {
        EXPECT_FALSE(call());
        expectFault(op, io);
    }
}

TEST(TlsRecordProtection, OpenRefusals)
{
    const cstr op = "open-record";
    Pair p13(XTLS_CHACHA20_POLY1305_SHA256), p12(XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256);
    Bytes plain = pattern(40, 9);
    // These calls move both writers to sequence 1 while the readers stay at 0. Later records for
    // the same readers therefore pass 0 to sealInner explicitly.
    Bytes good13 = seal(&p13.write, 23, plain), good12 = seal(&p12.write, 23, plain);

    // Takes the record by value, so each case changes its own copy and good13 and good12 stay
    // intact for reuse.
    auto mutate = [](Bytes wire, const std::function<void(Bytes &)> &change) {
        change(wire);
        return wire;
    };
    auto flipTag = [](Bytes &w) { w.back() ^= 0x01; };
    const Fault header{XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, "TLS protected record header is invalid"};
    const Fault auth{XERR_PROTOCOL, XTLS_ERROR_CIPHER, "TLS record authentication failed"};
    const Fault noType{XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, "TLS 1.3 inner plaintext has no valid content type"};
    const Fault buffer{XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, "TLS plaintext output buffer is too small"};
    const Fault size13{XERR_PROTOCOL, XTLS_ERROR_RECORD_SIZE, "TLS 1.3 protected record size is invalid"};
    const Fault size12{XERR_PROTOCOL, XTLS_ERROR_RECORD_SIZE, "TLS 1.2 protected record size is invalid"};

    struct Case {
        const char *what;
        RecordKey *key;
        Bytes wire;
        size_t capacity;
        Fault fault;
    };
    // Every record is sealed for the reader's sequence 0, so a refusal that
    // consumed a number would show in the next case.
    auto tagOnly = [](size_t payload, size_t size) {
        Bytes w(5 + size);
        w[0] = 23, w[1] = w[2] = 3, w[3] = (uint8_t)(payload >> 8), w[4] = (uint8_t)payload;
        return w;
    };
    // A TLS 1.3 open needs room for the content and its type byte, so 40 bytes of capacity are one
    // too few for 40 bytes of content; TLS 1.2 needs just the 40. A TLS 1.3 payload of 16 leaves
    // no room for a type byte, and 23 is below the 8 + 16 that TLS 1.2 AES-GCM requires. Changing
    // the TLS 1.2 type to 22 gives an authentication failure because the header is authenticated,
    // whereas TLS 1.3 rejects that outer type by itself.
    const std::vector<Case> cases = {
        {"legacy version 0x0301", &p13.read, mutate(good13, [](Bytes &w) { w[2] = 1; }), 100, header},
        {"type 20", &p13.read, mutate(good13, [](Bytes &w) { w[0] = 20; }), 100, header},
        {"TLS 1.3 outer type 22", &p13.read, mutate(good13, [](Bytes &w) { w[0] = 22; }), 100,
         {XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, "TLS 1.3 protected record has an invalid outer type"}},
        {"TLS 1.3 payload of only a tag", &p13.read, tagOnly(16, 16), 100, size13},
        {"TLS 1.3 inner plaintext of 16386", &p13.read,
         tagOnly(16386 + 16, 16386 + 16), 20000, size13},
        {"output one byte short", &p13.read, good13, 40 + 1 - 1, buffer},
        {"flipped tag bit", &p13.read, mutate(good13, flipTag), 100, auth},
        {"flipped ciphertext bit", &p13.read, mutate(good13, [](Bytes &w) { w[5] ^= 0x80; }), 100, auth},
        {"inner plaintext all zero", &p13.read, sealInner(&p13.write, 0, Bytes(12, 0)), 100, noType},
        {"inner type 20", &p13.read, sealInner(&p13.write, 0, Bytes{1, 2, 20, 0, 0}), 100, noType},
        {"inner type 24", &p13.read, sealInner(&p13.write, 0, Bytes{1, 2, 24}), 100, noType},
        {"TLS 1.2 payload below nonce and tag", &p12.read, tagOnly(23, 23), 100, size12},
        {"TLS 1.2 output one byte short", &p12.read, good12, 39, buffer},
        {"TLS 1.2 flipped tag bit", &p12.read, mutate(good12, flipTag), 100, auth},
        {"TLS 1.2 type changed", &p12.read, mutate(good12, [](Bytes &w) { w[0] = 22; }), 100, auth},
        {"TLS 1.2 legacy version 0x0301", &p12.read, mutate(good12, [](Bytes &w) { w[2] = 1; }), 100, header},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each altered record must still parse, which shows that the refusal comes from recordOpen
        // and not from the record parser.
        xtlsrecord r = parsed(c.wire);
        uint64_t sequence = c.key->Sequence;
        Bytes out(20000, 0x3C);
        uint32_t type = 99;
        size_t got = 99;
        EXPECT_FALSE(recordOpen(c.key, &r, out.data(), c.capacity, &type, &got));
        // In this table the code belongs to authentication failures alone. These must carry the
        // crypto library's error as their cause beneath the TLS error.
        if (c.fault.code == XTLS_ERROR_CIPHER) {
            const xerror *cause = tuzErrorCause(tuzGetError());
            ASSERT_NE(cause, nullptr);
            EXPECT_STREQ(tuzErrorDomain(cause), "tuz.crypto");
        }
        expectFault(op, c.fault);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(c.key->Sequence, sequence);
        // A missing inner type can be discovered only after decryption, when the output may
        // already have been written. All other refusals, failed authentication included, must
        // leave the buffer untouched.
        if (std::string(c.fault.message) != noType.message) {
            EXPECT_EQ(out, Bytes(20000, 0x3C)) << "nothing written";
        }
        // The genuine record still opens at the same sequence number.
        if (c.key == &p13.read && c.fault.message == auth.message) {
            xtlsrecord ok = parsed(good13);
            // The successful open consumes a number, so the old value is put back and the next
            // case again starts at sequence 0.
            uint64_t keep = c.key->Sequence;
            ASSERT_TRUE(recordOpen(c.key, &ok, out.data(), out.size(), &type, &got));
            c.key->Sequence = keep;
        }
    }

    uint32_t type;
    size_t got = 5;
    xtlsrecord r = parsed(good13);
    uint8_t out[64];
    const Fault io{XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS protected record input or output is invalid"};
    EXPECT_FALSE(recordOpen(&p13.read, nullptr, out, 64, &type, &got));
    expectFault(op, io);
    // The type pointer is required, because for TLS 1.3 it is the caller's only source for the
    // real content type.
    EXPECT_FALSE(recordOpen(&p13.read, &r, out, 64, nullptr, &got));
    expectFault(op, io);
    // The payload keeps its size but loses its data pointer, which has its own message. The record
    // is parsed again afterwards to restore it.
    r.Payload.Data = nullptr;
    EXPECT_FALSE(recordOpen(&p13.read, &r, out, 64, &type, &got));
    expectFault(op, {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS protected record payload is invalid"});
    RecordKey unset{};
    r = parsed(good13);
    EXPECT_FALSE(recordOpen(&unset, &r, out, 64, &type, &got));
    expectFault(op, {XERR_STATE, XTLS_ERROR_STATE, "TLS record key is not initialized"});
}

TEST(TlsRecordProtection, Tls13PaddingIsStripped)
{
    Pair p(XTLS_AES_256_GCM_SHA384);
    // The type is the last non-zero byte, here 21, and the four zeros after it are padding. The
    // zero before it belongs to the content, so 3 bytes come out; stripping every zero would lose
    // one.
    Bytes wire = sealInner(&p.write, 0, Bytes{'h', 'i', 0, 21, 0, 0, 0, 0});
    xtlsrecord r = parsed(wire);
    uint8_t out[64];
    uint32_t type;
    size_t got;
    ASSERT_TRUE(recordOpen(&p.read, &r, out, sizeof out, &type, &got));
    EXPECT_EQ(type, 21u);
    EXPECT_EQ(Bytes(out, out + got), (Bytes{'h', 'i', 0}));
}

TEST(TlsRecordProtection, KeysSealAndOpenAllocateNothing)
{
    tuzMemStatsEnable(true);
    tuzMemStatsReset();
    {
        // `out` holds three secrets of 48 bytes, the SHA-384 size, at offsets 0, 48 and 96. These
        // vectors allocate inside the measured block while the expected count is 0, so the check
        // is about the library's own allocation calls and not about operator new.
        Bytes secret(48, 3), shared(32, 4), hash(48, 5), out(3 * 48);
        ASSERT_TRUE(tls13HandshakeSchedule(XCRYPTO_HASH_SHA384, {}, view(shared), view(hash), out.data(),
                                           out.data() + 48, out.data() + 96, 48));
        RecordKey write{}, read{};
        // Both keys are derived from the same secret and start at the same sequence, so `read` can
        // open what `write` seals.
        ASSERT_TRUE(tls13RecordKeyDerive(XTLS_AES_256_GCM_SHA384, view(secret), &write));
        ASSERT_TRUE(tls13RecordKeyDerive(XTLS_AES_256_GCM_SHA384, view(secret), &read));
        // A full-size record, 16384 + 22 bytes on the wire, so that a temporary buffer for large
        // input would be noticed as well.
        Bytes plain = pattern(16384, 1), wire(16406);
        size_t written, got;
        uint32_t type;
        ASSERT_TRUE(recordSeal(&write, 23, view(plain), 0, wire.data(), wire.size(), &written));
        xtlsrecord r = parsed(wire);
        ASSERT_TRUE(recordOpen(&read, &r, wire.data() + 5, r.Payload.Size, &type, &got));
        Tls12KeyMaterial km;
        Bytes random(32, 6);
        ASSERT_TRUE(tls12KeyMaterial(XTLS_ECDHE_RSA_AES_256_GCM_SHA384, view(shared), view(hash), view(random),
                                     view(random), &km));
        recordKeyClear(&write);
        recordKeyClear(&read);
    }
    xmemstats stats{};
    // The counters are read before counting is switched off, and after the block has ended, so the
    // clearing of the keys is measured too.
    tuzMemStatsGet(&stats);
    tuzMemStatsEnable(false);
    EXPECT_EQ(stats.MallocCalls + stats.CallocCalls + stats.ReallocCalls, 0u);
}

}  // namespace
