// Calls end to end against python3 http.server origins and a raw loopback
// peer the test drives by hand: the three front ends (also from several
// threads at once), the info snapshot, redirects, deadlines, cancellation
// at every phase, callbacks that stop the call and the submission refusals.
// ctest-label: concurrency
#include <netinet/tcp.h>

#include <latch>
#include <thread>

#include "client/client_object_internal.h"
#include "client_call_test_util.h"

namespace {

using namespace client_call;

// Follows calls that are accepted, from submission to the result, and checks what the client keeps
// between them: idle connections, trust roots and its resolver. Internal state is read directly
// where the public interface does not show it.
class CallFrontEnds : public ClientTest {};

TEST_F(CallFrontEnds, CallbackFormDeliversTheResponseAndAnOrderedInfo)
{
    PythonOrigin origin;
    Record rec;
    rimocall *call = run(rec, origin.url("/plain"));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(rec.dones, 1);
    EXPECT_TRUE(rec.onWorker);
    EXPECT_EQ(rec.result, XNET_RESULT_OK) << rec.chain;
    EXPECT_EQ(rec.status, 200);
    // curl fetches the same path on its own, so the expected body does not come from the client
    // under test.
    EXPECT_EQ(rec.body, curl(origin.url("/plain")));
    EXPECT_EQ(rec.contentType, "text/plain");
    EXPECT_EQ(rec.stateInDone, RIMO_CALL_SUCCEEDED);
    EXPECT_TRUE(rec.errorMatchesQuery);
    const rimocallinfo &i = rec.info;
    EXPECT_EQ(i.State, RIMO_CALL_SUCCEEDED);
    EXPECT_EQ(i.Phase, RIMO_CALL_PHASE_RESPONSE_BODY);
    EXPECT_EQ(i.Error, RIMO_CLIENT_ERROR_NONE);
    EXPECT_FALSE(i.Secure);
    // This is the first call of the fixture's client, so there was no kept connection to take.
    EXPECT_FALSE(i.ReusedConnection);
    EXPECT_EQ(i.ResponseBodyBytes, rec.body.size());
    EXPECT_GT(i.RequestWireBytes, 0u);
    // The wire count takes in the response head as well, so it has to exceed the body size.
    EXPECT_GT(i.ResponseWireBytes, rec.body.size());
    // Listed in the order in which a call passes them. Neighbours may be equal, since two steps
    // can fall on the same clock reading.
    uint64_t points[] = {i.Submitted, i.Started, i.TransportReady, i.RequestSent, i.FirstByte, i.Headers, i.Completed};
    for (size_t k = 1; k < std::size(points); ++k)
        EXPECT_LE(points[k - 1], points[k]) << "time point " << k;
    // With the first point above zero and none smaller than the one before it, no point was left
    // unset.
    EXPECT_GT(i.Submitted, 0u);
    // The call object keeps the same final snapshot.
    rimocallinfo later;
    ASSERT_TRUE(tuzHttpCallInfo(call, &later));
    EXPECT_EQ(later.Completed, i.Completed);
    EXPECT_EQ(tuzHttpCallState(call), RIMO_CALL_SUCCEEDED);
    // A succeeded call has no error to give, so null is the right answer here.
    EXPECT_EQ(tuzHttpCallError(call), nullptr);
    EXPECT_FALSE(tuzHttpCallCancel(call)) << "cancelling after completion";
    rimoclientstats st;
    ASSERT_TRUE(tuzHttpClientStats(client, &st));
    EXPECT_EQ(st.RequestsStarted, 1u);
    EXPECT_EQ(st.RequestsCompleted, 1u);
    tuzHttpCallDestroy(call);
}

TEST_F(CallFrontEnds, FutureAndBlockingFormsFromSeveralThreads)
{
    PythonOrigin origin;
    // Fetched once before the threads start, which then just read it.
    std::string want = curl(origin.url("/size/70000"));
    ASSERT_EQ(want.size(), 70000u);
    constexpr int kThreads = 4, kEach = 3;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                rimorequest *r = request(origin.url("/size/70000"));
                rimoresult *result = nullptr;
                // Mixes the two forms: at each k, two of the four threads block and two use a
                // future, which gives six calls of each kind.
                if ((t + k) % 2) {
                    result = tuzHttpClientDoSync(client, r, nullptr);
                } else {
                    xfuture *f = tuzHttpClientDoAsync(client, r, nullptr);
                    EXPECT_NE(f, nullptr) << errorText();
                    // A finished wait is not enough, since a failed call settles its future too;
                    // the value is read only from a resolved one. The result is then referenced,
                    // because the future that holds it is destroyed next.
                    if (f && tuzFutureWait(f) == XWAIT_OK && tuzFutureState(f) == XFUTURE_RESOLVED)
                        result = tuzHttpResultRef(static_cast<rimoresult *>(tuzFutureValue(f)));
                    tuzFutureDestroy(f);
                }
                // The request goes before the result is read, so the result has to stand without
                // it.
                tuzHttpRequestDestroy(r);
                EXPECT_NE(result, nullptr) << errorText();
                // A missing result leaves good one short, and the count after the joins fails.
                if (!result)
                    continue;
                rimoresponse *resp = tuzHttpResultResponse(result);
                // The view points into the response and owns nothing, so it has to be compared
                // before the result is destroyed below.
                xbytesview b = tuzHttpResultResponse(result) ? tuzHttpResponseBody(resp) : xbytesview{};
                rimocallinfo info;
                EXPECT_TRUE(tuzHttpResultInfo(result, &info));
                if (resp && tuzHttpResponseStatus(resp) == 200 &&
                    std::string(reinterpret_cast<const char *>(b.Data), b.Size) == want &&
                    info.State == RIMO_CALL_SUCCEEDED)
                    good++;
                tuzHttpResultDestroy(result);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST_F(CallFrontEnds, BlockingFormIsRefusedOnAWorkerOfTheClientsEngine)
{
    PythonOrigin origin;
    // The callback is a plain function pointer and cannot capture, so its inputs and findings
    // travel through this struct.
    struct Probe {
        rimoclient *client;
        std::string url;
        std::string error;
        rimoresult *result = nullptr;
        Record rec;
    } probe{client, origin.url("/plain"), {}, nullptr, {}};
    rimorequest *r = request(origin.url("/plain"));
    rimocalloptions o = options();
    o.Events.Data = &probe;
    // Runs on the worker that carries the outer call. A blocking call made here would wait for
    // work that this same thread may have to do, so it must be refused at once instead of hanging.
    o.Events.Headers = [](rimocall *, rimoresponse *, ptr data) {
        auto *p = static_cast<Probe *>(data);
        rimorequest *inner = request(p->url);
        p->result = tuzHttpClientDoSync(p->client, inner, nullptr);
        // The text is copied on the worker, right after the refusal; the test thread reads it
        // later.
        p->error = errorText();
        tuzHttpRequestDestroy(inner);
        return true;
    };
    rimocall *call = tuzHttpClientDo(client, r, &o, Record::done, &probe.rec);
    tuzHttpRequestDestroy(r);
    ASSERT_NE(call, nullptr) << errorText();
    // Done runs after the headers callback, so once this returns the test thread can read what the
    // callback left in probe.
    ASSERT_TRUE(probe.rec.wait());
    EXPECT_EQ(probe.result, nullptr);
    EXPECT_EQ(probe.error, "wait-http-call: network Worker cannot block on its own HTTP call");
    // The refused inner call must not harm the outer one, which carries on because the callback
    // returned true.
    EXPECT_EQ(probe.rec.status, 200);
    tuzHttpCallDestroy(call);
}

TEST_F(CallFrontEnds, RedirectHopsAreCountedAndTheCloneIsTheLastHop)
{
    PythonOrigin origin;
    Record rec;
    // The path counts down: /hops/3, /hops/2, /hops/1, then /hops/0 answers, which makes three
    // redirects.
    rimocall *call = run(rec, origin.url("/hops/3"));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(rec.status, 200) << rec.chain;
    EXPECT_EQ(rec.body, "arrived");
    EXPECT_EQ(rec.info.Redirects, 3u);
    EXPECT_EQ(rec.redirects, 3u);
    // The clone is the caller's to destroy. It shows the URL last requested, /hops/0, not the one
    // submitted.
    rimorequest *clone = tuzHttpCallRequestClone(call);
    ASSERT_NE(clone, nullptr) << errorText();
    xstrview url = tuzHttpRequestUrlText(clone);
    EXPECT_EQ(std::string(url.Data, url.Size), origin.url("/hops/0"));
    tuzHttpRequestDestroy(clone);
    rimoclientstats st;
    ASSERT_TRUE(tuzHttpClientStats(client, &st));
    EXPECT_EQ(st.RedirectsFollowed, 3u);
    tuzHttpCallDestroy(call);
}

TEST_F(CallFrontEnds, CompressedBodiesAreDecodedUnlessRaw)
{
    PythonOrigin origin;
    Record decoded, raw;
    rimocall *a = run(decoded, origin.url("/coded/gzip"));
    rimocalloptions o = options();
    // RAW hands the body over as it came, still compressed.
    o.Decompress = RIMO_DECOMPRESS_RAW;
    rimocall *b = run(raw, origin.url("/coded/gzip"), &o);
    EXPECT_EQ(decoded.body, curl(origin.url("/plain")));
    EXPECT_EQ(raw.body, curl(origin.url("/coded/gzip")));
    // Guards the two checks above: if the origin had sent the body uncompressed, both calls would
    // return the same bytes and decoding would go untested.
    EXPECT_NE(raw.body, decoded.body);
    tuzHttpCallDestroy(a);
    tuzHttpCallDestroy(b);
}

TEST_F(CallFrontEnds, KeptConnectionCarriesTheNextCall)
{
    PythonOrigin origin;
    Record first, second;
    rimocall *a = run(first, origin.url("/plain"));
    // Starts after the first call has ended, so that call's connection is idle and free to take.
    // The path differs but the origin is the same, and that is what counts for reuse.
    rimocall *b = run(second, origin.url("/size/10"));
    EXPECT_EQ(first.result, XNET_RESULT_OK) << first.chain;
    EXPECT_EQ(second.result, XNET_RESULT_OK) << second.chain;
    EXPECT_FALSE(first.info.ReusedConnection);
    EXPECT_TRUE(second.info.ReusedConnection);
    rimoclientstats st;
    ASSERT_TRUE(tuzHttpClientStats(client, &st));
    EXPECT_EQ(st.ConnectionsOpened, 1u);
    EXPECT_EQ(st.ConnectionsReused, 1u);
    // The one connection is back among the idle ones after serving both calls.
    EXPECT_EQ(st.IdleConnections, 1u);
    tuzHttpCallDestroy(a);
    tuzHttpCallDestroy(b);
}

// The peer closes a kept connection; the next call dials a fresh one.
TEST_F(CallFrontEnds, ConnectionClosedWhileIdleIsNotReused)
{
    RawPeer peer;
    Record first, second;
    rimorequest *r = request(peer.url("/one"));
    rimocall *a = tuzHttpClientDo(client, r, nullptr, Record::done, &first);
    ASSERT_NE(a, nullptr) << errorText();
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.readUntil("\r\n\r\n"));
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.body, "one") << first.chain;
    // Closed once the first call is done, so this ends an idle connection and not a response.
    close(peer.fd);
    peer.fd = -1;
    rimoclientstats st{};
    // Waits until the client has noticed the close and dropped the connection. A call submitted
    // sooner could still pick it up.
    while (tuzHttpClientStats(client, &st) && st.IdleConnections != 0)
        std::this_thread::yield();
    rimocall *b = tuzHttpClientDo(client, r, nullptr, Record::done, &second);
    ASSERT_NE(b, nullptr) << errorText();
    // The second accept succeeds only if the client has dialled again.
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.readUntil("\r\n\r\n"));
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(second.body, "two") << second.chain;
    EXPECT_FALSE(second.info.ReusedConnection);
    tuzHttpRequestDestroy(r);
    tuzHttpCallDestroy(a);
    tuzHttpCallDestroy(b);
}

