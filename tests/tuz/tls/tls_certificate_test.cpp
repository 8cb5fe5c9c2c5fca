// Certificate messages: Certificate (both versions) with its entry cursor,
// the TLS 1.3 CertificateRequest, certificate_authorities, CertificateStatus,
// CompressedCertificate, the TLS 1.3 CertificateVerify content and the
// scheme-to-key table of the handshake signature checks. Bad input is checked
// for kind, code, message and offset with outputs unchanged byte for byte.
#include <tuz/error.h>
#include <tuz/tls.h>
#include <tuz/tls_codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tls/handshake_signature_internal.h"
#include "tuz/tls/hello_fixtures.h"

namespace {

using namespace hello_fixtures;

constexpr xtlsversion k12 = XTLS_VERSION_1_2, k13 = XTLS_VERSION_1_3;

// These four helpers build wire bytes by hand, apart from the encoder under test. entry12({1, 2})
// gives 00 00 02 01 02.
Bytes entry12(const Bytes &der) { return u24(der.size()) + der; }
// A TLS 1.3 entry carries its 16-bit extension length even when there are no extensions, so
// entry13({1}) gives 00 00 01 01 00 00.
Bytes entry13(const Bytes &der, const Bytes &extensions = {}) { return u24(der.size()) + der + vec16(extensions); }
Bytes body12(const Bytes &entries) { return u24(entries.size()) + entries; }
// The context comes first with a one-byte length, so an empty TLS 1.3 body has 4 bytes, while
// body12({}) has 3.
Bytes body13(const Bytes &context, const Bytes &entries) { return vec8(context) + u24(entries.size()) + entries; }

// A shared buffer for views that must be large but are never read.
const uint8_t *big()
{
    // Allocated on first use and kept until the process ends, so views of it stay valid in every
    // test. The 16 bytes beyond 2^24 keep a view of 16777216 bytes, one over the 24-bit limit,
    // inside the buffer.
    static const std::vector<uint8_t> *buffer = new std::vector<uint8_t>(16777216 + 16, 0x30);
    return buffer->data();
}

// Copies the object representation, padding included, so that two snapshots can be compared byte
// for byte. memcpy demands a trivially copyable T, and the reference avoids a copy whose padding
// might differ.
template <typename T>
Bytes rawOf(const T &value)
{
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

// Fills a record with a pattern, runs a failing call and checks the record
// kept every byte.
template <typename T, typename F>
void expectUntouched(F call, const TlsError &want, const std::string &where)
{
    T out;
    // The pattern goes in before the call and the snapshot is taken from it, so a field that the
    // call merely sets to zero is noticed as well.
    std::memset(static_cast<void *>(&out), 0xA5, sizeof out);
    Bytes before = rawOf(out);
    EXPECT_FALSE(call(&out)) << where;
    EXPECT_EQ(rawOf(out), before) << where;
    // The error is examined last, which works because nothing between the call and this line makes
    // another library call.
    expectTls(want, where);
}

// Takes the cursor by value, so the caller's copy does not move. The end must be DONE. If reading
// stops on an error, the entries read so far are returned and the test is marked as failed.
std::vector<xtlscertificateentry> readAll(xtlscertificatecursor cursor)
{
    std::vector<xtlscertificateentry> out;
    xtlscertificateentry e;
    xtlsitemresult r;
    while ((r = tuzTlsCertificatesRead(&cursor, &e)) == XTLS_ITEM_VALUE)
        out.push_back(e);
    EXPECT_EQ(r, XTLS_ITEM_DONE);
    return out;
}

// ---- Certificate ----

TEST(TlsCertificate, ParseReadSizeEncodeRoundTrip)
{
    // 300 bytes give the length 00 01 2C, so more than the lowest length byte is in use. The
    // issuer is one byte long, the shortest certificate an entry may hold.
    const Bytes leaf = fill(300, 0x30), issuer = {0x30};
    // Extension 5 holds a status body: type 1, a 24-bit length of 2 and two response bytes. The
    // parser is expected to hand these bytes back unchanged.
    const Bytes status = ext(5, {1, 0, 0, 2, 9, 9});
    struct Case {
        xtlsversion version;
        Bytes context;
        std::vector<std::pair<Bytes, Bytes>> entries; // DER, extensions
        // The expected wire bytes, built by the helpers above, serve as parser input and also as
        // the reference for the encoder.
        Bytes body;
    } cases[] = {
        {k13, {7, 7}, {{leaf, status + ext(18, {0, 1})}, {issuer, {}}},
         body13({7, 7}, entry13(leaf, status + ext(18, {0, 1})) + entry13(issuer))},
        {k12, {}, {{leaf, {}}, {issuer, {}}}, body12(entry12(leaf) + entry12(issuer))},
        // An empty chain parses; the session decides whether it will do.
        {k13, {}, {}, body13({}, {})},
        {k12, {}, {}, body12({})},
    };
    for (const Case &c : cases) {
        // Shows at most the first 16 bytes, since a body with the 300-byte leaf would flood the
        // failure output.
        SCOPED_TRACE(toHex(c.body.data(), std::min<size_t>(c.body.size(), 16)));
        xtlscertificatemessage m;
        ASSERT_TRUE(tuzTlsCertificateParse(c.version, view(c.body), &m));
        EXPECT_EQ(m.Version, c.version);
        EXPECT_EQ(bytesOf(m.RequestContext), c.context);
        xtlscertificatecursor cursor;
        ASSERT_TRUE(tuzTlsCertificateEntries(&m, &cursor));
        auto got = readAll(cursor);
        ASSERT_EQ(got.size(), c.entries.size());
        std::vector<xtlscertificateentry> in;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(bytesOf(got[i].Data), c.entries[i].first);
            EXPECT_EQ(bytesOf(got[i].Extensions), c.entries[i].second);
            // The encoder input is built from the case and not from the parsed entries, so a
            // parser fault cannot hide an encoder fault. The views point into c.entries, which
            // outlives this vector.
            in.push_back({view(c.entries[i].first), view(c.entries[i].second)});
        }
        ASSERT_EQ(tuzTlsCertificateSize(c.version, view(c.context), in.data(), in.size()), c.body.size());
        // Three spare bytes show that a larger buffer is accepted and that the encoder leaves the
        // last byte beyond the message alone.
        Bytes out(c.body.size() + 3, 0xEE);
        ASSERT_TRUE(tuzTlsCertificateEncode(c.version, view(c.context), in.data(), in.size(), out.data(), out.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.body.size()), c.body);
        EXPECT_EQ(out.back(), 0xEE);
    }
    // The empty messages on the wire: 8 bytes in TLS 1.3, 7 in TLS 1.2.
    EXPECT_EQ(tuzTlsHandshakeSize(tuzTlsCertificateSize(k13, {}, nullptr, 0)), 8u);
    EXPECT_EQ(tuzTlsHandshakeSize(tuzTlsCertificateSize(k12, {}, nullptr, 0)), 7u);
}

// Each row breaks one rule and names the offset where the parser must report it. Offsets count
// from the start of the body, and -1 stands for faults that have no position.
TEST(TlsCertificate, ParseRefusesMalformedBodies)
{
    const cstr op = "parse-certificate-message";
    const xerrkind P = XERR_PROTOCOL;
    const int32_t C = XTLS_ERROR_CERTIFICATE, E = XTLS_ERROR_EXTENSION;
    // For the repeated extension the body head takes 4 bytes and the first entry 6. The second
    // entry then has 3 + 2 bytes of certificate, 2 of extension length and a first extension of 4,
    // which puts the repeated one at 4 + 6 + 5 + 2 + 4 = 21.
    struct Case {
        xtlsversion version;
        Bytes body;
        // In the last row the TLS 1.2 reader stands at offset 9 with 00 04 00 05 00 00 left. It
        // takes 00 04 00 as a certificate length of 1024, which the three remaining bytes cannot
        // satisfy.
        TlsError fault;
    } cases[] = {
        {0x0302, body12({}), {XERR_VALUE, XTLS_ERROR_VERSION, op, "TLS message version is not supported", -1}},
        {k13, {}, {P, C, op, "TLS 1.3 Certificate request context is truncated", 0}},
        {k13, {5, 1, 2}, {P, C, op, "TLS 1.3 Certificate request context is truncated", 1}},
        {k13, {1, 9, 0, 0}, {P, C, op, "TLS Certificate list length is truncated", 2}},
        {k12, {0, 0}, {P, C, op, "TLS Certificate list length is truncated", 0}},
        {k12, u24(9) + entry12({1, 2}), {P, C, op, "TLS Certificate list length is inconsistent", 0}},
        {k13, vec8({4}) + u24(1) + entry13({1}), {P, C, op, "TLS Certificate list length is inconsistent", 2}},
        // An empty certificate, a truncated one, a truncated length.
        {k13, body13({}, u24(0) + vec16({})), {P, C, op, "TLS Certificate entry is empty or truncated", 4}},
        {k12, body12(entry12({1, 2}) + u24(10) + fill(5, 1)), {P, C, op, "TLS Certificate entry is empty or truncated", 8}},
        {k12, body12({0, 0}), {P, C, op, "TLS Certificate entry length is truncated", 3}},
        // TLS 1.3 entry extensions: missing, running past the end, malformed.
        {k13, body13({}, u24(2) + Bytes{1, 2}), {P, C, op, "TLS 1.3 Certificate entry extensions are truncated", 9}},
        {k13, body13({}, u24(2) + Bytes{1, 2, 0, 5, 1}),
         {P, C, op, "TLS 1.3 Certificate entry extensions are truncated", 9}},
        {k13, body13({}, entry13({1}) + entry13({1, 2}, ext(5, {}) + ext(5, {}))),
         {P, E, op, "TLS extension type appears more than once", 21}},
        {k13, body13({}, entry13({1, 2}, {0, 5, 0})), {P, E, op, "TLS extension vector contains a truncated item", 11}},
        // TLS 1.3 shaped entries are no TLS 1.2 entries: the extension bytes
        // read as a truncated next entry.
        {k12, body12(entry13({1, 2, 3}, {})), {P, C, op, "TLS Certificate entry length is truncated", 9}},
        {k12, body12(entry13({1, 2, 3}, ext(5, {}))),
         {P, C, op, "TLS Certificate entry is empty or truncated", 9}},
    };
    for (const Case &c : cases) {
        std::string where = toHex(c.body.data(), c.body.size());
        expectUntouched<xtlscertificatemessage>(
            [&](xtlscertificatemessage *m) { return tuzTlsCertificateParse(c.version, view(c.body), m); }, c.fault,
            where);
    }
    // From here on the arguments themselves are at fault. A null output and a null pointer with a
    // non-zero size count as caller errors and carry no offset.
    xtlscertificatemessage m;
    EXPECT_FALSE(tuzTlsCertificateParse(k12, view(body12({})), nullptr));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS Certificate input or output is invalid", -1});
    EXPECT_FALSE(tuzTlsCertificateParse(k12, {nullptr, 3}, &m));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS Certificate input or output is invalid", -1});
    // 16777216 is one more than a 24-bit length can express. The kind is still PROTOCOL, as for
    // other faults in received data.
    EXPECT_FALSE(tuzTlsCertificateParse(k13, {big(), 16777216}, &m));
    expectTls({P, XTLS_ERROR_LIMIT, op, "TLS Certificate body exceeds the 24-bit wire limit", -1});

    for (xtlsversion v : {k12, k13}) {
        // Both bodies hold two entries, and the TLS 1.3 one also has a context and extensions, so
        // the sweep reaches every kind of length field in the format.
        Bytes valid = v == k13 ? body13({1}, entry13({1, 2}, ext(5, {}) + ext(18, {3})) + entry13({4}))
                               : body12(entry12({1, 2}) + entry12({4, 5, 6}));
        size_t failures = sweepUntouched<xtlscertificatemessage>(
            valid, [v](xbytesview b, xtlscertificatemessage *out) { return tuzTlsCertificateParse(v, b, out); });
        // Asks for more refusals than the body has bytes, so a sweep that hardly ever meets a
        // refusal cannot pass unnoticed.
        EXPECT_GT(failures, valid.size());
    }
}

// A message or cursor can be filled in by hand instead of by the parser, so both functions have to
// check their input again. This test feeds them such records directly.
TEST(TlsCertificate, CursorChecksItsMessageAndReportsListOffsets)
{
    const cstr op = "init-certificate-entries";
    // Needs a name because the table below keeps a view of it.
    const Bytes ctx = {1};
    struct Case {
        xtlscertificatemessage message;
        TlsError fault;
    } cases[] = {
        {{k12, view(ctx), {}}, {XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, op, "TLS 1.2 Certificate cannot carry a request context", -1}},
        {{k13, {big(), 256}, {}}, {XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, op, "TLS Certificate message fields exceed their wire limits", -1}},
        {{k13, {}, {big(), 16777216}}, {XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, op, "TLS Certificate message fields exceed their wire limits", -1}},
        {{0x0305, {}, {}}, {XERR_VALUE, XTLS_ERROR_VERSION, op, "TLS message version is not supported", -1}},
        {{k13, {nullptr, 1}, {}}, {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS Certificate message or cursor is invalid", -1}},
    };
    for (const Case &c : cases)
        expectUntouched<xtlscertificatecursor>(
            [&](xtlscertificatecursor *cur) { return tuzTlsCertificateEntries(&c.message, cur); }, c.fault,
            c.fault.message);

    // Reading stops at the faulty entry, reported at its offset in the list;
    // the cursor and the output stay where they were.
    const Bytes list = entry12({1, 2}) + u24(4) + Bytes{3};
    // The cursor is built by hand because tuzTlsCertificateParse would refuse this list. The first
    // entry takes 3 + 2 bytes, so the faulty one starts at list offset 5. It claims 4 bytes and
    // has 1.
    xtlscertificatecursor cursor{k12, view(list), 0};
    xtlscertificateentry e;
    ASSERT_EQ(tuzTlsCertificatesRead(&cursor, &e), XTLS_ITEM_VALUE);
    // Copied after the good read, so the comparison below shows that the failed read did not move
    // the cursor from the start of the second entry.
    const xtlscertificatecursor at = cursor;
    // Overwrites the entry from the successful read, so that a partial write by the next call
    // would show.
    std::memset(&e, 0xA5, sizeof e);
    const Bytes before = rawOf(e);
    EXPECT_EQ(tuzTlsCertificatesRead(&cursor, &e), XTLS_ITEM_ERROR);
    expectTls({XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, "read-certificates", "TLS Certificate entry is empty or truncated", 5});
    EXPECT_EQ(rawOf(e), before);
    EXPECT_EQ(cursor.Offset, at.Offset);

    xtlscertificatecursor huge{k12, {big(), 16777216}, 0};
    EXPECT_EQ(tuzTlsCertificatesRead(&huge, &e), XTLS_ITEM_ERROR);
    expectTls({XERR_PROTOCOL, XTLS_ERROR_LIMIT, "read-certificates", "TLS Certificate list exceeds the 24-bit wire limit", -1});
    // Gives 0x0305, a value next to the TLS 1.3 version. The list itself is well formed as far as
    // its first entry, so the version alone causes the refusal.
    xtlscertificatecursor badVersion{0x0304 + 1, view(list), 0};
    EXPECT_EQ(tuzTlsCertificatesRead(&badVersion, &e), XTLS_ITEM_ERROR);
    expectTls({XERR_VALUE, XTLS_ERROR_VERSION, "read-certificates", "TLS message version is not supported", -1});
    // One position beyond the end. An offset equal to the list size is the normal state after the
    // last entry, so the first invalid offset is size + 1.
    xtlscertificatecursor past{k12, view(list), list.size() + 1};
    // The cast gives both list elements the same pointer type, which the braced list needs for
    // deduction.
    for (auto *c : {&past, static_cast<xtlscertificatecursor *>(nullptr)}) {
        EXPECT_EQ(tuzTlsCertificatesRead(c, &e), XTLS_ITEM_ERROR);
        expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "read-certificates", "TLS Certificate cursor or output is invalid", -1});
    }
}

// Runs the same bad input through the size function and the encoder. Both must give the same kind,
// code and message and differ in the operation name alone.
TEST(TlsCertificate, SizeAndEncodeRefuseUnencodableInput)
{
    const cstr sop = "size-certificate-message", wop = "write-certificate-message";
    const Bytes der = {0x30, 0x00}, dup = ext(5, {}) + ext(5, {});
    // One byte more than a 16-bit length can express.
    const Bytes bigExt(65536, 0);
    const xerrkind V = XERR_VALUE;
    const int32_t C = XTLS_ERROR_CERTIFICATE;
    struct Case {
        xtlsversion version;
        xbytesview context;
        std::vector<xtlscertificateentry> entries;
        // A flag of its own, because the case has to combine a null array with a count of 1, which
        // an empty vector with its size of 0 could not express.
        bool nullEntries;
        // The row with 4194304 has one real entry, so the count must be refused before the array
        // is walked. At 4 bytes for the smallest TLS 1.2 entry, that many would already need
        // 16777216 bytes.
        size_t count; // used when non-zero, else entries.size()
        xerrkind kind;
        int32_t code;
        // In the row with two large entries each certificate fits its own 24-bit length, but 2 *
        // (3 + 8388608) = 16777222 does not fit the list. In the last row the list takes 3 +
        // 16777210 + 2 = 16777215, the limit itself, and the context and length fields lie on top
        // of that.
        cstr message;
    } cases[] = {
        {k13, {nullptr, 2}, {}, false, 0, V, XTLS_ERROR_ARGUMENT, "TLS Certificate entries or request context are invalid"},
        {k13, {}, {}, true, 1, V, XTLS_ERROR_ARGUMENT, "TLS Certificate entries or request context are invalid"},
        {k13, {}, {{view(der), {}}}, false, 4194304, V, XTLS_ERROR_ARGUMENT,
         "TLS Certificate entries or request context are invalid"},
        {0x0302, {}, {{view(der), {}}}, false, 0, V, XTLS_ERROR_VERSION, "TLS message version is not supported"},
        {k12, view(der), {{view(der), {}}}, false, 0, V, C, "TLS Certificate request context is not encodable"},
        {k13, {big(), 256}, {{view(der), {}}}, false, 0, V, C, "TLS Certificate request context is not encodable"},
        {k13, {}, {{view(der), {}}, {{}, {}}}, false, 0, V, C, "TLS Certificate entry is not encodable"},
        {k12, {}, {{{nullptr, 4}, {}}}, false, 0, V, C, "TLS Certificate entry is not encodable"},
        {k12, {}, {{{big(), 16777216}, {}}}, false, 0, V, C, "TLS Certificate entry is not encodable"},
        {k13, {}, {{view(der), view(bigExt)}}, false, 0, V, C, "TLS Certificate entry is not encodable"},
        {k13, {}, {{view(der), view(dup)}}, false, 0, V, C, "TLS Certificate entry is not encodable"},
        {k12, {}, {{view(der), view(dup)}}, false, 0, V, C, "TLS 1.2 Certificate entry cannot carry extensions"},
        {k12, {}, {{{big(), 8388608}, {}}, {{big(), 8388608}, {}}}, false, 0, V, C,
         "TLS Certificate list exceeds the 24-bit wire limit"},
        // The list fits exactly; the context pushes the body over.
        {k13, {big(), 255}, {{{big(), 16777215 - 5}, {}}}, false, 0, V, C,
         "TLS Certificate body exceeds the 24-bit wire limit"},
    };
    for (const Case &c : cases) {
        size_t count = c.count ? c.count : c.entries.size();
        const xtlscertificateentry *entries = c.nullEntries ? nullptr : c.entries.data();
        // Zero can serve as the failure value because even a message without entries has a size of
        // at least 3.
        EXPECT_EQ(tuzTlsCertificateSize(c.version, c.context, entries, count), 0u) << c.message;
        expectTls({c.kind, c.code, sop, c.message, -1}, c.message);
        // The output is large enough for a small message and filled with a pattern, so a refusal
        // that comes after some bytes were written would be noticed.
        Bytes out(64, 0xA5);
        EXPECT_FALSE(tuzTlsCertificateEncode(c.version, c.context, entries, count, out.data(), out.size()));
        EXPECT_EQ(out, Bytes(64, 0xA5)) << c.message;
        // Finds the TLS 1.3 row with the repeated extension by the address of its data. The TLS
        // 1.2 row uses the same bytes but is refused because it has extensions at all, so no such
        // cause is expected there.
        if (c.entries.size() == 1 && c.entries[0].Extensions.Data == dup.data() && c.version == k13) {
            // The extension cursor's fault is kept as the cause.
            const xerror *cause = tuzErrorCause(tuzGetError());
            ASSERT_NE(cause, nullptr);
            EXPECT_STREQ(tuzErrorMessage(cause), "TLS extension type appears more than once");
        }
        expectTls({c.kind, c.code, wop, c.message, -1}, c.message);
    }

    // The output: null, short, or overlapping any input.
    std::vector<uint8_t> buffer(256, 0xA5);
    const Bytes ext18 = ext(18, {1});
    xtlscertificateentry good[] = {{view(der), view(ext18)}};
    size_t size = tuzTlsCertificateSize(k13, {}, good, 1);
    // Context length and list length take 4 bytes, then come 3 for the certificate length, 2 for
    // the certificate, 2 for the extension length and 5 for the extension, 16 in all.
    ASSERT_EQ(size, 4u + 3 + 2 + 2 + ext18.size());
    EXPECT_FALSE(tuzTlsCertificateEncode(k13, {}, good, 1, nullptr, 100));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS Certificate output is invalid", -1});
    // One byte short is a RANGE error and not an ARGUMENT error, so a caller can tell a small
    // buffer from an invalid one. The pattern check below covers both refusals.
    EXPECT_FALSE(tuzTlsCertificateEncode(k13, {}, good, 1, buffer.data(), size - 1));
    expectTls({XERR_RANGE, C, wop, "TLS Certificate output buffer is too small", -1});
    EXPECT_EQ(buffer, std::vector<uint8_t>(256, 0xA5));

    // Starts in the middle of the buffer, so the comparison of the whole buffer also catches
    // writes before or after the output.
    uint8_t *out = buffer.data() + 64;
    xtlscertificateentry inside[] = {{{out + 9, 2}, {}}}; // 11 bytes to write: overlaps its last two
    // Places the entry array itself inside the output, not just the bytes it points to. The
    // distance of 64 + 8 is a multiple of 8, which keeps the pointers in the array aligned.
    auto *array = reinterpret_cast<xtlscertificateentry *>(out + 8);
    // The rows put a different input into the output in turn: the context, a certificate and the
    // entry array. The encoder would overwrite each of them while still reading it.
    struct Overlap {
        xbytesview context;
        const xtlscertificateentry *entries;
    } overlaps[] = {
        {{out + size - 1, 1}, good},
        {{}, inside},
        {{}, array},
    };
    std::memcpy(static_cast<void *>(array), good, sizeof good);
    // The snapshot has to follow the memcpy above, or the array placed in the buffer would itself
    // count as a change.
    const std::vector<uint8_t> before = buffer;
    for (const Overlap &o : overlaps) {
        EXPECT_FALSE(tuzTlsCertificateEncode(k13, o.context, o.entries, 1, out, 64));
        expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS Certificate input overlaps its output", -1});
        EXPECT_EQ(buffer, before);
    }
}

// ---- TLS 1.3 CertificateRequest and certificate_authorities ----

const Bytes kSigAlgs = vec16(u16(0x0403) + u16(0x0804));
// The second name is an empty DER sequence, two bytes long. With their 16-bit prefixes the names
// take 7 and 4 bytes.
const Bytes kNameA = {0x30, 0x03, 0x31, 0x01, 0x41}, kNameB = {0x30, 0x00};
// Returns the whole vector with its outer length, 2 + 7 + 4 = 13 bytes. This is also the complete
// body of extension 47 in the requests below.
Bytes authorities() { return vec16(vec16(kNameA) + vec16(kNameB)); }

// Parses a request, checks what the parser picked out of its extensions and then rebuilds the same
// bytes from the context and the raw extension block.
TEST(TlsCertificateRequest13, ParseSizeEncodeRoundTrip)
{
    const Bytes certSigs = vec16(u16(0x0807));
    struct Case {
        Bytes context, extensions;
        // The two signature sizes count the scheme bytes without the list length, so two schemes
        // give 4. The authority size includes the outer length and is 13 here, as it is the form
        // tuzTlsAuthorities takes.
        size_t signatures, certificateSignatures, authorityData;
    } cases[] = {
        {{}, ext(13, kSigAlgs) + ext(47, authorities()) + ext(50, certSigs) + ext(0x1234, {1}), 4, 2,
         authorities().size()},
        // No certificate_authorities: accepted, with empty authority data.
        {{1, 2, 3}, ext(13, kSigAlgs), 4, 0, 0},
    };
    for (const Case &c : cases) {
        Bytes body = vec8(c.context) + vec16(c.extensions);
        xtls13certificaterequest r;
        ASSERT_TRUE(tuzTls13CertificateRequestParse(view(body), &r));
        EXPECT_EQ(bytesOf(r.RequestContext), c.context);
        // The extension block is returned whole, so the extension 0x1234, for which the record
        // shows no field of its own, is still there for the caller.
        EXPECT_EQ(bytesOf(r.Extensions), c.extensions);
        EXPECT_EQ(r.Signatures.Data.Size, c.signatures);
        EXPECT_EQ(r.CertificateSignatures.Data.Size, c.certificateSignatures);
        EXPECT_EQ(r.AuthorityData.Size, c.authorityData);
        ASSERT_EQ(tuzTls13CertificateRequestSize(view(c.context), view(c.extensions)), body.size());
        Bytes out(body.size());
        ASSERT_TRUE(tuzTls13CertificateRequestEncode(view(c.context), view(c.extensions), out.data(), out.size()));
        EXPECT_EQ(out, body);
    }
}

// Covers the parser first, then the size function and then the encoder. The parser reports
// PROTOCOL for received bytes, while the size function reports the same extension faults as VALUE.
TEST(TlsCertificateRequest13, RefusesMalformedOrIncompleteRequests)
{
    const cstr op = "parse-tls13-certificate-request";
    const xerrkind P = XERR_PROTOCOL;
    const int32_t C = XTLS_ERROR_CERTIFICATE, E = XTLS_ERROR_EXTENSION;
    // Offsets have two bases. Faults in the outer fields count from the body, so {2, 1, 2} fails
    // at 3. Faults in an extension count from the start of the extension block:
    // signature_algorithms takes 4 + 6 = 10 bytes, so a fault in the next one is reported at 10.
    struct Case {
        Bytes body;
        // The first two rows are shorter than 3 bytes, the least a request can have with its
        // context length and extension length, and are refused before any field is read. {5, 0, 0}
        // passes that test and fails on the context.
        TlsError fault;
    } cases[] = {
        {{}, {P, C, op, "TLS 1.3 CertificateRequest is truncated or too long", 0}},
        {{0, 0}, {P, C, op, "TLS 1.3 CertificateRequest is truncated or too long", 0}},
        {{5, 0, 0}, {P, E, op, "TLS 1.3 certificate request context is truncated", 0}},
        {{2, 1, 2}, {P, E, op, "TLS 1.3 CertificateRequest extension length is truncated", 3}},
        {{0, 0, 5}, {P, E, op, "TLS 1.3 CertificateRequest extension length is inconsistent", 1}},
        {vec8({}) + vec16(ext(47, authorities())), {P, E, op, "TLS 1.3 CertificateRequest lacks signature_algorithms", -1}},
        {vec8({}) + vec16(ext(13, kSigAlgs) + ext(47, {0, 0})),
         {P, C, op, "TLS 1.3 certificate-authority list cannot be empty", 10}},
        {vec8({}) + vec16(ext(13, kSigAlgs) + ext(47, vec16(u16(0)))),
         {P, C, op, "TLS certificate-authority name is empty or truncated", 10}},
        {vec8({}) + vec16(ext(13, kSigAlgs) + ext(50, {0, 3, 8, 7, 1})),
         {P, E, op, "TLS identifier list must contain complete 16-bit values", 10}},
        {vec8({}) + vec16(ext(13, kSigAlgs) + ext(13, kSigAlgs)), {P, E, op, "TLS extension type appears more than once", 10}},
    };
    for (const Case &c : cases)
        expectUntouched<xtls13certificaterequest>(
            [&](xtls13certificaterequest *r) { return tuzTls13CertificateRequestParse(view(c.body), r); }, c.fault,
            toHex(c.body.data(), c.body.size()));
    sweepUntouched<xtls13certificaterequest>(vec8({9}) + vec16(ext(13, kSigAlgs) + ext(47, authorities())),
                                             tuzTls13CertificateRequestParse);

    // The caller's fields get the same checks as VALUE faults.
    const cstr sop = "size-tls13-certificate-request";
    // The rows store views, so bytes without a named owner go through held. A plain temporary
    // would be gone before the loop runs.
    struct SizeCase {
        xbytesview context, extensions;
        TlsError fault;
    } sizes[] = {
        {{nullptr, 1}, {}, {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, sop, "TLS 1.3 CertificateRequest fields are invalid", -1}},
        {{big(), 256}, {}, {XERR_VALUE, XTLS_ERROR_LIMIT, sop, "TLS 1.3 CertificateRequest field exceeds its wire limit", -1}},
        {{}, {big(), 65536}, {XERR_VALUE, XTLS_ERROR_LIMIT, sop, "TLS 1.3 CertificateRequest field exceeds its wire limit", -1}},
        {{}, held(ext(47, authorities())), {XERR_VALUE, E, sop, "TLS 1.3 CertificateRequest lacks signature_algorithms", -1}},
        {{}, held(ext(13, kSigAlgs) + ext(13, kSigAlgs)), {XERR_VALUE, E, sop, "TLS extension type appears more than once", 10}},
        {{}, held(ext(13, {0, 1, 4})), {XERR_VALUE, E, sop, "TLS identifier list is empty or truncated", 0}},
    };
    for (const SizeCase &c : sizes) {
        // As with the Certificate size, 0 means failure, because a valid request needs at least
        // its two length fields.
        EXPECT_EQ(tuzTls13CertificateRequestSize(c.context, c.extensions), 0u);
        expectTls(c.fault, c.fault.message);
    }

    const cstr wop = "write-tls13-certificate-request";
    Bytes extensions = ext(13, kSigAlgs);
    Bytes buffer(64, 0xA5);
    EXPECT_FALSE(tuzTls13CertificateRequestEncode({}, view(extensions), nullptr, 64));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS 1.3 CertificateRequest output is invalid", -1});
    // The body needs 1 + 2 + 10 = 13 bytes and gets 12.
    EXPECT_FALSE(tuzTls13CertificateRequestEncode({}, view(extensions), buffer.data(), extensions.size() + 2));
    expectTls({XERR_RANGE, C, wop, "TLS 1.3 CertificateRequest output buffer is too small", -1});
    std::memcpy(buffer.data() + 20, extensions.data(), extensions.size());
    const Bytes before = buffer;
    // The output would cover buffer bytes 10 to 22 and the extensions lie at 20 to 29, so three
    // bytes are shared. The 40 bytes of capacity rule out a small buffer as the reason for the
    // refusal.
    EXPECT_FALSE(tuzTls13CertificateRequestEncode({}, {buffer.data() + 20, extensions.size()}, buffer.data() + 10, 40));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS 1.3 CertificateRequest input overlaps its output", -1});
    EXPECT_EQ(buffer, before);
}

// Follows one vector through cursor, reader, size function and encoder, and then the faults of
// each. The cursor function checks the whole vector at once, so a bad name is refused there and
// not during reading.
TEST(TlsAuthorities, ParseReadSizeEncode)
{
    const Bytes data = authorities();
    xtlsauthoritycursor cursor;
    ASSERT_TRUE(tuzTlsAuthorities(view(data), &cursor));
    xbytesview name;
    ASSERT_EQ(tuzTlsAuthoritiesRead(&cursor, &name), XTLS_ITEM_VALUE);
    EXPECT_EQ(bytesOf(name), kNameA);
    ASSERT_EQ(tuzTlsAuthoritiesRead(&cursor, &name), XTLS_ITEM_VALUE);
    EXPECT_EQ(bytesOf(name), kNameB);
    EXPECT_EQ(tuzTlsAuthoritiesRead(&cursor, &name), XTLS_ITEM_DONE);

    const xbytesview names[] = {view(kNameA), view(kNameB)};
    ASSERT_EQ(tuzTlsAuthoritiesSize(names, 2), data.size());
    Bytes out(data.size());
    ASSERT_TRUE(tuzTlsAuthoritiesEncode(names, 2, out.data(), out.size()));
    EXPECT_EQ(out, data);
    // The empty list is a valid vector here (only TLS 1.3 requests refuse it).
    EXPECT_EQ(tuzTlsAuthoritiesSize(nullptr, 0), 2u);
    ASSERT_TRUE(tuzTlsAuthorities(held({0, 0}), &cursor));
    EXPECT_EQ(tuzTlsAuthoritiesRead(&cursor, &name), XTLS_ITEM_DONE);

    const cstr pop = "parse-certificate-authorities";
    // Offsets of names count from behind the outer length. After the first name of 2 + 5 bytes a
    // single byte is left, reported at 7 and not at 9.
    struct Case {
        Bytes data;
        TlsError fault;
    } cases[] = {
        {{0}, {XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, pop, "TLS certificate-authority vector is truncated or too long", 0}},
        {{0, 3, 0, 1}, {XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, pop, "TLS certificate-authority vector length is inconsistent", 0}},
        {vec16(vec16(kNameA) + Bytes{0}), {XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, pop, "TLS certificate-authority name length is truncated", 7}},
        {vec16(vec16({})), {XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, pop, "TLS certificate-authority name is empty or truncated", 0}},
    };
    for (const Case &c : cases)
        expectUntouched<xtlsauthoritycursor>([&](xtlsauthoritycursor *cur) { return tuzTlsAuthorities(view(c.data), cur); },
                                             c.fault, c.fault.message);
    EXPECT_FALSE(tuzTlsAuthorities(view(data), nullptr));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, pop, "TLS certificate-authority cursor is invalid", -1});
    EXPECT_FALSE(tuzTlsAuthorities({nullptr, 4}, &cursor));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, pop, "TLS certificate-authority vector is invalid", -1});
    EXPECT_EQ(tuzTlsAuthoritiesRead(&cursor, nullptr), XTLS_ITEM_ERROR);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "read-certificate-authorities",
               "TLS certificate-authority cursor or output is invalid", -1});

    const cstr sop = "size-certificate-authorities", wop = "write-certificate-authorities";
    // Three ways a single name can be wrong: empty, null with a size, and one byte over the 16-bit
    // limit.
    const xbytesview empty[] = {{}}, invalid[] = {{nullptr, 3}}, tooLong[] = {{big(), 65536}};
    std::vector<xbytesview> many(2, xbytesview{big(), 32766}); // 2 * (2 + 32766) = 65536
    // A name takes at least 2 + 1 bytes, so 65535 / 3 = 21845 is the largest count that could fit.
    // The row with 21846 passes an array of two names, so the count must be refused before the
    // array is read.
    struct SizeCase {
        const xbytesview *names;
        size_t count;
        TlsError fault;
    } sizes[] = {
        {nullptr, 1, {XERR_VALUE, XTLS_ERROR_ARGUMENT, sop, "TLS certificate-authority name array is invalid", -1}},
        {names, 21846, {XERR_VALUE, XTLS_ERROR_ARGUMENT, sop, "TLS certificate-authority name array is invalid", -1}},
        {empty, 1, {XERR_VALUE, XTLS_ERROR_CERTIFICATE, sop, "TLS certificate-authority name is empty, invalid or too long", -1}},
        {invalid, 1, {XERR_VALUE, XTLS_ERROR_CERTIFICATE, sop, "TLS certificate-authority name is empty, invalid or too long", -1}},
        {tooLong, 1, {XERR_VALUE, XTLS_ERROR_CERTIFICATE, sop, "TLS certificate-authority name is empty, invalid or too long", -1}},
        {many.data(), 2, {XERR_VALUE, XTLS_ERROR_CERTIFICATE, sop, "TLS certificate-authority vector exceeds its 16-bit limit", -1}},
    };
    for (const SizeCase &c : sizes) {
        EXPECT_EQ(tuzTlsAuthoritiesSize(c.names, c.count), 0u);
        expectTls(c.fault, c.fault.message);
    }
    // 2 + 32766 + 2 + 32765 = 65535. The size function adds the outer length, which gives 65537.
    // Both names point at the same bytes, which does not matter for a size.
    many[1].Size = 32765; // exactly 65535 after the prefixes: the largest vector
    EXPECT_EQ(tuzTlsAuthoritiesSize(many.data(), 2), 65537u);

    Bytes buffer(64, 0xA5);
    EXPECT_FALSE(tuzTlsAuthoritiesEncode(names, 2, nullptr, 64));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS certificate-authority output is invalid", -1});
    // The vector needs 13 bytes and gets 12.
    EXPECT_FALSE(tuzTlsAuthoritiesEncode(names, 2, buffer.data(), data.size() - 1));
    expectTls({XERR_RANGE, XTLS_ERROR_CERTIFICATE, wop, "TLS certificate-authority output buffer is too small", -1});
    std::memcpy(buffer.data() + 40, kNameA.data(), kNameA.size());
    const xbytesview inside[] = {view(kNameB), {buffer.data() + 40, kNameA.size()}};
    const Bytes before = buffer;
    // The encoder would write 13 bytes at 30 to 42, and the second name lies at 40 to 44. The
    // first name is outside the buffer, so the check has to look beyond the first element.
    EXPECT_FALSE(tuzTlsAuthoritiesEncode(inside, 2, buffer.data() + 30, 34));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS certificate-authority input overlaps its output", -1});
    EXPECT_EQ(buffer, before);
}

