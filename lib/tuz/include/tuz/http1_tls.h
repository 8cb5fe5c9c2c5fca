/* HTTP/1 heads read from a TLS stream's plaintext: the same search and
 * parse as the TCP readers of http1_net.h, over the stream's chain of
 * decrypted blocks. On the stream's worker. Nothing is consumed; the views
 * point into the chain's first block and stay valid until it changes. When
 * the head is incomplete and plaintext waits, the stream is asked to keep it
 * and read more (tuzTlsStreamReadMore), so the answer stays MORE until the
 * next records arrive. */
#ifndef TUZ_HTTP1_TLS_H
#define TUZ_HTTP1_TLS_H

#include <tuz/core.h>
#include <tuz/http1.h>
#include <tuz/http1_net.h>
#include <tuz/tls_stream.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP1_TLS
#define TUZ_FEATURE_HTTP1_TLS 1
#endif
#else
#if defined(TUZ_FEATURE_HTTP1_TLS) && !defined(TUZ_FEATURE_HTTP1_NET)
#error "TUZ_FEATURE_HTTP1_TLS requires http1_net"
#endif
#if defined(TUZ_FEATURE_HTTP1_TLS) && !defined(TUZ_FEATURE_TLS_STREAM)
#error "TUZ_FEATURE_HTTP1_TLS requires tls_stream"
#endif
#endif

#ifdef TUZ_FEATURE_HTTP1_TLS

TUZ_BEGIN_DECLS

/* Results, heads, limits (NULL: the defaults) and errors as for
 * tuzHttp1RequestParseBuffer; ERROR with the stream's error current when
 * its plaintext cannot be reached, joined or read further. */
rimo1status tuzHttp1RequestParseTls(xtlsstream *pStream, rimo1head *pHead, const rimo1limits *pLimits,
                                    rimo1errorinfo *pError);
rimo1status tuzHttp1ResponseParseTls(xtlsstream *pStream, rimo1head *pHead, const rimo1limits *pLimits,
                                     rimo1errorinfo *pError);

/* True when the stream is OPEN with no plaintext waiting, its session READY
 * without an alert from the peer (a TLS 1.3 server stays READY after the
 * peer's close_notify) and its TCP transport reusable (tuzHttp1NetReusable).
 * False for NULL. */
bool tuzHttp1TlsReusable(xtlsstream *pStream);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP1_TLS */

#endif