// A Body callback pauses on the worker; the test thread resumes.
TEST_F(CallFrontEnds, PauseOnTheWorkerResumeFromAnotherThread)
{
    RawPeer peer;
    // Shared by the worker, which pauses, and the test thread, which waits for that; hence a latch
    // and an atomic counter.
    struct Pause {
        std::latch paused{1};
        std::atomic<int> chunks{0};
    } state;
    rimocalloptions o = options();
    o.Events.Data = &state;
    o.Events.Body = [](rimocall *call, rimoresponse *, xbytesview, ptr data) {
        auto *p = static_cast<Pause *>(data);
        // The pause is made at the first chunk alone. Later chunks pass straight through, so the
        // latch is counted down once and the call can finish after one resume.
        if (p->chunks++ == 0) {
            EXPECT_TRUE(tuzHttpCallPause(call)) << errorText();
            EXPECT_TRUE(tuzHttpCallPaused(call));
            p->paused.count_down();
        }
        return true;
    };
    Record rec;
    rimocall *call = heard(rec, peer, "/paused", &o);
    EXPECT_FALSE(tuzHttpCallPaused(call));
    // Half of the body: "first" and the "-rest" sent later are five bytes each, which makes the 10
    // announced.
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
    state.paused.wait();
    EXPECT_TRUE(tuzHttpCallPaused(call));
    // Sent while the call is paused, so these bytes have to be kept somewhere until the resume and
    // must not be lost.
    peer.send("-rest");
    EXPECT_TRUE(tuzHttpCallResume(call)) << errorText();
    ASSERT_TRUE(rec.wait());
    EXPECT_EQ(rec.result, XNET_RESULT_OK) << rec.chain;
    EXPECT_EQ(rec.info.ResponseBodyBytes, 10u);
    // Ending clears the pause state, and an ended call refuses a new pause.
    EXPECT_FALSE(tuzHttpCallPaused(call));
    EXPECT_FALSE(tuzHttpCallPause(call)) << "the call ended";
    tuzHttpCallDestroy(call);
}

