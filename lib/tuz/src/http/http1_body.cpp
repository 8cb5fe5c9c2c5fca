/* HTTP/1 bodies: the framing plans of requests and responses (RFC 9112 §6.3),
 * the byte-driven reader that hands out body pieces as views into its input
 * and walks chunk framing one byte at a time (no buffering, so it resumes at
 * any cut), the chunk-line machine it shares with the chunk-line writer, and
 * the trailer-section rule behind the reader and tuzHttp1TrailersParse. */
#include "core/ascii.h"
#include "http/http1_internal.h"

#include <cassert>

namespace tuz::http1 {

using namespace tuz::http;

constexpr rimo1bodylimits kBodyLimits{UINT64_MAX, 8192, 16384, 8192, 100};

namespace {

constexpr Fault kChunkSize{RIMO1_ERROR_CHUNK_SIZE, XERR_PROTOCOL, "chunk size line is invalid", 0, 0};
constexpr Fault kChunkOverflow{RIMO1_ERROR_CHUNK_SIZE, XERR_RANGE, "chunk size overflows uint64", 0, 0};
constexpr Fault kChunkExtension{RIMO1_ERROR_CHUNK_EXTENSION, XERR_PROTOCOL, "chunk extension is invalid", 0, 0};
constexpr Fault kChunkLineLong{RIMO1_ERROR_CHUNK_LINE_TOO_LARGE, XERR_RANGE, "chunk line exceeds its limit", 0, 0};
constexpr Fault kChunkLineLf{RIMO1_ERROR_CHUNK_TERMINATOR, XERR_PROTOCOL, "chunk line CR is not followed by LF", 0, 0};

using tuz::core::hexValue;

}  // namespace

const Fault *chunkLineStep(uint32_t &state, uint64_t &size, size_t &lineBytes, size_t maxLine, uint8_t c)
{
    if (state == RIMO1_BODY_STATE_LINE_LF) {
        if (c != '\n')
            return &kChunkLineLf;
        state = size ? RIMO1_BODY_STATE_CHUNK_DATA : RIMO1_BODY_STATE_TRAILERS;
        return nullptr;
    }
    if (c != '\r' && c != '\n') {
        if (lineBytes >= maxLine)
            return &kChunkLineLong;
        ++lineBytes;
    }
    bool blank = is(c, kBlank), tchar = is(c, kTchar);
    uint32_t next = 0; // 0: refused
    switch (state) {
    case RIMO1_BODY_STATE_SIZE_FIRST:
        if (!is(c, kHex))
            return &kChunkSize;
        size = hexValue(c);
        state = RIMO1_BODY_STATE_SIZE;
        return nullptr;
    case RIMO1_BODY_STATE_SIZE:
        if (is(c, kHex)) {
            if (size >> 60)
                return &kChunkOverflow;
            size = size << 4 | hexValue(c);
            return nullptr;
        }
        if (c == ';')
            next = RIMO1_BODY_STATE_EXT_START;
        else if (c == '\r')
            next = RIMO1_BODY_STATE_LINE_LF;
        else
            return &kChunkSize;
        break;
    case RIMO1_BODY_STATE_EXT_START:
        if (blank)
            next = state;
        else if (tchar)
            next = RIMO1_BODY_STATE_EXT_NAME;
        break;
    case RIMO1_BODY_STATE_EXT_NAME:
    case RIMO1_BODY_STATE_EXT_TOKEN:
        if (tchar)
            next = state;
        else if (blank)
            next = state == RIMO1_BODY_STATE_EXT_NAME ? RIMO1_BODY_STATE_EXT_NAME_END : RIMO1_BODY_STATE_EXT_VALUE_END;
        else if (c == '=' && state == RIMO1_BODY_STATE_EXT_NAME)
            next = RIMO1_BODY_STATE_EXT_VALUE_START;
        else if (c == ';')
            next = RIMO1_BODY_STATE_EXT_START;
        else if (c == '\r')
            next = RIMO1_BODY_STATE_LINE_LF;
        break;
    case RIMO1_BODY_STATE_EXT_NAME_END:
        if (blank)
            next = state;
        else if (c == '=')
            next = RIMO1_BODY_STATE_EXT_VALUE_START;
        else if (c == ';')
            next = RIMO1_BODY_STATE_EXT_START;
        break;
    case RIMO1_BODY_STATE_EXT_VALUE_START:
        if (blank)
            next = state;
        else if (c == '"')
            next = RIMO1_BODY_STATE_EXT_QUOTED;
        else if (tchar)
            next = RIMO1_BODY_STATE_EXT_TOKEN;
        break;
    case RIMO1_BODY_STATE_EXT_QUOTED:
        if (c == '"')
            next = RIMO1_BODY_STATE_EXT_QUOTED_END;
        else if (c == '\\')
            next = RIMO1_BODY_STATE_EXT_ESCAPE;
        else if (is(c, kQdtext))
            next = state;
        break;
    case RIMO1_BODY_STATE_EXT_ESCAPE:
        if (is(c, kFieldByte))
            next = RIMO1_BODY_STATE_EXT_QUOTED;
        break;
    case RIMO1_BODY_STATE_EXT_QUOTED_END:
        if (blank)
            next = RIMO1_BODY_STATE_EXT_VALUE_END;
        else if (c == ';')
            next = RIMO1_BODY_STATE_EXT_START;
        else if (c == '\r')
            next = RIMO1_BODY_STATE_LINE_LF;
        break;
    case RIMO1_BODY_STATE_EXT_VALUE_END:
        if (blank)
            next = state;
        else if (c == ';')
            next = RIMO1_BODY_STATE_EXT_START;
        break;
    default:
        assert(!"not a chunk-line state");
        return &kChunkSize;
    }
    if (!next)
        return &kChunkExtension;
    state = next;
    return nullptr;
}

Section trailerSection(const uint8_t *s, size_t n, rimofield *fields, size_t capacity, const rimo1bodylimits &limits,
                       uint64_t base)
{
    Section out{};
    auto fail = [&](rimo1error code, xerrkind kind, cstr message, size_t at, size_t line) {
        out.status = RIMO1_ERROR;
        out.fault = Fault{code, kind, message, saturatingAdd(at, base), line};
        return out;
    };
    cstr tooLarge = "trailer section exceeds its limit";
    size_t lineStart = 0, line = 1, count = 0;
    for (;;) {
        size_t full = saturatingAdd(lineStart, limits.MaxTrailerLine);
        size_t stop = n < limits.MaxTrailer ? n : limits.MaxTrailer;
        size_t q = lineEndFind(s, lineStart, stop < full ? stop : full);
        if (q == n || (s[q] == '\r' && q + 1 == n)) {
            if (n < limits.MaxTrailer) {
                out.status = RIMO1_MORE;
                return out;
            }
            return fail(RIMO1_ERROR_TRAILER_TOO_LARGE, XERR_RANGE, tooLarge, 0, 0);
        }
        if (q >= limits.MaxTrailer)
            return fail(RIMO1_ERROR_TRAILER_TOO_LARGE, XERR_RANGE, tooLarge, q, line);
        if (s[q] == '\n')
            return fail(RIMO1_ERROR_LINE_END, XERR_PROTOCOL, "trailer line contains a bare LF", q, line);
        if (s[q] != '\r')
            return fail(RIMO1_ERROR_TRAILER_LINE_TOO_LARGE, XERR_RANGE, "trailer field line exceeds its limit",
                        lineStart, line);
        if (s[q + 1] != '\n')
            return fail(RIMO1_ERROR_LINE_END, XERR_PROTOCOL, "trailer CR is not followed by LF", q, line);
        if (q == lineStart) {
            if (q + 2 > limits.MaxTrailer)
                return fail(RIMO1_ERROR_TRAILER_TOO_LARGE, XERR_RANGE, tooLarge, q + 1, line);
            out.bytes = q + 2;
            break;
        }
        rimofield f;
        xstrview text{reinterpret_cast<const char *>(s) + lineStart, q - lineStart};
        switch (fieldLineScan(text, f)) {
        case LineScan::Name:
            return fail(RIMO1_ERROR_FIELD_NAME, XERR_PROTOCOL, "trailer field name, colon or obs-fold is invalid",
                        lineStart, line);
        case LineScan::Value:
            return fail(RIMO1_ERROR_FIELD_VALUE, XERR_PROTOCOL, "trailer field value is invalid", lineStart, line);
        case LineScan::Ok:
            break;
        }
        if (++count > limits.MaxTrailers)
            return fail(RIMO1_ERROR_TOO_MANY_TRAILERS, XERR_RANGE, "trailer field count exceeds its limit", lineStart,
                        line);
        lineStart = q + 2;
        ++line;
    }
    out.count = count;
    if (count > capacity) {
        out.status = RIMO1_FIELDS;
        return out;
    }
    for (size_t i = 0, at = 0; i < count; ++i) {
        auto *cr = static_cast<const uint8_t *>(memchr(s + at, '\r', out.bytes - at));
        rimofield f{};
        fieldLineScan(xstrview{reinterpret_cast<const char *>(s) + at, size_t(cr - s) - at}, f);
        store(reinterpret_cast<char *>(fields) + i * sizeof(rimofield), f);
        at = size_t(cr - s) + 2;
    }
    out.status = RIMO1_READY;
    return out;
}

namespace {

constexpr Fault kDataCr{RIMO1_ERROR_CHUNK_TERMINATOR, XERR_PROTOCOL, "chunk data is not followed by CRLF", 0, 0};
constexpr Fault kDataLf{RIMO1_ERROR_CHUNK_TERMINATOR, XERR_PROTOCOL, "chunk data CR is not followed by LF", 0, 0};
constexpr Fault kChunkedLarge{RIMO1_ERROR_BODY_TOO_LARGE, XERR_RANGE, "chunked body exceeds its limit", 0, 0};
constexpr Fault kReaderBad{RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, "Body Reader, input or output is invalid", 0, 0};
constexpr Fault kEndBeforeLast{RIMO1_ERROR_BODY_INCOMPLETE, XERR_PROTOCOL, "chunked body ended before the last chunk",
                               0, 0};
constexpr Fault kEndBeforeTrailers{RIMO1_ERROR_BODY_INCOMPLETE, XERR_PROTOCOL, "chunked body ended before trailers", 0,
                                   0};

/* The chunked states, over local copies of the fields the walk changes
 * byte by byte, written back once. */
rimo1bodystatus chunkedRead(rimo1body &b, const uint8_t *s, size_t n, bool end, size_t &consumed, size_t &piece,
                            Fault &fault)
{
    uint32_t state = b.State;
    uint64_t wire = b.WireBytes, size = b.ChunkSize;
    size_t line = b.ChunkLineBytes, i = 0;
    const size_t maxLine = b.Limits.MaxChunkLine;
    const uint64_t maxBody = b.Limits.MaxBody;
    // Checked once for the whole chunk, before any of its data.
    auto chunkFits = [&] { return b.Received <= maxBody && size <= maxBody - b.Received; };
    const Fault *failure = nullptr;
    size_t missing = 0;
    rimo1bodystatus r = RIMO1_BODY_ERROR;
    for (;;) {
        if (state == RIMO1_BODY_STATE_TRAILERS) {
            Section sec = trailerSection(s + i, n - i, b.Trailers, b.TrailerCapacity, b.Limits, wire);
            consumed = i;
            if (sec.status == RIMO1_READY) {
                b.TrailerCount = sec.count;
                wire += sec.bytes;
                state = RIMO1_BODY_STATE_DONE;
                consumed = i + sec.bytes;
                r = RIMO1_BODY_DONE;
            } else if (sec.status == RIMO1_FIELDS) {
                b.TrailerCount = sec.count;
                r = RIMO1_BODY_FIELDS;
            } else if (sec.status == RIMO1_MORE && !end) {
                r = RIMO1_BODY_MORE;
            } else if (sec.status == RIMO1_MORE) {
                failure = &kEndBeforeTrailers;
                missing = n - i;
            } else {
                fault = sec.fault;
                state = RIMO1_BODY_STATE_FAILED;
            }
            break;
        }
        if (i == n) {
            consumed = n;
            if (end)
                failure = &kEndBeforeLast;
            else
                r = RIMO1_BODY_MORE;
            break;
        }
        uint8_t c = s[i];
        if (state == RIMO1_BODY_STATE_CHUNK_DATA) {
            size_t take = n - i < b.Remaining ? n - i : size_t(b.Remaining);
            b.Remaining -= take;
            if (!b.Remaining)
                state = RIMO1_BODY_STATE_DATA_CR;
            piece = take;
            consumed = i + take;
            b.Received += take;
            wire += take;
            r = RIMO1_BODY_DATA;
            break;
        }
        // The common framing without the machine, with the same outcome: size
        // digits within the line limit, and the CR LF ending a size line or
        // chunk data.
        bool crlf = c == '\r' && i + 1 < n && s[i + 1] == '\n';
        if ((state == RIMO1_BODY_STATE_SIZE_FIRST || state == RIMO1_BODY_STATE_SIZE) && is(c, kHex) &&
            line < maxLine && !(size >> 60)) {
            size = size << 4 | hexValue(c);
            ++line;
            state = RIMO1_BODY_STATE_SIZE;
            ++wire;
            ++i;
            continue;
        }
        if (crlf && ((state == RIMO1_BODY_STATE_SIZE && size && chunkFits()) || state == RIMO1_BODY_STATE_DATA_CR)) {
            if (state == RIMO1_BODY_STATE_SIZE) {
                b.Remaining = size;
                state = RIMO1_BODY_STATE_CHUNK_DATA;
            } else {
                size = 0;
                line = 0;
                state = RIMO1_BODY_STATE_SIZE_FIRST;
            }
            wire += 2;
            i += 2;
            continue;
        }
        switch (state) {
        case RIMO1_BODY_STATE_DATA_CR:
            if (c != '\r')
                failure = &kDataCr;
            state = RIMO1_BODY_STATE_DATA_LF;
            break;
        case RIMO1_BODY_STATE_DATA_LF:
            if (c != '\n')
                failure = &kDataLf;
            size = 0;
            line = 0;
            state = RIMO1_BODY_STATE_SIZE_FIRST;
            break;
        default:
            if (state < RIMO1_BODY_STATE_SIZE_FIRST || state > RIMO1_BODY_STATE_LINE_LF)
                failure = &kReaderBad;
            else if (!(failure = chunkLineStep(state, size, line, maxLine, c)) &&
                     state == RIMO1_BODY_STATE_CHUNK_DATA) {
                if (chunkFits())
                    b.Remaining = size;
                else
                    failure = &kChunkedLarge;
            }
            break;
        }
        if (failure) {
            consumed = i;
            break;
        }
        ++wire;
        ++i;
    }
    if (failure) {
        fault = *failure;
        fault.offset = saturatingAdd(missing, wire);
        state = RIMO1_BODY_STATE_FAILED;
    }
    b.State = state;
    b.WireBytes = wire;
    b.ChunkSize = size;
    b.ChunkLineBytes = line;
    return r;
}

}  // namespace

rimo1bodystatus bodyRead(rimo1body &b, const uint8_t *s, size_t n, bool end, size_t &consumed, size_t &piece,
                         Fault &fault)
{
    // Offsets count from the first body byte: WireBytes before the offending
    // byte, or `missing` bytes further for the end of the input.
    auto fail = [&](const Fault &f, size_t at, size_t missing = 0) {
        fault = f;
        fault.offset = saturatingAdd(missing, b.WireBytes);
        consumed = at;
        b.State = RIMO1_BODY_STATE_FAILED;
        return RIMO1_BODY_ERROR;
    };
    auto deliver = [&](size_t at, size_t size) {
        piece = size;
        consumed = at + size;
        b.Received += size;
        b.WireBytes += size;
        return RIMO1_BODY_DATA;
    };
    switch (b.State) {
    case RIMO1_BODY_STATE_DONE:
        return RIMO1_BODY_DONE;
    case RIMO1_BODY_STATE_FIXED:
        if (!n) {
            if (end)
                return fail(Fault{RIMO1_ERROR_BODY_INCOMPLETE, XERR_PROTOCOL, "fixed body ended before Content-Length",
                                  0, 0},
                            0);
            return RIMO1_BODY_MORE;
        }
        n = n < b.Remaining ? n : size_t(b.Remaining);
        b.Remaining -= n;
        if (!b.Remaining)
            b.State = RIMO1_BODY_STATE_DONE;
        return deliver(0, n);
    case RIMO1_BODY_STATE_CLOSE:
        if (!n) {
            if (!end)
                return RIMO1_BODY_MORE;
            b.State = RIMO1_BODY_STATE_DONE;
            return RIMO1_BODY_DONE;
        }
        if (b.Received > b.Limits.MaxBody || n > b.Limits.MaxBody - b.Received)
            return fail(Fault{RIMO1_ERROR_BODY_TOO_LARGE, XERR_RANGE, "close-delimited body exceeds its limit", 0, 0},
                        0);
        return deliver(0, n);
    default:
        break;
    }
    return chunkedRead(b, s, n, end, consumed, piece, fault);
}

namespace {

/* The limits a reader or trailer parse runs with: the defaults for NULL. */
bool bodyLimitsLoad(const rimo1bodylimits *pLimits, rimo1bodylimits &limits)
{
    if (!pLimits) {
        limits = kBodyLimits;
        return true;
    }
    if (!tuzMemRangeValid(pLimits, sizeof *pLimits))
        return false;
    limits = load<rimo1bodylimits>(pLimits);
    return true;
}

/* The plan's shared front: a parsed head of the kind and a plan slot, which is
 * cleared. */
bool planStart(const rimo1head *pHead, rimo1bodyplan *pPlan, rimokind kind, rimo1head &head)
{
    bool planOk = pPlan && tuzMemRangeValid(pPlan, sizeof *pPlan);
    if (planOk)
        store(pPlan, rimo1bodyplan{});
    if (!planOk || !pHead || !tuzMemRangeValid(pHead, sizeof *pHead))
        return false;
    head = load<rimo1head>(pHead);
    int32_t version = tuzEnumRaw(head.Version);
    return tuzEnumRaw(head.Kind) == kind && (version == RIMO_VERSION_1_0 || version == RIMO_VERSION_1_1) &&
           head.Bytes;
}

bool planFail(rimo1error code, cstr message, cstr op)
{
    raise(Fault{code, code == RIMO1_ERROR_ARGUMENT ? XERR_ARGUMENT : XERR_PROTOCOL, message, 0, 0}, op);
    return false;
}

}  // namespace
}  // namespace tuz::http1

