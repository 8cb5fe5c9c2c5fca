// TLS 1.2 server sessions driven in memory by the test client: whole
// handshakes for every suite with data both ways, what the ServerHello
// answers (downgrade value, renegotiation_info, server_name, ALPN), the
// hand-built bad inputs of each step with the alert that goes on the wire,
// the send limit holding back the flight and the server Finished, and write
// keys running past 2^24 records without a key update.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tls/session_internal.h"
#include "tuz/peer_util.h"
#include "tuz/tls/hello_fixtures.h"
#include "tuz/tls/tls12_client_fixture.h"

using namespace hello_fixtures;
using tls12_client::Client;

namespace {

// Self-signed identities made by openssl once per program.
struct Identities {
    // The constructor body writes its key and certificate files here, and file() reads them back
    // by name.
    TempDir dir{"tuz_tls12_session"};
    xtlsidentity *p256 = nullptr, *rsa = nullptr, *ed = nullptr;
    xtlsidentity *longChain = nullptr; // the P-256 leaf sent 80 times: a flight above 18437 bytes

    // Order matters: the first make() leaves p256.crt and p256.key on disk, and the long chain is
    // built from those same two files. A failed build is reported with EXPECT, since gtest's
    // ASSERT macros cannot be used in a constructor.
    Identities()
    {
        p256 = make("p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", tuzTlsIdentityP256);
        rsa = make("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", tuzTlsIdentityRsa);
        ed = make("ed", "-algorithm ed25519", tuzTlsIdentityEd25519);
        Bytes cert = file("p256.crt"), key = file("p256.key");
        // All 80 views point at the one cert buffer, so cert has to outlive the build call on the
        // next line.
        std::vector<xbytesview> chain(80, view(cert));
        longChain = tuzTlsIdentityP256(chain.data(), chain.size(), view(key));
        EXPECT_NE(longChain, nullptr);
    }
    ~Identities()
    {
        tuzTlsIdentityRelease(p256);
        tuzTlsIdentityRelease(rsa);
        tuzTlsIdentityRelease(ed);
        tuzTlsIdentityRelease(longChain);
    }
    Bytes file(const std::string &name)
    {
        std::string s = slurp(dir.path / name);
        return Bytes(s.begin(), s.end());
    }
    // Chains three openssl commands with &&, so a failed step stops the rest: a PEM key, the same
    // key as DER, then a self-signed DER certificate valid for two days. build is the library
    // constructor for that kind of key. The caller owns the returned identity.
    xtlsidentity *make(const char *name, const char *genkey,
                       xtlsidentity *(*build)(const xbytesview *, size_t, xbytesview))
    {
        runCommand("cd '" + dir.path.string() + "' && openssl genpkey " + genkey + " -out " + name +
                   ".pem 2>/dev/null && openssl pkey -in " + name + ".pem -outform DER -out " + name +
                   ".key && openssl req -x509 -new -key " + name + ".pem -subj /CN=" + name +
                   " -days 2 -outform DER -out " + name + ".crt 2>/dev/null");
        Bytes cert = file(std::string(name) + ".crt"), key = file(std::string(name) + ".key");
        xbytesview chain = view(cert);
        xtlsidentity *id = build(&chain, 1, view(key));
        EXPECT_NE(id, nullptr) << name;
        return id;
    }
};

// The first call runs openssl and later calls reuse the result. Keeping it behind a pointer leaves
// the identities valid to the end of the program, whatever the order in which static objects are
// destroyed.
Identities &identities()
{
    static Identities *kept = new Identities;
    return *kept;
}

// Narrows the default policy to the given versions. The outer loop walks the policy, so its suite
// order is kept; a version listed twice would add its suites twice. The caller releases the
// returned context.
xtlscontext *makeContext(std::vector<xtlsversion> versions, size_t sendLimit = XTLS_SEND_LIMIT_DEFAULT)
{
    xtlspolicy policy;
    EXPECT_TRUE(tuzTlsPolicyInit(&policy));
    // The default suites, without those of versions left out.
    std::vector<xtlscipher> ciphers;
    for (size_t i = 0; i < policy.CipherCount; ++i)
        for (xtlsversion v : versions)
            if (tuzTlsCipherInfo(policy.Ciphers[i])->Version == v)
                ciphers.push_back(policy.Ciphers[i]);
    // From here the policy points into the two local vectors and the config points at the policy,
    // so none of them may go away or be resized before the create call.
    policy.Ciphers = ciphers.data();
    policy.CipherCount = ciphers.size();
    policy.Versions = versions.data();
    policy.VersionCount = versions.size();
    xtlscontextconfig config;
    EXPECT_TRUE(tuzTlsContextConfigInit(&config));
    config.Policy = &policy;
    config.Limits.SendLimit = sendLimit;
    xtlscontext *context = tuzTlsContextCreate(&config);
    EXPECT_NE(context, nullptr) << tuzErrorMessage(tuzGetError());
    return context;
}

// One server session fed and drained by the test.
struct Server {
    // Owned: made in the constructor and destroyed in the destructor, which is why the helpers
    // take a Server by reference.
    xtlssession *session = nullptr;
    std::vector<xstrview> protocols;

