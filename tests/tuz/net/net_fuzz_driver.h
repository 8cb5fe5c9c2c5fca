// One fuzz input through the address and endpoint parsers or a framer: the
// first byte picks the target, the rest is its input. Parsed addresses must
// survive their canonical text; framers fed in pieces must agree with a
// flat-string model of the same rules. Shared by the libFuzzer target
// (net_fuzz.cpp) and the corpus test, which defines NET_FUZZ_FAIL.
#ifndef TUZ_TESTS_NET_FUZZ_DRIVER_H
#define TUZ_TESTS_NET_FUZZ_DRIVER_H

#include <tuz/error.h>
#include <tuz/net.h>
#include <tuz/net_frame.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/net_internal.h"

#ifndef NET_FUZZ_FAIL
#define NET_FUZZ_FAIL(what) abort()
#endif
/* Reports and leaves the current step, which cannot go on sensibly. */
#define NET_FUZZ_CHECK(cond)          \
    do {                              \
        if (!(cond)) {                \
            NET_FUZZ_FAIL(#cond);     \
            return;                   \
        }                             \
    } while (0)

namespace netfuzz {

struct Reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() { return size ? (size--, *data++) : 0; }
    std::string rest() { return std::string((const char *)data, size); }
};

inline void addressRoundTrip(const xnetaddr &a, bool endpoint)
{
    char text[XNET_ADDRESS_TEXT_MAX];
    size_t n = endpoint ? tuzNetAddrEndpointText(&a, text, sizeof text) : tuzNetAddrText(&a, text, sizeof text);
    NET_FUZZ_CHECK(n < sizeof text);
    xnetaddr back;
    NET_FUZZ_CHECK(endpoint ? tuzNetAddrParseEndpoint(&back, text, 0) : tuzNetAddrParse(&back, text, a.Port));
    NET_FUZZ_CHECK(tuzNetAddrEqual(&a, &back));
}

inline void fuzzAddress(const std::string &text, bool endpoint)
{
    xnetaddr a;
    memset(&a, 0x5A, sizeof a);
    const xnetaddr before = a;
    bool ok = endpoint ? tuzNetAddrParseEndpoint(&a, text.c_str(), 9) : tuzNetAddrParse(&a, text.c_str(), 9);
    if (ok)
        addressRoundTrip(a, endpoint);
    else
        NET_FUZZ_CHECK(memcmp(&a, &before, sizeof a) == 0 && tuzGetError());
    // The core on the raw bytes, NULs included, without name lookups.
    xnetaddr core;
    if (tuzNetIpParse(&core, xstrview{text.data(), text.size()}, 1, false) == 1)
        addressRoundTrip(core, false);
}

/* The line framer's rules over one flat string. */
inline xnetframestatus lineModel(const std::string &s, const std::string &d, size_t max, size_t *at)
{
    for (size_t o = s.find(d[0]); o != std::string::npos; o = s.find(d[0], o + 1)) {
        if (o > max)
            return XNET_FRAME_ERROR;
        if (s.size() - o < d.size())
            return XNET_FRAME_MORE;
        if (s.compare(o, d.size(), d) == 0) {
            *at = o;
            return XNET_FRAME_READY;
        }
    }
    return s.size() > max ? XNET_FRAME_ERROR : XNET_FRAME_MORE;
}

/* The length framer's arithmetic in 128 bits. */
inline xnetframestatus lengthModel(const std::string &s, const xnetlengthconfig &c, unsigned __int128 *total)
{
    size_t header = c.LengthOffset + c.LengthSize;
    if (s.size() < header)
        return XNET_FRAME_MORE;
    unsigned __int128 declared = 0;
    for (size_t i = 0; i < c.LengthSize; i++) {
        size_t at = c.Order == XNET_FRAME_BIG_ENDIAN ? i : c.LengthSize - 1 - i;
        declared = declared << 8 | (uint8_t)s[c.LengthOffset + at];
    }
    __int128 size = (__int128)(header + declared);
    if (header + declared > UINT64_MAX)
        return XNET_FRAME_ERROR;
    size += c.Adjustment;
    if (size < 0 || size > (__int128)UINT64_MAX || (size_t)size < header || (size_t)size < c.Strip ||
        (size_t)size > c.MaxFrame)
        return XNET_FRAME_ERROR;
    *total = (unsigned __int128)size;
    return s.size() < (size_t)size ? XNET_FRAME_MORE : XNET_FRAME_READY;
}

/* Feeds rest to the framer in pieces whose sizes come from the input. */
template <typename Next, typename Model>
inline void fuzzFramer(Reader &r, Next next, Model model)
{
    struct Chain {
        xnetbuf chain;
        Chain() { tuzNetBufInit(&chain, nullptr); }
        ~Chain() { tuzNetBufClear(&chain); }
    } owned;
    xnetbuf &input = owned.chain;
    std::vector<std::string> pieces;
    std::string text = r.rest(), buffered;
    pieces.reserve(text.size() + 1);
    for (size_t fed = 0, step = 0; fed < text.size(); step++) {
        size_t n = 1 + (uint8_t)text[step % text.size()] % 16;
        n = std::min(n, text.size() - fed);
        pieces.push_back(text.substr(fed, n));
        fed += n;
        NET_FUZZ_CHECK(tuzNetBufAppendBorrow(&input, pieces.back().data(), n));
        buffered += pieces.back();
        for (;;) {
            xnetframe frame;
            xnetframestatus got = next(&input, &frame);
            size_t payloadFrom = 0, payloadSize = 0, frameSize = 0;
            xnetframestatus want = model(buffered, &payloadFrom, &payloadSize, &frameSize);
            NET_FUZZ_CHECK(got == want);
            if (got != XNET_FRAME_READY) {
                if (got == XNET_FRAME_ERROR)
                    fed = text.size();
                break;
            }
            NET_FUZZ_CHECK(frame.PayloadOffset == payloadFrom && frame.PayloadSize == payloadSize &&
                           frame.FrameSize == frameSize);
            std::string copy(frame.PayloadSize, '\0');
            NET_FUZZ_CHECK(tuzNetFrameCopy(&input, &frame, copy.data(), copy.size()) == copy.size());
            NET_FUZZ_CHECK(copy == buffered.substr(payloadFrom, payloadSize));
            NET_FUZZ_CHECK(tuzNetFrameConsume(&input, &frame));
            buffered.erase(0, frameSize);
        }
    }
}

inline void fuzzLine(Reader &r)
{
    std::string delimiter;
    for (int n = 1 + r.byte() % 3; n > 0; n--)
        delimiter += (char)('\n' + r.byte() % 3);
    size_t max = r.byte() % 64;
    bool include = r.byte() & 1;
    xnetlineconfig config{xbytesview{(const uint8_t *)delimiter.data(), delimiter.size()}, max, include};
    xnetlineframer framer;
    NET_FUZZ_CHECK(tuzNetLineInit(&framer, &config));
    fuzzFramer(
        r, [&](const xnetbuf *in, xnetframe *f) { return tuzNetLineNext(&framer, in, f); },
        [&](const std::string &s, size_t *from, size_t *size, size_t *frame) {
            size_t at = 0;
            xnetframestatus st = lineModel(s, delimiter, max, &at);
            *from = 0;
            *size = include ? at + delimiter.size() : at;
            *frame = at + delimiter.size();
            return st;
        });
}

inline void fuzzLength(Reader &r)
{
    xnetlengthconfig c;
    c.LengthOffset = r.byte() % 4;
    c.LengthSize = 1 + r.byte() % 8;
    c.Adjustment = (int8_t)r.byte();
    if (r.byte() % 8 == 0)
        c.Adjustment = c.Adjustment < 0 ? INT64_MIN : INT64_MAX;
    c.Strip = r.byte() % 16;
    c.MaxFrame = 1 + r.byte() % 200;
    c.Order = r.byte() & 1;
    xnetlengthframer framer;
    if (!tuzNetLengthInit(&framer, &c)) {
        NET_FUZZ_CHECK(c.MaxFrame < c.Strip || c.MaxFrame < c.LengthOffset + c.LengthSize);
        return;
    }
    fuzzFramer(
        r, [&](const xnetbuf *in, xnetframe *f) { return tuzNetLengthNext(&framer, in, f); },
        [&](const std::string &s, size_t *from, size_t *size, size_t *frame) {
            unsigned __int128 total = 0;
            xnetframestatus st = lengthModel(s, c, &total);
            *from = c.Strip;
            *frame = (size_t)total;
            *size = (size_t)total - c.Strip;
            return st;
        });
}

inline void run(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    switch (r.byte() % 4) {
    case 0: fuzzAddress(r.rest(), false); break;
    case 1: fuzzAddress(r.rest(), true); break;
    case 2: fuzzLine(r); break;
    default: fuzzLength(r); break;
    }
    tuzClearError();
}

}  // namespace netfuzz

#endif
