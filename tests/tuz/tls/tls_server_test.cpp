// The TLS 1.3 server driven in memory by a small client built from the key
// schedule and record protection: creation checks, the ClientHello rules
// (each bad ClientHello answered with its alert and message), the second
// ClientHello after a HelloRetryRequest, the selector contract, the client
// Finished, KeyUpdate, alerts, record limits and truncation after the
// handshake.
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tls/key_schedule_internal.h"
#include "tls/record_protection_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"
#include "tuz/tls/identity_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace tuz::tls;

// Yields an empty string when no error is current, so comparing it with an expected message also
// fails cleanly if nothing was raised.
std::string errorMessage()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "";
}

void put16(Bytes &b, size_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
// The 24-bit length of a handshake header, high byte first: 508 gives 00 01 FC.
void put24(Bytes &b, size_t v)
{
    b.push_back((uint8_t)(v >> 16));
    put16(b, v);
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes ext(uint16_t type, const Bytes &data)
{
    Bytes b;
    put16(b, type);
    put16(b, data.size());
    append(b, data);
    return b;
}
// The prefix is in bytes, twice the number of values.
Bytes list16(const std::vector<uint16_t> &values)
{
    Bytes b;
    put16(b, values.size() * 2);
    for (uint16_t v : values)
        put16(b, v);
    return b;
}
// Prepends the 4-byte header, so a 32-byte Finished body becomes a 36-byte message.
Bytes handshake(uint8_t type, const Bytes &body)
{
    Bytes b{type};
    put24(b, body.size());
    append(b, body);
    return b;
}
// The payload size is not held to any TLS limit, which lets the tests build oversized records. The
// header field has 16 bits, so sizes must stay below 65536.
Bytes record(uint8_t type, const Bytes &payload, uint16_t version = 0x0303)
{
    Bytes b{type};
    put16(b, version);
    put16(b, payload.size());
    append(b, payload);
    return b;
}
// A handshake stream cut into records of at most 16384 bytes.
Bytes records(const Bytes &stream)
{
    // 20000 bytes become records of 16384 and 3616; an empty stream gives no record. The cuts
    // ignore message boundaries, which TLS permits for handshake data.
    Bytes out;
    for (size_t at = 0; at < stream.size(); at += 16384)
        append(out, record(XTLS_RECORD_HANDSHAKE,
                           Bytes(stream.begin() + (long)at, stream.begin() + (long)std::min(stream.size(), at + 16384))));
    return out;
}

// What a ClientHello carries; the defaults make a valid TLS 1.3 offer.
struct Hello {
    // Both suites are TLS 1.3 suites, so a case that lowers the versions must think about the
    // suites as well.
    std::vector<uint16_t> suites{XTLS_AES_128_GCM_SHA256, XTLS_CHACHA20_POLY1305_SHA256};
    std::vector<uint16_t> versions{XTLS_VERSION_1_3};
    std::vector<uint16_t> groups{XTLS_GROUP_X25519, XTLS_GROUP_SECP256R1};
    // Kept apart from groups: a group listed above without a share here is what draws a
    // HelloRetryRequest.
    std::vector<uint16_t> shareGroups{XTLS_GROUP_X25519};
    // The P-256 identity signs with the first of these; a case that drops it leaves the server
    // without a usable scheme.
    std::vector<uint16_t> signatures{XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256, XTLS_SIGNATURE_ED25519};
    std::string serverName;
    std::vector<std::string> protocols;
    bool signatureAlgorithms = true;
    // Complete encoded extensions, type and length included, as ext() returns them.
    std::vector<Bytes> before; // extensions ahead of the standard ones
    std::vector<Bytes> after;  // extensions behind them
    uint8_t randomByte = 0x11;
    // The list of methods without its length byte; 0 is the null method.
    Bytes compression{0};
};

// A TLS 1.3 client in memory against one server session.
struct Client {
    // Borrowed: the Server object of the test owns and destroys the session.
    xtlssession *server = nullptr;
    // Indexed like keyGroups, 0 for X25519 and 1 for P-256.
    Bytes privateKey[2], publicKey[2];
    uint16_t keyGroups[2] = {XTLS_GROUP_X25519, XTLS_GROUP_SECP256R1};
    // Runs over the handshake messages in wire order, without record headers. Every key below is
    // derived from a digest of it, so one missing or misplaced update makes the records
    // undecryptable.
    Transcript transcript{};
    xtlscipher cipher = 0;
    size_t hashSize = 0;
    uint32_t selector = 0;
    // Room for the largest hash in use, 48 bytes; the first hashSize bytes are valid, and not
    // before hello() or finished() has filled them.
    uint8_t handshakeSecret[48], clientHs[48], serverHs[48], clientApp[48], serverApp[48];
    // Named from the client's side: readKey opens what the server sends and writeKey seals what
    // the client sends. next() treats records as plaintext until readKey is ready.
    RecordKey readKey{}, writeKey{};
    Bytes out; // ciphertext the server queued, not yet read
    std::vector<Bytes> messages; // server handshake messages seen
    // Tells the second hello() to continue the running transcript and not start a new one.
    bool retried = false;
    Bytes firstHello;

    explicit Client(xtlssession *s) : server(s)
    {
        // Both key pairs are made once, up front, so the hellos before and after a retry draw on
        // the same keys.
        for (int i = 0; i < 2; ++i) {
            const xtlsgroupinfo *g = tuzTlsGroupInfo(keyGroups[i]);
            privateKey[i].resize(g->PrivateSize);
            publicKey[i].resize(g->PublicSize);
            EXPECT_TRUE(tuzTlsKeyShareGenerate(keyGroups[i], privateKey[i].data(), privateKey[i].size(),
                                               publicKey[i].data(), publicKey[i].size()));
        }
    }
    ~Client()
    {
        recordKeyClear(&readKey);
        recordKeyClear(&writeKey);
        transcriptWipe(&transcript);
    }
    // Any group other than X25519 gets the P-256 key, so shareGroups may name these two groups and
    // no others.
    const Bytes &shareFor(uint16_t group) { return publicKey[group == XTLS_GROUP_X25519 ? 0 : 1]; }

    // Encodes the hello without sending it or touching the transcript, so a test can call it to
    // build bad input. Extensions go out as before, versions, groups, signatures, key share,
    // server name, ALPN, after; what must be last belongs at the end of after.
    Bytes clientHello(const Hello &h)
    {
        Bytes exts;
        for (const Bytes &e : h.before)
            append(exts, e);
        Bytes versions{(uint8_t)(h.versions.size() * 2)};
        for (uint16_t v : h.versions)
            put16(versions, v);
        // An empty list drops the extension altogether and does not send an empty one.
        if (!h.versions.empty())
            append(exts, ext(XTLS_EXTENSION_SUPPORTED_VERSIONS, versions));
        append(exts, ext(XTLS_EXTENSION_SUPPORTED_GROUPS, list16(h.groups)));
        if (h.signatureAlgorithms)
            append(exts, ext(XTLS_EXTENSION_SIGNATURE_ALGORITHMS, list16(h.signatures)));
        // The shares are collected first because their total length precedes them. With no shares
        // the extension is still sent, holding an empty list of two zero bytes.
        Bytes shares;
        for (uint16_t g : h.shareGroups) {
            put16(shares, g);
            put16(shares, shareFor(g).size());
            append(shares, shareFor(g));
        }
        Bytes keyShare;
        put16(keyShare, shares.size());
        append(keyShare, shares);
        append(exts, ext(XTLS_EXTENSION_KEY_SHARE, keyShare));
        if (!h.serverName.empty()) {
            Bytes name{0};
            put16(name, h.serverName.size());
            name.insert(name.end(), h.serverName.begin(), h.serverName.end());
            Bytes list;
            put16(list, name.size());
            append(list, name);
            append(exts, ext(XTLS_EXTENSION_SERVER_NAME, list));
        }
        if (!h.protocols.empty()) {
            Bytes names;
            for (const std::string &p : h.protocols) {
                names.push_back((uint8_t)p.size());
                names.insert(names.end(), p.begin(), p.end());
            }
            Bytes list;
            put16(list, names.size());
            append(list, names);
            append(exts, ext(XTLS_EXTENSION_ALPN, list));
        }
        for (const Bytes &e : h.after)
            append(exts, e);
        Bytes body{0x03, 0x03};
        body.insert(body.end(), 32, h.randomByte);
        // A fixed 32-byte session id, so that a second ClientHello repeats it exactly, as it must.
        body.push_back(32);
        body.insert(body.end(), 32, 0x5A);
        append(body, list16(h.suites));
        body.push_back((uint8_t)h.compression.size());
        append(body, h.compression);
        put16(body, exts.size());
        append(body, exts);
        return handshake(XTLS_HANDSHAKE_CLIENT_HELLO, body);
    }

    // Feeds bytes, drives until nothing more happens, collects the output.
    xtlsresult feed(const Bytes &bytes)
    {
        // Empty input skips the feed and just drives and drains.
        if (!bytes.empty()) {
            EXPECT_EQ(tuzTlsSessionFeed(server, bytes.data(), bytes.size()), XTLS_OK);
        }
        xtlsresult r;
        int guard = 0;
        // XTLS_OK means there may be more to do, while XTLS_AGAIN or an error ends the loop. The
        // guard turns a server that never settles into a failed expectation later on and not a
        // hang.
        while ((r = tuzTlsServerDrive(server)) == XTLS_OK && ++guard < 100) {
        }
        // Runs after an error too, since that is when the server has queued its alert.
        drain();
        return r;
    }
    void drain()
    {
        xnetspan span;
        // Bytes are copied before they are consumed, because the span points into the session's
        // own queue. An empty span ends the loop like a false return.
        while (tuzTlsSessionSendFront(server, &span) && span.Size) {
            out.insert(out.end(), span.Data, span.Data + span.Size);
            tuzTlsSessionSendConsume(server, span.Size);
        }
    }
    // The next record the server sent, opened when keys are in place.
    bool next(uint32_t *type, Bytes *payload)
    {
        xtlsrecord r;
        size_t required = 0;
        // An incomplete record at the end of out is left in place and reported as nothing to read.
        if (out.empty() || tuzTlsRecordParse({out.data(), out.size()}, &r, &required) != XTLS_OK)
            return false;
        // The parsed record points into out, which the erase shifts. The bytes are therefore
        // copied first and parsed again, so that r refers to the copy.
        Bytes wire(out.begin(), out.begin() + (long)r.EncodedSize);
        out.erase(out.begin(), out.begin() + (long)r.EncodedSize);
        tuzTlsRecordParse({wire.data(), wire.size()}, &r, &required);
        // TLS 1.3 never encrypts ChangeCipherSpec, so it bypasses the key even after keys are in
        // place.
        if (!readKey.Ready || r.Type == XTLS_RECORD_CHANGE_CIPHER_SPEC) {
            *type = r.Type;
            payload->assign(r.Payload.Data, r.Payload.Data + r.Payload.Size);
            return true;
        }
        // The ciphertext size is an upper bound for the plaintext; the buffer is cut to the opened
        // size below. The type reported is then the inner one, not the application_data of the
        // outer header.
        payload->resize(r.Payload.Size);
        size_t size = 0;
        EXPECT_TRUE(recordOpen(&readKey, &r, payload->data(), payload->size(), type, &size)) << errorMessage();
        payload->resize(size);
        return true;
    }
    // The alert the server sent last (-1 for none).
    int alert()
    {
        uint32_t type;
        Bytes p;
        int last = -1;
        // Reads everything that is queued and drops what is not an alert, so a second call returns
        // -1. Bring readKey up to date first: records still in out are opened with the key of this
        // moment.
        while (next(&type, &p))
            if (type == XTLS_RECORD_ALERT && p.size() == 2)
                last = p[1];
        return last;
    }
    // TLS 1.3 numbers the records of a direction, so feed them in the order they were sealed, and
    // seal nothing that is not going to be sent before the next record.
    Bytes seal(uint32_t type, const Bytes &payload)
    {
        // The buffer is sized by the protection layer's own estimate and then cut to what was
        // written.
        Bytes wire(recordProtectedSize(&writeKey, payload.size(), 0));
        size_t written = 0;
        EXPECT_TRUE(recordSeal(&writeKey, type, {payload.data(), payload.size()}, 0, wire.data(), wire.size(),
                               &written));
        wire.resize(written);
        return wire;
    }
    // Usable once hello() has learned the cipher, which sets hashSize.
    Bytes digest()
    {
        Bytes h(hashSize);
        EXPECT_TRUE(transcriptDigest(&transcript, h.data(), hashSize));
        return h;
    }

    // Sends the ClientHello and reads the server's answer up to its
    // Finished (or a HelloRetryRequest). False when the server refused.
    bool hello(const Hello &h)
    {
        // Kept in a variable because the transcript needs exactly the bytes that were sent, and it
        // cannot be started before the server's choice of hash is known.
        Bytes ch = clientHello(h);
        feed(record(XTLS_RECORD_HANDSHAKE, ch));
        uint32_t type;
        Bytes payload;
        // A refusal shows up here as an alert in place of the ServerHello. That record has then
        // been taken from out, so tests that want to see the alert use feed() directly and not
        // hello().
        if (!next(&type, &payload) || type != XTLS_RECORD_HANDSHAKE)
            return false;
        xtlshandshake m;
        EXPECT_EQ(tuzTlsHandshakeParse({payload.data(), payload.size()}, &m, nullptr), XTLS_OK);
        xtlsserverhello sh;
        EXPECT_TRUE(tuzTlsServerHelloParse(m.Body, &sh));
        cipher = sh.CipherSuite;
        const xtlscipherinfo *info = tuzTlsCipherInfo(cipher);
        hashSize = info->HashSize;
        selector = scheduleHash(info->Hash);
        // The hash comes from the suite the server picked, so the transcript starts after the
        // answer has been read and the ClientHello is added late. After a retry it must carry on
        // from the first exchange.
        if (!retried)
            transcriptInit(&transcript, selector);
        transcriptUpdate(&transcript, {ch.data(), ch.size()});
        if (sh.Retry) {
            retried = true;
            // After a retry TLS 1.3 replaces the first ClientHello by its hash. This has to happen
            // after that hello was added and before the HelloRetryRequest is.
            transcriptRetry(&transcript);
            transcriptUpdate(&transcript, {payload.data(), payload.size()});
            firstHello = ch;
            // True with no keys derived: the caller checks retried and calls hello() again with
            // the second ClientHello.
            return true;
        }
        // Adds the whole payload, which relies on the ServerHello being alone in its record.
        transcriptUpdate(&transcript, {payload.data(), payload.size()});
        xtlsextension e;
        EXPECT_EQ(tuzTlsExtensionsFind(sh.Extensions, XTLS_EXTENSION_KEY_SHARE, &e), XTLS_ITEM_VALUE);
        xtlskeyshare share;
        EXPECT_TRUE(tuzTlsServerKeyShare(e.Data, &share));
        const xtlsgroupinfo *g = tuzTlsGroupInfo(share.Group);
        // The group is the server's choice, so the matching private key is looked up from its
        // answer.
        int k = share.Group == XTLS_GROUP_X25519 ? 0 : 1;
        Bytes shared(g->SharedSize);
        EXPECT_TRUE(tuzTlsKeyShareDerive(share.Group, {privateKey[k].data(), privateKey[k].size()}, share.Key,
                                         shared.data(), shared.size()));
        // Taken at this point because the handshake secrets depend on the transcript through the
        // ServerHello and on nothing later.
        Bytes hash = digest();
        // The empty view stands for no PSK; this client does not resume.
        EXPECT_TRUE(tls13HandshakeSchedule(selector, {nullptr, 0}, {shared.data(), shared.size()},
                                           {hash.data(), hash.size()}, handshakeSecret, clientHs, serverHs,
                                           hashSize));
        // From here on next() decrypts. The records behind the ServerHello are still unopened in
        // out, so installing the key now is early enough.
        EXPECT_TRUE(tls13RecordKeyDerive(cipher, {serverHs, hashSize}, &readKey));
        EXPECT_TRUE(tls13RecordKeyDerive(cipher, {clientHs, hashSize}, &writeKey));
        // EncryptedExtensions .. Finished, possibly several per record.
        Bytes stream;
        // Messages may share a record or span several, so the payloads are joined before they are
        // split into messages again.
        while (next(&type, &payload)) {
            EXPECT_EQ(type, (uint32_t)XTLS_RECORD_HANDSHAKE);
            append(stream, payload);
        }
        size_t at = 0;
        messages.clear();
        while (at < stream.size()) {
            EXPECT_EQ(tuzTlsHandshakeParse({stream.data() + at, stream.size() - at}, &m, nullptr), XTLS_OK);
            messages.emplace_back(stream.begin() + (long)at, stream.begin() + (long)(at + m.EncodedSize));
            // Includes the server's Finished, so digest() afterwards is the value that both the
            // client Finished and the application secrets need.
            transcriptUpdate(&transcript, {stream.data() + at, m.EncodedSize});
            at += m.EncodedSize;
        }
        // A flight that is cut short or ends in another message counts as a failure.
        return !messages.empty() && messages.back()[0] == XTLS_HANDSHAKE_FINISHED;
    }
    // The client Finished (flipping one bit when asked), then the
    // application keys.
    Bytes finished(bool corrupt = false)
    {
        // Call after a completed hello(), and once per connection: one digest, through the
        // server's Finished, serves both the MAC and the application secrets.
        Bytes key(hashSize), mac(hashSize), hash = digest();
        // The MAC key comes from the client's handshake traffic secret, so the server checks the
        // Finished against the same secret it reads the record with.
        tls13ExpandLabel(selector, {clientHs, hashSize}, labelView("finished"), {nullptr, 0}, key.data(), hashSize);
        tls13FinishedMac(selector, {key.data(), hashSize}, {hash.data(), hashSize}, mac.data(), hashSize);
        uint8_t master[48];
        EXPECT_TRUE(tls13ApplicationSchedule(selector, {handshakeSecret, hashSize}, {hash.data(), hashSize}, master,
                                             clientApp, serverApp, hashSize));
        // Changes the MAC before sealing, so the record still opens and the failure lies in the
        // Finished itself.
        if (corrupt)
            mac[0] ^= 1;
        Bytes msg = handshake(XTLS_HANDSHAKE_FINISHED, mac);
        // Must come before the switch below: the Finished travels under the handshake key, and
        // whatever is sealed afterwards uses the application key. Feed the returned bytes before
        // sealed application data.
        Bytes wire = seal(XTLS_RECORD_HANDSHAKE, msg);
        recordKeyClear(&readKey);
        recordKeyClear(&writeKey);
        EXPECT_TRUE(tls13RecordKeyDerive(cipher, {serverApp, hashSize}, &readKey));
        EXPECT_TRUE(tls13RecordKeyDerive(cipher, {clientApp, hashSize}, &writeKey));
        return wire;
    }
    // For hellos that need no retry: after a HelloRetryRequest hello() also returns true, but
    // there are no keys for finished() to work with.
    bool connect(const Hello &h = Hello())
    {
        if (!hello(h))
            return false;
        feed(finished());
        return tuzTlsSessionState(server) == XTLS_STATE_READY;
    }
};

struct Server {
    xtlssession *session = nullptr;
    // The config is needed just during creation. A refused config leaves session null.
    explicit Server(const xtlsserverconfig &config) { session = tuzTlsServerCreate(&config, nullptr); }
    ~Server() { tuzTlsSessionDestroy(session); }
};

xtlsidentity *p256Identity()
{
    static xtlsidentity *identity = [] {
        auto &m = identity_fixtures::material();
        const identity_fixtures::Bytes &cert = m["p256.crt"], &key = m["p256.p8"];
        xbytesview c{cert.data(), cert.size()};
        return tuzTlsIdentityP256(&c, 1, {key.data(), key.size()});
    }();
    return identity;
}

// The least that creation accepts: an identity, and no ALPN, selector, resumption or context of
// its own. Tests change a copy.
xtlsserverconfig defaultConfig()
{
    xtlsserverconfig config;
    tuzTlsServerConfigInit(&config);
    config.Identity = p256Identity();
    return config;
}

TEST(TlsServer, ConfigInitAndCreationChecksInOrder)
{
    xtlsserverconfig config;
    EXPECT_TRUE(tuzTlsServerConfigInit(&config));
    EXPECT_EQ(config.ResumeAgeTolerance, 10000u);
    EXPECT_FALSE(tuzTlsServerConfigInit(nullptr));
    EXPECT_EQ(errorMessage(), "TLS server config is null");

    // Neither captures anything, so they convert to the plain function pointers of the config.
    auto lookup = [](const xtlsserverresumerequest *, void *) -> xtlsresume * { return nullptr; };
    auto owned = [](const xtlsserverresumerequest *, xtlsresume **, void *) { return true; };
    const xstrview dup[] = {{"h2", 2}, {"h2", 2}};
    const xstrview empty[] = {{"", 0}};
    // One byte longer than the 1-byte length of an ALPN name can express.
    std::string longName(256, 'a');
    const xstrview tooLong[] = {{longName.data(), longName.size()}};
    xtlsversion v10[] = {0x0301};
    xtlspolicy noVersion;
    tuzTlsPolicyInit(&noVersion);
    struct Case {
        std::function<void(xtlsserverconfig &)> change;
        xerrkind kind;
        int32_t code;
        const char *message;
    } cases[] = {
        {[&](xtlsserverconfig &c) { c.Resume = lookup, c.ResumeOwnedV1 = owned, c.Identity = nullptr; }, XERR_ARGUMENT,
         XTLS_ERROR_RESUME, "TLS server borrowed and owned resume lookups are mutually exclusive"},
        {[&](xtlsserverconfig &c) { c.Identity = nullptr; }, XERR_ARGUMENT, XTLS_ERROR_IDENTITY,
         "TLS server requires a static identity or selector"},
        {[&](xtlsserverconfig &c) { c.ProtocolCount = 1; }, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT,
         "TLS server ALPN protocol array is null"},
        {[&](xtlsserverconfig &c) { c.Protocols = empty, c.ProtocolCount = 1; }, XERR_VALUE, XTLS_ERROR_EXTENSION,
         "TLS server ALPN protocol list is invalid"},
        {[&](xtlsserverconfig &c) { c.Protocols = tooLong, c.ProtocolCount = 1; }, XERR_VALUE, XTLS_ERROR_EXTENSION,
         "TLS server ALPN protocol list is invalid"},
        {[&](xtlsserverconfig &c) { c.Protocols = dup, c.ProtocolCount = 2; }, XERR_EXISTS, XTLS_ERROR_EXTENSION,
         "TLS server ALPN protocol list contains a duplicate"},
    };
    // Each case starts from a config that would be accepted, so the change alone causes the
    // refusal. The first case breaks two rules at once, both lookups and no identity, and so pins
    // which one is checked first.
    for (const Case &k : cases) {
        xtlsserverconfig c = defaultConfig();
        k.change(c);
        // Without this an error left by the case before could satisfy the checks below.
        tuzClearError();
        EXPECT_EQ(tuzTlsServerCreate(&c, nullptr), nullptr);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr) << k.message;
        EXPECT_EQ(tuzErrorKind(e), k.kind) << k.message;
        EXPECT_EQ(tuzErrorCode(e), k.code) << k.message;
        EXPECT_STREQ(tuzErrorOperation(e), "create-tls-server");
        EXPECT_STREQ(tuzErrorMessage(e), k.message);
    }
    // A policy without TLS 1.2 or 1.3 is refused by the server even when
    // the context takes it.
    noVersion.Versions = v10;
    noVersion.VersionCount = 1;
    xtlscontextconfig cc;
    tuzTlsContextConfigInit(&cc);
    cc.Policy = &noVersion;
    xtlscontext *context = tuzTlsContextCreate(&cc);
    tuzClearError();
    // The context is free to refuse such a policy by itself; the server's own check is tested just
    // when it does not.
    if (context) {
        xtlsserverconfig c = defaultConfig();
        c.Context = context;
        EXPECT_EQ(tuzTlsServerCreate(&c, nullptr), nullptr);
        EXPECT_EQ(errorMessage(), "TLS server policy does not enable TLS 1.2 or TLS 1.3");
        tuzTlsContextRelease(context);
    }
    // A fresh server waits for input in HANDSHAKE.
    Server s(defaultConfig());
    ASSERT_NE(s.session, nullptr);
    EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_HANDSHAKE);
    EXPECT_EQ(tuzTlsSessionWait(s.session), (uint32_t)XTLS_WAIT_INPUT);
    // With no input a drive is not an error: it reports that it would have to wait.
    EXPECT_EQ(tuzTlsServerDrive(s.session), XTLS_AGAIN);
    xstrview name;
    // A missing name is an ordinary answer: false, and no error raised.
    EXPECT_FALSE(tuzTlsServerName(s.session, &name));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzTlsServerResumed(s.session));
}

