/* One blocking HTTP/1.1 request of the transport: the head written with the
 * HTTP/1 writer, a TLS or TCP dial, the send and the response each within a
 * fresh deadline of the handle's time-out, and a body that counts only when
 * the reader saw its end, where a close-delimited body also needs a clean
 * end of the connection (close_notify over TLS). The caller's thread waits
 * on futures, so it must not be a worker of the engine that settles them. */
#include <tuz/http1.h>
#include <tuz/memory.h>
#include <tuz/tcp.h>
#include <tuz/tls_stream.h>

#include <cstdio>
#include <cstring>

#include "http_tuz_internal.h"

namespace tuz::plov::http {

namespace {

// Runs a form request from URL to body text. plovHttpTuz checks its arguments and parses the URL,
// then request() owns the rest: requestBuild fills a wiping buffer, Connection dials and sends it,
// headReceive reads until the head is complete, and bodyReceive continues from the bytes left over
// behind that head. The input buffer passed between these last two is the state they share, so
// they must run in that order. Connection hides whether TLS or TCP is in use and aborts the stream
// unless finish(true) was reached. A failing step sets the current error and returns false.
constexpr cstr kOp = "plovHttpTuz";
constexpr size_t kPiece = 16384;
constexpr size_t kFieldSlots = 100;
constexpr size_t kTrailerSlots = 100;
constexpr uint64_t kMaxBody = 1048576;

// Measures with strlen, so the text must not be null, and it must outlive the view.
xstrview view(cstr text) { return {text, strlen(text)}; }

/* Builds the request head and appends the body. */
bool requestBuild(cstr method, const Url &url, cstr body, cstr authorization, SecretBuffer &out)
{
    char length[24];
    // Seven slots are exactly the most used here: four fixed fields, one Authorization and two for
    // a body. A further field needs a larger array.
    rimofield fields[7];
    size_t n = 0;
    fields[n++] = {TUZ_STR_LITERAL("Host"), view(url.HostValue)};
    fields[n++] = {TUZ_STR_LITERAL("User-Agent"), TUZ_STR_LITERAL("plov")};
    fields[n++] = {TUZ_STR_LITERAL("Accept"), TUZ_STR_LITERAL("application/json")};
    fields[n++] = {TUZ_STR_LITERAL("Connection"), TUZ_STR_LITERAL("close")};
    if (authorization && *authorization)
        fields[n++] = {TUZ_STR_LITERAL("Authorization"), view(authorization)};
    size_t bodySize = body ? strlen(body) : 0;
    // A null body sends neither content field, while an empty but non-null body sends
    // Content-Length 0.
    if (body) {
        snprintf(length, sizeof length, "%zu", bodySize);
        fields[n++] = {TUZ_STR_LITERAL("Content-Type"), TUZ_STR_LITERAL("application/x-www-form-urlencoded")};
        fields[n++] = {TUZ_STR_LITERAL("Content-Length"), view(length)};
    }
    size_t headSize = 0, written = 0;
    xstrview m = view(method), target = view(url.Target);
    // The first call has no output and only measures the head, so that exactly headSize bytes can
    // be reserved before the second call writes them.
    if (!tuzHttp1RequestWrite(m, target, RIMO_VERSION_1_1, fields, n, nullptr, 0, &headSize))
        return raiseWrapCurrent(Code::Argument, kOp, "http transport request head is invalid");
    uint8_t *head = out.extend(headSize);
    if (!head)
        return false;
    if (!tuzHttp1RequestWrite(m, target, RIMO_VERSION_1_1, fields, n, head, headSize, &written))
        return raiseWrapCurrent(Code::Argument, kOp, "http transport request head is invalid");
    // The append may move the block, so head must not be used after this point.
    return out.append(body, bodySize);
}

// What one read came to. Data means bytes were appended to the buffer, End is reported only once
// cleanEnd has agreed, and Failed leaves the cause, where there is one, as the current error.
enum class Read { Data, End, Timeout, Failed };

/* The connected stream, TLS or TCP, and the steps of a request over it. */
class Connection {
public:
    // Covers every early return of request(). After finish(true) both pointers are null, so this
    // second call does nothing.
    ~Connection() { finish(false); }

    bool connect(const plovhttptuz *h, const Url &url);
    bool send(const uint8_t *data, size_t size, uint64_t deadline);
    Read read(SecretBuffer &into, uint64_t deadline);
    /* Graceful close after success, abort otherwise; releases the stream. */
    void finish(bool ok);

private:
    bool cleanEnd(uint64_t deadline);
    Read settle(xfuture *future, SecretBuffer &into, uint64_t deadline);