// ---- CertificateStatus and CompressedCertificate ----

TEST(TlsCertificateStatus, ParseSizeEncode)
{
    const Bytes ocsp = {0x30, 0x03, 0x0A, 0x01, 0x00};
    const Bytes body = u8(1) + u24(ocsp.size()) + ocsp;
    xtlscertificatestatusmessage s;
    ASSERT_TRUE(tuzTlsCertificateStatusParse(view(body), &s));
    EXPECT_EQ(s.Type, XTLS_CERTIFICATE_STATUS_OCSP);
    EXPECT_EQ(bytesOf(s.Response), ocsp);
    ASSERT_EQ(tuzTlsCertificateStatusSize(&s), body.size());
    // The response may sit anywhere in the output: it is moved first.
    Bytes buffer = ocsp + Bytes(4, 0);
    // The response starts at offset 0 and has to end up at offset 4, behind type and length.
    // Writing those four bytes first would destroy most of it.
    xtlscertificatestatusmessage inPlace{1, {buffer.data(), ocsp.size()}};
    ASSERT_TRUE(tuzTlsCertificateStatusEncode(&inPlace, buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, body);

    const cstr op = "parse-certificate-status";
    const int32_t C = XTLS_ERROR_CERTIFICATE;
    // {1, 0, 0, 0} has a complete header and no response, so it fails at 4, where the response
    // would begin. A length that disagrees with the remaining bytes is reported at 1, where the
    // length field starts.
    struct Case {
        Bytes body;
        TlsError fault;
    } cases[] = {
        {{1, 0, 0, 0}, {XERR_PROTOCOL, C, op, "TLS CertificateStatus response is empty or truncated", 4}},
        {{}, {XERR_PROTOCOL, C, op, "TLS CertificateStatus response is empty or truncated", 0}},
        {u8(1) + u24(2) + ocsp, {XERR_PROTOCOL, C, op, "TLS CertificateStatus response length is inconsistent", 1}},
        {u8(2) + u24(ocsp.size()) + ocsp, {XERR_PROTOCOL, C, op, "TLS CertificateStatus type or response is invalid", -1}},
    };
    for (const Case &c : cases)
        expectUntouched<xtlscertificatestatusmessage>(
            [&](xtlscertificatestatusmessage *out) { return tuzTlsCertificateStatusParse(view(c.body), out); }, c.fault,
            c.fault.message);
    sweepUntouched<xtlscertificatestatusmessage>(body, tuzTlsCertificateStatusParse);

    // With the 4 header bytes a response of 16777212 makes 16777216, one over the 24-bit limit.
    // The other two records have an unsupported type and no response.
    xtlscertificatestatusmessage bad{2, view(ocsp)}, tooLong{1, {big(), 16777212}}, empty{1, {}};
    for (auto *m : {&bad, &tooLong, &empty}) {
        EXPECT_EQ(tuzTlsCertificateStatusSize(m), 0u);
        expectTls({XERR_VALUE, C, "size-certificate-status", "TLS CertificateStatus type or response is invalid", -1});
    }
    // A null record is a caller error with its own code, unlike a record whose content cannot be
    // encoded.
    EXPECT_EQ(tuzTlsCertificateStatusSize(nullptr), 0u);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "size-certificate-status", "TLS CertificateStatus fields are invalid", -1});
    // One byte less than needed. The encoder must refuse before it writes, as the pattern check
    // after the call shows.
    Bytes out(body.size() - 1, 0xA5);
    EXPECT_FALSE(tuzTlsCertificateStatusEncode(&s, out.data(), out.size()));
    expectTls({XERR_RANGE, C, "write-certificate-status", "TLS CertificateStatus output buffer is too small", -1});
    EXPECT_EQ(out, Bytes(body.size() - 1, 0xA5));
    EXPECT_FALSE(tuzTlsCertificateStatusEncode(&s, nullptr, 100));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-certificate-status", "TLS CertificateStatus output is invalid", -1});
}

