/* HTTP/1 heads from a network buffer chain: finds the CR LF CR LF that ends
 * the head by walking the chain's line feeds, pulls only the head (or
 * MaxHead + 1 bytes of an oversized one) into the first block and hands that
 * view to the stateless head parser. Also the reuse check of a TCP stream for
 * another exchange. */
#include <tuz/http1_net.h>

#include "http/http1_internal.h"

#include <cstring>

using namespace tuz::http1;

namespace {

using Parser = rimo1status (*)(xbytesview, rimo1head *, const rimo1limits *, rimo1errorinfo *);

// Length of the head within the first `window` bytes, or 0 when it does not end there.
size_t headEnd(const xnetbuf *chain, size_t window)
{
    for (size_t at = 0;; ++at) {
        at = tuzNetBufFind(chain, '\n', at);
        if (at == TUZ_NPOS || at >= window)
            return 0;
        uint8_t tail[4];
        if (at >= 3 && tuzNetBufPeek(chain, at - 3, tail, 4) == 4 && memcmp(tail, "\r\n\r\n", 4) == 0)
            return at + 1;
    }
}

rimo1status parsePrefix(Parser parse, xnetbuf *chain, size_t size, rimo1head *head, const rimo1limits *limits,
                        rimo1errorinfo *error)
{
    // A head inside the first block is parsed where it is: nothing to join.
    xnetspan span{};
    if ((!tuzNetBufFront(chain, &span) || span.Size < size) && !tuzNetBufPullup(chain, size, &span))
        return RIMO1_ERROR;
    return parse(xbytesview{span.Data, size}, head, limits, error);
}

rimo1status parseBuffer(Parser parse, xnetbuf *chain, rimo1head *head, const rimo1limits *limits,
                        rimo1errorinfo *error)
{
    if (!chain)
        return parse(xbytesview{nullptr, 1}, head, limits, error);
    if (limits && !tuzMemRangeValid(limits, sizeof *limits))
        return parse(xbytesview{nullptr, 0}, head, limits, error);
    size_t maxHead = limits ? load<rimo1limits>(limits).MaxHead : kHeadLimits.MaxHead;
    size_t total = tuzNetBufSize(chain);
    size_t window = maxHead > SIZE_MAX - 4 ? total : (maxHead + 4 < total ? maxHead + 4 : total);
    if (size_t length = headEnd(chain, window))
        return parsePrefix(parse, chain, length, head, limits, error);
    if (total > maxHead)
        return parsePrefix(parse, chain, maxHead + 1, head, limits, error);
    xnetspan front{};
    if (tuzNetBufFront(chain, &front) && front.Size == total)
        return parse(xbytesview{front.Data, front.Size}, head, limits, error);
    return parse(xbytesview{nullptr, 0}, head, limits, error);
}

}  // namespace

extern "C" {

rimo1status tuzHttp1RequestParseBuffer(xnetbuf *pBuffer, rimo1head *pHead, const rimo1limits *pLimits,
                                       rimo1errorinfo *pError)
{
    return parseBuffer(tuzHttp1RequestParse, pBuffer, pHead, pLimits, pError);
}

rimo1status tuzHttp1ResponseParseBuffer(xnetbuf *pBuffer, rimo1head *pHead, const rimo1limits *pLimits,
                                        rimo1errorinfo *pError)
{
    return parseBuffer(tuzHttp1ResponseParse, pBuffer, pHead, pLimits, pError);
}

bool tuzHttp1NetReusable(xnetstream *pStream)
{
    xnetstreamstats stats;
    return pStream && tuzNetStreamStats(pStream, &stats) && stats.State == XNET_STREAM_OPEN && !stats.ReadEnded &&
           !stats.WriteEnded && stats.BufferedBytes == 0;
}

}  // extern "C"
