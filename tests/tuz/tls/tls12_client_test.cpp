// The TLS 1.2 client in memory: whole handshakes against our own TLS 1.2
// server for each suite and group, the flight waiting for a full send queue
// and refused by a send limit too small for it, and a hand-built server
// whose messages a test can replace: ServerHellos the client must refuse
// before any key exists, a ServerKeyExchange for a group never offered or
// with a broken signature, a change of cipher out of order or with payload
// 2, a wrong or unauthenticated server Finished, a CertificateRequest answered
// with the empty Certificate, and a HelloRequest after the handshake.
// Every refusal checks its message, the alert on the wire and that no key
// material is left.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tls/certificate_internal.h"
#include "tls/client_internal.h"
#include "tls/session_internal.h"
#include "tls/tls12_internal.h"
#include "tls/tls12_server_internal.h"
#include "tuz/tls/client_pki.h"
#include "tuz/tls/hello_fixtures.h"

using namespace hello_fixtures;
using namespace tuz::tls;
using client_pki::pki;

namespace {

// Runs the library's TLS 1.2 client without sockets by copying bytes between session queues by
// hand. On one route pump() feeds and drives a client and a server session in turn until both are
// quiet. On the other, Hand plays the server: it encodes messages, keeps its own transcript and
// record keys, and reads the client's answers back in feed(). Order matters there: start() hashes
// the ClientHello, flight() adds the messages in wire order and derives the keys, and finish()
// needs those keys. Both routes take their client from newClient(), and the tests look straight
// into ClientState and swap the session's Limits pointer.
std::string errorMessage()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "(no error)";
}

// Plaintext record framing: type, version 0x0303, a 16-bit length and the payload. record(20, {2})
// gives the bytes 20, 3, 3, 0, 1, 2.
Bytes record(uint8_t type, const Bytes &payload) { return u8(type) + u16(0x0303) + vec16(payload); }
// Handshake framing with a 24-bit length. message(0, {}) is four zero bytes, a whole HelloRequest;
// several messages may be joined and put into one record.
Bytes message(uint8_t type, const Bytes &body) { return u8(type) + u24(body.size()) + body; }

// A policy of `versions` (the default suites of those versions) and
// `groups` (empty: the default ones), with `sendLimit`.
xtlscontext *contextFor(std::vector<xtlsversion> versions, std::vector<uint16_t> groups = {},
                        size_t sendLimit = XTLS_SEND_LIMIT_DEFAULT)
{
    xtlspolicy policy;
    EXPECT_TRUE(tuzTlsPolicyInit(&policy));
    std::vector<xtlscipher> ciphers;
    // Walking the default list on the outside keeps its preference order, whatever order
    // `versions` has.
    for (size_t i = 0; i < policy.CipherCount; ++i)
        for (xtlsversion v : versions)
            if (tuzTlsCipherInfo(policy.Ciphers[i])->Version == v)
                ciphers.push_back(policy.Ciphers[i]);
    // The policy holds bare pointers into `ciphers`, `versions` and `groups`, so none of them may
    // be resized from here on. All three are gone once the function has returned.
    policy.Ciphers = ciphers.data();
    policy.CipherCount = ciphers.size();
    policy.Versions = versions.data();
    policy.VersionCount = versions.size();
    if (!groups.empty()) {
        policy.Groups = groups.data();
        policy.GroupCount = groups.size();
    }
    xtlscontextconfig config;
    EXPECT_TRUE(tuzTlsContextConfigInit(&config));
    config.Policy = &policy;
    config.Limits.SendLimit = sendLimit;
    // The caller owns the result; the tests hand it to a Context, which releases it at the end of
    // the scope.
    xtlscontext *context = tuzTlsContextCreate(&config);
    EXPECT_NE(context, nullptr) << errorMessage();
    return context;
}

// Gives its context back on scope exit. It may hold null, which the tests use for a client on the
// default settings. Locals die in reverse order, so a Hand declared after its Context destroys its
// session first.
struct Context {
    xtlscontext *c;
    explicit Context(xtlscontext *context) : c(context) {}
    ~Context() { tuzTlsContextRelease(c); }
};

// A client for the shared test PKI; a null `context` yields one that offers both TLS 1.3 and TLS
// 1.2. The caller destroys the session. `serverName` goes through strlen, so it must be a
// terminated string and not null.
xtlssession *newClient(const xtlscontext *context, const char *serverName = "server.test",
                       std::vector<xstrview> protocols = {})
{
    xtlsclientconfig config;
    tuzTlsClientConfigInit(&config);
    config.ServerName = {serverName, std::strlen(serverName)};
    // The name checked against the certificate stays fixed while `serverName` varies, so a test
    // can change what is sent without upsetting certificate verification.
    config.VerifyName = {"server.test", 11};
    config.Verifier = pki().verifier;
    config.Context = context;
    config.Protocols = protocols.data();
    config.ProtocolCount = protocols.size();
    // The ClientHello is already queued when this returns: Hand and the full-queue test both read
    // it before any call to tuzTlsClientDrive.
    xtlssession *s = tuzTlsClientCreate(&config, nullptr);
    EXPECT_NE(s, nullptr) << errorMessage();
    return s;
}

// Empties the send queue and returns its bytes in order. Each span is copied before it is
// consumed, because it points into the session's own queue. An empty span ends the loop as well as
// a false return, so it cannot spin without progress.
Bytes takeOutput(xtlssession *session)
{
    Bytes out;
    xnetspan span;
    while (tuzTlsSessionSendFront(session, &span) && span.Size) {
        out.insert(out.end(), span.Data, span.Data + span.Size);
        tuzTlsSessionSendConsume(session, span.Size);
    }
    return out;
}

