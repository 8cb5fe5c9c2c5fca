/* HTTP/1 heads from a TLS stream's plaintext chain, through the TCP readers'
 * search; a head spread over records is joined by the stream itself, and an
 * incomplete head keeps its plaintext while the stream reads on. Also the
 * reuse check of a TLS stream for another exchange. */
#include <tuz/http1_tls.h>

#include "web/http1_net_internal.h"

using tuz::web::HeadParser;
using tuz::web::HeadPullup;

namespace {

bool streamPullup(ptr owner, xnetbuf *, size_t size, xnetspan *span)
{
    return tuzTlsStreamPullup(static_cast<xtlsstream *>(owner), size, span);
}

rimo1status parseTls(HeadParser parse, xtlsstream *stream, rimo1head *head, const rimo1limits *limits,
                     rimo1errorinfo *error)
{
    const xnetbuf *plain = tuzTlsStreamBuffer(stream);
    if (!plain)
        return RIMO1_ERROR;
    /* The chain keeps the search's progress in its scan words, which belong
     * to whoever reads heads from it. */
    rimo1status status = tuz::web::headParse(parse, const_cast<xnetbuf *>(plain),
                                             HeadPullup{.Pull = streamPullup, .Owner = stream}, head, limits, error);
    if (status == RIMO1_MORE && tuzTlsStreamAvailable(stream) != 0 && !tuzTlsStreamReadMore(stream))
        return RIMO1_ERROR;
    return status;
}

}  // namespace

extern "C" {

rimo1status tuzHttp1RequestParseTls(xtlsstream *pStream, rimo1head *pHead, const rimo1limits *pLimits,
                                    rimo1errorinfo *pError)
{
    return parseTls(tuzHttp1RequestParse, pStream, pHead, pLimits, pError);
}

rimo1status tuzHttp1ResponseParseTls(xtlsstream *pStream, rimo1head *pHead, const rimo1limits *pLimits,
                                     rimo1errorinfo *pError)
{
    return parseTls(tuzHttp1ResponseParse, pStream, pHead, pLimits, pError);
}

bool tuzHttp1TlsReusable(xtlsstream *pStream)
{
    if (!pStream || tuzTlsStreamState(pStream) != XTLS_STREAM_OPEN || tuzTlsStreamAvailable(pStream) != 0)
        return false;
    xtlssession *session = tuzTlsStreamSession(pStream);
    xtlsalertlevel level;
    uint8_t alert = 0;
    /* A TLS 1.3 server stays READY after the peer's close_notify, but no
     * request can follow it. */
    return tuzTlsSessionState(session) == XTLS_STATE_READY && !tuzTlsSessionPeerAlert(session, &level, &alert) &&
           tuzHttp1NetReusable(tuzTlsStreamTransport(pStream));
}

}  // extern "C"
