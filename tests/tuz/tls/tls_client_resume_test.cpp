// Client tickets, resumption and key updates in memory against our own
// server: tickets the server issues come back as credentials bound to the
// connection and resume on the next one; the received-ticket ring keeps the
// newest ones; the server's answer to an offered ticket is checked; and
// KeyUpdates go both ways, wait for room, and start by themselves one
// record before an AES-GCM key's limit.
#include <tuz/crypto.h>
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tls/client_internal.h"
#include "tls/resume_internal.h"
#include "tls/session_internal.h"
#include "tuz/tls/client_harness.h"

namespace {

using namespace tuz::tls;
using client_harness::clientConfig;
using client_harness::Pair;
using client_harness::Pki;
using client_harness::serverConfig;

const std::string kServerName = "www.example.com";

std::string errorMessage()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "";
}

// The chain our server sends, leaf first.
const std::vector<xx509cert> &serverChain()
{
    static const std::vector<xx509cert> chain = chains::Chains::get().chain({"server", "int"});
    return chain;
}

// A context whose policy offers only `cipher` (0: the default policy).
struct Context {
    xtlscontext *context = nullptr;
    explicit Context(xtlscipher cipher)
    {
        xtlspolicy policy;
        tuzTlsPolicyInit(&policy);
        xtlscipher ciphers[] = {cipher};
        policy.Ciphers = ciphers;
        policy.CipherCount = 1;
        xtlscontextconfig config;
        tuzTlsContextConfigInit(&config);
        config.Policy = &policy;
        context = tuzTlsContextCreate(&config);
        EXPECT_NE(context, nullptr) << errorMessage();
    }
    ~Context() { tuzTlsContextRelease(context); }
};

bool handshake(Pair &pair) { return pair.pump() && pair.ready(); }

std::string text(xbytesview v) { return std::string((const char *)v.Data, v.Size); }
std::string text(xstrview v) { return std::string(v.Data, v.Size); }

// The server side's credentials, looked up by ticket bytes.
struct Issued {
    std::vector<xtlsresume *> credentials;
    ~Issued()
    {
        for (xtlsresume *r : credentials)
            tuzTlsResumeRelease(r);
    }
    static xtlsresume *lookup(const xtlsserverresumerequest *request, void *context)
    {
        for (xtlsresume *r : static_cast<Issued *>(context)->credentials) {
            xtlsresumeinfo info;
            tuzTlsResumeInfo(r, &info);
            if (text(info.Ticket) == text(request->Ticket))
                return r;
        }
        return nullptr;
    }
    // `count` tickets from a ready server, delivered to the client.
    void issue(Pair &pair, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            xtlsresume *r = nullptr;
            ASSERT_EQ(tuzTlsServerTicketNew(pair.server, &r), XTLS_OK) << errorMessage();
            credentials.push_back(r);
        }
        EXPECT_TRUE(pair.pump()) << errorMessage();
    }
    std::string ticket(size_t i)
    {
        xtlsresumeinfo info;
        tuzTlsResumeInfo(credentials.at(i), &info);
        return text(info.Ticket);
    }
};

std::string ticketOf(const xtlsresume *r)
{
    xtlsresumeinfo info;
    EXPECT_TRUE(tuzTlsResumeInfo(r, &info));
    return text(info.Ticket);
}

struct Taken {
    xtlsresume *resume = nullptr;
    ~Taken() { tuzTlsResumeRelease(resume); }
};

