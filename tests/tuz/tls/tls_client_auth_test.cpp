// Client certificates without a peer: the auth configuration and what the
// constructor refuses (config, chain limits, leaf usages, tickets), the
// records it prepares, the selection against hand-built requests
// (authorities, oid_filters, certificate signatures, TLS 1.2 certificate
// types, the client's own order), the requirement rule and the bounded
// TLS 1.2 signing transcript.
#include <tuz/error.h>
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/client_auth_internal.h"
#include "tuz/tls/client_auth_pki.h"
#include "tuz/tls/client_pki.h"

namespace {

using namespace tuz::tls;
using client_auth_pki::authPki;
using client_pki::pki;
using Bytes = std::vector<uint8_t>;

// Building a std::string from a null pointer is undefined, so the case without an error gets a
// placeholder. Tests both stream this text on failure and compare it exactly.
std::string message()
{
    return tuzGetError() ? tuzErrorMessage(tuzGetError()) : "(no error)";
}

// Gives a config the constructor accepts, so a test that changes one field knows which field
// caused a refusal. The 11 is the length of "server.test" without its terminator.
xtlsclientconfig clientConfig()
{
    xtlsclientconfig config;
    tuzTlsClientConfigInit(&config);
    config.ServerName = {"server.test", 11};
    config.Verifier = pki().verifier;
    return config;
}

// The identity is taken from the shared pki and callers never release it, unlike the one
// SignerFailuresAreReported creates itself. EXPECT is used because ASSERT needs a function that
// returns void.
xtlsclientauthconfigv1 authConfig(const std::vector<std::string> &names, bool require = true)
{
    xtlsclientauthconfigv1 auth;
    EXPECT_TRUE(tuzTlsClientAuthConfigInitV1(&auth));
    auth.Identity = authPki().identity(names);
    auth.RequireCertificate = require;
    return auth;
}

// A session owned by the test.
struct Session {
    // Null when the constructor refused the config. Tests check it before they call state() or
    // auth(), which dereference the session's internals.
    xtlssession *s = nullptr;
    explicit Session(xtlssession *session) : s(session) {}
    // Also runs for a refused session, so tuzTlsSessionDestroy receives null in those cases.
    ~Session() { tuzTlsSessionDestroy(s); }
    // A copy would destroy the same session twice.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ClientState &state() { return *clientState(s); }
    ClientAuthState &auth() { return *clientAuthState(s); }
};

// Both configs are locals that end with this call, so the tests rely on the session not pointing
// back into them. The caller owns the result and wraps it in a Session.
xtlssession *create(const std::vector<std::string> &names, bool require = true)
{
    xtlsclientconfig config = clientConfig();
    xtlsclientauthconfigv1 auth = authConfig(names, require);
    xtlssession *s = tuzTlsClientCreateAuthV1(&config, &auth, nullptr);
    EXPECT_NE(s, nullptr) << message();
    return s;
}

Bytes der(const std::string &name)
{
    return authPki().file(name + ".der");
}

// Appends the high byte first, as TLS does: 300 becomes 01 2C. Bits above the low 16 are dropped,
// so lengths must stay at or below 65535.
void be16(Bytes &out, size_t v)
{
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

// Writes the bare list without a length prefix, because the requests take the list body as a view.
// {0x0807, 0x0403} becomes 08 07 04 03, and that order is kept.
Bytes ids(std::initializer_list<uint16_t> values)
{
    Bytes out;
    for (uint16_t v : values)
        be16(out, v);
    return out;
}

// certificate_authorities data: the 16-bit total, then each name.
Bytes authorities(const std::vector<Bytes> &names)
{
    // The body is built first because the total in front of it is known only afterwards. The total
    // must fit 16 bits: 257 names with their 2-byte lengths fit while they average at most 253
    // bytes, since 257 * 255 = 65535.
    Bytes body;
    for (const Bytes &n : names) {
        be16(body, n.size());
        body.insert(body.end(), n.begin(), n.end());
    }
    Bytes out;
    be16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One filter before encoding. The identifier gets a 1-byte length and the values a 2-byte length,
// so an identifier is limited to 255 bytes. Empty values ask only that the extension is present.
struct Filter {
    Bytes oid; // the DER value, tag included
    Bytes values;
};

// oid_filters data.
Bytes filters(const std::vector<Filter> &list)
{
    // A filter with a 5-byte identifier and no values takes 1 + 5 + 2 = 8 bytes, so the result
    // starts with 00 08 05. Nothing is validated here, which lets tests encode malformed
    // identifiers and repeats.
    Bytes body;
    for (const Filter &f : list) {
        body.push_back((uint8_t)f.oid.size());
        body.insert(body.end(), f.oid.begin(), f.oid.end());
        be16(body, f.values.size());
        body.insert(body.end(), f.values.begin(), f.values.end());
    }
    Bytes out;
    be16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// These constants keep their tag and length bytes, because filters() copies identifiers as they
// stand and oids() joins whole OID values into a SEQUENCE.
const Bytes kKeyUsage = {0x06, 0x03, 0x55, 0x1D, 0x0F};
const Bytes kExtKeyUsage = {0x06, 0x03, 0x55, 0x1D, 0x25};
const Bytes kClientAuth = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
const Bytes kServerAuth = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
const Bytes kAnyUsage = {0x06, 0x04, 0x55, 0x1D, 0x25, 0x00};

// A SEQUENCE of the given OIDs.
Bytes oids(const std::vector<Bytes> &list)
{
    Bytes body;
    for (const Bytes &o : list)
        body.insert(body.end(), o.begin(), o.end());
    Bytes out = {0x30};
    // DER holds a length below 128 in one byte. Longer bodies here use 0x82 and two length bytes:
    // 129 OIDs of 5 bytes make 645 bytes, written as 30 82 02 85.
    if (body.size() >= 128) {
        out.push_back(0x82);
        be16(out, body.size());
    } else {
        out.push_back((uint8_t)body.size());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Borrows the vector's storage, so the vector must outlive the view and must not be resized
// meanwhile. Passing a temporary that ends before the view is used would leave it dangling.
xbytesview view(const Bytes &b)
{
    return {b.data(), b.size()};
}

// The issuer name of a certificate of the pki.
Bytes issuerOf(const std::string &name)
{
    // Keeps the DER bytes alive while the parsed certificate is read. The name is then copied into
    // the returned vector, so the result does not depend on this local buffer.
    Bytes d = der(name);
    xx509cert cert;
    EXPECT_TRUE(tuzX509Parse(d.data(), d.size(), &cert));
    return Bytes(cert.Issuer.Data, cert.Issuer.Data + cert.Issuer.Size);
}

// Works like issuerOf but takes the subject. The selection test uses it on an end certificate to
// get a valid name that no issuer in its chain has.
Bytes subjectOf(const std::string &name)
{
    Bytes d = der(name);
    xx509cert cert;
    EXPECT_TRUE(tuzX509Parse(d.data(), d.size(), &cert));
    return Bytes(cert.Subject.Data, cert.Subject.Data + cert.Subject.Size);
}

TEST(ClientAuth, ConfigDefaultsAndRefusals)
{
    xtlsclientauthconfigv1 c;
    ASSERT_TRUE(tuzTlsClientAuthConfigInitV1(&c));
    // The structure is versioned by its size: the initializer stores 48 in Size, and the
    // constructor refuses a caller that passes 40.
    EXPECT_EQ(sizeof c, 48u);
    EXPECT_EQ(c.Size, 48u);
    EXPECT_EQ(c.Identity, nullptr);
    EXPECT_EQ(c.MaxCertificates, 16u);
    EXPECT_EQ(c.MaxCertificateBytes, 65536u);
    EXPECT_EQ(c.MaxTranscriptBytes, 1048576u);
    EXPECT_TRUE(c.RequireCertificate);

    // A null target is reported as an argument error with the identity code, so even the
    // initializer leaves a full diagnostic.
    EXPECT_FALSE(tuzTlsClientAuthConfigInitV1(nullptr));
    EXPECT_EQ(message(), "TLS client auth config is null");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), XTLS_ERROR_IDENTITY);

    // Each row changes one field of an otherwise valid config. The lambdas capture nothing, which
    // is what lets them convert to plain function pointers.
    struct Case {
        const char *label;
        void (*change)(xtlsclientauthconfigv1 &);
        bool ok;
    } cases[] = {
        {"Size 40", [](xtlsclientauthconfigv1 &a) { a.Size = 40; }, false},
        {"no identity", [](xtlsclientauthconfigv1 &a) { a.Identity = nullptr; }, false},
        {"no certificates", [](xtlsclientauthconfigv1 &a) { a.MaxCertificates = 0; }, false},
        {"257 certificates", [](xtlsclientauthconfigv1 &a) { a.MaxCertificates = 257; }, false},
        {"256 certificates", [](xtlsclientauthconfigv1 &a) { a.MaxCertificates = 256; }, true},
        {"no certificate bytes", [](xtlsclientauthconfigv1 &a) { a.MaxCertificateBytes = 0; }, false},
        {"16 MiB + 1 certificate bytes", [](xtlsclientauthconfigv1 &a) { a.MaxCertificateBytes = 16777217; }, false},
        {"16 MiB certificate bytes", [](xtlsclientauthconfigv1 &a) { a.MaxCertificateBytes = 16777216; }, true},
        {"no transcript bytes", [](xtlsclientauthconfigv1 &a) { a.MaxTranscriptBytes = 0; }, false},
        {"16 MiB + 1 transcript bytes", [](xtlsclientauthconfigv1 &a) { a.MaxTranscriptBytes = 16777217; }, false},
        {"1 transcript byte", [](xtlsclientauthconfigv1 &a) { a.MaxTranscriptBytes = 1; }, true},
    };
    xtlsclientconfig config = clientConfig();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        xtlsclientauthconfigv1 auth = authConfig({"client-p256"});
        k.change(auth);
        Session s(tuzTlsClientCreateAuthV1(&config, &auth, nullptr));
        // The accepted rows sit on the edges: 256 certificates and 16777216 certificate bytes pass
        // while one more of either fails, and a transcript limit of 1 byte passes while 0 fails.
        if (k.ok) {
            EXPECT_NE(s.s, nullptr) << message();
            continue;
        }
        // ASSERT stops the test here, since the error checks below mean nothing if a session was
        // created.
        ASSERT_EQ(s.s, nullptr);
        EXPECT_EQ(message(), "TLS client authentication config or limits are invalid");
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
        EXPECT_EQ(tuzErrorCode(tuzGetError()), XTLS_ERROR_IDENTITY);
        EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "tls-client-auth");
    }
    xtlsclientauthconfigv1 auth = authConfig({"client-p256"});
    EXPECT_EQ(tuzTlsClientCreateAuthV1(&config, nullptr, nullptr), nullptr);
    // A bad client config fails as tuzTlsClientCreate does.
    config.Verifier = nullptr;
    // The auth config is valid at this point, so the refusal can only come from the client config.
    EXPECT_EQ(tuzTlsClientCreateAuthV1(&config, &auth, nullptr), nullptr);
    EXPECT_EQ(message(), "TLS client requires a verifier outside resume-only mode");
}

TEST(ClientAuth, ChainsAndLeavesTheConstructorRefuses)
{
    // A row without a message is one the constructor must accept, and its kind is then not
    // checked. The permission rows depend on the leaf's usages, the range rows on the size of the
    // chain.
    struct Case {
        const char *label;
        std::vector<std::string> chain;
        size_t maxCertificates, maxBytes; // 0: the default
        xerrkind kind;
        const char *message;
    } cases[] = {
        {"serverAuth only", {"client-server-only"}, 0, 0, XERR_PERMISSION,
         "TLS client certificate does not permit client authentication"},
        {"no digitalSignature", {"client-no-signing"}, 0, 0, XERR_PERMISSION,
         "TLS client certificate does not permit signing"},
        {"two certificates over a limit of one", {"client-behind", "authinter"}, 1, 0, XERR_RANGE,
         "TLS client certificate count exceeds its limit"},
        {"bytes over the limit", {"client-behind", "authinter"}, 0, 700, XERR_RANGE,
         "TLS client certificate bytes exceed their limit"},
        {"anyExtendedKeyUsage", {"client-any-usage"}, 0, 0, XERR_NONE, nullptr},
        {"no usages at all", {"client-plain"}, 0, 0, XERR_NONE, nullptr},
    };
    xtlsclientconfig config = clientConfig();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        xtlsclientauthconfigv1 auth = authConfig(k.chain);
        if (k.maxCertificates)
            auth.MaxCertificates = k.maxCertificates;
        // Only one limit is lowered per row, so the 700-byte row keeps the default count of 16 and
        // two certificates can fail on bytes alone.
        if (k.maxBytes)
            auth.MaxCertificateBytes = k.maxBytes;
        Session s(tuzTlsClientCreateAuthV1(&config, &auth, nullptr));
        if (!k.message) {
            EXPECT_NE(s.s, nullptr) << message();
            continue;
        }
        ASSERT_EQ(s.s, nullptr);
        EXPECT_EQ(message(), k.message);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), k.kind);
        EXPECT_EQ(tuzErrorCode(tuzGetError()), XTLS_ERROR_IDENTITY);
    }
    // Exactly at the byte limit is fine.
    xtlsclientauthconfigv1 auth = authConfig({"client-behind", "authinter"});
    // The limit counts the raw DER of the whole chain without TLS framing. A sum equal to the
    // limit must pass, so only a larger one is refused.
    auth.MaxCertificateBytes = der("client-behind").size() + der("authinter").size();
    Session exact(tuzTlsClientCreateAuthV1(&config, &auth, nullptr));
    EXPECT_NE(exact.s, nullptr) << message();
}

