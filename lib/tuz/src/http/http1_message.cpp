/* The whole-message layer: the first complete HTTP/1 message of a contiguous
 * buffer through the head parser, the body plan and a local body reader,
 * without state between calls; then its body as a view (no chunk framing to
 * remove) or copied out with the framing removed, checked again against the
 * wire it was parsed from. */
#include "http/http1_internal.h"

namespace tuz::http1 {
namespace {

constexpr cstr kParseOp = "parse-http1-message";
constexpr cstr kCopyOp = "copy-http1-message-body";

/* The current error's code in this module, or 1. */
rimo1error currentCode()
{
    const xerror *e = tuzGetError();
    if (e && strcmp(tuzErrorDomain(e), TUZ_HTTP1_DOMAIN) == 0 && tuzErrorCode(e) > 0)
        return rimo1error(tuzErrorCode(e));
    return RIMO1_ERROR_ARGUMENT;
}

/* Raises the current error again with its position moved and fills pError. */
void restamp(size_t offset, size_t line, rimo1errorinfo *pError)
{
    xerror *held = tuzErrorRef(tuzGetError());
    Fault f{currentCode(), held ? tuzErrorKind(held) : XERR_ARGUMENT, held ? tuzErrorMessage(held) : "", offset, line};
    raise(f, held ? tuzErrorOperation(held) : kParseOp, pError);
    tuzErrorFree(held);
}

rimo1status messageParse(rimokind kind, xbytesview input, bool end, xstrview method, rimo1message *pMessage,
                         const rimo1limits *pHeadLimits, const rimo1bodylimits *pBodyLimits, rimo1errorinfo *pError)
{
    Region in{input.Data, input.Size}, record{pMessage, sizeof *pMessage};
    bool recordOk = pMessage && tuzMemRangeValid(pMessage, sizeof *pMessage);
    if (!infoOk(pError) || touches(infoRegion(pError), in) || (recordOk && touches(infoRegion(pError), record))) {
        raiseArgument(kParseOp, "HTTP/1 Message or descriptor storage is invalid");
        return RIMO1_ERROR;
    }
    infoClear(pError);
    rimo1message m{};
    if (recordOk)
        m = load<rimo1message>(pMessage);
    if (!recordOk || !arrayOk(m.Head.Fields, m.Head.FieldCapacity) || !arrayOk(m.Trailers, m.TrailerCapacity) ||
        touches(record, in) || touches(record, arrayRegion(m.Trailers, m.TrailerCapacity)) ||
        touches(arrayRegion(m.Trailers, m.TrailerCapacity), in) ||
        touches(arrayRegion(m.Trailers, m.TrailerCapacity), arrayRegion(m.Head.Fields, m.Head.FieldCapacity))) {
        raiseArgument(kParseOp, "HTTP/1 Message or descriptor storage is invalid", 0, pError);
        return RIMO1_ERROR;
    }
    rimo1message reset{};
    reset.Head.Fields = m.Head.Fields;
    reset.Head.FieldCapacity = m.Head.FieldCapacity;
    reset.Trailers = m.Trailers;
    reset.TrailerCapacity = m.TrailerCapacity;
    store(pMessage, reset);
    m = reset;

    rimo1status r = kind == RIMO_REQUEST ? tuzHttp1RequestParse(input, &m.Head, pHeadLimits, pError)
                                         : tuzHttp1ResponseParse(input, &m.Head, pHeadLimits, pError);
    if (r == RIMO1_MORE && end) {
        raise(Fault{RIMO1_ERROR_HEAD_INCOMPLETE, XERR_PROTOCOL, "HTTP/1 Header ended before its final empty line",
                    input.Size, 0},
              kParseOp, pError);
        return RIMO1_ERROR;
    }
    if (r != RIMO1_READY) {
        if (r == RIMO1_FIELDS)
            store(pMessage, m);
        return r;
    }
    bool planned = kind == RIMO_REQUEST ? tuzHttp1RequestBodyPlan(&m.Head, &m.Plan)
                                        : tuzHttp1ResponseBodyPlan(&m.Head, method, &m.Plan);
    rimo1body body;
    if (!planned || !tuzHttp1BodyInit(&body, &m.Plan, m.Trailers, m.TrailerCapacity, pBodyLimits)) {
        restamp(planned ? m.Head.Bytes : 0, 0, pError);
        return RIMO1_ERROR;
    }
    m.Limits = body.Limits;
    size_t at = m.Head.Bytes;
    for (;;) {
        size_t consumed = 0, piece = 0;
        Fault fault;
        rimo1bodystatus b = bodyRead(body, input.Data + at, input.Size - at, end, consumed, piece, fault);
        at += consumed;
        switch (b) {
        case RIMO1_BODY_DATA:
            continue;
        case RIMO1_BODY_MORE:
            store(pMessage, m);
            return RIMO1_MORE;
        case RIMO1_BODY_FIELDS:
            m.TrailerCount = body.TrailerCount;
            store(pMessage, m);
            return RIMO1_FIELDS;
        case RIMO1_BODY_DONE:
            m.Wire = xbytesview{input.Data, at};
            m.BodyBytes = size_t(body.Received);
            m.TrailerCount = body.TrailerCount;
            store(pMessage, m);
            return RIMO1_READY;
        default:
            fault.offset = saturatingAdd(m.Head.Bytes, fault.offset);
            raise(fault, "read-http1-body", pError);
            return RIMO1_ERROR;
        }
    }
}

/* Whether the record still looks like a parsed message. */
bool parsed(const rimo1message &m)
{
    if (!m.Wire.Data || !m.Head.Bytes || m.Head.Bytes > m.Wire.Size ||
        !tuzMemRangeValid(m.Wire.Data, m.Wire.Size))
        return false;
    size_t after = m.Wire.Size - m.Head.Bytes;
    switch (tuzEnumRaw(m.Plan.Mode)) {
    case RIMO1_BODY_FIXED:
    case RIMO1_BODY_CLOSE:
        return after == m.BodyBytes;
    case RIMO1_BODY_CHUNKED:
        return after >= m.BodyBytes;
    case RIMO1_BODY_NONE:
    case RIMO1_BODY_TUNNEL:
        return !after && !m.BodyBytes;
    default:
        return false;
    }
}

/* Runs a fresh reader over the chunked wire after the head; with `out`, copies
 * the pieces. False when the wire no longer gives BodyBytes and ends there. */
bool chunkedWalk(const rimo1message &m, char *out)
{
    rimo1body b{};
    b.Mode = RIMO1_BODY_CHUNKED;
    b.Limits = m.Limits;
    b.State = RIMO1_BODY_STATE_SIZE_FIRST;
    const uint8_t *s = m.Wire.Data;
    size_t at = m.Head.Bytes, written = 0;
    for (;;) {
        size_t consumed = 0, piece = 0;
        Fault fault;
        rimo1bodystatus r = bodyRead(b, s + at, m.Wire.Size - at, true, consumed, piece, fault);
        at += consumed;
        if (r == RIMO1_BODY_DATA) {
            if (!piece || piece > m.BodyBytes - written)
                return false;
            if (out)
                memcpy(out + written, s + at - piece, piece);
            written += piece;
            continue;
        }
        if (r == RIMO1_BODY_FIELDS) {
            // Trailers the walk has no room for: only their length matters.
            Section sec = trailerSection(s + at, m.Wire.Size - at, nullptr, 0, b.Limits, 0);
            if (sec.status != RIMO1_FIELDS)
                return false;
            at += sec.bytes;
        } else if (r != RIMO1_BODY_DONE) {
            return false;
        }
        return written == m.BodyBytes && at == m.Wire.Size;
    }
}

}  // namespace
}  // namespace tuz::http1