TEST(TlsServer, HandshakeCompletesAndEchoes)
{
    Server s(defaultConfig());
    Client c(s.session);
    Hello h;
    h.serverName = "host.test";
    ASSERT_TRUE(c.hello(h));
    // EncryptedExtensions, Certificate, CertificateVerify, Finished.
    ASSERT_EQ(c.messages.size(), 4u);
    // messages[0] is EncryptedExtensions; the ServerHello is not in this list because hello()
    // reads it separately.
    EXPECT_EQ(c.messages[1][0], XTLS_HANDSHAKE_CERTIFICATE);
    // Sending its own flight does not make the server ready; it waits for the client's Finished.
    EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_HANDSHAKE);
    // A compatibility ChangeCipherSpec before the Finished is dropped.
    c.feed(record(XTLS_RECORD_CHANGE_CIPHER_SPEC, {1}));
    EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_HANDSHAKE);
    c.feed(c.finished());
    ASSERT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_READY) << errorMessage();
    xstrview name;
    ASSERT_TRUE(tuzTlsServerName(s.session, &name));
    EXPECT_EQ(std::string(name.Data, name.Size), "host.test");

    Bytes ping{'p', 'i', 'n', 'g'};
    // finished() has installed the application keys, so this opens at the server just if both
    // sides derived the same secrets.
    c.feed(c.seal(XTLS_RECORD_APPLICATION_DATA, ping));
    char buf[16];
    size_t n = 0;
    ASSERT_EQ(tuzTlsSessionRead(s.session, buf, sizeof buf, &n), XTLS_OK);
    EXPECT_EQ(std::string(buf, n), "ping");
    size_t written = 0;
    // The write queues its record directly: draining is enough and no drive is needed.
    ASSERT_EQ(tuzTlsSessionWrite(s.session, "pong", 4, &written), XTLS_OK);
    c.drain();
    uint32_t type;
    Bytes payload;
    ASSERT_TRUE(c.next(&type, &payload));
    EXPECT_EQ(type, (uint32_t)XTLS_RECORD_APPLICATION_DATA);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "pong");
}