// A full handshake hands out tickets bound to what was verified and
// negotiated; one of them resumes, and a ticket received on the resumed
// connection keeps the identity and the chain of the first handshake.
TEST(ClientResume, TicketsFromOurServerResume)
{
    const std::string alpn = "h2";
    const xstrview protocols[] = {{alpn.data(), alpn.size()}};
    Issued issued;
    xtlsserverconfig server = serverConfig();
    server.Protocols = protocols;
    server.ProtocolCount = 1;
    server.Resume = Issued::lookup;
    server.ResumeContext = &issued;
    xtlsclientconfig client = clientConfig();
    client.Protocols = protocols;
    client.ProtocolCount = 1;

    Taken first;
    {
        Pair pair(client, server);
        ASSERT_TRUE(handshake(pair)) << errorMessage();
        issued.issue(pair, 2);
        ASSERT_EQ(tuzTlsClientResumeCount(pair.client), 2u);
        EXPECT_EQ(clientTicketsPublished(pair.client), 2u);
        first.resume = tuzTlsClientTakeResume(pair.client);
        ASSERT_NE(first.resume, nullptr);
        EXPECT_EQ(ticketOf(first.resume), issued.ticket(0));
    }
    xtlsresumeinfo info, serverInfo;
    ASSERT_TRUE(tuzTlsResumeInfo(first.resume, &info));
    ASSERT_TRUE(tuzTlsResumeInfo(issued.credentials[0], &serverInfo));
    EXPECT_EQ(text(info.Secret), text(serverInfo.Secret));
    EXPECT_EQ(info.Cipher, serverInfo.Cipher);
    EXPECT_EQ(info.AgeAdd, serverInfo.AgeAdd);
    EXPECT_EQ(info.Lifetime, (uint32_t)XTLS_SERVER_TICKET_LIFETIME_DEFAULT);
    EXPECT_EQ(text(info.ServerName), kServerName);
    EXPECT_EQ(text(info.Protocol), alpn);
    const xx509cert &leaf = serverChain()[0];
    uint8_t leafHash[32];
    ASSERT_TRUE(tuzSha256(leaf.Raw.Data, leaf.Raw.Size, leafHash));
    EXPECT_EQ(text(info.PeerIdentity), std::string((const char *)leafHash, 32));
    ASSERT_EQ(tuzTlsResumePeerCertificateCountV1(first.resume), serverChain().size());

    client.Resume = first.resume;
    Pair again(client, server);
    ASSERT_TRUE(handshake(again)) << errorMessage();
    EXPECT_TRUE(tuzTlsClientResumed(again.client));
    EXPECT_TRUE(tuzTlsServerResumed(again.server));
    EXPECT_EQ(tuzTlsClientCertificateCount(again.client), serverChain().size());
    issued.issue(again, 1);
    Taken next;
    next.resume = tuzTlsClientTakeResume(again.client);
    ASSERT_NE(next.resume, nullptr);
    xtlsresumeinfo nextInfo;
    ASSERT_TRUE(tuzTlsResumeInfo(next.resume, &nextInfo));
    EXPECT_EQ(text(nextInfo.PeerIdentity), text(info.PeerIdentity));
    EXPECT_EQ(text(nextInfo.Protocol), alpn);
    EXPECT_EQ(tuzTlsResumePeerCertificateCountV1(next.resume), serverChain().size());
    EXPECT_EQ(resumePeer(next.resume), resumePeer(first.resume)) << "the chain is shared, not copied";
}

