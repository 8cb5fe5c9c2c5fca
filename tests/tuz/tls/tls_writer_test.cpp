// The extension writer: every typed extension round-trips through its
// parser, appends are atomic (a failure leaves Size and the buffer as they
// were), repeated types fail EXISTS at the writer's size, and typed writers
// refuse inputs that overlap the bytes they would write.
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tuz/tls/hello_fixtures.h"

namespace {

using namespace hello_fixtures;

constexpr int32_t EXT = XTLS_ERROR_EXTENSION;

struct Writer {
    Bytes buffer;
    xtlswriter w{};
    explicit Writer(size_t capacity) : buffer(capacity, 0xEE) { EXPECT_TRUE(tuzTlsWriterInit(&w, buffer.data(), capacity)); }
    Bytes data() const { return bytesOf(tuzTlsWriterData(&w)); }
};

// Runs a failing append and checks that nothing changed.
void expectAtomicFailure(Writer &wr, const std::function<bool()> &append, const TlsError &error, const std::string &name)
{
    Bytes before = wr.buffer;
    size_t size = wr.w.Size;
    EXPECT_FALSE(append()) << name;
    EXPECT_EQ(wr.w.Size, size) << name;
    EXPECT_EQ(wr.buffer, before) << name;
    expectTls(error, name);
}

TEST(TlsWriter, TypedExtensionsParseBackWithTheirReaders)
{
    Writer wr(1024);
    xtlswriter *w = &wr.w;
    xstrview names[] = {TUZ_STR_LITERAL("h2"), TUZ_STR_LITERAL("http/1.1")};
    uint16_t groups[] = {0x1d, 0x17, 0x117};
    xtlsversion versions[] = {0x0304, 0x0303};
    uint8_t modes[] = {1, 0};
    Bytes key(32, 9), identity(7, 1), binder(32, 2);
    xtlskeyshare share{0x1d, view(key)};
    xtlspsk psk{view(identity), 0xDEADBEEF, view(binder)};
    ASSERT_TRUE(tuzTlsWriterHostName(w, TUZ_STR_LITERAL("example.org")));
    ASSERT_TRUE(tuzTlsWriterClientVersions(w, versions, 2));
    ASSERT_TRUE(tuzTlsWriterIds(w, XTLS_EXTENSION_SUPPORTED_GROUPS, groups, 3));
    ASSERT_TRUE(tuzTlsWriterIds(w, XTLS_EXTENSION_SIGNATURE_ALGORITHMS, groups, 1));
    ASSERT_TRUE(tuzTlsWriterProtocols(w, names, 2));
    ASSERT_TRUE(tuzTlsWriterClientKeyShares(w, &share, 1));
    ASSERT_TRUE(tuzTlsWriterRetryCookie(w, view(hex("c0ffee"))));
    ASSERT_TRUE(tuzTlsWriterPskModes(w, modes, 2));
    ASSERT_TRUE(tuzTlsWriterExtension(w, XTLS_EXTENSION_RENEGOTIATION_INFO, view(u8(0))));
    ASSERT_TRUE(tuzTlsWriterClientPsks(w, &psk, 1));

    // The block is a valid ClientHello extension vector.
    Bytes block = wr.data();
    Bytes body = clientHello(block);
    xtlsclienthello h;
    ASSERT_TRUE(tuzTlsClientHelloParse(view(body), &h)) << tuzErrorMessage(tuzGetError());
    xtlsextension e;
    ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, 0, &e), XTLS_ITEM_VALUE);
    EXPECT_EQ(bytesOf(e.Data), sniList("example.org"));
    ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, 43, &e), XTLS_ITEM_VALUE);
    EXPECT_EQ(bytesOf(e.Data), versions13());
    ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, 10, &e), XTLS_ITEM_VALUE);
    EXPECT_EQ(bytesOf(e.Data), hex("0006 001d 0017 0117"));
    ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, 16, &e), XTLS_ITEM_VALUE);
    EXPECT_EQ(bytesOf(e.Data), alpn({"h2", "http/1.1"}));
    ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, 51, &e), XTLS_ITEM_VALUE);
    EXPECT_EQ(bytesOf(e.Data), shares(0x1d, key));
    ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, 45, &e), XTLS_ITEM_VALUE);
    EXPECT_EQ(bytesOf(e.Data), hex("020100"));
    ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, 41, &e), XTLS_ITEM_VALUE);
    xtlspskcursor pc;
    ASSERT_TRUE(tuzTlsClientPsks(e.Data, &pc));
    xtlspsk back;
    ASSERT_EQ(tuzTlsPsksRead(&pc, &back), XTLS_ITEM_VALUE);
    EXPECT_EQ(back.ObfuscatedAge, 0xDEADBEEFu);
    EXPECT_EQ(bytesOf(back.Binder), binder);

    // Server side: a ServerHello block and a retry block.
    Writer sw(64);
    ASSERT_TRUE(tuzTlsWriterServerVersion(&sw.w, 0x0304));
    ASSERT_TRUE(tuzTlsWriterServerKeyShare(&sw.w, &share));
    ASSERT_TRUE(tuzTlsWriterServerPsk(&sw.w, 0));
    xtlsserverhello sh;
    ASSERT_TRUE(tuzTlsServerHelloParse(view(serverHello(sw.data())), &sh)) << tuzErrorMessage(tuzGetError());
    ASSERT_TRUE(tuzTlsWriterReset(&sw.w));
    EXPECT_EQ(sw.w.Size, 0u);
    ASSERT_TRUE(tuzTlsWriterServerVersion(&sw.w, 0x0304));
    ASSERT_TRUE(tuzTlsWriterRetryGroup(&sw.w, 0x17));
    ASSERT_TRUE(tuzTlsWriterRetryCookie(&sw.w, view(fill(20, 3))));
    ASSERT_TRUE(tuzTlsServerHelloParse(view(serverHello(sw.data(), true)), &sh)) << tuzErrorMessage(tuzGetError());
    EXPECT_TRUE(sh.Retry);

    // Count 0 asks for a retry: an empty list.
    Writer empty(16);
    ASSERT_TRUE(tuzTlsWriterClientKeyShares(&empty.w, nullptr, 0));
    EXPECT_EQ(empty.data(), hex("0033 0002 0000"));
}