TEST(ClientAuth, TicketsAreRefusedAndNeverKept)
{
    xtlsclientconfig config = clientConfig();
    xtlsclientauthconfigv1 auth = authConfig({"client-p256"});
    // Resume-only mode would skip the handshake in which the client certificate is sent, so it
    // conflicts with client authentication as such.
    config.ResumeOnly = true;
    EXPECT_EQ(tuzTlsClientCreateAuthV1(&config, &auth, nullptr), nullptr);
    EXPECT_EQ(message(), "TLS client auth requires a full certificate handshake");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_UNSUPPORTED);

    xtlsresumeconfig rc;
    ASSERT_TRUE(tuzTlsResumeConfigInit(&rc));
    const uint8_t ticket[16] = {1}, secret[32] = {2};
    // This suite hashes with SHA-256, and the 32-byte secret has that hash's length. The ticket
    // and secret contents are placeholders, as no handshake is run.
    rc.Cipher = XTLS_AES_128_GCM_SHA256;
    rc.Ticket = {ticket, sizeof ticket};
    rc.Secret = {secret, sizeof secret};
    rc.ServerName = {"server.test", 11};
    rc.Lifetime = 3600;
    xtlsresume *resume = tuzTlsResumeCreate(&rc);
    ASSERT_NE(resume, nullptr) << message();
    // Starting from a fresh config clears ResumeOnly, so the next refusal is caused by the resume
    // object alone.
    config = clientConfig();
    config.Resume = resume;
    EXPECT_EQ(tuzTlsClientCreateAuthV1(&config, &auth, nullptr), nullptr);
    EXPECT_EQ(message(), "TLS client auth requires a full certificate handshake");
    // The test still owns the resume object after the refused create and has to release it.
    tuzTlsResumeRelease(resume);

    config = clientConfig();
    // Asking to keep tickets is not an error, unlike offering one. The session is created, but its
    // ticket capacity is forced to zero.
    config.ResumeLimit = 64;
    Session s(tuzTlsClientCreateAuthV1(&config, &auth, nullptr));
    ASSERT_NE(s.s, nullptr) << message();
    EXPECT_EQ(s.state().TicketCapacity, 0u);
    EXPECT_FALSE(tuzTlsClientCertificateQueuedV1(s.s));
    // Sessions without client authentication answer false without an error.
    xtlsclientconfig plainConfig = clientConfig();
    Session plain(tuzTlsClientCreate(&plainConfig, nullptr));
    // Earlier refusals left an error behind. It is cleared so that the final check proves the two
    // queries set none.
    tuzClearError();
    EXPECT_FALSE(tuzTlsClientCertificateQueuedV1(plain.s));
    EXPECT_FALSE(tuzTlsClientCertificateQueuedV1(nullptr));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(ClientAuth, CertificateRecordsCapacityAndSizes)
{
    {
        SCOPED_TRACE("ECDSA chain under a P-256 root");
        Session s(create({"client-behind", "authinter"}));
        ClientAuthState &a = s.auth();
        ASSERT_EQ(a.Count, 2u);
        // Scheme describes the signature the issuer put on a certificate, not what the
        // certificate's own key can sign. Selection compares it with the certificate signatures
        // the server lists.
        EXPECT_EQ(a.Certificates[0].Scheme, XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256);
        EXPECT_EQ(a.Certificates[1].Scheme, XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256);
        EXPECT_EQ(a.Certificates[0].Alternative, 0);
        EXPECT_FALSE(a.Certificates[1].Exempt); // not self-issued
        // The largest DER signature for P-256 is a 2-byte SEQUENCE header plus two integers of 2 +
        // 33 bytes, where the 33rd byte is a leading zero: 2 + 2 * 35 = 72.
        EXPECT_EQ(a.SignatureCapacity, 72u);
        size_t leaf = der("client-behind").size(), inter = der("authinter").size();
        // TLS 1.3 has a 4-byte handshake header, a 1-byte empty context and a 3-byte list length.
        // Each entry adds a 3-byte length and 2 bytes for empty extensions.
        EXPECT_EQ(a.Certificate13Size, 4 + 4 + (5 + leaf) + (5 + inter));
        // TLS 1.2 has no context and no entry extensions, so this chain takes 13 bytes of framing
        // instead of 18.
        EXPECT_EQ(a.Certificate12Size, 4 + 3 + (3 + leaf) + (3 + inter));
    }
    {
        SCOPED_TRACE("RSA-PSS signature from an RSA-PSS key, self-signed root exempt");
        Session s(create({"client-under-pss", "pssroot"}));
        ClientAuthState &a = s.auth();
        // Both schemes name an RSA-PSS signature with SHA-256 and differ only in the type of the
        // signing key. The record keeps the second one as an alternative.
        EXPECT_EQ(a.Certificates[0].Scheme, XTLS_SIGNATURE_RSA_PSS_PSS_SHA256);
        EXPECT_EQ(a.Certificates[0].Alternative, XTLS_SIGNATURE_RSA_PSS_RSAE_SHA256);
        // TLS lets a self-signed certificate use an algorithm the peer did not list, because its
        // signature is not validated as part of the chain.
        EXPECT_TRUE(a.Certificates[1].Exempt);
    }
    {
        SCOPED_TRACE("a PSS salt no TLS scheme names");
        Session s(create({"client-under-pss-max"}));
        // The TLS PSS schemes fix the salt at the digest length, so another salt has no scheme and
        // is recorded as 0. The constructor still accepts the chain.
        EXPECT_EQ(s.auth().Certificates[0].Scheme, 0);
    }
    // The leaf's key decides the capacity. An RSA signature is as long as the modulus, P-384 needs
    // at most 2 + 2 * (2 + 49) = 104 bytes, and Ed25519 signatures have a fixed 64.
    struct Capacity {
        const char *leaf;
        size_t capacity;
    } capacities[] = {{"client-rsa", 256}, {"client-pss", 256}, {"client-p384", 104}, {"client-ed25519", 64}};
    for (const Capacity &k : capacities) {
        SCOPED_TRACE(k.leaf);
        Session s(create({k.leaf}));
        EXPECT_EQ(s.auth().SignatureCapacity, k.capacity);
    }
    // A Certificate the handshake limit cannot carry.
    xtlslimits limits;
    tuzTlsLimitsInit(&limits);
    // The earlier 700-byte refusal shows that this chain has more than 700 bytes of DER, so 600
    // cannot hold it. The oversize is found at creation, before any handshake.
    limits.HandshakeLimit = 600;
    xtlscontextconfig cc;
    tuzTlsContextConfigInit(&cc);
    cc.Limits = limits;
    xtlscontext *context = tuzTlsContextCreate(&cc);
    ASSERT_NE(context, nullptr) << message();
    xtlsclientconfig config = clientConfig();
    config.Context = context;
    xtlsclientauthconfigv1 auth = authConfig({"client-behind", "authinter"});
    EXPECT_EQ(tuzTlsClientCreateAuthV1(&config, &auth, nullptr), nullptr);
    EXPECT_EQ(message(), "TLS client Certificate exceeds the handshake limit");
    tuzTlsContextRelease(context);
}