// The ring keeps the newest ResumeLimit tickets, hands them out oldest
// first and counts every ticket it could not keep.
TEST(ClientResume, QueueKeepsTheNewest)
{
    struct Case {
        size_t limit, issued, kept;
        uint64_t dropped;
    } cases[] = {{4, 6, 4, 2}, {4, 4, 4, 0}, {0, 3, 0, 3}, {1, 3, 1, 2}, {64, 3, 3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", issued " + std::to_string(c.issued));
        Issued issued;
        xtlsclientconfig client = clientConfig();
        client.ResumeLimit = c.limit;
        Pair pair(client, serverConfig());
        ASSERT_TRUE(handshake(pair)) << errorMessage();
        issued.issue(pair, c.issued);
        EXPECT_EQ(tuzTlsClientResumeCount(pair.client), c.kept);
        EXPECT_EQ(tuzTlsClientResumeDropped(pair.client), c.dropped);
        for (size_t i = c.issued - c.kept; i < c.issued; ++i) {
            Taken t;
            t.resume = tuzTlsClientTakeResume(pair.client);
            ASSERT_NE(t.resume, nullptr);
            EXPECT_EQ(ticketOf(t.resume), issued.ticket(i));
        }
        tuzClearError();
        EXPECT_EQ(tuzTlsClientTakeResume(pair.client), nullptr);
        EXPECT_EQ(tuzGetError(), nullptr) << "an empty queue is no error";
        EXPECT_EQ(tuzTlsClientResumeCount(pair.client), 0u);
        // After emptying, the ring starts over and still keeps the order.
        if (c.limit > 1) {
            issued.issue(pair, 2);
            Taken a, b;
            a.resume = tuzTlsClientTakeResume(pair.client);
            b.resume = tuzTlsClientTakeResume(pair.client);
            EXPECT_EQ(ticketOf(a.resume), issued.ticket(c.issued));
            EXPECT_EQ(ticketOf(b.resume), issued.ticket(c.issued + 1));
        }
    }
}

TEST(ClientResume, QueueCallsRefuseOtherSessions)
{
    Pair pair;
    struct Case {
        xtlssession *session;
        cstr message;
    } cases[] = {{nullptr, "TLS client session is null"}, {pair.server, "TLS session is not a resumable client"}};
    for (const Case &c : cases) {
        tuzClearError();
        EXPECT_EQ(tuzTlsClientResumeCount(c.session), 0u);
        EXPECT_EQ(errorMessage(), c.message);
        tuzClearError();
        EXPECT_EQ(tuzTlsClientResumeDropped(c.session), 0u);
        EXPECT_EQ(errorMessage(), c.message);
        tuzClearError();
        EXPECT_EQ(tuzTlsClientTakeResume(c.session), nullptr);
        EXPECT_EQ(errorMessage(), c.message);
    }
}

// Publishing straight into a connected client: a lifetime of 0 is ignored,
// early_data's limit is recorded, and a client without its resumption
// secret refuses and keeps its queue as it was.
TEST(ClientResume, PublishRules)
{
    Pair pair;
    ClientState *state = clientState(pair.client);
    static const uint8_t nonce[] = {1, 2}, ticket[] = {'t', 'k'}, earlyData[] = {0, 42, 0, 4, 0, 0, 0x40, 0};
    xtlssessionticket nst{XTLS_VERSION_1_3, 0, 7, {nonce, 2}, {ticket, 2}, {nullptr, 0}};

    tuzClearError();
    EXPECT_FALSE(clientTicketPublish(pair.client, state, &nst)) << "still in the handshake";
    EXPECT_EQ(errorMessage(), "TLS client resumption key schedule is not ready");

    ASSERT_TRUE(handshake(pair)) << errorMessage();
    ASSERT_TRUE(clientTicketPublish(pair.client, state, &nst)) << errorMessage();
    EXPECT_EQ(tuzTlsClientResumeCount(pair.client), 0u);
    EXPECT_EQ(tuzTlsClientResumeDropped(pair.client), 0u);
    EXPECT_EQ(clientTicketsPublished(pair.client), 0u);

    nst.Lifetime = 60;
    nst.Extensions = {earlyData, sizeof earlyData};
    ASSERT_TRUE(clientTicketPublish(pair.client, state, &nst)) << errorMessage();
    Taken t;
    t.resume = tuzTlsClientTakeResume(pair.client);
    xtlsresumeinfo info;
    ASSERT_TRUE(tuzTlsResumeInfo(t.resume, &info));
    EXPECT_EQ(info.MaxEarlyData, 0x4000u);
    EXPECT_EQ(info.AgeAdd, 7u);
    EXPECT_EQ(text(info.Ticket), "tk");

    state->ResumptionReady = false;
    tuzClearError();
    EXPECT_FALSE(clientTicketPublish(pair.client, state, &nst));
    EXPECT_EQ(errorMessage(), "TLS client resumption key schedule is not ready");
    EXPECT_EQ(tuzTlsClientResumeCount(pair.client), 0u);
    EXPECT_EQ(clientTicketsPublished(pair.client), 1u);
}

