// Resumption credentials: the defaults, every creation fault in check order
// with its kind, code and message, the copies a credential owns, validity and
// the obfuscated age at their edges, reference counting with the wipe, and
// the peer chain (budgets, parse failures, the attach rule, sharing).
#include <tuz/error.h>
#include <tuz/memory_debug.h>
#include <tuz/time.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tls/resume_internal.h"
#include "tuz/peer_util.h"
#include "tuz/tls/hello_fixtures.h"

namespace {

using hello_fixtures::expectTls;
using hello_fixtures::TlsError;
using Bytes = std::vector<uint8_t>;

constexpr const char *kCreate = "create-tls-resume";
constexpr const char *kCopy = "copy-tls-resume-peer";

// The configs only borrow these buffers. At namespace scope they outlive every test that builds a
// config from them.
const Bytes kTicket(32, 0x5A);
// 32 and 48 bytes are the output lengths of SHA-256 and SHA-384. Creation accepts only the length
// that belongs to the hash of the cipher.
const Bytes kSecret32(32, 0x11), kSecret48(48, 0x22);
const std::string kName = "example.test";
const Bytes kAlpn = {'h', '2'};
const Bytes kPeerId(32, 0x77);

xbytesview view(const Bytes &b) { return xbytesview{b.data(), b.size()}; }
std::string str(xstrview v) { return std::string(v.Data, v.Size); }
// Data is not read when the size is zero, so an empty view with a null pointer gives an empty
// vector.
Bytes bytes(xbytesview v) { return v.Size ? Bytes(v.Data, v.Data + v.Size) : Bytes{}; }

// Tests take this count just before a call that must fail and compare it afterwards, which shows
// that the refused call gave back whatever it had allocated.
size_t liveBlocks()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.LiveCount;
}

// A config that creation accepts, from which the tests change single fields. It uses EXPECT
// because gtest's ASSERT macros need a function returning void.
xtlsresumeconfig valid()
{
    xtlsresumeconfig c;
    EXPECT_TRUE(tuzTlsResumeConfigInit(&c));
    c.Cipher = XTLS_AES_128_GCM_SHA256;
    c.Ticket = view(kTicket);
    c.Secret = view(kSecret32);
    c.ServerName = xstrview{kName.data(), kName.size()};
    c.Protocol = view(kAlpn);
    c.PeerIdentity = view(kPeerId);
    c.Lifetime = 3600;
    c.AgeAdd = 0x01020304;
    c.MaxEarlyData = 16384;
    // A fixed issue time instead of the clock makes the expiry a constant the tests can name.
    c.IssuedAt = 1000000;
    return c;
}

// Owns one reference and gives it back when the test ends, also when an ASSERT leaves early.
// Copying is deleted because two owners would release the same reference twice. The pointer may be
// null after a failed creation, which release accepts.
struct Resume {
    xtlsresume *p;
    explicit Resume(xtlsresume *r) : p(r) {}
    ~Resume() { tuzTlsResumeRelease(p); }
    Resume(const Resume &) = delete;
    Resume &operator=(const Resume &) = delete;
};

TEST(TlsResume, ConfigInitDefaults)
{
    xtlsresumeconfig c;
    // Filled with junk first, so a field that the init call leaves unset cannot pass as a zero
    // default.
    memset(&c, 0xA5, sizeof c);
    // The default issue time comes from the clock, so it can only be pinned between two readings
    // around the call.
    xtime before = tuzNow();
    ASSERT_TRUE(tuzTlsResumeConfigInit(&c));
    xtime after = tuzNow();
    EXPECT_EQ(c.Version, 0x0304u);
    EXPECT_EQ(c.Cipher, 0u);
    EXPECT_EQ(c.Ticket.Size, 0u);
    EXPECT_EQ(c.Secret.Size, 0u);
    EXPECT_EQ(c.ServerName.Size, 0u);
    EXPECT_EQ(c.Lifetime, 0u);
    EXPECT_EQ(c.AgeAdd, 0u);
    EXPECT_GE(c.IssuedAt, before);
    EXPECT_LE(c.IssuedAt, after);

    EXPECT_FALSE(tuzTlsResumeConfigInit(nullptr));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "init-tls-resume-config", "TLS resume config is null", -1});

    // The defaults alone name no suite.
    EXPECT_EQ(tuzTlsResumeCreate(&c), nullptr);
    // The ticket, the secret and the lifetime are still empty or zero as well, yet the cipher is
    // what gets reported, because it is checked before them.
    expectTls({XERR_VALUE, XTLS_ERROR_CIPHER, kCreate, "TLS resume cipher is not a TLS 1.3 suite", -1});
}

