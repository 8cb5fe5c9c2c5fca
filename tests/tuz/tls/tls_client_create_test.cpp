// TLS client creation and its ClientHello: the configuration refusals in
// their order, the offers a policy yields (read back from the queued hello
// with the hello parser), SNI against IP literals, the ticket offer with its
// age and binder (checked by an independent python HKDF), the retry hello,
// sizes at their limits, and the wire form as our server and openssl
// s_server take it.
#include <tuz/error.h>
#include <tuz/memory_debug.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tls/client_internal.h"
#include "tls/key_schedule_internal.h"
#include "tls/resume_internal.h"
#include "tls/session_internal.h"
#include "tuz/tls/client_harness.h"
#include "tuz/tls/peer_script.h"

namespace {

using namespace client_harness;
using namespace tuz::tls;

// Counted in milliseconds, as the arithmetic further down shows: kNow - 5000 is five seconds
// earlier and kNow - 3600 * 1000 is one hour earlier.
constexpr xtime kNow = 63900000000000; // the clock tickets are aged with
xtime fixedClock() { return kNow; }

// Writes the high nibble first, so the byte 0x5A becomes "5a". The peer scripts take their binary
// arguments in this form.
std::string hex(const Bytes &b)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Reads two digits per byte. The loop condition i + 1 < size drops a lone trailing digit, an empty
// string gives no bytes, and std::stoi throws when a pair does not start with a number.
Bytes unhex(const std::string &s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return b;
}

// Copies the viewed bytes, so the result can be compared or kept after the buffer behind the view
// has changed.
Bytes bytesOf(xbytesview v) { return Bytes(v.Data, v.Data + v.Size); }
std::string textOf(xbytesview v) { return std::string(reinterpret_cast<const char *>(v.Data), v.Size); }

// Owns one session and destroys it on every way out of a test, including an early return from an
// ASSERT. Copying is deleted because two owners would destroy the same session twice. The pointer
// may be null: the refusal cases put a failed creation straight in here.
struct Session {
    xtlssession *s = nullptr;
    explicit Session(xtlssession *p) : s(p) {}
    ~Session() { tuzTlsSessionDestroy(s); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
};

// Clears the error first, so whatever tuzGetError reports afterwards comes from this creation and
// not from an earlier expected failure.
xtlssession *create(const xtlsclientconfig &config)
{
    tuzClearError();
    return tuzTlsClientCreate(&config, nullptr);
}

// A context over a policy the caller adjusts from the default one.
struct Context {
    // One reference to the context, given back by the destructor. A client built from it has to be
    // created while this object is alive.
    xtlscontext *c = nullptr;
    // Starts from the default policy and limits and lets `change` overwrite fields. `change` runs
    // before the context is created and may leave pointers to arrays in the policy, so the callers
    // make those arrays static: a plain local array would be gone by the time tuzTlsContextCreate
    // reads it.
    explicit Context(const std::function<void(xtlspolicy &, xtlslimits &)> &change)
    {
        xtlscontextconfig config;
        tuzTlsContextConfigInit(&config);
        xtlspolicy policy;
        tuzTlsPolicyInit(&policy);
        change(policy, config.Limits);
        config.Policy = &policy;
        c = tuzTlsContextCreate(&config);
        EXPECT_NE(c, nullptr) << errorText();
    }
    ~Context() { tuzTlsContextRelease(c); }
};

// A ticket as a client would hold it, issued five seconds before kNow.
struct TicketShape {
    xtlscipher cipher = XTLS_AES_128_GCM_SHA256;
    std::string ticket = "ticket-0001";
    std::string serverName = "www.example.com";
    std::string protocol = "h2";
    // This is 2^32 - 4096, so adding any age of at least 4096 ms passes the 32-bit limit.
    uint32_t ageAdd = 0xFFFFF000; // wraps with the age
    xtime issuedAt = kNow - 5000;
    bool withChain = false;
};

// The secret is as long as the hash output of the suite: 48 bytes for SHA-384, otherwise 32. Its
// content is fixed so that the python side can be handed the same key and reach the same binder.
Bytes secretFor(xtlscipher cipher) { return Bytes(cipher == XTLS_AES_256_GCM_SHA384 ? 48 : 32, 0x5A); }

// Builds the credential through the public constructor and returns one reference that the caller
// must release; Ticket does that. The views in the config point into `secret` and `shape`, which
// both live until the constructor has returned.
xtlsresume *makeTicket(const TicketShape &shape = {})
{
    Bytes secret = secretFor(shape.cipher);
    xtlsresumeconfig config;
    tuzTlsResumeConfigInit(&config);
    config.Cipher = shape.cipher;
    config.Ticket = {reinterpret_cast<const uint8_t *>(shape.ticket.data()), shape.ticket.size()};
    config.Secret = {secret.data(), secret.size()};
    config.ServerName = chains::sv(shape.serverName.c_str());
    config.Protocol = {reinterpret_cast<const uint8_t *>(shape.protocol.data()), shape.protocol.size()};
    // In seconds, unlike the clock values: a ticket issued 3600 * 1000 before kNow has used up its
    // whole lifetime.
    config.Lifetime = 3600;
    config.AgeAdd = shape.ageAdd;
    config.IssuedAt = shape.issuedAt;
    xtlsresume *resume = tuzTlsResumeCreate(&config);
    EXPECT_NE(resume, nullptr) << errorText();
    if (resume && shape.withChain) {
        Bytes leaf = Pki::der("server"), intermediate = Pki::der("int");
        xbytesview chain[] = {{leaf.data(), leaf.size()}, {intermediate.data(), intermediate.size()}};
        xtlsverifylimits limits{};
        // Attaching a chain yields a second object and leaves the first alone. The first is
        // therefore released here, and the caller still ends up with exactly one reference, the
        // one the later Refs checks count on.
        xtlsresume *copy = tuzTlsResumeWithPeerCertificatesV1(resume, chain, 2, &limits);
        EXPECT_NE(copy, nullptr) << errorText();
        tuzTlsResumeRelease(resume);
        resume = copy;
    }
    return resume;
}

// Holds the single reference from makeTicket. While no client uses the ticket its Refs is 1, and a
// client that keeps it raises that to 2, which is how the tests see who still holds a ticket.
struct Ticket {
    xtlsresume *r;
    explicit Ticket(const TicketShape &shape = {}) : r(makeTicket(shape)) {}
    ~Ticket() { tuzTlsResumeRelease(r); }
    Ticket(const Ticket &) = delete;
    Ticket &operator=(const Ticket &) = delete;
};

// Runs every test on the fixed ticket clock.
class TlsClientCreate : public ::testing::Test {
protected:
    // The hook is a global shared with the code under test, so TearDown has to reset it; otherwise
    // the fixed time would leak into later tests of the same process.
    void SetUp() override { resumeClockHook = fixedClock; }
    void TearDown() override { resumeClockHook = nullptr; }
};

// ---- Reading our own ClientHello back ----

struct Hello {
    Bytes message; // header included
    xtlsclienthello hello{};
    // Keeps one entry per extension on the wire, whereas `ext` keeps the last of two with the same
    // type. Comparing `order` thus also exposes a duplicate.
    std::vector<uint16_t> order; // extension types in wire order
    std::map<uint16_t, Bytes> ext;

    bool has(uint16_t type) const { return ext.count(type) != 0; }
    // Gives an empty view both for an absent extension and for one without data, so a caller that
    // must tell the two apart asks has() or looks at `order`.
    xbytesview data(uint16_t type) const
    {
        auto it = ext.find(type);
        return it == ext.end() ? xbytesview{} : xbytesview{it->second.data(), it->second.size()};
    }
};

// Checks the handshake header, parses the body and then walks the extensions into `order` and
// `ext`. The checks are EXPECTs because the ASSERT macros need a function returning void, so a
// failed parse is reported but does not end the test.
Hello parseHello(const Bytes &message)
{
    Hello h;
    h.message = message;
    EXPECT_GE(message.size(), 4u);
    // The EXPECT above records the failure but carries on, and this return keeps the header reads
    // below inside the buffer.
    if (message.size() < 4)
        return h;
    EXPECT_EQ(message[0], XTLS_HANDSHAKE_CLIENT_HELLO);
    // The body length is three bytes, high byte first, and does not count the four header bytes:
    // 00 01 2C stands for 300 and belongs to a message of 304 bytes.
    EXPECT_EQ((size_t)message[1] << 16 | (size_t)message[2] << 8 | message[3], message.size() - 4);
    // Parses the copy in h.message and not the argument, since the views must outlive a temporary
    // passed in by the caller.
    EXPECT_TRUE(tuzTlsClientHelloParse({h.message.data() + 4, h.message.size() - 4}, &h.hello)) << errorText();
    xtlsextensioncursor cursor;
    EXPECT_TRUE(tuzTlsExtensionsInit(&cursor, h.hello.Extensions));
    xtlsextension e;
    while (tuzTlsExtensionsRead(&cursor, &e) == XTLS_ITEM_VALUE) {
        h.order.push_back((uint16_t)e.Type);
        h.ext[(uint16_t)e.Type] = bytesOf(e.Data);
    }
    return h;
}

// Looks at the queued output without removing it, so it can be called repeatedly. A test that
// builds another hello has to consume the first one beforehand, or the payload would hold both
// messages.
Hello queuedHello(const xtlssession *session) { return parseHello(handshakePayload(pendingOutput(session))); }

// Turns the packed id list into plain numbers in wire order, so a comparison checks the order of
// preference as well as the content.
std::vector<uint16_t> idsOf(const xtlsids &ids)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < tuzTlsIdsCount(&ids); ++i) {
        uint16_t v = 0;
        tuzTlsIdsGet(&ids, i, &v);
        out.push_back(v);
    }
    return out;
}

