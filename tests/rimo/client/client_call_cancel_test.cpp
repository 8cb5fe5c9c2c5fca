// Deadlines and cancellation: a call held in each phase by a raw loopback
// peer the test serves by hand (queued behind a blocked worker, dialing a
// proxy that never answers, in the TLS handshake, waiting for the response,
// reading the body), cancelled there by tuzHttpCallCancel, its token or the
// client's Abort; the total and idle deadlines against python origins; the
// failures a callback or a refused connection cause.
// ctest-label: concurrency
#include <latch>
#include <thread>

#include "client_call_test_util.h"

namespace {

using namespace client_call;

// The helpers fix what a cancelled call has to look like, so the tests differ in where the cancel
// lands. Tests that aim at one phase first wait for proof of it, such as the bytes the peer has
// read, before they cancel.
class CallCancel : public ClientTest {
protected:
    // Waits for Done, then checks that the result, the info snapshot and the error tell the same
    // story. The message depends on where the cancel landed, so calls stopped before or during the
    // dial pass their own text. The status has to be 0 even in the body test, where a 200 head was
    // sent before the cancel.
    static void expectCancelled(Record &rec, const char *message = "HTTP call was cancelled")
    {
        // A failed ASSERT returns from this helper alone, so the calling test still goes on to
        // destroy its call.
        ASSERT_TRUE(rec.wait());
        EXPECT_EQ(rec.dones, 1);
        EXPECT_EQ(rec.result, XNET_RESULT_CANCELLED) << rec.chain;
        EXPECT_EQ(rec.info.State, RIMO_CALL_CANCELLED);
        EXPECT_EQ(rec.info.Error, RIMO_CLIENT_ERROR_CANCELLED);
        EXPECT_EQ(rec.code, RIMO_CLIENT_ERROR_CANCELLED);
        EXPECT_EQ(rec.kind, XERR_CANCELLED);
        EXPECT_EQ(rec.message, message) << rec.chain;
        EXPECT_EQ(rec.status, 0);
    }
    // Cancels twice: the first is accepted, the second refused.
    static void cancelTwice(rimocall *call)
    {
        EXPECT_TRUE(tuzHttpCallCancel(call));
        // This refusal must hold whether or not Done has run by now.
        EXPECT_FALSE(tuzHttpCallCancel(call));
    }
};

TEST_F(CallCancel, TokenCancelledBeforeSubmissionDialsNothing)
{
    RawPeer peer;
    xcancel *token = tuzCancelCreate();
    // The token is cancelled before the options carry it, so the call meets it already set.
    ASSERT_TRUE(tuzCancelRequest(token));
    rimocalloptions o = options();
    o.Cancel = token;
    Record rec;
    rimocall *call = submit(rec, peer.url(), &o);
    // The test gives up its token right after submitting, without knowing whether Done has run;
    // the outcome must not need the test's handle.
    tuzCancelDestroy(token);
    expectCancelled(rec, "HTTP call was cancelled before dialing");
    EXPECT_EQ(rec.operation, "start-http-call");
    // Zero time points mean that neither the start nor a ready connection was recorded.
    EXPECT_EQ(rec.info.TransportReady, 0u);
    EXPECT_EQ(rec.info.Started, 0u);
    // A connection attempt would wait in the listener's queue and make it readable. The timeout of
    // 0 asks without waiting, which is enough because Done has already run.
    pollfd p{peer.listener.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing was dialled";
    EXPECT_FALSE(tuzHttpCallCancel(call));
    tuzHttpCallDestroy(call);
}

TEST_F(CallCancel, QueuedBehindABlockedWorker)
{
    RawPeer peer;
    // The worker must be out of the latches before this frame goes: a
    // cancelled queued call ends without it.
    struct Gate {
        std::latch release{1}, left{1};
    } gate;
    // The posted function holds worker 0 from before the submission, so the state check and both
    // cancels meet a call that is still queued.
    ASSERT_TRUE(tuzNetEnginePost(
        engine, 0,
        [](xnetworker *, ptr data) {
            auto *g = static_cast<Gate *>(data);
            g->release.wait();
            g->left.count_down();
        },
        &gate));
    Record rec;
    rimocall *call = submit(rec, peer.url());
    EXPECT_EQ(tuzHttpCallState(call), RIMO_CALL_QUEUED);
    cancelTwice(call);
    // Opened after both cancels; earlier, the worker could have started the call and the dial
    // message would differ.
    gate.release.count_down();
    expectCancelled(rec, "HTTP call was cancelled before dialing");
    gate.left.wait();
    tuzHttpCallDestroy(call);
}

TEST_F(CallCancel, DialingAProxyThatNeverAnswers)
{
    // Plays the proxy: it takes the connection and reads the CONNECT but sends nothing back.
    RawPeer proxyPeer;
    xnetproxyconfig pc;
    tuzNetProxyConfigInit(&pc);
    pc.Type = XNET_PROXY_HTTP_CONNECT;
    pc.Host = TUZ_STR_LITERAL("127.0.0.1");
    pc.Port = proxyPeer.listener.port;
    xnetproxy *proxy = tuzNetProxyCreate(&pc);
    ASSERT_NE(proxy, nullptr) << errorText();
    rimocalloptions o = options();
    o.Proxy.Mode = RIMO_PROXY_EXPLICIT;
    o.Proxy.Proxy = proxy;
    Record rec;
    // https: a tunnel, whose CONNECT the proxy never answers.
    rimocall *call = submit(rec, "https://origin.invalid:8443/", &o);
    // The test drops its own reference while the call still has the proxy in use.
    tuzNetProxyRelease(proxy);
    ASSERT_TRUE(proxyPeer.accept());
    // The blank line ends the CONNECT head. From here the client can do nothing but wait for the
    // reply, so the state and phase checks do not race with the dial.
    ASSERT_TRUE(proxyPeer.readUntil("\r\n\r\n"));
    EXPECT_EQ(tuzHttpCallState(call), RIMO_CALL_DIALING);
    rimocallinfo info;
    // DIALING alone does not say what is being dialled; the phase of the running call tells that
    // it is held at the proxy.
    ASSERT_TRUE(tuzHttpCallInfo(call, &info));
    EXPECT_EQ(info.Phase, RIMO_CALL_PHASE_PROXY);
    cancelTwice(call);
    expectCancelled(rec, "HTTP proxy dial was cancelled");
    EXPECT_EQ(rec.info.Phase, RIMO_CALL_PHASE_PROXY);
    tuzHttpCallDestroy(call);
}

TEST_F(CallCancel, HandshakingWithAServerThatNeverAnswers)
{
    RawPeer peer;
    Record rec;
    // The peer speaks plain TCP, and the https scheme makes the client open with TLS on it.
    rimocall *call = submit(rec, peer.url("/", "https"));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.readUntil(""));  // the ClientHello
    // The peer has received handshake bytes and sent none, so the handshake cannot move on before
    // the cancel.
    EXPECT_EQ(tuzHttpCallState(call), RIMO_CALL_HANDSHAKING);
    cancelTwice(call);
    expectCancelled(rec, "HTTPS dial was cancelled");
    EXPECT_EQ(rec.info.Phase, RIMO_CALL_PHASE_TLS);
    // Secure is set although the handshake did not complete, so it tells what kind of call this
    // is, not that encryption was reached.
    EXPECT_TRUE(rec.info.Secure);
    tuzHttpCallDestroy(call);
}

TEST_F(CallCancel, ExchangingWhileTheServerIsSilent)
{
    RawPeer peer;
    Record rec;
    rimocall *call = heard(rec, peer, "/silent");
    EXPECT_EQ(tuzHttpCallState(call), RIMO_CALL_EXCHANGING);
    cancelTwice(call);
    expectCancelled(rec);
    // A recorded ready time sets this case apart from the cancels during a dial: the connection
    // was up and the request out.
    EXPECT_GT(rec.info.TransportReady, 0u);
    tuzHttpCallDestroy(call);
}

// The body callback signals the first chunk; the token cancels the call.
TEST_F(CallCancel, ReadingTheBodyThroughTheToken)
{
    RawPeer peer;
    xcancel *token = tuzCancelCreate();
    std::latch chunk(1);
    rimocalloptions o = options();
    o.Cancel = token;
    o.Events.Data = &chunk;
    // Runs for each chunk, and returning true lets the call go on.
    o.Events.Body = [](rimocall *, rimoresponse *, xbytesview, ptr data) {
        auto *l = static_cast<std::latch *>(data);
        // A std::latch must not be counted below zero, so a later chunk finds it open and leaves
        // it alone.
        if (l->try_wait())
            return true;
        l->count_down();
        return true;
    };
    Record rec;
    rimocall *call = heard(rec, peer, "/body", &o);
    // The head promises 100000 bytes and "first bytes" supplies 11, so the body cannot complete
    // and the call stays in its body phase. Those 11 are the ResponseBodyBytes expected below.
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes");
    // Without this wait the cancel could arrive before the head, and the phase and byte checks
    // would fail.
    chunk.wait();
    EXPECT_TRUE(tuzCancelRequest(token));
    expectCancelled(rec);
    EXPECT_EQ(rec.info.Phase, RIMO_CALL_PHASE_RESPONSE_BODY);
    EXPECT_EQ(rec.info.ResponseBodyBytes, 11u);
    // A cancel through the token counts like one through the call: once it has ended the call,
    // another is refused.
    EXPECT_FALSE(tuzHttpCallCancel(call));
    tuzCancelDestroy(token);
    tuzHttpCallDestroy(call);
}

TEST_F(CallCancel, AbortCancelsCallsInFlightAndRefusesNewOnes)
{
    RawPeer peer;
    Record rec;
    rimocall *call = heard(rec, peer, "/silent");
    // The cancel comes from the client and not from the call's handle, yet the call has to end
    // with the same result, state and message.
    EXPECT_TRUE(tuzHttpClientAbort(client));
    expectCancelled(rec);
    EXPECT_FALSE(tuzHttpCallCancel(call));
    // Abort may be repeated and still reports success, unlike a second cancel of one call.
    EXPECT_TRUE(tuzHttpClientAbort(client));
    Record late;
    rimorequest *r = request(peer.url("/late"));
    // The refusal is reported here by a null call and the error, not through Done, so late.dones
    // can be checked without waiting.
    EXPECT_EQ(tuzHttpClientDo(client, r, nullptr, Record::done, &late), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "HTTP client is not accepting new calls");
    // A refused submission leaves the request with the caller, who still has to destroy it.
    tuzHttpRequestDestroy(r);
    EXPECT_EQ(late.dones, 0);
    tuzHttpCallDestroy(call);
}

// The last owner goes while a call runs: the call still finishes.
TEST_F(CallCancel, DestroyingTheLastOwnerLetsCallsFinish)
{
    RawPeer peer;
    // A client of the test's own, apart from the fixture's, so that destroying it below removes
    // its last owner.
    rimoclient *own = makeClient();
    Record rec;
    rimocall *call = heard(rec, peer, "/late", nullptr, own);
    tuzHttpClientDestroy(own);
    // The answer is sent after the client handle is gone, so the head and body have to be handled
    // without an owner.
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    ASSERT_TRUE(rec.wait());
    EXPECT_EQ(rec.status, 200) << rec.chain;
    EXPECT_EQ(rec.body, "late");
    tuzHttpCallDestroy(call);
}

// Threads submit calls and cancel each at a different moment while the
// worker runs them; every call ends once, cancelled or complete.
TEST_F(CallCancel, CancelsRacingTheWorkerFromSeveralThreads)
{
    PythonOrigin origin;
    // Four threads with 12 calls each make 48 in all.
    constexpr int kThreads = 4, kEach = 12;
    std::atomic<int> ended{0}, cancelled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                Record rec;
                // k = 0, 3, 6 and 9 fetch the short /plain; the other eight calls of a thread
                // fetch a dripped body, which leaves more time for a cancel to land inside it.
                rimocall *call = submit(rec, origin.url(k % 3 ? "/drip/4" : "/plain"));
                // A failed submission is not counted in ended, so the total after the joins shows
                // it.
                if (!call)
                    continue;
                // Spreads the cancels over time: thread 0 cancels its first call without yielding,
                // while thread 3 yields (3 * 12 + 11) * 50 = 2350 times before its last.
                for (int spin = 0; spin < (t * kEach + k) * 50; ++spin)
                    std::this_thread::yield();
                bool accepted = tuzHttpCallCancel(call);
                // Done writes into rec, which lives for one turn of the loop, so the turn must not
                // end before Done has run.
                EXPECT_TRUE(rec.wait());
                EXPECT_EQ(rec.dones, 1);
                rimocallstate st = tuzHttpCallState(call);
                // The return value of the cancel settles the outcome: accepted means the call ends
                // cancelled, even if its response was nearly in, and refused means it had already
                // succeeded.
                if (accepted) {
                    EXPECT_EQ(st, RIMO_CALL_CANCELLED) << rec.chain;
                    cancelled++;
                } else {
                    EXPECT_EQ(st, RIMO_CALL_SUCCEEDED) << rec.chain;
                }
                ended++;
                tuzHttpCallDestroy(call);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ended.load(), kThreads * kEach);
    // If no cancel won, the race was not exercised at all.
    EXPECT_GT(cancelled.load(), 0);
    rimoclientstats st;
    ASSERT_TRUE(tuzHttpClientStats(client, &st));
    // Cancelled calls have to be counted as completed too, or the two counters would drift apart.
    EXPECT_EQ(st.RequestsStarted, st.RequestsCompleted);
}