TEST(TlsResume, CreateRefusesInCheckOrder)
{
    // Each buffer is one byte longer than the largest size that CreateAcceptsTheLargestValues
    // passes for the same field.
    static const Bytes big(65536, 1), name65531(65531, 'a'), proto256(256, 'p');
    // The explicit length keeps the zero byte. Built from the pointer alone, the string would end
    // after the first letter.
    static const std::string nulName("a\0b", 3);
    struct Case {
        const char *what;
        // Applied to a fresh valid config for each row, so a row contains just the faults it sets
        // and none left over from the row before.
        std::function<void(xtlsresumeconfig &)> change;
        TlsError error;
    } cases[] = {
        {"null ticket view", [](auto &c) { c.Ticket.Data = nullptr; },
         {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, kCreate, "TLS resume contains an invalid borrowed view", -1}},
        {"null peer identity view, before the version",
         [](auto &c) {
             // Two faults on purpose. The size stays 32 while the data becomes null, which makes
             // the view invalid, and the wrong version must not be reported first.
             c.PeerIdentity.Data = nullptr;
             c.Version = 0x0303;
         },
         {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, kCreate, "TLS resume contains an invalid borrowed view", -1}},
        {"TLS 1.2, before the suite",
         [](auto &c) {
             // The suite does not belong to TLS 1.3 either, but the version error has to win.
             c.Version = 0x0303;
             c.Cipher = XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256;
         },
         {XERR_UNSUPPORTED, XTLS_ERROR_VERSION, kCreate, "TLS resume currently requires TLS 1.3", -1}},
        {"TLS 1.2 suite", [](auto &c) { c.Cipher = XTLS_ECDHE_RSA_AES_128_GCM_SHA256; },
         {XERR_VALUE, XTLS_ERROR_CIPHER, kCreate, "TLS resume cipher is not a TLS 1.3 suite", -1}},
        {"unknown suite", [](auto &c) { c.Cipher = 0x1304; },
         {XERR_VALUE, XTLS_ERROR_CIPHER, kCreate, "TLS resume cipher is not a TLS 1.3 suite", -1}},
        {"empty ticket", [](auto &c) { c.Ticket = xbytesview{nullptr, 0}; },
         {XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume ticket length is invalid", -1}},
        {"65536-byte ticket", [](auto &c) { c.Ticket = view(big); },
         {XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume ticket length is invalid", -1}},
        {"SHA-384 secret for a SHA-256 suite", [](auto &c) { c.Secret = view(kSecret48); },
         {XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume PSK length does not match its cipher", -1}},
        {"SHA-256 secret for a SHA-384 suite", [](auto &c) { c.Cipher = XTLS_AES_256_GCM_SHA384; },
         {XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume PSK length does not match its cipher", -1}},
        {"lifetime 0", [](auto &c) { c.Lifetime = 0; },
         {XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume lifetime is outside the TLS 1.3 range", -1}},
        {"lifetime 604801", [](auto &c) { c.Lifetime = 604801; },
         {XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume lifetime is outside the TLS 1.3 range", -1}},
        {"65531-byte server name", [](auto &c) { c.ServerName = xstrview{(const char *)name65531.data(), 65531}; },
         {XERR_RANGE, XTLS_ERROR_EXTENSION, kCreate, "TLS resume server name is too long", -1}},
        {"server name with a zero byte", [](auto &c) { c.ServerName = xstrview{nulName.data(), nulName.size()}; },
         {XERR_VALUE, XTLS_ERROR_EXTENSION, kCreate, "TLS resume server name contains a null byte", -1}},
        {"256-byte protocol", [](auto &c) { c.Protocol = view(proto256); },
         {XERR_RANGE, XTLS_ERROR_EXTENSION, kCreate, "TLS resume ALPN protocol is too long", -1}},
        {"65536-byte peer identity", [](auto &c) { c.PeerIdentity = view(big); },
         {XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume peer identity is too long", -1}},
        {"expiration past the last time",
         [](auto &c) {
             // 604800 seconds are 604800000 milliseconds. Added to this issue time they give
             // INT64_MAX + 1, one past the last time that can be stored.
             c.Lifetime = 604800;
             c.IssuedAt = INT64_MAX - 604800000 + 1;
         },
         {XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume expiration time overflows", -1}},
    };
    for (auto &c : cases) {
        xtlsresumeconfig config = valid();
        c.change(config);
        size_t live = liveBlocks();
        EXPECT_EQ(tuzTlsResumeCreate(&config), nullptr) << c.what;
        expectTls(c.error, c.what);
        EXPECT_EQ(liveBlocks(), live) << c.what;
    }
    EXPECT_EQ(tuzTlsResumeCreate(nullptr), nullptr);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, kCreate, "TLS resume config or output is null", -1});
}

TEST(TlsResume, CreateAcceptsTheLargestValues)
{
    // Every size sits exactly on its limit, so together with the refused sizes this pins each
    // boundary from both sides.
    static const Bytes ticket(65535, 1), name(65530, 'n'), proto(255, 'p'), peer(65535, 'i');
    xtlsresumeconfig c = valid();
    c.Cipher = XTLS_AES_256_GCM_SHA384;
    c.Secret = view(kSecret48);
    c.Ticket = view(ticket);
    c.ServerName = xstrview{(const char *)name.data(), name.size()};
    c.Protocol = view(proto);
    c.PeerIdentity = view(peer);
    c.Lifetime = XTLS13_TICKET_LIFETIME_MAX;
    // The expiry lands on INT64_MAX itself, one millisecond earlier than the overflowing row
    // above.
    c.IssuedAt = INT64_MAX - 604800000;
    Resume r(tuzTlsResumeCreate(&c));
    ASSERT_NE(r.p, nullptr) << tuzErrorMessage(tuzGetError());
    xtlsresumeinfo info;
    ASSERT_TRUE(tuzTlsResumeInfo(r.p, &info));
    EXPECT_EQ(info.ExpiresAt, INT64_MAX);
    EXPECT_EQ(bytes(info.Ticket), ticket);
    EXPECT_EQ(info.ServerName.Size, name.size());

    // Empty optional views with no data are fine.
    xtlsresumeconfig bare = valid();
    // Null data is an invalid view only when the size is not zero. The ticket and the secret have
    // no such freedom, since their lengths are checked.
    bare.ServerName = xstrview{nullptr, 0};
    bare.Protocol = xbytesview{nullptr, 0};
    bare.PeerIdentity = xbytesview{nullptr, 0};
    Resume b(tuzTlsResumeCreate(&bare));
    ASSERT_NE(b.p, nullptr);
    ASSERT_TRUE(tuzTlsResumeInfo(b.p, &info));
    EXPECT_EQ(info.ServerName.Size, 0u);
    EXPECT_EQ(info.Protocol.Size, 0u);
}

TEST(TlsResume, AllocationFailureKeepsTheAllocatorError)
{
    xtlsresumeconfig c = valid();
    // Makes the next allocation fail, which is the first one creation attempts.
    tuzMemDebugFailAfter(0);
    xtlsresume *r = tuzTlsResumeCreate(&c);
    bool failed = tuzMemDebugFailTriggered();
    // Disarmed before any assertion, because a failing ASSERT returns at once and would leave
    // later allocations failing.
    tuzMemDebugFailClear();
    ASSERT_TRUE(failed);
    EXPECT_EQ(r, nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    // The TLS error wraps the allocator's own error as its cause, so both have to be there.
    ASSERT_NE(tuzErrorCause(e), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzErrorCause(e)), XERR_MEMORY);
    expectTls({XERR_MEMORY, XTLS_ERROR_RESUME, kCreate, "TLS resume allocation failed", -1});
}

TEST(TlsResume, InfoIsADeepCopy)
{
    // Private copies, so that the test can destroy the sources without touching the constants it
    // compares with.
    Bytes ticket = kTicket, secret = kSecret32, alpn = kAlpn, peer = kPeerId;
    std::string name = kName;
    xtlsresumeconfig c = valid();
    c.Ticket = view(ticket);
    c.Secret = view(secret);
    c.Protocol = view(alpn);
    c.PeerIdentity = view(peer);
    c.ServerName = xstrview{name.data(), name.size()};
    Resume r(tuzTlsResumeCreate(&c));
    ASSERT_NE(r.p, nullptr);
    // Everything the config pointed to is overwritten. A credential that had kept the views
    // instead of copying them would now show zeros and x's.
    std::fill(ticket.begin(), ticket.end(), 0);
    std::fill(secret.begin(), secret.end(), 0);
    std::fill(alpn.begin(), alpn.end(), 0);
    std::fill(peer.begin(), peer.end(), 0);
    std::fill(name.begin(), name.end(), 'x');

    xtlsresumeinfo info;
    ASSERT_TRUE(tuzTlsResumeInfo(r.p, &info));
    EXPECT_EQ(info.Version, 0x0304u);
    EXPECT_EQ(info.Cipher, (xtlscipher)XTLS_AES_128_GCM_SHA256);
    EXPECT_EQ(bytes(info.Ticket), kTicket);
    EXPECT_EQ(bytes(info.Secret), kSecret32);
    EXPECT_EQ(str(info.ServerName), kName);
    EXPECT_EQ(bytes(info.Protocol), kAlpn);
    EXPECT_EQ(bytes(info.PeerIdentity), kPeerId);
    EXPECT_EQ(info.Lifetime, 3600u);
    EXPECT_EQ(info.AgeAdd, 0x01020304u);
    EXPECT_EQ(info.MaxEarlyData, 16384u);
    EXPECT_EQ(info.IssuedAt, 1000000);
    // The lifetime is in seconds and times are in milliseconds: 1000000 + 3600000 = 4600000.
    EXPECT_EQ(info.ExpiresAt, 1000000 + 3600 * 1000);

    EXPECT_FALSE(tuzTlsResumeInfo(r.p, nullptr));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "get-tls-resume-info", "TLS resume or info output is null", -1});
    EXPECT_FALSE(tuzTlsResumeInfo(nullptr, &info));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "get-tls-resume-info", "TLS resume or info output is null", -1});
}

TEST(TlsResume, ValidityIsHalfOpenAndTheAgeWraps)
{
    xtlsresumeconfig c = valid();
    // One second, so the credential is valid from the issue time up to, but not including, 1000 ms
    // later.
    c.Lifetime = 1;
    // 16 below 2^32, so the sum of age and offset reaches its maximum at 15 ms and wraps to 0 at
    // 16 ms. At 999 ms it is 999 - 16 = 983.
    c.AgeAdd = 0xFFFFFFF0u;
    Resume r(tuzTlsResumeCreate(&c));
    ASSERT_NE(r.p, nullptr);
    const xtime at = c.IssuedAt;
    struct Case {
        xtime now;
        bool valid;
        uint32_t age;
    } cases[] = {
        {at - 1, false, 0},
        {at, true, 0xFFFFFFF0u},
        {at + 15, true, 0xFFFFFFFFu},
        {at + 16, true, 0},          // wraps modulo 2^32
        {at + 999, true, 999 - 16},  // the last valid millisecond
        {at + 1000, false, 0},
        {INT64_MIN, false, 0},
        {INT64_MAX, false, 0},
    };
    for (const auto &k : cases) {
        // Being outside the validity window is an answer, not a failure: both calls return false
        // without setting an error. A leftover error would spoil that check at the end of the
        // loop.
        tuzClearError();
        EXPECT_EQ(tuzTlsResumeValidAt(r.p, k.now), k.valid) << k.now - at;
        // The output must keep this value whenever the call returns false.
        uint32_t age = 0xDEADBEEF;
        EXPECT_EQ(tuzTlsResumeTicketAge(r.p, k.now, &age), k.valid) << k.now - at;
        EXPECT_EQ(age, k.valid ? k.age : 0xDEADBEEF) << k.now - at;
        EXPECT_EQ(tuzGetError(), nullptr) << k.now - at;
    }

    EXPECT_FALSE(tuzTlsResumeValidAt(nullptr, at));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "validate-tls-resume", "TLS resume is null", -1});
    uint32_t age;
    EXPECT_FALSE(tuzTlsResumeTicketAge(r.p, at, nullptr));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "get-tls-resume-ticket-age",
               "TLS resume or ticket age output is null", -1});
    EXPECT_FALSE(tuzTlsResumeTicketAge(nullptr, at, &age));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "get-tls-resume-ticket-age",
               "TLS resume or ticket age output is null", -1});
}

// Every block a credential or chain frees, checked to be zero at the free.
struct FreeWatch {
    // The hook is a plain function pointer and cannot carry an object, so the records live in a
    // static: the size of each freed block and whether it was all zero.
    static inline std::vector<std::pair<size_t, bool>> freed;
    // Reads the whole block, so it has to run after the wipe but before the memory is handed back.
    static void hook(const void *block, size_t size)
    {
        auto *p = (const uint8_t *)block;
        freed.emplace_back(size, std::all_of(p, p + size, [](uint8_t b) { return b == 0; }));
    }
    FreeWatch()
    {
        // Drops what an earlier watch recorded, so that a test can count frees from zero.
        freed.clear();
        tuz::tls::resumeFreeHook = hook;
    }
    // Unhooks at scope end, so that frees in later tests are not recorded.
    ~FreeWatch() { tuz::tls::resumeFreeHook = nullptr; }
};

TEST(TlsResume, LastReleaseWipesAndFrees)
{
    FreeWatch watch;
    xtlsresumeconfig c = valid();
    xtlsresume *r = tuzTlsResumeCreate(&c);
    ASSERT_NE(r, nullptr);
    // Retain returns the same pointer and raises the count to 2, so the first release below must
    // free nothing.
    EXPECT_EQ(tuzTlsResumeRetain(r), r);
    tuzTlsResumeRelease(r);
    EXPECT_TRUE(FreeWatch::freed.empty());
    tuzTlsResumeRelease(r);
    ASSERT_EQ(FreeWatch::freed.size(), 1u);
    // The credential is a single block, with its five byte strings stored along with the struct:
    // 32 + 32 + 12 + 2 + 32 = 110 bytes on top of it. One wipe therefore covers the secret and
    // everything else.
    EXPECT_EQ(FreeWatch::freed[0].first,
              sizeof(xtlsresume) + kTicket.size() + kSecret32.size() + kName.size() + kAlpn.size() + kPeerId.size());
    EXPECT_TRUE(FreeWatch::freed[0].second);
    // Null may be released without effect on the program, whereas retaining null is reported as an
    // error.
    tuzTlsResumeRelease(nullptr);

    EXPECT_EQ(tuzTlsResumeRetain(nullptr), nullptr);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "retain-tls-resume", "TLS resume is null", -1});
}

TEST(TlsResume, RetainRefusesACountAtItsCeiling)
{
    xtlsresumeconfig c = valid();
    Resume r(tuzTlsResumeCreate(&c));
    ASSERT_NE(r.p, nullptr);
    // Set directly, since nobody could retain this often in a test. It is the largest signed
    // 32-bit value, and one more reference would overflow it.
    r.p->Refs = 0x7FFFFFFF;
    EXPECT_EQ(tuzTlsResumeRetain(r.p), nullptr);
    expectTls({XERR_STATE, XTLS_ERROR_STATE, "retain-tls-resume", "TLS resume reference is invalid", -1});
    EXPECT_EQ(r.p->Refs, 0x7FFFFFFF);
    // One below the ceiling still succeeds and takes the count up to it.
    r.p->Refs = 0x7FFFFFFE;
    EXPECT_EQ(tuzTlsResumeRetain(r.p), r.p);
    // Back to the one reference that really exists. Otherwise the release in the destructor would
    // only lower a huge count and the credential would leak.
    r.p->Refs = 1;
}

// Two small self-signed certificates, made once per program.
struct Chain {
    TempDir dir{"tuz_resume"};
    Bytes leaf, issuer;
    Chain()
    {
        std::string d = dir.path.string();
        // Each certificate gets its own key and signs itself, so the second did not issue the
        // first. That is enough here, because these tests store and parse chains but do not verify
        // them.
        for (const char *name : {"leaf", "issuer"})
            runCommand("cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                       "-keyout " + name + ".key -subj /CN=" + name + " -days 2 -outform DER -out " + name +
                       ".der 2>/dev/null");
        std::string l = slurp(dir.path / "leaf.der"), i = slurp(dir.path / "issuer.der");
        leaf.assign(l.begin(), l.end());
        issuer.assign(i.begin(), i.end());
    }
};

Chain &chain()
{
    // Built on first use, so runs that select only the other tests never start openssl.
    static Chain c;
    return c;
}

TEST(TlsResumePeer, CopyCarriesTheChainAndLeavesTheOriginal)
{
    xtlsresumeconfig c = valid();
    Resume r(tuzTlsResumeCreate(&c));
    ASSERT_NE(r.p, nullptr);
    Bytes leaf = chain().leaf, issuer = chain().issuer;
    // Errors printed by openssl are discarded, so a missing certificate is caught here rather than
    // as a puzzling parser error.
    ASSERT_FALSE(leaf.empty());
    xbytesview der[] = {view(leaf), view(issuer)};
    // Zero does not mean a budget of nothing, since a chain of two passes with all limits zero.
    xtlsverifylimits limits{};
    Resume copy(tuzTlsResumeWithPeerCertificatesV1(r.p, der, 2, &limits));
    ASSERT_NE(copy.p, nullptr) << tuzErrorMessage(tuzGetError());
    // The copy must own the certificate bytes. Wiping the source now would spoil the comparison
    // with the fixture below if it had kept the view.
    std::fill(leaf.begin(), leaf.end(), 0);

    // Attaching a chain makes a new credential; the one it was copied from still has none.
    EXPECT_EQ(tuzTlsResumePeerCertificateCountV1(r.p), 0u);
    EXPECT_EQ(tuzTlsResumePeerCertificateCountV1(copy.p), 2u);
    const xx509cert *first = tuzTlsResumePeerCertificateV1(copy.p, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bytes(first->Raw), chain().leaf);
    EXPECT_NE(first->Raw.Data, chain().leaf.data());
    EXPECT_EQ(bytes(tuzTlsResumePeerCertificateV1(copy.p, 1)->Raw), chain().issuer);
    // The internal peer record comes with the leaf's public key already parsed, not just with the
    // certificates.
    const tuz::tls::ClientPeer *peer = tuz::tls::resumePeer(copy.p);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->LeafKey.Type, X509_KEY_EC);

    xtlsresumeinfo a, b;
    ASSERT_TRUE(tuzTlsResumeInfo(r.p, &a));
    ASSERT_TRUE(tuzTlsResumeInfo(copy.p, &b));
    EXPECT_EQ(bytes(b.Ticket), bytes(a.Ticket));
    EXPECT_EQ(bytes(b.Secret), bytes(a.Secret));
    EXPECT_EQ(str(b.ServerName), str(a.ServerName));
    EXPECT_EQ(bytes(b.Protocol), bytes(a.Protocol));
    EXPECT_EQ(bytes(b.PeerIdentity), bytes(a.PeerIdentity));
    EXPECT_EQ(b.IssuedAt, a.IssuedAt);
    EXPECT_EQ(b.ExpiresAt, a.ExpiresAt);
    EXPECT_EQ(b.AgeAdd, a.AgeAdd);
    EXPECT_EQ(b.MaxEarlyData, a.MaxEarlyData);

    // The original has no certificates and the copy has two, so for the copy index 2 is the first
    // one past the end.
    for (const xtlsresume *which : {(const xtlsresume *)r.p, (const xtlsresume *)copy.p}) {
        EXPECT_EQ(tuzTlsResumePeerCertificateV1(which, 2), nullptr);
        expectTls({XERR_RANGE, XTLS_ERROR_ARGUMENT, "get-tls-resume-peer-certificate",
                   "TLS resume peer certificate index is invalid", -1});
    }
    EXPECT_EQ(tuzTlsResumePeerCertificateV1(nullptr, 0), nullptr);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "get-tls-resume-peer-certificate", "TLS resume is null", -1});
    // Zero is also the honest count for a credential without a chain, so only the error tells a
    // null credential apart.
    EXPECT_EQ(tuzTlsResumePeerCertificateCountV1(nullptr), 0u);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "count-tls-resume-peer-certificates", "TLS resume is null", -1});
}

