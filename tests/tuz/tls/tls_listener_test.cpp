// The TLS listener with in-process TLS clients: configuration defaults and
// the refusals of start (limits, identity, ALPN names, TCP settings,
// owner records), calls on null listeners, the push/pull exclusions, the
// empty queue and the time-out of the blocking wait, futures served in
// order and closed by Close, the blocking wait refused on a worker, the
// queue bound, Accept declining a stream, events installed from Accept, and
// the owned form with its descriptors.
// ctest-label: concurrency
#include "tuz/tls/listener_harness.h"

#include <thread>

using namespace listener_harness;

namespace {

// The parameter is the network port backend, so each TEST_P below runs twice, once per value in
// the instantiation at the end of the file. Tests of configuration defaults and null listeners
// need no engine and are plain TESTs.
class TlsListenerTest : public StreamPeerTest {};

// GoogleTest appends this label to the test name in place of an index, so it may hold only
// letters, digits and underscores and must differ between the backends.
std::string backendLabel(const testing::TestParamInfo<xnetportbackend> &info) { return backendName(info.param); }

struct ErrorSeen {
    xerrkind kind;
    int32_t code;
    std::string domain, operation, message;
};

// Copies the current error into strings of its own, so that the values stay good when a later call
// replaces the error. With no error set it returns XERR_NONE and empty strings; an expectation
// then fails with a readable mismatch and no null pointer is followed.
ErrorSeen current()
{
    const xerror *e = tuzGetError();
    if (!e)
        return {XERR_NONE, 0, "", "", ""};
    return {tuzErrorKind(e), tuzErrorCode(e), tuzErrorDomain(e), tuzErrorOperation(e), tuzErrorMessage(e)};
}

// Checks the whole error, including the fixed domain "tuz.tls". The message is streamed into the
// kind and code checks because a wrong kind alone says little about which refusal was hit.
void expectError(xerrkind kind, int32_t code, const std::string &operation, const std::string &message)
{
    ErrorSeen e = current();
    EXPECT_EQ(e.kind, kind) << e.message;
    EXPECT_EQ(e.code, code) << e.message;
    EXPECT_EQ(e.domain, "tuz.tls");
    EXPECT_EQ(e.operation, operation);
    EXPECT_EQ(e.message, message);
}

// For calls that answer with the general argument error. Code, domain and operation are not
// compared, so a test that cares which operation failed needs expectError.
void expectPresetArgument()
{
    ErrorSeen e = current();
    EXPECT_EQ(e.kind, XERR_ARGUMENT);
    EXPECT_EQ(e.message, "invalid argument");
}

TEST(TlsListenerConfig, InitFillsTheDefaults)
{
    xtlslistenerconfig c;
    // The fill pattern makes a field that the init forgets stand out: an untouched Identity would
    // be a pointer full of 0xab bytes and fail the null check below, where zeroed memory would
    // pass by luck.
    memset(&c, 0xab, sizeof c);
    ASSERT_TRUE(tuzTlsListenerConfigInit(&c));
    EXPECT_EQ(c.AcceptQueueLimit, 1024u);
    EXPECT_EQ(c.HandshakeLimit, 128u);
    EXPECT_EQ(c.Listen.Address.Family, XNET_FAMILY_IPV4);
    EXPECT_EQ(c.Listen.Address.Port, 0);
    EXPECT_EQ(c.Tls.Identity, nullptr);
    EXPECT_EQ(c.Tls.ResumeAgeTolerance, 10000u);
    EXPECT_EQ(c.Stream.HandshakeTimeout, XTLS_STREAM_HANDSHAKE_TIMEOUT_DEFAULT);
    EXPECT_EQ(c.Stream.AsyncBatch, XTLS_STREAM_ASYNC_BATCH_DEFAULT);

    EXPECT_FALSE(tuzTlsListenerConfigInit(nullptr));
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "init-tls-listener-config", "TLS listener config is null");
}

// Stubs for the configuration's callback fields. Start looks at whether they are set; no client
// connects in the test that uses them, so their answers do not matter.
bool selectNothing(const xtlsserverrequest *, xtlsserverchoice *, void *) { return false; }
xtlsresume *resumeNothing(const xtlsserverresumerequest *, void *) { return nullptr; }
bool resumeOwnedNothing(const xtlsserverresumerequest *, xtlsresume **, void *) { return false; }

