// The WebSocket stream object: attachment over TCP and TLS (refusals leave
// the transport and the caller's chain untouched), the buffered hand-over
// without copies, the queries, pause and resume from other threads, and the
// first error delivered at most once. Both port backends.
// ctest-label: concurrency
#include <tuz/websocket_stream.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tuz/net/stream_test_util.h"
#include "tuz/tls/stream_harness.h"
#include "websocket/ws_stream_internal.h"
#include "websocket_test_util.h"

namespace {

// Runs f on the worker and waits for it.
void onWorker(xnetengine *engine, xnetworker *worker, const std::function<void()> &f)
{
    // Job lives on this stack frame and keeps only a reference to f, which is sound because
    // onWorker does not return before done is set. A failed post leaves the function at the
    // ASSERT, so nothing waits for a job that was never queued.
    struct Job {
        explicit Job(const std::function<void()> &fn) : f(fn) {}
        const std::function<void()> &f;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } job(f);
    ASSERT_TRUE(tuzNetEnginePost(
        engine, tuzNetWorkerIndex(worker),
        [](xnetworker *, ptr d) {
            auto *j = static_cast<Job *>(d);
            j->f();
            // The lock is held across notify_all on purpose. Were it released first, the waiter
            // could see done, return and destroy the mutex and the condition variable while the
            // worker was still notifying.
            std::lock_guard<std::mutex> lock(j->m);
            j->done = true;
            j->cv.notify_all();
        },
        &job));
    std::unique_lock<std::mutex> lock(job.m);
    job.cv.wait(lock, [&] { return job.done; });
}

std::string kindName(xerrkind k)
{
    // Kinds without a case print as their number, so an unexpected kind still shows up readably in
    // a failed comparison.
    switch (k) {
    case XERR_ARGUMENT: return "ARGUMENT";
    case XERR_VALUE: return "VALUE";
    case XERR_RANGE: return "RANGE";
    case XERR_STATE: return "STATE";
    case XERR_MEMORY: return "MEMORY";
    case XERR_IO: return "IO";
    case XERR_CLOSED: return "CLOSED";
    case XERR_PROTOCOL: return "PROTOCOL";
    case XERR_TIMEOUT: return "TIMEOUT";
    default: return std::to_string(int(k));
    }
}

// The error current on the calling thread, as text, then cleared.
std::string takeError()
{
    const xerror *e = tuzGetError();
    // The text has the form kind/code operation: message, for example "STATE/4 attach-websocket:
    // ...". It is built before the clear below, while e can still be read, and it is empty when no
    // error is current, so comparing with "" checks that a call left none.
    std::string out = e ? kindName(tuzErrorKind(e)) + "/" + std::to_string(tuzErrorCode(e)) + " " +
                              tuzErrorOperation(e) + ": " + tuzErrorMessage(e)
                        : "";
    tuzClearError();
    return out;
}

// What a WebSocket stream reported through its events.
struct WsLog {
    // Guards the fields below: the callbacks fill them on the worker while the test thread waits.
    // Tests that read events or close without the lock do so after endStream, when the worker has
    // left the Close callback.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    xwsstreamclose close = {};
    bool closed = false;

    static xwsstreamevents table()
    {
        xwsstreamevents e = {};
        e.Error = [](xwsstream *, const xerror *error, ptr d) {
            static_cast<WsLog *>(d)->note(std::string("error ") + tuzErrorMessage(error));
        };
        e.Close = [](xwsstream *, const xwsstreamclose *c, ptr d) {
            auto *log = static_cast<WsLog *>(d);
            std::lock_guard<std::mutex> lock(log->m);
            // The event, the copy of the close data and the flag change under one lock, so a
            // thread woken by closed also sees the other two.
            log->events.push_back("close");
            log->close = *c;
            log->closed = true;
            log->cv.notify_all();
        };
        return e;
    }
    void note(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(what);
        cv.notify_all();
    }
    void waitClosed()
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate makes this return at once when Close came before the wait began.
        cv.wait(lock, [&] { return closed; });
    }
};

// An open TCP stream to a plain-socket peer; its Read leaves the bytes
// buffered so an attach can take them.
struct Tcp {
    xnetengine *engine;
    Listener listener;
    Recorder rec;
    xnetstream *tcp = nullptr;
    int peer = -1;
    // Ownership flag: once a WebSocket stream has taken tcp, the destructor must neither abort nor
    // destroy it. A test that attaches without going through attach() has to set it by hand.
    bool attached = false;
    xnetworker *workerOf = nullptr;

