// Policies, limits and contexts: the defaults, every validation fault with
// its kind, code and message (the first fault in check order wins), and the
// context snapshot that owns copies of the caller's arrays.
#include <tuz/error.h>
#include <tuz/memory_debug.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tls/context_internal.h"
#include "tuz/tls/hello_fixtures.h"

namespace {

using hello_fixtures::expectTls;
using hello_fixtures::TlsError;

// Pins down how TLS policies and limits are checked and how a context keeps them. The tables share
// one pattern: start from the library defaults, apply a change, validate, and compare the error
// with the expected kind, code, operation and message. The defaults themselves have to pass, or a
// case could not show that its own change caused the fault. The context tests build on the same
// rules, since create checks the limits, then the policy, and then allocates one block for the
// record and its arrays. The overflow and reference tests use the internal header to set up states
// that are impractical to reach through public calls.
constexpr const char *kPolicyOp = "validate-tls-policy";
constexpr const char *kLimitsOp = "validate-tls-limits";
// Which code applies depends on the fault, not just on a pointer being null. A null group or
// signature list with a count is ARG, while a null version or cipher list counts as empty and is
// NEG. Limits out of bounds are LIM.
constexpr int32_t NEG = XTLS_ERROR_NEGOTIATION;
constexpr int32_t ARG = XTLS_ERROR_ARGUMENT;
constexpr int32_t LIM = XTLS_ERROR_LIMIT;

// Tests compare two readings taken around a call, so nothing else may allocate through this
// allocator in between.
size_t liveBlocks()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.LiveCount;
}

// Each call gives a fresh struct. Cases replace its pointers and counts and leave the default
// arrays behind them alone, so one case cannot affect the next.
xtlspolicy defaults()
{
    xtlspolicy p;
    EXPECT_TRUE(tuzTlsPolicyInit(&p));
    return p;
}

// A count of 0 gives an empty vector whatever the pointer is, so a null list and an empty list
// behind a pointer compare equal. With any other count the pointer must be valid.
template <typename T>
std::vector<T> values(const T *data, size_t count)
{
    return count ? std::vector<T>(data, data + count) : std::vector<T>{};
}

TEST(TlsPolicy, DefaultsAreTheDocumentedOrder)
{
    xtlspolicy p = defaults();
    // The expected values are written as numbers, so a constant that changed its value would fail
    // here even if its name stayed the same.
    EXPECT_EQ(values(p.Versions, p.VersionCount), (std::vector<xtlsversion>{0x0304, 0x0303}));
    EXPECT_EQ(values(p.Ciphers, p.CipherCount),
              (std::vector<xtlscipher>{0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030}));
    EXPECT_EQ(values(p.Groups, p.GroupCount), (std::vector<uint16_t>{0x001D, 0x0017, 0x0018, 0x001E}));
    // The defaults fill each list to its ceiling of 2 versions, 9 ciphers, 4 groups and 14
    // signatures. One more entry in any of them is refused as too many, which the table below
    // checks.
    EXPECT_EQ(values(p.Signatures, p.SignatureCount),
              (std::vector<xtlssignature>{0x0807, 0x0403, 0x0804, 0x0809, 0x0503, 0x0805, 0x080A, 0x0808, 0x0603,
                                          0x0806, 0x080B, 0x0401, 0x0501, 0x0601}));
    EXPECT_EQ(p.KeySharePolicy, XTLS_KEY_SHARE_PREFER_READY);
    EXPECT_TRUE(tuzTlsPolicyValid(&p)) << tuzErrorMessage(tuzGetError());

    EXPECT_FALSE(tuzTlsPolicyInit(nullptr));
    expectTls({XERR_ARGUMENT, ARG, kPolicyOp, "TLS policy is null", -1});
}

