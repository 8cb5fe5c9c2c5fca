// The TLS 1.3 client against server flights built by hand from the key
// schedule and record protection: every refused input fails the session
// with its message and the alert it sends (read back through the client's
// own keys), and leaves no secret in the role state; the accepted oddities
// (a compatibility ChangeCipherSpec, messages sharing or spanning records,
// warning alerts after the handshake) go through.
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tls/client_internal.h"
#include "tls/key_schedule_internal.h"
#include "tls/record_protection_internal.h"
#include "tls/session_internal.h"
#include "tuz/tls/client_pki.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace tuz::tls;

// Fills the 32-byte session ids that the echo cases send back in place of the client's own.
constexpr uint8_t kSessionIdOther = 0x77;

// Returns an empty string when no error is pending, so a comparison with an expected message fails
// normally instead of reading through a null pointer.
std::string errorMessage()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "";
}

// Big-endian, as TLS writes its lengths. Bits above the low 16 are dropped without notice, so the
// caller keeps v in range.
void put16(Bytes &b, size_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
// Writes bits 16 to 23 itself and leaves the rest to put16, which ignores the higher bits:
// 0x012345 becomes 01 23 45.
void put24(Bytes &b, size_t v)
{
    b.push_back((uint8_t)(v >> 16));
    put16(b, v);
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
// The length is taken from data, so an empty extension is just four bytes, the type and a zero
// length.
Bytes ext(uint16_t type, const Bytes &data)
{
    Bytes b;
    put16(b, type);
    put16(b, data.size());
    append(b, data);
    return b;
}
// Puts the four-byte header, type and 24-bit length, before the body. Code that parses a stored
// message skips those four bytes again.
Bytes handshake(uint8_t type, const Bytes &body)
{
    Bytes b{type};
    put24(b, body.size());
    append(b, body);
    return b;
}
// Makes exactly one record with a five-byte header and no protection. Nothing is split here, so
// the payload has to fit the 16-bit length.
Bytes plainRecord(uint8_t type, const Bytes &payload)
{
    Bytes b{type, 3, 3};
    put16(b, payload.size());
    append(b, payload);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        append(out, p);
    return out;
}

using client_pki::pki;

// The leaf the hand-built server presents.
const Bytes &leaf()
{
    // Loaded on the first call and kept for the whole run, so every handshake presents the same
    // bytes.
    static Bytes der = pki().file("p256.der");
    return der;
}

// What the client is created with.
struct Options {
    // Only the name offered to the server. The name to verify is fixed in Fake, so an empty string
    // here takes away SNI without changing certificate checking.
    std::string serverName = "server.test";
    std::vector<std::string> protocols;
    // Borrowed; whoever sets it also releases it. Null leaves the choice of context to the
    // session.
    const xtlscontext *context = nullptr;
};

// A context with one limit changed.
xtlscontext *limitedContext(void (*change)(xtlslimits *))
{
    xtlscontextconfig config;
    // The defaults go in first; initializing after the change would overwrite the altered limit.
    // The caller owns the returned context and must release it.
    tuzTlsContextConfigInit(&config);
    change(&config.Limits);
    xtlscontext *context = tuzTlsContextCreate(&config);
    EXPECT_NE(context, nullptr) << errorMessage();
    return context;
}

// One client session and the server side of its handshake, by hand.
struct Fake {
    // Owned, and destroyed with the Fake. Pass a Fake by reference, since a copy would destroy the
    // same session twice.
    xtlssession *client = nullptr;
    // Kept with its four-byte handshake header, because the transcript hashes whole messages. A
    // retry replaces it.
    Bytes hello;      // the client's current ClientHello message
    Bytes firstHello; // before a retry
    // What serverHelloBody echoes by default. Overwriting it after construction makes every later
    // hello echo a wrong id.
    Bytes sessionId;
    Bytes clientShare;
    uint16_t shareGroup = 0;
    // Replaced by each shareExt call. sendHello derives from the latest pair, so the hello built
    // last must be the one sent.
    Bytes serverPrivate, serverPublic;
    // Picks the cipher and the hash of the key schedule. Change it before building the hello, as
    // serverHello and sendHello both read it.
    uint16_t suite = XTLS_AES_128_GCM_SHA256;
    uint32_t selector = 0;
    // Zero until sendHello sets it, so the messages that hash or sign the transcript can be built
    // only after that.
    size_t hashSize = 0;
    Transcript transcript{};
    // Tells sendHello to go on with the transcript that acceptRetry started instead of beginning a
    // new one.
    bool retried = false;
    // Sized for SHA-384, the longest hash used here. Only the first hashSize bytes count: 32 under
    // the default suite.
    uint8_t handshakeSecret[48]{}, clientHs[48]{}, serverHs[48]{}, clientApp[48]{}, serverApp[48]{}, master[48]{};
    // serverKey seals what the client reads and clientKey opens what it writes. clientAppKey waits
    // until the client's Finished has been seen.
    RecordKey serverKey{}, clientKey{}, clientAppKey{};
    bool clientAppPending = false; // switch to clientAppKey after the client Finished
    xtlsresult last = XTLS_OK;
    // Stays at -1 until an alert is read. A test can set it back to -1 to prove that no further
    // alert follows.
    int lastAlert = -1;   // the last alert the client sent
    // One entry per handshake record, not per message: a client Certificate and Finished sent in
    // one record make a single entry.
    std::vector<Bytes> clientMessages;

    // The views in config point into o and names, which both outlive the create call. The hello is
    // taken without driving the client first, so creation alone has to queue it.
    explicit Fake(const Options &o = Options())
    {
        xtlsclientconfig config;
        tuzTlsClientConfigInit(&config);
        config.ServerName = {o.serverName.data(), o.serverName.size()};
        config.VerifyName = {"server.test", 11};
        std::vector<xstrview> names;
        for (const std::string &p : o.protocols)
            names.push_back({p.data(), p.size()});
        config.Protocols = names.data();
        config.ProtocolCount = names.size();
        config.Verifier = pki().verifier;
        config.Context = o.context;
        client = tuzTlsClientCreate(&config, nullptr);
        EXPECT_NE(client, nullptr) << errorMessage();
        takeHello();
        firstHello = hello;
    }
    ~Fake()
    {
        tuzTlsSessionDestroy(client);
        // A case may end before any key was derived, so these calls also have to cope with keys
        // that are still zero-initialized.
        recordKeyClear(&serverKey);
        recordKeyClear(&clientKey);
        recordKeyClear(&clientAppKey);
        transcriptWipe(&transcript);
    }

    // Reads whatever the client queued: hellos, protected records, alerts.
    void drainClient()
    {
        xnetspan span;
        Bytes out;
        // Gathers the whole queue before parsing, since a record may lie across two spans.
        // Consuming each span is what moves the front on and ends the loop.
        while (tuzTlsSessionSendFront(client, &span) && span.Size) {
            out.insert(out.end(), span.Data, span.Data + span.Size);
            tuzTlsSessionSendConsume(client, span.Size);
        }
        // Steps from header to header, n + 5 bytes at a time. The client must have queued whole
        // records, as only the header is checked against the end of out.
        for (size_t at = 0; at + 5 <= out.size();) {
            // Big-endian length from the last two header bytes: 01 2C gives 300, so the next
            // record starts 305 bytes further on.
            size_t n = (size_t)out[at + 3] << 8 | out[at + 4];
            xtlsrecord r{(xtlsrecordtype)out[at], (uint16_t)(out[at + 1] << 8 | out[at + 2]),
                         {out.data() + at + 5, n}, n + 5};
            Bytes plain(r.Payload.Data, r.Payload.Data + n);
            uint32_t type = r.Type;
            // Only this outer type is opened. Hellos and alerts sent before there are keys pass
            // through as they are. Opening also yields the inner type, so an encrypted alert or
            // Finished is recognized below like a plain one.
            if (r.Type == XTLS_RECORD_APPLICATION_DATA) {
                size_t size = 0;
                EXPECT_TRUE(recordOpen(&clientKey, &r, plain.data(), plain.size(), &type, &size));
                // The buffer was as long as the ciphertext, which also carries the inner type and
                // the tag; cut it to the real content so the size tests below hold.
                plain.resize(size);
            }
            // An alert is a level byte and a description byte; the description is what the cases
            // compare.
            if (type == XTLS_RECORD_ALERT && plain.size() == 2)
                lastAlert = plain[1];
            if (type == XTLS_RECORD_HANDSHAKE) {
                clientMessages.push_back(plain);
                if (plain[0] == XTLS_HANDSHAKE_CLIENT_HELLO)
                    hello = plain;
                // A record that begins with the client's Finished is the last under the handshake
                // key, so the switch comes before the next record of this same drain is opened.
                // Waiting for it matters when the client refuses the server's flight: no Finished
                // comes, and the alert still opens with the handshake key.
                if (plain[0] == XTLS_HANDSHAKE_FINISHED && clientAppPending) {
                    recordKeyClear(&clientKey);
                    clientKey = clientAppKey;
                    clientAppPending = false;
                }
            }
            at += n + 5;
        }
    }
    // Called at creation and again after a retry, so that sessionId, shareGroup and clientShare
    // describe the current hello.
    void takeHello()
    {
        drainClient();
        xtlsclienthello h;
        ASSERT_TRUE(tuzTlsClientHelloParse({hello.data() + 4, hello.size() - 4}, &h));
        sessionId.assign(h.SessionId.Data, h.SessionId.Data + h.SessionId.Size);
        xtlsextension e;
        ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_KEY_SHARE, &e), XTLS_ITEM_VALUE);
        xtlskeysharecursor cursor;
        xtlskeyshare share;
        ASSERT_TRUE(tuzTlsClientKeyShares(e.Data, &cursor));
        // Reads just the first share offered. The server side answers with this group unless a
        // case asks for another.
        ASSERT_EQ(tuzTlsKeySharesRead(&cursor, &share), XTLS_ITEM_VALUE);
        shareGroup = share.Group;
        clientShare.assign(share.Key.Data, share.Key.Data + share.Key.Size);
    }

    // Feeds bytes and drives until the client stops making progress.
    xtlsresult feed(const Bytes &bytes)
    {
        // Empty input only drives the client, which lets a test resume after a call that stopped
        // on a budget.
        if (!bytes.empty()) {
            EXPECT_EQ(tuzTlsSessionFeed(client, bytes.data(), bytes.size()), XTLS_OK);
        }
        int guard = 0;
        // XTLS_OK means there may be more to do; XTLS_AGAIN and XTLS_ERROR end the loop. The guard
        // stops after 100 calls, so a client that never settles leaves last at XTLS_OK and fails
        // the caller's check instead of hanging the run.
        while ((last = tuzTlsClientDrive(client)) == XTLS_OK && ++guard < 100) {
        }
        // Drained after failures too, since that is when the alert is queued.
        drainClient();
        return last;
    }

    // ---- Server messages ----

    Bytes serverHelloBody(uint16_t cipher, const Bytes &extensions, const Bytes *random = nullptr,
                          const Bytes *id = nullptr)
    {
        // The legacy version field stays at 03 03, TLS 1.2, even for TLS 1.3. The real choice is
        // in supported_versions, so leaving that extension out turns this into a TLS 1.2 hello.
        Bytes body{3, 3};
        if (random)
            append(body, *random);
        else
            body.insert(body.end(), 32, 0x42);
        // An explicit id affects this message alone and leaves the stored sessionId as it was.
        const Bytes &sid = id ? *id : sessionId;
        body.push_back((uint8_t)sid.size());
        append(body, sid);
        put16(body, cipher);
        body.push_back(0);
        // Written even for an empty list, which then appears as 00 00.
        put16(body, extensions.size());
        append(body, extensions);
        return body;
    }
    // The server names a single version with no list length before it: 1.3 gives 00 2B 00 02 03
    // 04.
    static Bytes versionExt(uint16_t v = XTLS_VERSION_1_3)
    {
        Bytes d;
        put16(d, v);
        return ext(XTLS_EXTENSION_SUPPORTED_VERSIONS, d);
    }
    // Has a side effect: it makes a new key pair and stores it for sendHello. The group must be
    // one that tuzTlsGroupInfo knows, as the sizes come from there.
    Bytes shareExt(uint16_t group)
    {
        const xtlsgroupinfo *g = tuzTlsGroupInfo(group);
        serverPrivate.assign(g->PrivateSize, 0);
        serverPublic.assign(g->PublicSize, 0);
        EXPECT_TRUE(tuzTlsKeyShareGenerate(group, serverPrivate.data(), serverPrivate.size(), serverPublic.data(),
                                           serverPublic.size()));
        Bytes d;
        put16(d, group);
        put16(d, serverPublic.size());
        append(d, serverPublic);
        return ext(XTLS_EXTENSION_KEY_SHARE, d);
    }
    Bytes retryRequest(uint16_t cipher, uint16_t group, const Bytes &more = {}, const Bytes *id = nullptr)
    {
        // A retry has the same message type as a ServerHello; the client tells them apart by this
        // random value.
        static const Bytes random{0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                  0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                  0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
        // The key_share of a retry holds only the wanted group and no key, so it is two bytes
        // long.
        Bytes g;
        put16(g, group);
        Bytes exts = cat({versionExt(), ext(XTLS_EXTENSION_KEY_SHARE, g), more});
        return handshake(XTLS_HANDSHAKE_SERVER_HELLO, serverHelloBody(cipher, exts, &random, id));
    }
    // A retry the client accepts: the transcript of both sides follows it.
    void acceptRetry(const Bytes &request)
    {
        const xtlscipherinfo *info = tuzTlsCipherInfo(suite);
        // Hashed before the feed, because the client's answer replaces hello and the first hello
        // is needed here. TLS 1.3 puts a hash of that hello in its place, which is why
        // transcriptRetry runs between the hello and the request; any other order gives keys the
        // client does not share.
        transcriptWipe(&transcript);
        ASSERT_TRUE(transcriptInit(&transcript, scheduleHash(info->Hash)));
        ASSERT_TRUE(transcriptUpdate(&transcript, {hello.data(), hello.size()}));
        ASSERT_TRUE(transcriptRetry(&transcript));
        ASSERT_TRUE(transcriptUpdate(&transcript, {request.data(), request.size()}));
        retried = true;
        // XTLS_AGAIN shows that the client took the retry and now waits for a ServerHello. Its
        // second hello is already drained, and takeHello reads the new share from it.
        ASSERT_EQ(feed(plainRecord(XTLS_RECORD_HANDSHAKE, request)), XTLS_AGAIN) << errorMessage();
        takeHello();
    }
    // A negative group means the client's current one. Not hashed here; sendHello does that, so
    // the result must pass through it before any protected message is built.
    Bytes serverHello(const Bytes &more = {}, int group = -1)
    {
        Bytes exts = cat({versionExt(), shareExt(group < 0 ? shareGroup : (uint16_t)group), more});
        return handshake(XTLS_HANDSHAKE_SERVER_HELLO, serverHelloBody(suite, exts));
    }
    // The hello is sent: derive the handshake keys as the client will.
    Bytes sendHello(const Bytes &message)
    {
        // Sends nothing itself: it returns the record to feed and leaves the keys ready for seal.
        // It must run once per handshake, after the hello is built and before encryptedExtensions,
        // since the digest for the handshake secrets covers the hellos and nothing later.
        const xtlscipherinfo *info = tuzTlsCipherInfo(suite);
        selector = scheduleHash(info->Hash);
        hashSize = info->HashSize;
        if (!retried) {
            transcriptWipe(&transcript);
            EXPECT_TRUE(transcriptInit(&transcript, selector));
        }
        transcriptUpdate(&transcript, {hello.data(), hello.size()});
        transcriptUpdate(&transcript, {message.data(), message.size()});
        uint8_t shared[56], hash[48];
        const xtlsgroupinfo *g = tuzTlsGroupInfo(shareGroup);
        // Uses the group of the client's share, even where serverHello was given another one. The
        // keys are then of no use, but the client refuses that hello before it needs them.
        EXPECT_TRUE(tuzTlsKeyShareDerive(shareGroup, {serverPrivate.data(), serverPrivate.size()},
                                         {clientShare.data(), clientShare.size()}, shared, g->SharedSize));
        transcriptDigest(&transcript, hash, hashSize);
        // The empty first input means no PSK; the certificate handshake rests on the shared secret
        // alone.
        EXPECT_TRUE(tls13HandshakeSchedule(selector, {nullptr, 0}, {shared, g->SharedSize}, {hash, hashSize},
                                           handshakeSecret, clientHs, serverHs, hashSize));
        tls13RecordKeyDerive(suite, {serverHs, hashSize}, &serverKey);
        tls13RecordKeyDerive(suite, {clientHs, hashSize}, &clientKey);
        return plainRecord(XTLS_RECORD_HANDSHAKE, message);
    }
    // Adds to the transcript (what the client will hash) and returns it.
    Bytes add(const Bytes &message)
    {
        // Hashing happens when a message is built, not when it is fed. Build each message once and
        // in sending order, or the signature, the Finished and the application keys no longer
        // match the client's.
        transcriptUpdate(&transcript, {message.data(), message.size()});
        return message;
    }
    Bytes encryptedExtensions(const Bytes &exts = {})
    {
        Bytes body;
        // The list length is there even without extensions: the empty message is 08 00 00 02 00
        // 00.
        put16(body, exts.size());
        append(body, exts);
        return add(handshake(XTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS, body));
    }
    // An entry is the 24-bit certificate length, the DER bytes and the entry's own extensions.
    // With empty set, the list length is zero and the body is four zero bytes.
    Bytes certificate(bool empty = false, const Bytes &entryExtensions = {}, const Bytes &context = {})
    {
        Bytes entries;
        if (!empty) {
            put24(entries, leaf().size());
            append(entries, leaf());
            put16(entries, entryExtensions.size());
            append(entries, entryExtensions);
        }
        Bytes body{(uint8_t)context.size()};
        append(body, context);
        put24(body, entries.size());
        append(body, entries);
        return add(handshake(XTLS_HANDSHAKE_CERTIFICATE, body));
    }
    // Signs the transcript up to and including Certificate, so it is built directly after that
    // message. The scheme argument changes only the label sent: the signature is made with ECDSA
    // P-256 and SHA-256 in either case, which leaves the label as the one thing wrong.
    Bytes certificateVerify(uint16_t scheme = XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256, bool corrupt = false)
    {
        uint8_t hash[48], content[146], signature[160];
        transcriptDigest(&transcript, hash, hashSize);
        // The content is shorter than the buffer for a 32-byte hash, so the signature must cover
        // contentSize bytes and not the whole array.
        size_t contentSize = tuzTls13CertificateVerifyContentSize(XTLS_SERVER, hashSize);
        tuzTls13CertificateVerifyContentEncode(XTLS_SERVER, {hash, hashSize}, content, sizeof content);
        size_t size = 0;
        EXPECT_TRUE(tuzTlsIdentitySign(pki().identity("p256"), XTLS_VERSION_1_3, XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256,
                                       {content, contentSize}, signature, sizeof signature, &size));
        // Flips one bit and keeps the length, so the message still has its proper outer form and
        // the failure comes from the signature.
        if (corrupt)
            signature[size / 2] ^= 1;
        Bytes body;
        put16(body, scheme);
        put16(body, size);
        body.insert(body.end(), signature, signature + size);
        return add(handshake(XTLS_HANDSHAKE_CERTIFICATE_VERIFY, body));
    }
    // The MAC key comes from the server handshake secret, and the MAC covers everything before
    // this message. The message is then added and a second digest taken, because the application
    // secrets also cover the server Finished, though nothing the client sends after it.
    Bytes finished(bool corrupt = false)
    {
        uint8_t key[48], hash[48], mac[48];
        tls13ExpandLabel(selector, {serverHs, hashSize}, labelView("finished"), {nullptr, 0}, key, hashSize);
        transcriptDigest(&transcript, hash, hashSize);
        tls13FinishedMac(selector, {key, hashSize}, {hash, hashSize}, mac, hashSize);
        if (corrupt)
            mac[0] ^= 1;
        Bytes message = add(handshake(XTLS_HANDSHAKE_FINISHED, Bytes(mac, mac + hashSize)));
        // The application keys, once the client has its Finished out.
        transcriptDigest(&transcript, hash, hashSize);
        tls13ApplicationSchedule(selector, {handshakeSecret, hashSize}, {hash, hashSize}, master, clientApp, serverApp,
                                 hashSize);
        tls13RecordKeyDerive(suite, {clientApp, hashSize}, &clientAppKey);
        // Only marks the change. The client may still refuse the flight and send its alert under
        // the handshake key.
        clientAppPending = true;
        return message;
    }
    // One call makes one record under the current server key. TLS 1.3 ties each record to its
    // sequence number, so records must be fed in the order they were sealed.
    Bytes seal(const Bytes &payload, uint8_t type = XTLS_RECORD_HANDSHAKE)
    {
        // Room for the header, the inner type and the tag, with some to spare; the resize below
        // cuts it to what was written.
        Bytes out(payload.size() + 5 + 17 + 16);
        size_t written = 0;
        EXPECT_TRUE(recordSeal(&serverKey, type, {payload.data(), payload.size()}, 0, out.data(), out.size(),
                               &written));
        out.resize(written);
        return out;
    }
    // After the server Finished went out: the server's application key.
    void switchToApplication()
    {
        // Needs serverApp from finished(), and must wait until the flight is sealed, because the
        // client still reads its Finished under the handshake key.
        recordKeyClear(&serverKey);
        tls13RecordKeyDerive(suite, {serverApp, hashSize}, &serverKey);
    }
    // A complete handshake with the standard flight; the client READY.
    void complete()
    {
        // A failed assertion returns only from this function, so tests that go on to use the
        // session wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(feed(sendHello(serverHello())), XTLS_AGAIN) << errorMessage();
        // A braced list is evaluated from left to right, which puts the messages into the
        // transcript in sending order. Ordinary function arguments would not promise that.
        Bytes flight = cat({encryptedExtensions(), certificate(), certificateVerify(), finished()});
        ASSERT_EQ(feed(seal(flight)), XTLS_AGAIN) << errorMessage();
        ASSERT_EQ(tuzTlsSessionState(client), XTLS_STATE_READY);
        switchToApplication();
    }

    // The role state holds no secret once the session failed.
    void expectWiped()
    {
        // Read through the internal accessor while the session still exists, as the state is gone
        // once the Fake is destroyed.
        const ClientState *state = clientState(client);
        ASSERT_NE(state, nullptr);
        // Checks the full arrays and not just hashSize bytes, so leftovers beyond a 32-byte secret
        // would show as well.
        auto zero = [](const uint8_t *p, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (p[i])
                    return false;
            return true;
        };
        EXPECT_TRUE(zero(state->HandshakeSecret, sizeof state->HandshakeSecret));
        EXPECT_TRUE(zero(state->ClientHandshakeSecret, sizeof state->ClientHandshakeSecret));
        EXPECT_TRUE(zero(state->ServerHandshakeSecret, sizeof state->ServerHandshakeSecret));
        EXPECT_TRUE(zero(state->ClientTrafficSecret, sizeof state->ClientTrafficSecret));
        EXPECT_TRUE(zero(state->ServerTrafficSecret, sizeof state->ServerTrafficSecret));
        EXPECT_TRUE(zero(state->ResumptionSecret, sizeof state->ResumptionSecret));
        EXPECT_TRUE(zero(state->SharedSecret, sizeof state->SharedSecret));
        // The private key is behind a pointer: a null pointer passes, and otherwise the full
        // capacity has to be zero.
        EXPECT_TRUE(!state->PrivateKey || zero(state->PrivateKey, state->PrivateCapacity));
        EXPECT_FALSE(state->Transcript.Initialized);
    }
};

// Value 0 only announces the sender's new key, 1 also asks the peer to update, and anything else
// is invalid. The whole message is five bytes.
Bytes keyUpdate(uint8_t value) { return handshake(XTLS_HANDSHAKE_KEY_UPDATE, Bytes{value}); }
Bytes ticket(uint32_t lifetime)
{
    Bytes body;
    // The 32-bit lifetime goes out as two halves: 604801 is 0x00093A81, so 00 09 and then 3A 81.
    put16(body, lifetime >> 16);
    put16(body, lifetime & 0xFFFF);
    body.insert(body.end(), {1, 2, 3, 4}); // age_add
    // The nonce length, followed by its single byte. The ticket itself is four bytes, and its
    // extension list is empty.
    body.push_back(1);                    // nonce
    body.push_back(9);
    put16(body, 4);
    body.insert(body.end(), {0xA, 0xB, 0xC, 0xD});
    put16(body, 0);
    return handshake(XTLS_HANDSHAKE_NEW_SESSION_TICKET, body);
}

// One refused input: what the server sends, and how the client answers.
struct BadCase {
    // Also becomes the test's name, with other characters turned into underscores, so two names
    // must still differ after that.
    const char *name;
    // Runs once on a fresh Fake. It may feed the client itself, through acceptRetry or complete,
    // and returns the last bytes still to be fed.
    std::function<Bytes(Fake &)> input; // everything after the ClientHello
    const char *message;
    // The description code as sent on the wire, for example 51 for decrypt_error.
    int alert; // -1: none
    Options options = Options();
};

Bytes standardHello(Fake &f) { return f.sendHello(f.serverHello()); }
Bytes upToCertificate(Fake &f)
{
    // The hello comes first because sendHello derives the key that seal uses. After these bytes
    // the client expects a Certificate or a CertificateRequest.
    Bytes hello = standardHello(f);
    return cat({hello, f.seal(f.encryptedExtensions())});
}
// Leaves the transcript just where certificateVerify needs it.
Bytes upToVerify(Fake &f)
{
    Bytes head = upToCertificate(f);
    return cat({head, f.seal(f.certificate())});
}

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, FailsWithItsMessageAndAlertAndKeepsNoSecret)
{
    const BadCase &c = GetParam();
    Fake f(c.options);
    // The input is built completely before the client sees it, except where the case feeds the
    // client on its own.
    f.feed(c.input(f));
    ASSERT_EQ(f.last, XTLS_ERROR) << c.name;
    // Compared before the extra drive at the end, which replaces this message with its own.
    EXPECT_EQ(errorMessage(), c.message) << c.name;
    EXPECT_EQ(tuzTlsSessionState(f.client), XTLS_STATE_FAILED);
    EXPECT_EQ(f.lastAlert, c.alert) << c.name;
    f.expectWiped();
    // Failed stays failed.
    EXPECT_EQ(tuzTlsClientDrive(f.client), XTLS_ERROR);
    EXPECT_EQ(errorMessage(), "TLS client has failed");
}