    explicit Server(xtlsidentity *identity, xtlscontext *context = nullptr, std::vector<std::string> alpn = {})
        : names_(std::move(alpn))
    {
        // The views are taken from names_ after it has its final contents, not from the alpn
        // argument. A later change to names_ could move the characters under them, short strings
        // included.
        for (const std::string &n : names_)
            protocols.push_back({n.data(), n.size()});
        xtlsserverconfig config;
        EXPECT_TRUE(tuzTlsServerConfigInit(&config));
        config.Context = context;
        config.Identity = identity;
        config.Protocols = protocols.data();
        config.ProtocolCount = protocols.size();
        session = tuzTlsServerCreate(&config, nullptr);
        EXPECT_NE(session, nullptr) << tuzErrorMessage(tuzGetError());
    }
    ~Server() { tuzTlsSessionDestroy(session); }

    // Queueing the bytes must succeed even for bad input; what the tests judge is the result of
    // driving the session, which is where a refused message shows up.
    xtlsresult feed(const Bytes &bytes)
    {
        EXPECT_EQ(tuzTlsSessionFeed(session, bytes.data(), bytes.size()), XTLS_OK);
        return tuzTlsServerDrive(session);
    }
    // Takes output front span by front span until none is left, as one span need not cover the
    // whole queue. Each span is copied before it is consumed, because its memory belongs to the
    // session.
    Bytes drain()
    {
        Bytes out;
        xnetspan span;
        while (tuzTlsSessionSendFront(session, &span) && span.Size) {
            const uint8_t *p = (const uint8_t *)span.Data;
            out.insert(out.end(), p, p + span.Size);
            EXPECT_TRUE(tuzTlsSessionSendConsume(session, span.Size));
        }
        return out;
    }
    xtlsstate state() const { return tuzTlsSessionState(session); }

private:
    // Holds the characters that protocols points at, for as long as the Server lives.
    std::vector<std::string> names_;
};

// Runs a handshake to READY; false (with failures) when it does not get there.
bool handshake(Server &server, Client &client)
{
    EXPECT_EQ(server.feed(client.hello()), XTLS_OK) << tuzErrorMessage(tuzGetError());
    // The flight has to be read before the next step, since the client's key exchange answers the
    // public key the server sent in it.
    if (!client.readFlight(server.drain()))
        return false;
    // One statement each: the Finished needs the keys the exchange made.
    Bytes second = client.keyExchange();
    second = second + Client::changeCipherSpec();
    second = second + client.finished();
    // All three client messages arrive in one feed, so a single drive has to take the session from
    // the key exchange through the client Finished to its own Finished.
    EXPECT_EQ(server.feed(second), XTLS_OK) << tuzErrorMessage(tuzGetError());
    EXPECT_TRUE(client.readFinished(server.drain()).empty());
    return server.state() == XTLS_STATE_READY;
}

// The plaintext the server's Read gives now.
Bytes readAll(Server &server)
{
    // The buffer is smaller than the largest payload used: 20000 bytes take at least five reads of
    // 4096.
    Bytes out;
    uint8_t buf[4096];
    size_t n = 0;
    while (tuzTlsSessionRead(server.session, buf, sizeof buf, &n) == XTLS_OK && n)
        out.insert(out.end(), buf, buf + n);
    // The read that ends the loop may have left an error behind; dropping it keeps it out of later
    // error checks.
    tuzClearError();
    return out;
}

TEST(Tls12ServerSession, EverySuiteCompletesAndCarriesDataBothWays)
{
    Identities &ids = identities();
    struct Case {
        uint16_t suite;
        xtlsidentity *identity;
        // The group the key exchange must end up using. It is put first in the client's offer and
        // compared with client.group after the handshake.
        uint16_t group;
    } cases[] = {
        {0xC02B, ids.p256, 0x001D}, {0xC02C, ids.p256, 0x0017}, {0xCCA9, ids.ed, 0x0018},
        {0xC02F, ids.rsa, 0x001E},  {0xC030, ids.rsa, 0x001D},  {0xCCA8, ids.rsa, 0x0017},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.suite);
        Server server(c.identity);
        Client client;
        client.suites = {c.suite};
        client.groups = {c.group};
        // Without that curve in the offer the server refuses its own certificate, as the bad-input
        // test below shows. The first row therefore offers 0x001D and 0x0017 and must still
        // exchange keys over 0x001D. The second row already offers 0x0017, so the condition avoids
        // listing it twice.
        if (c.identity == ids.p256 && c.group != 0x0017)
            client.groups.push_back(0x0017); // the curve of the ECDSA certificate
        ASSERT_TRUE(handshake(server, client));
        EXPECT_EQ(tuzTlsSessionVersion(server.session), XTLS_VERSION_1_2);
        EXPECT_EQ(tuzTlsSessionCipher(server.session), c.suite);
        EXPECT_EQ(client.group, c.group);

        // Client to server, in two records.
        Bytes up(20000, 0x61);
        // A TLS record carries at most 16384 plaintext bytes, so 20000 bytes go as 16384 and 3616.
        // Each seal takes the next sequence number, which is why the two calls are separate
        // statements in wire order.
        Bytes wire = client.seal(23, Bytes(up.begin(), up.begin() + 16384));
        wire = wire + client.seal(23, Bytes(up.begin() + 16384, up.end()));
        EXPECT_EQ(server.feed(wire), XTLS_OK) << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(readAll(server), up);

        // Server to client.
        Bytes down(17000, 0x62);
        // 17000 bytes also exceed one record, so the session has to split the write itself. Each
        // open() takes one record off the front of out, and the loop joins the pieces until
        // nothing is left.
        size_t written = 0;
        EXPECT_EQ(tuzTlsSessionWrite(server.session, down.data(), down.size(), &written), XTLS_OK);
        EXPECT_EQ(written, down.size());
        Bytes out = server.drain(), got;
        while (!out.empty()) {
            uint32_t type = 0;
            got = got + client.open(out, &type);
            EXPECT_EQ(type, 23u);
        }
        EXPECT_EQ(got, down);
    }
}

