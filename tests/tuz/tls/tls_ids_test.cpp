// The TLS error reporter and identifier lists.
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tuz/expect_error.h"
#include "tls/error_internal.h"
#include "tls/ids_internal.h"

namespace {

using namespace tuz::tls;

// The view borrows the vector's storage, so the vector must outlive it and must not grow while the
// view is in use.
xbytesview view(const std::vector<uint8_t> &v) { return {v.data(), v.size()}; }

TEST(TlsError, OffsetBecomesDataOnlyWhenGiven)
{
    // An offset of 0 is a real offset and must show up as "offset=0", not be treated as absent.
    EXPECT_FALSE(raise(XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, "parse-record", "bad", 0));
    expectError({XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_RECORD_TYPE, "parse-record", "bad"});
    EXPECT_FALSE(raise(XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, "parse-record", "bad", 0));
    EXPECT_STREQ(tuzErrorData(tuzGetError()), "offset=0");
    tuzClearError();
    // This value is 2^64 - 2, so formatting the offset as a signed number would print -2 and fail
    // here.
    raise(XERR_PROTOCOL, 1, "op", "m", 18446744073709551614ull);
    EXPECT_STREQ(tuzErrorData(tuzGetError()), "offset=18446744073709551614");
    tuzClearError();
    raise(XERR_VALUE, 1, "op", "m");
    const char *data = tuzErrorData(tuzGetError());
    // With no offset argument the data may be either null or an empty string; both count as no
    // data.
    EXPECT_TRUE(data == nullptr || data[0] == 0);
    tuzClearError();
}

TEST(TlsError, CauseFormsTakeTheCurrentError)
{
    // Verification keeps the cause's kind; without a cause it is PROTOCOL.
    tuzSetErrorTake(tuzErrorCreate(XERR_MEMORY, "tuz.core", 5, "inner"));
    verifyError("verify-op", "outer");
    const xerror *e = tuzGetError();
    EXPECT_EQ(tuzErrorKind(e), XERR_MEMORY);
    EXPECT_EQ(tuzErrorCode(e), XTLS_ERROR_VERIFY);
    ASSERT_NE(tuzErrorCause(e), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(e)), "inner");
    // The clear matters: an error left current here would be taken as the cause by the next call,
    // which has to run without one.
    tuzClearError();
    verifyError("verify-op", "outer");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PROTOCOL);
    EXPECT_EQ(tuzErrorCause(tuzGetError()), nullptr);
    tuzClearError();
    // With no current error the handshake form falls back to INTERNAL, where the verification form
    // falls back to PROTOCOL.
    handshakeError("hs", "outer");
    expectError({XERR_INTERNAL, TUZ_TLS_DOMAIN, XTLS_ERROR_HANDSHAKE, "hs", "outer"});
    // The key schedule form is always PROTOCOL, whatever the cause.
    tuzSetErrorTake(tuzErrorCreate(XERR_MEMORY, "tuz.core", 5, "inner"));
    keyScheduleError(XTLS_ERROR_KEY_DERIVATION, "ks", "outer");
    EXPECT_NE(tuzErrorCause(tuzGetError()), nullptr);
    expectError({XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_KEY_DERIVATION, "ks", "outer"});
    // The kind passed in also selects the code: ARGUMENT gives the argument code, RANGE gives the
    // negotiation code.
    policyContractError(XERR_ARGUMENT, "m");
    expectError({XERR_ARGUMENT, TUZ_TLS_DOMAIN, XTLS_ERROR_ARGUMENT, "validate-tls-policy", "m"});
    policyContractError(XERR_RANGE, "m");
    expectError({XERR_RANGE, TUZ_TLS_DOMAIN, XTLS_ERROR_NEGOTIATION, "validate-tls-policy", "m"});
}

// One parser input with its expected result; message and offset are null for accepted inputs,
// where they are not read.
struct IdsCase {
    std::vector<uint8_t> data;
    bool ok;
    cstr message;
    const char *offset;
};