TEST_P(TlsListenerTest, StartRefusesBadConfigurationsAndLeavesNothing)
{
    // An ALPN name carries a one-byte length on the wire, so 255 is the longest and 256 the first
    // that cannot be encoded. tooLong puts a good name in front of it, which makes the check go
    // past the first entry.
    const std::string name256(256, 'a');
    const xstrview empty[] = {{"", 0}};
    const xstrview tooLong[] = {{"h2", 2}, {name256.data(), 256}};
    const xstrview noData[] = {{nullptr, 2}};
    // Each case spoils a copy of a configuration that would start. The expected errors fall into
    // three groups: an argument error for the general shape, a range error for zero asynchronous
    // limits and a value error for a single bad ALPN name.
    struct Case {
        const char *name;
        std::function<void(xtlslistenerconfig &)> change;
        xerrkind kind;
        int32_t code;
        const char *message;
    } cases[] = {
        {"queue 0", [](auto &c) { c.AcceptQueueLimit = 0; }, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT,
         "invalid TLS listener configuration"},
        {"handshakes 0", [](auto &c) { c.HandshakeLimit = 0; }, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT,
         "invalid TLS listener configuration"},
        {"no identity or selector", [](auto &c) { c.Tls.Identity = nullptr; }, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT,
         "invalid TLS listener configuration"},
        {"both resume lookups",
         [](auto &c) {
             c.Tls.Resume = resumeNothing;
             c.Tls.ResumeOwnedV1 = resumeOwnedNothing;
         },
         XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "invalid TLS listener configuration"},
        {"names null with a count", [](auto &c) { c.Tls.ProtocolCount = 1; }, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT,
         "invalid TLS listener configuration"},
        {"name count 2^60",
         [&](auto &c) {
             // The array has one entry, so the count must be refused before the names are walked.
             // The expected message shows that order: it is the general one, although the entry
             // itself is an empty name. With views of 16 bytes, 2^60 of them take 2^64 bytes,
             // which wraps to 0 in a 64-bit size.
             c.Tls.Protocols = empty;
             c.Tls.ProtocolCount = (size_t)1 << 60;
         },
         XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "invalid TLS listener configuration"},
        {"bad TCP configuration", [](auto &c) { c.Listen.AcceptConcurrency = 0; }, XERR_ARGUMENT,
         XTLS_ERROR_ARGUMENT, "invalid TLS listener configuration"},
        {"async bytes 0", [](auto &c) { c.Stream.AsyncBytesLimit = 0; }, XERR_RANGE, XTLS_ERROR_LIMIT,
         "TLS listener asynchronous limits must be nonzero"},
        {"async batch 0", [](auto &c) { c.Stream.AsyncBatch = 0; }, XERR_RANGE, XTLS_ERROR_LIMIT,
         "TLS listener asynchronous limits must be nonzero"},
        {"empty name",
         [&](auto &c) {
             c.Tls.Protocols = empty;
             c.Tls.ProtocolCount = 1;
         },
         XERR_VALUE, XTLS_ERROR_EXTENSION, "TLS listener ALPN protocol is invalid"},
        {"name of 256 bytes",
         [&](auto &c) {
             c.Tls.Protocols = tooLong;
             c.Tls.ProtocolCount = 2;
         },
         XERR_VALUE, XTLS_ERROR_EXTENSION, "TLS listener ALPN protocol is invalid"},
        {"name without data",
         [&](auto &c) {
             c.Tls.Protocols = noData;
             c.Tls.ProtocolCount = 1;
         },
         XERR_VALUE, XTLS_ERROR_EXTENSION, "TLS listener ALPN protocol is invalid"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh configuration per case keeps one change from leaking into the next, and clearing
        // the error makes sure the one checked below comes from this start and not from the case
        // before.
        xtlslistenerconfig c = listenerConfig();
        k.change(c);
        tuzClearError();
        EXPECT_EQ(tuzTlsListenerStart(engine, &c, nullptr, nullptr, nullptr), nullptr);
        expectError(k.kind, k.code, "configure-tls-listener", k.message);
    }
    EXPECT_EQ(tuzTlsListenerStart(engine, nullptr, nullptr, nullptr, nullptr), nullptr);
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "configure-tls-listener", "invalid TLS listener configuration");
    xtlslistenerconfig good = listenerConfig();
    // The engine is checked with the general argument error, unlike a null configuration, which
    // shares the listener's own message.
    EXPECT_EQ(tuzTlsListenerStart(nullptr, &good, nullptr, nullptr, nullptr), nullptr);
    expectPresetArgument();
    // A selector alone is enough.
    good.Tls.Identity = nullptr;
    good.Tls.Select = selectNothing;
    xtlslistener *l = tuzTlsListenerStart(engine, &good, nullptr, nullptr, nullptr);
    ASSERT_NE(l, nullptr) << errorText();
    tuzTlsListenerClose(l);
    tuzTlsListenerDestroy(l);
}