TEST(Tls12ServerSession, ServerHelloAnswersWhatTheClientSignalled)
{
    Identities &ids = identities();
    // The two contexts differ in whether TLS 1.3 is enabled. The client gets TLS 1.2 from both,
    // but just the first makes that a downgrade the server has to signal.
    xtlscontext *both = makeContext({XTLS_VERSION_1_3, XTLS_VERSION_1_2});
    xtlscontext *only12 = makeContext({XTLS_VERSION_1_2});
    struct Case {
        const char *name;
        xtlscontext *context;
        // Appended after the client's usual suites, so the signalling value travels beside real
        // ones and cannot be the sole choice.
        std::vector<uint16_t> extraSuites;
        // The raw extension data, its own length byte included: {0} is an empty value, while
        // nullopt belongs to the rows where the client sends no such extension.
        std::optional<Bytes> renegotiation;
        std::string serverName;
        std::vector<std::string> protocols;
        bool downgrade;
        // The expected extension block, compared byte for byte, so the order of the answers counts
        // as well as their contents. The signalling suite and an empty renegotiation_info must
        // produce the same 0xFF01 answer.
        Bytes extensions;
    } cases[] = {
        {"TLS 1.3 server", both, {}, std::nullopt, "", {}, true, ext(23, {})},
        {"TLS 1.2 only", only12, {}, std::nullopt, "", {}, false, ext(23, {})},
        {"signalling suite", only12, {0x00FF}, std::nullopt, "", {}, false, ext(23, {}) + ext(0xFF01, {0})},
        {"renegotiation_info", both, {}, Bytes{0}, "", {}, true, ext(23, {}) + ext(0xFF01, {0})},
        {"name and protocol", only12, {}, std::nullopt, "host.test", {"x", "h2"}, false,
         ext(23, {}) + ext(0, {}) + ext(16, alpn({"h2"}))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server has protocols configured in every row, yet an ALPN answer is expected just in
        // the row where the client offers some. There the offer {"x", "h2"} meets {"h2",
        // "http/1.1"} and gives h2.
        Server server(ids.p256, c.context, {"h2", "http/1.1"});
        Client client;
        client.suites.insert(client.suites.end(), c.extraSuites.begin(), c.extraSuites.end());
        client.renegotiation = c.renegotiation;
        client.serverName = c.serverName;
        client.protocols = c.protocols;
        ASSERT_TRUE(handshake(server, client));
        // The downgrade value sits in the last 8 of the 32 random bytes, hence offset 24.
        // Comparing the match with the flag also fails a row that expects no signal but gets one.
        EXPECT_EQ(toHex(client.serverRandom.data() + 24, 8) == "444f574e47524401", c.downgrade);
        EXPECT_EQ(client.serverHelloExtensions, c.extensions);
        // Starts as an empty view, and the call's result is not looked at: a row without ALPN
        // passes when the view still holds no bytes.
        xbytesview protocol{};
        tuzTlsSessionProtocol(server.session, &protocol);
        Bytes wantProtocol;
        if (!c.protocols.empty())
            wantProtocol = {'h', '2'};
        EXPECT_EQ(bytesOf(protocol), wantProtocol);
        xstrview name{};
        EXPECT_EQ(tuzTlsServerName(server.session, &name), !c.serverName.empty());
        // Without a server name the view may hold a null pointer, which must not be handed to
        // std::string.
        EXPECT_EQ(std::string(name.Data ? name.Data : "", name.Size), c.serverName);
    }
    tuzTlsContextRelease(both);
    tuzTlsContextRelease(only12);
}

// The alert a failed session put on the wire: the last record of its
// output, plaintext before the server's write key and protected after.
int alertOf(const Bytes &wire, Client *client)
{
    // last equal to the wire size means that no record was found, so empty output gives -1 below.
    size_t at = 0, last = wire.size();
    while (at < wire.size()) {
        xtlsrecord r;
        // Bytes that do not form a whole record make the answer -1, so a test cannot pass on
        // output with a damaged tail.
        if (tuzTlsRecordParse({wire.data() + at, wire.size() - at}, &r, nullptr) != XTLS_OK)
            return -1;
        last = at;
        at += r.EncodedSize;
    }
    if (last >= wire.size())
        return -1;
    Bytes record(wire.begin() + (long)last, wire.end());
    // A plaintext alert is 5 header bytes plus 2: the level at index 5 and the description at
    // index 6. Level 2 is fatal; a warning gives -1 and so never counts as the alert of a failure.
    if (record[0] == 21 && record.size() == 7)
        return record[5] == 2 ? record[6] : -1;
    // Passing no client therefore also asserts that the alert went out in plaintext, because a
    // protected one gives -1.
    if (!client || record[0] != 21) // TLS 1.2 keeps the outer type
        return -1;
    // Just the last record is opened. The client must already have read the protected records
    // before it, or its sequence number would not match the server's.
    uint32_t type = 0;
    Bytes plain = client->open(record, &type);
    return type == 21 && plain.size() == 2 && plain[0] == 2 ? plain[1] : -1;
}

TEST(Tls12ServerSession, BadInputFailsWithTheAlertOfItsStep)
{
    Identities &ids = identities();
    // How far an honest handshake is carried before the bad input of the row goes in. kHello rows
    // spoil the ClientHello itself, and kAfter rows complete the handshake first.
    enum Stage { kHello, kKeyExchange, kChange, kFinished, kAfter };
    struct Case {
        const char *name;
        Stage stage;
        // Null where the row fixes just the alert: an error must still be set, but its text is
        // left open.
        const char *message;
        int alert;
    } cases[] = {
        // Refused, not malformed: scanners' probes without it read
        // handshake_failure as "TLS 1.2 not offered".
        {"no extended_master_secret", kHello, "TLS 1.2 requires the extended_master_secret extension", 40},
        {"renegotiated connection", kHello, "TLS initial renegotiation_info is not empty", 50},
        {"no common group", kHello, "TLS client and server have no common TLS 1.2 key exchange group", 40},
        {"certificate curve not offered", kHello, "TLS 1.2 client does not accept the curve of the server certificate",
         40},
        {"point of the wrong size", kKeyExchange, nullptr, 40},
        {"point off the curve", kKeyExchange, nullptr, 40},
        {"ChangeCipherSpec before ClientKeyExchange", kKeyExchange,
         "TLS 1.2 ChangeCipherSpec is malformed or out of order", 10},
        {"ChangeCipherSpec of 2", kChange, "TLS 1.2 ChangeCipherSpec is malformed or out of order", 10},
        {"Finished instead of ChangeCipherSpec", kChange, nullptr, 10},
        {"flipped Finished", kFinished, "TLS 1.2 client Finished verification failed", 51},
        {"HelloRequest after the handshake", kAfter, "TLS 1.2 server received a handshake message after the handshake",
         10},
        {"KeyUpdate after the handshake", kAfter, "TLS 1.2 server received a handshake message after the handshake",
         10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The branches below pick the bad input by comparing this name, so a row must be renamed
        // in both places. Otherwise the client stays honest or the row falls into the last
        // alternative of its stage.
        std::string name = c.name;
        Server server(ids.p256);
        Client client;
        if (name == "no extended_master_secret")
            client.extendedMasterSecret = false;
        // Twelve bytes behind a length byte, where a first handshake must carry an empty value:
        // this is what a client sends when it believes it is renegotiating.
        if (name == "renegotiated connection")
            client.renegotiation = vec8(fill(12, 0xAB));
        if (name == "no common group")
            client.groups = {0x0019, 0x0100};
        // Leaves out 0x0017, the certificate's curve. The remaining groups would do for the key
        // exchange, so the refusal has to come from the certificate check and not from the group
        // choice.
        if (name == "certificate curve not offered")
            client.groups = {0x001D, 0x0018};
        // For the kHello rows this is already the failing input, and its result and output go
        // straight to the checks at the end of the loop.
        xtlsresult result = server.feed(client.hello());
        Bytes out = server.drain();
        if (c.stage != kHello) {
            ASSERT_EQ(result, XTLS_OK) << tuzErrorMessage(tuzGetError());
            ASSERT_TRUE(client.readFlight(out));
            Bytes bad;
            if (c.stage == kKeyExchange) {
                Bytes point = client.serverPublic; // an X25519 key: 32 bytes
                if (name == "point of the wrong size")
                    bad = client.keyExchange(Bytes(point.begin(), point.end() - 1));
                else if (name == "point off the curve")
                    bad = client.keyExchange(fill(32, 0)); // the all-zero X25519 point
                else
                    bad = Client::changeCipherSpec();
            } else {
                // Runs first in all later stages: finished() needs the keys that this call
                // derives.
                Bytes ready = client.keyExchange();
                if (c.stage == kChange) {
                    // The first alternative is a ChangeCipherSpec whose single byte is 2. The
                    // other is a well-formed Finished of 12 zero bytes in a plaintext handshake
                    // record, arriving where the ChangeCipherSpec is due.
                    bad = ready + (name == "ChangeCipherSpec of 2" ? Client::changeCipherSpec(2)
                                                                    : tls12_client::record(22, tls12_client::message(
                                                                                                  20, fill(12, 0))));
                } else if (c.stage == kFinished) {
                    Bytes flipped = client.finished(true);
                    bad = ready + Client::changeCipherSpec() + flipped;
                } else {
                    Bytes finished = client.finished();
                    // The honest handshake is completed and the server's Finished read, so both
                    // sides hold working keys and matching sequence numbers when the stray message
                    // is sealed.
                    ASSERT_EQ(server.feed(ready + Client::changeCipherSpec() + finished), XTLS_OK);
                    ASSERT_TRUE(client.readFinished(server.drain()).empty());
                    ASSERT_EQ(server.state(), XTLS_STATE_READY);
                    // The first letter separates the two rows of this stage: H for the empty
                    // HelloRequest of type 0, K for the KeyUpdate of type 24 with one body byte.
                    Bytes message = name[0] == 'H' ? tls12_client::message(0, {}) : tls12_client::message(24, {0});
                    bad = client.seal(22, message);
                }
            }
            result = server.feed(bad);
            out = server.drain();
        }
        EXPECT_EQ(result, XTLS_ERROR);
        EXPECT_EQ(server.state(), XTLS_STATE_FAILED);
        // Message and code are checked before the error is cleared; clearing it keeps one row's
        // error from satisfying the next.
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        if (c.message) {
            EXPECT_STREQ(tuzErrorMessage(e), c.message);
        }
        tuzClearError();
        // Up to and including the flipped Finished, the server has not switched to its write key,
        // so those alerts must be plaintext. The client is passed just for the stage after the
        // handshake, where the alert has to be protected.
        EXPECT_EQ(alertOf(out, c.stage == kAfter ? &client : nullptr), c.alert);
    }
}

TEST(Tls12ServerSession, RenegotiationIsDeclinedWithAWarningAndTheConnectionGoesOn)
{
    Identities &ids = identities();
    Server server(ids.p256);
    Client client;
    ASSERT_TRUE(handshake(server, client));
    // A renegotiating ClientHello split over two records, then data.
    Bytes hello = client.helloMessage();
    // With the message cut in the middle, neither record holds a whole ClientHello, so the server
    // has to join the fragments before it can decline.
    size_t half = hello.size() / 2;
    // One statement each: the sequence numbers follow the order.
    Bytes wire = client.seal(22, Bytes(hello.begin(), hello.begin() + (long)half));
    wire = wire + client.seal(22, Bytes(hello.begin() + (long)half, hello.end()));
    wire = wire + client.seal(23, {'o', 'k'});
    ASSERT_EQ(server.feed(wire), XTLS_OK) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(server.state(), XTLS_STATE_READY);
    Bytes out = server.drain();
    uint32_t type = 0;
    Bytes alert = client.open(out, &type);
    EXPECT_EQ(type, 21u);
    // Level 1 is a warning, unlike the fatal 2 that alertOf() looks for. With the output empty
    // afterwards, the two handshake records have drawn a single alert.
    EXPECT_EQ(alert, (Bytes{1, XTLS_ALERT_NO_RENEGOTIATION}));
    EXPECT_TRUE(out.empty());
    // The data record sealed after the declined hello must still be delivered, so the refusal may
    // not drop what follows in the same feed.
    EXPECT_EQ(readAll(server), (Bytes{'o', 'k'}));
    size_t written = 0;
    // Writing after the alert shows that the alert used up one sequence number on both sides and
    // left the write key usable.
    ASSERT_EQ(tuzTlsSessionWrite(server.session, "on", 2, &written), XTLS_OK);
    out = server.drain();
    EXPECT_EQ(client.open(out, &type), (Bytes{'o', 'n'}));
    EXPECT_EQ(type, 23u);
}

TEST(Tls12ServerSession, SendLimitHoldsBackTheFlightAndTheFinished)
{
    Identities &ids = identities();
    Client probe;
    Server sizing(ids.longChain);
    ASSERT_EQ(sizing.feed(probe.hello()), XTLS_OK);
    // Measures the flight under the default limit, since its size depends on the certificate
    // openssl made. The check that follows guarantees that the fixed limit of 20000 in the first
    // block is too small.
    size_t flight = sizing.drain().size();
    ASSERT_GT(flight, 20000u);
    // A limit below the flight fails the handshake instead of waiting.
    {
        xtlscontext *context = makeContext({XTLS_VERSION_1_2}, 20000);
        Server server(ids.longChain, context);
        Client client;
        EXPECT_EQ(server.feed(client.hello()), XTLS_ERROR);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(tuzErrorMessage(e), "TLS send limit cannot hold the mandatory TLS 1.2 server flight");
        tuzClearError();
        // The alert must get out although the flight did not fit, and in plaintext, as no client
        // is passed.
        EXPECT_EQ(alertOf(server.drain(), nullptr), 80);
        tuzTlsContextRelease(context);
    }
    // With the flight still queued there is no room for the server's
    // ChangeCipherSpec and Finished: the client Finished waits until the
    // transport drained.
    {
        // The spare 20 bytes absorb small differences in signature length. They cannot hold the
        // server's answer: a ChangeCipherSpec record takes 6 bytes and a protected Finished at
        // least 37 (5 header, 4 message header, 12 verify data, 16 tag).
        xtlscontext *context = makeContext({XTLS_VERSION_1_2}, flight + 20);
        Server server(ids.longChain, context);
        Client client;
        ASSERT_EQ(server.feed(client.hello()), XTLS_OK);
        // ECDSA signatures vary by a byte or two: this flight's own size.
        size_t size = tuzTlsSessionSendSize(server.session);
        Bytes queued(size);
        // Peeking copies the flight without consuming it, so the client can go on while the
        // server's queue stays full.
        ASSERT_EQ(tuzNetBufPeek(tuz::tls::sessionGetSend(server.session), 0, queued.data(), size), size);
        ASSERT_TRUE(client.readFlight(queued));
        Bytes rest = client.keyExchange();
        rest = rest + Client::changeCipherSpec();
        rest = rest + client.finished();
        // Lack of room is not an error: the feed succeeds, the session stays in the handshake and
        // asks for output to be drained. The unchanged queue size shows that no ChangeCipherSpec
        // was queued alone.
        EXPECT_EQ(server.feed(rest), XTLS_OK);
        EXPECT_EQ(server.state(), XTLS_STATE_HANDSHAKE);
        EXPECT_TRUE(tuzTlsSessionWait(server.session) & XTLS_WAIT_OUTPUT);
        EXPECT_EQ(tuzTlsSessionSendSize(server.session), size);
        ASSERT_TRUE(tuzTlsSessionSendConsume(server.session, size));
        // No new input is given here. The session has kept the client Finished, and driving it
        // again after the queue was emptied is enough to finish the handshake.
        EXPECT_EQ(tuzTlsServerDrive(server.session), XTLS_OK);
        EXPECT_EQ(server.state(), XTLS_STATE_READY);
        EXPECT_TRUE(client.readFinished(server.drain()).empty());
        tuzTlsContextRelease(context);
    }
}

// TLS 1.2 has no key update: an AES-GCM key is bounded by its 64-bit
// sequence, so crossing 2^24 records changes nothing in either direction.
TEST(Tls12ServerSession, AesGcmKeysRunPastTwoToThe24Records)
{
    Identities &ids = identities();
    Server server(ids.p256);
    Client client;
    client.suites = {0xC02B};
    ASSERT_TRUE(handshake(server, client));
    const uint64_t edge = (uint64_t)1 << 24;
    // Both ends are moved together because the sequence number is part of what a record is
    // authenticated with; a difference of one would make open() fail. Setting it directly saves
    // sending some 16 million records.
    server.session->WriteKey.Sequence = edge - 2;
    client.readKey.Sequence = edge - 2;
    // The four records use the numbers edge-2, edge-1, edge and edge+1, so two lie on each side of
    // the boundary and the counter ends at edge+2.
    for (int i = 0; i < 4; ++i) {
        Bytes data(100, uint8_t('0' + i));
        size_t written = 0;
        ASSERT_EQ(tuzTlsSessionWrite(server.session, data.data(), data.size(), &written), XTLS_OK);
        Bytes out = server.drain();
        uint32_t type = 0;
        EXPECT_EQ(client.open(out, &type), data) << i;
        EXPECT_EQ(type, 23u) << "no KeyUpdate in TLS 1.2";
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(server.session->WriteKey.Sequence, edge + 2);

    // The same crossing for the other direction, with three records at edge-1, edge and edge+1.
    // They are fed together, so the boundary falls inside one drive.
    server.session->ReadKey.Sequence = edge - 1;
    client.writeKey.Sequence = edge - 1;
    Bytes wire;
    for (int i = 0; i < 3; ++i)
        wire = wire + client.seal(23, Bytes(50, uint8_t('a' + i)));
    EXPECT_EQ(server.feed(wire), XTLS_OK);
    EXPECT_EQ(readAll(server), Bytes(50, 'a') + Bytes(50, 'b') + Bytes(50, 'c'));
    EXPECT_EQ(server.state(), XTLS_STATE_READY);
}

} // namespace
