/* The head search over a buffer chain, shared by the readers of TCP and TLS
 * streams: they differ only in how a head spread over blocks is made
 * contiguous. */
#ifndef TUZ_WEB_HTTP1_NET_INTERNAL_H
#define TUZ_WEB_HTTP1_NET_INTERNAL_H

#include <tuz/http1.h>
#include <tuz/net.h>

namespace tuz::web {

using HeadParser = rimo1status (*)(xbytesview, rimo1head *, const rimo1limits *, rimo1errorinfo *);

/* Joins the chain's first `size` bytes into its first block. */
struct HeadPullup {
    bool (*Pull)(ptr owner, xnetbuf *chain, size_t size, xnetspan *span);
    ptr Owner;
};

/* The head readers' search and parse; the chain keeps where the search
 * stopped, so a head arriving in pieces costs linear work. */
rimo1status headParse(HeadParser parse, xnetbuf *chain, const HeadPullup &pullup, rimo1head *head,
                      const rimo1limits *limits, rimo1errorinfo *error);

}  // namespace tuz::web

#endif