TEST(TlsCompressedCertificate, ParseSizeEncode)
{
    // The shortest body: algorithm, length and a one-byte Data.
    const Bytes body = u16(XTLS_CERTIFICATE_COMPRESSION_ZSTD) + u24(700) + Bytes{0x28};
    xtlscompressedcertificate c;
    ASSERT_TRUE(tuzTlsCompressedCertificateParse(view(body), &c));
    EXPECT_EQ(c.Algorithm, XTLS_CERTIFICATE_COMPRESSION_ZSTD);
    EXPECT_EQ(c.UncompressedSize, 700u);
    EXPECT_EQ(bytesOf(c.Data), Bytes{0x28});
    ASSERT_EQ(tuzTlsCompressedCertificateSize(&c), 6u);
    Bytes buffer = {0x28, 0, 0, 0, 0, 0};
    // The data lies at the very start of the output, where the algorithm goes, so the encoder has
    // to move it before writing the fields in front.
    xtlscompressedcertificate inPlace{XTLS_CERTIFICATE_COMPRESSION_ZSTD, 700, {buffer.data(), 1}};
    ASSERT_TRUE(tuzTlsCompressedCertificateEncode(&inPlace, buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, body);

    const cstr op = "parse-compressed-certificate";
    const int32_t C = XTLS_ERROR_CERTIFICATE;
    struct Case {
        Bytes body;
        TlsError fault;
    } cases[] = {
        {Bytes(body.begin(), body.end() - 1), {XERR_PROTOCOL, C, op, "TLS CompressedCertificate body is empty, truncated or too long", 0}},
        {{}, {XERR_PROTOCOL, C, op, "TLS CompressedCertificate body is empty, truncated or too long", 0}},
        {u16(1) + u24(0) + Bytes{1, 2}, {XERR_PROTOCOL, C, op, "TLS CompressedCertificate length is invalid", -1}},
    };
    for (const Case &k : cases)
        expectUntouched<xtlscompressedcertificate>(
            [&](xtlscompressedcertificate *out) { return tuzTlsCompressedCertificateParse(view(k.body), out); }, k.fault,
            k.fault.message);
    EXPECT_FALSE(tuzTlsCompressedCertificateParse({big(), 16777216}, &c));
    expectTls({XERR_PROTOCOL, C, op, "TLS CompressedCertificate body is empty, truncated or too long", 0});

    xtlscompressedcertificate noData{1, 5, {}}, hugeSize{1, 16777216, view(body)}, hugeData{1, 5, {big(), 16777211}};
    for (auto *m : {&noData, &hugeSize, &hugeData}) {
        EXPECT_EQ(tuzTlsCompressedCertificateSize(m), 0u);
        expectTls({XERR_VALUE, C, "size-compressed-certificate", "TLS CompressedCertificate length is invalid", -1});
    }
    Bytes out(5, 0xA5);
    EXPECT_FALSE(tuzTlsCompressedCertificateEncode(&c, out.data(), out.size()));
    expectTls({XERR_RANGE, C, "write-compressed-certificate", "TLS CompressedCertificate output buffer is too small", -1});
    EXPECT_EQ(out, Bytes(5, 0xA5));
    EXPECT_FALSE(tuzTlsCompressedCertificateEncode(&c, nullptr, 10));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-compressed-certificate",
               "TLS CompressedCertificate output is invalid", -1});
}