    explicit Tcp(xnetengine *e, size_t writeLimit = 0, xnetstreamreadmode mode = XNET_STREAM_READ_ADAPTIVE)
        : engine(e)
    {
        // Set before the connect, because events can reach the recorder as soon as the stream
        // exists.
        rec.hold = true;
        xnetstreamconfig c = streamDefaults();
        c.ReadMode = mode;
        // Zero keeps the default limits. A limit of 600 gives a high water mark of 600 and a low
        // one of 300.
        if (writeLimit) {
            c.WriteLimit = c.WriteHighWater = writeLimit;
            c.WriteLowWater = writeLimit / 2;
        }
        xnetstreamevents events = Recorder::events();
        xnetaddr a = listener.address();
        tcp = tuzNetStreamConnect(e, &a, 0, &c, &events, &rec);
        EXPECT_NE(tcp, nullptr) << takeError();
        peer = listener.acceptOne();
        if (tcp) {
            // The worker is looked up only after the open event, and remembered because later
            // calls must work without asking tcp.
            rec.waitEvent("open");
            workerOf = tuzNetStreamWorker(tcp);
        }
    }
    ~Tcp()
    {
        // Teardown for a stream that was never taken over. The recorder is the stream's callback
        // context and a member of this object, so the destructor waits for the close and for
        // retirement before it gives up the reference and lets the members go.
        if (!attached && tcp) {
            tuzNetStreamAbort(tcp);
            rec.waitClosed();
            EXPECT_EQ(tuzNetStreamWaitRetired(tcp, 10000), XWAIT_OK);
            tuzNetStreamDestroy(tcp);
        }
        close(peer);
    }
    // Kept from the start: once attached, the test holds no reference to tcp.
    xnetworker *worker() const { return workerOf; }
    void run(const std::function<void()> &f) { onWorker(engine, worker(), f); }
    size_t available()
    {
        // The buffered size is read on the worker, where the stream's input is handled, so the
        // count cannot change halfway through the query.
        size_t n = 0;
        run([&] { n = tuzNetStreamAvailable(tcp); });
        return n;
    }
    // Sends bytes from the peer and waits until the stream buffered them all.
    void feed(const std::string &bytes)
    {
        // The target is fixed before the write, since bytes may be buffered the moment they are
        // sent. With 4 bytes waiting and 6 to send it is 10.
        size_t want = available() + bytes.size();
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        // The read count is taken before the buffer is checked. A read that lands between the two
        // either shows up in available() or makes the wait return at once, so no wakeup is lost.
        // Data split over several reads takes further rounds: after a count of 3 the loop waits
        // for the 4th read, checks again, then waits for the 5th.
        for (size_t reads = rec.countOf("read"); available() < want; reads++)
            rec.waitUntil([&] { return rec.log.size() && std::count(rec.log.begin(), rec.log.end(), "read") > long(reads); });
    }
    // Attaches on the worker; the error text when it was refused, and what
    // the transport still buffers before the stream's reader gets a turn.
    xwsstream *attach(size_t prefix, const xwsstreamconfig *config, WsLog *log, std::string *error = nullptr,
                      size_t *left = nullptr)
    {
        xwsstream *ws = nullptr;
        xwsstreamevents events = WsLog::table();
        // Attach, error and remaining size are taken in one job. The current error belongs to the
        // calling thread, so it has to be read on the worker, and a second job could run after the
        // reader had already consumed the rest.
        run([&] {
            ws = tuzWsStreamAttach(tcp, prefix, config, &events, log);
            // Taken even when the caller did not ask for it, so that a refusal leaves no stale
            // error on the worker for a later check to find.
            std::string e = takeError();
            if (error)
                *error = e;
            if (left)
                *left = tuzNetStreamAvailable(tcp);
        });
        // A refused attach leaves the flag as it was, so the destructor still cleans up the
        // transport.
        attached = attached || ws;
        return ws;
    }
};

// Ends an attached stream from the test thread through the transport, lets
// the worker finish the Close it is in and gives back the test's reference.
void endStream(xwsstream *ws, WsLog &log)
{
    // The worker and the transport references are fetched first because a closed stream no longer
    // hands out its transport. One of tcp and tls is null, depending on what the stream was
    // attached to.
    xnetworker *worker = tuzWsStreamWorker(ws);
    xnetstream *tcp = tuzWsStreamTcpRef(ws);
    xtlsstream *tls = tuzWsStreamTlsRef(ws);
    if (tcp)
        tuzNetStreamAbort(tcp);
    if (tls)
        tuzTlsStreamAbort(tls);
    log.waitClosed();
    // The log is signalled from inside the Close callback. This empty job runs only after that
    // callback has returned, so the caller may then read the log without a lock or let it go out
    // of scope.
    onWorker(tuzNetWorkerEngine(worker), worker, [] {});
    if (tcp) {
        EXPECT_EQ(tuzNetStreamWaitRetired(tcp, 10000), XWAIT_OK);
    }
    tuzNetStreamDestroy(tcp);
    tuzTlsStreamDestroy(tls);
    // This uses up the caller's reference. A test that wants to query ws afterwards must hold
    // another one.
    tuzWsStreamDestroy(ws);
}

