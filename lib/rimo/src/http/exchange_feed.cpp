/* The response side of an exchange. Heads are gathered into a buffer bounded
 * by the head limit while a CR LF CR LF matcher, whose state survives between
 * feeds, looks for their end, so a head cut into single bytes is scanned and
 * parsed once. Informational heads are delivered and dropped; the final head
 * becomes the response and picks the body framing, refusing the framings
 * that let a peer desynchronise the connection. Body bytes go through the
 * HTTP/1 body reader; framing that crosses feeds waits in a small pending
 * buffer. */
#include <string.h>

#include <tuz/http_trailer.h>
#include <tuz/memory.h>

#include "http/exchange_internal.h"

using namespace tuz::rimo;

namespace {

constexpr size_t kPendingStep = 1024;
// Counts below 2^59 keep growFields from wrapping: its doubling stops at the first value not below
// `need`, which is then under 2^60.
constexpr size_t kMaxDescriptors = size_t(1) << 59;
constexpr size_t kInitialFields = 32;
constexpr size_t kBodyReserve = 64 << 10;

constexpr cstr kParse = "parse-http1-response";
constexpr cstr kFrame = "frame-http1-response";
constexpr cstr kCopy = "copy-http1-response";
constexpr cstr kReceiveHead = "receive-http1-response-head";
constexpr cstr kReceiveBody = "receive-http1-response-body";

bool argument()
{
    return raisePreset(XERR_ARGUMENT, kExchangeContract, 1, "invalid argument");
}

/* Grows a descriptor array to at least `need` slots. */
bool growFields(rimofield *&array, size_t &capacity, size_t need)
{
    // An empty array starts at 8 slots, and doubling goes on from the present capacity: with 32
    // slots and a need of 33 the result is 64.
    size_t n = capacity ? capacity : 8;
    while (n < need)
        n *= 2;
    if (n > SIZE_MAX / sizeof(rimofield))
        return false;
    auto *p = static_cast<rimofield *>(tuzRealloc(array, n * sizeof(rimofield)));
    if (!p)
        return false;
    // Pointer and capacity change together and only after success, so a failed growth leaves the
    // exchange with its old array, which Destroy frees.
    array = p;
    capacity = n;
    return true;
}

/* Scans for the end of the head, copying what was scanned into the head
 * buffer. Returns false on failure; `found` tells whether the end arrived. */
bool gatherHead(rimo1exchange *x, const uint8 *p, size_t n, size_t &used, bool &found)
{
    const size_t maxHead = x->config.Head.MaxHead;
    size_t room = maxHead - x->headSize;
    // Scanning stops at the space left under the limit, so the buffer never holds more than
    // MaxHead bytes however large the input is.
    size_t limit = n < room ? n : room;
    size_t i = 0;
    uint8 m = x->matched;
    found = false;
    while (i < limit) {
        // `m` counts the bytes of CR LF CR LF matched so far. At 0 only a CR matters, so memchr
        // skips the rest of the line in one call.
        if (m == 0) {
            auto *cr = static_cast<const uint8 *>(memchr(p + i, '\r', limit - i));
            if (!cr) {
                i = limit;
                break;
            }
            i = size_t(cr - p) + 1;
            m = 1;
            continue;
        }
        uint8 c = p[i++];
        // A CR where LF was expected may itself begin the terminator, so the state falls back to 1
        // and not to 0. For CR LF CR CR LF CR LF the states run 1, 2, 3, 1, 2, 3, 4.
        if (m == 1 || m == 3)
            m = c == '\n' ? m + 1 : (c == '\r' ? 1 : 0);
        else
            m = c == '\r' ? 3 : 0;
        if (m == 4) {
            found = true;
            break;
        }
    }
    // A finished match resets to 0, because another head may follow an informational one; a
    // partial match is kept for the next feed.
    x->matched = found ? 0 : m;
    // Bytes behind the terminator are not counted as used. They stay in the input for the next
    // head, the body or the upgraded protocol.
    used = i;
    if (x->headSize + i > x->headCapacity) {
        // Doubling, but at least what this feed needs: a head that arrives
        // whole is copied once.
        size_t need = x->headSize + i;
        // Comparing with half the limit avoids an overflow in the doubling. With a limit of 65536,
        // a capacity of 1000 and a need of 1200 this gives 2000; the first feed starts from 0 and
        // so gets exactly its need.
        size_t cap = x->headCapacity > maxHead / 2 ? maxHead : x->headCapacity * 2;
        cap = cap < need ? need : cap;
        if (cap > maxHead || cap < x->headSize + i)
            return exchangeFail(x, XERR_RANGE, RIMO1_EXCHANGE_ERROR_INPUT_LIMIT, "buffer-http1-input",
                                "HTTP/1 Exchange buffered input exceeds its limit");
        auto *grown = static_cast<uint8 *>(tuzRealloc(x->head, cap));
        if (!grown)
            return exchangeFail(x, XERR_MEMORY, RIMO1_EXCHANGE_ERROR_INPUT_LIMIT, "buffer-http1-input",
                                "HTTP/1 Exchange input buffer allocation failed");
        x->head = grown;
        x->headCapacity = cap;
    }
    // An end without input arrives with no bytes, and then both pointers may be null, which memcpy
    // does not allow.
    if (i)
        memcpy(x->head + x->headSize, p, i);
    x->headSize += i;
    // A head that ends exactly on the limit is accepted. A full buffer without the terminator can
    // never be completed, so it fails now and does not wait for more input.
    if (!found && x->headSize >= maxHead)
        return exchangeFail(x, XERR_RANGE, RIMO1_EXCHANGE_ERROR_INPUT_LIMIT, kReceiveHead,
                            "HTTP/1 response Header exceeds its limit");
    return true;
}

// Parses the gathered head into the reusable descriptor array. RIMO1_FIELDS means the array was
// too small: it is grown to the count the parser reported and the same bytes are parsed again. The
// views in `head` point into the head buffer.
bool parseHead(rimo1exchange *x, rimo1head &head)
{
    // Room for the usual heads from the start, so one parse is the rule.
    size_t first = x->config.Head.MaxFields < kInitialFields ? x->config.Head.MaxFields : kInitialFields;
    if (!x->fieldCapacity && first && !growFields(x->fields, x->fieldCapacity, first))
        return exchangeFail(x, XERR_MEMORY, RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD, kParse,
                            "HTTP/1 response field descriptor allocation failed");
    for (;;) {
        tuzHttp1HeadInit(&head, x->fields, x->fieldCapacity);
        rimo1status st = exchangeHeadParser()(xbytesview{x->head, x->headSize}, &head, &x->config.Head, nullptr);
        // The parser must end the head where the matcher did. A ready result with a different byte
        // count falls through to the next test and fails as an invalid Header.
        if (st == RIMO1_READY && head.Bytes == x->headSize)
            return true;
        if (st != RIMO1_FIELDS)
            return exchangeFailOver(x, XERR_PROTOCOL, false, RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD, kParse,
                                    "HTTP/1 response Header is invalid");
        if (head.FieldCount >= kMaxDescriptors)
            return exchangeFail(x, XERR_RANGE, RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD, kParse,
                                "HTTP/1 response field descriptor count overflowed");
        if (!growFields(x->fields, x->fieldCapacity, head.FieldCount))
            return exchangeFail(x, XERR_MEMORY, RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD, kParse,
                                "HTTP/1 response field descriptor allocation failed");
    }
}

/* Content-Length and Transfer-Encoding rules, and the Trailer declaration. */
bool checkFraming(rimo1exchange *x, const rimo1head &head, bool tunnel)
{
    // A successful answer to CONNECT has no body, so its framing fields carry no meaning and are
    // not judged.
    if (!tunnel) {
        uint32 f = head.Flags;
        // With both fields present, two recipients could disagree on where the body ends and read
        // the following bytes as different messages.
        if ((f & RIMO1_TRANSFER_ENCODING) && (f & RIMO1_CONTENT_LENGTH))
            return exchangeFail(x, XERR_PROTOCOL, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, kFrame,
                                "HTTP/1 response combines Transfer-Encoding and Content-Length");
        if ((f & RIMO1_TRANSFER_OTHER) && !x->config.AllowRawTransferCodings)
            return exchangeFail(x, XERR_UNSUPPORTED, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, kFrame,
                                "HTTP/1 response uses an unsupported Transfer-Encoding");
        // Responses with a 1xx status or 204 have no body, so a length or coding on them
        // contradicts the status.
        if ((f & (RIMO1_TRANSFER_ENCODING | RIMO1_CONTENT_LENGTH)) && (head.Status < 200 || head.Status == 204))
            return exchangeFail(x, XERR_PROTOCOL, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, kFrame,
                                "HTTP/1 response contains forbidden framing metadata");
    }
    // Only the validity of the Trailer declaration matters here; the count is an output the call
    // requires and is not used. This check covers tunnel answers too.
    size_t declared = 0;
    if (!tuzHttpTrailerCount(head.Fields, head.FieldCount, &declared))
        return exchangeFailOver(x, XERR_PROTOCOL, false, RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD,
                                "validate-http1-response-trailer",
                                "HTTP/1 response contains an invalid Trailer declaration");
    return true;
}

/* A response object of the head with all its fields; null after failing.
 * A body of `declared` bytes kept here is given room up front, up to
 * kBodyReserve bytes, so that a large Content-Length alone cannot make the
 * exchange allocate; beyond that it grows with what arrives, up to its
 * length, also when a Body callback appends it. */
rimoresponse *buildResponse(rimo1exchange *x, const rimo1head &head, size_t declared = 0)
{
    rimoresponse *r = tuzHttpResponseNew(head.Version, head.Status, head.Reason, &x->config.Headers);
    if (!r) {
        exchangeFailOver(x, XERR_MEMORY, true, RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD, kCopy,
                         "HTTP/1 response object allocation failed");
        return nullptr;
    }
    size_t bytes = 0;
    for (size_t i = 0; i < head.FieldCount; ++i)
        bytes += head.Fields[i].Name.Size + head.Fields[i].Value.Size;
    // Within the list's limits only: a head beyond them fails below, on the
    // field that crosses them, as it would without the reservation.
    const rimoheadersconfig &c = x->config.Headers;
    // With a Body callback nothing is reserved. Otherwise a declared length of 5,000 reserves
    // 5,000 bytes and one of 100,000 reserves 65,536.
    size_t reserve = x->events.Body ? 0 : declared < kBodyReserve ? declared : kBodyReserve;
    if (head.FieldCount <= c.MaxFields && bytes <= c.MaxBytes &&
        !responseReserve(r, head.FieldCount, bytes, reserve, declared)) {
        exchangeFailOver(x, XERR_MEMORY, true, RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD, kCopy,
                         "HTTP/1 response Header could not be stored");
        tuzHttpResponseDestroy(r);
        return nullptr;
    }
    for (size_t i = 0; i < head.FieldCount; ++i) {
        if (!tuzHttpResponseAddHeader(r, head.Fields[i].Name, head.Fields[i].Value)) {
            exchangeFailOver(x, XERR_MEMORY, true, RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD, kCopy,
                             "HTTP/1 response Header could not be stored");
            // The half-filled response belongs to this function until it is returned, so each
            // failure path has to destroy it.
            tuzHttpResponseDestroy(r);
            return nullptr;
        }
    }
    return r;
}

/* Runs a callback with the caller's error set aside; on false the exchange
 * fails with the callback's error as cause. */
template <class Call>
bool deliver(rimo1exchange *x, int32_t code, cstr operation, cstr message, Call call)
{
    bool ok;
    xerror *cause = nullptr;
    {
        // The inner block ends the aside before exchangeFail raises the new error, so the two do
        // not mix. takeRaised has to run while the aside still exists.
        ErrorAside aside;
        ok = call();
        if (!ok)
            cause = aside.takeRaised();
    }
    if (ok)
        return true;
    // The kind is XERR_CANCELLED whatever the callback raised; its own error survives only as the
    // cause. A callback that returns false without raising leaves the cause null.
    exchangeFail(x, XERR_CANCELLED, code, operation, message, cause);
    tuzErrorFree(cause);
    return false;
}

bool informational(rimo1exchange *x, const rimo1head &head)
{
    // The test comes before the increment: with a limit of 16 the seventeenth informational head
    // fails, and with 0 the first one does.
    if (x->informational >= x->config.MaxInformational)
        return exchangeFail(x, XERR_RANGE, RIMO1_EXCHANGE_ERROR_INFORMATIONAL_LIMIT, "receive-http1-informational",
                            "HTTP/1 informational response count exceeds its limit");
    ++x->informational;
    // Only status 100 lets a waiting request body go out, and it does so even when no
    // Informational callback is installed.
    if (head.Status == 100)
        x->continueAllowed = true;
    if (!x->events.Informational)
        return true;
    rimoresponse *r = buildResponse(x, head);
    if (!r)
        return false;
    bool ok = deliver(x, RIMO1_EXCHANGE_ERROR_HEADER_CALLBACK, "deliver-http1-informational",
                      "HTTP/1 informational response callback stopped the exchange",
                      [&] { return x->events.Informational(r, x->events.Data); });
    // The response lives only for the length of the callback, so the callback must not keep the
    // pointer.
    tuzHttpResponseDestroy(r);
    return ok;
}

// Turns the last head into the exchange's response. The body plan comes first because it can
// refuse the head and gives the length to reserve for. The Headers callback runs after the URL and
// flags are set but before any body byte is read.
bool finalHead(rimo1exchange *x, const rimo1head &head)
{
    xstrview method = tuzHttp1RequestPlanMethod(x->plan);
    if (!tuzHttp1ResponseBodyPlan(&head, method, &x->bodyPlan))
        return exchangeFailOver(x, XERR_PROTOCOL, false, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, kFrame,
                                "HTTP/1 response body framing is invalid");
    uint64 declared = x->bodyPlan.Mode == RIMO1_BODY_FIXED ? x->bodyPlan.Length : 0;
    // Capping at MaxBody comes before the cast to size_t. With a limit of 64 MiB a declared 100
    // MiB is passed on as 64 MiB, of which buildResponse reserves at most 64 KiB up front.
    declared = declared < x->config.Body.MaxBody ? declared : x->config.Body.MaxBody;
    rimoresponse *r = buildResponse(x, head, size_t(declared));
    if (!r)
        return false;
    // Stored at once, so the failures below need no cleanup of their own: Destroy frees the
    // response.
    x->response = r;
    if (!tuzHttpResponseSetUrl(r, tuzHttp1RequestPlanUrl(x->plan)))
        return exchangeFailOver(x, XERR_MEMORY, true, RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD, kCopy,
                                "HTTP/1 response URL could not be stored");
    if (x->events.Body)
        tuzHttpResponseAddFlags(r, RIMO_RESPONSE_STREAMED);
    x->headFlags = head.Flags;
    // A final response before the request is complete ends the sending. requestComplete is not set
    // by this, so output that stops here does not count as a finished request.
    if (!x->requestComplete)
        exchangeStopOutput(x);
    if (x->events.Headers &&
        !deliver(x, RIMO1_EXCHANGE_ERROR_HEADER_CALLBACK, "deliver-http1-response-head",
                 "HTTP/1 response Header callback stopped the exchange",
                 [&] { return x->events.Headers(r, x->events.Data); }))
        return false;
    // A tunnel has no HTTP body, so the response is complete with its head. Input behind the head
    // is left unaccepted for the caller.
    if (x->bodyPlan.Mode == RIMO1_BODY_TUNNEL) {
        tuzHttpResponseAddFlags(r, RIMO_RESPONSE_UPGRADED);
        x->complete = x->upgraded = true;
        x->inPhase = InPhase::Upgraded;
        return true;
    }
    if (!tuzHttp1BodyInit(&x->body, &x->bodyPlan, x->trailers, x->trailerCapacity, &x->config.Body))
        return exchangeFailOver(x, XERR_PROTOCOL, true, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING,
                                "init-http1-response-body", "HTTP/1 response Body Reader could not be initialized");
    x->inPhase = InPhase::Body;
    return true;
}

/* One head step: gathers bytes and, at the end of a head, handles it.
 * `bodyNow` asks the caller to run the first body step in the same pass. */
bool headStep(rimo1exchange *x, const uint8 *p, size_t n, size_t &used, bool &bodyNow)
{
    bool found;
    // Both a failure and an unfinished head end up here; the phase tells them apart, so a head
    // that merely needs more input returns true.
    if (!gatherHead(x, p, n, used, found) || !found)
        return x->inPhase != InPhase::Error;
    rimo1head head;
    if (!parseHead(x, head))
        return false;
    bool tunnel = head.Status >= 200 && head.Status <= 299 &&
                  tuzHttpMethodParse(tuzHttp1RequestPlanMethod(x->plan)) == RIMO_METHOD_CONNECT;
    if (!checkFraming(x, head, tunnel))
        return false;
    // Empties the buffer for a following head but keeps its memory. The views in `head` remain
    // usable below because nothing writes to the buffer before the next gatherHead.
    x->headSize = 0;
    // 101 is below 200 but ends HTTP on the connection, so it is handled as a final head and not
    // as an informational one.
    if (head.Status < 200 && head.Status != 101)
        return informational(x, head);
    if (!finalHead(x, head))
        return false;
    bodyNow = x->inPhase == InPhase::Body;
    return true;
}

/* Moves up to kPendingStep input bytes behind the pending framing bytes. */
bool takePending(rimo1exchange *x, const uint8 *p, size_t n, size_t &moved)
{
    const rimo1bodylimits &b = x->config.Body;
    // The larger of the two framing limits bounds the buffer: a MaxChunkLine of 100 and a
    // MaxTrailer of 80 give 102.
    size_t limit = b.MaxChunkLine + 2 > b.MaxTrailer ? b.MaxChunkLine + 2 : b.MaxTrailer;
    if (x->pendingSize >= limit)
        return exchangeFail(x, XERR_RANGE, RIMO1_EXCHANGE_ERROR_INPUT_LIMIT, "buffer-http1-response-body",
                            "HTTP/1 partial body framing exceeds its limit");
    size_t take = n < kPendingStep ? n : kPendingStep;
    // The step is cut to the space left: with 1000 bytes pending, a limit of 1500 and 5000 bytes
    // of input, 1024 becomes 500.
    take = take < limit - x->pendingSize ? take : limit - x->pendingSize;
    if (x->pendingSize + take > x->pendingCapacity) {
        // Capacity starts at 1024 and doubles, so the 1500 bytes of that case get 2048. Doubling
        // may pass the limit, but the number of bytes held does not.
        size_t cap = x->pendingCapacity ? x->pendingCapacity : kPendingStep;
        while (cap < x->pendingSize + take)
            cap *= 2;
        auto *grown = static_cast<uint8 *>(tuzRealloc(x->pending, cap));
        if (!grown)
            return exchangeFail(x, XERR_MEMORY, RIMO1_EXCHANGE_ERROR_INPUT_LIMIT, "buffer-http1-response-body",
                                "HTTP/1 Exchange input buffer allocation failed");
        x->pending = grown;
        x->pendingCapacity = cap;
    }
    memcpy(x->pending + x->pendingSize, p, take);
    x->pendingSize += take;
    moved = take;
    return true;
}

// Wire bytes are counted before delivery and streamed bytes after the callback has accepted them,
// so a piece the callback refuses appears only in the first count. `data` points into the input or
// the pending buffer and is valid for the callback only.
bool bodyData(rimo1exchange *x, xbytesview data)
{
    rimoresponse *r = x->response;
    if (!tuzHttpResponseAddWireBytes(r, data.Size))
        return exchangeFail(x, XERR_RANGE, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, "count-http1-response-body",
                            "HTTP/1 response body byte count overflowed");
    if (!x->events.Body) {
        if (!tuzHttpResponseAppendBody(r, data))
            return exchangeFailOver(x, XERR_MEMORY, true, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING,
                                    "buffer-http1-response-body", "HTTP/1 response body could not be buffered");
        return true;
    }
    if (!deliver(x, RIMO1_EXCHANGE_ERROR_BODY_CALLBACK, "deliver-http1-response-body",
                 "HTTP/1 response body callback stopped the exchange",
                 [&] { return x->events.Body(r, data, x->events.Data); }))
        return false;
    if (!tuzHttpResponseAddStreamedBytes(r, data.Size))
        return exchangeFail(x, XERR_RANGE, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, "count-http1-response-body",
                            "HTTP/1 streamed response body byte count overflowed");
    return true;
}

bool bodyTrailersDone(rimo1exchange *x)
{
    const rimofield *t = x->body.Trailers;
    size_t count = x->body.TrailerCount;
    // The whole section is validated before the first trailer is stored. A body without trailers
    // has a count of 0 and passes straight through the loop.
    if (!tuzHttpTrailerSectionValid(t, count))
        return exchangeFailOver(x, XERR_PROTOCOL, false, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING,
                                "validate-http1-response-trailers",
                                "HTTP/1 response contains an invalid trailer section");
    for (size_t i = 0; i < count; ++i)
        if (!tuzHttpResponseAddTrailer(x->response, t[i].Name, t[i].Value, &x->config.Trailers))
            return exchangeFailOver(x, XERR_MEMORY, true, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, "copy-http1-trailers",
                                    "HTTP/1 response trailer could not be stored");
    // Set last, so a trailer that cannot be stored leaves the response incomplete.
    x->complete = true;
    x->inPhase = InPhase::Done;
    return true;
}

// Go runs the feed loop again, More means the reader needs bytes that have not arrived, and Stop
// means the exchange has failed and its error is recorded.
enum class Step { Go, More, Stop };

/* What one reader result means; the bytes it points into are still intact. */
Step bodyOutcome(rimo1exchange *x, rimo1bodystatus st, xbytesview data, const rimo1errorinfo &info, bool endHere,
                 bool fromPending)
{
    switch (st) {
    case RIMO1_BODY_DATA:
        return bodyData(x, data) ? Step::Go : Step::Stop;
    case RIMO1_BODY_FIELDS:
        if (x->body.TrailerCount >= kMaxDescriptors) {
            exchangeFail(x, XERR_RANGE, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, "parse-http1-trailers",
                         "HTTP/1 trailer descriptor count overflowed");
            return Step::Stop;
        }
        if (!growFields(x->trailers, x->trailerCapacity, x->body.TrailerCount)) {
            exchangeFail(x, XERR_MEMORY, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, "parse-http1-trailers",
                         "HTTP/1 trailer descriptor allocation failed");
            return Step::Stop;
        }
        // Growing may move the array, so the reader must be given the new address and capacity
        // before it is called again.
        if (!tuzHttp1BodyTrailers(&x->body, x->trailers, x->trailerCapacity)) {
            exchangeFailOver(x, XERR_PROTOCOL, false, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, "parse-http1-trailers",
                             "HTTP/1 trailer storage could not be rebound");
            return Step::Stop;
        }
        return Step::Go;
    case RIMO1_BODY_DONE:
        return bodyTrailersDone(x) ? Step::Go : Step::Stop;
    case RIMO1_BODY_ERROR:
        // The transport ending early is its own fault, not bad framing.
        if (endHere && info.Code == RIMO1_ERROR_BODY_INCOMPLETE) {
            // The reader's own error is dropped because exchangeFail reports the early end without
            // a cause.
            tuzClearError();
            exchangeFail(x, XERR_PROTOCOL, RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF, kReceiveBody,
                         fromPending ? "HTTP/1 response ended before its body framing completed"
                                     : "HTTP/1 response ended before its body completed");
            return Step::Stop;
        }
        exchangeFailOver(x, XERR_PROTOCOL, false, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, "parse-http1-response-body",
                         "HTTP/1 response body framing is invalid");
        return Step::Stop;
    default:
        return Step::More;
    }
}

/* One body step over the pending bytes, or else the input; `used` counts
 * input bytes taken (read or moved to the pending buffer). */
Step bodyStep(rimo1exchange *x, const uint8 *p, size_t n, bool end, size_t &used)
{
    used = 0;
    // Pending bytes arrived before the present input, so they are read first, and the input is not
    // touched in that step.
    bool fromPending = x->pendingSize != 0;
    xbytesview src = fromPending ? xbytesview{x->pending, x->pendingSize} : xbytesview{p, n};
    // The reader may hear of the end only when `src` holds the last bytes. With pending bytes and
    // input still behind them, it would report a cut body too early.
    bool endHere = end && (fromPending ? n == 0 : true);
    size_t consumed = 0;
    xbytesview data{nullptr, 0};
    rimo1errorinfo info{};
    rimo1bodystatus st = tuzHttp1BodyRead(&x->body, src, endHere, &consumed, &data, &info);
    Step step = bodyOutcome(x, st, data, info, endHere, fromPending);
    if (fromPending) {
        // The rest moves to the front only after bodyOutcome has run, because `data` may point
        // into this buffer and the move overwrites it.
        memmove(x->pending, x->pending + consumed, x->pendingSize - consumed);
        x->pendingSize -= consumed;
    } else {
        used = consumed;
    }
    if (step != Step::More)
        return step;
    // The reader took framing bytes but produced nothing, so another read may succeed without new
    // input.
    if (consumed)
        return Step::Go;
    if (!n) {
        if (end) {
            exchangeFail(x, XERR_PROTOCOL, RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF, kReceiveBody,
                         x->pendingSize ? "HTTP/1 response ended before its body framing completed"
                                        : "HTTP/1 response ended before its body completed");
            return Step::Stop;
        }
        return Step::More;
    }
    size_t moved = 0;
    // The reader could not use a partial piece of framing, so input is moved behind the pending
    // bytes to make it contiguous. If it takes nothing from "1a", both bytes wait here; when CR LF
    // comes in the next feed, it is appended and the whole line is read at once.
    if (!takePending(x, p, n, moved))
        return Step::Stop;
    used = moved;
    return Step::Go;
}

}  // namespace