// Receives take up to 32 KiB, yet a peer that sends its body one byte at a
// time, each after the last one reached the Body callback, has every byte
// delivered on its own: no receive waits for a fuller buffer. The buffered
// form assembles the same trickle, sent without waiting.
TEST_F(CallFrontEnds, BodyTrickledAByteAtATimeArrivesAsItComes)
{
    const std::string body = "trickled, one byte per write and per receive";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // The worker appends while the test thread waits for the size to grow, so both go through the
    // mutex.
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::string bytes;
        size_t chunks = 0;
    } seen;
    rimocalloptions o = options();
    o.Events.Data = &seen;
    o.Events.Body = [](rimocall *, rimoresponse *, xbytesview chunk, ptr data) {
        auto *s = static_cast<Seen *>(data);
        std::lock_guard<std::mutex> lock(s->m);
        s->bytes.append(reinterpret_cast<const char *>(chunk.Data), chunk.Size);
        s->chunks++;
        s->cv.notify_all();
        return true;
    };
    // The first pass uses the callback and fills seen. The second passes no options, so the client
    // gathers the body itself and seen stays as it was.
    for (bool callback : {true, false}) {
        SCOPED_TRACE(callback ? "body callback" : "buffered");
        RawPeer peer;
        Record rec;
        rimocall *call = heard(rec, peer, "/trickle", callback ? &o : nullptr);
        int one = 1;
        // Without TCP_NODELAY the kernel may hold back small writes and join them, and several
        // bytes would arrive in one receive.
        ASSERT_EQ(setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
        peer.send(head);
        for (size_t i = 0; i < body.size(); i++) {
            peer.send(body.substr(i, 1));
            if (callback) {
                std::unique_lock<std::mutex> lock(seen.m);
                // Byte i has arrived once the size exceeds i, so for i = 0 one byte is enough.
                // Sending the next byte only then keeps two from sharing a receive. The limit of
                // 30 seconds turns a stalled delivery into a failure instead of a hang.
                ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.bytes.size() > i; }));
            }
        }
        ASSERT_TRUE(rec.wait());
        EXPECT_EQ(rec.result, XNET_RESULT_OK) << rec.chain;
        EXPECT_EQ(rec.info.ResponseBodyBytes, body.size());
        if (callback) {
            EXPECT_EQ(seen.bytes, body);
            // As many chunks as bytes means that each byte came in a callback of its own.
            EXPECT_EQ(seen.chunks, body.size());
        } else {
            EXPECT_EQ(rec.body, body);
        }
        tuzHttpCallDestroy(call);
    }
}