// Cancelling the future cancels its call; a blocking call waiting on a
// token reports the cancellation as its own.
TEST_F(CallCancel, FutureAndBlockingFormsCancel)
{
    RawPeer peer;
    rimorequest *r = request(peer.url("/future"));
    xfuture *f = tuzHttpClientDoAsync(client, r, nullptr);
    ASSERT_NE(f, nullptr) << errorText();
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.readUntil("\r\n\r\n"));
    EXPECT_TRUE(tuzFutureCancel(f));
    // XWAIT_OK says that the future has settled, not that the call succeeded; the state below
    // carries the outcome.
    EXPECT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_CANCELLED);
    tuzFutureDestroy(f);

    xcancel *token = tuzCancelCreate();
    rimocalloptions o = options();
    o.Cancel = token;
    // The blocking form holds the test thread, so a second thread plays the server and cancels the
    // token.
    std::thread canceller([&] {
        RawPeer &p = peer;
        close(p.fd);
        EXPECT_TRUE(p.accept());
        EXPECT_TRUE(p.readUntil("\r\n\r\n"));
        // The request head has been read by now, so the call is in flight and its caller is
        // blocked.
        tuzCancelRequest(token);
    });
    rimoresult *result = tuzHttpClientDoSync(client, r, &o);
    // The thread uses the token and the peer, so it has to end before either goes.
    canceller.join();
    EXPECT_EQ(result, nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "HTTP call was cancelled while waiting") << errorText();
    tuzCancelDestroy(token);
    tuzHttpRequestDestroy(r);
    rimoclientstats st;
    ASSERT_TRUE(tuzHttpClientStats(client, &st));
    // One call from each form: being cancelled does not take a call out of the started count.
    EXPECT_EQ(st.RequestsStarted, 2u);
}