// One selection case over the P-256 chain (leaf under the intermediate).
struct SelectCase {
    const char *label;
    // An empty vector stands for a request without this extension, which is not the same as an
    // encoded empty list of 00 00.
    Bytes authorities;
    Bytes filters;
    Bytes signatures;
    Bytes certificateSignatures; // empty: the signatures
    uint16_t selected;           // 0: none
    const char *error;           // the selection's own message when it fails
};

TEST(ClientAuth, SelectionAgainstHandBuiltRequests)
{
    // The issuer of the intermediate is the root's name and the issuer of the leaf is the
    // intermediate's. The third name is valid but belongs to an unrelated end certificate.
    Bytes root = issuerOf("authinter"), inter = issuerOf("client-behind"), nobody = subjectOf("client-p256");
    std::vector<Bytes> many(257, nobody);
    // The first name already matches, yet the case must fail on the count: a match does not end
    // the validation of the list.
    many[0] = root;
    // The lengths are consistent but the SEQUENCE holds an INTEGER, so only the check of the name
    // itself can fail. The case puts it after a matching name.
    Bytes invalidName = {0x30, 0x03, 0x02, 0x01, 0x00};
    std::vector<Filter> tooManyFilters;
    // The last byte differs in each of the 65 identifiers, so the count limit is hit and not the
    // check for repeats.
    for (int i = 0; i < 65; ++i)
        tooManyFilters.push_back({{0x06, 0x02, 0x2A, (uint8_t)i}, {}});
    std::vector<Bytes> tooManyUsages;
    // Produces 129 distinct OIDs. Splitting i keeps both bytes below 128, where one byte is one
    // complete arc: i = 128 gives 2 and 28.
    for (int i = 0; i < 129; ++i)
        tooManyUsages.push_back({0x06, 0x03, 0x2A, (uint8_t)(1 + i / 100), (uint8_t)(i % 100)});
    const Bytes P256 = ids({XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256});
    Bytes badVector = filters({{kKeyUsage, {}}});
    // The total goes from 8 to 9 while 8 bytes follow it.
    badVector[1] += 1;

    // A row with selected 0 and no error is a valid request that this chain does not satisfy. The
    // hand-written truncation keeps the outer total right, 1 + 3 + 2 + 1 = 7, while its values
    // claim 5 bytes and only 1 is left, so the inner check must find it.
    const SelectCase cases[] = {
        {"nothing asked", {}, {}, P256, {}, 0x0403, nullptr},
        {"the root named", authorities({nobody, root}), {}, P256, {}, 0x0403, nullptr},
        {"the intermediate named", authorities({inter}), {}, P256, {}, 0x0403, nullptr},
        {"another CA named", authorities({nobody}), {}, P256, {}, 0, nullptr},
        {"257 names, the first matching", authorities(many), {},
         P256, {}, 0, "TLS client certificate authority count exceeds its limit"},
        {"an invalid name", authorities({root, invalidName}), {},
         P256, {}, 0, "TLS certificate authority name is invalid"},
        {"keyUsage digitalSignature", {}, filters({{kKeyUsage, {0x03, 0x02, 0x07, 0x80}}}), P256, {}, 0x0403, nullptr},
        {"keyUsage present", {}, filters({{kKeyUsage, {}}}), P256, {}, 0x0403, nullptr},
        {"keyUsage keyAgreement", {}, filters({{kKeyUsage, {0x03, 0x02, 0x03, 0x08}}}), P256, {}, 0, nullptr},
        {"keyUsage of 3 bytes", {}, filters({{kKeyUsage, {0x03, 0x04, 0x00, 0x80, 0x00, 0x00}}}),
         P256, {}, 0, "TLS key-usage filter is not a valid KeyUsage value"},
        {"keyUsage with no bit", {}, filters({{kKeyUsage, {0x03, 0x02, 0x00, 0x00}}}),
         P256, {}, 0, "TLS key-usage filter is empty"},
        {"extKeyUsage clientAuth", {}, filters({{kExtKeyUsage, oids({kClientAuth})}}), P256, {}, 0x0403, nullptr},
        {"extKeyUsage serverAuth", {}, filters({{kExtKeyUsage, oids({kServerAuth})}}), P256, {}, 0, nullptr},
        {"extKeyUsage anyExtendedKeyUsage", {}, filters({{kExtKeyUsage, oids({kClientAuth, kAnyUsage})}}),
         P256, {}, 0, "TLS extended-key-usage filter contains anyExtendedKeyUsage"},
        {"extKeyUsage not a sequence", {}, filters({{kExtKeyUsage, kClientAuth}}),
         P256, {}, 0, "TLS extended-key-usage filter is invalid"},
        {"129 extended key usages", {}, filters({{kExtKeyUsage, oids(tooManyUsages)}}),
         P256, {}, 0, "TLS extended-key-usage filter has too many values"},
        {"an unknown OID", {}, filters({{{0x06, 0x03, 0x2A, 0x03, 0x04}, {0xFF}}}), P256, {}, 0x0403, nullptr},
        {"a repeated OID", {}, filters({{kKeyUsage, {}}, {kKeyUsage, {}}}),
         P256, {}, 0, "TLS OID filter identifier is repeated"},
        {"an identifier that is no OID", {}, filters({{{0x04, 0x01, 0x00}, {}}}),
         P256, {}, 0, "TLS OID filter identifier is not one DER OID"},
        {"an identifier with trailing bytes", {}, filters({{{0x06, 0x01, 0x2A, 0x00}, {}}}),
         P256, {}, 0, "TLS OID filter identifier is not one DER OID"},
        {"an empty identifier", {}, {0x00, 0x03, 0x00, 0x00, 0x00},
         P256, {}, 0, "TLS OID filter identifier is truncated"},
        {"truncated values", {}, {0x00, 0x07, 0x03, 0x06, 0x01, 0x2A, 0x00, 0x05, 0x00},
         P256, {}, 0, "TLS OID filter values are truncated"},
        {"a wrong vector length", {}, badVector, P256, {}, 0, "TLS OID filter vector length is invalid"},
        {"65 filters", {}, filters(tooManyFilters), P256, {}, 0, "TLS OID filter count exceeds its limit"},
        {"chain signatures not listed", {}, {}, P256, ids({0x0807}), 0, nullptr},
        {"chain signatures listed apart", {}, {}, P256, ids({0x0807, 0x0403}), 0x0403, nullptr},
        {"no scheme this key can use", {}, {}, ids({0x0503, 0x0807}), P256, 0, nullptr},
        {"the client's order decides", {}, {}, ids({0x0807, 0x0503, 0x0403}), {}, 0x0403, nullptr},
    };
    // The requirement changes only the result of a valid request without a match. Malformed
    // requests must fail the same way in both passes.
    for (bool require : {false, true})
        for (const SelectCase &k : cases) {
            SCOPED_TRACE(std::string(k.label) + (require ? " (required)" : " (optional)"));
            Session s(create({"client-behind", "authinter"}, require));
            ClientState &state = s.state();
            // No handshake has run, so the test sets the negotiated version itself.
            state.Version = XTLS_VERSION_1_3;
            ClientAuthRequest r{};
            r.Signatures = {view(k.signatures)};
            // Without a separate list, the handshake signature schemes also apply to certificate
            // signatures. Both arms are lvalues of one type, so the view points into the row and
            // not into a temporary.
            r.CertificateSignatures = {view(k.certificateSignatures.empty() ? k.signatures : k.certificateSignatures)};
            r.Authorities = view(k.authorities);
            r.OidFilters = view(k.filters);
            // TLS 1.3 requests carry no certificate types, so nothing is ruled out by them here.
            r.TypesAllowed = true;
            bool ok = clientAuthSelect(state, r);
            if (k.error) {
                ASSERT_FALSE(ok);
                EXPECT_EQ(message(), k.error);
                EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PROTOCOL);
                EXPECT_EQ(tuzErrorCode(tuzGetError()), XTLS_ERROR_EXTENSION);
                continue;
            }
            // With a required certificate, a missing match is a permission error. An optional one
            // falls through: selection succeeds and leaves Selected false.
            if (!k.selected && require) {
                ASSERT_FALSE(ok);
                EXPECT_EQ(message(), "TLS certificate request has no compatible configured identity");
                EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PERMISSION);
                continue;
            }
            ASSERT_TRUE(ok) << message();
            EXPECT_EQ(s.auth().Selected, k.selected != 0);
            if (k.selected) {
                EXPECT_EQ((uint16_t)s.auth().Scheme, k.selected);
            }
        }
}