TEST(TlsResumePeer, CopyRefusesInCheckOrder)
{
    xtlsresumeconfig c = valid();
    Resume r(tuzTlsResumeCreate(&c));
    ASSERT_NE(r.p, nullptr);
    const Bytes &leaf = chain().leaf;
    // Not empty, so it passes the view checks and only the certificate parser can turn it down.
    static const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    const TlsError required{XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, kCopy,
                            "TLS resume, nonempty chain and limits are required", -1};
    const TlsError tooMany{XERR_RANGE, XTLS_ERROR_LIMIT, kCopy, "TLS resume certificate count exceeds its budget", -1};
    const TlsError tooBig{XERR_RANGE, XTLS_ERROR_LIMIT, kCopy, "TLS resume certificate bytes exceed their budget",
                          -1};
    const TlsError badView{XERR_ARGUMENT, XTLS_ERROR_CERTIFICATE, kCopy, "TLS resume certificate DER view is invalid",
                           -1};
    struct Case {
        const char *what;
        const xtlsresume *resume;
        std::vector<xbytesview> der;
        // Passes a null pointer while the count still comes from der, so the pointer is the only
        // fault in the row. nullLimits does the same for the limits.
        bool nullArray;
        // The first member bounds the number of certificates and the second their total bytes. A
        // zero count leaves the number open, which lets a row reach the byte check with two
        // certificates. Rows that break two rules fix the order: count, then bytes, then the views
        // themselves.
        xtlsverifylimits limits;
        bool nullLimits;
        TlsError error;
    } cases[] = {
        {"null credential", nullptr, {view(leaf)}, false, {}, false, required},
        {"null array", r.p, {view(leaf)}, true, {}, false, required},
        {"no certificate", r.p, {}, false, {}, false, required},
        {"null limits", r.p, {view(leaf)}, false, {}, true, required},
        {"two certificates, budget one", r.p, {view(leaf), view(leaf)}, false, {1, 0, 0, 0, 0, 0}, false, tooMany},
        {"count before bytes", r.p, {view(leaf), view(leaf)}, false, {1, 1, 0, 0, 0, 0}, false, tooMany},
        {"one byte over", r.p, {view(leaf), view(leaf)}, false, {0, 2 * leaf.size() - 1, 0, 0, 0, 0}, false, tooBig},
        {"bytes before the view", r.p, {view(leaf), xbytesview{nullptr, 0}}, false, {0, 1, 0, 0, 0, 0}, false,
         tooBig},
        {"empty view", r.p, {view(leaf), xbytesview{leaf.data(), 0}}, false, {}, false, badView},
        {"absent data", r.p, {xbytesview{nullptr, 10}}, false, {}, false, badView},
    };
    for (auto &k : cases) {
        size_t live = liveBlocks();
        EXPECT_EQ(tuzTlsResumeWithPeerCertificatesV1(k.resume, k.nullArray ? nullptr : k.der.data(), k.der.size(),
                                                     k.nullLimits ? nullptr : &k.limits),
                  nullptr)
            << k.what;
        expectTls(k.error, k.what);
        EXPECT_EQ(liveBlocks(), live) << k.what;
    }

    // Exactly at the budgets passes; a certificate the parser refuses keeps
    // the parser's error and frees everything.
    xbytesview two[] = {view(leaf), view(leaf)};
    xtlsverifylimits exact{2, 2 * leaf.size(), 0, 0, 0, 0};
    Resume ok(tuzTlsResumeWithPeerCertificatesV1(r.p, two, 2, &exact));
    EXPECT_NE(ok.p, nullptr) << tuzErrorMessage(tuzGetError());
    // The good certificate comes first, so there is already parsed state to undo when the second
    // one fails.
    xbytesview bad[] = {view(leaf), view(junk)};
    // Taken after the successful copy above, whose blocks stay alive until the test ends.
    size_t live = liveBlocks();
    xtlsverifylimits none{};
    EXPECT_EQ(tuzTlsResumeWithPeerCertificatesV1(r.p, bad, 2, &none), nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    // The parser's error comes through under its own domain and is not replaced by a TLS one.
    EXPECT_STRNE(tuzErrorDomain(e), TUZ_TLS_DOMAIN);
    tuzClearError();
    EXPECT_EQ(liveBlocks(), live);
}

TEST(TlsResumePeer, AttachOnlyToAnUnpublishedCredential)
{
    FreeWatch watch;
    const TlsError refused{XERR_STATE, XTLS_ERROR_STATE, "attach-tls-resume-peer",
                           "TLS resume peer requires an unpublished ticket", -1};
    xbytesview der[] = {view(chain().leaf)};
    // Comes with one reference, which the test holds the way a session would.
    tuz::tls::ClientPeer *peer = tuz::tls::clientPeerNew(der, 1, "test");
    ASSERT_NE(peer, nullptr) << tuzErrorMessage(tuzGetError());
    xtlsresumeconfig c = valid();
    xtlsresume *a = tuzTlsResumeCreate(&c);
    xtlsresume *b = tuzTlsResumeCreate(&c);
    ASSERT_TRUE(a && b);

    EXPECT_FALSE(tuz::tls::resumeAttachPeer(a, nullptr));
    expectTls(refused, "no peer");
    EXPECT_FALSE(tuz::tls::resumeAttachPeer(nullptr, peer));
    expectTls(refused, "no credential");
    // A second reference means someone else may already be reading the credential, so a chain can
    // no longer be added. After the release the count is 1 again and the same call succeeds.
    ASSERT_EQ(tuzTlsResumeRetain(a), a);
    EXPECT_FALSE(tuz::tls::resumeAttachPeer(a, peer));
    expectTls(refused, "shared credential");
    tuzTlsResumeRelease(a);
    ASSERT_TRUE(tuz::tls::resumeAttachPeer(a, peer));
    // A credential takes one chain only; a second attach is refused even with the same chain.
    EXPECT_FALSE(tuz::tls::resumeAttachPeer(a, peer));
    expectTls(refused, "second chain");
    // One chain shared by two credentials and the session's own reference.
    ASSERT_TRUE(tuz::tls::resumeAttachPeer(b, peer));
    // The test's own reference plus one for each credential. The refused attaches must not have
    // taken any, or the count would be higher.
    EXPECT_EQ(peer->Refs, 3);
    EXPECT_EQ(tuzTlsResumePeerCertificateCountV1(b), 1u);

    // The test lets go first, so from here the chain lives only through the two credentials.
    tuz::tls::clientPeerRelease(peer);
    tuzTlsResumeRelease(a);
    EXPECT_EQ(FreeWatch::freed.size(), 1u);  // only the credential
    tuzTlsResumeRelease(b);
    ASSERT_EQ(FreeWatch::freed.size(), 3u);  // the chain went with the last credential
    for (const auto &f : FreeWatch::freed)
        EXPECT_TRUE(f.second);

    // Here null is reported as a state error, whereas retaining a null credential gives an
    // argument error.
    EXPECT_EQ(tuz::tls::clientPeerRetain(nullptr), nullptr);
    expectTls({XERR_STATE, XTLS_ERROR_STATE, "retain-tls-client-peer", "TLS certificate owner reference is invalid",
               -1});
}

}  // namespace