using namespace tuz::http1;
using tuz::http::region;
using tuz::http::viewOk;

extern "C" {

void tuzHttp1BodyLimitsInit(rimo1bodylimits *pLimits) { defaultsStore(pLimits, kBodyLimits); }

bool tuzHttp1RequestBodyPlan(const rimo1head *pHead, rimo1bodyplan *pPlan)
{
    cstr op = "plan-http1-request-body";
    rimo1head h;
    if (!planStart(pHead, pPlan, RIMO_REQUEST, h))
        return planFail(RIMO1_ERROR_ARGUMENT, "request Header or Body Plan is invalid", op);
    rimo1bodyplan plan{};
    if (h.Flags & RIMO1_TRANSFER_ENCODING) {
        if (h.Flags & RIMO1_CONTENT_LENGTH)
            return planFail(RIMO1_ERROR_TRANSFER_LENGTH, "request contains both Transfer-Encoding and Content-Length",
                            op);
        if (!(h.Flags & RIMO1_CHUNKED))
            return planFail(RIMO1_ERROR_REQUEST_TRANSFER_ENCODING, "request transfer coding is not terminated by chunked",
                            op);
        plan.Mode = RIMO1_BODY_CHUNKED;
    } else if (h.Flags & RIMO1_CONTENT_LENGTH) {
        plan = rimo1bodyplan{RIMO1_BODY_FIXED, h.ContentLength};
    }
    store(pPlan, plan);
    return true;
}

bool tuzHttp1ResponseBodyPlan(const rimo1head *pHead, xstrview RequestMethod, rimo1bodyplan *pPlan)
{
    cstr op = "plan-http1-response-body";
    rimo1head h;
    if (!planStart(pHead, pPlan, RIMO_RESPONSE, h) || !viewOk(RequestMethod) ||
        tuz::http::methodClass(RequestMethod) == RIMO_METHOD_INVALID)
        return planFail(RIMO1_ERROR_ARGUMENT, "response Header, method or Body Plan is invalid", op);
    rimomethod method = tuz::http::methodClass(RequestMethod);
    rimo1bodyplan plan{};
    if (h.Status == 101) {
        if (!(h.Flags & RIMO1_UPGRADE))
            return planFail(RIMO1_ERROR_UPGRADE, "101 response does not contain a valid Upgrade handshake", op);
        plan.Mode = RIMO1_BODY_TUNNEL;
    } else if (method == RIMO_METHOD_CONNECT && h.Status >= 200 && h.Status <= 299) {
        plan.Mode = RIMO1_BODY_TUNNEL;
    } else if (method == RIMO_METHOD_HEAD || h.Status < 200 || h.Status == 204 || h.Status == 304) {
        plan.Mode = RIMO1_BODY_NONE;
    } else if (h.Flags & RIMO1_TRANSFER_ENCODING) {
        if (h.Flags & RIMO1_CONTENT_LENGTH)
            return planFail(RIMO1_ERROR_TRANSFER_LENGTH, "response contains both Transfer-Encoding and Content-Length",
                            op);
        plan.Mode = h.Flags & RIMO1_CHUNKED ? RIMO1_BODY_CHUNKED : RIMO1_BODY_CLOSE;
    } else if (h.Flags & RIMO1_CONTENT_LENGTH) {
        plan = rimo1bodyplan{RIMO1_BODY_FIXED, h.ContentLength};
    } else {
        plan.Mode = RIMO1_BODY_CLOSE;
    }
    store(pPlan, plan);
    return true;
}

bool tuzHttp1BodyInit(rimo1body *pBody, const rimo1bodyplan *pPlan, rimofield *pTrailers, size_t iTrailerCapacity,
                      const rimo1bodylimits *pLimits)
{
    rimo1bodylimits limits;
    if (!pBody || !tuzMemRangeValid(pBody, sizeof *pBody) || !pPlan || !tuzMemRangeValid(pPlan, sizeof *pPlan) ||
        !arrayOk(pTrailers, iTrailerCapacity) || touches(arrayRegion(pTrailers, iTrailerCapacity), region(pBody)) ||
        !bodyLimitsLoad(pLimits, limits)) {
        tuzRaiseArgument();
        return false;
    }
    rimo1bodyplan plan = load<rimo1bodyplan>(pPlan);
    int32_t mode = tuzEnumRaw(plan.Mode);
    if (mode < RIMO1_BODY_NONE || mode > RIMO1_BODY_TUNNEL) {
        tuzRaiseArgument();
        return false;
    }
    rimo1body b{};
    b.Mode = plan.Mode;
    b.Trailers = pTrailers;
    b.TrailerCapacity = iTrailerCapacity;
    b.Limits = limits;
    b.State = RIMO1_BODY_STATE_DONE;
    bool ok = true;
    switch (mode) {
    case RIMO1_BODY_FIXED:
        if (plan.Length > limits.MaxBody) {
            b.State = RIMO1_BODY_STATE_FAILED;
            ok = false;
        } else if (plan.Length) {
            b.Remaining = plan.Length;
            b.State = RIMO1_BODY_STATE_FIXED;
        }
        break;
    case RIMO1_BODY_CHUNKED:
        b.State = RIMO1_BODY_STATE_SIZE_FIRST;
        break;
    case RIMO1_BODY_CLOSE:
        b.State = RIMO1_BODY_STATE_CLOSE;
        break;
    }
    store(pBody, b);
    if (!ok)
        raise(Fault{RIMO1_ERROR_BODY_TOO_LARGE, XERR_RANGE, "fixed body exceeds its limit", 0, 0}, "init-http1-body");
    return ok;
}

bool tuzHttp1BodyTrailers(rimo1body *pBody, rimofield *pTrailers, size_t iCapacity)
{
    if (!pBody || !tuzMemRangeValid(pBody, sizeof *pBody) || !arrayOk(pTrailers, iCapacity) ||
        touches(arrayRegion(pTrailers, iCapacity), region(pBody))) {
        tuzRaiseArgument();
        return false;
    }
    rimo1body b = load<rimo1body>(pBody);
    if (b.State != RIMO1_BODY_STATE_TRAILERS) {
        tuzRaiseState();
        return false;
    }
    b.Trailers = pTrailers;
    b.TrailerCapacity = iCapacity;
    b.TrailerCount = 0;
    store(pBody, b);
    return true;
}

rimo1bodystatus tuzHttp1BodyRead(rimo1body *pBody, xbytesview Input, bool bEnd, size_t *pConsumed,
                                 xbytesview *pData, rimo1errorinfo *pError)
{
    cstr op = "read-http1-body";
    Region body{pBody, sizeof *pBody}, in{Input.Data, Input.Size}, consumedSlot{pConsumed, sizeof *pConsumed},
        dataSlot{pData, sizeof *pData}, info = infoRegion(pError);
    bool bodyOk = pBody && tuzMemRangeValid(pBody, sizeof *pBody);
    bool infoFine = infoOk(pError) && !touches(info, body) && !touches(info, in);
    if (infoFine)
        infoClear(pError);
    bool consumedOk = pConsumed && tuzMemRangeValid(pConsumed, sizeof *pConsumed) && !touches(consumedSlot, body) &&
                      !touches(consumedSlot, info) && !touches(consumedSlot, in);
    bool dataOk = pData && tuzMemRangeValid(pData, sizeof *pData) && !touches(dataSlot, body) &&
                  !touches(dataSlot, info) && !touches(dataSlot, in) && !touches(dataSlot, consumedSlot);
    if (consumedOk)
        store(pConsumed, size_t(0));
    if (dataOk)
        store(pData, xbytesview{nullptr, 0});
    if (!bodyOk || !infoFine || !consumedOk || !dataOk || !tuzMemRangeValid(Input.Data, Input.Size) ||
        touches(body, in)) {
        if (bodyOk) {
            rimo1body b = load<rimo1body>(pBody);
            b.State = RIMO1_BODY_STATE_FAILED;
            store(pBody, b);
        }
        raiseArgument(op, "Body Reader, input or output is invalid", 0, infoFine ? pError : nullptr);
        return RIMO1_BODY_ERROR;
    }
    // An aligned reader is worked on in place: copying the record back right
    // after the walk's narrow stores into it costs more than the walk.
    bool aligned = reinterpret_cast<uintptr_t>(pBody) % alignof(rimo1body) == 0;
    rimo1body copy;
    if (!aligned)
        copy = load<rimo1body>(pBody);
    rimo1body &b = aligned ? *pBody : copy;
    if (b.State == RIMO1_BODY_STATE_FAILED) {
        tuzRaiseState();
        return RIMO1_BODY_ERROR;
    }
    if (b.State == RIMO1_BODY_STATE_TRAILERS) {
        Region trailers = arrayRegion(b.Trailers, b.TrailerCapacity);
        if (!arrayOk(b.Trailers, b.TrailerCapacity) || touches(trailers, in) || touches(trailers, body) ||
            touches(trailers, info) || touches(trailers, consumedSlot) || touches(trailers, dataSlot)) {
            b.State = RIMO1_BODY_STATE_FAILED;
            if (!aligned)
                store(pBody, b);
            raiseArgument(op, "Body Reader, input or output is invalid", 0, pError);
            return RIMO1_BODY_ERROR;
        }
    }
    size_t consumed = 0, piece = 0;
    Fault fault{};
    rimo1bodystatus r = bodyRead(b, Input.Data, Input.Size, bEnd, consumed, piece, fault);
    if (!aligned)
        store(pBody, b);
    store(pConsumed, consumed);
    if (r == RIMO1_BODY_DATA)
        store(pData, xbytesview{Input.Data + consumed - piece, piece});
    if (r == RIMO1_BODY_ERROR)
        raise(fault, op, pError);
    return r;
}

bool tuzHttp1BodyDone(const rimo1body *pBody)
{
    if (!pBody || !tuzMemRangeValid(pBody, sizeof *pBody)) {
        tuzRaiseArgument();
        return false;
    }
    return load<rimo1body>(pBody).State == RIMO1_BODY_STATE_DONE;
}

rimo1status tuzHttp1TrailersParse(xbytesview Input, rimofield *pFields, size_t iCapacity,
                                  const rimo1bodylimits *pLimits, size_t *pBytes, size_t *pCount,
                                  rimo1errorinfo *pError)
{
    cstr op = "parse-http1-trailers", bad = "trailer input, output or limits are invalid";
    Region in{Input.Data, Input.Size}, array = arrayRegion(pFields, iCapacity), info = infoRegion(pError);
    Region bytes{pBytes, sizeof *pBytes}, count{pCount, sizeof *pCount};
    if (!infoOk(pError) || touches(info, in) || touches(info, array)) {
        raiseArgument(op, bad);
        return RIMO1_ERROR;
    }
    infoClear(pError);
    bool slotsOk = pBytes && pCount && tuzMemRangeValid(pBytes, sizeof *pBytes) &&
                   tuzMemRangeValid(pCount, sizeof *pCount) && !touches(bytes, count);
    for (Region other : {in, array, info})
        slotsOk = slotsOk && !touches(bytes, other) && !touches(count, other);
    if (slotsOk) {
        store(pBytes, size_t(0));
        store(pCount, size_t(0));
    }
    rimo1bodylimits limits;
    if (!slotsOk || !tuzMemRangeValid(Input.Data, Input.Size) || !arrayOk(pFields, iCapacity) ||
        touches(array, in) || !bodyLimitsLoad(pLimits, limits)) {
        raiseArgument(op, bad, 0, pError);
        return RIMO1_ERROR;
    }
    Section sec = trailerSection(Input.Data, Input.Size, pFields, iCapacity, limits, 0);
    if (sec.status == RIMO1_ERROR) {
        raise(sec.fault, op, pError);
        return RIMO1_ERROR;
    }
    if (sec.status != RIMO1_MORE) {
        store(pBytes, sec.bytes);
        store(pCount, sec.count);
    }
    return sec.status;
}

bool tuzHttpResponseContentAllowed(xstrview Method, uint16 iStatus)
{
    if (!viewOk(Method)) {
        tuzRaiseArgument();
        return false;
    }
    rimomethod m = tuz::http::methodClass(Method);
    if (m == RIMO_METHOD_INVALID || m == RIMO_METHOD_HEAD || iStatus < 200 || iStatus > 999)
        return false;
    if (iStatus == 204 || iStatus == 205 || iStatus == 304)
        return false;
    return !(m == RIMO_METHOD_CONNECT && iStatus <= 299);
}

}  // extern "C"