// A credential of our own making with a known PSK, bound to the test
// server's name, with or without the server chain.
xtlsresume *makeTicket(xtlscipher cipher, bool withChain)
{
    std::vector<uint8_t> psk(tuzTlsCipherInfo(cipher)->HashSize, 0x42);
    static const uint8_t ticket[] = {9, 9, 9};
    xtlsresumeconfig config;
    tuzTlsResumeConfigInit(&config);
    config.Cipher = cipher;
    config.Ticket = {ticket, sizeof ticket};
    config.Secret = {psk.data(), psk.size()};
    config.ServerName = {kServerName.data(), kServerName.size()};
    config.Lifetime = 600;
    xtlsresume *r = tuzTlsResumeCreate(&config);
    if (!withChain || !r)
        return r;
    std::vector<xbytesview> der;
    for (const xx509cert &c : serverChain())
        der.push_back(c.Raw);
    xtlsverifylimits limits{};
    xtlsresume *chained = tuzTlsResumeWithPeerCertificatesV1(r, der.data(), der.size(), &limits);
    tuzTlsResumeRelease(r);
    return chained;
}

// The ServerHello's answer to the offered ticket, checked on a client that
// offered one (or not) as the drive would call it.
TEST(ClientResume, ServerAnswerToTheOffer)
{
    struct Case {
        cstr name;
        bool offer, resumeOnly, selected;
        uint16_t identity;
        xtlscipher chosen;
        cstr message; // null: accepted
        bool resumed;
    } cases[] = {
        {"full handshake", true, false, false, 0, XTLS_AES_128_GCM_SHA256, nullptr, false},
        {"accepted", true, false, true, 0, XTLS_CHACHA20_POLY1305_SHA256, nullptr, true},
        {"not offered", false, false, true, 0, XTLS_AES_128_GCM_SHA256,
         "TLS server selected a PSK that the client did not offer", false},
        {"second identity", true, false, true, 1, XTLS_AES_128_GCM_SHA256,
         "TLS server selected an unknown PSK identity", false},
        {"other hash", true, false, true, 0, XTLS_AES_256_GCM_SHA384,
         "TLS server selected a cipher with the wrong PSK hash", false},
        {"resume only refused", true, true, false, 0, XTLS_AES_128_GCM_SHA256,
         "TLS server rejected the required resume object", false},
        {"resume only accepted", true, true, true, 0, XTLS_AES_128_GCM_SHA256, nullptr, true},
    };
    Taken ticket;
    ticket.resume = makeTicket(XTLS_AES_128_GCM_SHA256, true);
    ASSERT_NE(ticket.resume, nullptr) << errorMessage();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xtlsclientconfig options = clientConfig();
        options.Resume = c.offer ? ticket.resume : nullptr;
        options.ResumeOnly = c.resumeOnly;
        Pair pair(options, serverConfig());
        ClientState *state = clientState(pair.client);
        ASSERT_NE(state, nullptr) << errorMessage();
        state->Cipher = c.chosen;
        tuzClearError();
        bool ok = clientResumeAccept(pair.client, state, c.selected, c.identity);
        EXPECT_EQ(ok, c.message == nullptr);
        EXPECT_EQ(errorMessage(), c.message ? c.message : "");
        EXPECT_EQ(state->Resumed, c.resumed);
        EXPECT_EQ(tuzTlsClientCertificateCount(pair.client), c.resumed ? serverChain().size() : 0u);
    }
}