TEST(TlsIds, ParseTable)
{
    // Each input is a two-byte big-endian byte count followed by 16-bit values. The two length
    // failures differ: 00 03 00 17 declares three bytes but carries two, while 00 03 00 17 00
    // matches its count but three bytes cannot hold whole values.
    const IdsCase cases[] = {
        {{0x00, 0x02, 0x00, 0x17}, true, nullptr, nullptr},
        {{0x00, 0x04, 0x00, 0x17, 0x01, 0x17}, true, nullptr, nullptr},  // same low byte, different value
        {{0x00, 0x02, 0x00}, false, "TLS identifier list is empty or truncated", "offset=3"},
        {{}, false, "TLS identifier list is empty or truncated", "offset=0"},
        {{0x00, 0x03, 0x00, 0x17}, false, "TLS identifier list length is inconsistent", "offset=0"},
        {{0x00, 0x03, 0x00, 0x17, 0x00}, false, "TLS identifier list must contain complete 16-bit values",
         "offset=0"},
        // A peer's list may repeat a value: deployed clients do.
        {{0x00, 0x06, 0x00, 0x17, 0x00, 0x18, 0x00, 0x17}, true, nullptr, nullptr},
        {{0x00, 0x06, 0x00, 0x17, 0x01, 0x17, 0x01, 0x17}, true, nullptr, nullptr},
    };
    for (const IdsCase &c : cases) {
        SCOPED_TRACE(c.data.size());
        // The output starts with a recognisable non-empty value so that a failed parse that writes
        // to it is caught by the memcmp below.
        xtlsids out{{(const uint8_t *)"x", 1}};
        xtlsids before = out;
        bool ok = idsParse(view(c.data), &out, "parse-supported-groups");
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            // The parsed list points into the input just past the two length bytes, so nothing is
            // copied and the input must outlive the list.
            EXPECT_EQ(out.Data.Data, c.data.data() + 2);
            EXPECT_EQ(out.Data.Size, c.data.size() - 2);
            continue;
        }
        EXPECT_EQ(memcmp(&out, &before, sizeof out), 0);
        EXPECT_STREQ(tuzErrorData(tuzGetError()), c.offset);
        expectError({XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_EXTENSION, "parse-supported-groups", c.message});
    }
}

TEST(TlsIds, ValidateContractAndKind)
{
    // A null pointer with a non-zero size is a caller mistake, so the kind is ARGUMENT even though
    // VALUE was passed.
    EXPECT_FALSE(idsValidate({{nullptr, 2}}, "op", XERR_VALUE));
    expectError({XERR_ARGUMENT, TUZ_TLS_DOMAIN, XTLS_ERROR_ARGUMENT, "op", "TLS identifier list is invalid"});
    const uint8_t one[] = {0x00, 0x17};
    // The list is valid here, so the null operation name alone causes the failure, reported under
    // a fallback name.
    EXPECT_FALSE(idsValidate({{one, 2}}, nullptr, XERR_VALUE));
    expectError({XERR_ARGUMENT, TUZ_TLS_DOMAIN, XTLS_ERROR_ARGUMENT, "validate-tls-ids"});
    EXPECT_TRUE(idsValidate({{one, 2}}, "op", XERR_VALUE));
    EXPECT_FALSE(idsValidate({{one, 0}}, "op", XERR_VALUE));
    expectError({XERR_VALUE, TUZ_TLS_DOMAIN, XTLS_ERROR_EXTENSION, "op",
                 "TLS identifier list must contain complete 16-bit values"});
    EXPECT_FALSE(idsParse({one, 2}, nullptr, "op"));
    expectError({XERR_ARGUMENT, TUZ_TLS_DOMAIN, XTLS_ERROR_ARGUMENT, "op",
                 "TLS identifier list input or output is invalid"});
    // Our own lists still refuse a repeat; a peer's takes it.
    const uint8_t twice[] = {0x00, 0x17, 0x00, 0x18, 0x00, 0x17};
    EXPECT_FALSE(idsValidate({{twice, sizeof twice}}, "op", XERR_VALUE));
    // The values are 0x0017, 0x0018, 0x0017; the repeat has index 2, which is byte offset 4.
    EXPECT_STREQ(tuzErrorData(tuzGetError()), "offset=4");
    expectError({XERR_VALUE, TUZ_TLS_DOMAIN, XTLS_ERROR_EXTENSION, "op", "TLS identifier list contains a duplicate"});
    // The same bytes pass with PROTOCOL, so the kind argument also decides whether repeats are
    // refused.
    EXPECT_TRUE(idsValidate({{twice, sizeof twice}}, "op", XERR_PROTOCOL));
}