// Queued output left in place.
Bytes peekOutput(const xtlssession *session)
{
    xnetspan spans[16];
    size_t count = tuzTlsSessionSendSpans(session, spans, 16);
    Bytes out;
    // The second bound keeps the loop inside the array if the returned count exceeds 16. The
    // result covers at most sixteen spans, enough for the single hello it is used on.
    for (size_t i = 0; i < count && i < 16; ++i)
        out.insert(out.end(), spans[i].Data, spans[i].Data + spans[i].Size);
    return out;
}

// Tells whether a secret's buffer has been wiped. A length of 0 counts as zero, so callers pass
// the size of the whole array.
bool zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// ---- Against our own TLS 1.2 server ----

// Moves every queued byte each way and drives both until nothing moves.
bool pump(xtlssession *client, xtlssession *server)
{
    // The bound turns a handshake that keeps moving without settling into a plain false instead of
    // a hanging test.
    for (int round = 0; round < 1000; ++round) {
        // The client goes first, as its hello is waiting. Within a round the server sees these
        // bytes before its own answer is collected, so one round carries a flight each way.
        Bytes toServer = takeOutput(client), toClient;
        if (!toServer.empty() && tuzTlsSessionFeed(server, toServer.data(), toServer.size()) != XTLS_OK)
            return false;
        xtlsresult s = tuzTlsServerDrive(server);
        toClient = takeOutput(server);
        if (!toClient.empty() && tuzTlsSessionFeed(client, toClient.data(), toClient.size()) != XTLS_OK)
            return false;
        // What the client queues here is picked up at the top of the next round.
        xtlsresult c = tuzTlsClientDrive(client);
        // Checked only after both sides were driven. A failing client's alert therefore stays in
        // its queue and does not reach the server.
        if (s == XTLS_ERROR || c == XTLS_ERROR)
            return false;
        // Two empty transfers are not enough to stop: a drive that returned XTLS_OK made progress
        // and may have queued output that no round has collected yet. Both must also report
        // something other than XTLS_OK.
        if (toServer.empty() && toClient.empty() && s != XTLS_OK && c != XTLS_OK)
            return true;
    }
    return false;
}

// `key` names an identity of the shared test PKI, such as "p256" or "rsa". The caller destroys the
// session.
xtlssession *newServer(const xtlscontext *context, const char *key)
{
    xtlsserverconfig config;
    tuzTlsServerConfigInit(&config);
    config.Context = context;
    config.Identity = pki().identity(key);
    xtlssession *s = tuzTlsServerCreate(&config, nullptr);
    EXPECT_NE(s, nullptr) << errorMessage();
    return s;
}

TEST(Tls12Client, HandshakesWithOurServerForEachSuiteAndGroup)
{
    // The identity must suit the suite's signature family. An Ed25519 key goes with an ECDSA suite
    // in TLS 1.2, and the "pss" identity goes with an RSA suite.
    struct Run {
        xtlscipher cipher;
        uint16_t group;
        const char *key;
    } runs[] = {
        {XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256, XTLS_GROUP_X25519, "p256"},
        {XTLS_ECDHE_ECDSA_AES_256_GCM_SHA384, XTLS_GROUP_SECP384R1, "p384"},
        {XTLS_ECDHE_ECDSA_CHACHA20_POLY1305_SHA256, XTLS_GROUP_X448, "ed25519"},
        {XTLS_ECDHE_RSA_AES_128_GCM_SHA256, XTLS_GROUP_SECP256R1, "rsa"},
        {XTLS_ECDHE_RSA_AES_256_GCM_SHA384, XTLS_GROUP_X25519, "pss"},
        {XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256, XTLS_GROUP_X25519, "rsa"},
    };
    for (const Run &r : runs) {
        SCOPED_TRACE(tuzTlsCipherInfo(r.cipher)->Cipher);
        // The server decides: only this suite and group.
        xtlspolicy policy;
        ASSERT_TRUE(tuzTlsPolicyInit(&policy));
        xtlsversion v12 = XTLS_VERSION_1_2;
        // The policy borrows `v12` and the fields of `r`, all of which outlive the context
        // creation below.
        policy.Versions = &v12, policy.VersionCount = 1;
        policy.Ciphers = &r.cipher, policy.CipherCount = 1;
        policy.Groups = &r.group, policy.GroupCount = 1;
        xtlscontextconfig cc;
        ASSERT_TRUE(tuzTlsContextConfigInit(&cc));
        cc.Policy = &policy;
        Context serverContext(tuzTlsContextCreate(&cc));
        ASSERT_NE(serverContext.c, nullptr) << errorMessage();
        // The client runs on the default settings and offers far more than one choice, so the
        // suite and group checked below can only come from the server's narrow policy.
        xtlssession *client = newClient(nullptr), *server = newServer(serverContext.c, r.key);
        ASSERT_TRUE(pump(client, server)) << errorMessage();
        ASSERT_EQ(tuzTlsSessionState(client), XTLS_STATE_READY) << errorMessage();
        EXPECT_EQ(tuzTlsSessionVersion(client), XTLS_VERSION_1_2);
        EXPECT_EQ(tuzTlsSessionCipher(client), r.cipher);
        size_t written = 0;
        // Both sides write before the next pump, so a single call carries application data in both
        // directions.
        ASSERT_EQ(tuzTlsSessionWrite(client, "ping", 4, &written), XTLS_OK);
        ASSERT_EQ(tuzTlsSessionWrite(server, "pong", 4, &written), XTLS_OK);
        ASSERT_TRUE(pump(client, server)) << errorMessage();
        char buffer[8];
        size_t got = 0;
        ASSERT_EQ(tuzTlsSessionRead(server, buffer, sizeof buffer, &got), XTLS_OK);
        EXPECT_EQ(std::string(buffer, got), "ping");
        ASSERT_EQ(tuzTlsSessionRead(client, buffer, sizeof buffer, &got), XTLS_OK);
        EXPECT_EQ(std::string(buffer, got), "pong");
        // Nothing of the key exchange outlives the handshake.
        const ClientState *state = clientState(client);
        EXPECT_TRUE(zero(state->Tls12MasterSecret, sizeof state->Tls12MasterSecret));
        EXPECT_TRUE(zero(state->SharedSecret, sizeof state->SharedSecret));
        EXPECT_EQ(state->PrivateKeySize, 0u);
        EXPECT_FALSE(state->PendingReadKey.Ready);
        // The group number is no secret. It stays readable after the secrets are wiped, and here
        // it proves which key exchange took place.
        EXPECT_EQ(state->Group, r.group);
        tuzTlsSessionDestroy(client);
        tuzTlsSessionDestroy(server);
    }
}

