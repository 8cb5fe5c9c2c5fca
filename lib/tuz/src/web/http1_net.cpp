/* HTTP/1 heads from a network buffer chain: finds the CR LF CR LF that ends
 * the head by walking the chain's line feeds, pulls only the head (or
 * MaxHead + 1 bytes of an oversized one) into the first block and hands that
 * view to the stateless head parser. Where the search stopped is kept in the
 * chain, so a head arriving in pieces costs linear work. Also the reuse
 * check of a TCP stream for another exchange. */
#include "web/http1_net_internal.h"

#include <tuz/http1_net.h>

#include "http/http1_internal.h"
#include "net/buffer_internal.h"

#include <cstring>

using namespace tuz::http1;

using tuz::web::HeadParser;
using tuz::web::HeadPullup;

namespace {

/* Progress between calls, in the chain's scan words. While the chain is one
 * block the parser's own line scan runs on it (it may refuse a broken start
 * line before the head is complete); once it spreads over several blocks
 * only the end of the head is searched, with cursors that keep each block
 * walked once. */
constexpr size_t kVerdict = 1, kSpread = 2;

struct Progress {
    rimo1headfinder Finder; /* one block */
    size_t Searched;        /* several blocks: no head ends at a line feed before it */
    tuz::net::BufCursor Find, Peek;
    bool Spread;
};

uint64_t mixIn(uint64_t h, uint64_t v)
{
    h ^= v + 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

// The progress of one set of limits: a change of limits starts over.
uint64_t progressTag(const rimo1limits &limits)
{
    uint64_t h = mixIn(0x6874747031686561ull, limits.MaxHead);
    return mixIn(mixIn(h, limits.MaxStartLine), limits.MaxFieldLine);
}

const xnetblock *blockOf(size_t word) { return reinterpret_cast<const xnetblock *>(uintptr_t(word)); }
size_t wordOf(const xnetblock *block) { return size_t(reinterpret_cast<uintptr_t>(block)); }

Progress progressLoad(const xnetbuf *chain, uint64_t tag)
{
    Progress p{};
    if (chain->ScanEpoch != chain->Epoch || chain->ScanTag != tag)
        return p;
    const size_t *w = chain->Scan;
    p.Spread = w[5] & kSpread;
    if (p.Spread) {
        p.Searched = w[0];
        p.Find = tuz::net::BufCursor{blockOf(w[1]), w[2]};
        p.Peek = tuz::net::BufCursor{blockOf(w[3]), w[4]};
        return p;
    }
    p.Finder = rimo1headfinder{.Scanned = w[0], .LineStart = w[1], .Lines = w[2], .Found = uint32(w[5] & kVerdict)};
    return p;
}

void progressStore(xnetbuf *chain, uint64_t tag, const Progress &p)
{
    chain->ScanEpoch = chain->Epoch;
    chain->ScanTag = tag;
    size_t *w = chain->Scan;
    if (p.Spread) {
        w[0] = p.Searched;
        w[1] = wordOf(p.Find.Block);
        w[2] = p.Find.Base;
        w[3] = wordOf(p.Peek.Block);
        w[4] = p.Peek.Base;
        w[5] = kSpread;
        return;
    }
    w[0] = p.Finder.Scanned;
    w[1] = p.Finder.LineStart;
    w[2] = p.Finder.Lines;
    w[3] = w[4] = 0;
    w[5] = p.Finder.Found ? kVerdict : 0;
}

// Length of the head within the first `window` bytes, or 0 when it does not
// end there; the search carries on from p.Searched and leaves it where the
// next search may start.
size_t headEnd(const xnetbuf *chain, size_t window, Progress &p)
{
    for (size_t at = p.Searched;; ++at) {
        at = tuz::net::bufFindFrom(chain, '\n', at, &p.Find);
        if (at == TUZ_NPOS || at >= window) {
            p.Searched = window > p.Searched ? window : p.Searched;
            return 0;
        }
        uint8_t tail[4];
        if (at >= 3 && tuz::net::bufPeekFrom(chain, at - 3, tail, 4, &p.Peek) == 4 &&
            memcmp(tail, "\r\n\r\n", 4) == 0) {
            p.Searched = at;
            return at + 1;
        }
    }
}

rimo1status parsePrefix(HeadParser parse, xnetbuf *chain, const HeadPullup &pullup, size_t size, rimo1head *head,
                        const rimo1limits *limits, rimo1errorinfo *error)
{
    // A head inside the first block is parsed where it is: nothing to join.
    xnetspan span{};
    if ((!tuzNetBufFront(chain, &span) || span.Size < size) && !pullup.Pull(pullup.Owner, chain, size, &span))
        return RIMO1_ERROR;
    return parse(xbytesview{span.Data, size}, head, limits, error);
}

// The whole search, carried on from where p says it stopped.
rimo1status parseSearched(HeadParser parse, xnetbuf *chain, const HeadPullup &pullup, Progress &p, size_t maxHead,
                          rimo1head *head, const rimo1limits *limits, rimo1errorinfo *error)
{
    size_t total = tuzNetBufSize(chain);
    size_t window = maxHead > SIZE_MAX - 4 ? total : (maxHead + 4 < total ? maxHead + 4 : total);
    if (size_t length = headEnd(chain, window, p))
        return parsePrefix(parse, chain, pullup, length, head, limits, error);
    if (total > maxHead)
        return parsePrefix(parse, chain, pullup, maxHead + 1, head, limits, error);
    xnetspan front{};
    if (tuzNetBufFront(chain, &front) && front.Size == total)
        return parse(xbytesview{front.Data, front.Size}, head, limits, error);
    return parse(xbytesview{nullptr, 0}, head, limits, error);
}

bool chainPullup(ptr, xnetbuf *chain, size_t size, xnetspan *span) { return tuzNetBufPullup(chain, size, span); }

constexpr HeadPullup kChainPullup = {.Pull = chainPullup, .Owner = nullptr};

}  // namespace

namespace tuz::web {

rimo1status headParse(HeadParser parse, xnetbuf *chain, const HeadPullup &pullup, rimo1head *head,
                      const rimo1limits *limits, rimo1errorinfo *error)
{
    if (!chain)
        return parse(xbytesview{nullptr, 1}, head, limits, error);
    if (limits && !tuzMemRangeValid(limits, sizeof *limits))
        return parse(xbytesview{nullptr, 0}, head, limits, error);
    rimo1limits bound = limits ? load<rimo1limits>(limits) : kHeadLimits;
    size_t total = tuzNetBufSize(chain);
    if (total == 0)
        return parse(xbytesview{nullptr, 0}, head, limits, error);
    uint64_t tag = progressTag(bound);
    Progress p = progressLoad(chain, tag);
    xnetspan front{};
    bool single = tuzNetBufFront(chain, &front) && front.Size == total;
    if (!p.Spread && single && total <= bound.MaxHead) {
        // The parser answers MORE exactly while its line scan does: only a
        // verdict (a complete head, or a refusal) needs the parser itself.
        rimo1status found = tuzHttp1HeadFind(&p.Finder, xbytesview{front.Data, front.Size}, limits);
        progressStore(chain, tag, p);
        if (found == RIMO1_MORE)
            return parse(xbytesview{nullptr, 0}, head, limits, error);
        Progress once{};
        return parseSearched(parse, chain, pullup, once, bound.MaxHead, head, limits, error);
    }
    if (!p.Spread)
        p = Progress{.Finder = {}, .Searched = 0, .Find = {}, .Peek = {}, .Spread = true};
    uint64_t epoch = chain->Epoch;
    rimo1status status = parseSearched(parse, chain, pullup, p, bound.MaxHead, head, limits, error);
    // A pull-up rewrote the front: the offsets still hold, the cursors do not.
    if (chain->Epoch != epoch)
        p.Find = p.Peek = tuz::net::BufCursor{};
    progressStore(chain, tag, p);
    return status;
}

}  // namespace tuz::web

extern "C" {

rimo1status tuzHttp1RequestParseBuffer(xnetbuf *pBuffer, rimo1head *pHead, const rimo1limits *pLimits,
                                       rimo1errorinfo *pError)
{
    return tuz::web::headParse(tuzHttp1RequestParse, pBuffer, kChainPullup, pHead, pLimits, pError);
}

rimo1status tuzHttp1ResponseParseBuffer(xnetbuf *pBuffer, rimo1head *pHead, const rimo1limits *pLimits,
                                        rimo1errorinfo *pError)
{
    return tuz::web::headParse(tuzHttp1ResponseParse, pBuffer, kChainPullup, pHead, pLimits, pError);
}

bool tuzHttp1NetReusable(xnetstream *pStream)
{
    xnetstreamstats stats;
    return pStream && tuzNetStreamStats(pStream, &stats) && stats.State == XNET_STREAM_OPEN && !stats.ReadEnded &&
           !stats.WriteEnded && stats.BufferedBytes == 0;
}

}  // extern "C"