// Picks the parser by extension type; everything other than versions and groups is read as a
// signature list, so pass one of these three types.
std::vector<uint16_t> listOf(const Hello &h, uint16_t type)
{
    xtlsids ids{};
    xbytesview d = h.data(type);
    bool ok = type == XTLS_EXTENSION_SUPPORTED_VERSIONS ? tuzTlsClientVersions(d, &ids)
              : type == XTLS_EXTENSION_SUPPORTED_GROUPS ? tuzTlsGroups(d, &ids)
                                                        : tuzTlsSignatures(d, &ids);
    EXPECT_TRUE(ok) << type << " " << errorText();
    return idsOf(ids);
}

std::vector<uint16_t> suitesOf(const Hello &h) { return idsOf(h.hello.CipherSuites); }

// The Key views in the result point into h.ext, so the Hello must outlive the returned list.
std::vector<xtlskeyshare> sharesOf(const Hello &h)
{
    std::vector<xtlskeyshare> out;
    xtlskeysharecursor c;
    EXPECT_TRUE(tuzTlsClientKeyShares(h.data(XTLS_EXTENSION_KEY_SHARE), &c));
    xtlskeyshare s;
    while (tuzTlsKeySharesRead(&c, &s) == XTLS_ITEM_VALUE)
        out.push_back(s);
    return out;
}

// Returns "" when the extension is absent, which is how the tests write down that no SNI is
// expected.
std::string sniOf(const Hello &h)
{
    if (!h.has(XTLS_EXTENSION_SERVER_NAME))
        return "";
    xstrview host{};
    EXPECT_EQ(tuzTlsHostName(h.data(XTLS_EXTENSION_SERVER_NAME), &host), XTLS_ITEM_VALUE);
    return std::string(host.Data, host.Size);
}

std::vector<std::string> protocolsOf(const Hello &h)
{
    std::vector<std::string> names;
    if (!h.has(XTLS_EXTENSION_ALPN))
        return names;
    xtlsprotocolcursor c;
    EXPECT_TRUE(tuzTlsProtocols(h.data(XTLS_EXTENSION_ALPN), &c));
    xstrview n;
    while (tuzTlsProtocolsRead(&c, &n) == XTLS_ITEM_VALUE)
        names.emplace_back(n.Data, n.Size);
    return names;
}

// The one identity and binder of pre_shared_key.
xtlspsk pskOf(const Hello &h)
{
    xtlspskcursor c;
    xtlspsk psk{}, more{};
    EXPECT_TRUE(tuzTlsClientPsks(h.data(XTLS_EXTENSION_PRE_SHARED_KEY), &c));
    EXPECT_EQ(tuzTlsPsksRead(&c, &psk), XTLS_ITEM_VALUE);
    // The second read has to report the end, which proves that the offer holds exactly one ticket.
    // The returned views point into the Hello.
    EXPECT_EQ(tuzTlsPsksRead(&c, &more), XTLS_ITEM_DONE);
    return psk;
}

// The binder as python's hmac and hashlib compute it over `transcript`.
Bytes pythonBinder(const char *hash, const Bytes &psk, const Bytes &transcript)
{
    // The script gets the hash name, the key and the transcript as three words separated by
    // spaces, with both byte strings in hex.
    std::string out = runPeerScript("client_binder.py", std::string(hash) + " " + hex(psk) + " " + hex(transcript));
    // Takes just the first line of the output. Without a newline, find gives npos and substr
    // returns the whole text.
    return unhex(out.substr(0, out.find('\n')));
}

// Compares kind, code, operation and the exact message text, so rewording an error breaks these
// tests. A missing error ends this helper alone, not the calling test; `what` names the case in
// the failure output.
void expectError(xerrkind kind, int32_t code, const char *operation, const char *message, const std::string &what)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << what;
    EXPECT_EQ(tuzErrorKind(e), kind) << what;
    EXPECT_EQ(tuzErrorCode(e), code) << what;
    EXPECT_STREQ(tuzErrorOperation(e), operation) << what;
    EXPECT_STREQ(tuzErrorMessage(e), message) << what;
}

// ---- Configuration and queries ----

TEST_F(TlsClientCreate, ConfigDefaultsAndQueries)
{
    xtlsclientconfig config;
    // Fills the struct with a non-zero pattern, so a field that the init call forgets shows up as
    // garbage and cannot pass as null or zero by luck.
    std::memset(&config, 0xA5, sizeof config);
    ASSERT_TRUE(tuzTlsClientConfigInit(&config));
    EXPECT_EQ(config.Context, nullptr);
    EXPECT_EQ(config.ServerName.Size, 0u);
    EXPECT_EQ(config.Verifier, nullptr);
    EXPECT_EQ(config.Resume, nullptr);
    EXPECT_EQ(config.ResumeLimit, 4u);
    EXPECT_FALSE(config.ResumeOnly);
    EXPECT_FALSE(tuzTlsClientConfigInit(nullptr));
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "init-tls-client-config", "TLS client config is null", "");
    // The defaults lack a verifier.
    EXPECT_EQ(tuzTlsClientCreate(nullptr, nullptr), nullptr);
    // A null config is treated as the defaults: the refusal is about the missing verifier and not
    // about a null argument.
    expectError(XERR_ARGUMENT, XTLS_ERROR_VERIFY, "create-tls-client",
                "TLS client requires a verifier outside resume-only mode", "defaults");

    Session client(create(clientConfig()));
    ASSERT_NE(client.s, nullptr) << errorText();
    EXPECT_EQ(tuzTlsSessionRole(client.s), XTLS_CLIENT);
    EXPECT_EQ(tuzTlsSessionState(client.s), XTLS_STATE_HANDSHAKE);
    // Both directions are open straight after creation: the hello is waiting to be sent and the
    // server's answer is awaited.
    EXPECT_EQ(tuzTlsSessionWait(client.s), (uint32_t)(XTLS_WAIT_INPUT | XTLS_WAIT_OUTPUT));
    EXPECT_EQ(clientState(client.s)->Step, (uint32_t)kClientExpectServerHello);
    EXPECT_EQ(tuzTlsClientCertificateCount(client.s), 0u);
    // A count of zero and "not resumed" are ordinary answers and leave no error behind. Asking for
    // a certificate that does not exist does set one, as the next check shows.
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzTlsClientResumed(client.s));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzTlsClientCertificate(client.s, 0), nullptr);
    expectError(XERR_STATE, XTLS_ERROR_STATE, "get-tls-client-certificate",
                "TLS client has no certificate from a full verified handshake", "no chain");

    // With a chain in place the index is checked against it.
    Bytes leaf = Pki::der("server"), intermediate = Pki::der("int");
    xbytesview chain[] = {{leaf.data(), leaf.size()}, {intermediate.data(), intermediate.size()}};
    ClientState *state = clientState(client.s);
    // Puts the chain into the state by hand, which saves running a verified handshake. Index 0 is
    // the leaf, because the chain is given leaf first.
    state->Peer = clientPeerNew(chain, 2, "test");
    ASSERT_NE(state->Peer, nullptr);
    EXPECT_EQ(tuzTlsClientCertificateCount(client.s), 2u);
    const xx509cert *first = tuzTlsClientCertificate(client.s, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bytesOf(first->Raw), leaf);
    EXPECT_EQ(tuzTlsClientCertificate(client.s, 2), nullptr);
    expectError(XERR_RANGE, XTLS_ERROR_ARGUMENT, "get-tls-client-certificate",
                "TLS client certificate index is out of range", "index");

    // The ownership walk reaches the verifier the client holds, and stops
    // when the visitor says so.
    struct Seen {
        std::vector<tuzownershipref> refs;
        bool stop = false;
    } seen;
    auto visit = [](tuzownershipref ref, ptr context) {
        auto *s = static_cast<Seen *>(context);
        s->refs.push_back(ref);
        return !s->stop;
    };
    ASSERT_TRUE(tuzTlsSessionOwnershipTrace(client.s, visit, &seen));
    tuzownershipref verifierRef = tuzTlsVerifierOwnership(Pki::get().verifier());
    ASSERT_FALSE(seen.refs.empty());
    // The verifier is compared as the last reference reported, so a change in the order of the
    // walk would fail here too. Data and Ops together identify the object.
    EXPECT_EQ(seen.refs.back().Data, verifierRef.Data);
    EXPECT_EQ(seen.refs.back().Ops, verifierRef.Ops);
    seen.stop = true;
    // The visitor now returns false on its first call, and the walk has to pass that on as its own
    // result.
    EXPECT_FALSE(tuzTlsSessionOwnershipTrace(client.s, visit, &seen));

    // Null and foreign sessions.
    xtlsserverconfig serverSide = serverConfig();
    Session server(tuzTlsServerCreate(&serverSide, nullptr));
    // Each query is tried on two sessions it must refuse, null and a server session, and the two
    // get different errors.
    struct Query {
        const char *operation;
        std::function<void(const xtlssession *)> call;
    } queries[] = {
        {"count-tls-client-certificates", [](const xtlssession *s) { tuzTlsClientCertificateCount(s); }},
        {"get-tls-client-certificate", [](const xtlssession *s) { tuzTlsClientCertificate(s, 0); }},
        {"get-tls-client-resumed", [](const xtlssession *s) { tuzTlsClientResumed(s); }},
    };
    for (const Query &q : queries) {
        // Clears the error before each call, since the error of the previous query could otherwise
        // satisfy the check.
        tuzClearError();
        q.call(nullptr);
        expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, q.operation, "TLS client session is null", q.operation);
        tuzClearError();
        q.call(server.s);
        expectError(XERR_STATE, XTLS_ERROR_STATE, q.operation, "TLS session does not contain a client role state",
                    q.operation);
    }
}

