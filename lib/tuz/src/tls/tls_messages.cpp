/* The two small fixed handshake bodies: Finished (the verify data alone,
 * whose length the negotiated hash fixes) and KeyUpdate (one request byte).
 * The Finished value itself is compared by the key schedule, not here. */
#include <tuz/tls_codec.h>

#include <cstring>

#include "tls/hello_internal.h"

using namespace tuz::tls;

namespace {

// Parses and writes the bodies of two handshake messages, without the 4-byte handshake header
// around them. Data goes straight between the caller's buffers: nothing is allocated and no state
// is kept between calls. In each function bad arguments are refused first, then bad lengths or
// values, and output is written last, so a failed call leaves it as it was. The limit here is 2^24
// - 1, the largest body a 24-bit handshake length can describe.
constexpr size_t kMaxBody = 16777215;

}  // namespace

extern "C" {

bool tuzTlsFinishedParse(xbytesview body, size_t expectedSize, xbytesview *verifyData)
{
    constexpr cstr op = "parse-finished";
    if (!verifyData || !viewValid(body) || !expectedSize || expectedSize > kMaxBody)
        return argumentError(op, "TLS Finished input, expected size or output is invalid");
    // A parsed Finished is a view of body rather than a copy, so the caller's bytes must outlive
    // it.
    if (body.Size != expectedSize)
        return raise(XERR_PROTOCOL, XTLS_ERROR_VERIFY, op, "TLS Finished verify data length is inconsistent", 0);
    *verifyData = body;
    return true;
}

bool tuzTlsFinishedEncode(xbytesview verifyData, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "write-finished";
    if (!output || !verifyData.Size || !verifyData.Data || verifyData.Size > kMaxBody)
        return argumentError(op, "TLS Finished input or output is invalid");
    if (capacity < verifyData.Size)
        return raise(XERR_RANGE, XTLS_ERROR_VERIFY, op, "TLS Finished output buffer is too small");
    // memmove lets the verify data already lie inside the output buffer.
    std::memmove(output, verifyData.Data, verifyData.Size);
    return true;
}

bool tuzTlsKeyUpdateParse(xbytesview body, xtlskeyupdate *request)
{
    constexpr cstr op = "parse-key-update";
    if (!request || !viewValid(body))
        return argumentError(op, "TLS KeyUpdate input or output is invalid");
    // Size is tested first, so Data[0] is not read from an empty body. The values 0 and 1 pass; 2
    // is a protocol error.
    if (body.Size != 1 || body.Data[0] > 1)
        return raise(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, op, "TLS KeyUpdate request value is invalid", 0);
    *request = (xtlskeyupdate)body.Data[0];
    return true;
}

bool tuzTlsKeyUpdateEncode(xtlskeyupdate request, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "write-key-update";
    // The unsigned cast turns a negative enum value into a large one, so this single comparison
    // covers both ends.
    if ((unsigned)request > 1 || !output)
        return argumentError(op, "TLS KeyUpdate request or output is invalid");
    if (!capacity)
        return raise(XERR_RANGE, XTLS_ERROR_HANDSHAKE, op, "TLS KeyUpdate output buffer is too small");
    output[0] = (uint8_t)request;
    return true;
}

}  // extern "C"
