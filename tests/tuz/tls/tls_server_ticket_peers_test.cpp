// Tickets and KeyUpdates a ready server sends, on sessions made ready by
// openssl s_client over loopback: every refusal in check order, AGAIN with
// nothing queued while the send queue is full, what the credential records,
// and the automatic KeyUpdate as the last record under an AES-GCM key that
// reaches its limit (none for ChaCha20-Poly1305), read back with keys the
// test derives itself.
#include <tuz/error.h>
#include <tuz/time.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tls/key_schedule_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"
#include "tuz/tls/hello_fixtures.h"
#include "tuz/tls/server_harness.h"

namespace {

using namespace server_harness;
using hello_fixtures::expectTls;
using hello_fixtures::TlsError;

// With protocols given, the config points into that vector instead of copying it, so the vector
// must outlive whatever still reads the config. The one caller that passes a list declares it
// ahead of its Connection.
xtlsserverconfig configFor(const std::vector<xstrview> *protocols = nullptr)
{
    xtlsserverconfig config;
    tuzTlsServerConfigInit(&config);
    config.Identity = identities()["p256"];
    if (protocols) {
        config.Protocols = protocols->data();
        config.ProtocolCount = protocols->size();
    }
    return config;
}

// A connection driven until the server is READY and has sent everything.
void connect(Connection &c, const std::vector<std::string> &extra)
{
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(c.port), "-tls1_3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    c.start(argv, true);
    // READY alone is not enough: handshake records may still be queued, and the tests go on to
    // compare the send size with 0 or to read the queue from a known key position. A failure also
    // ends the loop, and the next line reports it.
    ASSERT_TRUE(c.runUntil([&] {
        return c.failed ||
               (tuzTlsSessionState(c.session) == XTLS_STATE_READY && !tuzTlsSessionSendSize(c.session));
    }));
    ASSERT_FALSE(c.failed) << errorText();
}

// Fills the send queue up to SendLimit without letting the transport drain it.
void fillSend(xtlssession *session)
{
    static const std::string chunk(16384, 'x');
    // Whole records first, then one-byte records into what is left.
    for (size_t size : {chunk.size(), (size_t)1}) {
        // Starts at 1 only to enter the loop. The loop ends when Write takes nothing, which is its
        // AGAIN result with written set to 0, so just XTLS_ERROR counts as a failure here.
        size_t written = 1;
        while (written) {
            ASSERT_NE(tuzTlsSessionWrite(session, chunk.data(), size, &written), XTLS_ERROR) << errorText();
        }
    }
    // Callers check afterwards that no error is set, so whatever filling the queue left behind
    // must not be mistaken for theirs.
    tuzClearError();
}

// One refused call: call makes it, error is the whole error it has to leave, and what names the
// case in a failure message.
struct Refusal {
    const char *what;
    std::function<xtlsresult()> call;
    TlsError error;
};

void expectRefusals(const std::vector<Refusal> &cases)
{
    for (const Refusal &k : cases) {
        // Without this, an error left by the previous case could pass for the one this call should
        // raise.
        tuzClearError();
        EXPECT_EQ(k.call(), XTLS_ERROR) << k.what;
        expectTls(k.error, k.what);
    }
}

// All cases but the null, client and fresh ones use the same ready session, so a refusal that
// changed it would disturb the cases after it. The checks behind the table look for that: nothing
// queued, still READY, and a valid ticket still goes out.
TEST(TlsServerTicketPeers, TicketRefusalsInCheckOrder)
{
    constexpr const char *op = "issue-tls-server-ticket";
    Connection c(configFor());
    connect(c, {});
    Connection fresh(configFor()); // still waiting for its ClientHello
    // The session takes its own reference to the context, so the local one can be released at
    // once, before the result is checked.
    xtlscontext *context = tuzTlsContextCreate(nullptr);
    xtlssession *client = tuz::tls::sessionCreateBase(context, nullptr, XTLS_CLIENT);
    tuzTlsContextRelease(context);
    ASSERT_NE(client, nullptr);
    const uint8_t ticket[16] = {1};
    // A record holds 16384 bytes of plaintext. The message takes 25 bytes besides the ticket, so
    // 16359 + 25 = 16384 just fits and 16360 + 25 = 16385 is one too many. 65536 is one more than
    // the 16-bit ticket length can express, so it fails earlier, as an invalid value.
    static const std::vector<uint8_t> huge(65536, 7), oneRecordTooMany(16360, 7), oneRecord(16359, 7);
    // Any pointer that is not null will do, and it is never followed. It lets issue() tell an
    // output that was set to null from one that was not touched.
    xtlsresume *out = (xtlsresume *)&out;
    auto issue = [&](xtlssession *s, xbytesview t, uint32_t lifetime) {
        out = (xtlsresume *)&out;
        xtlsresult r = tuzTlsServerTicket(s, t, lifetime, &out);
        EXPECT_EQ(out == nullptr, r != XTLS_OK);
        return r;
    };
    auto *state = tuz::tls::serverState(c.session);
    // The lifetimes stand on both sides of the allowed range: 0 is too short, and 604801 is one
    // second more than the 7 * 86400 = 604800 that TLS 1.3 permits.
    std::vector<Refusal> cases = {
        {"null session", [&] { return issue(nullptr, {ticket, 16}, 60); },
         {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS server ticket session or output is null", -1}},
        {"null output", [&] { return tuzTlsServerTicket(c.session, {ticket, 16}, 60, nullptr); },
         {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS server ticket session or output is null", -1}},
        {"client session", [&] { return issue(client, {ticket, 16}, 60); },
         {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS session is not a server", -1}},
        {"handshake not done", [&] { return issue(fresh.session, {ticket, 16}, 60); },
         {XERR_STATE, XTLS_ERROR_STATE, op, "TLS server session is not ready to issue a ticket", -1}},
        {"TLS 1.2 session",
         [&] {
             // The field is forged just for this call and put back before returning; the cases
             // below need a TLS 1.3 session to get as far as their own check.
             c.session->Version = XTLS_VERSION_1_2;
             xtlsresult r = issue(c.session, {ticket, 16}, 60);
             c.session->Version = XTLS_VERSION_1_3;
             return r;
         },
         {XERR_UNSUPPORTED, XTLS_ERROR_VERSION, op, "TLS session tickets require a TLS 1.3 session", -1}},
        {"no resumption secret",
         [&] {
             // Same error as for an unfinished handshake, though the session is READY: the
             // resumption secret must exist too. The flag is restored for the cases that follow.
             state->TicketReady = false;
             xtlsresult r = issue(c.session, {ticket, 16}, 60);
             state->TicketReady = true;
             return r;
         },
         {XERR_STATE, XTLS_ERROR_STATE, op, "TLS server session is not ready to issue a ticket", -1}},
        {"empty ticket", [&] { return issue(c.session, {ticket, 0}, 60); },
         {XERR_VALUE, XTLS_ERROR_RESUME, op, "TLS server ticket or lifetime is invalid", -1}},
        {"65536-byte ticket", [&] { return issue(c.session, {huge.data(), huge.size()}, 60); },
         {XERR_VALUE, XTLS_ERROR_RESUME, op, "TLS server ticket or lifetime is invalid", -1}},
        {"lifetime 0", [&] { return issue(c.session, {ticket, 16}, 0); },
         {XERR_VALUE, XTLS_ERROR_RESUME, op, "TLS server ticket or lifetime is invalid", -1}},
        {"lifetime 604801", [&] { return issue(c.session, {ticket, 16}, 604801); },
         {XERR_VALUE, XTLS_ERROR_RESUME, op, "TLS server ticket or lifetime is invalid", -1}},
        {"message over one record",
         [&] { return issue(c.session, {oneRecordTooMany.data(), oneRecordTooMany.size()}, 60); },
         {XERR_RANGE, XTLS_ERROR_RESUME, op, "TLS server ticket does not fit one record", -1}},
        {"null output of the default form", [&] { return tuzTlsServerTicketNew(c.session, nullptr); },
         {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "issue-new-tls-server-ticket", "TLS server ticket output is null", -1}},
    };
    expectRefusals(cases);
    EXPECT_EQ(tuzTlsSessionSendSize(c.session), 0u);
    EXPECT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY);

    // The largest ticket that fits one record goes out.
    ASSERT_EQ(issue(c.session, {oneRecord.data(), oneRecord.size()}, 60), XTLS_OK) << errorText();
    EXPECT_NE(out, nullptr);
    tuzTlsResumeRelease(out);
    tuzTlsSessionDestroy(client);
}

// Two tickets from one connection separate the two sorts of field: those taken from the handshake
// must match what s_client was told to offer, and those drawn for a single ticket must differ
// between first and second.
TEST(TlsServerTicketPeers, CredentialRecordsTheConnection)
{
    // The server lists h2 first but the client offers http/1.1 alone, so a credential that
    // recorded the server's first choice instead of the negotiated one would be caught.
    std::vector<xstrview> protocols{{"h2", 2}, {"http/1.1", 8}};
    Connection c(configFor(&protocols));
    connect(c, {"-servername", "tickets.test", "-alpn", "http/1.1", "-ciphersuites", "TLS_AES_256_GCM_SHA384"});
    // Read on both sides of the two calls, so IssuedAt can be checked against a range instead of
    // an exact time.
    xtime before = tuzNow();
    xtlsresume *first = nullptr, *second = nullptr;
    ASSERT_EQ(tuzTlsServerTicketNew(c.session, &first), XTLS_OK) << errorText();
    ASSERT_EQ(tuzTlsServerTicketNew(c.session, &second), XTLS_OK) << errorText();
    xtime after = tuzNow();
    xtlsresumeinfo a, b;
    ASSERT_TRUE(tuzTlsResumeInfo(first, &a));
    ASSERT_TRUE(tuzTlsResumeInfo(second, &b));
    EXPECT_EQ(a.Cipher, (xtlscipher)XTLS_AES_256_GCM_SHA384);
    EXPECT_EQ(a.Ticket.Size, (size_t)XTLS_SERVER_TICKET_SIZE_DEFAULT);
    // The secret is as long as the suite's hash, and SHA-384 gives 48 bytes.
    EXPECT_EQ(a.Secret.Size, 48u);
    EXPECT_EQ(a.Lifetime, XTLS_SERVER_TICKET_LIFETIME_DEFAULT);
    EXPECT_EQ(std::string(a.ServerName.Data, a.ServerName.Size), "tickets.test");
    EXPECT_EQ(std::string((const char *)a.Protocol.Data, a.Protocol.Size), "http/1.1");
    EXPECT_EQ(a.PeerIdentity.Size, 0u);
    EXPECT_GE(a.IssuedAt, before);
    EXPECT_LE(a.IssuedAt, after);
    // Fresh randomness per ticket: ticket, nonce (hence PSK) and age_add.
    EXPECT_NE(Bytes(a.Ticket.Data, a.Ticket.Data + a.Ticket.Size), Bytes(b.Ticket.Data, b.Ticket.Data + b.Ticket.Size));
    EXPECT_NE(Bytes(a.Secret.Data, a.Secret.Data + 48), Bytes(b.Secret.Data, b.Secret.Data + 48));
    EXPECT_NE(a.AgeAdd, b.AgeAdd);
    tuzTlsResumeRelease(first);
    tuzTlsResumeRelease(second);
}

TEST(TlsServerTicketPeers, FullSendQueueGivesAgainAndChangesNothing)
{
    Connection c(configFor());
    connect(c, {});
    auto *state = tuz::tls::serverState(c.session);
    // What remains is less than a one-byte record needs: 1 byte, 1 type byte, a 16-byte tag and a
    // 5-byte header, 23 in all. A KeyUpdate message has 5 bytes and needs 27, so it cannot fit,
    // and a ticket is larger still.
    fillSend(c.session);
    size_t queued = tuzTlsSessionSendSize(c.session);
    uint64_t sequence = c.session->WriteKey.Sequence;
    // A copy, because a KeyUpdate would replace the secret in place and a pointer would then
    // compare equal to itself.
    Bytes secret(state->ServerTrafficSecret, state->ServerTrafficSecret + state->HashSize);
    xtlsresume *resume = nullptr;
    EXPECT_EQ(tuzTlsServerTicketNew(c.session, &resume), XTLS_AGAIN);
    EXPECT_EQ(resume, nullptr);
    EXPECT_EQ(tuzTlsServerKeyUpdate(c.session, XTLS_KEY_UPDATE_REQUESTED), XTLS_AGAIN);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_TRUE(tuzTlsSessionWait(c.session) & XTLS_WAIT_OUTPUT);
    EXPECT_EQ(tuzTlsSessionSendSize(c.session), queued);
    EXPECT_EQ(c.session->WriteKey.Sequence, sequence);
    EXPECT_EQ(Bytes(state->ServerTrafficSecret, state->ServerTrafficSecret + state->HashSize), secret);
}

// Two cases carry two faults at once to pin the order. The fresh session and the TLS 1.2 session
// are both given the invalid request value 7, yet must be refused for their state and version.
TEST(TlsServerTicketPeers, KeyUpdateRefusalsInCheckOrder)
{
    constexpr const char *op = "key-update-tls-server";
    Connection c(configFor());
    connect(c, {});
    Connection fresh(configFor());
    xtlscontext *context = tuzTlsContextCreate(nullptr);
    xtlssession *client = tuz::tls::sessionCreateBase(context, nullptr, XTLS_CLIENT);
    tuzTlsContextRelease(context);
    auto *state = tuz::tls::serverState(c.session);
    // Sealing a record advances this number, so finding it unchanged at the end shows that no
    // refused call got as far as using the key.
    uint64_t sequence = c.session->WriteKey.Sequence;
    std::vector<Refusal> cases = {
        {"null session", [&] { return tuzTlsServerKeyUpdate(nullptr, XTLS_KEY_UPDATE_REQUESTED); },
         {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS server session is null", -1}},
        {"client session", [&] { return tuzTlsServerKeyUpdate(client, XTLS_KEY_UPDATE_REQUESTED); },
         {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS session is not a server", -1}},
        {"handshake not done", [&] { return tuzTlsServerKeyUpdate(fresh.session, (xtlskeyupdate)7); },
         {XERR_STATE, XTLS_ERROR_STATE, op, "TLS server KeyUpdate requires a ready session", -1}},
        {"TLS 1.2 session, before the request value",
         [&] {
             c.session->Version = XTLS_VERSION_1_2;
             xtlsresult r = tuzTlsServerKeyUpdate(c.session, (xtlskeyupdate)7);
             c.session->Version = XTLS_VERSION_1_3;
             return r;
         },
         {XERR_UNSUPPORTED, XTLS_ERROR_VERSION, op, "TLS KeyUpdate requires a TLS 1.3 session", -1}},
        {"request value 2", [&] { return tuzTlsServerKeyUpdate(c.session, (xtlskeyupdate)2); },
         {XERR_VALUE, XTLS_ERROR_HANDSHAKE, op, "TLS server KeyUpdate request value is invalid", -1}},
        {"role state not connected",
         [&] {
             // READY with a role step that is not connected is a contradiction the test has to
             // forge. Step is set back before returning, since the session is still checked after
             // the table.
             state->Step = tuz::tls::kServerExpectFinished;
             xtlsresult r = tuzTlsServerKeyUpdate(c.session, XTLS_KEY_UPDATE_NOT_REQUESTED);
             state->Step = tuz::tls::kServerConnected;
             return r;
         },
         {XERR_INTERNAL, XTLS_ERROR_INTERNAL, op, "TLS server KeyUpdate role state is invalid", -1}},
    };
    expectRefusals(cases);
    EXPECT_EQ(c.session->WriteKey.Sequence, sequence);
    EXPECT_EQ(tuzTlsSessionSendSize(c.session), 0u);
    EXPECT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY);
    tuzTlsSessionDestroy(client);
}

// Opens every record the server queued with `key`, switching to the next
// traffic secret after a KeyUpdate; the records' types and contents.
struct Reader {
    xtlscipher cipher;
    size_t hashSize;
    Bytes secret;
    tuz::tls::RecordKey key{};
    ~Reader() { tuz::tls::recordKeyClear(&key); }
    // The queue is copied out and emptied first, because a record may lie across several spans.
    // Opening then goes in wire order, as the key's sequence requires. The reader keeps its key
    // between calls.
    std::vector<std::pair<uint32_t, Bytes>> read(xtlssession *session)
    {
        Bytes wire;
        xnetspan span;
        while (tuzTlsSessionSendFront(session, &span) && span.Size) {
            wire.insert(wire.end(), span.Data, span.Data + span.Size);
            tuzTlsSessionSendConsume(session, span.Size);
        }
        std::vector<std::pair<uint32_t, Bytes>> records;
        size_t at = 0;
        while (at < wire.size()) {
            xtlsrecord r;
            size_t need = 0;
            EXPECT_EQ(tuzTlsRecordParse({wire.data() + at, wire.size() - at}, &r, &need), XTLS_OK);
            Bytes plain(r.Payload.Size);
            uint32_t type = 0;
            size_t size = 0;
            EXPECT_TRUE(tuz::tls::recordOpen(&key, &r, plain.data(), plain.size(), &type, &size)) << errorText();
            plain.resize(size);
            at += r.EncodedSize;
            // A KeyUpdate is 5 bytes: a 4-byte handshake header and the request byte. It was
            // sealed under the old key, so the switch can only happen after it has been opened.
            if (type == XTLS_RECORD_HANDSHAKE && plain.size() == 5 && plain[0] == XTLS_HANDSHAKE_KEY_UPDATE) {
                Bytes next(hashSize);
                tuz::tls::RecordKey nextKey{};
                EXPECT_TRUE(tuz::tls::tls13TrafficUpdate(cipher, {secret.data(), hashSize}, next.data(), hashSize,
                                                         &nextKey, nullptr));
                tuz::tls::recordKeyClear(&key);
                key = nextKey;
                secret = next;
            }
            records.emplace_back(type, plain);
        }
        return records;
    }
};

TEST(TlsServerTicketPeers, AutomaticKeyUpdateBeforeTheAesGcmLimit)
{
    struct Case {
        const char *suite;
        bool update;
    } cases[] = {{"TLS_AES_128_GCM_SHA256", true}, {"TLS_CHACHA20_POLY1305_SHA256", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.suite);
        Connection c(configFor());
        connect(c, {"-ciphersuites", k.suite});
        auto *state = tuz::tls::serverState(c.session);
        // Copied before anything is written, so the reader has to derive the next secret by itself
        // and does not just repeat what the server stored.
        Reader reader{c.session->Cipher, state->HashSize,
                      Bytes(state->ServerTrafficSecret, state->ServerTrafficSecret + state->HashSize)};
        ASSERT_TRUE(tuz::tls::tls13RecordKeyDerive(reader.cipher, {reader.secret.data(), reader.hashSize},
                                                   &reader.key));
        // Two records before 2^24: the first is an ordinary one, the second
        // would take the key's last record.
        const uint64_t start = ((uint64_t)1 << 24) - 2;
        // The nonce depends on the sequence, so both ends must jump by the same amount or the
        // first record would not open.
        c.session->WriteKey.Sequence = start;
        reader.key.Sequence = start;
        size_t written = 0;
        ASSERT_EQ(tuzTlsSessionWrite(c.session, "one", 3, &written), XTLS_OK) << errorText();
        // "one" went out as record 16777214. For AES-GCM the KeyUpdate now takes 16777215 and
        // "two" becomes record 0 of the new key, three records in all. ChaCha20-Poly1305 simply
        // goes on to 16777215 and leaves two.
        ASSERT_EQ(tuzTlsSessionWrite(c.session, "two", 3, &written), XTLS_OK) << errorText();
        auto records = reader.read(c.session);
        ASSERT_EQ(records.size(), k.update ? 3u : 2u);
        EXPECT_EQ(records[0], (std::pair<uint32_t, Bytes>{XTLS_RECORD_APPLICATION_DATA, {'o', 'n', 'e'}}));
        if (k.update) {
            // The KeyUpdate (not requested) is the last record of the old key.
            EXPECT_EQ(records[1], (std::pair<uint32_t, Bytes>{XTLS_RECORD_HANDSHAKE, {24, 0, 0, 1, 0}}));
            EXPECT_EQ(c.session->WriteKey.Sequence, 1u);
            // The server's stored secret has to match the one the reader derived alone, so both
            // agree on the whole update and not just on one record.
            EXPECT_EQ(Bytes(state->ServerTrafficSecret, state->ServerTrafficSecret + state->HashSize),
                      reader.secret);
        } else {
            EXPECT_EQ(c.session->WriteKey.Sequence, start + 2);
        }
        EXPECT_EQ(records.back(), (std::pair<uint32_t, Bytes>{XTLS_RECORD_APPLICATION_DATA, {'t', 'w', 'o'}}));
    }
}

}  // namespace