TEST_F(TlsClientCreate, RefusalsInCheckOrder)
{
    // The expired ticket is exactly as old as its lifetime, 3600 seconds, which pins the boundary:
    // at that age it no longer counts as valid. The future one is issued one second after kNow.
    Ticket plain, withChain({.withChain = true}), expired({.issuedAt = kNow - 3600 * 1000}),
        future({.issuedAt = kNow + 1000}), noAlpn({.protocol = ""}), sha384({.cipher = XTLS_AES_256_GCM_SHA384}),
        tls12(TicketShape{}), badSecret(TicketShape{});
    // Credentials no constructor makes: a TLS 1.2 one and one whose secret
    // does not fit its suite.
    tls12.r->Info.Version = XTLS_VERSION_1_2;
    // Only the suite is changed. The secret keeps the 32 bytes it was made with, while the SHA-384
    // suite needs 48.
    badSecret.r->Info.Cipher = XTLS_AES_256_GCM_SHA384;

    Context only256([](xtlspolicy &p, xtlslimits &) {
        static const xtlsversion v[] = {XTLS_VERSION_1_3};
        static const xtlscipher c[] = {XTLS_AES_128_GCM_SHA256};
        static const xtlssignature s[] = {XTLS_SIGNATURE_ED25519};
        p.Versions = v, p.VersionCount = 1, p.Ciphers = c, p.CipherCount = 1, p.Signatures = s, p.SignatureCount = 1;
    });
    // Neither is ever offered beside TLS 1.3.
    Context unofferable([](xtlspolicy &p, xtlslimits &) {
        // The policy's whole signature list is unofferable, so filtering it leaves nothing to
        // send. That is a different failure from a policy the context would refuse, since the
        // context itself is created.
        static const xtlsversion v[] = {XTLS_VERSION_1_3};
        static const xtlscipher c[] = {XTLS_AES_128_GCM_SHA256};
        static const xtlssignature s[] = {XTLS_SIGNATURE_ECDSA_SECP521R1_SHA512, XTLS_SIGNATURE_ED448};
        p.Versions = v, p.VersionCount = 1, p.Ciphers = c, p.CipherCount = 1, p.Signatures = s, p.SignatureCount = 2;
    });
    Context noGroups([](xtlspolicy &p, xtlslimits &) { p.GroupCount = 0; });
    // The fixed parts of the default hello take 95 bytes with its nine suites, and an X25519 key
    // share extension adds 42, which makes 137 and already exceeds 128.
    Context smallLimit([](xtlspolicy &, xtlslimits &l) { l.HandshakeLimit = 128; });

    // The explicit length 15 keeps the text after the null byte, which a plain C string would
    // lose. A protocol name has a one-byte length, so 256 is the first size that cannot be
    // written. Cut to 65530 bytes the long name passes its own check, but the nine bytes of SNI
    // framing make 65539, more than the 65535 an extension vector holds.
    std::string longName(65531, 'a'), nulName("www\0example.com", 15), longProtocol(256, 'p');
    // Each one-byte name takes two list bytes with its length, so 32767 of them need 65534. The
    // count alone shows that they cannot fit into 65532.
    std::vector<xstrview> manyProtocols(32767, chains::sv("a"));
    std::vector<std::string> bigNames(300, std::string(250, 'x'));
    // Holds views into bigNames, which must not be changed or destroyed while the cases run.
    std::vector<xstrview> bigList; // 300 x 251 list bytes: over 65532
    for (const std::string &n : bigNames)
        bigList.push_back({n.data(), n.size()});
    // 261 names of 251 list bytes stay below the limit for the list itself. The refusal comes
    // later, when the other extensions are added and the total passes 65535.
    std::vector<xstrview> nearList(bigList.begin(), bigList.begin() + 261); // 65511 list bytes
    const xstrview h2[] = {chains::sv("h2")}, http[] = {chains::sv("http/1.1")}, empty[] = {{"", 0}},
                   tooLong[] = {{longProtocol.data(), longProtocol.size()}}, nullView[] = {{nullptr, 2}};

    using C = xtlsclientconfig;
    // Each change is applied to a fresh valid config. Several cases break two rules at once, and
    // the expected message tells which check comes first: the TLS 1.2 ticket also has the wrong
    // server name but is refused for its version, and a queue limit of 65 wins over too many
    // protocols. Moving a check in the client can therefore fail a case here.
    struct Case {
        std::function<void(C &)> change;
        // The kind matters as much as the message: an empty protocol name is an ARGUMENT error
        // when a ticket is present and a RANGE error without one, because two separate checks find
        // it.
        xerrkind kind;
        int32_t code;
        const char *message;
    } cases[] = {
        // The ticket against the request.
        {[&](C &c) { c.Resume = plain.r, c.ServerName = {nullptr, 3}; }, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT,
         "TLS client name or ALPN array is invalid"},
        {[&](C &c) { c.Resume = plain.r, c.Protocols = nullView, c.ProtocolCount = 1; }, XERR_ARGUMENT,
         XTLS_ERROR_ARGUMENT, "TLS client name or ALPN array is invalid"},
        {[&](C &c) { c.Resume = expired.r, c.ServerName = {}; }, XERR_VALUE, XTLS_ERROR_RESUME,
         "TLS client resume object is expired or not valid yet"},
        {[&](C &c) { c.Resume = future.r; }, XERR_VALUE, XTLS_ERROR_RESUME,
         "TLS client resume object is expired or not valid yet"},
        {[&](C &c) { c.Resume = tls12.r, c.ServerName = chains::sv("other.example.com"); }, XERR_UNSUPPORTED,
         XTLS_ERROR_VERSION, "TLS client resume object is not a TLS 1.3 ticket"},
        {[&](C &c) { c.Resume = plain.r, c.ServerName = chains::sv("other.example.com"); }, XERR_VALUE,
         XTLS_ERROR_NEGOTIATION, "TLS client resume server name does not match the request"},
        {[&](C &c) { c.Resume = plain.r, c.VerifyName = chains::sv("www.example.co"); }, XERR_VALUE,
         XTLS_ERROR_NEGOTIATION, "TLS client resume server name does not match the request"},
        {[&](C &c) { c.Resume = noAlpn.r, c.Protocols = h2, c.ProtocolCount = 1; }, XERR_VALUE,
         XTLS_ERROR_NEGOTIATION, "TLS client resume without ALPN cannot be used with an ALPN request"},
        {[&](C &c) { c.Resume = plain.r, c.Protocols = empty, c.ProtocolCount = 1; }, XERR_ARGUMENT,
         XTLS_ERROR_ARGUMENT, "TLS client ALPN protocol list is invalid"},
        {[&](C &c) { c.Resume = plain.r, c.Protocols = http, c.ProtocolCount = 1; }, XERR_VALUE,
         XTLS_ERROR_NEGOTIATION, "TLS client resume ALPN is not present in the request"},
        {[&](C &c) { c.Resume = plain.r, c.Verifier = Pki::get().verifier(true), c.ResumeOnly = true; },
         XERR_STATE, XTLS_ERROR_RESUME, "Required TLS resume has no peer certificate chain"},
        // The request itself.
        {[&](C &c) { c.VerifyName = {nullptr, 1}; }, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT,
         "TLS client name or ALPN array is invalid"},
        {[&](C &c) { c.ProtocolCount = 1; }, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT,
         "TLS client name or ALPN array is invalid"},
        {[&](C &c) { c.Verifier = nullptr, c.ServerName = {nullptr, 1}; }, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT,
         "TLS client name or ALPN array is invalid"},
        {[&](C &c) { c.Verifier = nullptr; }, XERR_ARGUMENT, XTLS_ERROR_VERIFY,
         "TLS client requires a verifier outside resume-only mode"},
        {[&](C &c) { c.ResumeOnly = true, c.ResumeLimit = 65; }, XERR_ARGUMENT, XTLS_ERROR_RESUME,
         "TLS resume-only mode requires a resume object"},
        {[&](C &c) { c.ResumeLimit = 65, c.ProtocolCount = manyProtocols.size(), c.Protocols = manyProtocols.data(); },
         XERR_RANGE, XTLS_ERROR_LIMIT, "TLS client resume queue limit is too large"},
        {[&](C &c) { c.ProtocolCount = manyProtocols.size(), c.Protocols = manyProtocols.data(); }, XERR_RANGE,
         XTLS_ERROR_EXTENSION, "TLS client ALPN protocol count is too large"},
        {[&](C &c) { c.ServerName = {longName.data(), longName.size()}; }, XERR_RANGE, XTLS_ERROR_EXTENSION,
         "TLS client server name is too long"},
        {[&](C &c) { c.VerifyName = {longName.data(), longName.size()}; }, XERR_RANGE, XTLS_ERROR_EXTENSION,
         "TLS client verification name is too long"},
        {[&](C &c) { c.ServerName = {nulName.data(), nulName.size()}; }, XERR_VALUE, XTLS_ERROR_EXTENSION,
         "TLS client server name contains a null byte"},
        {[&](C &c) { c.VerifyName = {nulName.data(), nulName.size()}; }, XERR_VALUE, XTLS_ERROR_EXTENSION,
         "TLS client verification name contains a null byte"},
        {[&](C &c) { c.Protocols = empty, c.ProtocolCount = 1; }, XERR_RANGE, XTLS_ERROR_EXTENSION,
         "TLS client ALPN protocol list is invalid"},
        {[&](C &c) { c.Protocols = tooLong, c.ProtocolCount = 1; }, XERR_RANGE, XTLS_ERROR_EXTENSION,
         "TLS client ALPN protocol list is invalid"},
        {[&](C &c) { c.Protocols = bigList.data(), c.ProtocolCount = bigList.size(); }, XERR_RANGE,
         XTLS_ERROR_EXTENSION, "TLS client ALPN protocol list is invalid"},
        // What the policy and this build allow.
        {[&](C &c) { c.Context = noGroups.c; }, XERR_UNSUPPORTED, XTLS_ERROR_KEY_EXCHANGE,
         "TLS client has no enabled key exchange backend"},
        {[&](C &c) { c.Context = unofferable.c; }, XERR_UNSUPPORTED, XTLS_ERROR_NEGOTIATION,
         "TLS client policy has no signature scheme for an enabled version"},
        {[&](C &c) { c.Resume = badSecret.r; }, XERR_VALUE, XTLS_ERROR_CIPHER,
         "TLS client resume cipher or secret is invalid"},
        {[&](C &c) { c.Resume = sha384.r, c.Context = only256.c; }, XERR_UNSUPPORTED, XTLS_ERROR_CIPHER,
         "TLS client resume cipher is disabled by the current policy"},
        // The hello that would go out.
        {[&](C &c) { c.ServerName = {longName.data(), 65530}; }, XERR_RANGE, XTLS_ERROR_EXTENSION,
         "TLS client extension vector is too long"},
        {[&](C &c) { c.Protocols = nearList.data(), c.ProtocolCount = nearList.size(); }, XERR_RANGE,
         XTLS_ERROR_EXTENSION, "TLS client extension vector is too long"},
        {[&](C &c) { c.Context = smallLimit.c; }, XERR_RANGE, XTLS_ERROR_LIMIT,
         "TLS ClientHello exceeds the configured handshake limit"},
    };
    xmemdebugsnapshot before, after;
    // The error is cleared before both snapshots, so memory held by an error cannot tip the
    // comparison of live blocks.
    tuzClearError();
    tuzMemDebugSnapshot(&before);
    for (const Case &k : cases) {
        // Starts over from a valid config each time, so no change carries over into the next case.
        xtlsclientconfig c = clientConfig();
        k.change(c);
        Session s(create(c));
        EXPECT_EQ(s.s, nullptr) << k.message;
        expectError(k.kind, k.code, "create-tls-client", k.message, k.message);
    }
    tuzClearError();
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.LiveCount, before.LiveCount);
    // Nothing kept a reference to a ticket.
    for (xtlsresume *r : {plain.r, withChain.r, expired.r, noAlpn.r, sha384.r})
        EXPECT_EQ(r->Refs, 1);

    // A resume-only client needs neither a verifier nor signature schemes;
    // without the chain check a chainless ticket is offered, with it (and
    // not resume-only) the ticket is dropped for a full handshake.
    xtlsclientconfig c = clientConfig();
    // The policy that was refused above for lack of a signature scheme is accepted here, because a
    // resumption involves no certificate signature to check.
    c.Verifier = nullptr, c.ResumeOnly = true, c.Resume = plain.r, c.Context = unofferable.c;
    Session resumeOnly(create(c));
    ASSERT_NE(resumeOnly.s, nullptr) << errorText();
    EXPECT_TRUE(queuedHello(resumeOnly.s).has(XTLS_EXTENSION_PRE_SHARED_KEY));
    EXPECT_FALSE(queuedHello(resumeOnly.s).has(XTLS_EXTENSION_SIGNATURE_ALGORITHMS));
    c = clientConfig();
    // This verifier asks for the chain check, and the plain ticket carries no chain. Without
    // ResumeOnly that costs the ticket and not the whole creation.
    c.Verifier = Pki::get().verifier(true), c.Resume = plain.r;
    Session dropped(create(c));
    ASSERT_NE(dropped.s, nullptr) << errorText();
    EXPECT_FALSE(queuedHello(dropped.s).has(XTLS_EXTENSION_PRE_SHARED_KEY));
    EXPECT_EQ(plain.r->Refs, 2); // only the resume-only session holds it
    // Same verifier and config as before, but the ticket now has its chain, so the offer stays in.
    c.Resume = withChain.r;
    Session kept(create(c));
    ASSERT_NE(kept.s, nullptr) << errorText();
    EXPECT_TRUE(queuedHello(kept.s).has(XTLS_EXTENSION_PRE_SHARED_KEY));
}