TEST(Tls12Client, FlightWaitsForAFullQueue)
{
    Context only12(contextFor({XTLS_VERSION_1_2}));
    {
        SCOPED_TRACE("the ClientHello still queued: the flight waits, then goes");
        xtlssession *client = newClient(nullptr), *server = newServer(only12.c, "p256");
        // Room for the hello and less than the flight beside it (an x25519
        // flight takes 42 + 8 + 16 + 27 bytes).
        const xtlslimits *kept = client->Limits;
        // The session reads its limits through a pointer, so a changed local copy takes effect at
        // once. The original pointer is put back before the session is destroyed.
        xtlslimits limits = *kept;
        // With the hello still queued only 60 bytes are free, too few for a flight of 93. Once the
        // hello has left, the whole limit is free, and a hello plus 60 is well over 93.
        limits.SendLimit = peekOutput(client).size() + 60;
        client->Limits = &limits;
        Bytes queued = peekOutput(client);
        // The server gets a copy while the original stays in the client's queue. This lets the
        // server answer although the client's transport has, as far as the client knows, taken
        // nothing.
        ASSERT_EQ(tuzTlsSessionFeed(server, queued.data(), queued.size()), XTLS_OK);
        ASSERT_EQ(tuzTlsServerDrive(server), XTLS_OK);
        Bytes flight = takeOutput(server);
        ASSERT_EQ(tuzTlsSessionFeed(client, flight.data(), flight.size()), XTLS_OK);
        xtlsresult r = tuzTlsClientDrive(client);
        // The exact result is left open; what counts is that a full queue is no error. The step
        // and the wait reason below say where the client stopped.
        EXPECT_NE(r, XTLS_ERROR) << errorMessage();
        EXPECT_EQ(clientState(client)->Step, (uint32_t)kClientExpectServerHelloDone);
        EXPECT_EQ(tuzTlsSessionWait(client), (uint32_t)XTLS_WAIT_OUTPUT);
        // The bytes are dropped on purpose. The server has already had its copy, and feeding the
        // hello twice would break its handshake.
        takeOutput(client); // the transport took the hello
        // No new input is fed here. The client must still hold the ServerHelloDone from before and
        // finish the same step now that there is room.
        ASSERT_EQ(tuzTlsClientDrive(client), XTLS_OK) << errorMessage();
        EXPECT_EQ(clientState(client)->Step, (uint32_t)kClientExpectChangeCipherSpec);
        ASSERT_TRUE(pump(client, server)) << errorMessage();
        EXPECT_EQ(tuzTlsSessionState(client), XTLS_STATE_READY);
        client->Limits = kept;
        tuzTlsSessionDestroy(client);
        tuzTlsSessionDestroy(server);
    }
}

// ---- A hand-built TLS 1.2 server ----


// Builds each server message from the library's codecs and the "p256"
// identity, feeds what a test passes to the client, and keeps the keys
// the client's flight yields so that it can seal a Finished of its own.
struct Hand {
    // Owned by this object and destroyed with it. A test that points its Limits at a local must
    // restore them before that local goes away.
    xtlssession *client = nullptr;
    // Chooses the suite named in serverHello() and the hash and keys of start() and flight(). A
    // test that wants another one sets it before calling them.
    xtlscipher cipher = XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256;
    // `serverRandom` enters the ServerHello, the ServerKeyExchange signature and the keys, so a
    // test replaces it before building the first message.
    Bytes clientRandom, serverRandom = fill(32, 0x5E), hello;
    Transcript transcript{};
    uint16_t group = 0;
    // Private half of the last keyExchange() call, read again by flight(). 56 bytes is the size of
    // an X448 key, the largest used here.
    uint8_t priv[56] = {};
    // Named from the server's side: `readKey` opens what the client sends and `writeKey` seals
    // what goes to it. Neither is ready until flight() has derived them.
    RecordKey readKey{}, writeKey{};
    uint8_t master[48] = {};
    // -1 means no alert seen. A later alert overwrites an earlier one, so this is the newest.
    int lastAlert = -1;
    int lastAlertLevel = -1;
    xtlsresult last = XTLS_OK;
    std::vector<Bytes> clientRecords; // plaintext records the client sent, whole