xwsstreamconfig defaults()
{
    xwsstreamconfig c;
    tuzWsStreamConfigInit(&c);
    return c;
}

// The parameter is the port backend, so the TEST_P bodies run once for the completion port and
// once for select.
class WsStream : public StreamEngineTest {};

TEST_P(WsStream, AttachRefusalsLeaveTheTransportUntouched)
{
    // The write limit of 600 is what the two budget cases and the exact fit at the end are
    // measured against.
    Tcp t(engine, 600, XNET_STREAM_READ_DIRECT);
    // The request is 18 bytes and the frame head 2, 20 in all, which makes 21 the smallest prefix
    // that is too long. The head announces a masked empty Text but lacks its 4 byte key, so after
    // the successful attach the reader has nothing to complete.
    t.feed("GET / HTTP/1.1\r\n\r\n\x81\x80");
    auto client = [](xwsstreamconfig &c) { c.Role = XWS_ROLE_CLIENT; };
    const std::string invalid = "VALUE/2 attach-websocket: WebSocket connection configuration is invalid";
    // The send budget is the control reserve plus an empty frame, 2 bytes for a server and 6 for a
    // client with its masking key. Against 600, a server reserve of 599 needs 601 and a client
    // reserve of 595 needs 601 as well, so both are one byte over.
    const std::string budget = "RANGE/2 attach-websocket: WebSocket send budget is incompatible with its TCP Stream";
    // Cases marked invalid fail on the configuration alone, whatever the transport allows. The
    // oversized protocol points at address 16, which cannot be read, so that case also relies on
    // the refusal coming before any byte is copied.
    struct Case {
        const char *name;
        std::function<void(xwsstreamconfig &)> edit;
        size_t prefix;
        std::string error;
    } cases[] = {
        {"prefix beyond the buffered bytes", {}, 21, "STATE/4 attach-websocket: WebSocket TCP Stream or consumed prefix is invalid"},
        {"server reserve 380", [](auto &c) { c.ControlReserve = 380; }, 0, invalid},
        {"client reserve 392", [&](auto &c) { client(c), c.ControlReserve = 392; }, 0, invalid},
        {"server send limit reserve + 1", [](auto &c) { c.SendLimit = c.ControlReserve + 1; }, 0, invalid},
        {"client send limit reserve + 5", [&](auto &c) { client(c), c.SendLimit = c.ControlReserve + 5; }, 0, invalid},
        {"message limit 0", [](auto &c) { c.MessageLimit = 0; }, 0, invalid},
        {"frame limit negative", [](auto &c) { c.FrameLimit = 0x8000000000000000ull; }, 0, invalid},
        // The longest valid subprotocol cannot sit behind the object.
        {"protocol too long to copy",
         [](auto &c) { c.Protocol = xstrview{reinterpret_cast<const char *>(16), 0xFFFFFFFFFFFFFBF6ull}; }, 0,
         "MEMORY/3 attach-websocket: WebSocket connection allocation failed"},
        // WriteLimit 600 holds the default reserve of 512 and 2 bytes more,
        // not a client's 6 with a reserve of 595.
        {"write limit below reserve", [](auto &c) { c.ControlReserve = 599; }, 0, budget},
        {"write limit without an empty client frame", [&](auto &c) { client(c), c.ControlReserve = 595; }, 0, budget},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Fresh defaults for each case, so that only the edited field can be the reason for the
        // refusal.
        xwsstreamconfig c = defaults();
        if (k.edit)
            k.edit(c);
        WsLog log;
        std::string error;
        EXPECT_EQ(t.attach(k.prefix, &c, &log, &error), nullptr);
        EXPECT_EQ(error, k.error);
        // Checked after each refusal, because the following cases run on the same stream and count
        // on the same 20 bytes.
        EXPECT_EQ(t.available(), 20u);
        // The callback context is still the recorder, so the refused attach did not take over the
        // transport's events.
        t.run([&] { EXPECT_EQ(tuzNetStreamData(t.tcp), &t.rec); });
    }
    // The same limits fit exactly: a server reserve of 598 leaves 2 bytes.
    // On the completion port a receive is in flight, its reservation open in
    // the chain the prefix is consumed from.
    xwsstreamconfig c = defaults();
    c.ControlReserve = 598;
    // The reserve of 598 plus an empty server frame of 2 is exactly 600, equal to both this send
    // limit and the transport's write limit.
    c.SendLimit = 600;
    if (GetParam() == XNET_PORT_IOCP)
        t.run([&] { EXPECT_NE(tuzNetStreamBuffer(t.tcp)->Reserved, nullptr); });
    WsLog log;
    std::string error;
    size_t left = 0;
    xwsstream *ws = t.attach(18, &c, &log, &error, &left);
    ASSERT_NE(ws, nullptr) << error;
    EXPECT_EQ(left, 2u);
    endStream(ws, log);
}

