// The peer verifier: configuration and limits, creation refusals, the peer
// and trust budgets, the custom and policy callbacks, the default decision
// over real chains (made by openssl at test time), the alert a session sends
// for a refusal, reference counting, owned verifiers in the ownership graph,
// and allocation failures.
#include "tuz/tls/verifier_chains.h"

#include <tuz/memory_debug.h>

#include <cstring>

#include "tuz/expect_error.h"
#include "tls/verifier_internal.h"

using namespace chains;

namespace {

// The tests drive a TLS peer verifier through its public calls and compare each result with the
// exact error, its cause chain, the callback counts and the number of live memory blocks. A
// verification checks the peer's shape and budgets, then asks an optional custom callback, then
// searches a path to the trust store and finally asks an optional policy callback; separate tests
// stop it at those points. Later tests follow a verifier's lifetime: references, the single
// cleanup of its context and the claim, clear and finish steps used by a collector. Certificates
// come from one shared set of chains, and most verifiers use a supplied clock.
constexpr cstr kTls = "tuz.tls";
constexpr int32_t kVerify = XTLS_ERROR_VERIFY;

// Fills in the domain and code shared by the verifier's own errors, so that the tables below state
// only what varies.
ExpectedError verifyErr(xerrkind kind, cstr op, cstr message) { return {kind, kTls, kVerify, op, message}; }

// Comparing this count before and after a refused call shows whether the call left memory
// allocated. The baseline must be taken after the test's own objects exist, or they would look
// like a leak.
size_t liveBlocks()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.LiveCount;
}

xtlsverifylimits defaults()
{
    xtlsverifylimits l;
    EXPECT_TRUE(tuzTlsVerifyLimitsInit(&l));
    return l;
}

// The config only points at the store, and a null store is allowed. The caller keeps ownership and
// must keep the store alive until the verifier has been created.
xtlsverifierconfig storeConfig(const xx509store *store)
{
    xtlsverifierconfig c;
    EXPECT_TRUE(tuzTlsVerifierConfigInit(&c));
    c.Store = store;
    return c;
}

// The validation time the tests run at, given to verifiers through Time.
xtime testTime(ptr) { return now(); }

// Starts at the current error itself and follows its causes inward, returning the first one from
// the given domain. The result belongs to the current error, so use it before tuzClearError.
const xerror *causeIn(cstr domain)
{
    for (const xerror *e = tuzGetError(); e; e = tuzErrorCause(e))
        if (!strcmp(tuzErrorDomain(e), domain))
            return e;
    return nullptr;
}

class Verifier : public testing::Test {
protected:
    Chains &c = Chains::get();
    // Many tests assert that no error is current, so one left behind by an earlier test must not
    // reach them.
    void SetUp() override { tuzClearError(); }
};

TEST_F(Verifier, InitFillsDefaultsAndRefusesNull)
{
    xtlsverifierconfig config;
    // Filled with a non-zero pattern first, so a field that the initializer forgets shows up as a
    // non-null pointer or a true flag instead of passing by luck.
    memset(&config, 0xA5, sizeof config);
    ASSERT_TRUE(tuzTlsVerifierConfigInit(&config));
    EXPECT_EQ(config.Store, nullptr);
    EXPECT_EQ(config.Verify, nullptr);
    EXPECT_EQ(config.Policy, nullptr);
    EXPECT_EQ(config.Time, nullptr);
    EXPECT_EQ(config.Release, nullptr);
    EXPECT_EQ(config.Context, nullptr);
    EXPECT_FALSE(config.AllowSha1);
    EXPECT_FALSE(tuzTlsVerifierConfigInit(nullptr));
    expectError({XERR_ARGUMENT, kTls, kVerify, "init-tls-verifier-config", "TLS verifier config is null"});

    xtlsverifylimits l;
    ASSERT_TRUE(tuzTlsVerifyLimitsInit(&l));
    EXPECT_EQ(l.MaxPeerCertificates, 64u);
    // 16777216 is 16 * 1024 * 1024, so 16 MiB of certificates from a peer; the trust store may
    // hold 67108864 bytes, which is 64 MiB.
    EXPECT_EQ(l.MaxPeerBytes, 16777216u);
    EXPECT_EQ(l.MaxPathCertificates, 64u);
    EXPECT_EQ(l.MaxSearchSteps, 100000u);
    EXPECT_EQ(l.MaxTrustCertificates, 4096u);
    EXPECT_EQ(l.MaxTrustBytes, 67108864u);
    EXPECT_FALSE(tuzTlsVerifyLimitsInit(nullptr));
    expectError({XERR_ARGUMENT, kTls, kVerify, "init-tls-verify-limits", "TLS verification limits are null"});
}

// The simplest custom verifier: it reads neither the peer nor its context, so it can stand in
// wherever creation needs only some callback.
xtlsverifydecision acceptAll(const xtlspeer *, ptr) { return XTLS_VERIFY_ACCEPT; }

