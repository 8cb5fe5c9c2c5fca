// ALPN choice and the SNI host name: local order wins, the server's answer
// names exactly one protocol, lists are checked whole, and outputs keep their
// contents on every failure or miss.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tuz/tls/hello_fixtures.h"

namespace {

using namespace hello_fixtures;

// In the tables below this code goes with XERR_PROTOCOL, for list bytes that do not parse, and ARG
// goes with XERR_ARGUMENT, for a bad name, pointer or output given by the caller.
constexpr int32_t EXT = XTLS_ERROR_EXTENSION;
constexpr int32_t ARG = XTLS_ERROR_ARGUMENT;

std::string str(xstrview v) { return std::string(v.Data, v.Size); }
// Borrows the characters of s, so the string has to outlive each use of the view.
xstrview sv(const std::string &s) { return {s.data(), s.size()}; }

// The longest name an ALPN entry can hold, as its length is a single byte.
const std::string k255(255, 'p');

// A pattern no successful call writes, to see outputs left alone.
const xstrview kUntouched{reinterpret_cast<const char *>(0x5A5A), 0x5A5A};

// Compares the address and size alone. The pattern is not a readable address, so its characters
// must not be looked at.
bool untouched(xstrview v) { return v.Data == kUntouched.Data && v.Size == kUntouched.Size; }

TEST(TlsAlpn, FindMatchesWholeNamesOnly)
{
    // The misses listed below sit close to these entries: a prefix, a longer name, another letter
    // case, and 254 bytes against 255.
    Bytes list = alpn({"h2", "http/1.1", k255});
    struct Case {
        std::string name;
        xtlsitemresult want;
    } cases[] = {
        {"h2", XTLS_ITEM_VALUE},       {"http/1.1", XTLS_ITEM_VALUE}, {k255, XTLS_ITEM_VALUE},
        {"h", XTLS_ITEM_DONE},         {"h2x", XTLS_ITEM_DONE},       {"HTTP/1.1", XTLS_ITEM_DONE},
        {std::string(254, 'p'), XTLS_ITEM_DONE},
    };
    for (auto &c : cases) {
        EXPECT_EQ(tuzTlsProtocolFind(view(list), sv(c.name)), c.want) << c.name;
        // A miss is an ordinary result and must leave no error set, which is what separates it
        // from a refused call.
        EXPECT_EQ(tuzGetError(), nullptr) << c.name;
    }
}

TEST(TlsAlpn, FindRefusesBadNamesAndLists)
{
    Bytes list = alpn({"h2"});
    const std::string k256(256, 'p');
    // An empty name, one byte more than a length byte can express, and a null pointer with a
    // nonzero size. Argument errors carry offset -1, since no input byte is to blame.
    xstrview names[] = {{"", 0}, sv(k256), {nullptr, 2}};
    for (xstrview n : names) {
        EXPECT_EQ(tuzTlsProtocolFind(view(list), n), XTLS_ITEM_ERROR);
        expectTls({XERR_ARGUMENT, ARG, "find-protocol", "TLS ALPN protocol name is invalid", -1});
    }
    // The name is checked before the list.
    EXPECT_EQ(tuzTlsProtocolFind(view(hex("00")), {"", 0}), XTLS_ITEM_ERROR);
    expectTls({XERR_ARGUMENT, ARG, "find-protocol", "TLS ALPN protocol name is invalid", -1});

    struct Case {
        const char *what;
        Bytes data;
        const char *message;
        // Counted from the start of the extension data, its 2-byte length included. In 0004 02
        // 6832 00 the name h2 fills bytes 3 and 4, so the empty entry is at 5. Data that ends too
        // early reports its end: 0 for no bytes, 3 for three.
        long long offset;
    } cases[] = {
        {"empty", {}, "TLS ALPN list is empty or truncated", 0},
        {"three bytes", hex("0001 01"), "TLS ALPN list is empty or truncated", 3},
        {"prefix", hex("0004 02 6832"), "TLS ALPN list length is inconsistent", 0},
        {"empty name", hex("0004 02 6832 00"), "TLS ALPN protocol name is empty or truncated", 5},
        // A bad entry after the match still fails the call.
        {"overrun after match", hex("0005 02 6832 05 61"), "TLS ALPN protocol name is empty or truncated", 5},
    };
    for (auto &c : cases) {
        EXPECT_EQ(tuzTlsProtocolFind(view(c.data), TUZ_STR_LITERAL("h2")), XTLS_ITEM_ERROR) << c.what;
        expectTls({XERR_PROTOCOL, EXT, "parse-protocols", c.message, c.offset}, c.what);
    }
}

TEST(TlsAlpn, SelectTakesLocalOrder)
{
    struct Case {
        // The local list is walked first: for a, b, c offered against x, c, b preferred, x is
        // skipped and c wins, although the client named b earlier.
        std::vector<std::string> offered, preferred;
        const char *want; // null: DONE
    } cases[] = {
        {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "http/1.1"},
        {{"http/1.1", "h2"}, {"h2", "http/1.1"}, "h2"},
        {{"a", "b", "c"}, {"x", "c", "b"}, "c"},
        {{"h2"}, {"http/1.1"}, nullptr},
        {{"h2", k255}, {"h3", k255}, k255.c_str()},
        {{"h2"}, {"h2x", "h"}, nullptr},
    };
    for (auto &c : cases) {
        Bytes offered = alpn(c.offered), preferred = alpn(c.preferred);
        xstrview out = kUntouched;
        xtlsitemresult r = tuzTlsProtocolSelect(view(offered), view(preferred), &out);
        // No common protocol is a miss and not an error, and the output must still hold the
        // pattern.
        if (!c.want) {
            EXPECT_EQ(r, XTLS_ITEM_DONE);
            EXPECT_TRUE(untouched(out));
            continue;
        }
        ASSERT_EQ(r, XTLS_ITEM_VALUE) << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(str(out), c.want);
        // The result borrows the local list.
        EXPECT_GE(reinterpret_cast<const uint8_t *>(out.Data), preferred.data());
        // Together with the check of the start, this places the whole name inside preferred. A
        // pointer into offered would show the same text and pass the comparison above.
        EXPECT_LE(reinterpret_cast<const uint8_t *>(out.Data) + out.Size, preferred.data() + preferred.size());
    }
}

TEST(TlsAlpn, SelectRefusesBadInput)
{
    // In bad the prefix claims 4 bytes but 3 follow. In emptyName the lengths add up, but the
    // first entry, at offset 2, has length zero.
    Bytes good = alpn({"h2"}), bad = hex("0004 02 6832"), emptyName = hex("0003 00 0168");
    xstrview out = kUntouched;
    EXPECT_EQ(tuzTlsProtocolSelect(view(good), view(good), nullptr), XTLS_ITEM_ERROR);
    expectTls({XERR_ARGUMENT, ARG, "select-protocol", "TLS ALPN selection output is invalid", -1});
    // Both lists must parse, even when the other one would match at once.
    EXPECT_EQ(tuzTlsProtocolSelect(view(bad), view(good), &out), XTLS_ITEM_ERROR);
    expectTls({XERR_PROTOCOL, EXT, "parse-protocols", "TLS ALPN list length is inconsistent", 0});
    EXPECT_EQ(tuzTlsProtocolSelect(view(good), view(emptyName), &out), XTLS_ITEM_ERROR);
    expectTls({XERR_PROTOCOL, EXT, "parse-protocols", "TLS ALPN protocol name is empty or truncated", 2});
    // A null list with a nonzero size is the caller's mistake, so it is reported as an argument
    // error and not as malformed protocol data.
    EXPECT_EQ(tuzTlsProtocolSelect(view(good), {nullptr, 4}, &out), XTLS_ITEM_ERROR);
    expectTls({XERR_ARGUMENT, ARG, "parse-protocols", "TLS ALPN input or output is invalid", -1});
    // One check covers the failed calls above, as they all shared this output.
    EXPECT_TRUE(untouched(out));
}

TEST(TlsAlpn, SelectedNamesExactlyOneProtocol)
{
    xstrview out = kUntouched;
    Bytes one = alpn({"h2"});
    ASSERT_TRUE(tuzTlsProtocolSelected(view(one), &out));
    EXPECT_EQ(str(out), "h2");
    Bytes longest = alpn({k255});
    ASSERT_TRUE(tuzTlsProtocolSelected(view(longest), &out));
    EXPECT_EQ(str(out), k255);

    struct Case {
        const char *what;
        Bytes data;
        // The offset is that of the second entry: 2 + 1 + 2 = 5 after h2, and 2 + 1 + 255 = 258
        // after the longest name. An empty second name is reported as a parse error instead, so
        // the list is checked before its entries are counted.
        TlsError error;
    } cases[] = {
        {"two names", alpn({"h2", "http/1.1"}),
         {XERR_PROTOCOL, EXT, "selected-protocol", "TLS server selected more than one ALPN protocol", 5}},
        {"two long names", alpn({k255, "x"}),
         {XERR_PROTOCOL, EXT, "selected-protocol", "TLS server selected more than one ALPN protocol", 258}},
        {"empty list", hex("0000"), {XERR_PROTOCOL, EXT, "parse-protocols", "TLS ALPN list is empty or truncated", 2}},
        {"empty second name", hex("0004 02 6832 00"),
         {XERR_PROTOCOL, EXT, "parse-protocols", "TLS ALPN protocol name is empty or truncated", 5}},
    };
    for (auto &c : cases) {
        // Reset for each row, because the successful calls above have written to it.
        out = kUntouched;
        EXPECT_FALSE(tuzTlsProtocolSelected(view(c.data), &out)) << c.what;
        EXPECT_TRUE(untouched(out)) << c.what;
        expectTls(c.error, c.what);
    }
    EXPECT_FALSE(tuzTlsProtocolSelected(view(one), nullptr));
    expectTls({XERR_ARGUMENT, ARG, "selected-protocol", "TLS ALPN selected-protocol output is invalid", -1});
}

// One type byte, a 16-bit length and the name, so an entry for "a.example" takes 1 + 2 + 9 = 12
// bytes. The offsets in the malformed-list test build on this.
Bytes sniEntry(uint8_t type, const std::string &name) { return u8(type) + vec16(Bytes(name.begin(), name.end())); }

TEST(TlsHostName, FindsTheHostNameEntry)
{
    // Entries of other types are passed over on either side of the host name, and a list made up
    // of them alone is a miss.
    struct Case {
        const char *what;
        Bytes data;
        const char *want; // null: DONE
    } cases[] = {
        {"host only", sniList("example.com"), "example.com"},
        {"other type first", vec16(sniEntry(1, "opaque") + sniEntry(0, "a.example")), "a.example"},
        {"host then other type", vec16(sniEntry(0, "b.example") + sniEntry(7, "x")), "b.example"},
        {"no host name", vec16(sniEntry(1, "opaque")), nullptr},
    };
    for (auto &c : cases) {
        xstrview host = kUntouched;
        xtlsitemresult r = tuzTlsHostName(view(c.data), &host);
        if (!c.want) {
            EXPECT_EQ(r, XTLS_ITEM_DONE) << c.what;
            EXPECT_TRUE(untouched(host)) << c.what;
        } else {
            ASSERT_EQ(r, XTLS_ITEM_VALUE) << c.what << ": " << tuzErrorMessage(tuzGetError());
            EXPECT_EQ(str(host), c.want) << c.what;
        }
        // Holds for hits and misses alike: finding no host name is not an error.
        EXPECT_EQ(tuzGetError(), nullptr) << c.what;
    }
}

TEST(TlsHostName, MalformedListsFailWhole)
{
    struct Case {
        const char *what;
        Bytes data;
        const char *message;
        // A first entry for "a.example" ends at 2 + 12 = 14. A repeated type is reported at 14,
        // the type byte of the second entry, and a bad length one byte later at 15, where the
        // entry claims 9 bytes but has 1.
        long long offset;
    } cases[] = {
        {"truncated", hex("0003 00 00"), "TLS server-name list is empty or truncated", 4},
        {"prefix", hex("0009 00 0003 616263"), "TLS server-name list length is inconsistent", 0},
        {"bad entry after the host", vec16(sniEntry(0, "a.example") + hex("01 0009 41")),
         "TLS server-name length is invalid", 15},
        {"host name twice", vec16(sniEntry(0, "a.example") + sniEntry(0, "b.example")),
         "TLS server-name type appears more than once", 14},
    };
    for (auto &c : cases) {
        xstrview host = kUntouched;
        EXPECT_EQ(tuzTlsHostName(view(c.data), &host), XTLS_ITEM_ERROR) << c.what;
        // In the last two rows a valid host name comes before the fault, so it may not be written
        // out until the whole list has been checked.
        EXPECT_TRUE(untouched(host)) << c.what;
        expectTls({XERR_PROTOCOL, EXT, "parse-server-names", c.message, c.offset}, c.what);
    }
    Bytes good = sniList("example.com");
    // The list itself is good here, so the missing output is the sole reason for the refusal.
    EXPECT_EQ(tuzTlsHostName(view(good), nullptr), XTLS_ITEM_ERROR);
    expectTls({XERR_ARGUMENT, ARG, "find-host-name", "TLS host-name output is invalid", -1});
}

} // namespace
