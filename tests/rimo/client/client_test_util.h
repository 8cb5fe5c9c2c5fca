// Helpers of the client layer tests: a call reduced to its layers (the
// decoding and redirect records around an exchange fed recorded response
// bytes, hop after hop, as the client call runs them) and bodies made by
// python3's zlib and gzip.
#ifndef RIMO_TESTS_CLIENT_TEST_UTIL_H
#define RIMO_TESTS_CLIENT_TEST_UTIL_H

#include <map>
#include <stdio.h>

#include "client/decode_internal.h"
#include "client/redirect_internal.h"
#include "rimo/http/exchange_test_util.h"
#include "http/message_internal.h"
#include "tuz/net/net_test_util.h"

using tuz::rimo::DecodeState;
using tuz::rimo::RedirectState;

// A body from client_bodies.py (KIND, LINES).
inline std::string pythonBody(const std::string &kind, int lines = 200)
{
    return commandOutput(std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/tests/rimo/client/client_bodies.py " + kind +
                         " " + std::to_string(lines), true);
}

inline std::string okResponse(const std::string &body, const FieldList &fields = {}, int status = 200)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n";
    for (const auto &[name, value] : fields)
        out += name + ": " + value + "\r\n";
    return out + "\r\n" + body;
}

inline std::string chunked(const std::string &body, size_t size, const FieldList &fields = {})
{
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    for (const auto &[name, value] : fields)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    for (size_t at = 0; at < body.size(); at += size) {
        std::string piece = body.substr(at, size);
        char len[32];
        snprintf(len, sizeof len, "%zx\r\n", piece.size());
        out += len + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

enum class Outcome { Response, Redirected, Failed };

// A call's layers and its current request; the user events are the call's
// base events.
struct LayeredCall {
    RedirectState redirect{};
    DecodeState decode{};
    RequestPtr request;
    rimo1exchangeevents user{};
    std::vector<std::string> sent; // each hop's request head
    ResponsePtr response;
    std::string error; // "domain code kind: message <- cause message"
    int32_t code = 0;
    bool reusable = false;

    explicit LayeredCall(RequestPtr r, const rimoredirectconfig *rc = nullptr,
                         rimoredirectmode rm = RIMO_REDIRECT_DEFAULT, const rimodecompressconfig *dc = nullptr,
                         rimodecompressmode dm = RIMO_DECOMPRESS_DEFAULT)
        : request(std::move(r))
    {
        EXPECT_TRUE(tuz::rimo::redirectConfigure(redirect, rc, rm));
        EXPECT_TRUE(tuz::rimo::decodeConfigure(decode, dc, dm, request.get()));
    }
    ~LayeredCall()
    {
        tuz::rimo::redirectRelease(redirect);
        tuz::rimo::decodeReset(decode);
    }

    Outcome fail()
    {
        const xerror *e = tuzGetError();
        code = e ? tuzErrorCode(e) : 0;
        error = e ? std::string(tuzErrorDomain(e)) + " " + std::to_string(code) + " " +
                        std::to_string(tuzErrorKind(e)) + ": " + tuzErrorMessage(e)
                  : "<no error>";
        if (e && tuzErrorCause(e))
            error += std::string(" <- ") + tuzErrorMessage(tuzErrorCause(e));
        return Outcome::Failed;
    }

    // The hop's exchange over the current request, the layers around the
    // user events; its request head is kept in `sent`.
    rimo1exchange *exchange()
    {
        tuz::rimo::decodeReset(decode);
        rimo1exchangeevents events = user;
        if (decode.enabled)
            events = tuz::rimo::decodeWrap(decode, request.get(), events);
        events = tuz::rimo::redirectWrap(redirect, request.get(), events);
        PlanPtr plan(tuzHttp1RequestPrepare(request.get(), nullptr));
        if (!plan)
            return nullptr;
        std::string head = text(tuzHttp1RequestPlanHead(plan.get()));
        rimo1exchange *x = tuzHttp1ExchangeCreate(plan.get(), nullptr, &events);
        if (x) {
            (void)plan.release();
            sent.push_back(head);
        }
        return x;
    }

    // What the call makes of a finished exchange: its response (taken), or
    // its error when it failed.
    Outcome complete(rimoresponse *taken, const xerror *error)
    {
        ResponsePtr r(taken);
        if (!r || error) {
            if (tuz::rimo::redirectFailed(redirect))
                tuz::rimo::redirectReport(redirect);
            else if (tuz::rimo::decodeFailed(decode))
                tuz::rimo::decodeReport(decode);
            else
                tuzSetError(error);
            return fail();
        }
        if (rimorequest *next = tuz::rimo::redirectFollow(redirect)) {
            request.reset(next);
            return Outcome::Redirected;
        }
        if (!tuz::rimo::decodeFinish(decode, r.get())) {
            if (tuz::rimo::decodeFailed(decode))
                tuz::rimo::decodeReport(decode);
            return fail();
        }
        if (!user.Body)
            tuzHttpResponseClearStreamed(r.get());
        response = std::move(r);
        return Outcome::Response;
    }

    // One hop over `wire`, fed `step` bytes at a time.
    Outcome hop(const std::string &wire, size_t step = SIZE_MAX)
    {
        ExchangePtr x(exchange());
        if (!x)
            return fail();
        drainOutput(x.get());
        // The transport ends only when the response still wants bytes.
        rimo1feedstatus st = RIMO1_FEED_MORE;
        for (size_t at = 0; st == RIMO1_FEED_MORE;) {
            size_t n = std::min(step, wire.size() - at), used = 0;
            bool end = n == 0;
            st = tuzHttp1ExchangeFeed(x.get(), xbytesview{reinterpret_cast<const uint8 *>(wire.data()) + at, n},
                                      end, &used);
            at += used;
        }
        reusable = tuzHttp1ExchangeReusable(x.get());
        if (st != RIMO1_FEED_DONE)
            return complete(nullptr, tuzHttp1ExchangeError(x.get()));
        return complete(tuzHttp1ExchangeTakeResponse(x.get()), nullptr);
    }

    // Hops until a response or a failure, each answered by the recorded
    // response of its URL.
    Outcome run(const std::map<std::string, std::string> &byUrl, size_t step = SIZE_MAX)
    {
        for (;;) {
            auto it = byUrl.find(text(tuzHttpRequestUrlText(request.get())));
            if (it == byUrl.end()) {
                ADD_FAILURE() << "no response for " << text(tuzHttpRequestUrlText(request.get()));
                return Outcome::Failed;
            }
            Outcome o = hop(it->second, step);
            if (o != Outcome::Redirected)
                return o;
        }
    }
};

#endif
