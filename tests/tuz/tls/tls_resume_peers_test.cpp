// Server tickets against real clients over loopback sockets: the server
// issues tickets once the handshake is done, the test keeps the credentials
// in a table keyed by ticket bytes (the server keeps none), and a second
// connection of openssl s_client (-sess_out, then -sess_in) or python's ssl
// module resumes through the borrowed or the owned lookup, also after a
// HelloRetryRequest; a removed or expired ticket gives a full handshake.
// KeyUpdates the server sends, with and without update_requested, show in
// s_client's message trace while data keeps flowing.
#include <tuz/error.h>
#include <tuz/time.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tls/resume_internal.h"
#include "tuz/tls/server_harness.h"

namespace {

using namespace server_harness;

// Credentials by ticket bytes, as an application would keep them.
struct Store {
    std::map<Bytes, xtlsresume *> table;
    int lookups = 0;
    ~Store()
    {
        for (auto &kv : table)
            tuzTlsResumeRelease(kv.second);
    }
    void keep(xtlsresume *resume)
    {
        xtlsresumeinfo info;
        ASSERT_TRUE(tuzTlsResumeInfo(resume, &info));
        table[Bytes(info.Ticket.Data, info.Ticket.Data + info.Ticket.Size)] = resume;
    }
    xtlsresume *find(const xtlsserverresumerequest *request)
    {
        ++lookups;
        auto it = table.find(Bytes(request->Ticket.Data, request->Ticket.Data + request->Ticket.Size));
        return it == table.end() ? nullptr : it->second;
    }
    void clear()
    {
        for (auto &kv : table)
            tuzTlsResumeRelease(kv.second);
        table.clear();
    }
};

xtlsresume *borrowedLookup(const xtlsserverresumerequest *request, void *context)
{
    return static_cast<Store *>(context)->find(request);
}

bool ownedLookup(const xtlsserverresumerequest *request, xtlsresume **resume, void *context)
{
    xtlsresume *found = static_cast<Store *>(context)->find(request);
    *resume = found ? tuzTlsResumeRetain(found) : nullptr;
    return true;
}

xtlsserverconfig configFor(Store *store, bool owned, const xtlscontext *context = nullptr)
{
    xtlsserverconfig config;
    tuzTlsServerConfigInit(&config);
    config.Identity = identities()["p256"];
    config.Context = context;
    config.ResumeContext = store;
    if (owned)
        config.ResumeOwnedV1 = ownedLookup;
    else
        config.Resume = borrowedLookup;
    return config;
}

std::vector<std::string> sClient(uint16_t port, const std::vector<std::string> &extra)
{
    return sClientWith(port, {"-tls1_3", "-msg"}, extra);
}

bool ready(Connection &c)
{
    return c.failed || tuzTlsSessionState(c.session) == XTLS_STATE_READY;
}

// A full handshake that issues `tickets` tickets into the store and leaves
// s_client's session in `sessionFile`.
void firstConnection(Store &store, bool owned, const std::string &sessionFile, int tickets = 1,
                     uint32_t lifetime = XTLS_SERVER_TICKET_LIFETIME_DEFAULT)
{
    Connection c(configFor(&store, owned));
    c.start(sClient(c.port, {"-sess_out", sessionFile}));
    ASSERT_TRUE(c.runUntil([&] { return ready(c); })) << c.peer.output;
    ASSERT_FALSE(c.failed) << errorText();
    for (int i = 0; i < tickets; ++i) {
        xtlsresume *resume = nullptr;
        uint8_t ticket[16];
        memset(ticket, 0x30 + i, sizeof ticket);
        ASSERT_EQ(tuzTlsServerTicket(c.session, {ticket, sizeof ticket}, lifetime, &resume), XTLS_OK) << errorText();
        store.keep(resume);
    }
    pingAndClose(c, "first\n");
    EXPECT_FALSE(tuzTlsServerResumed(c.session));
    EXPECT_EQ(count(c.peer.output, "NewSessionTicket"), (size_t)tickets) << c.peer.output;
}

struct ResumeCase {
    const char *what;
    bool owned;
    bool retry;       // the second ClientHello comes after a HelloRetryRequest
    bool forget;      // the application dropped the ticket
    bool expire;      // the server's clock is past the ticket's lifetime
};

// Two minutes on, past a one-minute ticket that the client still offers
// (a ticket of a second may expire at a loaded client before it is used).
xtime laterClock() { return tuzNow() + 120000; }

TEST(TlsResumePeers, OpensslResumesWithAStoredTicket)
{
    const ResumeCase cases[] = {
        {"borrowed lookup", false, false, false, false},
        {"owned lookup", true, false, false, false},
        {"after a HelloRetryRequest", false, true, false, false},
        {"removed ticket", false, false, true, false},
        {"expired ticket", true, false, false, true},
    };
    TempDir dir("tuz_resume_peers");
    for (const ResumeCase &k : cases) {
        SCOPED_TRACE(k.what);
        Store store;
        std::string file = (dir.path / "session.pem").string();
        firstConnection(store, k.owned, file, 2, k.expire ? 60 : XTLS_SERVER_TICKET_LIFETIME_DEFAULT);
        ASSERT_EQ(store.table.size(), 2u);
        if (k.forget)
            store.clear();
        if (k.expire)
            tuz::tls::resumeClockHook = laterClock;

        xtlspolicy policy;
        tuzTlsPolicyInit(&policy);
        policy.KeySharePolicy = k.retry ? XTLS_KEY_SHARE_PREFER_GROUP : XTLS_KEY_SHARE_PREFER_READY;
        xtlscontextconfig cc;
        tuzTlsContextConfigInit(&cc);
        cc.Policy = &policy;
        xtlscontext *context = tuzTlsContextCreate(&cc);
        Connection c(configFor(&store, k.owned, context));
        tuzTlsContextRelease(context);
        std::vector<std::string> extra{"-sess_in", file};
        if (k.retry)
            extra.insert(extra.end(), {"-groups", "P-256:X25519"});
        c.start(sClient(c.port, extra));
        pingAndClose(c, "second\n");
        tuz::tls::resumeClockHook = nullptr;

        bool resumed = !k.forget && !k.expire;
        EXPECT_EQ(tuzTlsServerResumed(c.session), resumed);
        EXPECT_NE(c.peer.output.find(resumed ? "Reused, TLSv1.3" : "New, TLSv1.3"), std::string::npos)
            << c.peer.output;
        // A resumed handshake carries no Certificate.
        EXPECT_EQ(count(c.peer.output, "], Certificate\n"), resumed ? 0u : 1u) << c.peer.output;
        EXPECT_EQ(count(c.peer.output, ", ServerHello"), k.retry ? 2u : 1u);
        EXPECT_GE(store.lookups, 1);
        // Every table entry still holds exactly its own reference.
        for (auto &kv : store.table)
            EXPECT_EQ(kv.second->Refs, 1);
    }
}

// Takes the next connection on `listener` into `c`, for a client already
// running.
void acceptNext(Connection &c, int listener)
{
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "client did not connect";
    c.fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(c.fd, 0);
    fcntl(c.fd, F_SETFL, O_NONBLOCK);
}

// Drives both connections, reading the client's output from the first,
// until `done` or a minute passed.
bool driveBoth(Connection &first, Connection &second, const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        second.step(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        first.step(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    }
    return true;
}

TEST(TlsResumePeers, PythonReusesItsSession)
{
    for (bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "owned lookup" : "borrowed lookup");
        Store store;
        Connection first(configFor(&store, owned)), second(configFor(&store, owned));
        first.start({NUVO_PYTHON, std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/resume_peers.py",
                     std::to_string(first.port), std::to_string(second.port)});
        ASSERT_TRUE(first.runUntil([&] { return ready(first); }));
        ASSERT_FALSE(first.failed) << errorText();
        xtlsresume *resume = nullptr;
        ASSERT_EQ(tuzTlsServerTicketNew(first.session, &resume), XTLS_OK) << errorText();
        store.keep(resume);
        ASSERT_TRUE(first.runUntil([&] { return first.peer.output.find("first reused") != std::string::npos; }))
            << first.peer.output;
        acceptNext(second, second.listener);
        // The client's output comes on the first connection's pipe. It
        // closes without close_notify, so the session ends truncated.
        ASSERT_TRUE(driveBoth(first, second, [&] { return first.peer.output.find("done") != std::string::npos; }))
            << first.peer.output;
        EXPECT_NE(first.peer.output.find("first reused=False"), std::string::npos) << first.peer.output;
        EXPECT_NE(first.peer.output.find("second reused=True"), std::string::npos) << first.peer.output;
        EXPECT_EQ(first.peer.output.find("FAIL"), std::string::npos) << first.peer.output;
        EXPECT_TRUE(tuzTlsServerResumed(second.session));
        xstrview name{nullptr, 0};
        ASSERT_TRUE(tuzTlsServerName(second.session, &name));
        EXPECT_EQ(std::string(name.Data, name.Size), "resume.test");
    }
}

TEST(TlsResumePeers, GnutlsResumes)
{
    Store store;
    Connection first(configFor(&store, true)), second(configFor(&store, true));
    // Without --waitresumption the client waits only a few milliseconds
    // for a ticket after its handshake, which a loaded machine may miss.
    first.start({"gnutls-cli", "--insecure", "--resume", "--waitresumption", "-p", std::to_string(first.port),
                 "127.0.0.1"});
    first.peer.closeInput();
    ASSERT_TRUE(first.runUntil([&] { return ready(first); })) << first.peer.output;
    ASSERT_FALSE(first.failed) << errorText();
    xtlsresume *resume = nullptr;
    ASSERT_EQ(tuzTlsServerTicketNew(first.session, &resume), XTLS_OK) << errorText();
    store.keep(resume);
    ASSERT_TRUE(first.runUntil([&] { return first.socketEnded; })) << first.peer.output;
    // gnutls-cli comes back to the same port.
    acceptNext(second, first.listener);
    ASSERT_TRUE(driveBoth(first, second, [&] { return first.peer.outputEnded; })) << first.peer.output;
    EXPECT_NE(first.peer.output.find("This is a resumed session"), std::string::npos) << first.peer.output;
    EXPECT_TRUE(tuzTlsServerResumed(second.session));
    EXPECT_EQ(store.lookups, 1);
}

TEST(TlsResumePeers, ServerKeyUpdatesWhileDataFlows)
{
    Store store;
    Connection c(configFor(&store, false));
    c.start(sClient(c.port, {}));
    ASSERT_TRUE(c.runUntil([&] { return ready(c); })) << c.peer.output;
    int n = 0;
    for (xtlskeyupdate request : {XTLS_KEY_UPDATE_NOT_REQUESTED, XTLS_KEY_UPDATE_REQUESTED}) {
        SCOPED_TRACE(request);
        ASSERT_EQ(tuzTlsServerKeyUpdate(c.session, request), XTLS_OK) << errorText();
        std::string line = "after update " + std::to_string(++n) + "\n";
        c.write(line);
        ASSERT_TRUE(c.runUntil([&] { return c.peer.output.find(line) != std::string::npos || c.failed; }))
            << c.peer.output;
        ASSERT_FALSE(c.failed) << errorText();
    }
    pingAndClose(c, "last\n");
    // s_client shows both updates, and its answer to the second.
    EXPECT_EQ(count(c.peer.output, "<<< TLS 1.3, Handshake [length 0005], KeyUpdate"), 2u) << c.peer.output;
    EXPECT_EQ(count(c.peer.output, ">>> TLS 1.3, Handshake [length 0005], KeyUpdate"), 1u) << c.peer.output;
    EXPECT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_CLOSED) << errorText();
}

}  // namespace