// Each bad ClientHello, the error it raises and the alert on the wire.
struct BadHello {
    const char *name;
    std::function<void(Hello &)> change;
    const char *message;
    int alert;
};

// One identity with its obfuscated age and a 32-byte binder.
Bytes pskExtension(uint8_t binderByte = 0xB1)
{
    // A 2-byte length, the 4-byte identity 1 2 3 4 and the 4-byte age 0 0 0 9: 10 bytes in all.
    Bytes ids;
    put16(ids, 4);
    ids.insert(ids.end(), {1, 2, 3, 4, 0, 0, 0, 9});
    Bytes data;
    put16(data, ids.size());
    append(data, ids);
    // The braces make one byte of value 32, the binder's length prefix, not 32 elements. The 32
    // binder bytes follow, 33 in all.
    Bytes binder{32};
    // A filler and not a computed MAC, so this extension suits hellos that are refused before any
    // binder is checked.
    binder.insert(binder.end(), 32, binderByte);
    put16(data, binder.size());
    append(data, binder);
    return ext(XTLS_EXTENSION_PRE_SHARED_KEY, data);
}

TEST(TlsServer, BadClientHellosGetTheirAlert)
{
    // Each entry spoils one property of the default Hello. Where two fields change it is because
    // one alone would not do: without a common group the share has to go as well, and the fallback
    // signal matters just when the client offers less than the server's best version.
    const BadHello cases[] = {
        {"fallback signal", [](Hello &h) { h.suites.push_back(0x5600), h.versions = {XTLS_VERSION_1_2}; },
         "TLS client sent an inappropriate fallback signal", XTLS_ALERT_INAPPROPRIATE_FALLBACK},
        {"TLS 1.1 only", [](Hello &h) { h.versions = {0x0302}; },
         "TLS client and server have no supported protocol version", XTLS_ALERT_PROTOCOL_VERSION},
        // Without a PSK there is no key to seal early data with.
        {"early data without a PSK", [](Hello &h) { h.after.push_back(ext(XTLS_EXTENSION_EARLY_DATA, {})); },
         "TLS early_data was offered without a pre_shared_key", XTLS_ALERT_ILLEGAL_PARAMETER},
        {"TLS 1.3 with deflate offered", [](Hello &h) { h.compression = {1, 0}; },
         "TLS 1.3 ClientHello requires only null compression", XTLS_ALERT_ILLEGAL_PARAMETER},
        {"pre_shared_key not last",
         [](Hello &h) { h.before.push_back(pskExtension()), h.after.push_back(ext(XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES, {1, 1})); },
         "TLS pre_shared_key must be the final extension", XTLS_ALERT_DECODE_ERROR},
        {"no signature_algorithms", [](Hello &h) { h.signatureAlgorithms = false; },
         "TLS ClientHello is missing a required extension", XTLS_ALERT_DECODE_ERROR},
        {"no common signature", [](Hello &h) { h.signatures = {XTLS_SIGNATURE_RSA_PSS_RSAE_SHA256}; },
         "TLS client and server have no usable signature scheme", XTLS_ALERT_HANDSHAKE_FAILURE},
        {"no common group", [](Hello &h) { h.groups = {XTLS_GROUP_FFDHE2048}, h.shareGroups = {}; },
         "TLS client and server have no common key share", XTLS_ALERT_HANDSHAKE_FAILURE},
        {"no common suite", [](Hello &h) { h.suites = {XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256}; },
         "TLS client and server have no usable cipher for the selected version", XTLS_ALERT_HANDSHAKE_FAILURE},
    };
    for (const BadHello &k : cases) {
        SCOPED_TRACE(k.name);
        Server s(defaultConfig());
        Client c(s.session);
        Hello h;
        k.change(h);
        // Goes through feed() and not hello(), which would take the alert out of the queue. No
        // keys exist yet, so alert() reads it as plaintext.
        c.feed(record(XTLS_RECORD_HANDSHAKE, c.clientHello(h)));
        EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
        EXPECT_EQ(errorMessage(), k.message);
        EXPECT_EQ(c.alert(), k.alert);
        // The current error outlives the session, so it is cleared before the next case.
        tuzClearError();
    }
}