using namespace tuz::http1;

extern "C" {

void tuzHttp1MessageInit(rimo1message *pMessage, rimofield *pFields, size_t iFieldCapacity, rimofield *pTrailers,
                         size_t iTrailerCapacity)
{
    if (!pMessage || !tuzMemRangeValid(pMessage, sizeof *pMessage) || !arrayOk(pFields, iFieldCapacity) ||
        !arrayOk(pTrailers, iTrailerCapacity)) {
        tuzRaiseArgument();
        return;
    }
    rimo1message m{};
    m.Head.Fields = pFields;
    m.Head.FieldCapacity = iFieldCapacity;
    m.Trailers = pTrailers;
    m.TrailerCapacity = iTrailerCapacity;
    store(pMessage, m);
}

rimo1status tuzHttp1RequestMessageParse(xbytesview Input, bool bEnd, rimo1message *pMessage,
                                        const rimo1limits *pHeadLimits, const rimo1bodylimits *pBodyLimits,
                                        rimo1errorinfo *pError)
{
    return messageParse(RIMO_REQUEST, Input, bEnd, xstrview{}, pMessage, pHeadLimits, pBodyLimits, pError);
}

rimo1status tuzHttp1ResponseMessageParse(xbytesview Input, bool bEnd, xstrview RequestMethod, rimo1message *pMessage,
                                         const rimo1limits *pHeadLimits, const rimo1bodylimits *pBodyLimits,
                                         rimo1errorinfo *pError)
{
    return messageParse(RIMO_RESPONSE, Input, bEnd, RequestMethod, pMessage, pHeadLimits, pBodyLimits, pError);
}

xbytesview tuzHttp1MessageBodyView(const rimo1message *pMessage)
{
    rimo1message m{};
    if (pMessage && tuzMemRangeValid(pMessage, sizeof *pMessage))
        m = load<rimo1message>(pMessage);
    if (!parsed(m)) {
        tuzRaiseArgument();
        return xbytesview{nullptr, 0};
    }
    int32_t mode = tuzEnumRaw(m.Plan.Mode);
    if (mode != RIMO1_BODY_FIXED && mode != RIMO1_BODY_CLOSE)
        return xbytesview{nullptr, 0};
    return xbytesview{m.Wire.Data + m.Head.Bytes, m.BodyBytes};
}

bool tuzHttp1MessageBodyCopy(const rimo1message *pMessage, void *pOutput, size_t iCapacity, size_t *pSize)
{
    rimo1message m{};
    if (pMessage && tuzMemRangeValid(pMessage, sizeof *pMessage))
        m = load<rimo1message>(pMessage);
    if (!pSize || !tuzMemRangeValid(pSize, sizeof *pSize) || !parsed(m)) {
        raiseArgument(kCopyOp, "HTTP/1 Message or output size is invalid");
        return false;
    }
    Region wire{m.Wire.Data, m.Wire.Size};
    if (!touches(Region{pSize, sizeof *pSize}, wire))
        store(pSize, size_t(0));
    bool chunked = tuzEnumRaw(m.Plan.Mode) == RIMO1_BODY_CHUNKED;
    return deliver(kCopyOp, pOutput, iCapacity, pSize, m.BodyBytes, {wire}, nullptr, 0, [&](char *out) {
        if (chunked ? !chunkedWalk(m, nullptr) || !chunkedWalk(m, out) : false) {
            raise(Fault{RIMO1_ERROR_BODY_INCOMPLETE, XERR_STATE, "HTTP/1 Message Body no longer matches its parsed wire data",
                        0, 0},
                  kCopyOp);
            return false;
        }
        if (!chunked && m.BodyBytes)
            memcpy(out, m.Wire.Data + m.Head.Bytes, m.BodyBytes);
        return true;
    });
}

}  // extern "C"