// A client on system trust reads the system roots at its first HTTPS
// connection, not for plain HTTP; the process reads them once, and a later
// client takes the same copy. The test CA is not among them, so the HTTPS
// calls end in a refused certificate.
TEST_F(CallFrontEnds, SystemRootsAreReadOnceAtTheFirstHttpsConnection)
{
    // The count belongs to the process, so an earlier test may have raised it; the plain HTTP
    // check compares with this value and not with zero.
    const size_t before = tuz::rimo::systemTrustLoads();
    // Takes out the verifier set in the configuration, so that trust comes from the system roots.
    auto onSystemTrust = [](rimoclientconfig &c) {
        c.TlsVerifier = nullptr;
        c.SystemTrust = true;
    };
    rimoclient *first = makeClient(onSystemTrust);
    PythonOrigin plain, secure(true);
    Record http;
    rimocall *a = run(http, plain.url("/plain"), nullptr, first);
    EXPECT_EQ(http.result, XNET_RESULT_OK) << http.chain;
    EXPECT_EQ(tuz::rimo::systemTrustLoads(), before);

    rimoclient *second = makeClient(onSystemTrust);
    Record https[2];
    // Two clients in turn need the roots: the first may cause the read, the second has to find
    // them there.
    rimocall *b = run(https[0], secure.url("/plain"), nullptr, first);
    rimocall *c = run(https[1], secure.url("/plain"), nullptr, second);
    for (const Record &r : https) {
        EXPECT_EQ(r.result, XNET_RESULT_ERROR);
        EXPECT_EQ(r.code, RIMO_CLIENT_ERROR_TLS) << r.chain;
    }
    // An absolute 1 holds whether this test caused the read or an earlier one did, and it rules
    // out a second read for the second client.
    EXPECT_EQ(tuz::rimo::systemTrustLoads(), 1u);
    for (rimocall *call : {a, b, c})
        tuzHttpCallDestroy(call);
    // The test made these clients, so it also shuts them down: abort, wait until the client
    // reports that it has closed, then give up the handle.
    for (rimoclient *own : {first, second}) {
        EXPECT_TRUE(tuzHttpClientAbort(own));
        xfuture *closed = tuzHttpClientWaitAsync(own);
        EXPECT_TRUE(closed && tuzFutureWait(closed) == XWAIT_OK);
        tuzFutureDestroy(closed);
        tuzHttpClientDestroy(own);
    }
}