// Allocation failures anywhere in creation leave nothing behind.
TEST_F(TlsClientCreate, AllocationFailuresLeakNothing)
{
    Ticket ticket;
    xtlsclientconfig config = clientConfig();
    config.Resume = ticket.r;
    xmemdebugsnapshot before, after;
    bool created = false;
    // Each round lets the failure strike one allocation later, until creation gets through without
    // meeting it. By then every allocation on the way has failed once. The bound of 64 stops a
    // creation that never succeeds.
    for (uint64_t n = 0; n < 64 && !created; ++n) {
        tuzClearError();
        tuzMemDebugSnapshot(&before);
        // Armed right before the creation, so the count starts with the client's own first
        // allocation.
        tuzMemDebugFailAfter(n);
        xtlssession *s = create(config);
        // Disarmed before anything else runs, so that the failure cannot hit the clean-up or the
        // checks.
        tuzMemDebugFailClear();
        created = s != nullptr;
        if (!created) {
            EXPECT_NE(tuzGetError(), nullptr) << n;
        }
        tuzTlsSessionDestroy(s);
        tuzClearError();
        tuzMemDebugSnapshot(&after);
        EXPECT_EQ(after.LiveCount, before.LiveCount) << n;
        // Holds for the failed rounds and for the last, successful one, because the session has
        // been destroyed by now in both cases.
        EXPECT_EQ(ticket.r->Refs, 1) << n;
    }
    // Fails if 64 rounds were not enough, in which case later allocations would have gone
    // untested.
    EXPECT_TRUE(created);
}