// Safari 15.4 on macOS 12.3.1, as recorded from the wire: its
// signature_algorithms lists rsa_pss_rsae_sha384 twice, which the first
// occurrence answers like any other list.
TEST(TlsServer, RecordedSafariHelloWithARepeatedSchemeGetsAServerHello)
{
    // The recording is a single run of hex digits: the extraction below stops at the first
    // whitespace, so a line break inside the file would cut it short.
    std::ifstream in(std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/data/safari_15_4.hex");
    std::string text;
    in >> text;
    Bytes body;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        body.push_back((uint8_t)std::stoi(text.substr(i, 2), nullptr, 16));
    // Also catches a missing or truncated file, which would otherwise reach the server as an empty
    // or broken hello.
    ASSERT_EQ(body.size(), 508u);
    // The pattern ends in the same pair twice. Finding it proves that the data still contains the
    // repeat, without which the test would pass and show nothing.
    Bytes schemes{0x00, 0x16, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03, 0x02, 0x03, 0x08, 0x05, 0x08, 0x05};
    ASSERT_NE(std::search(body.begin(), body.end(), schemes.begin(), schemes.end()), body.end());
    Server s(defaultConfig());
    Client c(s.session);
    // The recording is the body alone; both headers are added here, with the record version 0x0301
    // that TLS allows for a first ClientHello.
    c.feed(record(XTLS_RECORD_HANDSHAKE, handshake(XTLS_HANDSHAKE_CLIENT_HELLO, body), 0x0301));
    ASSERT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_HANDSHAKE) << errorMessage();
    uint32_t type = 0;
    Bytes payload;
    // This client does not hold the private key behind the recorded share, so the check ends at
    // the ServerHello, the last message it can read.
    ASSERT_TRUE(c.next(&type, &payload));
    EXPECT_EQ(type, (uint32_t)XTLS_RECORD_HANDSHAKE);
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload[0], XTLS_HANDSHAKE_SERVER_HELLO);
    EXPECT_EQ(tuzTlsSessionVersion(s.session), XTLS_VERSION_1_3);
}