// Arrays the cases point at; they outlive every policy of the table.
const xtlsversion v13[] = {0x0304}, v12[] = {0x0303}, vBoth[] = {0x0304, 0x0303};
// vThree ends in the unsupported 0x0302, yet its case expects the count fault, so the length is
// checked before the entries.
const xtlsversion vThree[] = {0x0304, 0x0303, 0x0302}, v0302[] = {0x0302}, vRepeat[] = {0x0304, 0x0304};
// Both faults at once: the first entry is already unsupported, so the repeat is never reached.
const xtlsversion vBadRepeat[] = {0x0302, 0x0302};
const xtlscipher c13[] = {0x1301}, c12[] = {0xC02B, 0xC02F}, cBoth[] = {0x1301, 0xC02F};
// The nine defaults and a repeat of the first. The expected fault is the count, not the duplicate.
const xtlscipher cTen[] = {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030, 0x1301};
const xtlscipher cUnknown[] = {0x1301, 0x00FF}, cRepeat[] = {0x1301, 0xC02B, 0x1301};
// In the first list the repeat at index 1 comes before the unknown value at index 2, so a
// duplicate is reported only if each entry gets its full check before the next. The second value
// has 0x1301 in its low 16 bits; a check that cut it to 16 bits would accept it.
const xtlscipher cRepeatThenUnknown[] = {0x1301, 0x1301, 0x00FF}, cHighBits[] = {0x11301};
// 0x0019 is unsupported on its own, as g0019 shows, so gFive also proves that the count comes
// first.
const uint16_t gFive[] = {0x001D, 0x0017, 0x0018, 0x001E, 0x0019}, g0019[] = {0x001D, 0x0019};
// 0x0117 shares its low byte with 0x0017. A lookup by that byte alone would take it for a known
// group or report a duplicate, where unsupported is expected.
const uint16_t gRepeat[] = {0x001D, 0x0017, 0x001D}, gLowByte[] = {0x0017, 0x0117}, gFfdhe[] = {0x0100};
// The fourteen defaults with the first one repeated, again to put the count ahead of the
// duplicate.
const xtlssignature sFifteen[] = {0x0807, 0x0403, 0x0804, 0x0809, 0x0503, 0x0805, 0x080A, 0x0808,
                                  0x0603, 0x0806, 0x080B, 0x0401, 0x0501, 0x0601, 0x0807};
const xtlssignature s0401[] = {0x0401}, sUnknown[] = {0x0402}, sRepeat[] = {0x0807, 0x0403, 0x0807};

// Stores a mode no enumerator names, as a C caller could.
void setMode(xtlspolicy &p, uint32_t mode) { std::memcpy(&p.KeySharePolicy, &mode, sizeof mode); }

// One row of the table: change edits a default policy in place, and what labels the failure
// output.
struct PolicyCase {
    const char *what;
    std::function<void(xtlspolicy &)> change;
    TlsError error; // message null: valid
};