// ---- Offers ----

TEST_F(TlsClientCreate, OffersFollowThePolicy)
{
    // `change` edits the default policy, and the four lists are what must then appear on the wire,
    // in this order. They are written as numbers, so the expectation does not depend on the
    // library's own constants.
    struct Case {
        const char *what;
        std::function<void(xtlspolicy &)> change;
        std::vector<uint16_t> suites, groups, signatures, versions;
    } cases[] = {
        {"default policy: both versions, PKCS#1 with TLS 1.2, no P-521/SHA-512 beside TLS 1.3, no Ed448",
         [](xtlspolicy &) {},
         {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030},
         {0x001D, 0x0017, 0x0018, 0x001E},
         {0x0807, 0x0403, 0x0804, 0x0809, 0x0503, 0x0805, 0x080A, 0x0806, 0x080B, 0x0401, 0x0501, 0x0601},
         {0x0304, 0x0303}},
        {"TLS 1.3 only: no P-521/SHA-512",
         [](xtlspolicy &p) {
             static const xtlsversion v[] = {XTLS_VERSION_1_3};
             static const xtlscipher c[] = {0x1301, 0x1303, 0x1302};
             static const xtlssignature s[] = {0x0807, 0x0403, 0x0603};
             p.Versions = v, p.VersionCount = 1, p.Ciphers = c, p.CipherCount = 3, p.Signatures = s,
             p.SignatureCount = 3;
         },
         {0x1301, 0x1303, 0x1302},
         {0x001D, 0x0017, 0x0018, 0x001E},
         {0x0807, 0x0403},
         {0x0304}},
        {"TLS 1.2 only: PKCS#1 and P-521/SHA-512 too",
         [](xtlspolicy &p) {
             static const xtlsversion v[] = {XTLS_VERSION_1_2};
             static const xtlscipher c[] = {0xC030, 0xC02B};
             // Of these four only 0x0808 is missing from the expected offer. The same 0x0603 that
             // is dropped beside TLS 1.3 stays in here.
             static const xtlssignature s[] = {0x0603, 0x0401, 0x0808, 0x0804};
             p.Versions = v, p.VersionCount = 1, p.Ciphers = c, p.CipherCount = 2, p.Signatures = s,
             p.SignatureCount = 4;
         },
         {0xC030, 0xC02B},
         {0x001D, 0x0017, 0x0018, 0x001E},
         {0x0603, 0x0401, 0x0804},
         {0x0303}},
        {"policy order is kept and the first group takes the share",
         [](xtlspolicy &p) {
             static const xtlscipher c[] = {0x1303, 0xC02B, 0x1302};
             // The reverse of the usual preference: with 0x0018 in front, the key share has to be
             // made for it and not for 0x001D.
             static const uint16_t g[] = {0x0018, 0x001D};
             static const xtlssignature s[] = {0x0807, 0x0603, 0x0401, 0x0808, 0x0804};
             p.Ciphers = c, p.CipherCount = 3, p.Groups = g, p.GroupCount = 2, p.Signatures = s,
             p.SignatureCount = 5;
         },
         {0x1303, 0xC02B, 0x1302},
         {0x0018, 0x001D},
         {0x0807, 0x0401, 0x0804},
         {0x0304, 0x0303}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        xtlscontextconfig cc;
        tuzTlsContextConfigInit(&cc);
        xtlspolicy policy;
        tuzTlsPolicyInit(&policy);
        k.change(policy);
        cc.Policy = &policy;
        xtlscontext *context = tuzTlsContextCreate(&cc);
        ASSERT_NE(context, nullptr) << errorText();
        // Expected groups that this build cannot compute are taken out, since the client does not
        // offer them either. The order of the rest is kept, so groups[0] is the one that gets the
        // key share.
        std::vector<uint16_t> groups;
        for (uint16_t g : k.groups)
            if (tuzTlsGroupAvailable(g))
                groups.push_back(g);
        xtlsclientconfig config = clientConfig();
        config.Context = context;
        Session client(create(config));
        // Given up before the client is examined and before the null check, so a failed creation
        // does not leak the context. The client has to get by on what it holds itself.
        tuzTlsContextRelease(context);
        ASSERT_NE(client.s, nullptr) << errorText();
        Hello h = queuedHello(client.s);
        // Stays at 0x0303 even when TLS 1.3 is offered; the real choice of versions is in
        // supported_versions.
        EXPECT_EQ(h.hello.LegacyVersion, 0x0303);
        EXPECT_EQ(h.hello.Random.Size, 32u);
        EXPECT_EQ(h.hello.SessionId.Size, 32u);
        // One entry, the null method, which is all that TLS 1.3 permits.
        EXPECT_EQ(bytesOf(h.hello.CompressionMethods), Bytes{0});
        EXPECT_EQ(suitesOf(h), k.suites);
        EXPECT_EQ(listOf(h, XTLS_EXTENSION_SUPPORTED_VERSIONS), k.versions);
        EXPECT_EQ(listOf(h, XTLS_EXTENSION_SUPPORTED_GROUPS), groups);
        EXPECT_EQ(listOf(h, XTLS_EXTENSION_SIGNATURE_ALGORITHMS), k.signatures);
        std::vector<xtlskeyshare> shares = sharesOf(h);
        ASSERT_EQ(shares.size(), 1u);
        EXPECT_EQ(shares[0].Group, groups[0]);
        // The share must have the exact public key size of its group, so a key made for another
        // group would be noticed.
        EXPECT_EQ(shares[0].Key.Size, tuzTlsGroupInfo(groups[0])->PublicSize);
        // The TLS 1.2 extensions only with TLS 1.2, and nothing that is never
        // offered.
        std::vector<uint16_t> order{XTLS_EXTENSION_SERVER_NAME, XTLS_EXTENSION_SUPPORTED_VERSIONS};
        // In the expected lists TLS 1.2 comes last whenever it is present, so looking at the final
        // entry is enough.
        if (k.versions.back() == 0x0303) {
            order.push_back(XTLS_EXTENSION_EXTENDED_MASTER_SECRET);
            order.push_back(XTLS_EXTENSION_RENEGOTIATION_INFO);
            EXPECT_TRUE(h.data(XTLS_EXTENSION_EXTENDED_MASTER_SECRET).Size == 0);
            // The single zero is the length of an empty renegotiated_connection field, the form
            // used in a first handshake.
            EXPECT_EQ(bytesOf(h.data(XTLS_EXTENSION_RENEGOTIATION_INFO)), Bytes{0});
        }
        for (uint16_t e : {XTLS_EXTENSION_SUPPORTED_GROUPS, XTLS_EXTENSION_SIGNATURE_ALGORITHMS, XTLS_EXTENSION_KEY_SHARE})
            order.push_back(e);
        // Compares the complete sequence, so an extra, missing, repeated or moved extension fails
        // here.
        EXPECT_EQ(h.order, order);
        // The whole message sits in one plaintext record.
        Bytes wire = pendingOutput(client.s);
        // The five extra bytes are one record header. A second record would add five more.
        EXPECT_EQ(wire.size(), h.message.size() + 5);
        // Record type 22 is handshake, followed by the legacy version 3.3.
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), (Bytes{22, 3, 3}));
        // The state keeps the same offers and the hello for the transcript.
        const ClientState *state = clientState(client.s);
        // The kept copy includes the four header bytes, because the transcript hash runs over
        // whole handshake messages.
        EXPECT_EQ(Bytes(state->Hello, state->Hello + state->HelloSize), h.message);
        EXPECT_EQ(Bytes(state->ClientRandom, state->ClientRandom + 32), bytesOf(h.hello.Random));
        EXPECT_EQ(state->Group, groups[0]);
    }
    // The random and the legacy session id are fresh for every client.
    Session a(create(clientConfig())), b(create(clientConfig()));
    Hello ha = queuedHello(a.s), hb = queuedHello(b.s);
    EXPECT_NE(bytesOf(ha.hello.Random), bytesOf(hb.hello.Random));
    EXPECT_NE(bytesOf(ha.hello.SessionId), bytesOf(hb.hello.SessionId));
    // Guards against one random block being used for both fields. Two independent 32-byte values
    // matching by chance can be ruled out.
    EXPECT_NE(bytesOf(ha.hello.Random), bytesOf(ha.hello.SessionId));
}