// ---- TLS 1.3 CertificateVerify content ----

TEST(Tls13CertificateVerifyContent, LayoutPerRole)
{
    EXPECT_EQ(tuzTls13CertificateVerifyContentSize(XTLS_SERVER, 48), 146u);
    // Padding, context string and separator take 64 + 33 + 1 = 98 bytes for either role. A 32-byte
    // hash makes 130 and a 48-byte hash 146.
    EXPECT_EQ(tuzTls13CertificateVerifyContentSize(XTLS_CLIENT, 32), 130u);
    const cstr sop = "size-tls13-certificate-verify-content";
    const cstr msg = "TLS 1.3 CertificateVerify signer or transcript hash size is invalid";
    // Each pair has one bad half. The first two join a good size with a role of 0 or 3, and the
    // rest join role 1 or 2 with a size other than 32 or 48.
    for (auto [role, size] : {std::pair<int, size_t>{0, 32}, {3, 32}, {1, 20}, {2, 64}, {2, 0}}) {
        xtlsrole r;
        // Copies the raw integer into the enum, so a value with no enumerator reaches the function
        // without a cast. This relies on the enum being no larger than int.
        std::memcpy(&r, &role, sizeof r);
        EXPECT_EQ(tuzTls13CertificateVerifyContentSize(r, size), 0u);
        expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, sop, msg, -1});
    }

    for (auto [role, context] : {std::pair<xtlsrole, std::string>{XTLS_SERVER, "TLS 1.3, server CertificateVerify"},
                                 {XTLS_CLIENT, "TLS 1.3, client CertificateVerify"}}) {
        for (size_t hashSize : {32u, 48u}) {
            Bytes hash(hashSize);
            // Neighbouring bytes differ and none of them equals the padding pattern as a run, so a
            // misplaced hash cannot look like the right one.
            for (size_t i = 0; i < hashSize; ++i)
                hash[i] = uint8_t(i * 7 + 1);
            // Spells the layout out by hand: 64 bytes of 0x20, the role's context string, one zero
            // byte and the hash.
            Bytes want = fill(64, 0x20) + Bytes(context.begin(), context.end()) + u8(0) + hash;
            Bytes out(want.size() + 1, 0xEE);
            ASSERT_TRUE(tuzTls13CertificateVerifyContentEncode(role, view(hash), out.data(), out.size()));
            EXPECT_EQ(Bytes(out.begin(), out.end() - 1), want);
            // The hash may already sit in the output.
            Bytes inPlace = hash + Bytes(98, 0);
            // The hash begins at offset 0 and belongs at 98. If the padding were written first,
            // its 64 bytes would wipe out the whole hash before it was copied.
            ASSERT_TRUE(tuzTls13CertificateVerifyContentEncode(role, {inPlace.data(), hashSize}, inPlace.data(),
                                                               inPlace.size()));
            EXPECT_EQ(inPlace, want);
        }
    }

    const cstr wop = "write-tls13-certificate-verify-content";
    Bytes hash(32, 1), out(130, 0xA5);
    // The buffer has 130 bytes but the call admits to 129, one too few, so the check must go by
    // the size given.
    EXPECT_FALSE(tuzTls13CertificateVerifyContentEncode(XTLS_SERVER, view(hash), out.data(), 129));
    expectTls({XERR_RANGE, XTLS_ERROR_VERIFY, wop, "TLS 1.3 CertificateVerify output buffer is too small", -1});
    EXPECT_EQ(out, Bytes(130, 0xA5));
    EXPECT_FALSE(tuzTls13CertificateVerifyContentEncode(XTLS_SERVER, {nullptr, 32}, out.data(), out.size()));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS 1.3 CertificateVerify transcript or output is invalid", -1});
    EXPECT_FALSE(tuzTls13CertificateVerifyContentEncode(XTLS_SERVER, view(hash), nullptr, 130));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, "TLS 1.3 CertificateVerify transcript or output is invalid", -1});
    // The pointer is valid and the size is 31, so the hash size rule refuses it with the same
    // message the size function uses.
    EXPECT_FALSE(tuzTls13CertificateVerifyContentEncode(XTLS_SERVER, {hash.data(), 31}, out.data(), out.size()));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, wop, msg, -1});
}