    explicit Hand(const xtlscontext *context, const char *serverName = "server.test",
                  std::vector<xstrview> protocols = {})
    {
        client = newClient(context, serverName, protocols);
        const ClientState *state = clientState(client);
        clientRandom.assign(state->ClientRandom, state->ClientRandom + 32);
        hello.assign(state->Hello, state->Hello + state->HelloSize);
        // Drops the queued hello, which was copied from the client's state above. The first feed()
        // then returns only answers to the server's messages.
        takeOutput(client);
    }
    ~Hand()
    {
        tuzTlsSessionDestroy(client);
        recordKeyClear(&readKey);
        recordKeyClear(&writeKey);
        transcriptWipe(&transcript);
    }

    // Feeds records and reads the client's answer: alerts (opened once its
    // write key is known) and plaintext handshake records.
    xtlsresult feed(const Bytes &records)
    {
        // Feeding is expected to succeed even for bad messages; their refusal comes from the drive
        // and is kept in `last`.
        EXPECT_EQ(tuzTlsSessionFeed(client, records.data(), records.size()), XTLS_OK);
        last = tuzTlsClientDrive(client);
        // Taken after a failed drive too, since that is when the alert is waiting.
        Bytes out = takeOutput(client);
        // Walks whole records by their 5-byte header, with the length in bytes 3 and 4, high byte
        // first. It relies on the client queueing complete, non-empty records.
        for (size_t at = 0; at + 5 <= out.size();) {
            size_t n = (size_t)out[at + 3] << 8 | out[at + 4];
            xtlsrecord r{(xtlsrecordtype)out[at], 0x0303, {out.data() + at + 5, n}, n + 5};
            // A separate buffer for the opened content. `n` bytes are enough, because a sealed
            // record is longer than its plaintext.
            Bytes plain(r.Payload.Data, r.Payload.Data + n);
            uint32_t type = r.Type;
            bool keyExchange = type == XTLS_RECORD_HANDSHAKE && plain[0] == XTLS_HANDSHAKE_CLIENT_KEY_EXCHANGE;
            // A change of cipher is sent in the clear even when keys exist. Before flight() has
            // derived `readKey`, alerts are plaintext and skip this branch; afterwards they are
            // sealed and must be opened to be read.
            if (readKey.Ready && type != XTLS_RECORD_CHANGE_CIPHER_SPEC && !keyExchange) {
                size_t size = 0;
                EXPECT_TRUE(recordOpen(&readKey, &r, plain.data(), plain.size(), &type, &size));
                plain.resize(size);
            }
            if (type == XTLS_RECORD_ALERT && plain.size() == 2) {
                lastAlertLevel = plain[0];
                lastAlert = plain[1];
            }
            // While flight() feeds, `readKey` is not ready yet, so the client's sealed Finished
            // lands here as well, still sealed, behind the key exchange record.
            if (type == XTLS_RECORD_HANDSHAKE && !readKey.Ready)
                clientRecords.push_back(plain);
            at += n + 5;
        }
        return last;
    }

    // The transcript takes what the server sends.
    Bytes add(const Bytes &m)
    {
        // Returning the message lets one expression hash it and append it to the wire bytes.
        // start() must have set up the transcript first.
        EXPECT_TRUE(transcriptUpdate(&transcript, view(m)));
        return m;
    }
    Bytes serverHello(const Bytes &extensions, uint16_t suite = 0)
    {
        // A `suite` of 0 stands for `cipher`. Another value changes only the number in this
        // message and leaves `cipher` as it was.
        Bytes body = u16(0x0303) + serverRandom + vec8(fill(32, 0x11)) + u16(suite ? suite : cipher) + u8(0) +
                     vec16(extensions);
        return message(XTLS_HANDSHAKE_SERVER_HELLO, body);
    }
    // The two extensions without which the client refuses a TLS 1.2 ServerHello. The single 0 in
    // 0xFF01 is the length of an empty renegotiated_connection, as a first handshake needs.
    static Bytes required() { return ext(XTLS_EXTENSION_EXTENDED_MASTER_SECRET, {}) + ext(0xFF01, {0}); }
    Bytes certificate()
    {
        Bytes der = pki().file("p256.der");
        // A chain of one certificate. The list length counts the entry's own 3-byte length: a
        // 500-byte certificate gives 503, then 500.
        return message(XTLS_HANDSHAKE_CERTIFICATE, u24(der.size() + 3) + u24(der.size()) + der);
    }
    // A signed ServerKeyExchange for `g` with `scheme`; `flip` breaks the
    // signature.
    Bytes keyExchange(uint16_t g, xtlssignature scheme = XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256, bool flip = false)
    {
        // Remembers the group and, below, its private key for flight(), so the last call decides
        // what the shared secret is derived from.
        group = g;
        const xtlsgroupinfo *info = tuzTlsGroupInfo(g);
        // Room for an uncompressed P-384 point, 1 + 48 + 48 bytes; a larger group would not fit.
        uint8_t pub[97];
        EXPECT_TRUE(tuzTlsKeyShareGenerate(g, priv, sizeof priv, pub, sizeof pub));
        uint8_t params[kTls12ParametersMax];
        size_t paramsSize = 0;
        EXPECT_TRUE(tls12EcdheParameters(g, {pub, info->PublicSize}, params, sizeof params, &paramsSize));
        xtemparena arena{};
        xtlscertificateverify verify{};
        // The signature covers both randoms and the parameters, so the randoms must be final by
        // now. The signer is the "p256" identity whatever the suite says.
        EXPECT_TRUE(tls12ServerKeyExchangeSign(pki().identity("p256"), scheme, view(clientRandom),
                                               view(serverRandom), {params, paramsSize}, &arena, &verify));
        // Copied out of the arena so that it can be altered. The copy has to live until the
        // message is encoded below.
        Bytes signature = bytesOf(verify.Signature);
        if (flip)
            signature[signature.size() / 2] ^= 1;
        // Flipping a byte in the middle spoils the value and leaves the encoding's outer lengths
        // alone: in a 70-byte signature it is byte 35, the last of r.
        verify.Signature = view(signature);
        Bytes body(tls12ServerKeyExchangeSize(g, {pub, info->PublicSize}, &verify));
        EXPECT_TRUE(tls12ServerKeyExchangeEncode(g, {pub, info->PublicSize}, &verify, body.data(), body.size()));
        tuzTempUnit(&arena);
        return message(XTLS_HANDSHAKE_SERVER_KEY_EXCHANGE, body);
    }
    static Bytes helloDone() { return message(XTLS_HANDSHAKE_SERVER_HELLO_DONE, {}); }
    // ecdsa_sign, ecdsa_secp256r1_sha256, no authorities.
    static Bytes certificateRequest()
    {
        return message(XTLS_HANDSHAKE_CERTIFICATE_REQUEST, vec8({64}) + vec16(u16(0x0403)) + vec16({}));
    }