// The client's own resolver, with its threads, comes with the first name
// to look up: calls to an address literal run without one.
TEST_F(CallFrontEnds, OwnResolverStartsWithTheFirstNameToLookUp)
{
    PythonOrigin origin;
    Record literal, named;
    rimocall *a = run(literal, origin.url("/plain"));
    EXPECT_EQ(literal.result, XNET_RESULT_OK) << literal.chain;
    // Reads the client's own field, since the public calls do not show whether a resolver exists.
    EXPECT_EQ(client->resolver.load(), nullptr);
    // Another origin to the pool: a new connection, dialled by name.
    rimocall *b = run(named, origin.url("/plain", "localhost"));
    EXPECT_EQ(named.result, XNET_RESULT_OK) << named.chain;
    EXPECT_NE(client->resolver.load(), nullptr);
    tuzHttpCallDestroy(a);
    tuzHttpCallDestroy(b);
}

// A 101 answer hands the connection and the bytes after the head over.
TEST_F(CallFrontEnds, UpgradeHandsTheTransportOut)
{
    RawPeer peer;
    rimorequest *r = request(peer.url("/up"));
    // An upgrade needs both headers: Upgrade names the protocol, and Connection marks that header
    // as meant for this hop.
    ASSERT_TRUE(tuzHttpRequestAddHeader(r, TUZ_STR_LITERAL("Connection"), TUZ_STR_LITERAL("Upgrade")));
    ASSERT_TRUE(tuzHttpRequestAddHeader(r, TUZ_STR_LITERAL("Upgrade"), TUZ_STR_LITERAL("x-test")));
    Record rec;
    rimocall *call = tuzHttpClientDo(client, r, nullptr, Record::done, &rec);
    tuzHttpRequestDestroy(r);
    ASSERT_NE(call, nullptr) << errorText();
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.readUntil("\r\n\r\n"));
    // "hello" comes after the blank line, in the same write, so the client may receive it along
    // with the head. These five bytes belong to the new protocol and have to be handed over with
    // the connection, which is the buffered count below.
    peer.send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x-test\r\n\r\nhello");
    ASSERT_TRUE(rec.wait());
    EXPECT_EQ(rec.result, XNET_RESULT_OK) << rec.chain;
    EXPECT_EQ(rec.status, 101);
    EXPECT_TRUE(rec.upgraded);
    EXPECT_TRUE(rec.upgradedTcp);
    EXPECT_EQ(rec.buffered, 5u);
    rimoclientstats st;
    ASSERT_TRUE(tuzHttpClientStats(client, &st));
    // The connection now belongs to whoever took the upgrade, so it must not go back among the
    // idle ones for another HTTP call.
    EXPECT_EQ(st.IdleConnections, 0u);
    tuzHttpCallDestroy(call);
}