TEST(TlsWriter, AppendsAreAtomic)
{
    Writer wr(40);
    ASSERT_TRUE(tuzTlsWriterHostName(&wr.w, TUZ_STR_LITERAL("a.example")));
    size_t at = wr.w.Size;
    const char *op = "write-extension";
    expectAtomicFailure(wr, [&] { return tuzTlsWriterHostName(&wr.w, TUZ_STR_LITERAL("b.example")); },
                        {XERR_EXISTS, EXT, op, "TLS extension type already exists in the writer", (long long)at}, "second SNI");
    expectAtomicFailure(wr, [&] { return tuzTlsWriterExtension(&wr.w, 0, {}); },
                        {XERR_EXISTS, EXT, op, "TLS extension type already exists in the writer", (long long)at}, "raw repeat");
    // A type sharing the low byte is a different extension.
    ASSERT_TRUE(tuzTlsWriterExtension(&wr.w, 0x0100, {}));
    at = wr.w.Size;
    expectAtomicFailure(wr, [&] { return tuzTlsWriterExtension(&wr.w, 7, view(fill(40 - at - 3, 1))); },
                        {XERR_RANGE, EXT, op, "TLS writer capacity is too small", (long long)at}, "capacity");
    expectAtomicFailure(wr, [&] { return tuzTlsWriterExtension(&wr.w, 65536, {}); },
                        {XERR_VALUE, EXT, op, "TLS extension type does not fit the wire format", -1}, "type");
    expectAtomicFailure(wr, [&] { return tuzTlsWriterExtension(&wr.w, 9, {nullptr, 2}); },
                        {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS extension data is invalid", -1}, "data");
    ASSERT_TRUE(tuzTlsWriterExtension(&wr.w, 7, view(fill(40 - at - 4, 1))));
    EXPECT_EQ(wr.w.Size, 40u);

    // Input rules of the typed writers.
    Writer t(256);
    uint16_t dup[] = {0x17, 0x18, 0x17};
    xtlsversion vdup[] = {0x0304, 0x0304};
    xtlsversion vbig[] = {0x10304};
    uint8_t mdup[] = {1, 1};
    Bytes key(4, 1), b31(31, 1), id(3, 1);
    xtlskeyshare kdup[] = {{0x1d, view(key)}, {0x11d, view(key)}, {0x1d, view(key)}};
    xtlskeyshare kempty[] = {{0x1d, {}}};
    xtlspsk pshort[] = {{view(id), 0, view(b31)}};
    xstrview nempty[] = {TUZ_STR_LITERAL("h2"), {"", 0}};
    struct Case {
        const char *name;
        std::function<bool()> call;
        TlsError error;
    };
    std::vector<Case> cases = {
        {"empty host", [&] { return tuzTlsWriterHostName(&t.w, {"", 0}); }, {XERR_ARGUMENT, EXT, "write-host-name", "TLS SNI host name is empty or too long", -1}},
        {"no protocols", [&] { return tuzTlsWriterProtocols(&t.w, nempty, 0); }, {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-protocols", "TLS ALPN protocol array is empty or invalid", -1}},
        {"empty protocol", [&] { return tuzTlsWriterProtocols(&t.w, nempty, 2); }, {XERR_RANGE, EXT, "write-protocols", "TLS ALPN protocol list is invalid or too long", 1}},
        {"repeated group", [&] { return tuzTlsWriterIds(&t.w, 10, dup, 3); }, {XERR_PROTOCOL, EXT, "write-tls-ids", "TLS writer list contains a duplicate", 2}},
        {"no ids", [&] { return tuzTlsWriterIds(&t.w, 10, dup, 0); }, {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-tls-ids", "TLS identifier array is empty, invalid or too long", -1}},
        {"repeated version", [&] { return tuzTlsWriterClientVersions(&t.w, vdup, 2); }, {XERR_PROTOCOL, EXT, "write-client-versions", "TLS writer list contains a duplicate", 1}},
        {"wide version", [&] { return tuzTlsWriterClientVersions(&t.w, vbig, 1); }, {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-client-versions", "TLS client version array is empty, invalid or too long", -1}},
        {"repeated mode", [&] { return tuzTlsWriterPskModes(&t.w, mdup, 2); }, {XERR_PROTOCOL, EXT, "write-psk-modes", "TLS PSK mode appears more than once", 1}},
        {"repeated share", [&] { return tuzTlsWriterClientKeyShares(&t.w, kdup, 3); }, {XERR_PROTOCOL, EXT, "write-client-key-shares", "TLS key-share group appears more than once", 2}},
        {"empty share key", [&] { return tuzTlsWriterClientKeyShares(&t.w, kempty, 1); }, {XERR_RANGE, EXT, "write-client-key-shares", "TLS client key share is invalid or too long", 0}},
        {"empty server key", [&] { return tuzTlsWriterServerKeyShare(&t.w, kempty); }, {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-server-key-share", "TLS server key share is empty, invalid or too long", -1}},
        {"31-byte binder", [&] { return tuzTlsWriterClientPsks(&t.w, pshort, 1); }, {XERR_RANGE, EXT, "write-client-psks", "TLS PSK entry is invalid or too long", 0}},
        {"empty cookie", [&] { return tuzTlsWriterRetryCookie(&t.w, {}); }, {XERR_ARGUMENT, EXT, "write-retry-cookie", "TLS retry cookie is empty or too long", -1}},
    };
    for (auto &c : cases)
        expectAtomicFailure(t, c.call, c.error, c.name);

    xtlswriter bad{nullptr, 4, 0};
    EXPECT_FALSE(tuzTlsWriterReset(&bad));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "reset-tls-writer", "TLS writer is invalid", -1});
    EXPECT_EQ(tuzTlsWriterData(&bad).Size, 0u);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "get-tls-writer-data", "TLS writer is invalid", -1});
    EXPECT_FALSE(tuzTlsWriterRetryGroup(&bad, 1));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-extension", "TLS writer or output position is invalid", -1});
    EXPECT_FALSE(tuzTlsWriterInit(&bad, nullptr, 1));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "init-tls-writer", "TLS writer or buffer is invalid", -1});
    // A zero-capacity writer without a buffer is valid and full.
    xtlswriter none;
    ASSERT_TRUE(tuzTlsWriterInit(&none, nullptr, 0));
    EXPECT_FALSE(tuzTlsWriterServerPsk(&none, 0));
    expectTls({XERR_RANGE, EXT, "write-extension", "TLS writer capacity is too small", 0});
}

TEST(TlsWriter, TypedWritersRefuseOverlapAtEitherEndAndRawMovesFirst)
{
    // The destination of the next append starts at Data + Size: a host name
    // ending one byte into it, or starting at its last byte, is refused.
    Writer wr(64);
    ASSERT_TRUE(tuzTlsWriterExtension(&wr.w, 21, view(fill(8, 0))));
    uint8_t *dest = wr.buffer.data() + wr.w.Size;
    const char *host = "abc";
    size_t length = 4 + 5 + 3;
    std::memcpy(dest - 2, host, 3); // last byte at dest
    xstrview before{reinterpret_cast<const char *>(dest - 2), 3};
    expectAtomicFailure(wr, [&] { return tuzTlsWriterHostName(&wr.w, before); },
                        {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-host-name", "TLS SNI input overlaps its writer destination", -1},
                        "leading overlap");
    std::memcpy(dest + length - 1, host, 3);
    xstrview after{reinterpret_cast<const char *>(dest + length - 1), 3};
    expectAtomicFailure(wr, [&] { return tuzTlsWriterHostName(&wr.w, after); },
                        {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-host-name", "TLS SNI input overlaps its writer destination", -1},
                        "trailing overlap");
    // One byte further away on either side is fine.
    Writer ok(64);
    ASSERT_TRUE(tuzTlsWriterExtension(&ok.w, 23, {}));
    uint8_t *d2 = ok.buffer.data() + ok.w.Size;
    std::memcpy(d2 + length, host, 3);
    ASSERT_TRUE(tuzTlsWriterHostName(&ok.w, {reinterpret_cast<const char *>(d2 + length), 3}));

    // The view array itself counts: an ALPN array placed in the destination.
    Writer arr(128);
    xstrview *names = reinterpret_cast<xstrview *>(arr.buffer.data() + 64);
    names[0] = TUZ_STR_LITERAL("h2");
    ASSERT_TRUE(tuzTlsWriterExtension(&arr.w, 21, view(fill(56, 0))));
    Bytes snapshot = arr.buffer;
    EXPECT_FALSE(tuzTlsWriterProtocols(&arr.w, names, 1));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-protocols", "TLS ALPN view array overlaps its writer destination", -1});
    EXPECT_EQ(arr.buffer, snapshot);
    // A name whose end wraps the address space overlaps anything.
    Writer wrap(64);
    xstrview wrapped[] = {{reinterpret_cast<const char *>(UINTPTR_MAX - 1), 4}};
    EXPECT_FALSE(tuzTlsWriterProtocols(&wrap.w, wrapped, 1));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-protocols", "TLS ALPN input overlaps its writer destination", 0});
    EXPECT_EQ(wrap.w.Size, 0u);

    // The raw append moves its data first: data already inside the
    // destination, overlapping the header slot, ends up correct.
    Writer raw(32);
    uint8_t *slot = raw.buffer.data();
    std::memcpy(slot + 1, "\x01\x02\x03\x04\x05", 5);
    ASSERT_TRUE(tuzTlsWriterExtension(&raw.w, 0x4242, {slot + 1, 5}));
    EXPECT_EQ(raw.data(), hex("4242 0005 0102030405"));
    Writer raw2(32);
    uint8_t *slot2 = raw2.buffer.data();
    std::memcpy(slot2 + 6, "\x01\x02\x03\x04\x05", 5);
    ASSERT_TRUE(tuzTlsWriterExtension(&raw2.w, 0x4242, {slot2 + 6, 5}));
    EXPECT_EQ(raw2.data(), hex("4242 0005 0102030405"));
}

} // namespace