TEST_F(TlsClientCreate, ServerNameAndVerifyName)
{
    Ticket dns, ip({.serverName = "127.0.0.1"});
    // An empty verifyName falls back to the server name, or to the ticket's name when that is
    // empty as well. An IP literal, even one in brackets, is left out of the SNI but kept
    // unchanged for verification. 10.0.0.1.example only starts like an address and is sent as a
    // name.
    struct Case {
        const char *serverName, *verifyName;
        xtlsresume *resume;
        const char *sni, *verify; // "" for no SNI
    } cases[] = {
        {"www.example.com", "", nullptr, "www.example.com", "www.example.com"},
        {"www.example.com", "alt.example.com", nullptr, "www.example.com", "alt.example.com"},
        {"127.0.0.1", "", nullptr, "", "127.0.0.1"},
        {"::1", "", nullptr, "", "::1"},
        {"[::1]", "", nullptr, "", "[::1]"},
        {"", "127.0.0.1", nullptr, "", "127.0.0.1"},
        {"10.0.0.1.example", "", nullptr, "10.0.0.1.example", "10.0.0.1.example"},
        // Names from the ticket when none are configured.
        {"", "", dns.r, "www.example.com", "www.example.com"},
        {"", "", ip.r, "", "127.0.0.1"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.serverName) + " / " + k.verifyName);
        xtlsclientconfig config = clientConfig(k.serverName);
        config.VerifyName = chains::sv(k.verifyName);
        config.Resume = k.resume;
        Session client(create(config));
        ASSERT_NE(client.s, nullptr) << errorText();
        Hello h = queuedHello(client.s);
        EXPECT_EQ(sniOf(h), k.sni);
        const ClientState *state = clientState(client.s);
        EXPECT_EQ(std::string(state->VerifyName.Data, state->VerifyName.Size), k.verify);
        // Without SNI the hello starts with supported_versions.
        EXPECT_EQ(h.order.front(), *k.sni ? XTLS_EXTENSION_SERVER_NAME : XTLS_EXTENSION_SUPPORTED_VERSIONS);
    }
}

// ---- Tickets ----

TEST_F(TlsClientCreate, TicketIsOfferedLastWithAgeAndBinder)
{
    // The two suites use different hashes, so the binder is checked with lengths of 32 and 48
    // bytes.
    for (xtlscipher cipher : {XTLS_AES_128_GCM_SHA256, XTLS_AES_256_GCM_SHA384}) {
        SCOPED_TRACE(cipher);
        Ticket ticket({.cipher = cipher});
        xtlsclientconfig config = clientConfig();
        config.Resume = ticket.r;
        Session client(create(config));
        ASSERT_NE(client.s, nullptr) << errorText();
        Hello h = queuedHello(client.s);
        ASSERT_FALSE(h.order.empty());
        // TLS 1.3 demands this place: the binder covers the hello up to the binders, so nothing
        // may follow them.
        EXPECT_EQ(h.order.back(), XTLS_EXTENSION_PRE_SHARED_KEY);
        EXPECT_EQ(h.order[h.order.size() - 2], XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES);
        // A list length of 1 and then mode 1, a PSK together with a Diffie-Hellman exchange. This
        // is why the hello still carries a key share.
        EXPECT_EQ(bytesOf(h.data(XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES)), (Bytes{1, 1}));
        // The ticket's ALPN name is the whole offer when none is configured.
        EXPECT_EQ(protocolsOf(h), std::vector<std::string>{"h2"});
        xtlspsk psk = pskOf(h);
        EXPECT_EQ(textOf(psk.Identity), "ticket-0001");
        // Five seconds old, offset by an age_add that wraps.
        EXPECT_EQ(psk.ObfuscatedAge, (uint32_t)(5000u + 0xFFFFF000u));
        size_t hashSize = secretFor(cipher).size();
        // An ASSERT, because the iterator arithmetic below relies on this size.
        ASSERT_EQ(psk.Binder.Size, hashSize);
        EXPECT_EQ(Bytes(h.message.end() - (long)hashSize, h.message.end()), bytesOf(psk.Binder));
        // Cuts off the binder and the three bytes before it, a two-byte list length and a one-byte
        // binder length. That removes 35 bytes for SHA-256 and 51 for SHA-384 and leaves the part
        // the binder is computed over.
        Bytes prefix(h.message.begin(), h.message.end() - (long)hashSize - 3);
        EXPECT_EQ(bytesOf(psk.Binder),
                  pythonBinder(hashSize == 48 ? "sha384" : "sha256", secretFor(cipher), prefix));
        EXPECT_TRUE(clientState(client.s)->TicketOffered);
    }
}

// Our server takes the ticket offer: it finds the credential, checks the
// binder and answers with a resumed flight.
TEST_F(TlsClientCreate, OurServerAcceptsTheTicketOffer)
{
    Ticket ticket;
    // Static because the lookup below is a lambda without captures, used as a plain callback; it
    // can reach a static local but not an ordinary one.
    static xtlsresume *lookupResult;
    lookupResult = ticket.r;
    // The qualified name is needed: the variable being declared already hides the function of the
    // same name in its own initializer.
    xtlsserverconfig serverConfig = client_harness::serverConfig();
    // The ticket was issued for h2 and the client offers just that name, so the server is set up
    // to speak it too.
    const xstrview protocols[] = {chains::sv("h2")};
    serverConfig.Protocols = protocols, serverConfig.ProtocolCount = 1;
    // Finds the credential by the ticket bytes that arrived. Null means that the ticket is
    // unknown.
    serverConfig.Resume = [](const xtlsserverresumerequest *request, void *) -> xtlsresume * {
        return textOf(request->Ticket) == "ticket-0001" ? lookupResult : nullptr;
    };
    xtlsclientconfig config = clientConfig();
    config.Resume = ticket.r;
    Pair pair(config, serverConfig);
    ASSERT_TRUE(transfer(pair.client, pair.server));
    EXPECT_EQ(tuzTlsServerDrive(pair.server), XTLS_OK) << errorText();
    EXPECT_TRUE(tuzTlsServerResumed(pair.server));
}

