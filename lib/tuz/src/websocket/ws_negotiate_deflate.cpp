/* permessage-deflate negotiation (RFC 7692 section 7.1): an item of the
 * extension list read strictly as an offer or a response, the smallest
 * response a server can give, the client's check of a response, the
 * canonical texts, and which negotiated window and context takeover each
 * direction of an endpoint uses. */
#include "core/ascii.h"
#include "core/error_internal.h"
#include "websocket/ws_deflate_internal.h"

#include <algorithm>
#include <cstdio>

using namespace tuz::ws;

namespace {

// Turns a scanned extension item into a small record of flags and two window sizes, and such a
// record back into text. parse starts from the defaults, passes each parameter through paramApply
// and stores the record only once the whole list was read. deflateValid checks the record again
// wherever a caller hands it back. A server parses an offer, accepts it and writes the response; a
// client writes an offer, parses the response, checks it against that offer and then asks for the
// settings of each direction. No state is kept here between calls.
constexpr uint32_t kFlagsAll = 0x1F;
// The offered flags that tuzWsDeflateAccept copies into its response; client flags are masked out.
constexpr uint32_t kServerFlags = XWS_DEFLATE_SERVER_NO_CONTEXT | XWS_DEFLATE_SERVER_MAX_WINDOW;
constexpr xstrview kName = TUZ_STR_LITERAL(XWS_DEFLATE_NAME);

bool argumentError(cstr operation, cstr message)
{
    return raise(XERR_ARGUMENT, kDeflateDomain, XWS_DEFLATE_ERROR_ARGUMENT, operation, message);
}

bool protocolError(int32_t code, cstr operation, cstr message)
{
    return raise(XERR_PROTOCOL, kDeflateDomain, code, operation, message);
}

// Both window fields have one form per meaning: without its flag, or for a client window offered
// without a value, the field must be 15. Code that reads a window after this check needs no
// separate test of the flag.
bool deflateValid(const xwsdeflate &d, bool offer)
{
    bool any = d.Flags & XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY;
    // A flag above the low five bits is refused. The "any" form exists only in an offer, and only
    // together with the client window flag it qualifies.
    if (d.Flags > kFlagsAll || (any && (!offer || !(d.Flags & XWS_DEFLATE_CLIENT_MAX_WINDOW))))
        return false;
    bool server = d.Flags & XWS_DEFLATE_SERVER_MAX_WINDOW, client = (d.Flags & XWS_DEFLATE_CLIENT_MAX_WINDOW) && !any;
    return (server ? windowOk(d.ServerMaxWindowBits) : d.ServerMaxWindowBits == 15) &&
           (client ? windowOk(d.ClientMaxWindowBits) : d.ClientMaxWindowBits == 15);
}

/* A record argument as a valid offer or response; false without error. */
bool recordValid(const xwsdeflate *p, bool offer)
{
    // The range check comes first because load reads through the pointer.
    return recordOk(span(p)) && deflateValid(load<xwsdeflate>(p), offer);
}

bool nameIs(xstrview name)
{
    // Sizes are compared first, so the fold compare never reads past the end of a shorter name.
    return name.Size == kName.Size && tuz::core::asciiEqualFold(name.Data, kName.Data, kName.Size);
}

/* "8" to "15" as a token or quoted string (escapes undone); 0 otherwise. */
uint8_t windowValue(const rimoparam &p)
{
    // A backslash is an escape only inside a quoted string; in a bare token it is copied and then
    // fails the digit tests.
    bool quoted = p.Flags & RIMO_PARAM_QUOTED;
    char text[2];
    size_t n = 0;
    for (size_t i = 0; i < p.Value.Size; ++i) {
        // The increment steps onto the escaped character, so a quoted 1\2 is read as 12. A
        // backslash with nothing after it is an error.
        if (quoted && p.Value.Data[i] == '\\' && ++i == p.Value.Size)
            return 0;
        // A third character can't belong to a valid value, so the two-byte buffer is never
        // overrun.
        if (n == sizeof text)
            return 0;
        text[n++] = p.Value.Data[i];
    }
    // Leading zeros fail: "08" has two characters and doesn't start with 1. "15" gives 10 + 5 =
    // 15, while "16" falls through to 0.
    if (n == 1 && text[0] >= '8' && text[0] <= '9')
        return uint8_t(text[0] - '0');
    if (n == 2 && text[0] == '1' && text[1] >= '0' && text[1] <= '5')
        return uint8_t(10 + text[1] - '0');
    return 0;
}

// Each value serves as the index into kParamNames and as the bit number in `seen`, so the two
// lists must keep the same order. kParamCount doubles as "not found".
enum Param : uint32_t { kServerNoContext, kClientNoContext, kServerWindow, kClientWindow, kParamCount };

constexpr xstrview kParamNames[kParamCount] = {
    TUZ_STR_LITERAL("server_no_context_takeover"),
    TUZ_STR_LITERAL("client_no_context_takeover"),
    TUZ_STR_LITERAL("server_max_window_bits"),
    TUZ_STR_LITERAL("client_max_window_bits"),
};

uint32_t paramOf(xstrview name)
{
    uint32_t i = 0;
    while (i < kParamCount &&
           !(name.Size == kParamNames[i].Size && tuz::core::asciiEqualFold(name.Data, kParamNames[i].Data, name.Size)))
        ++i;
    return i;
}

/* One parameter into `d`; `seen` has a bit per parameter met before. */
bool paramApply(const rimoparam &p, bool offer, uint32_t &seen, xwsdeflate &d, cstr operation)
{
    uint32_t which = paramOf(p.Name);
    // This test must precede the shift below, since kParamCount has no bit of its own in `seen`.
    if (which == kParamCount)
        return protocolError(XWS_DEFLATE_ERROR_PARAMETER, operation, "unknown permessage-deflate parameter");
    if (seen & (1u << which))
        return protocolError(XWS_DEFLATE_ERROR_DUPLICATE, "parse", "duplicate permessage-deflate parameter");
    // The bit is set before the value is examined, so a repeated name is refused even if both
    // values agree.
    seen |= 1u << which;
    bool hasValue = p.Flags & RIMO_PARAM_HAS_VALUE;
    switch (which) {
    case kServerNoContext:
        if (hasValue)
            return protocolError(XWS_DEFLATE_ERROR_PARAMETER, operation,
                                 "server_no_context_takeover must not have a value");
        d.Flags |= XWS_DEFLATE_SERVER_NO_CONTEXT;
        return true;
    case kClientNoContext:
        if (hasValue)
            return protocolError(XWS_DEFLATE_ERROR_PARAMETER, operation,
                                 "client_no_context_takeover must not have a value");
        d.Flags |= XWS_DEFLATE_CLIENT_NO_CONTEXT;
        return true;
    case kServerWindow:
        // The window is assigned inside the condition, and 0 from windowValue means failure. The
        // record may be left half changed, which is harmless because parse passes a local one and
        // drops it on error.
        if (!hasValue || !(d.ServerMaxWindowBits = windowValue(p)))
            return protocolError(XWS_DEFLATE_ERROR_WINDOW, operation, "invalid server_max_window_bits value");
        d.Flags |= XWS_DEFLATE_SERVER_MAX_WINDOW;
        return true;
    default:
        d.Flags |= XWS_DEFLATE_CLIENT_MAX_WINDOW;
        // A bare client_max_window_bits says that the client can take a limit without naming one.
        // The window stays at 15, as deflateValid demands for the "any" flag; a response must name
        // a number.
        if (!hasValue) {
            if (!offer)
                return protocolError(XWS_DEFLATE_ERROR_WINDOW, operation,
                                     "client_max_window_bits response requires a value");
            d.Flags |= XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY;
            return true;
        }
        if (!(d.ClientMaxWindowBits = windowValue(p)))
            return protocolError(XWS_DEFLATE_ERROR_WINDOW, operation, "invalid client_max_window_bits value");
        return true;
    }
}

bool parse(const xwsextension *pExtension, xwsdeflate *pOut, bool offer, cstr operation)
{
    // The output must lie apart from the input record and, below, from the text it points to, so
    // storing the result can't overwrite what the caller's views still refer to.
    if (!recordOk(span(pExtension)) || !recordOk(span(pOut)) || !apart(span(pExtension), span(pOut)))
        return argumentError(operation, "invalid permessage-deflate parse arguments");
    auto e = load<xwsextension>(pExtension);
    if (!viewOk(span(e.Name)) || !viewOk(span(e.Parameters)) || !apart(span(e.Name), span(pOut)) ||
        !apart(span(e.Parameters), span(pOut)))
        return argumentError(operation, "invalid permessage-deflate borrowed ranges");
    if (!nameIs(e.Name))
        return protocolError(XWS_DEFLATE_ERROR_EXTENSION, operation, "extension is not permessage-deflate");
    // No flags and 15 for both windows is what a list without parameters yields. With
    // server_max_window_bits=12 alone the result is the server window flag, 12 and 15.
    xwsdeflate d{0, 15, 15};
    uint32_t seen = 0;
    size_t offset = 0;
    rimoparam p;
    // The iterator checks the syntax of each parameter and moves offset; paramApply then judges
    // its meaning.
    for (rimonext r; (r = tuzWsExtensionParamNext(&e, &offset, &p)) != RIMO_NEXT_END;) {
        if (r == RIMO_NEXT_ERROR)
            return raiseCause(XERR_PROTOCOL, kDeflateDomain, XWS_DEFLATE_ERROR_PARAMETER, operation,
                              "invalid permessage-deflate parameter");
        if (!paramApply(p, offer, seen, d, operation))
            return false;
    }
    // Reached only after the end of the list, so a failed parse leaves pOut as it was.
    store(pOut, d);
    return true;
}

/* The canonical text of a valid record; returns its length (at most
 * XWS_DEFLATE_MAX_SIZE, the buffer has room for snprintf's NUL). */
size_t textOf(const xwsdeflate &d, char (&out)[XWS_DEFLATE_MAX_SIZE + 1])
{
    // The parameters come in a fixed order whatever order they were parsed in, so equal records
    // give equal text.
    int n = snprintf(out, sizeof out, "%s%s%s", XWS_DEFLATE_NAME,
                     d.Flags & XWS_DEFLATE_SERVER_NO_CONTEXT ? "; server_no_context_takeover" : "",
                     d.Flags & XWS_DEFLATE_CLIENT_NO_CONTEXT ? "; client_no_context_takeover" : "");
    if (d.Flags & XWS_DEFLATE_SERVER_MAX_WINDOW)
        n += snprintf(out + n, sizeof out - size_t(n), "; server_max_window_bits=%u", d.ServerMaxWindowBits);
    if (d.Flags & XWS_DEFLATE_CLIENT_MAX_WINDOW) {
        n += snprintf(out + n, sizeof out - size_t(n), "; client_max_window_bits");
        // An offer with the "any" flag ends with the bare name; otherwise the number follows, as
        // in client_max_window_bits=10.
        if (!(d.Flags & XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY))
            n += snprintf(out + n, sizeof out - size_t(n), "=%u", d.ClientMaxWindowBits);
    }
    return size_t(n);
}

// A null output with capacity 0 asks only for the size. The text is built in a local buffer first,
// so its length is known before the caller's memory is touched.
bool write(const xwsdeflate *pRecord, bool offer, void *pOutput, size_t iCapacity, size_t *pSize, cstr operation)
{
    if (!recordOk(span(pRecord)) || !recordOk(span(pSize)) || (!pOutput && iCapacity) ||
        !tuzMemRangeValid(pOutput, iCapacity))
        return argumentError(operation, "invalid permessage-deflate write arguments");
    auto d = load<xwsdeflate>(pRecord);
    if (!deflateValid(d, offer))
        return argumentError(operation, "invalid permessage-deflate configuration");
    char text[XWS_DEFLATE_MAX_SIZE + 1];
    size_t n = textOf(d, text);
    if (pOutput) {
        // Just the bytes that could be written count for the overlap test, not the whole capacity.
        Span out{pOutput, std::min(n, iCapacity)};
        if (!apart(out, span(pRecord)) || !apart(out, span(pSize)))
            return argumentError(operation, "permessage-deflate output overlaps its inputs");
    }
    // The size is stored before the capacity test, so a caller whose buffer is too small learns
    // the length to retry with. Nothing is copied to the output in that case.
    store(pSize, n);
    if (!pOutput)
        return true;
    if (iCapacity < n)
        return raise(XERR_RANGE, kDeflateDomain, XWS_DEFLATE_ERROR_OUTPUT, operation,
                     "permessage-deflate output is too small");
    memcpy(pOutput, text, n);
    return true;
}

}  // namespace