// Refusals leave no call behind and never run Done.
class CallRefusals : public ClientTest {};

TEST_F(CallRefusals, SubmissionRefusalsNameTheirCause)
{
    // One record serves all the submissions below, so a single check at the end shows that none of
    // them ran Done.
    Record rec;
    rimorequest *r = request("http://127.0.0.1:9/");
    xnetproxyconfig pc;
    tuzNetProxyConfigInit(&pc);
    pc.Type = XNET_PROXY_HTTP_CONNECT;
    pc.Host = TUZ_STR_LITERAL("127.0.0.1");
    pc.Port = 9;
    xnetproxy *proxy = tuzNetProxyCreate(&pc);
    ASSERT_NE(proxy, nullptr) << errorText();
    // Each row pairs a proxy mode with a proxy that does not fit it, or uses a mode outside the
    // known ones, and gives the message expected.
    struct Case {
        const char *name;
        uint32_t mode;
        xnetproxy *proxy;
        const char *message;
    } cases[] = {
        {"direct with a proxy", RIMO_PROXY_DIRECT, proxy, "DIRECT proxy mode requires a null proxy"},
        {"explicit without one", RIMO_PROXY_EXPLICIT, nullptr, "EXPLICIT proxy mode requires a proxy"},
        {"default with one", RIMO_PROXY_DEFAULT, proxy, "DEFAULT proxy mode does not accept an explicit proxy"},
        {"unknown mode", 7, nullptr, "HTTP proxy mode is invalid"},
    };
    for (const Case &c : cases) {
        rimocalloptions o = options();
        // Copies the raw four bytes into the field, so that 7 gets there without being converted
        // to the enum. The field has to be as wide as the uint32_t in the table.
        memcpy(&o.Proxy.Mode, &c.mode, sizeof c.mode);
        o.Proxy.Proxy = c.proxy;
        EXPECT_EQ(tuzHttpClientDo(client, r, &o, Record::done, &rec), nullptr) << c.name;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_STREQ(tuzErrorMessage(e), c.message) << c.name;
        EXPECT_EQ(tuzErrorCode(e), RIMO_CLIENT_ERROR_CONFIG) << c.name;
        EXPECT_STREQ(tuzErrorOperation(e), "prepare-http-proxy") << c.name;
    }
    // A missing completion callback is refused with a message of its own, although the request and
    // the default options are fine.
    EXPECT_EQ(tuzHttpClientDo(client, r, nullptr, nullptr, &rec), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "HTTP client, request and completion callback are required");
    rimoclientstats st;
    ASSERT_TRUE(tuzHttpClientStats(client, &st));
    // Refused submissions are not counted as started.
    EXPECT_EQ(st.RequestsStarted, 0u);

    // The request and callback are valid from here on, so draining is the one cause left for the
    // refusal, and the code changes from CONFIG to STATE.
    ASSERT_TRUE(tuzHttpClientDrain(client));
    EXPECT_EQ(tuzHttpClientDo(client, r, nullptr, Record::done, &rec), nullptr);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), RIMO_CLIENT_ERROR_STATE);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "HTTP client is not accepting new calls");
    EXPECT_EQ(rec.dones, 0);
    tuzNetProxyRelease(proxy);
    tuzHttpRequestDestroy(r);
}