// A deadline ends a call as FAILED with a timeout result, not as CANCELLED. The limits are in
// microseconds, so 400000 is 400 ms.
class CallDeadlines : public ClientTest {};

TEST_F(CallDeadlines, TotalDeadlineInTheMiddleOfABody)
{
    PythonOrigin origin;
    rimocalloptions o = options();
    o.Timeout = 400000;
    Record rec;
    // With a chunk every 50 ms, 100 chunks take about five seconds, far more than the 400 ms
    // allowed.
    rimocall *call = run(rec, origin.url("/drip/100"), &o);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(rec.result, XNET_RESULT_TIMEOUT) << rec.chain;
    EXPECT_EQ(rec.info.State, RIMO_CALL_FAILED);
    EXPECT_EQ(rec.code, RIMO_CLIENT_ERROR_TIMEOUT_TOTAL);
    EXPECT_EQ(rec.kind, XERR_TIMEOUT);
    EXPECT_EQ(rec.message, "HTTP call exceeded its total deadline");
    EXPECT_EQ(rec.info.Phase, RIMO_CALL_PHASE_RESPONSE_BODY);
    // Bytes had arrived, so steady progress does not put off the total deadline.
    EXPECT_GT(rec.info.ResponseBodyBytes, 0u);
    EXPECT_FALSE(tuzHttpCallCancel(call));
    tuzHttpCallDestroy(call);
}