// An empty extension list, named so that a case can pass it where a later argument follows.
const Bytes kEmpty{};

// Most cases keep the flight correct up to the one bad message, so that the expected check is the
// one that refuses it. Message and alert are both compared, since many cases share an alert code.
INSTANTIATE_TEST_SUITE_P(
    Client, BadInput,
    ::testing::Values(
        BadCase{"application data before the ServerHello",
                [](Fake &) { return plainRecord(XTLS_RECORD_APPLICATION_DATA, Bytes{1, 2, 3}); },
                "TLS client received an unexpected record during the handshake", 10},
        BadCase{"retry twice",
                [](Fake &f) {
                    // The second request names a different group from the first, so it is not
                    // refused for repeating the group just sent.
                    f.acceptRetry(f.retryRequest(f.suite, XTLS_GROUP_SECP256R1));
                    return plainRecord(XTLS_RECORD_HANDSHAKE, f.retryRequest(f.suite, XTLS_GROUP_SECP384R1));
                },
                "TLS peer sent an invalid or repeated HelloRetryRequest", 10},
        BadCase{"retry with an unoffered suite",
                [](Fake &f) {
                    // Fed as a plain record without acceptRetry: the client stops here, so there
                    // is no transcript to carry on.
                    return plainRecord(XTLS_RECORD_HANDSHAKE, f.retryRequest(0x1305, XTLS_GROUP_SECP256R1));
                },
                "TLS HelloRetryRequest selected an unoffered cipher", 40},
        BadCase{"retry with the group already sent",
                [](Fake &f) { return plainRecord(XTLS_RECORD_HANDSHAKE, f.retryRequest(f.suite, f.shareGroup)); },
                "TLS HelloRetryRequest selected an invalid retry group", 40},
        BadCase{"retry with an unoffered group",
                [](Fake &f) { return plainRecord(XTLS_RECORD_HANDSHAKE, f.retryRequest(f.suite, 0x0100)); },
                "TLS HelloRetryRequest selected an invalid retry group", 40},
        BadCase{"retry echoing another session id",
                [](Fake &f) {
                    // Passed for this message alone; the stored session id keeps the client's
                    // value.
                    Bytes other(32, kSessionIdOther);
                    return plainRecord(XTLS_RECORD_HANDSHAKE,
                                       f.retryRequest(f.suite, XTLS_GROUP_SECP256R1, kEmpty, &other));
                },
                "TLS HelloRetryRequest did not echo the session identifier", 10},
        BadCase{"retry with a foreign extension",
                [](Fake &f) {
                    return plainRecord(XTLS_RECORD_HANDSHAKE,
                                       f.retryRequest(f.suite, XTLS_GROUP_SECP256R1, ext(XTLS_EXTENSION_SERVER_NAME, {})));
                },
                "TLS HelloRetryRequest contains a forbidden extension", 50},
        BadCase{"hello with the first group after a retry",
                [](Fake &f) {
                    // Saved first, because acceptRetry reads the new hello and overwrites
                    // shareGroup with the retry's group.
                    uint16_t first = f.shareGroup;
                    f.acceptRetry(f.retryRequest(f.suite, XTLS_GROUP_SECP256R1));
                    return f.sendHello(f.serverHello(kEmpty, first));
                },
                "TLS server selected a key share that the client did not send", 40},
        BadCase{"hello with another suite than the retry",
                [](Fake &f) {
                    f.acceptRetry(f.retryRequest(f.suite, XTLS_GROUP_SECP256R1));
                    // Changed only after the retry has fixed the suite. The keys sendHello makes
                    // from this mix of hashes are never used, as the client refuses the hello
                    // itself.
                    f.suite = XTLS_AES_256_GCM_SHA384;
                    return f.sendHello(f.serverHello());
                },
                "TLS server selected a cipher that the client did not offer", 40},
        BadCase{"hello echoing another session id",
                [](Fake &f) {
                    f.sessionId.assign(32, kSessionIdOther);
                    return f.sendHello(f.serverHello());
                },
                "TLS ServerHello did not echo the client session identifier", 10},
        BadCase{"TLS 1.2 hello without extended master secret",
                [](Fake &f) {
                    // With no supported_versions the hello counts as TLS 1.2, and with no
                    // extensions at all it lacks extended master secret. No TLS 1.3 keys are
                    // needed, so sendHello is left out.
                    Bytes body = f.serverHelloBody(0xC02B, kEmpty);
                    return plainRecord(XTLS_RECORD_HANDSHAKE, handshake(XTLS_HANDSHAKE_SERVER_HELLO, body));
                },
                "TLS 1.2 server did not negotiate extended master secret", 50},
        BadCase{"hello with an unoffered PSK",
                [](Fake &f) {
                    // Selects the first identity, index 0, although the client's hello offered
                    // none.
                    Bytes index{0, 0};
                    return f.sendHello(f.serverHello(ext(XTLS_EXTENSION_PRE_SHARED_KEY, index)));
                },
                "TLS server selected a PSK that the client did not offer", 50},
        BadCase{"hello without a key share",
                [](Fake &f) {
                    // Bypasses shareExt, so there is no server private key to derive from and the
                    // message goes out as a plain record.
                    Bytes body = f.serverHelloBody(f.suite, Fake::versionExt());
                    return plainRecord(XTLS_RECORD_HANDSHAKE, handshake(XTLS_HANDSHAKE_SERVER_HELLO, body));
                },
                "TLS ServerHello is missing supported_versions or key_share", 50},
        BadCase{"compatibility ChangeCipherSpec of 0x02",
                [](Fake &f) { return cat({standardHello(f), plainRecord(XTLS_RECORD_CHANGE_CIPHER_SPEC, {2})}); },
                "TLS compatibility ChangeCipherSpec is malformed", 10},
        BadCase{"EncryptedExtensions in a plaintext record",
                [](Fake &f) {
                    // The message is correct and in its place; only the missing protection is
                    // wrong, as the client expects protected records once it has the hello.
                    Bytes hello = standardHello(f);
                    return cat({hello, plainRecord(XTLS_RECORD_HANDSHAKE, f.encryptedExtensions())});
                },
                "TLS 1.3 protected record has an invalid outer type", 10},
        BadCase{"EncryptedExtensions with key_share",
                [](Fake &f) {
                    Bytes hello = standardHello(f);
                    // A group and a zero-length key. The extension type alone is forbidden here,
                    // so the key does not matter.
                    Bytes share{0, 0x1D, 0, 0};
                    return cat({hello, f.seal(f.encryptedExtensions(ext(XTLS_EXTENSION_KEY_SHARE, share)))});
                },
                "TLS EncryptedExtensions contains an extension not allowed here", 50},
        BadCase{"EncryptedExtensions with early_data",
                [](Fake &f) {
                    Bytes hello = standardHello(f);
                    return cat({hello, f.seal(f.encryptedExtensions(ext(XTLS_EXTENSION_EARLY_DATA, {})))});
                },
                "TLS EncryptedExtensions contains an extension not allowed here", 50},
        BadCase{"EncryptedExtensions with an unoffered ALPN name",
                [](Fake &f) {
                    Bytes hello = standardHello(f);
                    // List length 3, name length 2, then the name. The client offered only h2, so
                    // h3 is well formed but not acceptable.
                    Bytes alpn{0, 3, 2, 'h', '3'};
                    return cat({hello, f.seal(f.encryptedExtensions(ext(XTLS_EXTENSION_ALPN, alpn)))});
                },
                "TLS server selected an ALPN protocol that the client did not offer", 50, Options{"server.test", {"h2"}}},
        BadCase{"EncryptedExtensions with ALPN that was never offered",
                [](Fake &f) {
                    Bytes hello = standardHello(f);
                    Bytes alpn{0, 3, 2, 'h', '2'};
                    return cat({hello, f.seal(f.encryptedExtensions(ext(XTLS_EXTENSION_ALPN, alpn)))});
                },
                "TLS session failed without a root error", 80},
        BadCase{"server_name acknowledged without SNI",
                [](Fake &f) {
                    Bytes hello = standardHello(f);
                    return cat({hello, f.seal(f.encryptedExtensions(ext(XTLS_EXTENSION_SERVER_NAME, {})))});
                },
                "TLS server acknowledged a server name that was not offered", 50, Options{"", {}}},
        BadCase{"a compressed certificate",
                [](Fake &f) {
                    Bytes head = upToCertificate(f);
                    // Not added to the transcript: the client refuses the message type, so no
                    // later hash depends on it.
                    return cat({head, f.seal(handshake(25, Bytes{0, 1, 0, 0, 1, 0}))});
                },
                "TLS client expected Certificate after EncryptedExtensions", 10},
        BadCase{"a certificate with an empty list",
                [](Fake &f) {
                    Bytes head = upToCertificate(f);
                    return cat({head, f.seal(f.certificate(true))});
                },
                "TLS server certificate chain is empty", 42},
        BadCase{"a certificate entry with an extension",
                [](Fake &f) {
                    Bytes head = upToCertificate(f);
                    return cat({head, f.seal(f.certificate(false, ext(XTLS_EXTENSION_STATUS_REQUEST, {1, 0, 0, 1, 0})))});
                },
                "TLS server sent an unrequested Certificate extension", 50},
        BadCase{"a request with a context",
                [](Fake &f) {
                    Bytes head = upToCertificate(f);
                    // The list length 2 and one scheme, 04 03. With this list in order, the
                    // context is the only thing wrong.
                    Bytes sig = ext(XTLS_EXTENSION_SIGNATURE_ALGORITHMS, {0, 2, 4, 3});
                    // A context of length 1 holding the byte 9; during the handshake the length
                    // has to be 0.
                    Bytes body{1, 9};
                    put16(body, sig.size());
                    append(body, sig);
                    return cat({head, f.seal(f.add(handshake(XTLS_HANDSHAKE_CERTIFICATE_REQUEST, body)))});
                },
                "TLS initial CertificateRequest context must be empty", 47},
        BadCase{"a request with key_share",
                [](Fake &f) {
                    Bytes head = upToCertificate(f);
                    // signature_algorithms is included because a request must carry it, which
                    // leaves key_share as the only reason to refuse.
                    Bytes exts = cat({ext(XTLS_EXTENSION_SIGNATURE_ALGORITHMS, {0, 2, 4, 3}),
                                      ext(XTLS_EXTENSION_KEY_SHARE, {0, 0})});
                    Bytes body{0};
                    put16(body, exts.size());
                    append(body, exts);
                    return cat({head, f.seal(f.add(handshake(XTLS_HANDSHAKE_CERTIFICATE_REQUEST, body)))});
                },
                "TLS CertificateRequest contains an extension not allowed here", 47},
        BadCase{"a CertificateVerify with an unoffered scheme",
                [](Fake &f) {
                    Bytes head = upToVerify(f);
                    // The signature itself is genuine, so the refusal comes from the scheme label.
                    return cat({head, f.seal(f.certificateVerify(0x0201))});
                },
                "TLS server used a signature scheme that was not offered", 51},
        BadCase{"a CertificateVerify with a bad signature",
                [](Fake &f) {
                    Bytes head = upToVerify(f);
                    return cat({head, f.seal(f.certificateVerify(XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256, true))});
                },
                "TLS 1.3 CertificateVerify signature is invalid", 51},
        BadCase{"a wrong Finished",
                [](Fake &f) {
                    Bytes head = upToVerify(f);
                    // Built before finished(), whose MAC has to cover it. The two then share one
                    // record.
                    Bytes verify = f.certificateVerify();
                    return cat({head, f.seal(cat({verify, f.finished(true)}))});
                },
                "TLS server Finished verification failed", 51},
        BadCase{"trailing data after the Finished",
                [](Fake &f) {
                    Bytes head = upToVerify(f);
                    Bytes verify = f.certificateVerify();
                    Bytes fin = f.finished();
                    // The Finished is valid, but the read key changes right after it, so nothing
                    // else may share its record. The alert comes back under the client's handshake
                    // key, since the client never sends its own Finished.
                    return cat({head, f.seal(cat({verify, fin, keyUpdate(0)}))});
                },
                "TLS server Finished record contains trailing handshake data", 10},
        BadCase{"a ticket living longer than seven days",
                [](Fake &f) {
                    f.complete();
                    // Seven days are 7 * 86400 = 604800 seconds, so this is one second over the
                    // limit.
                    return f.seal(ticket(604801));
                },
                "TLS 1.3 ticket lifetime exceeds seven days", 50},
        BadCase{"a KeyUpdate split across records",
                [](Fake &f) {
                    f.complete();
                    Bytes ku = keyUpdate(0);
                    // The five-byte message is cut into 2 and 3 bytes. The braced list also keeps
                    // the two seal calls in sending order.
                    return cat({f.seal(Bytes(ku.begin(), ku.begin() + 2)), f.seal(Bytes(ku.begin() + 2, ku.end()))});
                },
                "TLS KeyUpdate is not aligned to a record boundary", 10},
        BadCase{"a KeyUpdate followed by a ticket",
                [](Fake &f) {
                    f.complete();
                    // The order matters: a message after the KeyUpdate in the same record would
                    // still be under the old key.
                    return f.seal(cat({keyUpdate(0), ticket(60)}));
                },
                "TLS KeyUpdate is not aligned to a record boundary", 10},
        BadCase{"a KeyUpdate of value 2",
                [](Fake &f) {
                    f.complete();
                    return f.seal(keyUpdate(2));
                },
                "TLS KeyUpdate request value is invalid", 47},
        BadCase{"a Finished after the handshake",
                [](Fake &f) {
                    f.complete();
                    // Has the length of a SHA-256 Finished, but the type is already refused at
                    // this stage, so the content plays no part.
                    return f.seal(handshake(XTLS_HANDSHAKE_FINISHED, Bytes(32, 0)));
                },
                "TLS client received an unsupported post-handshake message", 10},
        BadCase{"a ChangeCipherSpec after the handshake",
                [](Fake &f) {
                    f.complete();
                    // The same record is accepted during the handshake; only its timing makes it
                    // an error.
                    return plainRecord(XTLS_RECORD_CHANGE_CIPHER_SPEC, {1});
                },
                "TLS client received an unexpected record after the handshake", 10},
        BadCase{"a record that fails authentication",
                [](Fake &f) {
                    Bytes hello = standardHello(f);
                    Bytes sealed = f.seal(f.encryptedExtensions());
                    // The last byte of a sealed record belongs to the authentication tag, so
                    // header and length stay intact and only the check fails.
                    sealed.back() ^= 1;
                    return cat({hello, sealed});
                },
                "TLS record authentication failed", 20}),
    [](const ::testing::TestParamInfo<BadCase> &info) {
        std::string name;
        // GoogleTest accepts only letters, digits and underscores here: "retry twice" becomes
        // retry_twice. The cast keeps isalnum defined for negative char values.
        for (const char *p = info.param.name; *p; ++p)
            name += isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

// ---- What goes through ----

TEST(ClientAccepts, CompatibilityChangeCipherSpecAndMessagesAcrossRecords)
{
    Fake f;
    Bytes hello = f.sendHello(f.serverHello());
    Bytes flight = cat({f.encryptedExtensions(), f.certificate(), f.certificateVerify(), f.finished()});
    // Hello and compatibility record in one feed; the flight split in three
    // uneven records, the certificate spanning all of them.
    Bytes input = cat({hello, plainRecord(XTLS_RECORD_CHANGE_CIPHER_SPEC, {1})});
    // Cuts at one fifth and three fifths: 1000 bytes would give records of 200, 400 and 400. The
    // cuts ignore message boundaries, so the client has to join the pieces.
    size_t a = flight.size() / 5, b = flight.size() * 3 / 5;
    append(input, f.seal(Bytes(flight.begin(), flight.begin() + a)));
    append(input, f.seal(Bytes(flight.begin() + a, flight.begin() + b)));
    append(input, f.seal(Bytes(flight.begin() + b, flight.end())));
    ASSERT_EQ(f.feed(input), XTLS_AGAIN) << errorMessage();
    EXPECT_EQ(tuzTlsSessionState(f.client), XTLS_STATE_READY);
    ASSERT_FALSE(f.clientMessages.empty());
    EXPECT_EQ(f.clientMessages.back()[0], XTLS_HANDSHAKE_FINISHED);
    // One certificate, the leaf, although its message arrived in pieces.
    EXPECT_EQ(tuzTlsClientCertificateCount(f.client), 1u);
}

TEST(ClientAccepts, RequestAnsweredWithEmptyCertificateAfterRetry)
{
    Fake f;
    // The cookie data is its own two-byte length, 3, and then three bytes. The client has to
    // return the data with that length included.
    f.acceptRetry(f.retryRequest(f.suite, XTLS_GROUP_SECP256R1, ext(XTLS_EXTENSION_COOKIE, {0, 3, 'c', 'o', 'k'})));
    // The retry hello echoes the cookie and carries the one new share.
    xtlsclienthello h;
    ASSERT_TRUE(tuzTlsClientHelloParse({f.hello.data() + 4, f.hello.size() - 4}, &h));
    xtlsextension e;
    ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_COOKIE, &e), XTLS_ITEM_VALUE);
    EXPECT_EQ(Bytes(e.Data.Data, e.Data.Data + e.Data.Size), (Bytes{0, 3, 'c', 'o', 'k'}));
    EXPECT_EQ(f.shareGroup, XTLS_GROUP_SECP256R1);

    Bytes hello = f.sendHello(f.serverHello());
    Bytes exts = ext(XTLS_EXTENSION_SIGNATURE_ALGORITHMS, {0, 2, 4, 3});
    Bytes body{0};
    put16(body, exts.size());
    append(body, exts);
    // The request belongs between EncryptedExtensions and Certificate, and goes through add
    // because the client hashes it too.
    Bytes flight = cat({f.encryptedExtensions(), f.add(handshake(XTLS_HANDSHAKE_CERTIFICATE_REQUEST, body)),
                        f.certificate(), f.certificateVerify(), f.finished()});
    ASSERT_EQ(f.feed(cat({hello, f.seal(flight)})), XTLS_AGAIN) << errorMessage();
    EXPECT_EQ(tuzTlsSessionState(f.client), XTLS_STATE_READY);
    ASSERT_GE(f.clientMessages.size(), 2u);
    // Certificate with a body of four bytes: an empty context and a zero list length. The client
    // was given no identity, so this is its whole answer.
    Bytes empty{XTLS_HANDSHAKE_CERTIFICATE, 0, 0, 4, 0, 0, 0, 0};
    Bytes last = f.clientMessages.back();
    // Certificate and Finished share a record: 8 bytes, a 4-byte header and the MAC, 44 in all
    // with SHA-256. The exact size also shows that no CertificateVerify was sent between them.
    ASSERT_EQ(last.size(), 8 + 4 + f.hashSize);
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 8), empty);
}