TEST_P(WsStream, AttachArgumentsAndWorker)
{
    Tcp t(engine);
    xwsstreamevents events = {};
    std::string error;
    t.run([&] {
        EXPECT_EQ(tuzWsStreamAttach(nullptr, 0, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(takeError(), "ARGUMENT/1 attach-websocket: WebSocket TCP Stream is null");
        // Adding the size of the structure to an address this close to the top wraps around. The
        // pointer cannot be read either, so the range has to be refused before the first access.
        auto *wrapping = reinterpret_cast<const xwsstreamconfig *>(UINTPTR_MAX - 8);
        EXPECT_EQ(tuzWsStreamAttach(t.tcp, 0, wrapping, nullptr, nullptr), nullptr);
        EXPECT_EQ(takeError(), "ARGUMENT/1 attach-websocket: WebSocket connection config range is invalid");
        EXPECT_EQ(tuzWsStreamAttach(t.tcp, 0, nullptr, reinterpret_cast<const xwsstreamevents *>(UINTPTR_MAX - 8),
                                    nullptr),
                  nullptr);
        EXPECT_EQ(takeError(), "ARGUMENT/1 attach-websocket: WebSocket connection event range is invalid");
        EXPECT_EQ(tuzWsStreamAttachTls(nullptr, 0, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(takeError(), "ARGUMENT/1 attach-websocket-tls: WebSocket TLS Stream is null");
    });
    // Off the worker.
    EXPECT_EQ(tuzWsStreamAttach(t.tcp, 0, nullptr, &events, nullptr), nullptr);
    // Read on this thread, since that is where the call failed. Being off the worker gives the
    // same message as an oversized prefix.
    EXPECT_EQ(takeError(), "STATE/4 attach-websocket: WebSocket TCP Stream or consumed prefix is invalid");
    xnetbuf chain;
    tuzNetBufInit(&chain, nullptr);
    EXPECT_EQ(tuzWsStreamAttachBuffered(t.tcp, &chain, nullptr, &events, nullptr), nullptr);
    expectState();
}

// Counts the releases of the blocks a test lends a chain.
struct Releases {
    // Atomic because a block may be released on the worker or, as with tuzNetBufClear, on the test
    // thread.
    std::atomic<int> count{0};
    static void proc(ptr context, ptr, size_t) { static_cast<Releases *>(context)->count++; }
};

TEST_P(WsStream, BufferedAttachMovesBlocksOrLeavesTheChain)
{
    Tcp t(engine);
    // A masked head short of its key: the reader waits for more.
    static const char a[] = "\x81\x85", b[] = "\x01\x02\x03";
    Releases released;
    xnetbuf chain;
    tuzNetBufInit(&chain, nullptr);
    // The two pieces are lent as separate blocks with explicit sizes, which keeps the terminating
    // zeros out. Together they announce a masked Text of 5 bytes with 3 of the 4 key bytes. The
    // head pointer and the epoch are noted to prove later that the blocks themselves were left
    // alone or moved.
    ASSERT_TRUE(tuzNetBufAppendRef(&chain, a, 2, Releases::proc, &released));
    ASSERT_TRUE(tuzNetBufAppendRef(&chain, b, 3, Releases::proc, &released));
    const xnetblock *head = chain.Head;
    uint64_t epoch = chain.Epoch;

    // Refused: nothing moves, not even the epoch.
    xwsstreamconfig bad = defaults();
    bad.MessageLimit = 0;
    WsLog log;
    xwsstreamevents events = WsLog::table();
    t.run([&] {
        EXPECT_EQ(tuzWsStreamAttachBuffered(t.tcp, &chain, &bad, &events, &log), nullptr);
        EXPECT_EQ(takeError(), "VALUE/2 attach-websocket: WebSocket connection configuration is invalid");
        EXPECT_EQ(tuzWsStreamAttachBuffered(t.tcp, nullptr, nullptr, &events, &log), nullptr);
        expectArgument();
        // The transport's own input buffer is not accepted as the chain to take over.
        EXPECT_EQ(tuzWsStreamAttachBuffered(t.tcp, const_cast<xnetbuf *>(tuzNetStreamBuffer(t.tcp)), nullptr,
                                            &events, &log),
                  nullptr);
        expectArgument();
    });
    EXPECT_EQ(chain.Head, head);
    EXPECT_EQ(chain.Size, 5u);
    EXPECT_EQ(chain.Epoch, epoch);

    // A file range cannot be read as frames: refused, chain as it was.
    xnetbuf withFile;
    tuzNetBufInit(&withFile, nullptr);
    // Only the address of this variable goes into the chain, as the handle of the file block; no
    // file is opened. The chain then counts 2 plus 100 bytes in 2 blocks.
    int descriptor = 0;
    ASSERT_TRUE(tuzNetBufAppend(&withFile, "ab", 2));
    ASSERT_TRUE(tuzNetBufAppendFile(&withFile, &descriptor, 100, Releases::proc, &released));
    t.run([&] {
        EXPECT_EQ(tuzWsStreamAttachBuffered(t.tcp, &withFile, nullptr, &events, &log), nullptr);
        expectArgument();
    });
    EXPECT_EQ(withFile.Size, 102u);
    EXPECT_EQ(withFile.Blocks, 2u);
    tuzNetBufClear(&withFile);
    // Only the file block has been released so far. The two lent blocks still belong to chain,
    // which is what the later counts build on.
    EXPECT_EQ(released.count.load(), 1);

    // Accepted: the blocks themselves move, and go when the stream goes.
    xwsstream *ws = nullptr;
    t.run([&] {
        ws = tuzWsStreamAttachBuffered(t.tcp, &chain, nullptr, &events, &log);
        EXPECT_EQ(takeError(), "");
        // Inside the lambda an ASSERT leaves only the lambda, which is why the same check is
        // repeated in the test body after the job.
        ASSERT_NE(ws, nullptr);
        // Looked at in the same job as the attach, before the reader can run. The same head
        // pointer shows that the block was handed over and not copied.
        EXPECT_EQ(ws->Initial.Head, head);
        EXPECT_EQ(ws->Initial.Size, 5u);
    });
    ASSERT_NE(ws, nullptr);
    // This attach bypassed t.attach, so the fixture has to be told that it no longer owns tcp.
    t.attached = true;
    EXPECT_TRUE(tuzNetBufEmpty(&chain));
    EXPECT_EQ(released.count.load(), 1);
    endStream(ws, log);
    // One release from the file block and two from the lent blocks, which the stream kept until it
    // went away.
    EXPECT_EQ(released.count.load(), 3);
}

TEST_P(WsStream, QueriesOverTcp)
{
    Tcp t(engine);
    // The explicit length of 6 keeps the zero byte, which a plain literal would lose. The frame is
    // unmasked, as a client expects from its server, and a prefix of 4 leaves its 2 bytes
    // buffered.
    t.feed(std::string("HEAD\x81\x00", 6)); // the upgrade head's tail, then an empty Text
    std::string protocol = "chat.v2";
    xwsstreamconfig c = defaults();
    c.Role = XWS_ROLE_CLIENT;
    c.Protocol = sv(protocol);
    c.DeflateEnabled = true;
    c.Deflate = xwsdeflate{XWS_DEFLATE_SERVER_MAX_WINDOW, 10, 15};
    WsLog log;
    std::string error;
    size_t left = 0;
    xwsstream *ws = t.attach(4, &c, &log, &error, &left);
    ASSERT_NE(ws, nullptr) << error;
    EXPECT_EQ(left, 2u);
    protocol.assign(protocol.size(), 'x'); // the stream keeps its own copy

    EXPECT_EQ(tuzWsStreamState(ws), XWS_STREAM_OPEN);
    EXPECT_EQ(tuzWsStreamRole(ws), XWS_ROLE_CLIENT);
    EXPECT_EQ(text(tuzWsStreamProtocol(ws)), "chat.v2");
    // The view holds 7 characters, so index 7 is the terminator behind the stream's copy.
    EXPECT_EQ(tuzWsStreamProtocol(ws).Data[7], '\0');
    xwsdeflate d = {};
    EXPECT_TRUE(tuzWsStreamDeflate(ws, &d));
    EXPECT_EQ(d.Flags, uint32(XWS_DEFLATE_SERVER_MAX_WINDOW));
    EXPECT_EQ(d.ServerMaxWindowBits, 10);
    EXPECT_EQ(tuzWsStreamWorker(ws), t.worker());
    EXPECT_FALSE(tuzWsStreamPaused(ws));
    EXPECT_EQ(tuzWsStreamError(ws), nullptr);
    EXPECT_EQ(tuzWsStreamPending(ws), 0u);
    xwsstreamclose info;
    // Filled with a pattern first, so the zeros checked below must have been written by the query.
    memset(&info, 0xAB, sizeof info);
    EXPECT_TRUE(tuzWsStreamCloseInfo(ws, &info));
    EXPECT_EQ(info.Flags, 0u);
    EXPECT_EQ(info.LocalCode, 0);
    EXPECT_EQ(info.RemoteCode, 0);
    EXPECT_EQ(info.Reason.Size, 0u);
    t.run([&] {
        EXPECT_EQ(tuzWsStreamTcp(ws), t.tcp);
        EXPECT_EQ(tuzWsStreamTls(ws), nullptr);
        // The negotiated directions reached the compression state.
        EXPECT_NE(ws->Inflater, nullptr);
        EXPECT_NE(ws->Deflater, nullptr);
        // A client inflates what the server compressed and deflates its own messages, so the
        // server's window of 10 bits goes to the inflater and the client's 15 to the deflater.
        EXPECT_EQ(ws->Config.Inflater.WindowBits, 10);
        EXPECT_EQ(ws->Config.Deflater.WindowBits, 15);
        EXPECT_EQ(ws->Reader.Config.MaxSize, c.MessageLimit);
        // With compression negotiated, the first frame of a message may carry RSV1, the bit that
        // marks it as compressed.
        EXPECT_EQ(ws->Reader.Config.FirstRsv, uint16(XWS_FRAME_RSV1));
        // The largest control frame a client sends: 2 bytes of head, 4 of masking key and 125 of
        // payload make 131.
        EXPECT_EQ(ws->ControlCost, 131u);
    });
    EXPECT_EQ(tuzWsStreamTcp(ws), nullptr);
    EXPECT_EQ(takeError(),
              "STATE/4 query-websocket-tcp: borrowed WebSocket TCP Stream requires its network worker");
    xnetstream *ref = tuzWsStreamTcpRef(ws);
    EXPECT_EQ(ref, t.tcp);
    // The query returned a counted reference, which has to be given back even though the pointer
    // equals t.tcp.
    tuzNetStreamDestroy(ref);
    EXPECT_EQ(tuzWsStreamTlsRef(ws), nullptr);
    // Outputs inside the stream are refused.
    EXPECT_FALSE(tuzWsStreamDeflate(ws, reinterpret_cast<xwsdeflate *>(ws)));
    EXPECT_EQ(takeError(), "ARGUMENT/1 query-websocket-deflate: WebSocket connection or disjoint Deflate output is invalid");
    EXPECT_FALSE(tuzWsStreamCloseInfo(ws, nullptr));
    EXPECT_EQ(takeError(), "ARGUMENT/1 query-websocket-close: WebSocket connection or disjoint Close output is invalid");

    endStream(ws, log);
    EXPECT_EQ(log.events.back(), "close");
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "close"), 1);
    EXPECT_EQ(log.close.Flags, 0u);
}

TEST_P(WsStream, QueriesOnAnInvalidStream)
{
    struct Case {
        const char *tag;
        // Runs one call on a null stream and tells whether it returned its neutral value. Destroy
        // returns nothing, so its case yields true and only the error is checked.
        std::function<bool()> bracketed;
    } cases[] = {
        {"retain-websocket", [] { return tuzWsStreamRef(nullptr) == nullptr; }},
        {"release-websocket", [] { return tuzWsStreamDestroy(nullptr), true; }},
        {"query-websocket-state", [] { return tuzWsStreamState(nullptr) == XWS_STREAM_CLOSED; }},
        {"query-websocket-role", [] { return tuzWsStreamRole(nullptr) == XWS_ROLE_SERVER; }},
        {"query-websocket-protocol", [] { return tuzWsStreamProtocol(nullptr).Size == 0; }},
        {"query-websocket-worker", [] { return tuzWsStreamWorker(nullptr) == nullptr; }},
        {"query-websocket-tcp", [] { return tuzWsStreamTcp(nullptr) == nullptr; }},
        {"retain-websocket-tcp", [] { return tuzWsStreamTcpRef(nullptr) == nullptr; }},
        {"query-websocket-tls", [] { return tuzWsStreamTls(nullptr) == nullptr; }},
        {"retain-websocket-tls", [] { return tuzWsStreamTlsRef(nullptr) == nullptr; }},
        {"query-websocket-pending", [] { return tuzWsStreamPending(nullptr) == 0; }},
        {"query-websocket-paused", [] { return !tuzWsStreamPaused(nullptr); }},
        {"query-websocket-error", [] { return tuzWsStreamError(nullptr) == nullptr; }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.tag);
        EXPECT_TRUE(k.bracketed());
        EXPECT_EQ(takeError(), std::string("ARGUMENT/1 ") + k.tag + ": WebSocket connection range is invalid");
    }
    // Pause has no result, so the error is the only sign of failure. These two calls use another
    // message than the table's, which is why they stand apart.
    tuzWsStreamPause(nullptr);
    EXPECT_EQ(takeError(), "ARGUMENT/1 pause-websocket-read: WebSocket connection is null");
    EXPECT_FALSE(tuzWsStreamResume(nullptr));
    EXPECT_EQ(takeError(), "ARGUMENT/1 resume-websocket-read: WebSocket connection is null");
}

TEST_P(WsStream, PauseAndResumeFromOtherThreads)
{
    Tcp t(engine);
    WsLog log;
    xwsstream *ws = t.attach(0, nullptr, &log);
    ASSERT_NE(ws, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            // The threads spin until all have been created, so that their calls really overlap.
            while (!go.load())
                std::this_thread::yield();
            for (int n = 0; n < 500; n++) {
                // Odd and even threads are out of step: at n = 0 thread 0 resumes while thread 1
                // pauses, and at n = 1 they swap.
                if ((n + i) % 2)
                    tuzWsStreamPause(ws);
                else
                    EXPECT_TRUE(tuzWsStreamResume(ws));
            }
        });
    go = true;
    for (auto &th : threads)
        th.join();
    // Which of the racing calls came last is not known, so the state is set once more before it is
    // checked.
    tuzWsStreamPause(ws);
    EXPECT_TRUE(tuzWsStreamPaused(ws));
    EXPECT_TRUE(tuzWsStreamResume(ws));
    EXPECT_FALSE(tuzWsStreamPaused(ws));
    tuzWsStreamPause(ws);

    // A closed stream: the pause does not hold and resume fails.
    endStream(tuzWsStreamRef(ws), log);
    // endStream used up the extra reference made for it, so ws is still valid here through the
    // original one, which is given back at the end.
    tuzWsStreamPause(ws);
    EXPECT_FALSE(tuzWsStreamPaused(ws));
    EXPECT_FALSE(tuzWsStreamResume(ws));
    EXPECT_EQ(takeError(), "CLOSED/4 resume-websocket-read: WebSocket connection is closed");
    EXPECT_EQ(tuzWsStreamState(ws), XWS_STREAM_CLOSED);
    tuzWsStreamDestroy(ws);
}

TEST_P(WsStream, FirstErrorIsKeptAndDeliveredOnce)
{
    Tcp t(engine);
    WsLog log;
    xwsstream *ws = t.attach(0, nullptr, &log);
    ASSERT_NE(ws, nullptr);
    // Everything happens in one job, because the current error belongs to the worker thread and
    // takeError has to read it there.
    t.run([&] {
        using namespace tuz::ws;
        wsStreamDeliverError(ws); // nothing recorded yet
        EXPECT_FALSE(wsStreamRecord(ws, XERR_PROTOCOL, XWS_STREAM_ERROR_FRAME, "read-websocket-frame", "first", false));
        EXPECT_EQ(takeError(), "PROTOCOL/5 read-websocket-frame: first");
        // A later failure leaves the first one current.
        tuzSetErrorInfo(XERR_TIMEOUT, "tuz.test", 1, "later");
        // An unrelated error is current at this point. Recording the second failure must replace
        // it with the stream's first error, not with "second" and not leave "later".
        wsStreamRecord(ws, XERR_IO, XWS_STREAM_ERROR_SEND, "send-websocket-frame", "second", true);
        EXPECT_EQ(takeError(), "PROTOCOL/5 read-websocket-frame: first");
        wsStreamDeliverError(ws);
        wsStreamDeliverError(ws);
    });
    // Delivery did not use the error up: the stream still answers with it, here from the test
    // thread.
    EXPECT_STREQ(tuzErrorMessage(tuzWsStreamError(ws)), "first");
    endStream(ws, log);
    // The early delivery with nothing recorded and the repeated one left no trace, so the log
    // holds one error, and it precedes the close.
    EXPECT_EQ(log.events, (std::vector<std::string>{"error first", "close"}));
}

TEST_P(WsStream, ReferencesOutliveTheTransport)
{
    Tcp t(engine);
    WsLog log;
    xwsstream *ws = t.attach(0, nullptr, &log);
    ASSERT_NE(ws, nullptr);
    xwsstream *extra = tuzWsStreamRef(ws);
    EXPECT_EQ(extra, ws);
    endStream(ws, log);
    // The transport is gone; the stream answers from what it kept.
    EXPECT_EQ(tuzWsStreamTcpRef(extra), nullptr);
    EXPECT_EQ(tuzWsStreamState(extra), XWS_STREAM_CLOSED);
    EXPECT_EQ(tuzWsStreamPending(extra), 0u);
    xwsstreamclose info;
    EXPECT_TRUE(tuzWsStreamCloseInfo(extra, &info));
    EXPECT_NE(info.Transport, XNET_RESULT_OK); // aborted
    tuzWsStreamDestroy(extra);
}

INSTANTIATE_TEST_SUITE_P(Backends, WsStream, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return std::string(backendName(info.param)); });