TEST_F(CallDeadlines, SilentServerReachesTheIdleDeadline)
{
    RawPeer peer;
    rimocalloptions o = options();
    o.IdleTimeout = 200000;
    Record rec;
    rimorequest *r = request(peer.url("/silent"));
    rimocall *call = tuzHttpClientDo(client, r, &o, Record::done, &rec);
    tuzHttpRequestDestroy(r);
    ASSERT_NE(call, nullptr) << errorText();
    // The connection is accepted and then left silent, so it is the missing response and not the
    // dial that uses up the 200 ms.
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(rec.wait());
    EXPECT_EQ(rec.result, XNET_RESULT_TIMEOUT) << rec.chain;
    EXPECT_EQ(rec.code, RIMO_CLIENT_ERROR_TIMEOUT_IDLE);
    EXPECT_EQ(rec.message, "HTTP call made no progress before its idle deadline");
    EXPECT_EQ(rec.info.State, RIMO_CALL_FAILED);
    tuzHttpCallDestroy(call);
}

// Chunks every 50 ms keep moving a 300 ms idle deadline for a second.
TEST_F(CallDeadlines, ProgressKeepsTheIdleDeadlineAway)
{
    PythonOrigin origin;
    rimocalloptions o = options();
    o.IdleTimeout = 300000;
    Record rec;
    rimocall *call = run(rec, origin.url("/drip/20"), &o);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(rec.result, XNET_RESULT_OK) << rec.chain;
    // Twenty chunks of 1000 bytes each.
    EXPECT_EQ(rec.body.size(), 20000u);
    // The call outlasted its 300 ms idle limit, which it could not have done had progress not
    // moved the deadline.
    EXPECT_GT(rec.info.Completed - rec.info.Started, 300000u);
    tuzHttpCallDestroy(call);
}