TEST(ClientAccepts, WarningFloodAfterHandshakeStaysBoundedThenFatalAlertFails)
{
    Fake f;
    ASSERT_NO_FATAL_FAILURE(f.complete());
    // Many user_canceled warnings: each is ignored, within the budget of a call.
    Bytes flood;
    for (int i = 0; i < 200; ++i)
        append(flood, f.seal({1, 90}, XTLS_RECORD_ALERT));
    // Fed directly, because Fake::feed would keep driving and hide the point where a single call
    // stops.
    ASSERT_EQ(tuzTlsSessionFeed(f.client, flood.data(), flood.size()), XTLS_OK);
    EXPECT_EQ(tuzTlsClientDrive(f.client), XTLS_OK); // the record budget ran out
    f.feed({});
    EXPECT_EQ(tuzTlsSessionState(f.client), XTLS_STATE_READY);
    // Nothing is left over, so the resumed calls took the rest of the 200 records.
    EXPECT_EQ(tuzTlsSessionFeedSize(f.client), 0u);
    // A ticket with lifetime 0 is taken and dropped; application data arrives.
    EXPECT_EQ(f.feed(cat({f.seal(ticket(0)), f.seal({'h', 'i'}, XTLS_RECORD_APPLICATION_DATA)})), XTLS_AGAIN);
    char buf[8];
    size_t n = 0;
    ASSERT_EQ(tuzTlsSessionRead(f.client, buf, sizeof buf, &n), XTLS_OK);
    EXPECT_EQ(std::string(buf, n), "hi");
    // A fatal alert: FAILED, no alert back.
    f.lastAlert = -1;
    // Level 2 is fatal. The peer has already given up, so the client fails without answering.
    EXPECT_EQ(f.feed(f.seal({2, 40}, XTLS_RECORD_ALERT)), XTLS_ERROR);
    EXPECT_EQ(errorMessage(), "TLS peer sent a fatal alert");
    EXPECT_EQ(f.lastAlert, -1);
    f.expectWiped();
}