// Over TLS: the prefix counts decrypted bytes and the TLS stream's record
// overhead enters the control cost.
TEST(WsStreamTls, AttachOverTls)
{
    using namespace stream_harness;
    xnetengine *engine = startEngine(1);
    WsLog log;
    xwsstream *ws = nullptr;
    std::string error;
    xwsstreamevents events = WsLog::table();
    size_t left = 0;
    uint64_t overhead = 0;
    {
        Server server(engine, [&](Conn &accepted) {
            accepted.onRead = [&](Conn &c, xtlsstream *s, const xnetbuf *) {
                // Decrypted bytes may arrive in pieces, so the callback waits for all 10: 4 of
                // prefix, 2 of frame head and 4 of key. Testing ws keeps a later read from
                // attaching a second time.
                if (ws || tuzTlsStreamAvailable(s) < 10)
                    return;
                // One byte more than is buffered. The refusal has to leave the TLS stream usable,
                // since the next attach takes the same one.
                EXPECT_EQ(tuzWsStreamAttachTls(s, 11, nullptr, &events, &log), nullptr);
                EXPECT_EQ(takeError(), "STATE/4 attach-websocket-tls: WebSocket TLS Stream or consumed prefix is invalid");
                ws = tuzWsStreamAttachTls(s, 4, nullptr, &events, &log);
                error = takeError();
                if (ws) {
                    EXPECT_EQ(tuzWsStreamTls(ws), s);
                    EXPECT_EQ(tuzWsStreamTcp(ws), nullptr);
                    left = tuzTlsStreamAvailable(s);
                    overhead = ws->TlsOverhead;
                }
                // Noted even when the attach failed, so the test thread wakes up and reports the
                // error. The captured variables are written before this and read only after the
                // wait for it.
                c.note("attached");
            };
        });
        Conn client;
        // The literal is split because a hex escape takes in as many hex digits as follow, and
        // "abcd" would become part of \x84. The frame announces 4 bytes of payload that are never
        // sent, so the reader keeps waiting.
        client.onOpen = [](Conn &c, xtlsstream *s) { c.send(s, "HEAD\x81\x84" "abcd"); };
        client.echo = false;
        ASSERT_TRUE(connectTo(engine, server.port, client, clientConfig()));
        Conn &conn = server.at(0);
        ASSERT_TRUE(conn.waitEvent("attached"));
        ASSERT_NE(ws, nullptr) << error;
        EXPECT_EQ(left, 6u);
        EXPECT_GT(overhead, 0u);
        xtlsstream *tls = tuzWsStreamTlsRef(ws);
        EXPECT_EQ(tls, conn.stream);
        tuzTlsStreamDestroy(tls);
        EXPECT_EQ(tuzWsStreamTcpRef(ws), nullptr);
        endStream(ws, log);
        // The creator's reference went to the WebSocket stream.
        std::lock_guard<std::mutex> lock(conn.m);
        conn.stream = nullptr;
    }
    // The inner block has ended by now, so the server and the client connection are gone before
    // the engine they ran on is destroyed.
    EXPECT_TRUE(tuzNetEngineDestroy(engine));
}

}  // namespace