// Calls on a null listener: the Parts' errors and neutral answers.
TEST(TlsListenerNull, CallsAnswerWithTheirErrors)
{
    xtlslistenerstats st;
    xnetaddr a;
    EXPECT_EQ(tuzTlsListenerRef(nullptr), nullptr);
    expectPresetArgument();
    EXPECT_EQ(tuzTlsListenerAccept(nullptr), nullptr);
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "accept-tls-listener", "TLS listener is null");
    EXPECT_EQ(tuzTlsListenerAcceptAsync(nullptr), nullptr);
    expectPresetArgument();
    EXPECT_EQ(tuzTlsListenerAcceptWait(nullptr, 0, nullptr), nullptr);
    expectPresetArgument();
    // The time-out is checked before the listener: -2 on a null listener reports the bad time-out,
    // while the valid 0 above reports the null listener. The one negative value the tests below
    // pass as valid is -1, a wait without limit.
    EXPECT_EQ(tuzTlsListenerAcceptWait(nullptr, -2, nullptr), nullptr);
    EXPECT_EQ(current().message, "invalid millisecond timeout or timer value");
    EXPECT_FALSE(tuzTlsListenerClose(nullptr));
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "close-tls-listener", "TLS listener is null");
    EXPECT_FALSE(tuzTlsListenerStats(nullptr, &st));
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "stats-tls-listener", "TLS listener or stats output is null");
    EXPECT_FALSE(tuzTlsListenerLocal(nullptr, &a));
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "local-tls-listener", "TLS listener or address output is null");
    EXPECT_EQ(tuzTlsListenerState(nullptr), XTLS_LISTENER_CLOSED);
    EXPECT_EQ(tuzTlsListenerData(nullptr), nullptr);
    tuzTlsListenerDestroy(nullptr);
    tuzownershipref ref = tuzTlsListenerOwnership(nullptr);
    EXPECT_EQ(ref.Data, nullptr);
    EXPECT_EQ(ref.Ops, nullptr);
}

TEST_P(TlsListenerTest, PushModeRefusesThePullCalls)
{
    Hub hub;
    // The last argument chooses the mode: true installs an Accept callback (push), false leaves
    // the streams to be pulled by the test.
    ASSERT_TRUE(hub.start(engine, listenerConfig(), true));
    EXPECT_EQ(tuzTlsListenerAccept(hub.listener), nullptr);
    expectError(XERR_STATE, XTLS_ERROR_STATE, "accept-tls-listener", "TLS listener is configured for push callbacks");
    EXPECT_EQ(tuzTlsListenerAcceptAsync(hub.listener), nullptr);
    expectError(XERR_STATE, XTLS_ERROR_STATE, "accept-tls-listener",
                "TLS listener accept Future requires no Accept callback");
    EXPECT_EQ(tuzTlsListenerData(hub.listener), &hub);
    // Ref hands back the same pointer with one more reference, so this Destroy gives up that
    // reference and the hub's listener stays usable.
    xtlslistener *extra = tuzTlsListenerRef(hub.listener);
    EXPECT_EQ(extra, hub.listener);
    tuzTlsListenerDestroy(extra);
}