TEST(ClientAccepts, KeyUpdateRequestedIsAnsweredAndBothKeysMove)
{
    Fake f;
    ASSERT_NO_FATAL_FAILURE(f.complete());
    ASSERT_EQ(f.feed(f.seal(keyUpdate(1))), XTLS_AGAIN) << errorMessage();
    // The answer went out under the old client key.
    ASSERT_FALSE(f.clientMessages.empty());
    // drainClient opened this with the key from before the update. Had the client changed keys
    // first, opening it would have failed.
    EXPECT_EQ(f.clientMessages.back(), keyUpdate(0));
    // The server's next key is the one the client now reads.
    uint8_t next[48];
    memcpy(next, f.serverApp, f.hashSize);
    RecordKey key{};
    // Takes the server's side through the same update: the next secret comes from the current one,
    // and the next key from that.
    ASSERT_TRUE(tls13TrafficUpdate(f.suite, {f.serverApp, f.hashSize}, next, f.hashSize, &key, "test"));
    recordKeyClear(&f.serverKey);
    // The Fake now holds the key and clears it in its destructor, so the local copy is not cleared
    // separately.
    f.serverKey = key;
    ASSERT_EQ(f.feed(f.seal({'o', 'k'}, XTLS_RECORD_APPLICATION_DATA)), XTLS_AGAIN) << errorMessage();
    EXPECT_EQ(tuzTlsSessionPlainSize(f.client), 2u);
}