// 64 KB of empty extensions of distinct types, the worst case of a filter
// keyed by part of the type: taken in one linear pass, and a repeat among
// them, however far from its twin, still fails the handshake (RFC 8446,
// 4.2) with one fatal alert.
TEST(TlsServer, SixteenThousandExtensionsAreReadOnceAndARepeatIsFatal)
{
    for (bool repeat : {false, true}) {
        SCOPED_TRACE(repeat ? "with a repeat" : "all distinct");
        Hello h;
        // Types 0x0100 to 0x3F1B, above those the standard part of the hello uses, so no repeat
        // arises by accident. At 4 bytes each they take 63600 bytes, which with the rest still
        // fits the 16-bit length of the extension block.
        for (uint16_t i = 0; i < 15900; ++i)
            h.after.push_back(ext((uint16_t)(0x0100 + i), {}));
        // Repeats the first type of the run at its far end, with 15899 others in between.
        if (repeat)
            h.after.push_back(ext(0x0100, {}));
        Server s(defaultConfig());
        Client c(s.session);
        Bytes hello = c.clientHello(h);
        ASSERT_GT(hello.size(), 63000u);
        // The hello is larger than one record may be, so it arrives in four and the server has to
        // reassemble it.
        c.feed(records(hello));
        if (!repeat) {
            EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_HANDSHAKE) << errorMessage();
            uint32_t type = 0;
            Bytes payload;
            ASSERT_TRUE(c.next(&type, &payload));
            EXPECT_EQ(payload[0], XTLS_HANDSHAKE_SERVER_HELLO);
            // The accepted hello ends here; the checks below belong to the repeat.
            continue;
        }
        EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
        EXPECT_EQ(errorMessage(), "TLS extension type appears more than once");
        tuzClearError();
        EXPECT_EQ(c.alert(), XTLS_ALERT_DECODE_ERROR);
    }
}

// A client that offers P-256 and X25519 without any share gets a
// HelloRetryRequest for X25519 (the server's first group); the second
// ClientHello may change only padding, the key share and PSK binders.
TEST(TlsServer, SecondClientHelloAfterRetry)
{
    // P-256 is listed first, so a request for X25519 shows the server following its own order and
    // not the client's. The key_share extension is present with an empty list.
    auto first = [] {
        Hello h;
        h.groups = {XTLS_GROUP_SECP256R1, XTLS_GROUP_X25519};
        h.shareGroups = {};
        h.after.push_back(ext(XTLS_EXTENSION_PADDING, Bytes(7, 0)));
        return h;
    };
    // Built from first() so that everything but the two permitted differences, the share and the
    // padding (7 bytes, then 30), is identical.
    auto second = [&] {
        Hello h = first();
        h.shareGroups = {XTLS_GROUP_X25519};
        h.after = {ext(XTLS_EXTENSION_PADDING, Bytes(30, 0))};
        return h;
    };
    {
        Server s(defaultConfig());
        Client c(s.session);
        ASSERT_TRUE(c.hello(first()));
        // hello() returns true for a complete flight as well, so the retry has to be confirmed
        // separately.
        ASSERT_TRUE(c.retried);
        // The compatibility ChangeCipherSpec may come between the hellos.
        c.feed(record(XTLS_RECORD_CHANGE_CIPHER_SPEC, {1}));
        ASSERT_TRUE(c.hello(second())) << errorMessage();
        // Completing the handshake is the real check of the retry: the Finished verifies just if
        // both sides folded the first hello into the transcript in the same way.
        c.feed(c.finished());
        EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_READY) << errorMessage();
    }
    // Each change is applied to the valid second hello, so the difference from the first is the
    // sole reason for the refusal.
    struct Case {
        const char *name;
        std::function<void(Hello &)> change;
        const char *message;
        int alert;
    } cases[] = {
        {"changed random", [](Hello &h) { h.randomByte = 0x22; }, "TLS second ClientHello changed a fixed field",
         XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"added cookie", [](Hello &h) { h.after.push_back(ext(XTLS_EXTENSION_COOKIE, {0, 1, 7})); },
         "TLS second ClientHello added a forbidden extension", XTLS_ALERT_DECODE_ERROR},
        {"added extension", [](Hello &h) { h.serverName = "late.test"; }, "TLS second ClientHello added an extension",
         XTLS_ALERT_DECODE_ERROR},
        {"removed extension", [](Hello &h) { h.signatureAlgorithms = false; },
         "TLS second ClientHello removed a stable extension", XTLS_ALERT_DECODE_ERROR},
        {"changed extension", [](Hello &h) { h.signatures = {XTLS_SIGNATURE_ED25519}; },
         "TLS second ClientHello changed a stable extension value", XTLS_ALERT_DECODE_ERROR},
        {"other group", [](Hello &h) { h.shareGroups = {XTLS_GROUP_SECP256R1}; },
         "TLS second ClientHello has an invalid retry key share", XTLS_ALERT_HANDSHAKE_FAILURE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Server s(defaultConfig());
        Client c(s.session);
        ASSERT_TRUE(c.hello(first()));
        Hello h = second();
        k.change(h);
        // Sent with feed() so that the alert stays queued for alert().
        c.feed(record(XTLS_RECORD_HANDSHAKE, c.clientHello(h)));
        EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
        EXPECT_EQ(errorMessage(), k.message);
        EXPECT_EQ(c.alert(), k.alert);
        tuzClearError();
    }
}