// Under XTLS_VERIFY_RESUME_PEER_V1 the accepted ticket's chain is verified
// again for this connection's name: a chain made for another name fails
// with the verifier's error.
TEST(ClientResume, AcceptedChainIsVerifiedAgain)
{
    Taken ticket;
    ticket.resume = makeTicket(XTLS_AES_128_GCM_SHA256, true);
    for (bool sameName : {true, false}) {
        SCOPED_TRACE(sameName ? "same name" : "other name");
        xtlsclientconfig options = clientConfig();
        options.Resume = ticket.resume;
        options.Verifier = Pki::get().verifier(true);
        Pair pair(options, serverConfig());
        ClientState *state = clientState(pair.client);
        ASSERT_NE(state, nullptr) << errorMessage();
        static const std::string other = "other.example.com";
        if (!sameName)
            state->VerifyName = {other.data(), other.size()};
        state->Cipher = XTLS_AES_128_GCM_SHA256;
        tuzClearError();
        EXPECT_EQ(clientResumeAccept(pair.client, state, true, 0), sameName) << errorMessage();
        EXPECT_EQ(state->Resumed, sameName);
        EXPECT_EQ(tuzGetError() != nullptr, !sameName);
    }
}

// A server that does not know the ticket answers with a full handshake,
// which a ResumeOnly client refuses with an alert.
TEST(ClientResume, ResumeOnlyAgainstAServerWithoutTheTicket)
{
    Taken ticket;
    ticket.resume = makeTicket(XTLS_AES_128_GCM_SHA256, true);
    Issued none;
    xtlsserverconfig server = serverConfig();
    server.Resume = Issued::lookup;
    server.ResumeContext = &none;
    xtlsclientconfig client = clientConfig();
    client.Resume = ticket.resume;
    client.ResumeOnly = true;
    Pair pair(client, server);
    EXPECT_FALSE(pair.pump());
    EXPECT_EQ(errorMessage(), "TLS server rejected the required resume object");
    EXPECT_EQ(tuzTlsSessionState(pair.client), XTLS_STATE_FAILED);
    EXPECT_TRUE(pair.pump()) << "the server takes the alert and fails too";
    xtlsalertlevel level;
    uint8_t alert = 0;
    EXPECT_TRUE(tuzTlsSessionPeerAlert(pair.server, &level, &alert));
    EXPECT_EQ(level, XTLS_ALERT_FATAL);
}

// ---- Key update ----

// Sends `data` from one side and checks the other receives it.
void expectFlow(Pair &pair, xtlssession *from, xtlssession *to, const std::string &data)
{
    size_t written = 0;
    ASSERT_EQ(tuzTlsSessionWrite(from, data.data(), data.size(), &written), XTLS_OK) << errorMessage();
    ASSERT_TRUE(pair.pump()) << errorMessage();
    std::string got(data.size() + 16, '\0');
    size_t read = 0;
    ASSERT_EQ(tuzTlsSessionRead(to, got.data(), got.size(), &read), XTLS_OK) << errorMessage();
    got.resize(read);
    EXPECT_EQ(got, data);
}

