/* Close payloads (RFC 6455 sections 5.5.1 and 7.4): which status codes may
 * travel on the wire, and the whole payload read and written at once. The
 * message reader applies the same code rule while a payload streams in. */
#include <tuz/charset.h>
#include <tuz/websocket.h>

#include "websocket/websocket_internal.h"

using namespace tuz::ws;

namespace {

bool utf8Valid(const void *data, size_t size)
{
    return tuzUtf8Valid(xstrview{static_cast<const char *>(data), size}, nullptr);
}

bool closeError(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    return raise(kind, kCloseDomain, code, operation, message);
}

}  // namespace

// Codes 1004 to 1006, 1015 to 2999 and anything from 5000 up are refused. The upper bound also
// means an accepted code fits the two bytes it takes on the wire, though the parameter is wider.
bool tuzWsCloseCodeValid(uint32 code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The result is built in a local and stored at the very end, so a refused payload leaves `*close`
// untouched. The reason is not copied: it points into `payload`, which has to outlive it. An empty
// payload succeeds with code 0 and a null reason.
bool tuzWsCloseParse(xbytesview payload, xwsclose *close)
{
    if (!recordOk(span(close)) || !viewOk(span(payload)) || !apart(span(close), span(payload)))
        return closeError(XERR_ARGUMENT, XWS_CLOSE_ERROR_ARGUMENT, "parse", "invalid WebSocket Close parse arguments");
    if (payload.Size > XWS_CLOSE_PAYLOAD_MAX)
        return closeError(XERR_RANGE, XWS_CLOSE_ERROR_SIZE, "parse", "WebSocket Close payload exceeds 125 bytes");
    // From here on a payload that is not empty has at least two bytes, which the code read and the
    // `Size - 2` below rely on.
    if (payload.Size == 1)
        return closeError(XERR_PROTOCOL, XWS_CLOSE_ERROR_SIZE, "parse",
                          "WebSocket Close payload cannot contain one byte");
    xwsclose out{0, xstrview{nullptr, 0}};
    if (payload.Size) {
        // High byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
        out.Code = uint16_t(payload.Data[0] << 8 | payload.Data[1]);
        if (!tuzWsCloseCodeValid(out.Code))
            return closeError(XERR_PROTOCOL, XWS_CLOSE_ERROR_CODE, "parse",
                              "WebSocket Close payload contains a forbidden status code");
        out.Reason = xstrview{reinterpret_cast<const char *>(payload.Data) + 2, payload.Size - 2};
        if (!utf8Valid(out.Reason.Data, out.Reason.Size))
            return closeError(XERR_PROTOCOL, XWS_CLOSE_ERROR_UTF8, "parse", "WebSocket Close reason is not valid UTF-8");
    }
    store(close, out);
    return true;
}

// A null output with zero capacity asks for the size alone. Code 0 with an empty reason writes an
// empty payload, the counterpart of what the parser reports as code 0.
bool tuzWsCloseWrite(uint32 code, xstrview reason, void *output, size_t capacity, size_t *size)
{
    Span sz = span(size), out{output, capacity};
    if (!recordOk(sz) || !viewOk(span(reason)) || (!output && capacity) || !viewOk(out) ||
        !apart(sz, span(reason)) || !apart(sz, out))
        return closeError(XERR_ARGUMENT, XWS_CLOSE_ERROR_ARGUMENT, "write", "invalid WebSocket Close write arguments");
    /* Assembled privately first: the output may start inside the reason. */
    uint8_t payload[XWS_CLOSE_PAYLOAD_MAX];
    size_t n = 0;
    if (code) {
        if (!tuzWsCloseCodeValid(code))
            return closeError(XERR_VALUE, XWS_CLOSE_ERROR_CODE, "write",
                              "WebSocket Close status code is forbidden on the wire");
        // Checked before the copy: 2 code bytes and 123 of reason fill the 125-byte buffer
        // exactly.
        if (reason.Size > XWS_CLOSE_REASON_MAX)
            return closeError(XERR_RANGE, XWS_CLOSE_ERROR_SIZE, "write", "WebSocket Close reason exceeds 123 bytes");
        if (!utf8Valid(reason.Data, reason.Size))
            return closeError(XERR_VALUE, XWS_CLOSE_ERROR_UTF8, "write", "WebSocket Close reason is not valid UTF-8");
        payload[0] = uint8_t(code >> 8);
        payload[1] = uint8_t(code);
        if (reason.Size)
            std::memcpy(payload + 2, reason.Data, reason.Size);
        n = 2 + reason.Size;
    } else if (reason.Size) {
        return closeError(XERR_VALUE, XWS_CLOSE_ERROR_CODE, "write", "a WebSocket Close reason requires a status code");
    }
    // Stored ahead of the capacity check, so a caller whose buffer is too small still learns the
    // size it needs.
    store(size, n);
    if (!output)
        return true;
    if (capacity < n)
        return closeError(XERR_RANGE, XWS_CLOSE_ERROR_OUTPUT, "write", "WebSocket Close output capacity is too small");
    if (n)
        std::memcpy(output, payload, n);
    return true;
}