// Calls that end by neither a cancel nor a deadline; the error code tells a callback, a dial and a
// protocol failure apart.
class CallFailures : public ClientTest {};

TEST_F(CallFailures, HeadersCallbackStopsTheCallWithItsOwnError)
{
    PythonOrigin origin;
    rimocalloptions o = options();
    // Sets its own error before returning false. The call puts its callback error on top, so the
    // client's message comes first and the test's text is the innermost cause.
    o.Events.Headers = [](rimocall *, rimoresponse *, ptr) {
        tuzSetErrorInfo(XERR_PERMISSION, "test.callback", 7, "the test refused the head");
        return false;
    };
    Record rec;
    rimocall *call = run(rec, origin.url("/plain"), &o);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(rec.result, XNET_RESULT_ERROR);
    EXPECT_EQ(rec.code, RIMO_CLIENT_ERROR_CALLBACK) << rec.chain;
    EXPECT_EQ(rec.message, "HTTP response callback stopped the call");
    EXPECT_EQ(rec.innermost, "the test refused the head");
    EXPECT_EQ(rec.info.State, RIMO_CALL_FAILED);
    tuzHttpCallDestroy(call);
}

TEST_F(CallFailures, RefusedConnectionIsADialFailure)
{
    // Nothing is expected to listen on a free port, so the loopback connection is refused at once
    // instead of timing out.
    uint16_t port = stream_harness::freePort();
    Record rec;
    rimocall *call = run(rec, "http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(rec.code, RIMO_CLIENT_ERROR_DIAL) << rec.chain;
    EXPECT_EQ(rec.operation, "dial-http");
    EXPECT_EQ(rec.message, "HTTP TCP dial failed");
    EXPECT_EQ(rec.info.Phase, RIMO_CALL_PHASE_CONNECT);
    EXPECT_EQ(rec.info.State, RIMO_CALL_FAILED);
    tuzHttpCallDestroy(call);
}

TEST_F(CallFailures, ResponseCutShortIsAProtocolFailure)
{
    RawPeer peer;
    Record rec;
    rimocall *call = heard(rec, peer, "/short", nullptr);
    // The head promises 100 bytes and 9 follow, so the close below falls inside the body.
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    close(peer.fd);
    peer.fd = -1;
    ASSERT_TRUE(rec.wait());
    EXPECT_EQ(rec.code, RIMO_CLIENT_ERROR_PROTOCOL) << rec.chain;
    EXPECT_EQ(rec.message, "HTTP response ended before completion");
    tuzHttpCallDestroy(call);
}

}  // namespace