// Runs head and body steps until the input is used up, the response ends, the exchange is paused
// or it fails. `pAccepted` tells how much input was taken; when more is to be fed, the caller must
// offer the rest again.
extern "C" rimo1feedstatus tuzHttp1ExchangeFeed(rimo1exchange *pExchange, xbytesview Input, bool bEnd,
                                                size_t *pAccepted)
{
    // Checked before the other arguments because it is written to first; from then on an early
    // error return reports 0 accepted bytes.
    if (!recordValid(pAccepted, sizeof *pAccepted)) {
        argument();
        return RIMO1_FEED_ERROR;
    }
    *pAccepted = 0;
    rimo1exchange *x = pExchange;
    if (!x || !extentValid(Input.Data, Input.Size)) {
        argument();
        return RIMO1_FEED_ERROR;
    }
    if (x->failure.error) {
        exchangeRaiseAgain(x);
        return RIMO1_FEED_ERROR;
    }
    if (x->inPhase == InPhase::Done || x->inPhase == InPhase::Upgraded) {
        // Feeding a finished exchange is recorded as a terminal error. The phase becomes Error, so
        // the response can no longer be taken; take it before feeding again.
        exchangeFail(x, XERR_STATE, RIMO1_EXCHANGE_ERROR_STATE, "feed-http1-response",
                     "HTTP/1 Exchange response is already complete");
        return RIMO1_FEED_ERROR;
    }
    // The end is remembered, so a caller who paused after reporting it need not report it again.
    x->endSeen = x->endSeen || bEnd;
    const bool end = x->endSeen;
    const uint8 *p = Input.Data;
    size_t n = Input.Size, accepted = 0;
    bool bodyNow = false;
    for (;;) {
        // A pause takes effect between steps, except that the first body step after a final head
        // still runs. A body that ends at its first read is therefore completed even if the
        // Headers callback paused the exchange.
        if (x->paused && !bodyNow)
            break;
        if (x->inPhase == InPhase::Head) {
            // An end without input still goes through headStep, so that the checks below report
            // the missing head.
            if (!n && !end)
                break;
            size_t used = 0;
            uint32 before = x->informational;
            bool ok = headStep(x, p, n, used, bodyNow);
            // Progress is recorded before the result is looked at, so the accepted count is right
            // for a failing step as well.
            p += used, n -= used, accepted += used;
            if (!ok)
                break;
            if (x->inPhase != InPhase::Head)
                continue;
            if (!n && end) {
                // A changed count means this step completed an informational head, so the
                // connection closed between two responses and not inside a head.
                if (x->informational != before)
                    exchangeFail(x, XERR_PROTOCOL, RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF, kReceiveHead,
                                 "HTTP/1 connection ended after an informational response");
                else
                    exchangeFail(x, XERR_PROTOCOL, RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF, kReceiveHead,
                                 "HTTP/1 response ended before a complete Header");
                break;
            }
            if (!n)
                break;
            continue;
        }
        if (x->inPhase != InPhase::Body)
            break;
        bodyNow = false;
        size_t used = 0;
        Step s = bodyStep(x, p, n, end, used);
        p += used, n -= used, accepted += used;
        if (s != Step::Go)
            break;
    }
    *pAccepted = accepted;
    // Failure is tested first and the pause last, so an exchange that finishes while paused is
    // reported as done or upgraded and not as paused.
    if (x->failure.error) {
        exchangeRaiseAgain(x);
        return RIMO1_FEED_ERROR;
    }
    if (x->inPhase == InPhase::Upgraded)
        return RIMO1_FEED_UPGRADED;
    if (x->inPhase == InPhase::Done)
        return RIMO1_FEED_DONE;
    if (x->paused)
        return RIMO1_FEED_PAUSED;
    return RIMO1_FEED_MORE;
}