TEST_P(TlsListenerTest, EmptyQueueTimeoutAndCancelledWait)
{
    Hub hub;
    ASSERT_TRUE(hub.start(engine, listenerConfig(), false));
    // An empty queue is no failure: Accept returns null and sets no error, which is how a caller
    // tells it from a refusal. The clear is needed for that check, since an older error would look
    // the same as a new one.
    tuzClearError();
    EXPECT_EQ(tuzTlsListenerAccept(hub.listener), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);

    EXPECT_EQ(tuzTlsListenerAcceptWait(hub.listener, 0, nullptr), nullptr);
    expectError(XERR_TIMEOUT, XTLS_ERROR_CLOSED, "accept-tls-listener", "TLS listener accept did not complete");
    xcancel *cancel = tuzCancelCreate();
    // The request is made before the wait starts. No other thread would make it, so a wait of -1
    // begun first would block this test for good.
    tuzCancelRequest(cancel);
    EXPECT_EQ(tuzTlsListenerAcceptWait(hub.listener, -1, cancel), nullptr);
    expectError(XERR_CANCELLED, XTLS_ERROR_CLOSED, "accept-tls-listener", "TLS listener accept did not complete");
    tuzCancelDestroy(cancel);
    // Every waiter those calls made is gone again.
    EXPECT_EQ(hub.stats().AcceptWaiters, 0u);
}

// A client that sends `line` once open and keeps what comes back.
void sendOnOpen(Conn &client, const std::string &line)
{
    // The server side echoes, so a client that echoed too would send the line back and forth
    // without end. The handler captures the line by value because it runs after this function has
    // returned.
    client.echo = false;
    client.onOpen = [line](Conn &c, xtlsstream *s) { c.send(s, line); };
}

// Returns null for a future that is pending, cancelled or closed as well as for a failed query.
// The stream still belongs to the future; a caller that keeps it beyond the future's release has
// to take a reference first.
xtlsstream *futureStream(xfuture *f)
{
    xfutureresult r;
    if (!tuzFutureResult(f, &r) || r.State != XFUTURE_RESOLVED)
        return nullptr;
    return static_cast<xtlsstream *>(r.Value);
}

