/* The decoding layer's configuration, its event table, its report and its
 * reset; the chain itself is in decode_chain.cpp. */
#include "decode_internal.h"

#include "http/message_internal.h"

namespace tuz::rimo {

namespace {

// Decides whether a call's response is decoded and puts the decoding handlers between the exchange
// and the call's own events. decodeConfigure checks the policy, resets the state and may advertise
// codings on the request; decodeWrap then stores the call's event table and returns one whose data
// is the state, which must outlive its use. A decoding failure staged along the way becomes a
// client error in decodeReport.
constexpr rimodecompressconfig kDefaults{RIMO_DECOMPRESS_BODY_DEFAULT, RIMO_DECOMPRESS_CODINGS_DEFAULT, true};

constexpr cstr kConfigure = "configure-http-decompression";

bool decodeInformational(rimoresponse *r, ptr data)
{
    auto &s = *static_cast<DecodeState *>(data);
    // No null test is needed: decodeWrap installs this handler only when the inner one exists.
    return s.inner.Informational(r, s.inner.Data);
}

}  // namespace

bool decodeConfigure(DecodeState &s, const rimodecompressconfig *client, rimodecompressmode mode,
                     rimorequest *request)
{
    rimodecompressconfig c = client ? *client : kDefaults;
    // The unsigned cast also catches negative values: -1 becomes 4294967295.
    if (uint32(mode) > RIMO_DECOMPRESS_RAW)
        return raise(XERR_ARGUMENT, kClientDomain, RIMO_CLIENT_ERROR_DECOMPRESSION, kConfigure,
                     "HTTP call decompression mode is invalid");
    // A client refuses more; a call made without one must not overrun the chain.
    if (c.MaxCodings > RIMO_DECOMPRESS_CODINGS_MAX)
        return raise(XERR_ARGUMENT, kClientDomain, RIMO_CLIENT_ERROR_DECOMPRESSION, kConfigure,
                     "HTTP decompression config range is invalid");
    // Comes after the checks, so a refused configuration leaves the state as it was.
    decodeReset(s);
    // The mode outranks the configuration: AUTO decodes even if `Enabled` is false, and RAW never
    // does.
    s.enabled = mode == RIMO_DECOMPRESS_AUTO || (mode == RIMO_DECOMPRESS_DEFAULT && c.Enabled);
    s.maxBody = c.MaxBody;
    s.maxCodings = c.MaxCodings;
    // A caller's own Range or Accept-Encoding only keeps the header from being added; decoding
    // stays enabled.
    if (!s.enabled || tuzHttpRequestHeader(request, xstrview{"Range", 5}) ||
        tuzHttpRequestHeader(request, xstrview{"Accept-Encoding", 15}))
        return true;
    if (!tuzHttpRequestAddHeader(request, xstrview{"Accept-Encoding", 15}, xstrview{"gzip, deflate", 13}))
        return clientRaise(RIMO_CLIENT_ERROR_DECOMPRESSION, {XERR_MEMORY}, XERR_VALUE, "prepare-http-accept-encoding",
                           "HTTP automatic Accept-Encoding could not be added");
    return true;
}

rimo1exchangeevents decodeWrap(DecodeState &s, const rimorequest *request, const rimo1exchangeevents &inner)
{
    s.request = request;
    s.inner = inner;
    // Headers and Body are installed even without inner handlers, because the decoding must still
    // run and they cope with a missing one.
    return rimo1exchangeevents{
        .Informational = inner.Informational ? decodeInformational : nullptr,
        .Headers = decodeHeaders,
        .Body = decodeBody,
        .Data = &s,
    };
}

bool decodeReport(const DecodeState &s)
{
    // Memory and range causes keep their kind, such as the range error for too many nested
    // codings; others count as a protocol error.
    return raise(causeKind(s.staged.error, {XERR_MEMORY, XERR_RANGE}, XERR_PROTOCOL), kClientDomain,
                 RIMO_CLIENT_ERROR_DECOMPRESSION, "decode-http-response", "HTTP response content decoding failed",
                 s.staged.error);
}

// Clears what belongs to one response. The enabled flag, the limits, the request and the inner
// events stay for the next one.
void decodeReset(DecodeState &s)
{
    tuzHttpDecodeDestroy(s.chain);
    s.chain = nullptr;
    s.count = 0;
    s.response = nullptr;
    s.total = 0;
    s.active = s.failed = s.stopped = false;
    s.staged.release();
}

}  // namespace tuz::rimo

extern "C" void tuzHttpDecompressConfigInit(rimodecompressconfig *pConfig)
{
    if (!tuz::rimo::recordValid(pConfig, sizeof *pConfig)) {
        tuz::rimo::raise(XERR_ARGUMENT, tuz::rimo::kClientDomain, RIMO_CLIENT_ERROR_ARGUMENT,
                         "init-http-decompress-config", "HTTP decompression config range is invalid");
        // There is no return value, so the caller learns of the failure only from the current
        // error.
        return;
    }
    *pConfig = tuz::rimo::kDefaults;
}