TEST(ClientAccepts, HandshakeBudgetOfOneTakesOneMessagePerCall)
{
    // With a budget of one, each drive call may take a single handshake message.
    xtlscontext *context = limitedContext([](xtlslimits *l) { l->HandshakeBudget = 1; });
    Options o;
    o.context = context;
    Fake f(o);
    // Released before the session is used, so the handshake below also relies on the session
    // keeping the context alive itself.
    tuzTlsContextRelease(context);
    Bytes hello = f.sendHello(f.serverHello());
    ASSERT_EQ(tuzTlsSessionFeed(f.client, hello.data(), hello.size()), XTLS_OK);
    EXPECT_EQ(tuzTlsClientDrive(f.client), XTLS_OK);
    // All four messages sit in one record, so the client has to stop and resume in the middle of
    // it.
    Bytes flight = f.seal(cat({f.encryptedExtensions(), f.certificate(), f.certificateVerify(), f.finished()}));
    ASSERT_EQ(tuzTlsSessionFeed(f.client, flight.data(), flight.size()), XTLS_OK);
    // One call each for EncryptedExtensions, Certificate, CertificateVerify and Finished. The call
    // after the loop finds nothing left and returns XTLS_AGAIN.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tuzTlsClientDrive(f.client), XTLS_OK) << i << " " << errorMessage();
    EXPECT_EQ(tuzTlsSessionState(f.client), XTLS_STATE_READY);
    EXPECT_EQ(tuzTlsClientDrive(f.client), XTLS_AGAIN);
}