// Futures are served in order; a pending one excludes the plain pull and
// its cancel removes it; Close closes the rest while the stream already
// handed out stays open.
TEST_P(TlsListenerTest, FuturesInOrderCancelAndClose)
{
    Hub hub;
    ASSERT_TRUE(hub.start(engine, listenerConfig(), false));
    xfuture *cancelled = tuzTlsListenerAcceptAsync(hub.listener);
    ASSERT_NE(cancelled, nullptr) << errorText();
    // One pending future is enough to make the plain pull fail with a state error. Without that
    // rule Accept could take a stream ahead of the future that was waiting for it.
    EXPECT_EQ(tuzTlsListenerAccept(hub.listener), nullptr);
    expectError(XERR_STATE, XTLS_ERROR_STATE, "accept-tls-listener",
                "TLS listener already has an asynchronous accept consumer");
    EXPECT_TRUE(tuzFutureCancel(cancelled));
    // Waiting first makes sure that the cancel has finished before the result and the waiter count
    // are read.
    EXPECT_EQ(tuzFutureWaitFor(cancelled, 10000), XWAIT_OK);
    xfutureresult r;
    ASSERT_TRUE(tuzFutureResult(cancelled, &r));
    EXPECT_EQ(r.State, XFUTURE_CANCELLED);
    tuzFutureRelease(cancelled);
    EXPECT_EQ(hub.stats().AcceptWaiters, 0u);

    xfuture *futures[3];
    for (xfuture *&f : futures) {
        f = tuzTlsListenerAcceptAsync(hub.listener);
        ASSERT_NE(f, nullptr) << errorText();
    }
    EXPECT_EQ(hub.stats().AcceptWaiters, 3u);
    // One client against three waiters: its stream must go to futures[0], the oldest, and
    // futures[1] must still be pending because there is no second stream to give it.
    Conn client;
    client.echo = false;
    ASSERT_TRUE(connectTo(engine, hub.port, client, clientConfig()));
    ASSERT_EQ(tuzFutureWaitFor(futures[0], 30000), XWAIT_OK);
    EXPECT_FALSE(tuzFutureDone(futures[1]));
    xtlsstream *first = futureStream(futures[0]);
    ASSERT_NE(first, nullptr);
    // The hub gets a reference of its own, since the one held by the future goes away when the
    // futures are released further down, and the stream is still examined after that.
    Conn &server = hub.take(tuzTlsStreamRef(first));
    ASSERT_TRUE(client.waitEvent("open"));

    ASSERT_TRUE(tuzTlsListenerClose(hub.listener));
    for (int i = 1; i < 3; i++) {
        ASSERT_EQ(tuzFutureWaitFor(futures[i], 10000), XWAIT_OK);
        ASSERT_TRUE(tuzFutureResult(futures[i], &r));
        EXPECT_EQ(r.State, XFUTURE_CLOSED);
    }
    // Asking for a future after Close is not refused with null. The caller gets a future that ends
    // as closed, so code waiting on futures sees the end of the listener in one way, whether it
    // asked before or after.
    xfuture *late = tuzTlsListenerAcceptAsync(hub.listener);
    ASSERT_NE(late, nullptr);
    ASSERT_EQ(tuzFutureWaitFor(late, 10000), XWAIT_OK);
    ASSERT_TRUE(tuzFutureResult(late, &r));
    EXPECT_EQ(r.State, XFUTURE_CLOSED);
    tuzFutureRelease(late);
    for (xfuture *f : futures)
        tuzFutureRelease(f);

    // The published stream lives on after the listener closed.
    EXPECT_EQ(tuzTlsStreamState(server.stream), XTLS_STREAM_OPEN);
    Conn again;
    sendOnOpen(again, "refused\n");
    // connectTo succeeds here although nothing listens any more: it starts the connection, and the
    // failure arrives later as the client's close, with no open before it.
    ASSERT_TRUE(connectTo(engine, hub.port, again, clientConfig()));
    ASSERT_TRUE(again.waitClosed());
    EXPECT_EQ(again.countOf("open"), 0u);
    xtlslistenerstats st = hub.stats();
    // Only the first client was accepted. The cancelled, closed and late futures leave no waiter
    // behind.
    EXPECT_EQ(st.Accepted, 1u);
    EXPECT_EQ(st.AcceptWaiters, 0u);
    tuzTlsStreamClose(client.stream);
    ASSERT_TRUE(client.waitClosed());
}

// Inside another listener's Accept (a worker of the engine) the blocking
// wait is refused at once.
TEST_P(TlsListenerTest, BlockingWaitIsRefusedOnAWorker)
{
    // The pull listener and the refusal string are declared before the push hub because its
    // callback uses both by reference; destruction in reverse order ends the hub first.
    Hub pull;
    ASSERT_TRUE(pull.start(engine, listenerConfig(), false));
    std::string refusal;
    Hub push;
    push.accept = [&](xtlsstream *) {
        // With -1 a wait that was let through would hold this worker for ever and hang the test.
        // The error text is taken inside the callback, before another call can replace it;
        // waitOpened(1) below then makes sure the callback has returned before the text is read.
        xtlsstream *s = tuzTlsListenerAcceptWait(pull.listener, -1, nullptr);
        EXPECT_EQ(s, nullptr);
        refusal = errorText();
        return true;
    };
    ASSERT_TRUE(push.start(engine, listenerConfig(), true));
    Conn client;
    ASSERT_TRUE(connectTo(engine, push.port, client, clientConfig()));
    ASSERT_TRUE(push.waitOpened(1));
    EXPECT_EQ(refusal, "accept-tls-listener: an Engine Worker cannot block on a TLS listener");
    tuzTlsStreamClose(client.stream);
    ASSERT_TRUE(client.waitClosed());
}