    // Up to the client's flight: the transcript restarts with the hello.
    void start()
    {
        // The transcript hash belongs to the suite, so `cipher` must be settled before this runs.
        const xtlscipherinfo *info = tuzTlsCipherInfo(cipher);
        transcriptWipe(&transcript);
        EXPECT_TRUE(transcriptInit(&transcript, scheduleHash(info->Hash)));
        add(hello);
    }
    // Sends the first flight through ServerHelloDone (`request` adds a
    // CertificateRequest) and derives the keys from the client's answer.
    void flight(bool request = false)
    {
        start();
        // One statement each: the transcript order is the wire order.
        Bytes messages = add(serverHello(required()));
        // The operands of a long + may be evaluated in any order, which would let add() hash the
        // messages in an order the client never saw.
        messages = messages + add(certificate());
        messages = messages + add(keyExchange(XTLS_GROUP_X25519));
        if (request)
            messages = messages + add(certificateRequest());
        messages = messages + add(helloDone());
        size_t before = clientRecords.size();
        ASSERT_EQ(feed(record(22, messages)), XTLS_OK) << errorMessage();
        ASSERT_GT(clientRecords.size(), before);
        // The first new record is the plaintext one, with the key exchange and, if asked for, the
        // Certificate before it. It must be hashed whole before the digest below.
        Bytes answer = clientRecords[before];
        add(answer);
        // The empty Certificate takes 7 bytes: a 4-byte header and a 3-byte list length of zero.
        size_t at = request ? 7 : 0;
        ASSERT_EQ(answer[at], XTLS_HANDSHAKE_CLIENT_KEY_EXCHANGE);
        const xtlsgroupinfo *info = tuzTlsGroupInfo(group);
        uint8_t shared[56], hash[48];
        size_t hashSize = tuzTlsCipherInfo(cipher)->HashSize;
        // After the 4-byte header comes one length byte, then the client's public key. For x25519
        // answer[at + 4] is 32 and the key starts at at + 5.
        ASSERT_TRUE(tuzTlsKeyShareDerive(group, {priv, info->PrivateSize}, {answer.data() + at + 5, answer[at + 4]},
                                         shared, sizeof shared));
        // The extended master secret is bound to the transcript up to and including the
        // ClientKeyExchange, so the digest is taken before any Finished is added.
        ASSERT_TRUE(transcriptDigest(&transcript, hash, hashSize));
        ASSERT_TRUE(tls12RecordKeys(cipher, {shared, info->SharedSize}, {hash, hashSize}, view(clientRandom),
                                    view(serverRandom), XTLS_SERVER, &readKey, &writeKey, master));
        uint8_t finished[16];
        // The client's Finished is computed here and not opened from its record. The server's own
        // verify data covers it, so it has to enter the transcript before finish() is called.
        ASSERT_TRUE(tls12FinishedMessage(&transcript, {master, 48}, XTLS_CLIENT, finished));
        add(Bytes(finished, finished + 16));
        readKey.Sequence = 1; // the client Finished went under sequence 0
    }
    // The change of cipher and the server Finished; `flip` spoils one bit
    // of its verify data.
    Bytes finish(bool flip = false)
    {
        uint8_t finished[16];
        EXPECT_TRUE(tls12FinishedMessage(&transcript, {master, 48}, XTLS_SERVER, finished));
        // The message is a 4-byte header and 12 bytes of verify data, so index 9 is the sixth
        // verify byte. The header stays valid and only the comparison fails.
        if (flip)
            finished[9] ^= 0x10;
        Bytes block(tls12FinishedBlockSize(&writeKey));
        size_t written = 0;
        // Sealed with the same `writeKey` that later records use, so anything a test seals itself
        // has to be built and sent after this block.
        EXPECT_TRUE(tls12FinishedBlock(&writeKey, finished, block.data(), block.size(), &written));
        return block;
    }
    void expectFailed(const std::string &text, int alert)
    {
        // Meant to be called right after the feed() that failed, as it reads the library's current
        // error and the newest alert.
        EXPECT_EQ(last, XTLS_ERROR);
        EXPECT_EQ(errorMessage(), text);
        EXPECT_EQ(lastAlert, alert);
        EXPECT_EQ(tuzTlsSessionState(client), XTLS_STATE_FAILED);
        const ClientState *state = clientState(client);
        EXPECT_TRUE(zero(state->Tls12MasterSecret, sizeof state->Tls12MasterSecret));
        EXPECT_TRUE(zero(state->SharedSecret, sizeof state->SharedSecret));
        EXPECT_FALSE(state->PendingReadKey.Ready);
        EXPECT_EQ(state->PrivateKeySize, 0u);
    }
};