extern "C" {

void tuzWsDeflateInit(xwsdeflate *pConfig)
{
    if (!recordOk(span(pConfig))) {
        argumentError("config-init", "invalid permessage-deflate configuration range");
        return;
    }
    // These defaults pass deflateValid both as an offer and as a response.
    store(pConfig, xwsdeflate{0, 15, 15});
}

// A quiet test of the name: it sets no error for a bad record or another extension and doesn't
// look at the parameters, so a true result doesn't mean that parsing will succeed.
bool tuzWsDeflateIs(const xwsextension *pExtension)
{
    if (!recordOk(span(pExtension)))
        return false;
    auto e = load<xwsextension>(pExtension);
    return viewOk(span(e.Name)) && nameIs(e.Name);
}

bool tuzWsDeflateOfferParse(const xwsextension *pExtension, xwsdeflate *pOffer)
{
    return parse(pExtension, pOffer, true, "offer-parse");
}

bool tuzWsDeflateResponseParse(const xwsextension *pExtension, xwsdeflate *pResponse)
{
    return parse(pExtension, pResponse, false, "response-parse");
}

bool tuzWsDeflateAccept(const xwsdeflate *pOffer, xwsdeflate *pResponse)
{
    cstr op = "accept";
    // The same pointer may serve as offer and response, because the offer is loaded before the
    // response is stored. A partial overlap is refused.
    if (!recordOk(span(pOffer)) || !recordOk(span(pResponse)) ||
        (static_cast<const void *>(pOffer) != pResponse && !apart(span(pOffer), span(pResponse))))
        return argumentError(op, "invalid permessage-deflate offer or response output");
    auto offer = load<xwsdeflate>(pOffer);
    if (!deflateValid(offer, true))
        return argumentError(op, "invalid permessage-deflate offer");
    bool window = offer.Flags & XWS_DEFLATE_SERVER_MAX_WINDOW;
    // Server limits are echoed and client ones are left out. An offer with server window 10 and a
    // bare client_max_window_bits becomes the server window flag, 10 and 15, which
    // tuzWsDeflateResponseCheck accepts.
    store(pResponse, xwsdeflate{offer.Flags & kServerFlags, uint8_t(window ? offer.ServerMaxWindowBits : 15), 15});
    return true;
}

bool tuzWsDeflateResponseCheck(const xwsdeflate *pOffer, const xwsdeflate *pResponse)
{
    cstr op = "response-check";
    if (!recordValid(pOffer, true) || !recordValid(pResponse, false))
        return argumentError(op, "invalid permessage-deflate offer or response");
    auto offer = load<xwsdeflate>(pOffer), response = load<xwsdeflate>(pResponse);
    // The check is one way: a response may add server_no_context_takeover unasked, but can't drop
    // it once requested.
    if ((offer.Flags & XWS_DEFLATE_SERVER_NO_CONTEXT) && !(response.Flags & XWS_DEFLATE_SERVER_NO_CONTEXT))
        return protocolError(XWS_DEFLATE_ERROR_RESPONSE, op, "response omitted required server_no_context_takeover");
    // For an offered window of 12, a response of 12 or 10 passes, while 13 or no value at all
    // fails.
    if ((offer.Flags & XWS_DEFLATE_SERVER_MAX_WINDOW) &&
        (!(response.Flags & XWS_DEFLATE_SERVER_MAX_WINDOW) || response.ServerMaxWindowBits > offer.ServerMaxWindowBits))
        return protocolError(XWS_DEFLATE_ERROR_RESPONSE, op, "response violates server_max_window_bits");
    // The offer must have named the parameter, with or without a value, before a response may
    // limit the client's window.
    if ((response.Flags & XWS_DEFLATE_CLIENT_MAX_WINDOW) && !(offer.Flags & XWS_DEFLATE_CLIENT_MAX_WINDOW))
        return protocolError(XWS_DEFLATE_ERROR_RESPONSE, op, "response used unoffered client_max_window_bits");
    return true;
}

bool tuzWsDeflateOfferWrite(const xwsdeflate *pOffer, void *pOutput, size_t iCapacity, size_t *pSize)
{
    return write(pOffer, true, pOutput, iCapacity, pSize, "offer-write");
}

bool tuzWsDeflateResponseWrite(const xwsdeflate *pResponse, void *pOutput, size_t iCapacity, size_t *pSize)
{
    return write(pResponse, false, pOutput, iCapacity, pSize, "response-write");
}

bool tuzWsDeflateDirection(const xwsdeflate *pResponse, xwsrole iRole, bool bSend, xwsdeflatedirection *pDirection)
{
    cstr op = "direction";
    // The role is tested as a raw integer, so a value outside the enum is refused before it
    // selects a side.
    int32_t role = tuzEnumRaw(iRole);
    if (!recordOk(span(pResponse)) || !recordOk(span(pDirection)) || !apart(span(pResponse), span(pDirection)) ||
        role < XWS_ROLE_CLIENT || role > XWS_ROLE_SERVER)
        return argumentError(op, "invalid permessage-deflate direction arguments");
    auto d = load<xwsdeflate>(pResponse);
    if (!deflateValid(d, false))
        return argumentError(op, "invalid permessage-deflate response");
    // The server's parameters govern what the server sends.
    bool server = (role == XWS_ROLE_SERVER) == bSend;
    // The window and the takeover flag must come from the same side. A client that sends gets the
    // client's values; a client that receives gets the server's, since the server is then the
    // sender.
    uint32_t noContext = server ? XWS_DEFLATE_SERVER_NO_CONTEXT : XWS_DEFLATE_CLIENT_NO_CONTEXT;
    store(pDirection, xwsdeflatedirection{server ? d.ServerMaxWindowBits : d.ClientMaxWindowBits,
                                          (d.Flags & noContext) != 0});
    return true;
}

}  // extern "C"