// A queue of one without a consumer: the second handshaken stream is
// aborted and counted rejected, its Open never delivered; an Accept that
// declines has the same outcome in push mode.
TEST_P(TlsListenerTest, StreamsTheListenerCannotPublishAreAborted)
{
    for (bool push : {false, true}) {
        SCOPED_TRACE(push ? "Accept declines" : "queue full");
        xtlslistenerconfig config = listenerConfig();
        config.AcceptQueueLimit = 1;
        Hub hub;
        size_t accepts = 0;
        // Takes the first stream and declines the second. It matters in the push round alone; in
        // the pull round the queue limit of one does the refusing.
        hub.accept = [&](xtlsstream *) { return accepts++ == 0; };
        ASSERT_TRUE(hub.start(engine, config, push));
        Conn first, second;
        ASSERT_TRUE(connectTo(engine, hub.port, first, clientConfig()));
        ASSERT_TRUE(first.waitEvent("open"));
        // Waiting until the first stream is open on the server side fixes the order: it holds the
        // only queue place, or has used up the one acceptance, before the second client connects.
        ASSERT_TRUE(hub.waitOpened(1));
        ASSERT_TRUE(connectTo(engine, hub.port, second, clientConfig()));
        // Nothing is asserted about an open on the second client, as its own side of the handshake
        // may finish before the server gives the stream up. What must hold is that it closes with
        // a result other than OK.
        ASSERT_TRUE(second.waitClosed());
        EXPECT_NE(second.result, XNET_RESULT_OK);
        ASSERT_TRUE(hub.waitCloses(1));
        xtlslistenerstats st = hub.stats();
        // Both handshakes succeeded, so the second stream counts as rejected and not as a
        // handshake error. In the pull round nobody takes the first stream, so it is still queued;
        // in the push round it went straight to the callback.
        EXPECT_EQ(st.Handshakes, 2u);
        EXPECT_EQ(st.Accepted, 1u);
        EXPECT_EQ(st.Rejected, 1u);
        EXPECT_EQ(st.HandshakeErrors, 0u);
        EXPECT_EQ(st.QueuedAccepts, push ? 0u : 1u);
        // The count runs over all connections of the hub: the first stream contributes one open,
        // and the aborted one contributes none even though its close was delivered.
        size_t opened = 0;
        for (auto &c : hub.conns)
            opened += c->countOf("open");
        EXPECT_EQ(opened, 1u);
        tuzTlsStreamClose(first.stream);
        ASSERT_TRUE(first.waitClosed());
    }
}

// Started without stream events, Accept installs a stream's own: its Open
// reaches them right after Accept returns.
TEST_P(TlsListenerTest, EventsInstalledFromAcceptGetTheOpen)
{
    Conn server;
    xtlslistenerevents events = {};
    // The callback table holds plain function pointers, so the lambda captures nothing and finds
    // its connection through the data pointer given to start, here &server.
    events.Accept = [](xtlslistener *, xtlsstream *s, ptr d) {
        auto *c = static_cast<Conn *>(d);
        xtlsstreamevents table = Conn::table();
        // Noted before the events are installed, so that an open arriving too early could not come
        // first in the shape checked below.
        c->note("accept");
        EXPECT_TRUE(tuzTlsStreamSetEvents(s, &table, c)) << errorText();
        // The stream pointer is written on a worker while the test thread uses the same
        // connection, so the write happens under the connection's mutex.
        std::lock_guard<std::mutex> lock(c->m);
        c->stream = s;
        return true;
    };
    xtlslistenerconfig config = listenerConfig();
    xtlslistener *l = tuzTlsListenerStart(engine, &config, &events, nullptr, &server);
    ASSERT_NE(l, nullptr) << errorText();
    xnetaddr local;
    ASSERT_TRUE(tuzTlsListenerLocal(l, &local));
    Conn client;
    sendOnOpen(client, "hello\n");
    ASSERT_TRUE(connectTo(engine, local.Port, client, clientConfig()));
    ASSERT_TRUE(client.waitReceived(6));
    EXPECT_EQ(client.text(), "hello\n");
    std::vector<std::string> shape = server.shape();
    ASSERT_GE(shape.size(), 2u);
    EXPECT_EQ(shape[0], "accept");
    EXPECT_EQ(shape[1], "open");
    tuzTlsStreamClose(client.stream);
    ASSERT_TRUE(client.waitClosed());
    // The server connection lives on this stack frame and receives the stream's events, so its
    // close must have arrived before the function can return.
    ASSERT_TRUE(server.waitClosed());
    tuzTlsListenerClose(l);
    tuzTlsListenerDestroy(l);
}

// ---- owned form ----