// After a HelloRetryRequest from our server the drive's part is played
// here: the second hello keeps random and session id, carries one share of
// the new group, echoes a cookie, and binds the ticket over the retry
// transcript; our server accepts it.
TEST_F(TlsClientCreate, RetryHello)
{
    if (!tuzTlsGroupAvailable(XTLS_GROUP_SECP256R1))
        GTEST_SKIP() << "P-256 is not available";
    Ticket ticket;
    static xtlsresume *lookupResult;
    lookupResult = ticket.r;
    // The server supports P-256 alone, while the client's first share is for X25519. The client
    // does list P-256, so the server has to ask for a retry and cannot simply refuse.
    Context serverP256([](xtlspolicy &p, xtlslimits &) {
        static const uint16_t g[] = {XTLS_GROUP_SECP256R1};
        p.Groups = g, p.GroupCount = 1;
    });
    xtlsserverconfig serverConfig = client_harness::serverConfig();
    serverConfig.Context = serverP256.c;
    const xstrview protocols[] = {chains::sv("h2")};
    serverConfig.Protocols = protocols, serverConfig.ProtocolCount = 1;
    // Returns the ticket for whichever hello asks, because the server looks it up again when the
    // second hello arrives.
    serverConfig.Resume = [](const xtlsserverresumerequest *, void *) { return lookupResult; };
    xtlsclientconfig config = clientConfig();
    config.Resume = ticket.r;
    Pair pair(config, serverConfig);
    Hello first = queuedHello(pair.client);
    ASSERT_EQ(sharesOf(first)[0].Group, XTLS_GROUP_X25519);

    ASSERT_TRUE(transfer(pair.client, pair.server));
    ASSERT_EQ(tuzTlsServerDrive(pair.server), XTLS_OK) << errorText();
    Bytes retry = handshakePayload(pendingOutput(pair.server));
    ASSERT_GT(retry.size(), 4u);
    xtlsserverhello hrr{};
    ASSERT_TRUE(tuzTlsServerHelloParse({retry.data() + 4, retry.size() - 4}, &hrr));
    ASSERT_TRUE(hrr.Retry);
    // The retry request has been copied out and is handled by hand below, so it is removed from
    // the queue and does not mix with the server's next flight.
    tuzTlsSessionSendConsume(pair.server, pendingOutput(pair.server).size());

    ClientState *state = clientState(pair.client);
    // The transcript has to use the hash of the suite that the server picked in its retry request.
    const xtlscipherinfo *suite = tuzTlsCipherInfo(hrr.CipherSuite);
    ASSERT_NE(suite, nullptr);
    // The order of these four steps decides the binder: hash the first hello, replace it with its
    // message_hash form, then add the retry request. Any other order gives a transcript different
    // from the server's, and the ticket would not be accepted.
    ASSERT_TRUE(transcriptInit(&state->Transcript, scheduleHash(suite->Hash)));
    ASSERT_TRUE(transcriptUpdate(&state->Transcript, {state->Hello, state->HelloSize}));
    ASSERT_TRUE(transcriptRetry(&state->Transcript));
    ASSERT_TRUE(transcriptUpdate(&state->Transcript, {retry.data(), retry.size()}));
    // With these three fields the state looks as it does after a processed retry request, and the
    // next hello is built for the group the server wants.
    state->Group = XTLS_GROUP_SECP256R1;
    state->RetryCipher = hrr.CipherSuite;
    state->Retried = true;
    // Removes the first hello from the queue, so that queuedHello sees the second one alone.
    tuzTlsSessionSendConsume(pair.client, pendingOutput(pair.client).size());
    Bytes firstMessage = first.message;

    // A cookie goes back as it came (our server sends none).
    const Bytes cookie{1, 2, 3, 4, 5};
    ASSERT_TRUE(clientHelloBuild(pair.client, state, {cookie.data(), cookie.size()}, true)) << errorText();
    Hello second = queuedHello(pair.client);
    EXPECT_EQ(bytesOf(second.hello.Random), bytesOf(first.hello.Random));
    EXPECT_EQ(bytesOf(second.hello.SessionId), bytesOf(first.hello.SessionId));
    std::vector<xtlskeyshare> shares = sharesOf(second);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].Group, XTLS_GROUP_SECP256R1);
    // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes.
    EXPECT_EQ(shares[0].Key.Size, 65u);
    // The extension data is a two-byte length, here 0 5, and then the cookie bytes.
    EXPECT_EQ(bytesOf(second.data(XTLS_EXTENSION_COOKIE)), (Bytes{0, 5, 1, 2, 3, 4, 5}));
    EXPECT_EQ(second.order.back(), XTLS_EXTENSION_PRE_SHARED_KEY);
    EXPECT_EQ(Bytes(state->Hello, state->Hello + state->HelloSize), second.message);
    // The first hello is kept beside the second one, so building the retry must not overwrite it.
    EXPECT_EQ(Bytes(state->FirstHello, state->FirstHello + state->FirstHelloSize), firstMessage);

    // The binder covers message_hash(first hello), the retry request and
    // the second hello up to its binders.
    Bytes firstHash(32);
    {
        // A separate transcript hashes the first hello here, so the client's running one is not
        // disturbed.
        Transcript t{};
        ASSERT_TRUE(transcriptInit(&t, XCRYPTO_HASH_SHA256));
        ASSERT_TRUE(transcriptUpdate(&t, {firstMessage.data(), firstMessage.size()}));
        ASSERT_TRUE(transcriptDigest(&t, firstHash.data(), 32));
    }
    // The header of the synthetic message_hash message: type 254 and a three-byte length of 32,
    // the size of a SHA-256 digest.
    Bytes transcript{254, 0, 0, 32};
    transcript.insert(transcript.end(), firstHash.begin(), firstHash.end());
    transcript.insert(transcript.end(), retry.begin(), retry.end());
    // Leaves out the 32-byte binder and its three length bytes, as for a first hello.
    transcript.insert(transcript.end(), second.message.begin(), second.message.end() - 32 - 3);
    EXPECT_EQ(bytesOf(pskOf(second).Binder), pythonBinder("sha256", secretFor(XTLS_AES_128_GCM_SHA256), transcript));

    // Our server checks that binder over its own transcript: rebuild the
    // hello without the cookie it never asked for.
    tuzTlsSessionSendConsume(pair.client, pendingOutput(pair.client).size());
    // Builds on the same transcript as before, which still ends with the retry request. The hello
    // without a cookie gets a new binder of its own, and that is the one the server checks.
    ASSERT_TRUE(clientHelloBuild(pair.client, state, {}, true)) << errorText();
    ASSERT_TRUE(transfer(pair.client, pair.server));
    EXPECT_EQ(tuzTlsServerDrive(pair.server), XTLS_OK) << errorText();
    EXPECT_TRUE(tuzTlsServerResumed(pair.server));

    // A retry suite whose hash is not the ticket's drops the offer.
    transcriptWipe(&state->Transcript);
    ASSERT_TRUE(transcriptInit(&state->Transcript, XCRYPTO_HASH_SHA384));
    tuzTlsSessionSendConsume(pair.client, pendingOutput(pair.client).size());
    ASSERT_TRUE(clientHelloBuild(pair.client, state, {}, true)) << errorText();
    EXPECT_FALSE(queuedHello(pair.client).has(XTLS_EXTENSION_PRE_SHARED_KEY));
    // The flag has to follow the hello just built; it was true for the previous one.
    EXPECT_FALSE(state->TicketOffered);

    // A group the key buffers cannot hold is refused.
    state->Group = XTLS_GROUP_FFDHE2048;
    EXPECT_FALSE(clientHelloBuild(pair.client, state, {}, true));
    expectError(XERR_UNSUPPORTED, XTLS_ERROR_KEY_EXCHANGE, "build-client-hello",
                "TLS retry group exceeds the client key-share capacity", "group");
}

// ---- Sizes ----

TEST_F(TlsClientCreate, SizesAtTheirLimits)
{
    // The ticket queue: 64 slots at most.
    xtlsclientconfig config = clientConfig();
    // The largest queue that is accepted; the refusal test shows that 65 is too many.
    config.ResumeLimit = XTLS_CLIENT_RESUME_LIMIT_MAX;
    Session most(create(config));
    ASSERT_NE(most.s, nullptr) << errorText();
    EXPECT_EQ(clientState(most.s)->TicketCapacity, 64u);
    config.ResumeLimit = 0;
    Session none(create(config));
    ASSERT_NE(none.s, nullptr) << errorText();
    // With a limit of zero the client is created without a ticket array, so code using Tickets
    // must allow for null.
    EXPECT_EQ(clientState(none.s)->Tickets, nullptr);

    // The handshake limit: exactly the hello's size passes, one byte less
    // does not.
    size_t helloSize = clientState(most.s)->HelloSize;
    for (size_t limit : {helloSize, helloSize - 1}) {
        Context context([&](xtlspolicy &, xtlslimits &l) { l.HandshakeLimit = limit; });
        config = clientConfig();
        config.Context = context.c;
        Session s(create(config));
        // One comparison covers both rounds: a session must exist exactly when the limit equals
        // the hello's size.
        EXPECT_EQ(s.s != nullptr, limit == helloSize) << limit << " " << errorText();
    }

    // An extension vector of exactly 65535 bytes: ALPN fills what the rest
    // leaves; the hello spans several records and our server reads it.
    size_t rest = queuedHello(most.s).hello.Extensions.Size;
    // The 6 is the four-byte extension header and the two-byte list length. If the rest took 200
    // bytes, the names would have to fill 65329 list bytes, their length bytes included.
    size_t list = 65535 - rest - 6; // ALPN data: 2 + list
    std::vector<std::string> names;
    for (size_t left = list; left;) {
        // A name of n bytes uses n + 1, so 255 uses up 256. With 600 left the names are 255, 255
        // and 87 long. With 257 left a full name would leave one byte, room for just an empty
        // name, which is not allowed; taking 253 instead leaves 3, a name of two bytes.
        size_t n = left > 256 ? 255 : left - 1;
        if (left > 256 && left - 256 < 2)
            n = 253; // never leave a single byte behind
        names.push_back(std::string(n, 'a' + names.size() % 26) + std::to_string(names.size()));
        names.back().resize(n);
        left -= n + 1;
    }
    // The views are collected after `names` is complete, because growing the vector can move the
    // strings and leave earlier views dangling.
    std::vector<xstrview> views;
    for (const std::string &n : names)
        views.push_back({n.data(), n.size()});
    xtlsserverconfig serverConfig = client_harness::serverConfig();
    // The server knows nothing but the last name, so it has to read the list to its very end,
    // across all the records, to agree on a protocol.
    const xstrview last[] = {views.back()};
    serverConfig.Protocols = last, serverConfig.ProtocolCount = 1;
    config = clientConfig();
    config.Protocols = views.data(), config.ProtocolCount = views.size();
    Pair pair(config, serverConfig);
    ASSERT_NE(pair.client, nullptr);
    Hello h = queuedHello(pair.client);
    EXPECT_EQ(h.hello.Extensions.Size, 65535u);
    EXPECT_EQ(protocolsOf(h).size(), names.size());
    // The message is a little over 65536 bytes, four full records of 16384, so it needs at least
    // five records and their 25 header bytes, more than the 20 compared with here.
    EXPECT_GT(pendingOutput(pair.client).size(), h.message.size() + 5 * 4);
    ASSERT_TRUE(transfer(pair.client, pair.server));
    EXPECT_EQ(tuzTlsServerDrive(pair.server), XTLS_OK) << errorText();
    xbytesview chosen{};
    // The server has answered but still waits for the client's part, and the chosen protocol can
    // already be read.
    EXPECT_EQ(tuzTlsSessionState(pair.server), XTLS_STATE_HANDSHAKE);
    EXPECT_TRUE(tuzTlsSessionProtocol(pair.server, &chosen)) << errorText();
    EXPECT_EQ(textOf(chosen), names.back());
    // One name more is refused before anything is allocated.
    std::string extra = "x";
    // Adds two bytes, a length and one letter, to a vector that was exactly full.
    views.push_back({extra.data(), extra.size()});
    config.Protocols = views.data(), config.ProtocolCount = views.size();
    EXPECT_EQ(create(config), nullptr);
    expectError(XERR_RANGE, XTLS_ERROR_EXTENSION, "create-tls-client", "TLS client extension vector is too long",
                "one more");
}