// ---- The scheme table of the handshake signature checks ----

TEST(TlsSignatureParams, SchemeKeyAndVersionRules)
{
    // The rows show three rules. TLS 1.3 ties an ECDSA scheme to one curve while TLS 1.2 does not.
    // PKCS#1 is accepted in TLS 1.2 alone. The RSA-PSS schemes 0x0804 to 0x0806 want a plain RSA
    // key and 0x0809 to 0x080B an RSA-PSS key.
    struct Case {
        xtlsversion version;
        // Wider than the 16 bits on the wire, so that 0x10807 can be passed. Its low half is the
        // valid scheme 0x0807, and a function that cut the value down would accept it by mistake.
        uint32_t scheme;
        xx509keytype key;
        xx509curve curve;
        // When this is false the remaining columns are placeholders that the loop does not read.
        bool accepted;
        xx509signaturetype type;
        xx509hash hash;
        // For RSA-PSS the salt is as long as the hash, so 32, 48 or 64 bytes, and it is 0 for the
        // other signature types.
        size_t salt;
    } cases[] = {
        {k12, 0x0401, X509_KEY_RSA, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA256, 0},
        {k12, 0x0501, X509_KEY_RSA, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA384, 0},
        {k12, 0x0601, X509_KEY_RSA, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA512, 0},
        {k13, 0x0401, X509_KEY_RSA, X509_CURVE_UNKNOWN, false, {}, {}, 0},
        {k12, 0x0401, X509_KEY_RSA_PSS, X509_CURVE_UNKNOWN, false, {}, {}, 0},
        {k13, 0x0403, X509_KEY_EC, X509_CURVE_P256, true, X509_SIGNATURE_ECDSA, X509_HASH_SHA256, 0},
        {k13, 0x0403, X509_KEY_EC, X509_CURVE_P384, false, {}, {}, 0},
        {k12, 0x0403, X509_KEY_EC, X509_CURVE_P384, true, X509_SIGNATURE_ECDSA, X509_HASH_SHA256, 0},
        {k12, 0x0503, X509_KEY_EC, X509_CURVE_P256, true, X509_SIGNATURE_ECDSA, X509_HASH_SHA384, 0},
        {k13, 0x0503, X509_KEY_EC, X509_CURVE_P256, false, {}, {}, 0},
        {k13, 0x0503, X509_KEY_EC, X509_CURVE_P384, true, X509_SIGNATURE_ECDSA, X509_HASH_SHA384, 0},
        {k12, 0x0603, X509_KEY_EC, X509_CURVE_P521, true, X509_SIGNATURE_ECDSA, X509_HASH_SHA512, 0},
        {k13, 0x0603, X509_KEY_EC, X509_CURVE_P521, false, {}, {}, 0},
        {k13, 0x0403, X509_KEY_ED25519, X509_CURVE_UNKNOWN, false, {}, {}, 0},
        {k13, 0x0804, X509_KEY_RSA, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA256, 32},
        {k12, 0x0805, X509_KEY_RSA, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA384, 48},
        {k13, 0x0806, X509_KEY_RSA, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA512, 64},
        {k13, 0x0804, X509_KEY_RSA_PSS, X509_CURVE_UNKNOWN, false, {}, {}, 0},
        {k12, 0x0809, X509_KEY_RSA_PSS, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA256, 32},
        {k13, 0x080A, X509_KEY_RSA_PSS, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA384, 48},
        {k13, 0x080B, X509_KEY_RSA_PSS, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA512, 64},
        {k13, 0x0809, X509_KEY_RSA, X509_CURVE_UNKNOWN, false, {}, {}, 0},
        {k12, 0x0807, X509_KEY_ED25519, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_ED25519, X509_HASH_NONE, 0},
        {k13, 0x0807, X509_KEY_ED25519, X509_CURVE_UNKNOWN, true, X509_SIGNATURE_ED25519, X509_HASH_NONE, 0},
        {k13, 0x0807, X509_KEY_ED448, X509_CURVE_UNKNOWN, false, {}, {}, 0},
        {k13, 0x0808, X509_KEY_ED448, X509_CURVE_UNKNOWN, false, {}, {}, 0},
        {k12, 0x0201, X509_KEY_RSA, X509_CURVE_UNKNOWN, false, {}, {}, 0},
        {k13, 0x10807, X509_KEY_ED25519, X509_CURVE_UNKNOWN, false, {}, {}, 0},
        {0x0302, 0x0401, X509_KEY_RSA, X509_CURVE_UNKNOWN, false, {}, {}, 0},
    };
    for (const Case &c : cases) {
        std::string where = std::to_string(c.version) + "/" + std::to_string(c.scheme) + "/" + std::to_string(c.key);
        // Type and curve are filled in and the rest stays zero, so the decision has to rest on
        // these two fields and not on key material.
        xx509pubkey key{};
        key.Type = c.key;
        key.Curve = c.curve;
        xx509signature params;
        // Filled with a pattern so that a refusal can be shown to leave the parameters alone. On
        // success the checks below find out whether each listed field was really set.
        std::memset(&params, 0xA5, sizeof params);
        const Bytes before = rawOf(params);
        bool ok = tuz::tls::signatureParams(c.version, c.scheme, &key, &params, "op");
        ASSERT_EQ(ok, c.accepted) << where;
        if (!ok) {
            EXPECT_EQ(rawOf(params), before) << where;
            // The operation name passed in must come back in the error, which lets both handshake
            // checks share this function under their own names.
            expectTls({XERR_PROTOCOL, XTLS_ERROR_VERIFY, "op", "TLS signature scheme and certificate key are incompatible", -1},
                      where);
            continue;
        }
        EXPECT_EQ(params.Type, c.type) << where;
        EXPECT_EQ(params.Hash, c.hash) << where;
        bool pss = c.type == X509_SIGNATURE_RSA_PSS;
        // RSA-PSS uses the signature hash for the mask as well and sets the trailer to 1. For the
        // other types these fields must be set to NONE and 0, since the pattern in params would
        // show otherwise.
        EXPECT_EQ(params.MaskHash, pss ? c.hash : X509_HASH_NONE) << where;
        EXPECT_EQ(params.SaltSize, c.salt) << where;
        EXPECT_EQ(params.Trailer, pss ? 1u : 0u) << where;
    }
}