struct SelectorCase {
    const char *name;
    // Plays the selector: it may edit the choice, raise an error, or both, and returns whether it
    // accepts.
    std::function<bool(xtlsserverchoice *)> select;
    const char *message;
    int alert;
};

TEST(TlsServer, SelectorAnswersAreChecked)
{
    // The config takes a plain function pointer, so the trampoline cannot capture anything; it
    // reaches the behaviour of the current case through this static.
    static std::function<bool(xtlsserverchoice *)> current;
    auto trampoline = [](const xtlsserverrequest *, xtlsserverchoice *choice, void *) { return current(choice); };
    const SelectorCase cases[] = {
        {"rejects", [](xtlsserverchoice *) { return false; }, "TLS server identity selector rejected the ClientHello",
         XTLS_ALERT_INTERNAL_ERROR},
        {"own error",
         [](xtlsserverchoice *) {
             tuzSetErrorInfo(XERR_NOT_FOUND, "test", 7, "no such tenant");
             return false;
         },
         "no such tenant", XTLS_ALERT_INTERNAL_ERROR},
        {"true with an error",
         [](xtlsserverchoice *) {
             // An error left current turns the selector's true into a failure, and its message is
             // the one reported.
             tuzSetErrorInfo(XERR_STATE, "test", 8, "tenant is loading");
             return true;
         },
         "tenant is loading", XTLS_ALERT_INTERNAL_ERROR},
        {"no identity", [](xtlsserverchoice *c) { return c->Identity = nullptr, true; },
         "TLS server did not select an identity", XTLS_ALERT_INTERNAL_ERROR},
        {"protocol not offered", [](xtlsserverchoice *c) { return c->Protocol = 1, true; },
         "TLS server selected an ALPN protocol that was not offered", XTLS_ALERT_HANDSHAKE_FAILURE},
        {"protocol out of range", [](xtlsserverchoice *c) { return c->Protocol = 5, true; },
         "TLS server selected an ALPN protocol that was not offered", XTLS_ALERT_HANDSHAKE_FAILURE},
    };
    // The choice's Protocol is an index into this list. The client offers h2 alone, so 1 names a
    // configured protocol that it did not offer, and 5 lies beyond the list.
    const xstrview protocols[] = {{"h2", 2}, {"http/1.1", 8}};
    for (const SelectorCase &k : cases) {
        SCOPED_TRACE(k.name);
        // Must be set before the ClientHello is fed, because that is when the selector runs.
        current = k.select;
        xtlsserverconfig config = defaultConfig();
        config.Select = trampoline;
        config.Protocols = protocols;
        config.ProtocolCount = 2;
        Server s(config);
        Client c(s.session);
        Hello h;
        h.protocols = {"h2"};
        c.feed(record(XTLS_RECORD_HANDSHAKE, c.clientHello(h)));
        EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
        EXPECT_EQ(errorMessage(), k.message);
        EXPECT_EQ(c.alert(), k.alert);
        tuzClearError();
    }
    // The identity a selector hands over stays alive through the session
    // even after the selector's own reference is gone.
    xtlsidentity *held = tuzTlsIdentityRetain(p256Identity());
    // Static so that the lambda below can use it without a capture.
    static xtlsidentity *handed;
    handed = held;
    current = [](xtlsserverchoice *c) {
        EXPECT_TRUE(tuzTlsServerChoiceSetIdentityV1(c, handed));
        EXPECT_TRUE(tuzTlsServerChoiceSetIdentityV1(c, handed)); // the first reference is dropped
        c->Cookie = 99;
        return true;
    };
    // Starts without an identity, so the connection can succeed just through what the selector
    // sets.
    xtlsserverconfig config;
    tuzTlsServerConfigInit(&config);
    config.Select = trampoline;
    Server s(config);
    Client c(s.session);
    ASSERT_TRUE(c.connect()) << errorMessage();
    uint64_t cookie = 0;
    // The value the selector put in the choice can be read back from the session once it has run.
    EXPECT_TRUE(tuzTlsServerCookie(s.session, &cookie));
    EXPECT_EQ(cookie, 99u);
    tuzTlsIdentityRelease(held);
    // With an error already current the slot is left alone.
    xtlsserverchoice choice{nullptr, XTLS_SERVER_PROTOCOL_NONE, 0, nullptr};
    tuzSetErrorInfo(XERR_STATE, "test", 1, "pending");
    // A refused call must leave no owner behind in the slot, since nobody would know to release
    // it.
    EXPECT_FALSE(tuzTlsServerChoiceSetIdentityV1(&choice, p256Identity()));
    EXPECT_EQ(choice.IdentityOwnerV1, nullptr);
    tuzClearError();
}

TEST(TlsServer, ClientFinishedIsVerified)
{
    Server s(defaultConfig());
    Client c(s.session);
    ASSERT_TRUE(c.hello(Hello()));
    // Sealed under the handshake key, so the server opens the record and fails on the MAC inside
    // it, not on the record protection.
    Bytes bad = c.finished(true);
    // The server still reads with the client handshake key: undo the switch.
    recordKeyClear(&c.readKey);
    ASSERT_TRUE(tls13RecordKeyDerive(c.cipher, {c.serverApp, c.hashSize}, &c.readKey));
    // The server's answer comes under its application key, which is why the read key is set up
    // before the alert is fetched.
    c.feed(bad);
    EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
    EXPECT_EQ(errorMessage(), "TLS client Finished verification failed");
    EXPECT_EQ(c.alert(), XTLS_ALERT_DECRYPT_ERROR);
    tuzClearError();
}

TEST(TlsServer, ProtectionRulesDuringTheHandshake)
{
    struct Case {
        const char *name;
        // Runs after hello(), so seal() uses the client's handshake key. Cases that return
        // record() directly send plaintext.
        std::function<Bytes(Client &)> send;
        const char *message;
        int alert;
    } cases[] = {
        {"plaintext Finished", [](Client &) { return record(XTLS_RECORD_HANDSHAKE, handshake(20, Bytes(32, 0))); },
         "TLS 1.3 protected record has an invalid outer type", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"protected ClientHello", [](Client &c) { return c.seal(XTLS_RECORD_HANDSHAKE, c.clientHello(Hello())); },
         "TLS server expected a valid client Finished", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"application data", [](Client &c) { return c.seal(XTLS_RECORD_APPLICATION_DATA, {1, 2}); },
         "TLS server received an unexpected handshake record type", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"bad ChangeCipherSpec", [](Client &) { return record(XTLS_RECORD_CHANGE_CIPHER_SPEC, {2}); },
         "TLS compatibility ChangeCipherSpec is malformed", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"warning close_notify", [](Client &c) { return c.seal(XTLS_RECORD_ALERT, {1, 0}); },
         "TLS peer closed during the server handshake", XTLS_ALERT_UNEXPECTED_MESSAGE},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Server s(defaultConfig());
        Client c(s.session);
        ASSERT_TRUE(c.hello(Hello()));
        // feed() collects the server's output without opening it, so there is still time to change
        // the read key before alert() looks at it.
        c.feed(k.send(c));
        EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
        EXPECT_EQ(errorMessage(), k.message);
        // Alerts now travel under the server's application key.
        recordKeyClear(&c.readKey);
        // finished() was never called here, so the application secrets do not exist yet. They are
        // derived from the same digest, through the server's Finished, that finished() would use;
        // of the results just the server's secret is needed.
        Bytes key(c.hashSize);
        uint8_t master[48], clientApp[48];
        Bytes hash = c.digest();
        ASSERT_TRUE(tls13ApplicationSchedule(c.selector, {c.handshakeSecret, c.hashSize}, {hash.data(), hash.size()},
                                             master, clientApp, c.serverApp, c.hashSize));
        ASSERT_TRUE(tls13RecordKeyDerive(c.cipher, {c.serverApp, c.hashSize}, &c.readKey));
        EXPECT_EQ(c.alert(), k.alert);
        tuzClearError();
    }
}