TEST(Tls12Client, HandBuiltHandshakeCompletesAndAnswersARequestWithAnEmptyCertificate)
{
    Context only12(contextFor({XTLS_VERSION_1_2}));
    for (bool request : {false, true}) {
        SCOPED_TRACE(request ? "with a CertificateRequest" : "without");
        Hand h(only12.c);
        // An ASSERT inside flight() leaves only flight(), so the wrapper is needed to stop this
        // test too.
        ASSERT_NO_FATAL_FAILURE(h.flight(request));
        // One plaintext record: the empty Certificate first when asked.
        Bytes answer = h.clientRecords[0];
        // The x25519 ClientKeyExchange is a 4-byte header, a length byte and a 32-byte key, 37 in
        // all; with the empty Certificate the record holds 44.
        EXPECT_EQ(answer.size(), (request ? 7u : 0u) + 37u);
        if (request) {
            EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 7), (Bytes{11, 0, 0, 3, 0, 0, 0}));
        }
        EXPECT_EQ(clientState(h.client)->Step, (uint32_t)kClientExpectChangeCipherSpec);
        ASSERT_EQ(h.feed(h.finish()), XTLS_OK) << errorMessage();
        EXPECT_EQ(tuzTlsSessionState(h.client), XTLS_STATE_READY);
        const ClientState *state = clientState(h.client);
        EXPECT_TRUE(zero(state->Tls12MasterSecret, sizeof state->Tls12MasterSecret));
        // No renegotiation: a HelloRequest after the handshake is declined
        // with a warning and the session goes on; another message is fatal.
        uint8_t sealed[64];
        size_t size = 0;
        Bytes helloRequest = message(0, {});
        ASSERT_TRUE(
            recordSeal(&h.writeKey, XTLS_RECORD_HANDSHAKE, view(helloRequest), 0, sealed, sizeof sealed, &size));
        ASSERT_EQ(h.feed(Bytes(sealed, sealed + size)), XTLS_OK) << errorMessage();
        EXPECT_EQ(tuzTlsSessionState(h.client), XTLS_STATE_READY);
        EXPECT_EQ(h.lastAlertLevel, XTLS_ALERT_WARNING);
        EXPECT_EQ(h.lastAlert, XTLS_ALERT_NO_RENEGOTIATION);
        // Type 24 is KeyUpdate, which exists only in TLS 1.3. It is properly sealed, so the
        // refusal is about the message and not its protection.
        Bytes keyUpdate = message(24, {0});
        ASSERT_TRUE(recordSeal(&h.writeKey, XTLS_RECORD_HANDSHAKE, view(keyUpdate), 0, sealed, sizeof sealed, &size));
        h.feed(Bytes(sealed, sealed + size));
        h.expectFailed("TLS 1.2 client received a handshake message after the handshake",
                       XTLS_ALERT_UNEXPECTED_MESSAGE);
    }
}

// One ServerHello and its expected outcome. `hello` gets the Hand itself because it may change
// serverRandom, which the loop looks at afterwards. For an accepted case `alert` is not read.
struct HelloCase {
    const char *name;
    std::function<Bytes(Hand &)> hello;
    const char *message; // null: accepted
    int alert;
};