TEST(ClientAuth, SelectionKeepsTheCurrentErrorAndIsRedoneEachTime)
{
    Session s(create({"client-p256"}, false));
    ClientState &state = s.state();
    state.Version = XTLS_VERSION_1_3;
    Bytes sigs = ids({0x0403}), none = ids({0x0807});
    // Plants an unrelated error that a successful selection must leave as it is, even if
    // candidates are rejected on the way.
    tuzSetErrorInfo(XERR_VALUE, "test", 7, "earlier");
    ClientAuthRequest r{{view(sigs)}, {view(sigs)}, {}, {}, true};
    ASSERT_TRUE(clientAuthSelect(state, r));
    EXPECT_EQ(message(), "earlier");
    EXPECT_TRUE(s.auth().Selected);
    // A P-256 key cannot sign with 0x0807, so the second selection finds nothing and must reset
    // the result of the first.
    r.Signatures = {view(none)};
    ASSERT_TRUE(clientAuthSelect(state, r));
    EXPECT_FALSE(s.auth().Selected);
    tuzClearError();
}

TEST(ClientAuth, Tls12CertificateTypes)
{
    // Rows with the same leaf and different types show that the types decide. TLS 1.2 has no type
    // for Ed25519 and counts it under ecdsa_sign, so rsa_sign alone excludes that leaf.
    struct Case {
        const char *leaf;
        Bytes types;
        uint16_t selected;
    } cases[] = {
        {"client-ed25519", {XTLS_CERTIFICATE_RSA_SIGN}, 0},
        {"client-ed25519", {XTLS_CERTIFICATE_RSA_SIGN, XTLS_CERTIFICATE_ECDSA_SIGN}, XTLS_SIGNATURE_ED25519},
        {"client-p256", {XTLS_CERTIFICATE_ECDSA_SIGN}, XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256},
        {"client-rsa", {XTLS_CERTIFICATE_ECDSA_SIGN}, 0},
        {"client-rsa", {XTLS_CERTIFICATE_RSA_SIGN}, XTLS_SIGNATURE_RSA_PSS_RSAE_SHA256},
        {"client-pss", {XTLS_CERTIFICATE_RSA_SIGN}, XTLS_SIGNATURE_RSA_PSS_PSS_SHA256},
    };
    // The list has a scheme for each leaf's key, so a row without a selection fails on its type.
    // The RSA key could use both 0x0804 and 0x0401 and must take the PSS one.
    Bytes sigs = ids({0x0403, 0x0807, 0x0804, 0x0809, 0x0401});
    // In TLS 1.2 the authorities vector is a fixed part of the message, so "no names" is written
    // as a zero length.
    Bytes noAuthorities = {0, 0};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.leaf) + " " + std::to_string(k.types.size()));
        // With an optional certificate, a type mismatch is a successful call without a selection
        // and not an error.
        Session s(create({k.leaf}, false));
        s.state().Version = XTLS_VERSION_1_2;
        xtls12certificaterequest request{view(k.types), {view(sigs)}, view(noAuthorities)};
        ASSERT_TRUE(clientAuthRequest12(s.state(), request)) << message();
        EXPECT_EQ(s.auth().Selected, k.selected != 0);
        if (k.selected) {
            EXPECT_EQ((uint16_t)s.auth().Scheme, k.selected);
        }
    }
}