    // At most one of the two is set. Both are null before connect and after finish, and the other
    // methods choose the transport by testing them, so they need a successful connect first.
    xtlsstream *tls_ = nullptr;
    xnetstream *tcp_ = nullptr;
};

/* Waits for a future the caller then owns; on expiry it is cancelled. */
xwaitresult waitOrCancel(xfuture *future, uint64_t deadline)
{
    // The first wait's result is what the caller gets, even if the future settles during the extra
    // wait. That wait is limited to 1000 ms, so a call can outlast its deadline by about a second.
    xwaitresult r = waitUntil(future, deadline);
    if (r != XWAIT_OK) {
        tuzFutureCancel(future);
        /* A cancelled operation settles promptly with its real ending. */
        tuzFutureWaitFor(future, 1000);
    }
    return r;
}

bool Connection::connect(const plovhttptuz *h, const Url &url)
{
    uint64_t deadline = deadlineAfter(h->TimeoutUs);
    int64_t ms = millisCeil(h->TimeoutUs);
    xfuture *future;
    if (url.Tls) {
        xtlsclientconfig tls;
        tuzTlsClientConfigInit(&tls);
        tls.Verifier = h->pVerifier;
        tls.VerifyName = view(url.VerifyName);
        // TLS server names carry host names and not addresses, so an IP literal sends none, yet
        // VerifyName still holds the address for the certificate check.
        tls.ServerName = url.IpLiteral ? xstrview{} : view(url.VerifyName);
        xtlsdialconfig config;
        tuzTlsDialConfigInit(&config);
        config.Timeout = ms;
        config.ServerNameFromHost = false;
        future = tuzTlsDialAsync(h->pEngine, h->pResolver, url.DialHost, url.Port, &tls, &config, nullptr, nullptr);
    } else {
        xnetdialconfig config;
        tuzNetDialConfigInit(&config);
        config.Timeout = ms;
        future = tuzNetDialAsync(h->pEngine, h->pResolver, url.DialHost, url.Port, &config, nullptr, nullptr);
    }
    if (!future)
        return networkFail(kOp, "http transport connect failed");
    // The wait's result is ignored on purpose: a dial that completed while it was being cancelled
    // still counts, so only the future's state decides.
    waitOrCancel(future, deadline);
    xfutureresult result = {};
    tuzFutureResult(future, &result);
    if (result.State == XFUTURE_RESOLVED && result.Value) {
        // The stream takes its own reference before the future holding it is destroyed. finish()
        // gives that reference back.
        if (url.Tls)
            tls_ = tuzTlsStreamRef(static_cast<xtlsstream *>(result.Value));
        else
            tcp_ = tuzNetStreamRef(static_cast<xnetstream *>(result.Value));
        tuzFutureDestroy(future);
        return true;
    }
    // The dial's own error becomes the current one first, so that networkFail can wrap it as the
    // cause.
    if (result.Error)
        tuzSetError(result.Error);
    tuzFutureCancel(future);
    tuzFutureDestroy(future);
    return networkFail(kOp, "http transport connect failed");
}

// Sends the bytes in pieces of at most kPiece, one after the other: 40000 bytes go as 16384, 16384
// and 7232. The deadline covers the whole send and not each piece. On false the stream may have
// taken part of the request, so it cannot be used for another.
bool Connection::send(const uint8_t *data, size_t size, uint64_t deadline)
{
    for (size_t at = 0; at < size;) {
        size_t n = size - at < kPiece ? size - at : kPiece;
        xfuture *future = nullptr;
        if (tls_) {
            future = tuzTlsStreamSendAsync(tls_, data + at, n);
            at += n;
        } else {
            // TCP tries to send at once and waits only when told to try again. The position stays
            // where it was in that case, so the same piece is offered again after the wait.
            xnetresult r = tuzNetStreamSend(tcp_, data + at, n);
            if (r == XNET_RESULT_OK) {
                at += n;
                continue;
            }
            if (r != XNET_RESULT_AGAIN) {
                if (const xerror *e = tuzNetStreamError(tcp_))
                    tuzSetError(e);
                return false;
            }
            future = tuzNetStreamWaitAsync(tcp_, XNET_STREAM_WAIT_WRITE);
        }
        if (!future)
            return false;
        xwaitresult w = waitOrCancel(future, deadline);
        xfutureresult result = {};
        tuzFutureResult(future, &result);
        if (result.Error)
            tuzSetError(result.Error);
        tuzFutureDestroy(future);
        // Stricter than connect and settle: a piece that completes only after its wait ran out
        // still fails the send.
        if (w != XWAIT_OK || result.State != XFUTURE_RESOLVED)
            return false;
    }
    return true;
}

/* Whether the input ended the way a finished response may: TLS with the
 * peer's close_notify, TCP with its reading ended and no error. */
bool Connection::cleanEnd(uint64_t deadline)
{
    if (tcp_) {
        xnetstreamstats stats = {};
        // The TCP check reads the present state without waiting, because settle calls it only
        // after a receive has ended as closed.
        return tuzNetStreamStats(tcp_, &stats) && stats.ReadEnded && !tuzNetStreamError(tcp_);
    }
    xfuture *future = tuzTlsStreamWaitAsync(tls_, XTLS_STREAM_WAIT_END);
    if (!future)
        return false;
    xwaitresult w = waitOrCancel(future, deadline);
    bool ok = w == XWAIT_OK && tuzFutureState(future) == XFUTURE_RESOLVED;
    tuzFutureDestroy(future);
    return ok;
}

// Turns a receive future into a Read and destroys it. Both transports deliver their bytes in the
// same form, so this code serves either.
Read Connection::settle(xfuture *future, SecretBuffer &into, uint64_t deadline)
{
    if (!future)
        return Read::Failed;
    xwaitresult w = waitOrCancel(future, deadline);
    xfutureresult result = {};
    tuzFutureResult(future, &result);
    Read outcome = Read::Failed;
    // Tested before the time-out, so bytes that arrived while the receive was being cancelled are
    // kept and not lost. A failed append leaves its memory error in place, which networkFail will
    // not replace.
    if (result.State == XFUTURE_RESOLVED && result.Value) {
        xbytesview bytes = tuzNetBytesView(static_cast<const xnetbytes *>(result.Value));
        outcome = into.append(bytes.Data, bytes.Size) ? Read::Data : Read::Failed;
    } else if (w != XWAIT_OK) {
        outcome = Read::Timeout;
    } else if (result.State == XFUTURE_CLOSED) {
        outcome = cleanEnd(deadline) ? Read::End : Read::Failed;
    } else if (result.Error) {
        tuzSetError(result.Error);
    }
    tuzFutureDestroy(future);
    return outcome;
}

Read Connection::read(SecretBuffer &into, uint64_t deadline)
{
    return settle(tls_ ? tuzTlsStreamRecvAsync(tls_, kPiece) : tuzNetStreamRecvAsync(tcp_, kPiece), into, deadline);
}

void Connection::finish(bool ok)
{
    // The destructor comes here after a failing step has set its error, and closing the stream
    // must not disturb that error.
    KeepError keep;
    if (tls_) {
        // A graceful close that cannot be started falls back to an abort, so the stream is ended
        // either way before its reference goes.
        if (!(ok ? tuzTlsStreamClose(tls_) : tuzTlsStreamAbort(tls_)))
            tuzTlsStreamAbort(tls_);
        tuzTlsStreamDestroy(tls_);
    }
    if (tcp_) {
        if (!(ok ? tuzNetStreamClose(tcp_) : tuzNetStreamAbort(tcp_)))
            tuzNetStreamAbort(tcp_);
        tuzNetStreamDestroy(tcp_);
    }
    tls_ = nullptr;
    tcp_ = nullptr;
}

/* The response head; on success its status and framing plan. */
bool headReceive(Connection &c, cstr method, SecretBuffer &input, uint64_t deadline, int32 *status,
                 rimo1bodyplan *plan)
{
    rimofield fields[kFieldSlots];
    rimo1head head;
    rimo1limits limits;
    tuzHttp1LimitsInit(&limits);
    rimo1headfinder finder;
    tuzHttp1HeadFinderInit(&finder);
    for (;;) {
        // The finder lives across the loop and is given the whole buffer each time, as a head may
        // arrive over several reads.
        if (tuzHttp1HeadFind(&finder, input.view(), &limits) == RIMO1_READY)
            break;
        switch (c.read(input, deadline)) {
        case Read::Data: break;
        case Read::End: return networkFail(kOp, "http transport response head truncated");
        case Read::Timeout: return networkFail(kOp, "http transport response head timeout");
        case Read::Failed: return networkFail(kOp, "http transport response head read failed");
        }
    }
    tuzHttp1HeadInit(&head, fields, kFieldSlots);
    rimo1errorinfo info;
    if (tuzHttp1ResponseParse(input.view(), &head, &limits, &info) != RIMO1_READY)
        return networkFail(kOp, "http transport response head invalid");
    *status = head.Status;
    // The method matters to the plan: a response to HEAD has no body, whatever its Content-Length
    // says. The plan is made before consume, which shifts the bytes the head was parsed from.
    if (!tuzHttp1ResponseBodyPlan(&head, view(method), plan))
        return networkFail(kOp, "http transport body plan failed");
    // Bytes behind the head already belong to the body. With 500 bytes read and a head of 320, the
    // remaining 180 move to the front for bodyReceive.
    input.consume(head.Bytes);
    return true;
}

bool bodyReceive(Connection &c, const rimo1bodyplan &plan, SecretBuffer &input, uint64_t deadline,
                 SecretBuffer &body)
{
    constexpr cstr kInvalid = "http transport response body invalid";
    rimofield trailers[kTrailerSlots];
    rimo1bodylimits limits;
    tuzHttp1BodyLimitsInit(&limits);
    // Caps the decoded body at 1048576 bytes, so a server cannot make the buffer grow without
    // bound.
    limits.MaxBody = kMaxBody;
    limits.MaxTrailers = kTrailerSlots;
    rimo1body reader;
    if (!tuzHttp1BodyInit(&reader, &plan, trailers, kTrailerSlots, &limits))
        return networkFail(kOp, kInvalid);
    bool ended = false;
    for (;;) {
        size_t consumed = 0;
        xbytesview data = {};
        rimo1errorinfo info;
        rimo1bodystatus s = tuzHttp1BodyRead(&reader, input.view(), ended, &consumed, &data, &info);
        // The body is handed over as NUL-terminated text without a length, so a zero byte inside
        // it would silently cut it short and is refused. The append must come before consume,
        // since data may point into input.
        if (s == RIMO1_BODY_DATA && (memchr(data.Data, 0, data.Size) || !body.append(data.Data, data.Size)))
            return networkFail(kOp, kInvalid);
        input.consume(consumed);
        if (s == RIMO1_BODY_DONE)
            return true;
        if (s == RIMO1_BODY_DATA)
            continue;
        if (s != RIMO1_BODY_MORE)
            return networkFail(kOp, kInvalid);
        // The reader was told that no more input comes and still wants some. A Content-Length of
        // 10 with only 6 bytes received ends here.
        if (ended)
            return networkFail(kOp, "http transport response body truncated");
        Read r = c.read(input, deadline);
        if (r == Read::Timeout)
            return networkFail(kOp, "http transport response body timeout");
        if (r == Read::Failed)
            return networkFail(kOp, "http transport response body read failed");
        // The end is not yet success: the loop runs once more with ended set, and the reader
        // decides whether its framing allows the body to stop here.
        ended = r == Read::End;
    }
}

bool request(const plovhttptuz *h, cstr method, const Url &url, cstr body, cstr authorization, char **out,
             int32 *status)
{
    SecretBuffer wire;
    if (!requestBuild(method, url, body, authorization, wire))
        return false;
    // Declared after wire and so destroyed before it: on a failed send the stream is aborted while
    // the buffer it was reading still exists.
    Connection c;
    if (!c.connect(h, url))
        return false;
    if (!c.send(wire.data(), wire.size(), deadlineAfter(h->TimeoutUs)))
        return networkFail(kOp, "http transport send failed");
    // The request, with its authorization and body, is wiped as soon as it is sent.
    wire.reset();
    /* The same buffer now collects the response. */
    uint64_t deadline = deadlineAfter(h->TimeoutUs);
    rimo1bodyplan plan;
    SecretBuffer content;
    // One deadline covers head and body together, so a slow head leaves less time for the body.
    if (!headReceive(c, method, wire, deadline, status, &plan) || !bodyReceive(c, plan, wire, deadline, content))
        return false;
    *out = content.release();
    if (!*out)
        return false;
    // Reached only with the body in the caller's hands. The HTTP status is not judged here: a 404
    // with a complete body is also a success.
    c.finish(true);
    return true;
}

}  // namespace

}  // namespace tuz::plov::http