TEST(TlsPolicy, ValidationTable)
{
    // The rows follow the order of the checks: key-share mode, versions, ciphers, groups,
    // signatures. Rows named "before" carry two faults and expect the earlier one. When a check is
    // added or moved, those rows show whether callers would now see a different message.
    const std::vector<PolicyCase> cases = {
        {"defaults", [](xtlspolicy &) {}, {}},
        {"TLS 1.2 only", [](xtlspolicy &p) { p.Versions = v12, p.VersionCount = 1, p.Ciphers = c12, p.CipherCount = 2; },
         {}},
        {"TLS 1.3 only, no groups or signatures",
         [](xtlspolicy &p) {
             // Dropping TLS 1.2 means dropping its ciphers as well, since a cipher without an
             // enabled version is refused.
             p.Versions = v13, p.VersionCount = 1, p.Ciphers = c13, p.CipherCount = 1;
             // A null list is valid as long as its count is 0; the same null with the default
             // count is a fault further down.
             p.Groups = nullptr, p.GroupCount = 0, p.Signatures = nullptr, p.SignatureCount = 0;
         },
         {}},
        {"empty lists behind pointers", [](xtlspolicy &p) { p.GroupCount = 0, p.SignatureCount = 0; }, {}},
        {"prefer group", [](xtlspolicy &p) { p.KeySharePolicy = XTLS_KEY_SHARE_PREFER_GROUP; }, {}},

        {"key-share mode", [](xtlspolicy &p) { setMode(p, 2); },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy key-share mode is invalid", -1}},
        {"key-share mode before versions",
         [](xtlspolicy &p) { setMode(p, 0x80000000u), p.Versions = nullptr; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy key-share mode is invalid", -1}},
        {"null versions", [](xtlspolicy &p) { p.Versions = nullptr; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy requires at least one version", -1}},
        {"no versions", [](xtlspolicy &p) { p.VersionCount = 0; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy requires at least one version", -1}},
        {"third version", [](xtlspolicy &p) { p.Versions = vThree, p.VersionCount = 3; },
         {XERR_RANGE, NEG, kPolicyOp, "TLS policy contains too many versions", -1}},
        {"0x0302", [](xtlspolicy &p) { p.Versions = v0302, p.VersionCount = 1; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains an unsupported version", -1}},
        {"repeated 0x0302", [](xtlspolicy &p) { p.Versions = vBadRepeat, p.VersionCount = 2; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains an unsupported version", -1}},
        {"repeated version", [](xtlspolicy &p) { p.Versions = vRepeat, p.VersionCount = 2; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains a duplicate version", -1}},

        {"null ciphers", [](xtlspolicy &p) { p.Ciphers = nullptr; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy requires at least one cipher", -1}},
        {"no ciphers", [](xtlspolicy &p) { p.CipherCount = 0; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy requires at least one cipher", -1}},
        {"ten ciphers", [](xtlspolicy &p) { p.Ciphers = cTen, p.CipherCount = 10; },
         {XERR_RANGE, NEG, kPolicyOp, "TLS policy contains too many ciphers", -1}},
        {"unknown cipher", [](xtlspolicy &p) { p.Ciphers = cUnknown, p.CipherCount = 2; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains an unsupported cipher", -1}},
        {"cipher above 16 bits", [](xtlspolicy &p) { p.Ciphers = cHighBits, p.CipherCount = 1; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains an unsupported cipher", -1}},
        {"TLS 1.2 ciphers under TLS 1.3",
         [](xtlspolicy &p) { p.Versions = v13, p.VersionCount = 1, p.Ciphers = c12, p.CipherCount = 2; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy cipher has no enabled version", -1}},
        {"repeated cipher", [](xtlspolicy &p) { p.Ciphers = cRepeat, p.CipherCount = 3; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains a duplicate cipher", -1}},
        {"ciphers checked one by one", [](xtlspolicy &p) { p.Ciphers = cRepeatThenUnknown, p.CipherCount = 3; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains a duplicate cipher", -1}},
        {"TLS 1.2 without a cipher", [](xtlspolicy &p) { p.Ciphers = c13, p.CipherCount = 1; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy version has no enabled cipher", -1}},
        {"TLS 1.3 without a cipher",
         [](xtlspolicy &p) { p.Versions = vBoth, p.VersionCount = 2, p.Ciphers = c12, p.CipherCount = 2; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy version has no enabled cipher", -1}},

        {"null groups with a count", [](xtlspolicy &p) { p.Groups = nullptr; },
         {XERR_ARGUMENT, ARG, kPolicyOp, "TLS policy group list is null", -1}},
        {"five groups", [](xtlspolicy &p) { p.Groups = gFive, p.GroupCount = 5; },
         {XERR_RANGE, NEG, kPolicyOp, "TLS policy contains too many groups", -1}},
        {"secp521r1", [](xtlspolicy &p) { p.Groups = g0019, p.GroupCount = 2; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains an unsupported group", -1}},
        {"ffdhe2048", [](xtlspolicy &p) { p.Groups = gFfdhe, p.GroupCount = 1; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains an unsupported group", -1}},
        {"same low byte", [](xtlspolicy &p) { p.Groups = gLowByte, p.GroupCount = 2; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains an unsupported group", -1}},
        {"repeated group", [](xtlspolicy &p) { p.Groups = gRepeat, p.GroupCount = 3; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains a duplicate group", -1}},

        {"null signatures with a count", [](xtlspolicy &p) { p.Signatures = nullptr; },
         {XERR_ARGUMENT, ARG, kPolicyOp, "TLS policy signature list is null", -1}},
        {"fifteen signatures", [](xtlspolicy &p) { p.Signatures = sFifteen, p.SignatureCount = 15; },
         {XERR_RANGE, NEG, kPolicyOp, "TLS policy contains too many signatures", -1}},
        {"unknown signature", [](xtlspolicy &p) { p.Signatures = sUnknown, p.SignatureCount = 1; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains an unsupported signature", -1}},
        {"PKCS#1 under TLS 1.3 only",
         [](xtlspolicy &p) {
             // Versions and ciphers are narrowed together so that both pass, and the signature is
             // the first thing left to fail.
             p.Versions = v13, p.VersionCount = 1, p.Ciphers = c13, p.CipherCount = 1;
             // The next row uses the same 0x0401 with TLS 1.2 enabled and passes, so the version
             // decides here and not the scheme.
             p.Signatures = s0401, p.SignatureCount = 1;
         },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy signature has no enabled version", -1}},
        {"PKCS#1 with TLS 1.2 enabled",
         [](xtlspolicy &p) { p.Ciphers = cBoth, p.CipherCount = 2, p.Signatures = s0401, p.SignatureCount = 1; }, {}},
        {"repeated signature", [](xtlspolicy &p) { p.Signatures = sRepeat, p.SignatureCount = 3; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains a duplicate signature", -1}},
        {"groups before signatures",
         [](xtlspolicy &p) { p.Groups = gRepeat, p.GroupCount = 3, p.Signatures = nullptr; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains a duplicate group", -1}},
    };
    for (const PolicyCase &c : cases) {
        xtlspolicy p = defaults();
        c.change(p);
        // Taken after the change, so the comparison below catches only what the validator writes.
        xtlspolicy before = p;
        bool ok = tuzTlsPolicyValid(&p);
        // Covers the struct's own bytes, meaning pointers, counts and mode, but not the arrays
        // they lead to.
        EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << c.what;
        if (!c.error.message) {
            EXPECT_TRUE(ok) << c.what << ": " << tuzErrorMessage(tuzGetError());
            // Success must also leave no error set, not just return true.
            EXPECT_EQ(tuzGetError(), nullptr) << c.what;
            tuzClearError();
            continue;
        }
        EXPECT_FALSE(ok) << c.what;
        expectTls(c.error, c.what);
    }
    // Null cannot be a table row, because change needs a policy to edit.
    EXPECT_FALSE(tuzTlsPolicyValid(nullptr));
    expectTls({XERR_ARGUMENT, ARG, kPolicyOp, "TLS policy is null", -1});
}

xtlslimits defaultLimits()
{
    xtlslimits l;
    EXPECT_TRUE(tuzTlsLimitsInit(&l));
    return l;
}

TEST(TlsLimits, DefaultsAndBounds)
{
    xtlslimits l = defaultLimits();
    EXPECT_EQ(l.FeedLimit, 262144u);
    EXPECT_EQ(l.SendLimit, 262144u);
    EXPECT_EQ(l.PlainLimit, 262144u);
    EXPECT_EQ(l.HandshakeLimit, 1048576u);
    EXPECT_EQ(l.RecordBudget, 64u);
    EXPECT_EQ(l.HandshakeBudget, 64u);

    // A wire record is at most 5 header bytes, 16384 of content and 2048 of expansion, together
    // 18437, the least a feed or send queue may hold. The plaintext queue needs only the 16384.
    constexpr const char *kQueue = "TLS queue limit cannot hold one maximum record";
    // A handshake message has a 4-byte header with a 24-bit length, so the range runs from 4, an
    // empty body, to 4 + 16777215 = 16777219.
    constexpr const char *kWire = "TLS handshake limit is outside the wire range";
    constexpr const char *kBudget = "TLS drive budget cannot be zero";
    // Bounds come in pairs, the last accepted value and the first refused one. The queues have no
    // upper bound, as the SIZE_MAX row shows, while the handshake limit has one. The last two rows
    // break two rules each and fix the order: queues, handshake, budgets.
    struct Case {
        const char *what;
        std::function<void(xtlslimits &)> change;
        const char *message; // null: valid
    } cases[] = {
        {"feed 18437", [](xtlslimits &l) { l.FeedLimit = 18437; }, nullptr},
        {"feed 18436", [](xtlslimits &l) { l.FeedLimit = 18436; }, kQueue},
        {"send 18437", [](xtlslimits &l) { l.SendLimit = 18437; }, nullptr},
        {"send 18436", [](xtlslimits &l) { l.SendLimit = 18436; }, kQueue},
        {"plain 16384", [](xtlslimits &l) { l.PlainLimit = 16384; }, nullptr},
        {"plain 16383", [](xtlslimits &l) { l.PlainLimit = 16383; }, kQueue},
        {"handshake 4", [](xtlslimits &l) { l.HandshakeLimit = 4; }, nullptr},
        {"handshake 3", [](xtlslimits &l) { l.HandshakeLimit = 3; }, kWire},
        {"handshake 16777219", [](xtlslimits &l) { l.HandshakeLimit = 16777219; }, nullptr},
        {"handshake 16777220", [](xtlslimits &l) { l.HandshakeLimit = 16777220; }, kWire},
        {"handshake SIZE_MAX", [](xtlslimits &l) { l.HandshakeLimit = SIZE_MAX; }, kWire},
        {"huge queues", [](xtlslimits &l) { l.FeedLimit = l.SendLimit = l.PlainLimit = SIZE_MAX; }, nullptr},
        {"record budget 0", [](xtlslimits &l) { l.RecordBudget = 0; }, kBudget},
        {"handshake budget 0", [](xtlslimits &l) { l.HandshakeBudget = 0; }, kBudget},
        {"budgets of 1", [](xtlslimits &l) { l.RecordBudget = l.HandshakeBudget = 1; }, nullptr},
        {"queue before handshake", [](xtlslimits &l) { l.PlainLimit = 0, l.HandshakeLimit = 0; }, kQueue},
        {"handshake before budget", [](xtlslimits &l) { l.HandshakeLimit = 0, l.RecordBudget = 0; }, kWire},
    };
    for (auto &c : cases) {
        xtlslimits limits = defaultLimits();
        c.change(limits);
        bool ok = tuzTlsLimitsValid(&limits);
        if (!c.message) {
            EXPECT_TRUE(ok) << c.what << ": " << tuzErrorMessage(tuzGetError());
            continue;
        }
        EXPECT_FALSE(ok) << c.what;
        // Kind, code and operation are the same for every bound, so the message alone tells which
        // rule failed.
        expectTls({XERR_RANGE, LIM, kLimitsOp, c.message, -1}, c.what);
    }
    EXPECT_FALSE(tuzTlsLimitsValid(nullptr));
    expectTls({XERR_ARGUMENT, ARG, kLimitsOp, "TLS limits are null", -1});
    EXPECT_FALSE(tuzTlsLimitsInit(nullptr));
    // Here init reports an operation name of its own, unlike policy init, which reports the
    // validator's name for a null argument.
    expectTls({XERR_ARGUMENT, ARG, "init-tls-limits", "TLS limits are null", -1});
}

TEST(TlsContextConfig, InitSetsDefaultLimitsAndNoPolicy)
{
    xtlscontextconfig config;
    // Filling the struct with a non-zero pattern first makes a field that init forgets show up,
    // where zeroed memory could pass for a null Policy.
    std::memset(&config, 0xA5, sizeof config);
    ASSERT_TRUE(tuzTlsContextConfigInit(&config));
    EXPECT_EQ(config.Policy, nullptr);
    xtlslimits want = defaultLimits();
    EXPECT_EQ(std::memcmp(&config.Limits, &want, sizeof want), 0);
    EXPECT_FALSE(tuzTlsContextConfigInit(nullptr));
    expectTls({XERR_ARGUMENT, ARG, "init-tls-context-config", "TLS context config is null", -1});
}

// Gives up one reference when the pointer goes out of scope, including when an ASSERT leaves a
// test early. It frees the context only if that reference was the last.
struct ContextDeleter {
    void operator()(xtlscontext *c) const { tuzTlsContextRelease(c); }
};
using ContextPtr = std::unique_ptr<xtlscontext, ContextDeleter>;

// Compares contents and counts, not addresses, because a snapshot has arrays of its own and its
// pointers are expected to differ.
void expectSamePolicy(const xtlspolicy &a, const xtlspolicy &b)
{
    EXPECT_EQ(values(a.Versions, a.VersionCount), values(b.Versions, b.VersionCount));
    EXPECT_EQ(values(a.Ciphers, a.CipherCount), values(b.Ciphers, b.CipherCount));
    EXPECT_EQ(values(a.Groups, a.GroupCount), values(b.Groups, b.GroupCount));
    EXPECT_EQ(values(a.Signatures, a.SignatureCount), values(b.Signatures, b.SignatureCount));
    EXPECT_EQ(a.KeySharePolicy, b.KeySharePolicy);
}

TEST(TlsContext, DefaultContextSnapshotsTheDefaults)
{
    // A null config stands for the default policy and limits.
    ContextPtr c(tuzTlsContextCreate(nullptr));
    ASSERT_NE(c, nullptr) << tuzErrorMessage(tuzGetError());
    const xtlspolicy *p = tuzTlsContextPolicy(c.get());
    ASSERT_NE(p, nullptr);
    xtlspolicy want = defaults();
    expectSamePolicy(*p, want);
    // The snapshot owns its arrays, packed behind the record in the order
    // versions, ciphers, signatures, groups.
    const auto *base = reinterpret_cast<const uint8_t *>(c.get()) + sizeof(xtlscontext);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(p->Versions), base);
    // Versions, ciphers and signatures take 4 bytes an entry and groups take 2. With 2, 9 and 14
    // entries the later arrays start at 8, 44 and 100. With the 2-byte groups last, an odd number
    // of them cannot misalign a 4-byte array.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(p->Ciphers), base + 4 * 2);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(p->Signatures), base + 4 * (2 + 9));
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(p->Groups), base + 4 * (2 + 9 + 14));
    xtlslimits limits = defaultLimits();
    const xtlslimits *l = tuzTlsContextLimits(c.get());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::memcmp(l, &limits, sizeof limits), 0);

    EXPECT_EQ(tuzTlsContextPolicy(nullptr), nullptr);
    expectTls({XERR_ARGUMENT, ARG, "get-tls-context-policy", "TLS context is null", -1});
    EXPECT_EQ(tuzTlsContextLimits(nullptr), nullptr);
    expectTls({XERR_ARGUMENT, ARG, "get-tls-context-limits", "TLS context is null", -1});
}

TEST(TlsContext, CopiesOutliveTheCallersArrays)
{
    // Every array is a heap block of its own, so each can be changed and then freed while the
    // context lives on.
    auto versions = std::make_unique<xtlsversion[]>(1);
    auto ciphers = std::make_unique<xtlscipher[]>(2);
    auto groups = std::make_unique<uint16_t[]>(2);
    auto signatures = std::make_unique<xtlssignature[]>(1);
    versions[0] = 0x0303;
    // Both suites belong to TLS 1.2, the one version enabled here; create would refuse a suite
    // without an enabled version.
    ciphers[0] = 0xC02F, ciphers[1] = 0xC030;
    groups[0] = 0x0017, groups[1] = 0x001D;
    signatures[0] = 0x0804;
    // The initialiser is positional: each pointer is followed by its count, with groups ahead of
    // signatures. The snapshot packs its arrays in a different order.
    xtlspolicy policy{versions.get(), 1, ciphers.get(), 2, groups.get(), 2, signatures.get(), 1,
                      XTLS_KEY_SHARE_PREFER_GROUP};
    xtlscontextconfig config;
    ASSERT_TRUE(tuzTlsContextConfigInit(&config));
    config.Policy = &policy;
    config.Limits.HandshakeLimit = 65536;
    config.Limits.RecordBudget = 3;
    ContextPtr c(tuzTlsContextCreate(&config));
    ASSERT_NE(c, nullptr) << tuzErrorMessage(tuzGetError());

    // Change, then free everything the caller lent.
    ciphers[0] = 0x1301, groups[1] = 0x001E, versions[0] = 0x0304, signatures[0] = 0x0401;
    // The count and the limit change too, because a context that kept a pointer to the policy or
    // config would show 1 cipher or a limit of 5.
    policy.CipherCount = 1;
    config.Limits.HandshakeLimit = 5;
    versions.reset(), ciphers.reset(), groups.reset(), signatures.reset();

    const xtlspolicy *p = tuzTlsContextPolicy(c.get());
    EXPECT_EQ(values(p->Versions, p->VersionCount), (std::vector<xtlsversion>{0x0303}));
    // A borrowed array would give 0x1301 as the first cipher, or freed memory.
    EXPECT_EQ(values(p->Ciphers, p->CipherCount), (std::vector<xtlscipher>{0xC02F, 0xC030}));
    EXPECT_EQ(values(p->Groups, p->GroupCount), (std::vector<uint16_t>{0x0017, 0x001D}));
    EXPECT_EQ(values(p->Signatures, p->SignatureCount), (std::vector<xtlssignature>{0x0804}));
    EXPECT_EQ(p->KeySharePolicy, XTLS_KEY_SHARE_PREFER_GROUP);
    EXPECT_EQ(tuzTlsContextLimits(c.get())->HandshakeLimit, 65536u);
    EXPECT_EQ(tuzTlsContextLimits(c.get())->RecordBudget, 3u);
}

TEST(TlsContext, EmptyListsBecomeNull)
{
    const xtlsversion v[] = {0x0304};
    const xtlscipher ci[] = {0x1302};
    const uint16_t g[] = {0x001D};
    const xtlssignature s[] = {0x0807};
    // The last two lists have valid pointers with a count of 0, which validation accepts.
    xtlspolicy policy{v, 1, ci, 1, g, 0, s, 0, XTLS_KEY_SHARE_PREFER_READY};
    xtlscontextconfig config;
    ASSERT_TRUE(tuzTlsContextConfigInit(&config));
    config.Policy = &policy;
    ContextPtr c(tuzTlsContextCreate(&config));
    ASSERT_NE(c, nullptr) << tuzErrorMessage(tuzGetError());
    const xtlspolicy *p = tuzTlsContextPolicy(c.get());
    // The snapshot does not keep the caller's pointer for an empty list, since that would outlive
    // the array it came from.
    EXPECT_EQ(p->Groups, nullptr);
    EXPECT_EQ(p->GroupCount, 0u);
    EXPECT_EQ(p->Signatures, nullptr);
    EXPECT_EQ(p->SignatureCount, 0u);
    EXPECT_NE(p->Versions, v);
    EXPECT_EQ(p->Ciphers[0], 0x1302u);
}

TEST(TlsContext, CreateRefusesInvalidConfigWithoutAllocating)
{
    const xtlsversion v0302[] = {0x0302};
    // Captured by reference in the table below, so it has to live until the loop has finished.
    xtlspolicy bad = defaults();
    bad.Versions = v0302, bad.VersionCount = 1;
    struct Case {
        const char *what;
        std::function<void(xtlscontextconfig &)> change;
        TlsError error;
    } cases[] = {
        {"limits", [](xtlscontextconfig &c) { c.Limits.SendLimit = 100; },
         {XERR_RANGE, LIM, kLimitsOp, "TLS queue limit cannot hold one maximum record", -1}},
        {"policy", [&](xtlscontextconfig &c) { c.Policy = &bad; },
         {XERR_VALUE, NEG, kPolicyOp, "TLS policy contains an unsupported version", -1}},
        {"limits before policy",
         [&](xtlscontextconfig &c) { c.Policy = &bad, c.Limits.RecordBudget = 0; },
         {XERR_RANGE, LIM, kLimitsOp, "TLS drive budget cannot be zero", -1}},
    };
    for (auto &c : cases) {
        xtlscontextconfig config;
        ASSERT_TRUE(tuzTlsContextConfigInit(&config));
        c.change(config);
        // Read right before create, so the setup of the config does not count. The same number
        // afterwards shows that a refused config leaves no block behind.
        size_t live = liveBlocks();
        EXPECT_EQ(tuzTlsContextCreate(&config), nullptr) << c.what;
        expectTls(c.error, c.what);
        EXPECT_EQ(liveBlocks(), live) << c.what;
    }
}

TEST(TlsContext, AllocationFailureKeepsTheAllocatorError)
{
    // Zero allocations may succeed, so the next one fails, which is the context block.
    tuzMemDebugFailAfter(0);
    xtlscontext *c = tuzTlsContextCreate(nullptr);
    bool failed = tuzMemDebugFailTriggered();
    // Disarmed before the first assertion, because an ASSERT that returns early would leave the
    // failure waiting for a later test.
    tuzMemDebugFailClear();
    ASSERT_TRUE(failed);
    EXPECT_EQ(c, nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    // The TLS error wraps the allocator's error instead of replacing it, so a caller can still
    // find the original reason through the cause.
    ASSERT_NE(tuzErrorCause(e), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzErrorCause(e)), XERR_MEMORY);
    // A cause from the TLS domain would mean that the library had made up its own reason.
    EXPECT_STRNE(tuzErrorDomain(tuzErrorCause(e)), TUZ_TLS_DOMAIN);
    expectTls({XERR_MEMORY, XTLS_ERROR_INTERNAL, "create-tls-context", "TLS context allocation failed", -1});
}

TEST(TlsContext, SizeAddRefusesOverflow)
{
    size_t size = sizeof(xtlscontext);
    // Adds count * width to the running size: 14 * 4 = 56.
    ASSERT_TRUE(tuz::tls::contextSizeAdd(&size, 14, 4));
    EXPECT_EQ(size, sizeof(xtlscontext) + 56);
    // The first row overflows in the sum, as SIZE_MAX - 3 + 4 wraps to 0. The other two overflow
    // in the product: (SIZE_MAX / 2 + 1) * 2 wraps to 0, which would leave 16 looking like a valid
    // size.
    struct Case {
        size_t start, count, width;
    } cases[] = {
        {SIZE_MAX - 3, 1, 4},
        {16, SIZE_MAX / 2 + 1, 2},
        {0, SIZE_MAX, 4},
    };
    for (auto &c : cases) {
        size = c.start;
        EXPECT_FALSE(tuz::tls::contextSizeAdd(&size, c.count, c.width));
        // A refusal leaves the running size as it was, without a wrapped value in it.
        EXPECT_EQ(size, c.start);
        expectTls({XERR_RANGE, LIM, "create-tls-context", "TLS context policy snapshot size overflows", -1});
    }
    // The largest sum that fits: SIZE_MAX - 4 + 4 is exactly SIZE_MAX, so the check must not
    // refuse equality.
    size = SIZE_MAX - 4;
    EXPECT_TRUE(tuz::tls::contextSizeAdd(&size, 1, 4));
    EXPECT_EQ(size, SIZE_MAX);
}

TEST(TlsContext, RetainStaysWithinTheCountRange)
{
    xtlscontext *c = tuzTlsContextCreate(nullptr);
    ASSERT_NE(c, nullptr);
    // Retain takes a const context, so a holder with read access can still share it; it returns
    // the same object, not a copy.
    const xtlscontext *shared = c;
    EXPECT_EQ(tuzTlsContextRetain(shared), c);
    EXPECT_EQ(c->Refs, 2);
    tuzTlsContextRelease(c);
    EXPECT_EQ(c->Refs, 1);

    EXPECT_EQ(tuzTlsContextRetain(nullptr), nullptr);
    expectTls({XERR_ARGUMENT, ARG, "retain-tls-context", "TLS context is null", -1});

    // The last step up to the ceiling is allowed; past it, nothing changes.
    c->Refs = 0x7FFFFFFE;
    EXPECT_EQ(tuzTlsContextRetain(c), c);
    EXPECT_EQ(c->Refs, 0x7FFFFFFF);
    // One more step would overflow the signed 32-bit count, so retain returns null and the caller
    // holds no new reference.
    EXPECT_EQ(tuzTlsContextRetain(c), nullptr);
    expectTls({XERR_STATE, XTLS_ERROR_STATE, "retain-tls-context", "TLS context reference is invalid", -1});
    EXPECT_EQ(c->Refs, 0x7FFFFFFF);

    // A dead count is neither revived nor released again.
    for (int32_t dead : {0, -1, INT32_MIN}) {
        c->Refs = dead;
        EXPECT_EQ(tuzTlsContextRetain(c), nullptr);
        expectTls({XERR_STATE, XTLS_ERROR_STATE, "retain-tls-context", "TLS context reference is invalid", -1});
        size_t live = liveBlocks();
        // Release on a dead count must not free the block, since the next pass and the lines after
        // the loop still use it.
        tuzTlsContextRelease(c);
        EXPECT_EQ(c->Refs, dead);
        EXPECT_EQ(liveBlocks(), live);
    }

    // Puts back the true count, as one reference is left. Without this the block would never be
    // freed.
    c->Refs = 1;
    size_t live = liveBlocks();
    tuzTlsContextRelease(c);
    // The count drops by exactly one because the record and its arrays share a single block.
    EXPECT_EQ(liveBlocks(), live - 1);
    // Releasing null does nothing and leaves no error, so cleanup code needs no check of its own.
    tuzTlsContextRelease(nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
}

} // namespace