TEST(ClientAuth, RequiredCertificateMustHaveBeenAsked)
{
    Session s(create({"client-p256"}, true));
    ClientState &state = s.state();
    state.Version = XTLS_VERSION_1_3;
    EXPECT_FALSE(clientAuthRequired(state));
    EXPECT_EQ(message(), "TLS server did not request a compatible local certificate");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PERMISSION);
    // Stands in for the arrival of a CertificateRequest. The requirement passes once this flag is
    // set and a selection has been made.
    state.CertificateRequested = true;
    Bytes sigs = ids({0x0403});
    ASSERT_TRUE(clientAuthSelect(state, {{view(sigs)}, {view(sigs)}, {}, {}, true}));
    EXPECT_TRUE(clientAuthRequired(state)) << message();

    Session optional(create({"client-p256"}, false));
    // An optional certificate needs neither a request nor a selection.
    EXPECT_TRUE(clientAuthRequired(optional.state()));
}

TEST(ClientAuth, Tls12SigningTranscriptIsBounded)
{
    xtlsclientconfig config = clientConfig();
    xtlsclientauthconfigv1 auth = authConfig({"client-p256"});
    // The limit is not a power of two, so the last growth step can be told apart from plain
    // doubling.
    auth.MaxTranscriptBytes = 5000;
    Session s(tuzTlsClientCreateAuthV1(&config, &auth, nullptr));
    ASSERT_NE(s.s, nullptr) << message();
    ClientState &state = s.state();
    Bytes message1(5000, 0xAB);
    // Nothing is kept before TLS 1.2 was chosen.
    ASSERT_TRUE(clientAuthTranscriptAppend(state, {message1.data(), 1500}));
    EXPECT_EQ(s.auth().TranscriptSize, 0u);
    state.Tls12Chosen = true;
    state.Version = XTLS_VERSION_1_2;
    ASSERT_TRUE(clientAuthTranscriptStart(state, {message1.data(), 1500}));
    // Starting the transcript puts the stored ClientHello in front of the given bytes, because the
    // TLS 1.2 client signature covers all handshake messages from the first one on.
    EXPECT_EQ(s.auth().TranscriptSize, state.HelloSize + 1500);
    EXPECT_EQ(s.auth().TranscriptCapacity, 2048u);
    ASSERT_TRUE(clientAuthTranscriptAppend(state, {message1.data(), 1500}));
    // The size is now HelloSize + 3000, which no longer fits 2048 but fits the doubled capacity.
    EXPECT_EQ(s.auth().TranscriptCapacity, 4096u);
    // Past half the limit the capacity jumps to the limit.
    ASSERT_TRUE(clientAuthTranscriptAppend(state, {message1.data(), 5000 - s.auth().TranscriptSize}));
    // Doubling 4096 would give 8192, which is above the limit. The transcript is exactly full
    // here, which is still allowed, so the next single byte is the first to fail.
    EXPECT_EQ(s.auth().TranscriptCapacity, 5000u);
    EXPECT_FALSE(clientAuthTranscriptAppend(state, {message1.data(), 1}));
    EXPECT_EQ(message(), "TLS 1.2 client signing transcript exceeds its limit");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    clientAuthTranscriptFree(s.auth());
    // The pointer and size are reset because the session is destroyed only later, when the test
    // ends.
    EXPECT_EQ(s.auth().Transcript, nullptr);
    EXPECT_EQ(s.auth().TranscriptSize, 0u);
}

}  // namespace

