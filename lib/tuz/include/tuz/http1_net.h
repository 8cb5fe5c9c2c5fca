/* HTTP/1 heads read straight from a TCP stream's receive chain: the end of
 * the head is found in the chain, only that prefix is made contiguous (a copy
 * happens only when the head spans blocks) and the head parser runs on it.
 * Nothing is consumed: the caller consumes the head's Bytes when done, and
 * whatever follows the head stays in the chain. The parsed views point into
 * the chain's first block and stay valid until the chain changes. */
#ifndef TUZ_HTTP1_NET_H
#define TUZ_HTTP1_NET_H

#include <tuz/core.h>
#include <tuz/http1.h>
#include <tuz/net.h>
#include <tuz/tcp.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP1_NET
#define TUZ_FEATURE_HTTP1_NET 1
#endif
#else
#if defined(TUZ_FEATURE_HTTP1_NET) && !defined(TUZ_FEATURE_HTTP1)
#error "TUZ_FEATURE_HTTP1_NET requires http1"
#endif
#if defined(TUZ_FEATURE_HTTP1_NET) && !defined(TUZ_FEATURE_TCP)
#error "TUZ_FEATURE_HTTP1_NET requires tcp"
#endif
#endif

#ifdef TUZ_FEATURE_HTTP1_NET

TUZ_BEGIN_DECLS

/* Results, heads, limits (NULL: the defaults) and errors as for
 * tuzHttp1RequestParse. Only CR LF CR LF ends a head; a chain holding more
 * than MaxHead bytes without one is handed to the parser as MaxHead + 1
 * bytes, so the parser reports the head as too large. */
rimo1status tuzHttp1RequestParseBuffer(xnetbuf *pBuffer, rimo1head *pHead, const rimo1limits *pLimits,
                                       rimo1errorinfo *pError);
rimo1status tuzHttp1ResponseParseBuffer(xnetbuf *pBuffer, rimo1head *pHead, const rimo1limits *pLimits,
                                        rimo1errorinfo *pError);

/* True when the stream is OPEN, neither side has ended and no input is
 * buffered: it can carry another exchange. False for NULL. */
bool tuzHttp1NetReusable(xnetstream *pStream);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP1_NET */

#endif