// The key below has a type but no key material, and the signature is filler. The expected errors
// can therefore come from the input checks alone, before any signature is computed.
TEST(TlsHandshakeSignatures, RefuseInvalidInputBeforeAnyCheck)
{
    xx509pubkey key{};
    key.Type = X509_KEY_ED25519;
    // The parameters are the shortest that hold a point: curve type, two bytes of curve, a length
    // of 1 and one point byte.
    const Bytes hash(32, 1), sig(64, 2), random(32, 3), params = {3, 0, 0x1D, 1, 4};
    const cstr op13 = "verify-tls13-certificate-signature", msg13 = "TLS 1.3 CertificateVerify input is invalid";
    xtlsrole noRole;
    int raw = 0;
    // Puts 0 into the enum by copying bytes, a value that stands for neither client nor server.
    std::memcpy(&noRole, &raw, sizeof noRole);
    // One argument is wrong per row: role, hash size, hash pointer, signature size or key. The
    // signature row keeps a valid pointer with size 0, so a null test alone would not be enough.
    struct Case13 {
        xtlsrole signer;
        xbytesview hash, signature;
        const xx509pubkey *key;
    } cases13[] = {
        {noRole, view(hash), view(sig), &key},
        {XTLS_SERVER, {hash.data(), 20}, view(sig), &key},
        {XTLS_SERVER, {nullptr, 32}, view(sig), &key},
        {XTLS_SERVER, view(hash), {sig.data(), 0}, &key},
        {XTLS_SERVER, view(hash), view(sig), nullptr},
    };
    for (const Case13 &c : cases13) {
        // Scheme 0x0807 fits the Ed25519 key, so the scheme check cannot be the one that refuses.
        // The kind is ARGUMENT but the code is VERIFY, unlike the codec functions above.
        EXPECT_FALSE(tuzTls13CertificateVerifySignature(c.signer, 0x0807, c.hash, c.signature, c.key));
        expectTls({XERR_ARGUMENT, XTLS_ERROR_VERIFY, op13, msg13, -1});
    }
    // A scheme the key cannot use is refused before the signature is looked at.
    EXPECT_FALSE(tuzTls13CertificateVerifySignature(XTLS_SERVER, 0x0403, view(hash), view(sig), &key));
    expectTls({XERR_PROTOCOL, XTLS_ERROR_VERIFY, op13, "TLS signature scheme and certificate key are incompatible", -1});

    const cstr op12 = "verify-tls12-server-key-exchange", msg12 = "TLS 1.2 ServerKeyExchange signature input is invalid";
    // The longest possible parameters are 1 + 2 + 1 + 255 = 259 bytes, because the point length is
    // a single byte. 260 is the first size that cannot be right.
    const Bytes longParams(260, 1);
    // The rows spoil a different argument in turn: a random of 31 bytes, a null random, parameters
    // that stop before the point length, parameters that are too long, an empty signature and a
    // null key.
    struct Case12 {
        xbytesview client, server, parameters, signature;
        const xx509pubkey *key;
    } cases12[] = {
        {{random.data(), 31}, view(random), view(params), view(sig), &key},
        {view(random), {nullptr, 32}, view(params), view(sig), &key},
        {view(random), view(random), {params.data(), 3}, view(sig), &key},
        {view(random), view(random), view(longParams), view(sig), &key},
        {view(random), view(random), view(params), {}, &key},
        {view(random), view(random), view(params), view(sig), nullptr},
    };
    for (const Case12 &c : cases12) {
        EXPECT_FALSE(tuzTls12ServerKeyExchangeVerify(0x0807, c.client, c.server, c.parameters, c.signature, c.key));
        expectTls({XERR_ARGUMENT, XTLS_ERROR_VERIFY, op12, msg12, -1});
    }
    // The inputs are now well formed, so the check moves on to the scheme. 0x0401 needs an RSA key
    // and this one is Ed25519, which changes the kind from ARGUMENT to PROTOCOL.
    EXPECT_FALSE(tuzTls12ServerKeyExchangeVerify(0x0401, view(random), view(random), view(params), view(sig), &key));
    expectTls({XERR_PROTOCOL, XTLS_ERROR_VERIFY, op12, "TLS signature scheme and certificate key are incompatible", -1});
}

} // namespace