// Each side's update, requested or not, and the answers: afterwards the
// data still flows both ways and each new key started over at record 0.
TEST(ClientResume, KeyUpdatesBothWays)
{
    Pair pair;
    ASSERT_TRUE(handshake(pair)) << errorMessage();
    ClientState *state = clientState(pair.client);
    std::string secret((const char *)state->ClientTrafficSecret, state->HashSize);

    ASSERT_EQ(tuzTlsClientKeyUpdate(pair.client, XTLS_KEY_UPDATE_NOT_REQUESTED), XTLS_OK) << errorMessage();
    EXPECT_EQ(pair.client->WriteKey.Sequence, 0u);
    EXPECT_NE(std::string((const char *)state->ClientTrafficSecret, state->HashSize), secret);
    EXPECT_EQ(tuzTlsSessionWait(pair.client) & XTLS_WAIT_OUTPUT, (uint32_t)XTLS_WAIT_OUTPUT);
    expectFlow(pair, pair.client, pair.server, "after ours");
    EXPECT_EQ(pair.server->ReadKey.Sequence, 1u);
    EXPECT_EQ(pair.server->WriteKey.Sequence, 2u) << "no answer was asked for";

    ASSERT_EQ(tuzTlsClientKeyUpdate(pair.client, XTLS_KEY_UPDATE_REQUESTED), XTLS_OK) << errorMessage();
    ASSERT_TRUE(pair.pump()) << errorMessage();
    EXPECT_EQ(pair.server->WriteKey.Sequence, 0u) << "the server answered and switched";
    EXPECT_EQ(pair.client->ReadKey.Sequence, 0u);
    expectFlow(pair, pair.server, pair.client, "after its answer");
    expectFlow(pair, pair.client, pair.server, "and ours");

    // The server asks: the client answers with exactly one KeyUpdate.
    uint64_t before = pair.client->WriteKey.Sequence;
    ASSERT_EQ(tuzTlsServerKeyUpdate(pair.server, XTLS_KEY_UPDATE_REQUESTED), XTLS_OK) << errorMessage();
    ASSERT_TRUE(pair.pump()) << errorMessage();
    EXPECT_GT(before, 0u);
    EXPECT_EQ(pair.client->WriteKey.Sequence, 0u);
    EXPECT_EQ(pair.server->ReadKey.Sequence, 0u);
    expectFlow(pair, pair.client, pair.server, "after our answer");
    expectFlow(pair, pair.server, pair.client, "both ways");
}

// The checks run in order; a refused update changes no key.
TEST(ClientResume, KeyUpdateRefusals)
{
    Pair pair;
    struct Case {
        cstr name;
        xtlssession *session;
        uint32_t request;
        cstr message;
    };
    tuzClearError();
    Case early[] = {
        {"null", nullptr, 0, "TLS client session is null"},
        {"server", pair.server, 0, "TLS session is not a client"},
        {"handshake, bad request too", pair.client, 2, "TLS client KeyUpdate requires a ready session"},
    };
    for (const Case &c : early) {
        SCOPED_TRACE(c.name);
        tuzClearError();
        EXPECT_EQ(tuzTlsClientKeyUpdate(c.session, (xtlskeyupdate)c.request), XTLS_ERROR);
        EXPECT_EQ(errorMessage(), c.message);
    }
    ASSERT_TRUE(handshake(pair)) << errorMessage();
    ClientState *state = clientState(pair.client);
    uint64_t sequence = pair.client->WriteKey.Sequence;
    std::string secret((const char *)state->ClientTrafficSecret, state->HashSize);
    struct Late {
        cstr name;
        uint32_t request;
        xtlsversion version;
        uint32_t step;
        cstr message;
    } late[] = {
        {"TLS 1.2, bad request too", 2, XTLS_VERSION_1_2, kClientConnected, "TLS KeyUpdate requires a TLS 1.3 session"},
        {"request 2, role state off too", 2, XTLS_VERSION_1_3, kClientExpectFinished,
         "TLS client KeyUpdate request value is invalid"},
        {"role state", 1, XTLS_VERSION_1_3, kClientExpectFinished, "TLS client KeyUpdate role state is invalid"},
    };
    for (const Late &c : late) {
        SCOPED_TRACE(c.name);
        pair.client->Version = c.version;
        state->Step = c.step;
        tuzClearError();
        EXPECT_EQ(tuzTlsClientKeyUpdate(pair.client, (xtlskeyupdate)c.request), XTLS_ERROR);
        EXPECT_EQ(errorMessage(), c.message);
        EXPECT_EQ(pair.client->WriteKey.Sequence, sequence);
        EXPECT_EQ(std::string((const char *)state->ClientTrafficSecret, state->HashSize), secret);
    }
    pair.client->Version = XTLS_VERSION_1_3;
    state->Step = kClientConnected;
    expectFlow(pair, pair.client, pair.server, "still the old key");
}