// The owner's data is its hub, whose events the forwarding reaches.
struct Owner : Hub {
    // Starts at one for the reference that a successful owned start takes over; ownerDrop gives it
    // back. Both counters are atomic because the drop can run on a worker while the test thread
    // polls.
    std::atomic<int> refs{1};
    std::atomic<int> drops{0};
};

// The data pointer is made from a Hub*, so the way back goes through Hub first. Casting void*
// directly to Owner* would be wrong whenever the Hub part does not sit at the start of Owner.
Owner *ownerOf(const void *d) { return static_cast<Owner *>(static_cast<Hub *>(const_cast<void *>(d))); }

bool ownerCount(const void *d, size_t *n)
{
    *n = (size_t)ownerOf(d)->refs.load();
    return true;
}
// Reports success without visiting anything, so this owner shows no references of its own. A
// missing Trace is another matter: kNoTrace has none and makes a record unacceptable to the owned
// start.
bool ownerTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kOwnerOps = {.Count = ownerCount, .Trace = ownerTrace};
const tuzownershipops kNoTrace = {.Count = ownerCount, .Trace = nullptr};

void ownerDrop(ptr d)
{
    Owner *o = ownerOf(d);
    o->refs--;
    o->drops++; // last: the test may free the owner once it sees this
}

// Builds a complete record that the owned start accepts. Tests for bad records spoil one field of
// a copy, so the refusal can be traced to that field.
xtlslistenerownershipv1 ownerRecord()
{
    xtlslistenerownershipv1 p = {};
    p.size = sizeof p;
    p.Events = Hub::listenerEvents();
    p.StreamEvents = Hub::streamEvents();
    p.Drop = ownerDrop;
    p.Ops = &kOwnerOps;
    return p;
}

TEST_P(TlsListenerTest, OwnedStartRefusesBadRecordsWithoutTakingTheData)
{
    // The owner can live on the stack because none of the starts below succeeds. A refused start
    // leaves the data with the caller; if one took it, ownerDrop would run and the count at the
    // end would not be zero.
    Owner owner;
    Hub *data = &owner;
    xtlslistenerconfig config = listenerConfig();
    xtlslistenerownershipv1 wrongSize = ownerRecord(), noTrace = ownerRecord(),
                            noDrop = ownerRecord(), good = ownerRecord();
    wrongSize.size--;
    noTrace.Ops = &kNoTrace;
    noDrop.Drop = nullptr;
    const xtlslistenerownershipv1 *bad[] = {&wrongSize, &noTrace, &noDrop, nullptr};
    for (const xtlslistenerownershipv1 *p : bad) {
        EXPECT_EQ(tuzTlsListenerStartOwnedV1(engine, &config, data, p), nullptr);
        expectPresetArgument();
    }
    EXPECT_EQ(tuzTlsListenerStartOwnedV1(engine, &config, nullptr, &good), nullptr);
    expectPresetArgument();
    // Here data and record are both good and the configuration is at fault, so the refusal comes
    // from a different check, and the data must still not be dropped.
    config.HandshakeLimit = 0;
    EXPECT_EQ(tuzTlsListenerStartOwnedV1(engine, &config, data, &good), nullptr);
    EXPECT_EQ(current().message, "invalid TLS listener configuration");
    EXPECT_EQ(owner.drops.load(), 0);
}