TEST(TlsIds, DuplicateFilterIsExactOverAllValues)
{
    // Every 16-bit value once passes; a repeat of any value is found at its
    // own index.
    std::vector<uint8_t> wire;
    std::vector<uint16_t> host;
    for (unsigned v = 0; v < 65536; ++v) {
        // The multiplier is odd, so multiplying modulo 65536 yields each 16-bit value exactly
        // once. Low bytes recur every 256 steps: v = 0 gives 0x0000 and v = 256 gives 0x3700.
        unsigned value = (v * 40503u) & 0xFFFF; // every value, low bytes colliding early
        wire.push_back((uint8_t)(value >> 8));
        wire.push_back((uint8_t)value);
        host.push_back((uint16_t)value);
    }
    size_t n = host.size();
    // Both functions count in values, not bytes, and return the count itself when nothing repeats.
    EXPECT_EQ(wireDuplicate(wire.data(), n), n);
    EXPECT_EQ(valueDuplicate(host.data(), n), n);
    for (size_t pick : {size_t(0), size_t(300), n - 1}) {
        std::vector<uint8_t> w = wire;
        std::vector<uint16_t> h = host;
        w.push_back(wire[2 * pick]);
        w.push_back(wire[2 * pick + 1]);
        h.push_back(host[pick]);
        // The appended copy sits at index n, so the result names the second occurrence, not pick;
        // n + 1 would mean no repeat.
        EXPECT_EQ(wireDuplicate(w.data(), n + 1), n);
        EXPECT_EQ(valueDuplicate(h.data(), n + 1), n);
    }
}

TEST(TlsIds, ItemRepeatFindsTheFirstRepeatedTypeOrTheFramingEnd)
{
    // Items of a 16-bit type and a 16-bit length, as extensions and key
    // shares are framed.
    auto item = [](uint16_t type, size_t size) {
        std::vector<uint8_t> out{(uint8_t)(type >> 8), (uint8_t)type, (uint8_t)(size >> 8), (uint8_t)size};
        // The body is filler after the four header bytes, so an item takes 4 + size bytes.
        out.resize(4 + size, 0xAB);
        return out;
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    std::vector<uint8_t> distinct = join({item(0x0010, 2), item(0x0110, 0), item(0x0210, 1)});
    EXPECT_EQ(itemRepeat(view(distinct)), distinct.size());
    std::vector<uint8_t> repeat = join({item(0x0010, 2), item(0x0110, 0), item(0x0010, 1)});
    // The items start at 0, 6 and 10, and the result is the byte offset of the later item with the
    // repeated type.
    EXPECT_EQ(itemRepeat(view(repeat)), 10u);
    std::vector<uint8_t> cut = join({item(0x0010, 2), item(0x0110, 0)});
    cut.push_back(0x00);
    // The stray byte is too short for a four-byte header, so the scan stops at 10, where the last
    // whole item ends.
    EXPECT_EQ(itemRepeat(view(cut)), 10u);
    EXPECT_EQ(itemRepeat(view(std::vector<uint8_t>{})), 0u);
}

TEST(TlsIds, VersionSupported)
{
    EXPECT_TRUE(versionSupported(0x0303, "op"));
    EXPECT_TRUE(versionSupported(0x0304, "op"));
    // These are the neighbours of the accepted pair, zero, and 0x10303, whose low 16 bits equal
    // 0x0303 and would pass if the value were truncated before the check.
    for (xtlsversion v : {0x0302u, 0x0305u, 0u, 0x10303u}) {
        EXPECT_FALSE(versionSupported(v, "op"));
        expectError({XERR_VALUE, TUZ_TLS_DOMAIN, XTLS_ERROR_VERSION, "op", "TLS message version is not supported"});
    }
}

}  // namespace