TEST(TlsServer, AfterTheHandshake)
{
    struct Case {
        const char *name;
        std::function<Bytes(Client &)> send;
        const char *message; // empty: the session stays READY
        int alert;           // -1: nothing on the wire
    } cases[] = {
        {"corrupted record",
         [](Client &c) {
             // The last byte of a protected record belongs to its authentication tag, so the
             // lengths and the header stay valid and decryption is what fails.
             Bytes r = c.seal(XTLS_RECORD_APPLICATION_DATA, {1, 2, 3});
             r.back() ^= 0x40;
             return r;
         },
         "", XTLS_ALERT_BAD_RECORD_MAC},
        {"KeyUpdate split over records",
         [](Client &c) {
             // A KeyUpdate is type 24, a 3-byte length of 1 and the value. Three of its five bytes
             // go in the first record and two in the second, each sealed properly, so the split is
             // the sole offence.
             Bytes r = c.seal(XTLS_RECORD_HANDSHAKE, {24, 0, 0});
             append(r, c.seal(XTLS_RECORD_HANDSHAKE, {1, 0}));
             return r;
         },
         "TLS server requires one complete KeyUpdate per record", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"KeyUpdate with another message",
         [](Client &c) { return c.seal(XTLS_RECORD_HANDSHAKE, {24, 0, 0, 1, 0, 24, 0, 0, 1, 0}); },
         "TLS server requires one complete KeyUpdate per record", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"KeyUpdate of value 2", [](Client &c) { return c.seal(XTLS_RECORD_HANDSHAKE, {24, 0, 0, 1, 2}); },
         "TLS KeyUpdate request value is invalid", XTLS_ALERT_ILLEGAL_PARAMETER},
        {"renegotiation ClientHello", [](Client &c) { return c.seal(XTLS_RECORD_HANDSHAKE, c.clientHello(Hello())); },
         "TLS server requires one complete KeyUpdate per record", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"ChangeCipherSpec", [](Client &) { return record(XTLS_RECORD_CHANGE_CIPHER_SPEC, {1}); },
         "TLS server received an unexpected record after the handshake", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {"record of 18433 bytes",
         [](Client &) {
             // Zeros behind a plaintext header, never sealed: the length in the header is enough
             // for the refusal.
             Bytes r{XTLS_RECORD_APPLICATION_DATA, 3, 3};
             put16(r, 18433);
             r.resize(5 + 18433);
             return r;
         },
         "", XTLS_ALERT_RECORD_OVERFLOW},
        {"warning alert", [](Client &c) { return c.seal(XTLS_RECORD_ALERT, {1, 112}); },
         "TLS peer sent an unsupported warning alert", -1},
        {"fatal alert", [](Client &c) { return c.seal(XTLS_RECORD_ALERT, {2, 40}); }, "TLS peer sent a fatal alert",
         -1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Server s(defaultConfig());
        Client c(s.session);
        ASSERT_TRUE(c.connect()) << errorMessage();
        c.feed(k.send(c));
        EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
        // The cases without a fixed message are judged by their state and alert.
        if (*k.message) {
            EXPECT_EQ(errorMessage(), k.message);
        }
        // After connect() the read key is the application key, so alerts can be opened as they
        // are. For the two alerts sent by the client -1 is expected: the server does not answer an
        // alert with another.
        EXPECT_EQ(c.alert(), k.alert);
        tuzClearError();
    }
}

TEST(TlsServer, KeyUpdateIsInstalledAndAnswered)
{
    Server s(defaultConfig());
    Client c(s.session);
    ASSERT_TRUE(c.connect());
    // update_requested: the answer comes under the old server key, then
    // both directions move on.
    Bytes request = c.seal(XTLS_RECORD_HANDSHAKE, {24, 0, 0, 1, 1});
    uint8_t nextClient[48], nextServer[48];
    RecordKey newWrite{}, newRead{};
    // The next secrets come from the current ones, one step per update. They are prepared here but
    // installed later, because the server's answer must still be read with the old key.
    ASSERT_TRUE(tls13TrafficUpdate(c.cipher, {c.clientApp, c.hashSize}, nextClient, c.hashSize, &newWrite, "test"));
    ASSERT_TRUE(tls13TrafficUpdate(c.cipher, {c.serverApp, c.hashSize}, nextServer, c.hashSize, &newRead, "test"));
    // The request was the last record under the old client key, so that key is retired before
    // anything else can be sealed with it.
    recordKeyClear(&c.writeKey);
    c.feed(request);
    ASSERT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_READY) << errorMessage();
    uint32_t type;
    Bytes payload;
    ASSERT_TRUE(c.next(&type, &payload));
    EXPECT_EQ(type, (uint32_t)XTLS_RECORD_HANDSHAKE);
    // The answer carries 0, meaning no update is requested in return; a 1 here would have the two
    // sides answering each other without end.
    EXPECT_EQ(payload, (Bytes{24, 0, 0, 1, 0}));
    c.writeKey = newWrite;
    // Switched after the answer has been read and not before, as the server changes its own key
    // right behind that message.
    recordKeyClear(&c.readKey);
    c.readKey = newRead;
    // Opens at the server just if it moved its read key; the "yes" below tests the other
    // direction.
    c.feed(c.seal(XTLS_RECORD_APPLICATION_DATA, {'o', 'k'}));
    char buf[4];
    size_t n = 0;
    ASSERT_EQ(tuzTlsSessionRead(s.session, buf, sizeof buf, &n), XTLS_OK) << errorMessage();
    EXPECT_EQ(std::string(buf, n), "ok");
    size_t written = 0;
    ASSERT_EQ(tuzTlsSessionWrite(s.session, "yes", 3, &written), XTLS_OK);
    c.drain();
    ASSERT_TRUE(c.next(&type, &payload));
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "yes");
}

TEST(TlsServer, WarningsAfterTheHandshakeCostNothing)
{
    Server s(defaultConfig());
    Client c(s.session);
    ASSERT_TRUE(c.connect());
    // 5000 alerts in all. Checking after every hundred shows that nothing piles up: the input is
    // used up, no plaintext appears and no reply is queued.
    for (int round = 0; round < 50; ++round) {
        Bytes flood;
        for (int i = 0; i < 100; ++i)
            append(flood, c.seal(XTLS_RECORD_ALERT, {1, XTLS_ALERT_USER_CANCELED}));
        c.feed(flood);
        ASSERT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_READY) << errorMessage();
        EXPECT_EQ(tuzTlsSessionFeedSize(s.session), 0u);
        EXPECT_EQ(tuzTlsSessionPlainSize(s.session), 0u);
        EXPECT_EQ(tuzTlsSessionSendSize(s.session), 0u);
    }
    // A close_notify ends the client's direction; ours closes in order.
    c.feed(c.seal(XTLS_RECORD_ALERT, {1, 0}));
    // TLS 1.3 closes each direction separately, so the server may go on sending after the client
    // has finished.
    EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_READY);
    ASSERT_EQ(tuzTlsSessionClose(s.session), XTLS_OK);
    // The server's own closing records are taken out first; the state is checked with nothing left
    // to send.
    c.drain();
    EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_CLOSED);
}