// With no room in the send queue the update waits (AGAIN) and changes
// nothing; the next record still goes under the old key.
TEST(ClientResume, KeyUpdateWaitsForRoom)
{
    Pair pair;
    ASSERT_TRUE(handshake(pair)) << errorMessage();
    // Full records first, then single bytes, until not even one more fits.
    std::string fill(4096, 'f');
    size_t total = 0;
    for (size_t size : {fill.size(), (size_t)1}) {
        size_t written = 0;
        while (tuzTlsSessionWrite(pair.client, fill.data(), size, &written) == XTLS_OK)
            total += written;
    }
    tuzClearError();
    ClientState *state = clientState(pair.client);
    std::string secret((const char *)state->ClientTrafficSecret, state->HashSize);
    uint64_t sequence = pair.client->WriteKey.Sequence;
    EXPECT_EQ(tuzTlsClientKeyUpdate(pair.client, XTLS_KEY_UPDATE_REQUESTED), XTLS_AGAIN);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(pair.client->WriteKey.Sequence, sequence);
    EXPECT_EQ(std::string((const char *)state->ClientTrafficSecret, state->HashSize), secret);
    EXPECT_TRUE(tuzTlsSessionWait(pair.client) & XTLS_WAIT_OUTPUT);
    // The server reads it all (its plain queue holds it) under the old key.
    while (tuzTlsSessionPlainSize(pair.server) < total) {
        ASSERT_TRUE(pair.pump()) << errorMessage();
        xnetspan span;
        size_t before = tuzTlsSessionPlainSize(pair.server);
        while (tuzTlsSessionPlainFront(pair.server, &span) && span.Size) {
            total -= span.Size;
            tuzTlsSessionPlainConsume(pair.server, span.Size);
        }
        ASSERT_GT(before, 0u);
    }
    EXPECT_EQ(pair.server->ReadKey.Sequence, sequence);
    ASSERT_EQ(tuzTlsClientKeyUpdate(pair.client, XTLS_KEY_UPDATE_REQUESTED), XTLS_OK) << errorMessage();
    expectFlow(pair, pair.client, pair.server, "now under the next key");
    EXPECT_EQ(pair.server->ReadKey.Sequence, 1u);
}

// One record before an AES-GCM key's 2^24 limit the session sends a
// KeyUpdate first and protects the record with the next key; ChaCha20 keys
// go on.
TEST(ClientResume, AutomaticKeyUpdateBeforeTheAesGcmLimit)
{
    constexpr uint64_t edge = (uint64_t)1 << 24;
    struct Case {
        xtlscipher cipher;
        bool updates;
    } cases[] = {{XTLS_AES_128_GCM_SHA256, true}, {XTLS_AES_256_GCM_SHA384, true},
                 {XTLS_CHACHA20_POLY1305_SHA256, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cipher);
        Context only(c.cipher);
        xtlsclientconfig client = clientConfig();
        client.Context = only.context;
        Pair pair(client, serverConfig());
        ASSERT_TRUE(handshake(pair)) << errorMessage();
        ASSERT_EQ(tuzTlsSessionCipher(pair.client), c.cipher);
        pair.client->WriteKey.Sequence = edge - 2;
        pair.server->ReadKey.Sequence = edge - 2;
        expectFlow(pair, pair.client, pair.server, "the last record under the old key");
        EXPECT_EQ(pair.client->WriteKey.Sequence, edge - 1);
        expectFlow(pair, pair.client, pair.server, "the first record under the next key");
        EXPECT_EQ(pair.client->WriteKey.Sequence, c.updates ? 1 : edge);
        EXPECT_EQ(pair.server->ReadKey.Sequence, c.updates ? 1 : edge);
        expectFlow(pair, pair.server, pair.client, "the server still writes");
    }
}

}  // namespace