// A custom signer that fails: with its own error, that error is reported;
// without one, the fault is still named. Such an identity also keeps the
// session out of the ownership walk.
struct FailingSigner {
    static bool sign(ptr context, xtlsversion, xtlssignature, xbytesview, uint8_t *, size_t, size_t *)
    {
        // The context points to the test's flag, which chooses between the two ways of failing.
        if (*static_cast<bool *>(context))
            tuzSetErrorInfo(XERR_IO, "test", 9, "token unplugged");
        return false;
    }
};

// Accepts each reference it is shown, so a trace that returns false was stopped by the session and
// not by the visitor.
bool visitAll(tuzownershipref, ptr)
{
    return true;
}

TEST(ClientAuth, SignerFailuresAreReported)
{
    Bytes leaf = der("client-p256");
    xbytesview chain[] = {view(leaf)};
    for (bool diagnostic : {true, false}) {
        SCOPED_TRACE(diagnostic ? "with a diagnostic" : "without one");
        // The signer keeps a pointer to the loop variable. That holds because the session is
        // declared inside the body and is destroyed before the variable goes away.
        xtlsidentityconfig ic{chain, 1, XTLS_IDENTITY_ECDSA_P256, nullptr, FailingSigner::sign, nullptr, &diagnostic};
        xtlsidentity *identity = tuzTlsIdentityCreate(&ic);
        ASSERT_NE(identity, nullptr) << message();
        xtlsclientconfig config = clientConfig();
        xtlsclientauthconfigv1 auth;
        tuzTlsClientAuthConfigInitV1(&auth);
        auth.Identity = identity;
        Session s(tuzTlsClientCreateAuthV1(&config, &auth, nullptr));
        // The session keeps the identity alive by itself, so the test drops its own reference at
        // once. Doing so before the ASSERT avoids a leak when creation failed.
        tuzTlsIdentityRelease(identity);
        ASSERT_NE(s.s, nullptr) << message();
        EXPECT_FALSE(tuzTlsSessionOwnershipTrace(s.s, visitAll, nullptr));

        ClientState &state = s.state();
        state.Version = XTLS_VERSION_1_3;
        Bytes sigs = ids({0x0403});
        // Selection succeeds although the signer cannot work, because it looks only at the
        // certificates and schemes. The fault appears when clientAuthSign needs a signature.
        ASSERT_TRUE(clientAuthSelect(state, {{view(sigs)}, {view(sigs)}, {}, {}, true})) << message();
        uint8_t out[128];
        size_t size = 0;
        const uint8_t content[32] = {};
        EXPECT_FALSE(clientAuthSign(state, {content, sizeof content}, out, sizeof out, &size));
        if (diagnostic) {
            bool found = false;
            // The library may wrap the signer's error in its own, so the whole chain of causes is
            // searched.
            for (const xerror *e = tuzGetError(); e; e = tuzErrorCause(e))
                found = found || std::string(tuzErrorMessage(e)) == "token unplugged";
            EXPECT_TRUE(found) << message();
        } else {
            // The identity names a signer that failed silently.
            EXPECT_EQ(message(), "TLS identity signature sizing failed");
            EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_INTERNAL);
        }
        // Too small an output is refused before the signer runs.
        EXPECT_FALSE(clientAuthSign(state, {content, sizeof content}, out, 79, &size));
        // The message needs a 4-byte header, a 2-byte scheme, a 2-byte length and up to 72
        // signature bytes. That makes 80, so 79 is one byte short.
        EXPECT_EQ(message(), "TLS client CertificateVerify output is too small");
    }
    // The counterpart to the custom signer: a session with a built-in key can be walked
    // completely.
    Session builtIn(create({"client-p256"}));
    EXPECT_TRUE(tuzTlsSessionOwnershipTrace(builtIn.s, visitAll, nullptr));
}