// ---- Release ----

TEST_F(TlsClientCreate, ReleaseDropsEveryReferenceAndWipes)
{
    Ticket ticket;
    xtlsclientconfig config = clientConfig();
    config.Resume = ticket.r;
    // A bare pointer and not a Session, because the destruction itself is what the test observes.
    xtlssession *client = create(config);
    ASSERT_NE(client, nullptr);
    // One reference belongs to the test and one to the client.
    EXPECT_EQ(ticket.r->Refs, 2);
    ClientState *state = clientState(client);
    // A retry hello and secrets as a failed handshake leaves them.
    ASSERT_TRUE(transcriptInit(&state->Transcript, XCRYPTO_HASH_SHA256));
    tuzTlsSessionSendConsume(client, pendingOutput(client).size());
    ASSERT_TRUE(clientHelloBuild(client, state, {}, true)) << errorText();
    ASSERT_NE(state->RetryHello, nullptr);
    // A visible pattern, so the check for zeros at the end proves a wipe and does not just find
    // fields that were never used.
    std::memset(state->HandshakeSecret, 0x77, sizeof state->HandshakeSecret);
    std::memset(state->ResumptionSecret, 0x77, sizeof state->ResumptionSecret);

    // Static because the hook lambda captures nothing. The hook copies the block while it can
    // still be read; after the destroy call the memory is gone. With several calls the last block
    // is the one kept.
    static std::vector<uint8_t> freed;
    sessionFreeHook = [](const void *block, size_t size) {
        freed.assign((const uint8_t *)block, (const uint8_t *)block + size);
    };
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    tuzTlsSessionDestroy(client);
    // The hook is global, and left in place it would go on recording for later tests.
    sessionFreeHook = nullptr;
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(ticket.r->Refs, 1);
    EXPECT_LT(after.LiveCount, before.LiveCount);
    ASSERT_FALSE(freed.empty());
    // The count of zero bytes has to equal the block size, so a single byte left over anywhere in
    // the block fails the test.
    EXPECT_EQ(std::count(freed.begin(), freed.end(), 0), (long)freed.size());
}

// ---- openssl s_server reads the hellos ----

struct Answer {
    std::vector<uint8_t> types; // record types
    xtlsserverhello hello{};
    Bytes body;
};

// Hands the client's records and the s_server options to the script and gets the reply records
// back as hex. It then walks the records and parses the first ServerHello found; with no such
// message `body` stays empty, which the caller checks.
Answer serve(const Bytes &records, const std::string &args)
{
    std::string out = runPeerScript("hello_peers.py", "serve '" + std::string(NUVO_BINARY_DIR) +
                                                         "/tls_client_create' " + hex(records) + " " + args);
    // Strips the line ending, so that the text consists of digit pairs alone.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    Bytes wire = unhex(out);
    Answer a;
    // Steps from record to record: type at offset 0, length at offsets 3 and 4. A length of 00 7A
    // is 122, so the next record starts 127 bytes further on. Fewer than five remaining bytes end
    // the walk.
    for (size_t at = 0; at + 5 <= wire.size();) {
        size_t size = (size_t)wire[at + 3] << 8 | wire[at + 4];
        a.types.push_back(wire[at]);
        // Takes the body from the first matching handshake record that arrived complete. The
        // bounds check keeps a cut-off last record from being read past its end; its type is still
        // listed.
        if (wire[at] == 22 && a.body.empty() && at + 5 + size <= wire.size()) {
            Bytes payload(wire.begin() + at + 5, wire.begin() + at + 5 + size);
            // Everything after the four header bytes is taken as the body, which relies on the
            // ServerHello being alone in its record.
            if (payload.size() > 4 && payload[0] == XTLS_HANDSHAKE_SERVER_HELLO)
                a.body.assign(payload.begin() + 4, payload.end());
        }
        at += 5 + size;
    }
    if (!a.body.empty()) {
        EXPECT_TRUE(tuzTlsServerHelloParse({a.body.data(), a.body.size()}, &a.hello)) << errorText();
    }
    return a;
}

TEST_F(TlsClientCreate, OpensslServerAnswersOurHellos)
{
    Ticket ticket;
    const xstrview alpn[] = {chains::sv("h2"), chains::sv("http/1.1")};
    // `args` are the s_server options for the case. In the last one the server insists on P-384,
    // which the client lists in its groups but sends no share for, so a retry request is the
    // expected answer.
    struct Case {
        const char *what;
        std::function<void(xtlsclientconfig &)> change;
        std::string args;
        bool retry;
    } cases[] = {
        {"defaults", [](xtlsclientconfig &) {}, "-tls1_3", false},
        {"IP literal, ALPN", [&](xtlsclientconfig &c) {
             c.ServerName = chains::sv("127.0.0.1"), c.Protocols = alpn, c.ProtocolCount = 2;
         }, "-tls1_3 -alpn http/1.1", false},
        {"an unknown ticket", [&](xtlsclientconfig &c) { c.Resume = ticket.r; }, "-tls1_3", false},
        {"a group only the list offers", [](xtlsclientconfig &) {}, "-tls1_3 -groups P-384", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        xtlsclientconfig config = clientConfig();
        k.change(config);
        Session client(create(config));
        ASSERT_NE(client.s, nullptr) << errorText();
        Hello h = queuedHello(client.s);
        Answer a = serve(pendingOutput(client.s), k.args);
        ASSERT_FALSE(a.types.empty());
        // An alert would have type 21. Testing this first gives a clearer message than the empty
        // body that would follow from it.
        ASSERT_EQ(a.types[0], 22) << "s_server answered with an alert";
        ASSERT_FALSE(a.body.empty());
        EXPECT_EQ(a.hello.Retry, k.retry);
        // A TLS 1.3 server echoes the legacy session id, in a retry request as well as in a normal
        // answer.
        EXPECT_EQ(bytesOf(a.hello.SessionId), bytesOf(h.hello.SessionId));
        EXPECT_NE(std::find(suitesOf(h).begin(), suitesOf(h).end(), a.hello.CipherSuite), suitesOf(h).end());
        xtlsextension e;
        ASSERT_EQ(tuzTlsExtensionsFind(a.hello.Extensions, XTLS_EXTENSION_KEY_SHARE, &e), XTLS_ITEM_VALUE);
        // The same extension has two layouts: a retry request names just the wanted group, a
        // normal answer carries a full share, so each needs its own parser.
        if (k.retry) {
            uint16_t group = 0;
            ASSERT_TRUE(tuzTlsRetryGroup(e.Data, &group));
            EXPECT_EQ(group, XTLS_GROUP_SECP384R1);
        } else {
            xtlskeyshare share;
            ASSERT_TRUE(tuzTlsServerKeyShare(e.Data, &share));
            EXPECT_EQ(share.Group, XTLS_GROUP_X25519);
            // s_server resumes nothing it does not know.
            EXPECT_EQ(tuzTlsExtensionsFind(a.hello.Extensions, XTLS_EXTENSION_PRE_SHARED_KEY, &e), XTLS_ITEM_DONE);
        }
    }
}

}  // namespace