TEST_F(CallRefusals, OptionInitsAndNullCallsReportTheirOperation)
{
    tuzHttpCallOptionsInit(nullptr);
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "init-http-call-options");
    tuzHttpProxyOptionsInit(nullptr);
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "init-http-proxy-options");
    rimocalloptions o;
    // Fills the options with a non-zero pattern first, so the zeros and nulls checked below must
    // have been written by the init and cannot be there by chance.
    memset(&o, 0xAB, sizeof o);
    tuzHttpCallOptionsInit(&o);
    EXPECT_EQ(o.Timeout, 0u);
    EXPECT_EQ(o.Cancel, nullptr);
    EXPECT_EQ(o.Proxy.Mode, RIMO_PROXY_DEFAULT);
    EXPECT_EQ(o.Request.TargetForm, RIMO1_TARGET_AUTO);
    EXPECT_EQ(o.Events.Body, nullptr);

    // Pairs each call function with the operation it has to name when given a null call. The state
    // query cannot return null, so its row also checks that it answers RIMO_CALL_FAILED.
    struct Case {
        const char *operation;
        std::function<void()> run;
    } cases[] = {
        {"cancel-http-call", [] { tuzHttpCallCancel(nullptr); }},
        {"pause-http-call", [] { tuzHttpCallPause(nullptr); }},
        {"resume-http-call", [] { tuzHttpCallResume(nullptr); }},
        {"query-http-call-pause", [] { tuzHttpCallPaused(nullptr); }},
        {"query-http-call-worker", [] { tuzHttpCallWorker(nullptr); }},
        {"clone-http-call-request", [] { tuzHttpCallRequestClone(nullptr); }},
        {"query-http-call-state", [] { EXPECT_EQ(tuzHttpCallState(nullptr), RIMO_CALL_FAILED); }},
        {"query-http-call-error", [] { tuzHttpCallError(nullptr); }},
        {"retain-http-call", [] { tuzHttpCallRef(nullptr); }},
        {"query-http-call-info", [] { tuzHttpCallInfo(nullptr, nullptr); }},
    };
    for (const Case &c : cases) {
        // Without this, a function that set no error would pass on the one left by the row before.
        tuzClearError();
        c.run();
        ASSERT_NE(tuzGetError(), nullptr) << c.operation;
        EXPECT_STREQ(tuzErrorOperation(tuzGetError()), c.operation);
        EXPECT_EQ(tuzErrorCode(tuzGetError()), RIMO_CLIENT_ERROR_ARGUMENT) << c.operation;
    }
    tuzClearError();
    EXPECT_EQ(tuzHttpClientDoSync(nullptr, nullptr, nullptr), nullptr);
    EXPECT_NE(tuzGetError(), nullptr);
}

}  // namespace