TEST_F(Verifier, CreationRefusalsLeaveNothingBehind)
{
    StoreRef two(c.store({"root", "other-root"}));
    StoreRef empty(tuzX509StoreCreate());
    // The exact size of the two trusted certificates. One byte less must fail below and exactly
    // this many must pass, which pins the comparison to "greater than the budget".
    size_t bytes = c["root"].Raw.Size + c["other-root"].Raw.Size;
    xtlsverifylimits certs = defaults(), tight = defaults();
    certs.MaxTrustCertificates = 1;
    tight.MaxTrustBytes = bytes - 1;
    // All limits are zero, and zero disables a budget, so the rows using it can fail only for the
    // reason they name.
    const xtlsverifylimits none{};

    struct Case {
        const char *label;
        const xx509store *store;
        xtlsverifyproc verify;
        // A separate flag, because the loop builds the config itself and passes null in its place
        // for this row.
        bool nullConfig;
        const xtlsverifylimits *limits;
        uint32_t flags;
        ExpectedError error;
    };
    const Case cases[] = {
        {"flags 2", two.s, nullptr, false, &none, 2,
         verifyErr(XERR_ARGUMENT, "create-tls-verifier", "TLS verifier flags contain unsupported bits")},
        {"flags high bit", two.s, nullptr, false, &none, 0x80000001u,
         verifyErr(XERR_ARGUMENT, "create-tls-verifier", "TLS verifier flags contain unsupported bits")},
        {"no config", nullptr, nullptr, true, &none, 0,
         verifyErr(XERR_ARGUMENT, "create-tls-verifier", "TLS verifier requires a trust store or custom verifier")},
        {"neither store nor verify", nullptr, nullptr, false, &none, 0,
         verifyErr(XERR_ARGUMENT, "create-tls-verifier", "TLS verifier requires a trust store or custom verifier")},
        {"empty store", empty.s, nullptr, false, &none, 0,
         verifyErr(XERR_VALUE, "create-tls-verifier", "TLS verifier trust store is empty")},
        {"trust count over by one", two.s, nullptr, false, &certs, 0,
         verifyErr(XERR_RANGE, "limit-tls-verifier", "TLS trust certificate count exceeds its budget")},
        {"trust bytes over by one", two.s, nullptr, false, &tight, 0,
         verifyErr(XERR_RANGE, "limit-tls-verifier", "TLS trust bytes exceed their budget")},
        {"null limits", two.s, nullptr, false, nullptr, 0,
         verifyErr(XERR_ARGUMENT, "create-tls-verifier", "TLS verification limits are null")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        xtlsverifierconfig config = storeConfig(k.store);
        config.Verify = k.verify;
        // Taken once the config is ready, so the difference comes from the call and the error it
        // raises.
        size_t live = liveBlocks();
        EXPECT_EQ(tuzTlsVerifierCreateFlagsV1(k.nullConfig ? nullptr : &config, k.limits, k.flags), nullptr);
        expectError(k.error);
        // Compared only after expectError, which also clears the error; memory held by a pending
        // error would otherwise be counted as a leak.
        EXPECT_EQ(liveBlocks(), live);
    }
    EXPECT_EQ(tuzTlsVerifierCreate(nullptr), nullptr);
    expectError(verifyErr(XERR_ARGUMENT, "create-tls-verifier", "TLS verifier requires a trust store or custom verifier"));
    xtlsverifierconfig config = storeConfig(two.s);
    EXPECT_EQ(tuzTlsVerifierCreateLimited(&config, nullptr), nullptr);
    expectError(verifyErr(XERR_ARGUMENT, "create-tls-verifier", "TLS verification limits are null"));

    // At the budget exactly, with an empty store and a custom verifier, and with flag 1.
    tight.MaxTrustBytes = bytes;
    certs.MaxTrustCertificates = 2;
    VerifierRef atBytes(tuzTlsVerifierCreateLimited(&config, &tight));
    VerifierRef atCount(tuzTlsVerifierCreateLimited(&config, &certs));
    EXPECT_NE(atBytes.v, nullptr);
    EXPECT_NE(atCount.v, nullptr);
    // An empty store is refused when it is the only source of trust, but is allowed beside a
    // custom callback, which can decide without it.
    xtlsverifierconfig custom = storeConfig(empty.s);
    custom.Verify = acceptAll;
    VerifierRef emptyCustom(tuzTlsVerifierCreate(&custom));
    EXPECT_NE(emptyCustom.v, nullptr);
    VerifierRef resume(tuzTlsVerifierCreateFlagsV1(&config, &none, XTLS_VERIFY_RESUME_PEER_V1));
    ASSERT_NE(resume.v, nullptr);
    EXPECT_EQ(tuzTlsVerifierFlagsV1(resume.v), XTLS_VERIFY_RESUME_PEER_V1);
    EXPECT_EQ(tuzTlsVerifierFlagsV1(atBytes.v), 0u);
    // A null verifier also yields 0, the same as a verifier without flags. Only the error tells
    // the two apart, so a caller that may hold null has to look at it.
    EXPECT_EQ(tuzTlsVerifierFlagsV1(nullptr), 0u);
    expectError(verifyErr(XERR_ARGUMENT, "get-tls-verifier-flags", "TLS verifier is null"));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST_F(Verifier, PeerChecksAndBudgets)
{
    StoreRef store(c.store({"root"}));
    std::vector<xx509cert> good = c.chain({"server", "int"});
    // The intermediate is repeated to reach a count of 4 without needing more certificates. A path
    // needs it only once, so the same list must verify when the budget allows its length.
    std::vector<xx509cert> four = c.chain({"server", "int", "int", "int"});
    std::vector<xx509cert> blank = good;
    // Only the second certificate's encoded view is emptied. The rest of its parsed fields stay,
    // so the refusal has to come from checking the view, and for each certificate, not just the
    // leaf.
    blank[1].Raw = xbytesview{nullptr, 0};
    // One more than the default limit of 64. The entries are copies of one leaf, which is enough
    // because the count is refused first.
    std::vector<xx509cert> longChain(65, c["server"]);
    // Both certificates count towards the peer's bytes, the leaf as well as the intermediate.
    size_t bytes = good[0].Raw.Size + good[1].Raw.Size;

    xtlsverifylimits l = defaults();
    xtlsverifylimits count3 = l, bytesShort = l, trust0 = l;
    count3.MaxPeerCertificates = 3;
    bytesShort.MaxPeerBytes = bytes - 1;
    StoreRef two(c.store({"root", "other-root"}));
    trust0.MaxTrustCertificates = 1;
    // A peer made here points into the vector it was given, so these vectors must stay alive and
    // unchanged until the last verification that uses them.
    xtlspeer badRole = peer(XTLS_SERVER, "www.example.com", good);
    // Neither 3 nor 0 is a role. The zero case matters because it is what a zero-filled peer would
    // carry.
    badRole.Role = (xtlsrole)3;
    xtlspeer zeroRole = badRole;
    zeroRole.Role = (xtlsrole)0;
    xtlspeer badName = peer(XTLS_SERVER, "www.example.com", good);
    // A length of 3 without data: reading the name would go through a null pointer, so the view
    // must be refused as it stands.
    badName.Name = xstrview{nullptr, 3};
    xtlspeer noCerts = peer(XTLS_SERVER, "www.example.com", good);
    noCerts.Certificates = nullptr;
    xtlspeer zeroCount = peer(XTLS_SERVER, "www.example.com", good);
    zeroCount.CertificateCount = 0;
    xtlspeer p65 = peer(XTLS_SERVER, "www.example.com", longChain);
    xtlspeer p4 = peer(XTLS_SERVER, "www.example.com", four);
    xtlspeer pBlank = peer(XTLS_SERVER, "www.example.com", blank);
    xtlspeer pGood = peer(XTLS_SERVER, "www.example.com", good);
    // Untrusted too: the name refusal must come before any path work.
    std::vector<xx509cert> leafOnly = c.chain({"server"});
    // Empty name, server role and no intermediate: two reasons to refuse. The expected message is
    // the one about the name, which fixes the order of the checks.
    xtlspeer noName = peer(XTLS_SERVER, "", leafOnly);

    const ExpectedError invalid = verifyErr(XERR_ARGUMENT, "verify-tls-peer", "TLS peer verification input is invalid");
    // One refusal of the limited form. Each row changes a single input and keeps the others valid,
    // apart from the nameless server, so the expected error identifies the check that fired.
    struct Case {
        const char *label;
        const xtlspeer *peer;
        const xx509store *store;
        const xtlsverifylimits *limits;
        ExpectedError error;
    };
    const Case cases[] = {
        {"null peer", nullptr, store.s, &l, invalid},
        {"role 3", &badRole, store.s, &l, invalid},
        {"role 0", &zeroRole, store.s, &l, invalid},
        {"name without data", &badName, store.s, &l, invalid},
        {"no certificates", &noCerts, store.s, &l, invalid},
        {"count 0", &zeroCount, store.s, &l, invalid},
        {"65 with defaults", &p65, store.s, &l,
         verifyErr(XERR_RANGE, "limit-tls-verifier", "TLS peer certificate count exceeds its budget")},
        {"4 over a budget of 3", &p4, store.s, &count3,
         verifyErr(XERR_RANGE, "limit-tls-verifier", "TLS peer certificate count exceeds its budget")},
        {"empty certificate view", &pBlank, store.s, &l,
         verifyErr(XERR_ARGUMENT, "verify-tls-peer", "TLS peer contains an invalid certificate view")},
        {"bytes over by one", &pGood, store.s, &bytesShort,
         verifyErr(XERR_RANGE, "limit-tls-verifier", "TLS peer bytes exceed their budget")},
        {"server without a name", &noName, store.s, &l,
         verifyErr(XERR_VALUE, "verify-tls-peer", "TLS server verification requires an identity name")},
        {"null store", &pGood, nullptr, &l, verifyErr(XERR_ARGUMENT, "verify-tls-peer", "TLS peer trust store is null")},
        {"trust count over", &pGood, two.s, &trust0,
         verifyErr(XERR_RANGE, "limit-tls-verifier", "TLS trust certificate count exceeds its budget")},
        {"null limits", &pGood, store.s, nullptr,
         verifyErr(XERR_ARGUMENT, "verify-tls-peer", "TLS verification limits are null")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        size_t live = liveBlocks();
        // The last two arguments are a policy callback and its context; neither is needed, since
        // these calls fail before a policy would be asked.
        EXPECT_FALSE(tuzTlsPeerVerifyLimited(k.peer, k.store, k.limits, nullptr, nullptr));
        expectError(k.error);
        EXPECT_EQ(liveBlocks(), live);
    }
    // The unlimited form checks the shape but no budget.
    EXPECT_FALSE(tuzTlsPeerVerify(&pBlank, store.s, nullptr, nullptr));
    expectError(verifyErr(XERR_ARGUMENT, "verify-tls-peer", "TLS peer contains an invalid certificate view"));
    // Four certificates would break a budget of 3, but this form takes no limits. The surplus
    // copies of the intermediate do no harm to the path.
    EXPECT_TRUE(tuzTlsPeerVerify(&p4, store.s, nullptr, nullptr)) << tuzErrorMessage(tuzGetError());
    EXPECT_FALSE(tuzTlsPeerVerify(&pGood, nullptr, nullptr, nullptr));
    expectError(verifyErr(XERR_ARGUMENT, "verify-tls-peer", "TLS peer trust store is null"));

    // Every budget met exactly passes; 0 disables one.
    count3.MaxPeerCertificates = 4;
    bytesShort.MaxPeerBytes = bytes;
    EXPECT_TRUE(tuzTlsPeerVerifyLimited(&p4, store.s, &count3, nullptr, nullptr));
    EXPECT_TRUE(tuzTlsPeerVerifyLimited(&pGood, store.s, &bytesShort, nullptr, nullptr));
    // All six limits are zero here, path length and search steps included, and the search still
    // finishes.
    xtlsverifylimits zero{};
    EXPECT_TRUE(tuzTlsPeerVerifyLimited(&p4, store.s, &zero, nullptr, nullptr));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST_F(Verifier, PathBudgetsStopTheSearch)
{
    StoreRef store(c.store({"root"}));
    std::vector<xx509cert> good = c.chain({"server", "int"});
    xtlspeer p = peer(XTLS_SERVER, "www.example.com", good);
    xtlsverifylimits l = defaults();

    // A path longer than MaxPathCertificates cannot be built.
    l.MaxPathCertificates = 1;
    EXPECT_FALSE(tuzTlsPeerVerifyLimited(&p, store.s, &l, nullptr, nullptr));
    // checkError compares the error but leaves it current, unlike expectError. The alert on the
    // next line is computed from it, so the error must survive until the explicit clear.
    checkError(verifyErr(XERR_RANGE, "verify-tls-peer", "TLS peer certification path is invalid"));
    // Running out of budget does not prove that the issuer is unknown, so the alert is the general
    // bad certificate one and not the one for an unknown CA.
    EXPECT_EQ(tuz::tls::verifyAlert(tuzGetError()), tuz::tls::kAlertBadCertificate);
    tuzClearError();
    // The path is the server leaf and its intermediate, 2 certificates. The trust anchor does not
    // count towards the limit; if it did, a limit of 2 would fail here.
    l.MaxPathCertificates = 2;
    EXPECT_TRUE(tuzTlsPeerVerifyLimited(&p, store.s, &l, nullptr, nullptr));

    // The smallest step budget that finds the path; one less runs out.
    uint64_t steps = 1;
    for (; steps < 1000; ++steps) {
        l.MaxSearchSteps = steps;
        if (tuzTlsPeerVerifyLimited(&p, store.s, &l, nullptr, nullptr))
            break;
        // Every budget that is too small must give this same range error. Clearing it here also
        // keeps the later attempts from starting with an old one.
        expectError(verifyErr(XERR_RANGE, "verify-tls-peer", "TLS peer certification path is invalid"));
    }
    // Reaching 1000 would mean that no budget in the range worked, and the loop would have ended
    // without finding a path.
    ASSERT_LT(steps, 1000u);
    // Needed for the next step: with a minimum of 1, steps - 1 would be 0, which disables the
    // budget and would let the search succeed.
    ASSERT_GT(steps, 1u);
    l.MaxSearchSteps = steps - 1;
    EXPECT_FALSE(tuzTlsPeerVerifyLimited(&p, store.s, &l, nullptr, nullptr));
    expectError(verifyErr(XERR_RANGE, "verify-tls-peer", "TLS peer certification path is invalid"));
}

// One refused chain: the error, its "tuz.x509" cause and the alert a session sends.
struct Refusal {
    const char *label;
    std::vector<std::string> chain;
    // Each row trusts exactly one root. Most use the right one, so that the refusal comes from the
    // certificates and not from missing trust.
    const char *anchor;
    xtlsrole role;
    const char *name;
    xerrkind kind;
    // Null where the row does not name the text. Such rows with an "tuz.x509" cause still require
    // the cause and the outer error to carry the same message.
    const char *message;
    int32_t x509Code;  // 0: no "tuz.x509" cause
    xerrkind x509Kind;
    // The wire value, written as a number so that the test does not depend on the library's
    // constants: 48 is unknown_ca and 42 is bad_certificate in the TLS alert list.
    uint8_t alert;
};

TEST_F(Verifier, RefusalsKeepTheirCauseAndChooseTheAlert)
{
    const Refusal cases[] = {
        {"untrusted root", {"server", "int"}, "other-root", XTLS_SERVER, "www.example.com", XERR_PROTOCOL,
         "no issuer chain reaches a trust anchor", X509_ERROR_PATH_BUILD, XERR_NOT_FOUND, 48},
        {"missing intermediate", {"server"}, "root", XTLS_SERVER, "www.example.com", XERR_PROTOCOL,
         "no issuer chain reaches a trust anchor", X509_ERROR_PATH_BUILD, XERR_NOT_FOUND, 48},
        {"expired", {"expired", "int"}, "root", XTLS_SERVER, "www.example.com", XERR_PROTOCOL, nullptr,
         X509_ERROR_TIME, XERR_PROTOCOL, 42},
        {"not yet valid", {"future", "int"}, "root", XTLS_SERVER, "www.example.com", XERR_PROTOCOL, nullptr,
         X509_ERROR_TIME, XERR_PROTOCOL, 42},
        {"client leaf as server", {"client", "int"}, "root", XTLS_SERVER, "client.example.com", XERR_PROTOCOL,
         "target certificate ExtendedKeyUsage does not allow the requested use", X509_ERROR_PURPOSE, XERR_PROTOCOL,
         42},
        {"server leaf as client", {"server", "int"}, "root", XTLS_CLIENT, "", XERR_PROTOCOL,
         "target certificate ExtendedKeyUsage does not allow the requested use", X509_ERROR_PURPOSE, XERR_PROTOCOL,
         42},
        {"no digitalSignature", {"cert-sign", "int"}, "root", XTLS_SERVER, "www.example.com", XERR_PROTOCOL,
         "target certificate KeyUsage does not allow the requested use", X509_ERROR_KEY_USAGE, XERR_PROTOCOL, 42},
        {"sha-1", {"sha1", "int"}, "root", XTLS_SERVER, "www.example.com", XERR_PROTOCOL,
         "certificate path uses SHA-1 without explicit legacy policy", X509_ERROR_SIGNATURE_ALGORITHM, XERR_PROTOCOL,
         42},
        {"path length", {"len-exceeded", "int-below", "int-len0"}, "root", XTLS_SERVER, "www.example.com",
         XERR_PROTOCOL, nullptr, X509_ERROR_PATH_CONSTRAINT, XERR_PROTOCOL, 42},
        {"name constraints", {"nc-bad", "int-nc"}, "root", XTLS_SERVER, "www.example.org", XERR_PROTOCOL, nullptr,
         X509_ERROR_NAME_CONSTRAINTS, XERR_PROTOCOL, 42},
        {"other name", {"server", "int"}, "root", XTLS_SERVER, "other.example.com", XERR_PROTOCOL,
         "TLS peer certificate does not match the requested name", 0, XERR_NONE, 42},
        {"other address", {"server", "int"}, "root", XTLS_SERVER, "127.0.0.2", XERR_PROTOCOL,
         "TLS peer certificate does not match the requested name", 0, XERR_NONE, 42},
    };
    for (const Refusal &k : cases) {
        SCOPED_TRACE(k.label);
        StoreRef store(c.store({k.anchor}));
        std::vector<xx509cert> certs;
        for (const std::string &n : k.chain)
            certs.push_back(c[n]);
        xtlsverifierconfig config = storeConfig(store.s);
        // The supplied clock decides what counts as expired or not yet valid, so these rows do not
        // depend on how long the test run takes.
        config.Time = testTime;
        VerifierRef v(tuzTlsVerifierCreate(&config));
        ASSERT_NE(v.v, nullptr);
        EXPECT_FALSE(tuzTlsVerifierVerify(v.v, k.role, sv(k.name), certs.data(), certs.size()));
        // The error stays current after this check, because its cause and its alert are both read
        // from it further down.
        checkError({k.kind, kTls, kVerify, "verify-tls-peer", k.message});
        const xerror *cause = causeIn(TUZ_X509_DOMAIN);
        // A name mismatch is found by the TLS layer after a path was built, so those rows have
        // code 0 and must show no certificate error underneath.
        if (k.x509Code) {
            ASSERT_NE(cause, nullptr);
            EXPECT_EQ(tuzErrorCode(cause), k.x509Code) << tuzErrorMessage(cause);
            EXPECT_EQ(tuzErrorKind(cause), k.x509Kind);
            // Wrapping keeps the precise reason: the outer error repeats the cause's text, so a
            // log that prints only the outer one still says why the chain failed.
            EXPECT_STREQ(tuzErrorMessage(cause), tuzErrorMessage(tuzGetError()));
        } else {
            EXPECT_EQ(cause, nullptr);
        }
        // For an untrusted root the outer kind is XERR_PROTOCOL, yet the alert is 48. It must
        // therefore come from the inner error, whose kind is XERR_NOT_FOUND with the path-build
        // code.
        EXPECT_EQ(tuz::tls::verifyAlert(tuzGetError()), k.alert);
        tuzClearError();
    }
}

TEST_F(Verifier, AlertMapping)
{
    using namespace tuz::tls;
    // Asking for an alert without an error is treated as an internal failure, not as a fault of
    // the peer's certificate.
    EXPECT_EQ(verifyAlert(nullptr), kAlertInternalError);
    struct Case {
        xerrkind kind;
        cstr domain;
        int32_t code;
        uint8_t alert;
    };
    // The unknown CA alert needs three things together: the certificate domain, the path-build
    // code and the not-found kind. The second and third rows change one of them each and fall back
    // to bad certificate. Memory and internal failures are this side's trouble, so they map to the
    // internal error.
    const Case cases[] = {
        {XERR_NOT_FOUND, TUZ_X509_DOMAIN, X509_ERROR_PATH_BUILD, kAlertUnknownCa},
        {XERR_PROTOCOL, TUZ_X509_DOMAIN, X509_ERROR_PATH_BUILD, kAlertBadCertificate},
        {XERR_NOT_FOUND, kTls, X509_ERROR_PATH_BUILD, kAlertBadCertificate},
        {XERR_PROTOCOL, TUZ_X509_DOMAIN, X509_ERROR_TIME, kAlertBadCertificate},
        {XERR_PERMISSION, kTls, kVerify, kAlertBadCertificate},
        {XERR_RANGE, kTls, kVerify, kAlertBadCertificate},
        {XERR_MEMORY, kTls, kVerify, kAlertInternalError},
        {XERR_INTERNAL, kTls, kVerify, kAlertInternalError},
    };
    // Alone and wrapped the way the verifier wraps a cause (its kind kept).
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.domain) + " " + std::to_string(k.code));
        // The same error is examined at three depths. The mapping has to look down the whole cause
        // chain, because the outer errors carry the TLS domain and code and would hide the
        // path-build one.
        xerror *e = tuzErrorCreate(k.kind, k.domain, k.code, "inner");
        xerror *wrapped = tuzErrorWrap(e, k.kind, kTls, kVerify, "outer");
        xerror *twice = tuzErrorWrap(wrapped, k.kind, kTls, kVerify, "outermost");
        EXPECT_EQ(verifyAlert(e), k.alert);
        EXPECT_EQ(verifyAlert(wrapped), k.alert);
        EXPECT_EQ(verifyAlert(twice), k.alert);
        // Each created or wrapped error is freed by its own call, from the outermost inward:
        // wrapping an error does not take over the caller's duty to free it.
        tuzErrorFree(twice);
        tuzErrorFree(wrapped);
        tuzErrorFree(e);
    }
}

TEST_F(Verifier, AcceptsValidChainsForEitherRole)
{
    StoreRef store(c.store({"root"}));
    xtlsverifierconfig config = storeConfig(store.s);
    config.Time = testTime;
    // One verifier serves all rows, for either role, which also shows that a finished verification
    // leaves no state that disturbs the next.
    VerifierRef v(tuzTlsVerifierCreate(&config));
    ASSERT_NE(v.v, nullptr);
    struct Case {
        std::vector<xx509cert> certs;
        xtlsrole role;
        const char *name;
    };
    const Case cases[] = {
        {c.chain({"server", "int"}), XTLS_SERVER, "www.example.com"},
        {c.chain({"server", "int"}), XTLS_SERVER, "WWW.EXAMPLE.COM."},
        {c.chain({"server", "int"}), XTLS_SERVER, "127.0.0.1"},
        // A chain that carries its root: the anchor still ends the path.
        {c.chain({"server", "int", "root"}), XTLS_SERVER, "www.example.com"},
        {c.chain({"client", "int"}), XTLS_CLIENT, ""},
        {c.chain({"client", "int"}), XTLS_CLIENT, "ignored.example"},
        {c.chain({"both", "int"}), XTLS_CLIENT, ""},
        {c.chain({"both", "int"}), XTLS_SERVER, "both.example.com"},
        {c.chain({"bare", "int"}), XTLS_SERVER, "www.example.com"},
        {c.chain({"len-ok", "int-len0"}), XTLS_SERVER, "www.example.com"},
        {c.chain({"nc-ok", "int-nc"}), XTLS_SERVER, "www.example.com"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(tuzTlsVerifierVerify(v.v, k.role, sv(k.name), k.certs.data(), k.certs.size()))
            << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(tuzGetError(), nullptr);
    }
    // An error current before a successful verification stays current.
    tuzSetErrorInfo(XERR_IO, "test", 9, "before");
    std::vector<xx509cert> certs = c.chain({"server", "int"});
    EXPECT_TRUE(tuzTlsVerifierVerify(v.v, XTLS_SERVER, sv("www.example.com"), certs.data(), certs.size()));
    expectError({XERR_IO, "test", 9, nullptr, "before"});
}

TEST_F(Verifier, Sha1OnlyWhenAllowed)
{
    StoreRef store(c.store({"root"}));
    std::vector<xx509cert> certs = c.chain({"sha1", "int"});
    xtlsverifierconfig config = storeConfig(store.s);
    config.Time = testTime;
    // Set before creation, since the verifier takes its settings from the config at that point.
    config.AllowSha1 = true;
    VerifierRef legacy(tuzTlsVerifierCreate(&config));
    EXPECT_TRUE(tuzTlsVerifierVerify(legacy.v, XTLS_SERVER, sv("www.example.com"), certs.data(), certs.size()))
        << tuzErrorMessage(tuzGetError());
    xtlspeer p = peer(XTLS_SERVER, "www.example.com", certs);
    // The direct call takes a store and a policy but no config, so there is no way to allow SHA-1
    // there and the same chain is refused.
    EXPECT_FALSE(tuzTlsPeerVerify(&p, store.s, nullptr, nullptr));
    tuzClearError();
}

TEST_F(Verifier, TheStoreIsSnapshotAtCreation)
{
    // A plain pointer instead of a StoreRef, because the test itself frees the store in the
    // middle.
    xx509store *store = c.store({"root"});
    xtlsverifierconfig config = storeConfig(store);
    config.Time = testTime;
    VerifierRef v(tuzTlsVerifierCreate(&config));
    // Trusting the other root afterwards changes nothing; freeing the store neither.
    const xx509cert &other = c["other-root"];
    // Changed after creation, and freed on the next line: the verifier must work from its own
    // copy, so neither step may affect the verifications that follow.
    ASSERT_EQ(tuzX509StoreAdd(store, other.Raw.Data, other.Raw.Size), X509_VALUE);
    tuzX509StoreFree(store);
    std::vector<xx509cert> trusted = c.chain({"server", "int"});
    EXPECT_TRUE(tuzTlsVerifierVerify(v.v, XTLS_SERVER, sv("www.example.com"), trusted.data(), trusted.size()));
    // The same array with a count of 1 offers the leaf alone. It is refused although the full
    // chain has just passed, so an intermediate seen in one call is not remembered for the next.
    EXPECT_FALSE(tuzTlsVerifierVerify(v.v, XTLS_SERVER, sv("www.example.com"), trusted.data(), 1));
    tuzClearError();
}

// A custom Verify callback scripted by the test.
struct Script {
    // An int and not the enumeration, so that a test can make the callback return values outside
    // it, such as 7 and -2.
    int decision = XTLS_VERIFY_ACCEPT;
    bool raise = false;
    int calls = 0;
    // A shallow copy of the peer. Its name and certificate pointers still refer to the caller's
    // data and may be read only while that data lives.
    xtlspeer seen{};
};

xtlsverifydecision scripted(const xtlspeer *peer, ptr context)
{
    auto *s = static_cast<Script *>(context);
    s->calls++;
    s->seen = *peer;
    // Raising is independent of the decision, so the tests can pair an error with acceptance,
    // where it must be dropped, and with failure, where it must become the cause.
    if (s->raise)
        tuzSetErrorInfo(XERR_IO, "app", 5, "callback trouble");
    return (xtlsverifydecision)s->decision;
}

TEST_F(Verifier, CustomDecisions)
{
    StoreRef store(c.store({"root"}));
    std::vector<xx509cert> untrusted = c.chain({"server"});
    std::vector<xx509cert> trusted = c.chain({"server", "int"});
    // The error field matters only when ok is false. appCause says whether the callback's own
    // error must be found beneath the reported one.
    struct Case {
        const char *label;
        int decision;
        bool raise;
        bool withStore;
        const std::vector<xx509cert> *certs;
        bool ok;
        ExpectedError error;
        bool appCause;
    };
    // With an accepting callback the store is not consulted, so an untrusted leaf passes.
    // XTLS_VERIFY_DEFAULT hands the decision to the store and needs one. XTLS_VERIFY_ERROR takes
    // over the kind of the error that the callback raised, here XERR_IO, or reports XERR_INTERNAL
    // if there was none.
    const Case cases[] = {
        {"accept untrusted", XTLS_VERIFY_ACCEPT, false, true, &untrusted, true, {}, false},
        {"accept raising", XTLS_VERIFY_ACCEPT, true, true, &untrusted, true, {}, false},
        {"accept without store", XTLS_VERIFY_ACCEPT, false, false, &untrusted, true, {}, false},
        {"reject trusted", XTLS_VERIFY_REJECT, false, true, &trusted, false,
         verifyErr(XERR_PERMISSION, "run-tls-verifier", "TLS custom verifier rejected the peer"), false},
        {"7", 7, false, true, &trusted, false,
         verifyErr(XERR_VALUE, "run-tls-verifier", "TLS custom verifier returned an invalid decision"), false},
        {"-2", -2, false, true, &trusted, false,
         verifyErr(XERR_VALUE, "run-tls-verifier", "TLS custom verifier returned an invalid decision"), false},
        {"error with cause", XTLS_VERIFY_ERROR, true, true, &trusted, false,
         verifyErr(XERR_IO, "run-tls-verifier", "TLS custom verifier failed"), true},
        {"error without one", XTLS_VERIFY_ERROR, false, true, &trusted, false,
         verifyErr(XERR_INTERNAL, "run-tls-verifier", "TLS custom verifier failed without setting an error"), false},
        {"default without store", XTLS_VERIFY_DEFAULT, false, false, &trusted, false,
         verifyErr(XERR_STATE, "run-tls-verifier", "TLS custom verifier deferred without a trust store"), false},
        {"default to the store", XTLS_VERIFY_DEFAULT, true, true, &trusted, true, {}, false},
        {"default to the store, untrusted", XTLS_VERIFY_DEFAULT, false, true, &untrusted, false,
         verifyErr(XERR_PROTOCOL, "verify-tls-peer", "no issuer chain reaches a trust anchor"), false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        Script script;
        script.decision = k.decision;
        script.raise = k.raise;
        // The store is optional because a custom callback is enough to create a verifier; rows
        // without one show what happens when the callback then defers.
        xtlsverifierconfig config = storeConfig(k.withStore ? store.s : nullptr);
        config.Verify = scripted;
        config.Context = &script;
        config.Time = testTime;
        VerifierRef v(tuzTlsVerifierCreate(&config));
        ASSERT_NE(v.v, nullptr);
        // A pending error comes back after the callback unless the call fails.
        tuzSetErrorInfo(XERR_TIMEOUT, "before", 1, "pending");
        bool ok = tuzTlsVerifierVerify(v.v, XTLS_SERVER, sv("www.example.com"), k.certs->data(), k.certs->size());
        EXPECT_EQ(ok, k.ok);
        // One call for each verification, also when the callback defers and the store decides.
        EXPECT_EQ(script.calls, 1);
        EXPECT_EQ(script.seen.Role, XTLS_SERVER);
        // The peer's time comes from the config's clock. The comparison relies on now() giving the
        // same value on both calls.
        EXPECT_EQ(script.seen.Time, now());
        EXPECT_EQ(script.seen.CertificateCount, k.certs->size());
        // The callback sees the caller's own array, not a copy, so the pointers are equal.
        EXPECT_EQ(script.seen.Certificates, k.certs->data());
        EXPECT_EQ(std::string(script.seen.Name.Data, script.seen.Name.Size), "www.example.com");
        if (k.ok) {
            expectError({XERR_TIMEOUT, "before", 1, nullptr, "pending"});
            continue;
        }
        // On failure the pending error is replaced by the verifier's. It stays current here so
        // that its causes can be searched for the "app" domain.
        checkError(k.error);
        const xerror *app = causeIn("app");
        EXPECT_EQ(app != nullptr, k.appCause);
        tuzClearError();
    }
    // The peer checks run before the callback.
    Script script;
    xtlsverifierconfig config = storeConfig(nullptr);
    config.Verify = scripted;
    config.Context = &script;
    VerifierRef v(tuzTlsVerifierCreate(&config));
    // An empty name for a server fails the peer checks, so the callback must not run even though
    // it would have accepted.
    EXPECT_FALSE(tuzTlsVerifierVerify(v.v, XTLS_SERVER, sv(""), untrusted.data(), untrusted.size()));
    expectError(verifyErr(XERR_VALUE, "verify-tls-peer", "TLS server verification requires an identity name"));
    EXPECT_FALSE(tuzTlsVerifierVerify(nullptr, XTLS_SERVER, sv("a"), untrusted.data(), untrusted.size()));
    expectError(verifyErr(XERR_ARGUMENT, "run-tls-verifier", "TLS verifier is null"));
    EXPECT_EQ(script.calls, 0);
    // Without Time the peer's time is the wall clock.
    EXPECT_TRUE(tuzTlsVerifierVerify(v.v, XTLS_CLIENT, sv(""), untrusted.data(), untrusted.size()));
    // Read after the verification, so the time that the callback saw cannot be later. The lower
    // bound is loose on purpose and allows for a slow run.
    xtime wall = tuzNow();
    EXPECT_LE(script.seen.Time, wall);
    EXPECT_GT(script.seen.Time, wall - 3600 * 1000);
}

// A policy callback scripted by the test; it checks what it is given.
struct PolicyScript {
    // The result and the raised error are set separately, because the tests need a refusal with an
    // error, a refusal without one and an approval that raises.
    bool result = true;
    bool raise = false;
    int calls = 0;
    size_t pathCount = 0;
    const xx509anchor *anchor = nullptr;
    std::vector<const xx509cert *> path;
    const xtlspeer *peer = nullptr;
};

// Runs only after a path has been found. It records what it was given, so that the test can
// compare identities once the call has returned.
bool policyScripted(const xtlsverifiedpeer *verified, ptr context)
{
    auto *s = static_cast<PolicyScript *>(context);
    s->calls++;
    s->pathCount = verified->PathCount;
    s->anchor = verified->Anchor;
    s->peer = verified->Peer;
    // Copies the array of pointers, not the certificates. The copy stays readable after the call
    // without relying on the path array itself.
    s->path.assign(verified->Path, verified->Path + verified->PathCount);
    if (s->raise)
        tuzSetErrorInfo(XERR_IO, "app", 6, "policy trouble");
    return s->result;
}

TEST_F(Verifier, PolicyCallback)
{
    StoreRef store(c.store({"root"}));
    std::vector<xx509cert> certs = c.chain({"server", "int"});
    xtlspeer p = peer(XTLS_SERVER, "www.example.com", certs);
    struct Case {
        bool result;
        bool raise;
        ExpectedError error;
    };
    // An approving callback wins even if it raised, and that error is dropped. A refusal with an
    // error takes its kind, XERR_IO here, and keeps it as the cause; a silent refusal becomes
    // XERR_PERMISSION.
    const Case cases[] = {
        {true, false, {}},
        {true, true, {}},
        {false, true, verifyErr(XERR_IO, "verify-tls-policy", "TLS verification policy failed")},
        {false, false, verifyErr(XERR_PERMISSION, "verify-tls-policy", "TLS verification policy rejected the peer")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.result) + std::to_string(k.raise));
        PolicyScript s;
        s.result = k.result;
        s.raise = k.raise;
        bool ok = tuzTlsPeerVerify(&p, store.s, policyScripted, &s);
        EXPECT_EQ(ok, k.result);
        ASSERT_EQ(s.calls, 1);
        EXPECT_EQ(s.peer, &p);
        // The path holds the leaf and the intermediate, leaf first. The root is handed over
        // separately as the anchor and is not counted.
        ASSERT_EQ(s.pathCount, 2u);
        // The path points into the caller's certificates, so a policy can tell by address which of
        // the offered ones were used.
        EXPECT_EQ(s.path[0], &certs[0]);
        EXPECT_EQ(s.path[1], &certs[1]);
        ASSERT_NE(s.anchor, nullptr);
        // The anchor is compared by its encoded bytes, since the store keeps its own record and
        // the address says nothing.
        EXPECT_TRUE(tuzBytesViewEqual(s.anchor->Certificate, c["root"].Raw));
        if (ok) {
            // No error may remain, not even the one that the approving callback raised.
            EXPECT_EQ(tuzGetError(), nullptr);
            continue;
        }
        checkError(k.error);
        EXPECT_EQ(causeIn("app") != nullptr, k.raise);
        tuzClearError();
    }
    // A refused path never reaches the policy; a verifier passes its own.
    PolicyScript s;
    std::vector<xx509cert> untrusted = c.chain({"server"});
    xtlspeer q = peer(XTLS_SERVER, "www.example.com", untrusted);
    EXPECT_FALSE(tuzTlsPeerVerify(&q, store.s, policyScripted, &s));
    tuzClearError();
    // The script was fresh and the chain lacked its intermediate, so a count of zero shows that
    // the path search comes before the policy.
    EXPECT_EQ(s.calls, 0);
    xtlsverifierconfig config = storeConfig(store.s);
    config.Policy = policyScripted;
    // A config has one Context, passed to each of its callbacks. That works here because testTime
    // ignores it and only the policy reads it.
    config.Context = &s;
    config.Time = testTime;
    s.result = false;
    VerifierRef v(tuzTlsVerifierCreate(&config));
    EXPECT_FALSE(tuzTlsVerifierVerify(v.v, XTLS_SERVER, sv("www.example.com"), certs.data(), certs.size()));
    expectError(verifyErr(XERR_PERMISSION, "verify-tls-policy", "TLS verification policy rejected the peer"));
    EXPECT_EQ(s.calls, 1);
}

struct Counted {
    int releases = 0;
};

void countRelease(ptr context) { static_cast<Counted *>(context)->releases++; }

TEST_F(Verifier, ReferencesAndTheLastRelease)
{
    StoreRef store(c.store({"root"}));
    Counted counted;
    xtlsverifierconfig config = storeConfig(store.s);
    config.Release = countRelease;
    config.Context = &counted;
    // Held as a raw pointer because the test counts references by hand: creation gives the first
    // one.
    xtlsverifier *v = tuzTlsVerifierCreate(&config);
    ASSERT_NE(v, nullptr);
    // Retaining returns the same verifier and adds a reference. Two are now held, so the first
    // release must leave the context alone and the second must run the cleanup.
    EXPECT_EQ(tuzTlsVerifierRetain(v), v);
    tuzTlsVerifierRelease(v);
    EXPECT_EQ(counted.releases, 0);
    tuzTlsVerifierRelease(v);
    EXPECT_EQ(counted.releases, 1);
    // Releasing null is allowed and does nothing, while retaining null returns null and raises an
    // error.
    tuzTlsVerifierRelease(nullptr);
    EXPECT_EQ(tuzTlsVerifierRetain(nullptr), nullptr);
    expectError(verifyErr(XERR_ARGUMENT, "retain-tls-verifier", "TLS verifier is null"));

    // A release callback that raises leaves nothing behind.
    config.Release = [](ptr context) {
        static_cast<Counted *>(context)->releases++;
        tuzSetErrorInfo(XERR_IO, "app", 1, "release trouble");
    };
    v = tuzTlsVerifierCreate(&config);
    tuzTlsVerifierRelease(v);
    // The counter is shared with the first verifier, so 2 means one cleanup for each of them.
    EXPECT_EQ(counted.releases, 2);
    EXPECT_EQ(tuzGetError(), nullptr);
}

/* ---- owned verifiers ---- */

struct OwnedContext {
    // Counts the cleanups, so that the tests can show the context is dropped exactly once on each
    // way out, or not at all after a refused creation.
    int drops = 0;
    bool failDrop = false;
    int traced = 0;
};

// Reports one reference to the context, the verifier's own, which is what an ownership walk should
// find.
bool contextCount(const void *, size_t *count)
{
    *count = 1;
    return true;
}
// The context refers to nothing else, so there is no edge to visit and the trace succeeds at once.
bool contextTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kContextOps = {.Count = contextCount, .Trace = contextTrace};

// Counts before it fails, so a failed cleanup is still recorded as having run. The raised error is
// its only way to report failure, since it returns nothing.
void dropContext(ptr context)
{
    auto *o = static_cast<OwnedContext *>(context);
    o->drops++;
    if (o->failDrop)
        tuzSetErrorInfo(XERR_IO, "app", 7, "drop trouble");
}

// Behaves just like testTime but is another function. The policy check compares callbacks by
// identity, so equal behaviour must not be enough.
xtime otherTime(ptr) { return now(); }

// Builds a config and an ownership policy that agree in every callback. Tests then spoil one field
// at a time. The config points to the context inside the same object, so a fixture must not be
// copied or moved once it is built.
struct OwnedFixture {
    OwnedContext context;
    xtlsverifierconfig config{};
    xtlsverifiercontextownershipv1 policy{};
    xtlsverifylimits limits{};
    explicit OwnedFixture(const xx509store *store, xtlsverifyproc verify = nullptr)
    {
        tuzTlsVerifierConfigInit(&config);
        config.Store = store;
        config.Verify = verify;
        config.Time = testTime;
        config.Release = dropContext;
        config.Context = &context;
        // In order: the record's size, the verify, policy and time callbacks, the drop function
        // and the context's operations. Each callback has to equal the one in the config, and a
        // null matches only a null.
        policy = {sizeof policy, verify, nullptr, testTime, dropContext, &kContextOps};
        limits = defaults();
    }
};

TEST_F(Verifier, OwnedCreationNeedsTheExactPolicy)
{
    StoreRef store(c.store({"root"}));
    const ExpectedError inexact = verifyErr(XERR_ARGUMENT, "create-owned-tls-verifier",
                                            "TLS verifier needs an exact resident context ownership policy");
    const tuzownershipops noTrace = {.Count = contextCount, .Trace = nullptr};
    struct Case {
        const char *label;
        // A plain function pointer, so the lambdas cannot capture anything. The incomplete
        // operations table is therefore passed in as an argument, although only one row uses it.
        void (*spoil)(OwnedFixture &, const tuzownershipops *);
        bool nullConfig, nullLimits, nullPolicy;
        uint32_t flags;
        ExpectedError error;
    };
    const Case cases[] = {
        {"null config", nullptr, true, false, false, 0, inexact},
        {"null limits", nullptr, false, true, false, 0, inexact},
        {"null policy", nullptr, false, false, true, 0, inexact},
        {"size", [](OwnedFixture &f, const tuzownershipops *) { f.policy.size--; }, false, false, false, 0, inexact},
        {"no context", [](OwnedFixture &f, const tuzownershipops *) { f.config.Context = nullptr; }, false, false,
         false, 0, inexact},
        {"no drop",
         [](OwnedFixture &f, const tuzownershipops *) {
             // Both sides are cleared so that they still agree. The refusal then shows that a drop
             // function is required in itself, not merely that the two must match.
             f.policy.Drop = nullptr;
             f.config.Release = nullptr;
         },
         false, false, false, 0, inexact},
        {"drop differs", [](OwnedFixture &f, const tuzownershipops *) { f.config.Release = countRelease; }, false,
         false, false, 0, inexact},
        {"no ops", [](OwnedFixture &f, const tuzownershipops *) { f.policy.Ops = nullptr; }, false, false, false, 0,
         inexact},
        {"ops without trace", [](OwnedFixture &f, const tuzownershipops *ops) { f.policy.Ops = ops; }, false, false,
         false, 0, inexact},
        {"verify differs", [](OwnedFixture &f, const tuzownershipops *) { f.policy.Verify = acceptAll; }, false,
         false, false, 0, inexact},
        {"policy differs", [](OwnedFixture &f, const tuzownershipops *) { f.config.Policy = policyScripted; }, false,
         false, false, 0, inexact},
        {"time differs", [](OwnedFixture &f, const tuzownershipops *) { f.policy.Time = otherTime; }, false, false,
         false, 0, inexact},
        {"flags", nullptr, false, false, false, 2,
         verifyErr(XERR_ARGUMENT, "create-tls-verifier", "TLS verifier flags contain unsupported bits")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        // A new fixture for each row, so that one row's change cannot carry over to the next.
        OwnedFixture f(store.s);
        if (k.spoil)
            k.spoil(f, &noTrace);
        size_t live = liveBlocks();
        EXPECT_EQ(tuzTlsVerifierCreateOwnedFlagsV1(k.nullConfig ? nullptr : &f.config,
                                                   k.nullLimits ? nullptr : &f.limits,
                                                   k.nullPolicy ? nullptr : &f.policy, k.flags),
                  nullptr);
        expectError(k.error);
        // A refused creation does not take over the context. The caller still owns it, so running
        // the cleanup here would lead to a second one later.
        EXPECT_EQ(f.context.drops, 0);
        EXPECT_EQ(liveBlocks(), live);
    }
    OwnedFixture f(store.s);
    xtlsverifier *v = tuzTlsVerifierCreateOwnedFlagsV1(&f.config, &f.limits, &f.policy, XTLS_VERIFY_RESUME_PEER_V1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(tuzTlsVerifierFlagsV1(v), XTLS_VERIFY_RESUME_PEER_V1);
    EXPECT_EQ(f.context.drops, 0);
    // The only reference goes, so the cleanup runs now and exactly once; up to here the count was
    // still 0.
    tuzTlsVerifierRelease(v);
    EXPECT_EQ(f.context.drops, 1);
}

// What a collector does, step by step, through the adapter's table.
struct Collector {
    const tuzownershipadapterv1 *adapter = nullptr;
    // Any unique address will do as a token, and the object's own address is one. It is compared
    // for identity, so the same value has to be passed to every step of a claim.
    const void *token = this;
};

// Collects each edge in the vector given as context, so that the test can check both how many
// there are and where they lead.
bool countVisit(tuzownershipref ref, ptr context)
{
    auto *seen = static_cast<std::vector<tuzownershipref> *>(context);
    seen->push_back(ref);
    return true;
}

TEST_F(Verifier, OwnedVerifierInTheOwnershipGraph)
{
    StoreRef store(c.store({"root"}));
    std::vector<xx509cert> certs = c.chain({"server", "int"});
    OwnedFixture f(store.s);
    xtlsverifier *v = tuzTlsVerifierCreateOwnedV1(&f.config, &f.limits, &f.policy);
    ASSERT_NE(v, nullptr);
    tuzownershipref ref = tuzTlsVerifierOwnership(v);
    EXPECT_EQ(ref.Data, v);
    const tuzownershipquiescencev1 *q = tuzTlsVerifierOwnershipQuiescenceV1Get();
    // The quiescence record must belong to the same operations table as the reference; a collector
    // that holds a reference uses this to find the matching busy test.
    ASSERT_EQ(q->Ops, ref.Ops);
    EXPECT_FALSE(q->Busy(v));
    size_t count = 0;
    ASSERT_TRUE(ref.Ops->Count(v, &count));
    // Creation gave one reference and nothing else holds the verifier yet.
    EXPECT_EQ(count, 1u);
    std::vector<tuzownershipref> edges;
    ASSERT_TRUE(ref.Ops->Trace(v, countVisit, &edges));
    // One edge, to the context, with the operations named in the policy. The collector can go on
    // from there without knowing the context's type.
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].Data, &f.context);
    EXPECT_EQ(edges[0].Ops, &kContextOps);

    // Admission: only this verifier's own owner record.
    xtlsverifiercontextownershipv1 other = f.policy;
    const xtlsverifiercontextownershipv1 *wrong[] = {&other};
    const xtlsverifiercontextownershipv1 *right[] = {&other, &f.policy};
    const tuzownershippreparationv1 *prep = nullptr;
    EXPECT_EQ(tuzTlsVerifierOwnershipAdapterV1(ref, wrong, 1, &prep), nullptr);
    EXPECT_EQ(prep, nullptr);
    // The preparation result is optional: null may be passed for it, and the adapter is still
    // returned.
    EXPECT_EQ(tuzTlsVerifierOwnershipAdapterV1(ref, right, 2, nullptr) != nullptr, true);
    // Right verifier and right records, but no operations table: a reference must be complete to
    // be admitted.
    EXPECT_EQ(tuzTlsVerifierOwnershipAdapterV1(tuzownershipref{v, nullptr}, right, 2, nullptr), nullptr);
    Collector col;
    col.adapter = tuzTlsVerifierOwnershipAdapterV1(ref, right, 2, &prep);
    ASSERT_NE(col.adapter, nullptr);
    ASSERT_NE(prep, nullptr);
    EXPECT_EQ(prep->Adapter, col.adapter);
    EXPECT_EQ(col.adapter->Finalize, nullptr);

    // Hold and Drop move the count.
    ASSERT_TRUE(col.adapter->Hold(v));
    ASSERT_TRUE(ref.Ops->Count(v, &count));
    EXPECT_EQ(count, 2u);
    col.adapter->Drop(v);

    // A claim stops new calls; Restore reopens them.
    ASSERT_TRUE(col.adapter->Claim(v, col.token));
    // The address of count serves only as a different token. A claim is exclusive, so a second one
    // fails while the first is held.
    EXPECT_FALSE(col.adapter->Claim(v, &count));
    // A count read during a claim could mislead another walker, so the operation fails instead of
    // giving a number.
    EXPECT_FALSE(ref.Ops->Count(v, &count));
    EXPECT_FALSE(tuzTlsVerifierVerify(v, XTLS_SERVER, sv("www.example.com"), certs.data(), certs.size()));
    expectError(verifyErr(XERR_STATE, "run-tls-verifier",
                          "TLS verifier is claimed, cleared or has exhausted active references"));
    col.adapter->Restore(v, &count);  // not the claim's token: refused, nothing changes
    expectError({XERR_STATE, kTls, XTLS_ERROR_STATE, "tls-verifier-ownership"});
    // Tried again after the refused Restore, to show that the wrong token really left the claim in
    // place and did not merely raise an error.
    EXPECT_FALSE(tuzTlsVerifierVerify(v, XTLS_SERVER, sv("www.example.com"), certs.data(), certs.size()));
    tuzClearError();
    // The claim's own token releases it, without an error, and verification works again as if the
    // claim had not happened.
    col.adapter->Restore(v, col.token);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_TRUE(tuzTlsVerifierVerify(v, XTLS_SERVER, sv("www.example.com"), certs.data(), certs.size()));

    // Claim, Clear, Finish: the context and store go once, outside the freeze.
    ASSERT_TRUE(col.adapter->Claim(v, col.token));
    // The order is fixed: Claim, then Clear, then Finish. Finish before Clear fails and changes
    // nothing, so the right sequence can still go on below.
    EXPECT_FALSE(col.adapter->Finish(v, col.token));  // not cleared yet
    expectError({XERR_STATE, kTls, XTLS_ERROR_STATE, "tls-verifier-ownership"});
    // Clear only detaches the context. User code must not run at this step, which is why the drop
    // count is still 0 afterwards.
    col.adapter->Clear(v, col.token);
    EXPECT_EQ(f.context.drops, 0);
    // From here on no new reference can be taken, neither by Retain nor by Hold, so nobody can
    // revive a verifier whose context is on its way out.
    EXPECT_EQ(tuzTlsVerifierRetain(v), nullptr);
    expectError(verifyErr(XERR_STATE, "retain-tls-verifier", "TLS verifier reference is invalid"));
    EXPECT_FALSE(col.adapter->Hold(v));
    col.adapter->Restore(v, col.token);  // too late once cleared
    expectError({XERR_STATE, kTls, XTLS_ERROR_STATE, "tls-verifier-ownership"});
    // Finish runs the detached cleanup. Calling it again succeeds without repeating it, so the
    // count stays at 1.
    EXPECT_TRUE(col.adapter->Finish(v, col.token));
    EXPECT_EQ(f.context.drops, 1);
    EXPECT_TRUE(col.adapter->Finish(v, col.token));
    EXPECT_EQ(f.context.drops, 1);
    edges.clear();
    EXPECT_FALSE(tuzTlsVerifierVerify(v, XTLS_SERVER, sv("www.example.com"), certs.data(), certs.size()));
    tuzClearError();
    // The reference from creation is still the test's to give back. The context has already gone,
    // so this must not drop it a second time.
    tuzTlsVerifierRelease(v);
    EXPECT_EQ(f.context.drops, 1);
}

TEST_F(Verifier, FailedCleanupIsKeptAndNeverRepeated)
{
    StoreRef store(c.store({"root"}));
    OwnedFixture f(store.s);
    f.context.failDrop = true;
    xtlsverifier *v = tuzTlsVerifierCreateOwnedV1(&f.config, &f.limits, &f.policy);
    ASSERT_NE(v, nullptr);
    const xtlsverifiercontextownershipv1 *policies[] = {&f.policy};
    const tuzownershipadapterv1 *a = tuzTlsVerifierOwnershipAdapterV1(tuzTlsVerifierOwnership(v), policies, 1, nullptr);
    ASSERT_NE(a, nullptr);
    // Left without a value on purpose: only its address is used, as the token.
    int token;
    ASSERT_TRUE(a->Claim(v, &token));
    a->Clear(v, &token);
    // The first round runs the cleanup and fails; the second must report the same stored error
    // without running it again. The drop count of 1 in both rounds shows the difference.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(a->Finish(v, &token));
        expectError({XERR_IO, "app", 7, nullptr, "drop trouble"});
        EXPECT_EQ(f.context.drops, 1);
    }
    // Even after a failed cleanup the last release neither tries it again nor raises the old
    // error.
    tuzTlsVerifierRelease(v);
    EXPECT_EQ(f.context.drops, 1);
    EXPECT_EQ(tuzGetError(), nullptr);
}

// Asks for the adapter while a verification runs.
struct BusyProbe {
    const xtlsverifiercontextownershipv1 *policy = nullptr;
    // Filled in after creation, because the verifier needs this object as its context before its
    // own address is known. It must be set before the first verification.
    xtlsverifier *verifier = nullptr;
    bool busy = false;
    // Starts as a non-null marker that is not dereferenced. The test expects null, so it can pass
    // only if the callback ran and stored the refusal; counted starts as true for the same reason.
    const tuzownershipadapterv1 *adapter = reinterpret_cast<const tuzownershipadapterv1 *>(1);
    bool counted = true;
    OwnedContext context;
};

// Called from inside tuzTlsVerifierVerify, so it looks at the verifier while a call is active on
// it. It asks whether it is busy, tries to get the adapter and tries to read the count, then
// accepts.
xtlsverifydecision probe(const xtlspeer *, ptr context)
{
    auto *p = static_cast<BusyProbe *>(context);
    tuzownershipref ref = tuzTlsVerifierOwnership(p->verifier);
    p->busy = tuzTlsVerifierOwnershipQuiescenceV1Get()->Busy(p->verifier);
    p->adapter = tuzTlsVerifierOwnershipAdapterV1(ref, &p->policy, 1, nullptr);
    size_t n;
    p->counted = ref.Ops->Count(p->verifier, &n);
    return XTLS_VERIFY_ACCEPT;
}

TEST_F(Verifier, RunningCallsKeepTheVerifierBusy)
{
    BusyProbe p;
    xtlsverifierconfig config;
    tuzTlsVerifierConfigInit(&config);
    config.Verify = probe;
    // Owned creation needs a drop function, but the context is a local variable with nothing to
    // free.
    config.Release = [](ptr) {};
    config.Context = &p;
    // The drop entry is taken from the config, because writing the same empty lambda again would
    // give a different function and fail the exact match. Both sides leave the time callback null.
    xtlsverifiercontextownershipv1 policy = {sizeof policy, probe, nullptr, nullptr, config.Release, &kContextOps};
    xtlsverifylimits limits = defaults();
    p.policy = &policy;
    p.verifier = tuzTlsVerifierCreateOwnedV1(&config, &limits, &policy);
    ASSERT_NE(p.verifier, nullptr);
    std::vector<xx509cert> certs = c.chain({"server"});
    ASSERT_TRUE(tuzTlsVerifierVerify(p.verifier, XTLS_SERVER, sv("a.example"), certs.data(), certs.size()));
    EXPECT_TRUE(p.busy);
    // While a verification is running the verifier may not be handed to a collector, and its count
    // is not given either. A claim at this moment could clear the context under the running
    // callback.
    EXPECT_EQ(p.adapter, nullptr);
    EXPECT_FALSE(p.counted);
    // The busy state ends with the call, and the request that was refused inside the callback is
    // now granted.
    EXPECT_FALSE(tuzTlsVerifierOwnershipQuiescenceV1Get()->Busy(p.verifier));
    EXPECT_NE(tuzTlsVerifierOwnershipAdapterV1(tuzTlsVerifierOwnership(p.verifier), &p.policy, 1, nullptr), nullptr);

    // A plain verifier is never admitted.
    StoreRef store(c.store({"root"}));
    xtlsverifierconfig plain = storeConfig(store.s);
    VerifierRef legacy(tuzTlsVerifierCreate(&plain));
    tuzownershipref ref = tuzTlsVerifierOwnership(legacy.v);
    size_t n;
    // A verifier made without an ownership policy has no record that describes its context, so it
    // cannot report a count and no adapter is given, whichever records are offered.
    EXPECT_FALSE(ref.Ops->Count(legacy.v, &n));
    EXPECT_EQ(tuzTlsVerifierOwnershipAdapterV1(ref, &p.policy, 1, nullptr), nullptr);
    tuzTlsVerifierRelease(p.verifier);
}

/* ---- allocation failures ---- */

TEST_F(Verifier, AllocationFailuresAreReportedAndLeaveNothing)
{
    StoreRef store(c.store({"root", "other-root"}));
    std::vector<xx509cert> certs = c.chain({"server", "int"});
    Counted counted;
    xtlsverifierconfig config = storeConfig(store.s);
    config.Time = testTime;
    config.Release = countRelease;
    config.Context = &counted;
    // Baseline for every failed attempt below, taken after the store, certificates and config
    // exist.
    size_t live = liveBlocks();
    int failures = 0;
    // Moves the point of failure one allocation further each round, so each allocation made during
    // creation fails once. The loop ends when an attempt finishes without reaching the failure
    // point.
    for (uint64_t n = 0;; ++n) {
        tuzMemDebugFailAfter(n);
        xtlsverifier *v = tuzTlsVerifierCreate(&config);
        // Read before the injection is cleared, and cleared before any check, so that the
        // allocations of the test itself cannot be the ones that fail.
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            // Nothing failed in this round, so creation must have succeeded. Releasing the
            // verifier runs the release callback for the first time.
            ASSERT_NE(v, nullptr);
            tuzTlsVerifierRelease(v);
            break;
        }
        ASSERT_EQ(v, nullptr);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), XERR_MEMORY);
        EXPECT_EQ(tuzErrorCode(e), kVerify);
        std::string message = tuzErrorMessage(e);
        // The two places that allocate report differently: copying the trust store and making the
        // verifier itself. Either message is right, depending on which allocation was hit.
        EXPECT_TRUE(message == "TLS trust store snapshot failed" || message == "TLS verifier allocation failed")
            << message;
        tuzClearError();
        // Compared after the error has been cleared, so anything still counted would be a part of
        // the verifier or of the store copy that was not freed.
        EXPECT_EQ(liveBlocks(), live);
        failures++;
    }
    // At least one failure is expected for the snapshot and one for the verifier. Fewer would mean
    // that the injection did not reach them.
    EXPECT_GE(failures, 2);
    EXPECT_EQ(counted.releases, 1);  // only the verifier that was made

    // The store and the counter were declared earlier, so they outlive this verifier, whose
    // release callback still writes to the counter.
    VerifierRef v(tuzTlsVerifierCreate(&config));
    failures = 0;
    // The same sweep over one verification. The verifier is reused, so each failed attempt must
    // also leave it fit for the next.
    for (uint64_t n = 0;; ++n) {
        tuzMemDebugFailAfter(n);
        bool ok = tuzTlsVerifierVerify(v.v, XTLS_SERVER, sv("www.example.com"), certs.data(), certs.size());
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            EXPECT_TRUE(ok);
            break;
        }
        // The important rule: a verification that runs out of memory must refuse a peer, even one
        // whose chain is good.
        ASSERT_FALSE(ok);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), XERR_MEMORY) << tuzErrorMessage(e);
        // The peer did nothing wrong, so the alert must blame this side and not the certificate.
        EXPECT_EQ(tuz::tls::verifyAlert(e), tuz::tls::kAlertInternalError);
        tuzClearError();
        failures++;
    }
    // Verification has to allocate at least once, or this sweep would have tested nothing.
    EXPECT_GE(failures, 1);
}

}  // namespace