TEST(Tls12Client, ServerHellosRefusedBeforeAnyKey)
{
    Context only12(contextFor({XTLS_VERSION_1_2}));
    // 24 filler bytes and the 8-byte marker make up the 32-byte random. The final 1 stands for a
    // TLS 1.2 choice and a 0 for TLS 1.1 or below, which the second case uses.
    Bytes downgrade = fill(24, 0x5E) + Bytes{'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
    const HelloCase cases[] = {
        {"downgrade marker after a TLS 1.3 offer",
         [&](Hand &h) { h.serverRandom = downgrade; return h.serverHello(Hand::required()); },
         "TLS 1.2 ServerHello contains a TLS 1.3 downgrade marker", XTLS_ALERT_PROTOCOL_VERSION},
        {"TLS 1.1 marker byte is no downgrade marker",
         [&](Hand &h) { h.serverRandom = downgrade; h.serverRandom[31] = 0; return h.serverHello(Hand::required()); },
         nullptr, 0},
        {"no extended_master_secret",
         [](Hand &h) { return h.serverHello(ext(0xFF01, {0})); },
         "TLS 1.2 server did not negotiate extended master secret", XTLS_ALERT_DECODE_ERROR},
        {"no renegotiation_info",
         [](Hand &h) { return h.serverHello(ext(XTLS_EXTENSION_EXTENDED_MASTER_SECRET, {})); },
         "TLS 1.2 server did not acknowledge secure renegotiation", XTLS_ALERT_DECODE_ERROR},
        {"renegotiation_info with a renegotiated connection",
         [](Hand &h) { return h.serverHello(ext(XTLS_EXTENSION_EXTENDED_MASTER_SECRET, {}) + ext(0xFF01, {1, 0})); },
         "TLS initial renegotiation_info is not empty", XTLS_ALERT_DECODE_ERROR},
        {"extended_master_secret with data",
         [](Hand &h) { return h.serverHello(ext(XTLS_EXTENSION_EXTENDED_MASTER_SECRET, {0}) + ext(0xFF01, {0})); },
         "TLS extended_master_secret acknowledgement is not empty", XTLS_ALERT_DECODE_ERROR},
        {"a suite never offered",
         [](Hand &h) { return h.serverHello(Hand::required(), 0x009C); },
         "TLS 1.2 server selected a cipher that was not offered", XTLS_ALERT_HANDSHAKE_FAILURE},
        {"a TLS 1.3 suite, offered beside TLS 1.2",
         [](Hand &h) { return h.serverHello(Hand::required(), 0x1301); },
         "TLS server selected an unusable TLS 1.2 cipher", XTLS_ALERT_HANDSHAKE_FAILURE},
        {"an ALPN answer to no offer",
         [](Hand &h) { return h.serverHello(Hand::required() + ext(XTLS_EXTENSION_ALPN, alpn({"h2"}))); },
         "TLS 1.2 ServerHello contains an unoffered extension", XTLS_ALERT_DECODE_ERROR},
        {"an extension never offered",
         [](Hand &h) { return h.serverHello(Hand::required() + ext(XTLS_EXTENSION_SESSION_TICKET, {})); },
         "TLS 1.2 ServerHello contains an unoffered extension", XTLS_ALERT_DECODE_ERROR},
        {"a server_name acknowledgement with data",
         [](Hand &h) { return h.serverHello(Hand::required() + ext(XTLS_EXTENSION_SERVER_NAME, {0})); },
         "TLS server-name acknowledgement must be empty", XTLS_ALERT_DECODE_ERROR},
        {"the empty server_name acknowledgement",
         [](Hand &h) { return h.serverHello(Hand::required() + ext(XTLS_EXTENSION_SERVER_NAME, {})); }, nullptr, 0},
    };
    for (bool both : {true, false}) {
        Context context(both ? nullptr : contextFor({XTLS_VERSION_1_2}));
        for (const HelloCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (both ? " (both versions offered)" : " (TLS 1.2 only)"));
            Hand h(context.c);
            // Has to run before `refused` is worked out, since the builder may have put the marker
            // into serverRandom.
            Bytes m = c.hello(h);
            // Without a TLS 1.3 offer the marker means nothing.
            bool refused = c.message && (both || h.serverRandom != downgrade);
            // Without a TLS 1.3 offer this suite was never offered, so the case loses its premise.
            // It is found by the text of its name, which must keep the words "TLS 1.3 suite".
            if (!both && std::string(c.name).find("TLS 1.3 suite") != std::string::npos)
                continue;
            h.feed(record(22, m));
            const ClientState *state = clientState(h.client);
            if (!refused) {
                EXPECT_EQ(h.last, XTLS_OK) << errorMessage();
                EXPECT_EQ(state->Step, (uint32_t)kClientExpectCertificate);
                EXPECT_EQ(tuzTlsSessionVersion(h.client), XTLS_VERSION_1_2);
                continue;
            }
            h.expectFailed(c.message, c.alert);
            // The refusal comes before the client commits to TLS 1.2: no version choice, write key
            // or shared secret may be left behind.
            EXPECT_FALSE(state->Tls12Chosen);
            EXPECT_FALSE(h.client->WriteKey.Ready);
            EXPECT_EQ(state->SharedSecretSize, 0u);
        }
    }
    // ALPN answered in the hello is taken when it was offered.
    const xstrview offered[] = {{"h2", 2}, {"http/1.1", 8}};
    Hand h(only12.c, "server.test", {offered[0], offered[1]});
    h.feed(record(22, h.serverHello(Hand::required() + ext(XTLS_EXTENSION_ALPN, alpn({"http/1.1"})))));
    ASSERT_EQ(h.last, XTLS_OK) << errorMessage();
    xbytesview protocol{};
    ASSERT_TRUE(tuzTlsSessionProtocol(h.client, &protocol));
    EXPECT_EQ(std::string((const char *)protocol.Data, protocol.Size), "http/1.1");
}