// The owned form echoes through its forwarding records, drops the owner's
// data once with the last reference, and only lists naming its record admit
// it to a collector.
TEST_P(TlsListenerTest, OwnedListenerForwardsAndDropsItsDataOnce)
{
    auto *owner = new Owner;
    Hub *data = owner;
    // Static so that the record outlives the listener, and a single object because its address is
    // what the adapter looks for in a list.
    static const xtlslistenerownershipv1 record = ownerRecord();
    xtlslistenerconfig config = listenerConfig();
    xtlslistener *l = tuzTlsListenerStartOwnedV1(engine, &config, data, &record);
    ASSERT_NE(l, nullptr) << errorText();
    EXPECT_EQ(tuzTlsListenerData(l), data);
    xnetaddr local;
    ASSERT_TRUE(tuzTlsListenerLocal(l, &local));

    Conn client;
    sendOnOpen(client, "owned\n");
    ASSERT_TRUE(connectTo(engine, local.Port, client, clientConfig()));
    ASSERT_TRUE(client.waitReceived(6));
    EXPECT_EQ(client.text(), "owned\n");

    tuzownershipref ref = tuzTlsListenerOwnership(l);
    EXPECT_EQ(ref.Data, l);
    const tuzownershippreparationv1 *prep = nullptr;
    const xtlslistenerownershipv1 *listed[] = {&record};
    // Equal to the listener's record in content but a different object. The adapter returns null
    // for a list holding only this one, which shows that records are matched by address and not by
    // value.
    const xtlslistenerownershipv1 stranger = ownerRecord();
    const xtlslistenerownershipv1 *strangers[] = {&stranger};
    EXPECT_EQ(tuzTlsListenerOwnershipAdapterV1(ref, strangers, 1, &prep), nullptr);
    EXPECT_EQ(prep, nullptr);
    EXPECT_NE(tuzTlsListenerOwnershipAdapterV1(ref, listed, 1, &prep), nullptr);
    EXPECT_NE(prep, nullptr);
    // The listener's view and the records of its streams and futures.
    EXPECT_NE(tuzTlsListenerOwnershipQuiescenceV1Get(), nullptr);
    EXPECT_NE(tuzTlsListenerStreamRecordOwnershipQuiescenceV1Get(), nullptr);
    EXPECT_NE(tuzTlsListenerRuntimeOwnershipV1Get(), nullptr);
    EXPECT_EQ(tuzTlsListenerTransportOwnershipV1Get()->size, sizeof(xnetlistenereventsownershipv1));
    EXPECT_EQ(tuzTlsListenerStreamPushOwnershipV1Get()->size, sizeof(xtlsstreamownershipv1));
    // The two stream records differ in their Read event: the one for push streams has it, the
    // other leaves it null.
    EXPECT_NE(tuzTlsListenerStreamPushOwnershipV1Get()->Events.Read, nullptr);
    EXPECT_EQ(tuzTlsListenerStreamOwnershipV1Get()->Events.Read, nullptr);
    EXPECT_NE(tuzTlsListenerFutureProducerPolicyV1Get(), nullptr);
    EXPECT_NE(tuzTlsListenerFutureCancelPolicyV1Get(), nullptr);
    EXPECT_NE(tuzTlsListenerFutureStreamPayloadPolicyV1Get(), nullptr);
    EXPECT_NE(tuzTlsListenerFutureOwnershipQuiescenceV1Get(), nullptr);

    tuzTlsStreamClose(client.stream);
    ASSERT_TRUE(client.waitClosed());
    ASSERT_TRUE(owner->waitCloses(1));
    ASSERT_TRUE(tuzTlsListenerClose(l));
    ASSERT_TRUE(owner->waitUntil([&] { return owner->listenerClosed; }));
    // These references would keep the streams, and through them the owner's data, alive. The
    // exchange leaves null in each connection, so that clearing the connections later cannot
    // release a stream twice.
    for (auto &c : owner->conns)
        tuzTlsStreamDestroy(std::exchange(c->stream, nullptr));
    tuzTlsListenerDestroy(l);
    // Streams and the TCP listener let go on their workers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The drop may come after Destroy has returned, so the test polls with a limit of 30 seconds.
    // The exact comparison afterwards catches a drop that did not come as well as a second one
    // already seen.
    while (owner->drops.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(owner->drops.load(), 1);
    owner->conns.clear();
    // The listener is gone by now, so the hub must not hold a pointer to it when it is deleted.
    owner->listener = nullptr;
    delete owner;
}

TEST_P(TlsListenerTest, PlainListenersAreNeverAdmitted)
{
    Hub hub;
    ASSERT_TRUE(hub.start(engine, listenerConfig(), false));
    const tuzownershippreparationv1 *prep = nullptr;
    // A listener started without an owner record has nothing a list could name, so the adapter
    // answers null and leaves the preparation output untouched.
    EXPECT_EQ(tuzTlsListenerOwnershipAdapterV1(tuzTlsListenerOwnership(hub.listener), nullptr, 0, &prep), nullptr);
    EXPECT_EQ(prep, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsListenerTest, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         backendLabel);

}  // namespace