using namespace tuz::plov;
using namespace tuz::plov::http;

extern "C" bool plovHttpTuz(cstr Method, cstr Url_, cstr Body, cstr Authorization, char **pBody, int32 *pStatus,
                            ptr Context)
{
    auto *h = static_cast<plovhttptuz *>(Context);
    if (!h || !Url_ || !pBody || !pStatus || !Method)
        return argumentFail(kOp, "http transport: null argument");
    *pBody = nullptr;
    *pStatus = 0;
    if (!h->pEngine || !h->pResolver || !h->pVerifier)
        return argumentFail(kOp, "http transport is not initialized or has been cleaned up");
    // A worker waiting here would block the very thread that has to settle its futures.
    if (workerRefused(h->pEngine, kOp))
        return false;
    /* Query strings may carry codes and secrets: the copy is wiped. */
    Url url;
    bool parsed = urlParse(Url_, &url);
    bool ok = false;
    if (parsed) {
        // Drops any older error, which networkFail would otherwise wrap as the cause of a failure
        // in this request.
        tuzClearError();
        ok = request(h, Method, url, Body, Authorization, pBody, pStatus);
    }
    tuzSecureZeroRaw(&url, sizeof url);
    if (!parsed)
        return argumentFail(kOp, "http transport URL is invalid or unsupported");
    // headReceive may already have stored a status when the body then failed. Failure always
    // leaves a status of 0 and a null body.
    if (!ok)
        *pStatus = 0;
    return ok;
}