TEST(ClientDrive, ArgumentsAndStates)
{
    EXPECT_EQ(tuzTlsClientDrive(nullptr), XTLS_ERROR);
    EXPECT_EQ(errorMessage(), "TLS client session is null");
    // Creation without a configuration may fail, so the wrong-role check runs only if there is a
    // session.
    xtlssession *server = tuzTlsServerCreate(nullptr, nullptr);
    if (server) {
        EXPECT_EQ(tuzTlsClientDrive(server), XTLS_ERROR);
        EXPECT_EQ(errorMessage(), "TLS session is not a client");
        tuzTlsSessionDestroy(server);
    }
    // Drops the error left by the calls above, so the new session starts with none pending.
    tuzClearError();
    Fake f;
    // The hello is already queued and no input has come, so the client can only wait for the
    // server.
    EXPECT_EQ(tuzTlsClientDrive(f.client), XTLS_AGAIN);
    EXPECT_EQ(tuzTlsSessionWait(f.client), (uint32_t)XTLS_WAIT_INPUT);
    // A close_notify during the handshake.
    f.feed(plainRecord(XTLS_RECORD_ALERT, {1, 0}));
    // close_notify has warning level, but before the handshake is done it leaves no usable
    // session, so it counts as a failure.
    EXPECT_EQ(f.last, XTLS_ERROR);
    EXPECT_EQ(errorMessage(), "TLS peer closed during the client handshake");
}

}  // namespace