TEST(Tls12Client, LaterMessagesOutOfOrderOrWrong)
{
    struct Case {
        const char *name;
        std::vector<uint16_t> groups; // the client's offer; empty: the default
        std::function<Bytes(Hand &)> input;
        const char *message;
        int alert;
    } cases[] = {
        {"ServerKeyExchange for x448, never offered",
         {XTLS_GROUP_X25519, XTLS_GROUP_SECP256R1},
         [](Hand &h) {
             // No add() here: these cases fail before any key is derived, so the transcript plays
             // no part and the order in which the operands are evaluated does not matter.
             return record(22, h.serverHello(Hand::required()) + h.certificate() + h.keyExchange(XTLS_GROUP_X448));
         },
         "TLS 1.2 server selected an unoffered or oversized key exchange", XTLS_ALERT_HANDSHAKE_FAILURE},
        {"ServerKeyExchange signed with ECDSA for an RSA suite",
         {},
         [](Hand &h) {
             // Set before serverHello() so that the hello names the RSA suite, while keyExchange()
             // still signs with the P-256 key. The clash shows only at the ServerKeyExchange.
             h.cipher = XTLS_ECDHE_RSA_AES_128_GCM_SHA256;
             return record(22, h.serverHello(Hand::required()) + h.certificate() + h.keyExchange(XTLS_GROUP_X25519));
         },
         "TLS 1.2 server selected an unoffered or oversized key exchange", XTLS_ALERT_HANDSHAKE_FAILURE},
        {"ServerKeyExchange with a broken signature",
         {},
         [](Hand &h) {
             return record(22, h.serverHello(Hand::required()) + h.certificate() +
                                   h.keyExchange(XTLS_GROUP_X25519, XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256, true));
         },
         "TLS 1.2 ServerKeyExchange signature is invalid", XTLS_ALERT_DECRYPT_ERROR},
        {"ServerHelloDone in place of the ServerKeyExchange",
         {},
         [](Hand &h) { return record(22, h.serverHello(Hand::required()) + h.certificate() + Hand::helloDone()); },
         "TLS 1.2 client expected ServerKeyExchange", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"change of cipher before the ServerHelloDone was answered",
         {},
         [](Hand &h) {
             // The payload 1 is the correct one, so only the position of the record is wrong.
             return record(22, h.serverHello(Hand::required()) + h.certificate() + h.keyExchange(XTLS_GROUP_X25519)) +
                    record(20, {1});
         },
         "TLS 1.2 ChangeCipherSpec is malformed or out of order", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"a non-empty ServerHelloDone",
         {},
         [](Hand &h) {
             return record(22, h.serverHello(Hand::required()) + h.certificate() + h.keyExchange(XTLS_GROUP_X25519) +
                                   message(XTLS_HANDSHAKE_SERVER_HELLO_DONE, {0}));
         },
         "TLS 1.2 client expected an empty ServerHelloDone", XTLS_ALERT_UNEXPECTED_MESSAGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Context context(contextFor({XTLS_VERSION_1_3, XTLS_VERSION_1_2}, c.groups));
        Hand h(context.c);
        h.feed(c.input(h));
        h.expectFailed(c.message, c.alert);
    }

    // After the flight.
    Context only12(contextFor({XTLS_VERSION_1_2}));
    const struct {
        const char *name;
        std::function<Bytes(Hand &)> input;
        const char *message;
        int alert;
    } after[] = {
        {"change of cipher with payload 2", [](Hand &) { return record(20, {2}); },
         "TLS 1.2 ChangeCipherSpec is malformed or out of order", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"a wrong server Finished", [](Hand &h) { return h.finish(true); },
         "TLS 1.2 server Finished verification failed", XTLS_ALERT_DECRYPT_ERROR},
        {"a Finished whose record does not authenticate",
         [](Hand &h) {
             Bytes block = h.finish();
             // The last byte belongs to the authentication tag. The verify data inside is right,
             // so the record layer must refuse it before the Finished is compared.
             block.back() ^= 1;
             return block;
         },
         "TLS record authentication failed", XTLS_ALERT_BAD_RECORD_MAC},
        {"the Finished without a change of cipher",
         [](Hand &h) {
             uint8_t finished[16];
             EXPECT_TRUE(tls12FinishedMessage(&h.transcript, {h.master, 48}, XTLS_SERVER, finished));
             // Correct verify data in an unsealed record, so what is tested is the missing change
             // of cipher and not the content.
             return record(22, Bytes(finished, finished + 16));
         },
         "TLS 1.2 client handshake step is invalid", XTLS_ALERT_INTERNAL_ERROR},
    };
    for (const auto &c : after) {
        SCOPED_TRACE(c.name);
        Hand h(only12.c);
        ASSERT_NO_FATAL_FAILURE(h.flight());
        // The client already writes under its new key here, so the alert comes back sealed and
        // feed() opens it with the keys from flight().
        h.feed(c.input(h));
        h.expectFailed(c.message, c.alert);
    }
}

TEST(Tls12Client, SendLimitBelowTheFlight)
{
    Hand h(nullptr);
    h.start();
    // Stops one message short of the flight. feed() also empties the queue, so nothing is left
    // whose departure could make room.
    ASSERT_EQ(h.feed(record(22, h.serverHello(Hand::required()) + h.certificate() + h.keyExchange(XTLS_GROUP_X25519))),
              XTLS_OK)
        << errorMessage();
    ASSERT_EQ(clientState(h.client)->Step, (uint32_t)kClientExpectServerHelloDone);
    // Every ClientHello outweighs this flight, so the limit shrinks once
    // the client waits for the ServerHelloDone.
    const xtlslimits *kept = h.client->Limits;
    xtlslimits limits = *kept;
    // One byte short of 93. The key exchange record takes 5 + 37 = 42, the change of cipher 6, and
    // the sealed Finished 5 + 8 + 16 + 16 = 45.
    limits.SendLimit = 92; // the x25519 flight takes 42 + 8 + 16 + 27 bytes
    h.client->Limits = &limits;
    // An empty queue still cannot hold the flight, so waiting for output would never end. The
    // client must fail here, unlike in the full-queue test, where it waits.
    EXPECT_EQ(h.feed(record(22, Hand::helloDone())), XTLS_ERROR);
    expectTls({XERR_RANGE, XTLS_ERROR_LIMIT, "queue-tls12-client-flight",
               "TLS send limit cannot hold the mandatory TLS 1.2 client flight", -1});
    // `limits` is declared after `h` and dies first, so the session must not point at it when
    // Hand's destructor runs.
    h.client->Limits = kept;
}

}  // namespace