// TLSPlaintext holds at most 2^14 bytes, a TLS 1.3 TLSCiphertext 2^14 + 256
// (RFC 8446, 5.1 and 5.2): one byte more is record_overflow either way.
TEST(TlsServer, OversizedRecordsGetRecordOverflow)
{
    {
        Server s(defaultConfig());
        Client c(s.session);
        // 16384 + 1 bytes, before any keys exist, so the plaintext limit applies.
        c.feed(record(XTLS_RECORD_HANDSHAKE, Bytes(16385, 0x01)));
        EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
        EXPECT_EQ(errorMessage(), "TLS plaintext record exceeds 16384 bytes");
        tuzClearError();
        EXPECT_EQ(c.alert(), XTLS_ALERT_RECORD_OVERFLOW);
    }
    {
        Server s(defaultConfig());
        Client c(s.session);
        ASSERT_TRUE(c.connect());
        // 16384 + 256 + 1 bytes. The body is not real ciphertext; the length is refused before it
        // could matter.
        c.feed(record(XTLS_RECORD_APPLICATION_DATA, Bytes(16641, 0x02)));
        EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
        tuzClearError();
        EXPECT_EQ(c.alert(), XTLS_ALERT_RECORD_OVERFLOW);
    }
}

TEST(TlsServer, TruncationSendsNoAlert)
{
    Server s(defaultConfig());
    Client c(s.session);
    ASSERT_TRUE(c.connect());
    Bytes r = c.seal(XTLS_RECORD_APPLICATION_DATA, Bytes(100, 7));
    // Leaves the header and part of the body, so the server knows that more is to come.
    r.resize(r.size() / 2);
    c.feed(r);
    // Half a record is not an error while the rest may still arrive. It becomes one at the end of
    // input, which came without a close_notify.
    EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_READY);
    EXPECT_EQ(tuzTlsSessionEof(s.session), XTLS_ERROR);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorCode(e), XTLS_ERROR_TRUNCATED);
    EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
    c.drain();
    // The transport is gone by then, so the failure is reported to the caller and nothing goes on
    // the wire.
    EXPECT_EQ(c.alert(), -1);
    tuzClearError();
}

TEST(TlsServer, BudgetsBoundOneDrive)
{
    xtlscontextconfig cc;
    tuzTlsContextConfigInit(&cc);
    // One record per drive. connect() still works because feed() keeps driving for as long as it
    // gets XTLS_OK.
    cc.Limits.RecordBudget = 1;
    xtlscontext *context = tuzTlsContextCreate(&cc);
    ASSERT_NE(context, nullptr);
    xtlsserverconfig config = defaultConfig();
    config.Context = context;
    Server s(config);
    // The session goes on using the context after this, so it has to hold a reference of its own.
    tuzTlsContextRelease(context);
    Client c(s.session);
    ASSERT_TRUE(c.connect());
    Bytes three;
    for (int i = 0; i < 3; ++i)
        append(three, c.seal(XTLS_RECORD_APPLICATION_DATA, {(uint8_t)('a' + i)}));
    // Feeds the session directly, because Client::feed() would drive until nothing was left and
    // hide the budget.
    ASSERT_EQ(tuzTlsSessionFeed(s.session, three.data(), three.size()), XTLS_OK);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(tuzTlsServerDrive(s.session), XTLS_OK);
        // Each record holds one byte, so the plaintext size equals the number of records handled
        // so far.
        EXPECT_EQ(tuzTlsSessionPlainSize(s.session), (size_t)i);
    }
    EXPECT_EQ(tuzTlsServerDrive(s.session), XTLS_AGAIN);
}

TEST(TlsServer, UnreadPlaintextStopsReading)
{
    xtlscontextconfig cc;
    tuzTlsContextConfigInit(&cc);
    // Room for one record of 10000 bytes but not for two, 20000 being above 16384.
    cc.Limits.PlainLimit = 16384;
    xtlscontext *context = tuzTlsContextCreate(&cc);
    ASSERT_NE(context, nullptr) << errorMessage();
    xtlsserverconfig config = defaultConfig();
    config.Context = context;
    Server s(config);
    tuzTlsContextRelease(context);
    Client c(s.session);
    ASSERT_TRUE(c.connect());
    Bytes three;
    for (int i = 0; i < 3; ++i)
        append(three, c.seal(XTLS_RECORD_APPLICATION_DATA, Bytes(10000, (uint8_t)('a' + i))));
    // All three records are handed over at once, so whatever is not yet decrypted has to wait in
    // the input queue.
    ASSERT_EQ(tuzTlsSessionFeed(s.session, three.data(), three.size()), XTLS_OK);
    std::string got;
    for (int round = 0; round < 3; ++round) {
        tuzTlsServerDrive(s.session);
        // One record fits beside nothing else: the next waits for the
        // application, and nothing more is read meanwhile.
        EXPECT_EQ(tuzTlsSessionPlainSize(s.session), 10000u);
        // In the last round no record is left waiting, so the session is no longer held up by the
        // application.
        if (round < 2) {
            EXPECT_EQ(tuzTlsSessionWait(s.session), (uint32_t)XTLS_WAIT_APPLICATION);
            EXPECT_EQ(tuzTlsServerDrive(s.session), XTLS_AGAIN);
        }
        char buf[10000];
        size_t n = 0;
        // The buffer takes the full 10000 bytes and empties the plaintext queue, which makes room
        // for the next round's record.
        ASSERT_EQ(tuzTlsSessionRead(s.session, buf, sizeof buf, &n), XTLS_OK);
        got.append(buf, n);
    }
    // Nothing was lost, repeated or reordered while reading was held back.
    EXPECT_EQ(got, std::string(10000, 'a') + std::string(10000, 'b') + std::string(10000, 'c'));
    EXPECT_EQ(tuzTlsSessionFeedSize(s.session), 0u);
}

TEST(TlsServer, SendLimitBelowTheFlightFails)
{
    // A chain longer than the smallest send limit a context accepts.
    auto &m = identity_fixtures::material();
    const identity_fixtures::Bytes &cert = m["p256.crt"], &key = m["p256.p8"];
    // The same certificate repeated until the total exceeds 20000 bytes: a 400-byte certificate
    // would be taken 51 times, giving 20400. That is more than the 18437 bytes of the send limit,
    // whatever the size of the certificate.
    std::vector<xbytesview> chain(20000 / cert.size() + 1, xbytesview{cert.data(), cert.size()});
    xtlsidentity *identity = tuzTlsIdentityP256(chain.data(), chain.size(), {key.data(), key.size()});
    ASSERT_NE(identity, nullptr) << errorMessage();
    xtlscontextconfig cc;
    tuzTlsContextConfigInit(&cc);
    cc.Limits.SendLimit = 18437;
    xtlscontext *context = tuzTlsContextCreate(&cc);
    ASSERT_NE(context, nullptr) << errorMessage();
    xtlsserverconfig config = defaultConfig();
    config.Context = context;
    config.Identity = identity;
    Server s(config);
    tuzTlsContextRelease(context);
    // Both references of the test are given up before the handshake starts; the server has to live
    // on its own.
    tuzTlsIdentityRelease(identity);
    Client c(s.session);
    c.feed(record(XTLS_RECORD_HANDSHAKE, c.clientHello(Hello())));
    EXPECT_EQ(tuzTlsSessionState(s.session), XTLS_STATE_FAILED);
    EXPECT_EQ(errorMessage(), "TLS send limit cannot hold the mandatory server flight");
    // The client has no read key here, so alert() finds this just if it was sent in plaintext: the
    // server gives up before its output is under encryption.
    EXPECT_EQ(c.alert(), XTLS_ALERT_INTERNAL_ERROR);
    tuzClearError();
}

}  // namespace
