// The permessage-deflate fuzz driver, shared by the libFuzzer target and the
// corpus test: the first byte picks a window, context takeover and a piece
// size; the rest goes through the inflater as one or two messages (decoded
// output is re-encoded and must come back), through the extension list
// reader with the permessage-deflate parse and writers (what is written must
// parse back to the same record), and through the subprotocol list checks
// (which must agree with each other). WS_DEFLATE_FUZZ_FAIL reports a broken
// promise.
#ifndef TUZ_TESTS_WS_DEFLATE_FUZZ_DRIVER_H
#define TUZ_TESTS_WS_DEFLATE_FUZZ_DRIVER_H

#include <tuz/error.h>
#include <tuz/websocket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#ifndef WS_DEFLATE_FUZZ_FAIL
#include <cstdio>
// Feeds one fuzz input to three independent checks and stops at the first broken promise. run
// passes the first byte as a mode to inflateRun, and gives the same remaining bytes to all three,
// as compressed data and as list text. Refused input is normal, so the checks clear the errors it
// causes, and run finally requires that none is current. Objects are created and destroyed within
// one input. This macro may be defined beforehand, but a replacement that returns would let the
// code run on past the failed check.
#define WS_DEFLATE_FUZZ_FAIL(what) (fprintf(stderr, "%s\n", what), abort())
#endif

namespace wsdeflatefuzz {

constexpr uint64_t kLimit = 1 << 16;

// Output sink for both directions; self is the std::string to append to, and returning true lets
// the producer go on.
inline bool collect(xbytesview d, ptr self)
{
    static_cast<std::string *>(self)->append(reinterpret_cast<const char *>(d.Data), d.Size);
    return true;
}

// One message through `f` in pieces of `step`; false when it was refused.
inline bool inflateMessage(xwsinflater *f, const uint8_t *p, size_t n, size_t step, std::string &out)
{
    if (!tuzWsInflaterBegin(f, true))
        return false;
    // The last piece may be shorter: 100 bytes in steps of 38 go in as 38, 38 and 24. With n = 0
    // nothing is written and only begin and end run.
    for (size_t i = 0; i < n; i += step)
        if (!tuzWsInflaterWrite(f, xbytesview{p + i, std::min(step, n - i)}, collect, &out))
            return false;
    // The end call can deliver output as well, so it gets the same sink.
    return tuzWsInflaterEnd(f, collect, &out);
}

inline void inflateRun(uint8_t mode, const uint8_t *p, size_t n)
{
    xwsinflaterconfig c;
    tuzWsInflaterConfigInit(&c);
    // The mode byte is split into fields: bits 0-2 give a window of 8 to 15, bit 3 disables
    // context takeover, bit 4 sets Retain and bits 5-7 choose the piece size. Mode 0x2A gives a
    // window of 10, no takeover, no Retain and a step of 38.
    c.WindowBits = uint8_t(8 + (mode & 7));
    c.NoContextTakeover = mode & 8;
    c.Retain = mode & 16;
    c.OutputLimit = kLimit;
    xwsinflater *f = tuzWsInflaterCreate(&c);
    if (!f)
        WS_DEFLATE_FUZZ_FAIL("inflater creation failed");
    // Steps run from 1 to 260 bytes. With an odd n the second message gets the extra byte: 5
    // splits into 2 and 3.
    size_t step = size_t(1) + (mode >> 5) * 37, half = n / 2;
    // Both messages use the same inflater, so the second one also exercises whatever context the
    // first left behind.
    for (int m = 0; m < 2; ++m) {
        std::string out;
        const uint8_t *q = m ? p + half : p;
        size_t k = m ? n - half : half;
        bool ok = inflateMessage(f, q, k, step, out);
        // Checked before looking at ok, so the count and the limit must hold for a refused message
        // too.
        if (tuzWsInflaterSize(f) > kLimit || out.size() != tuzWsInflaterSize(f))
            WS_DEFLATE_FUZZ_FAIL("inflater delivered more than its limit or miscounted");
        if (!ok) {
            if (!tuzGetError())
                WS_DEFLATE_FUZZ_FAIL("inflater failed without an error");
            tuzClearError();
            // The refused message may have stopped midway, so the inflater is reset before the
            // second one.
            if (!tuzWsInflaterReset(f, &c))
                WS_DEFLATE_FUZZ_FAIL("inflater reset after a failure was refused");
            continue;
        }
        // Whatever decoded re-encodes and decodes back the same.
        xwsdeflater *d = tuzWsDeflaterCreate(nullptr);
        xwsinflater *back = tuzWsInflaterCreate(nullptr);
        std::string wire, again;
        // The short circuit keeps each step from running unless the one before it worked. A step
        // of wire.size() + 1 feeds the compressed data back in a single piece.
        if (!d || !back || !tuzWsDeflaterBegin(d, true) ||
            !tuzWsDeflaterWrite(d, xbytesview{reinterpret_cast<const uint8_t *>(out.data()), out.size()}, collect,
                                &wire) ||
            !tuzWsDeflaterEnd(d, collect, &wire) ||
            !inflateMessage(back, reinterpret_cast<const uint8_t *>(wire.data()), wire.size(), wire.size() + 1,
                            again) ||
            again != out)
            WS_DEFLATE_FUZZ_FAIL("decoded message does not round-trip");
        tuzWsDeflaterDestroy(d);
        tuzWsInflaterDestroy(back);
    }
    tuzWsInflaterDestroy(f);
}

inline bool sameDeflate(const xwsdeflate &a, const xwsdeflate &b)
{
    return a.Flags == b.Flags && a.ServerMaxWindowBits == b.ServerMaxWindowBits &&
           a.ClientMaxWindowBits == b.ClientMaxWindowBits;
}

// A parsed record written out and parsed again is the same record.
inline void deflateRoundTrip(const xwsdeflate &d, bool offer)
{
    char text[XWS_DEFLATE_MAX_SIZE];
    size_t size = 0;
    // Also shows that XWS_DEFLATE_MAX_SIZE is large enough for any record the parser produces.
    bool ok = offer ? tuzWsDeflateOfferWrite(&d, text, sizeof text, &size)
                    : tuzWsDeflateResponseWrite(&d, text, sizeof text, &size);
    if (!ok)
        WS_DEFLATE_FUZZ_FAIL("a parsed permessage-deflate record cannot be written");
    xstrview list{text, size};
    size_t offset = 0;
    xwsextension e;
    xwsdeflate again;
    if (tuzWsExtensionNext(list, &offset, &e) != RIMO_NEXT_ITEM ||
        !(offer ? tuzWsDeflateOfferParse(&e, &again) : tuzWsDeflateResponseParse(&e, &again)) ||
        !sameDeflate(d, again))
        WS_DEFLATE_FUZZ_FAIL("a written permessage-deflate item does not parse back");
    // Only an offer can be answered, and the answer built from it must pass the check against that
    // same offer.
    if (offer) {
        xwsdeflate response;
        if (!tuzWsDeflateAccept(&d, &response) || !tuzWsDeflateResponseCheck(&d, &response))
            WS_DEFLATE_FUZZ_FAIL("the accepted response fails its own check");
    }
}

inline void extensionRun(xstrview list)
{
    size_t offset = 0, items = 0, count = 0;
    xwsextension e;
    rimonext r;
    while ((r = tuzWsExtensionNext(list, &offset, &e)) == RIMO_NEXT_ITEM) {
        ++items;
        size_t paramOffset = 0, params = 0;
        rimoparam p;
        while (tuzWsExtensionParamNext(&e, &paramOffset, &p) == RIMO_NEXT_ITEM)
            ++params;
        // The loop above stops on a malformed parameter as well as at the end; the current error
        // tells the two apart. This needs a clean error slot, hence the clearing after each parse.
        if (tuzGetError())
            WS_DEFLATE_FUZZ_FAIL("parameters of a listed item are refused");
        xwsdeflate d;
        // Each item is tried in both roles, and being refused in one or both is fine.
        for (bool offer : {true, false}) {
            if ((offer ? tuzWsDeflateOfferParse(&e, &d) : tuzWsDeflateResponseParse(&e, &d)))
                deflateRoundTrip(d, offer);
            tuzClearError();
        }
    }
    bool counted = tuzWsExtensionCount(list, &count);
    // Counting must succeed exactly when the iteration reached the end. If two items are followed
    // by a malformed one, the loop stops without END, so the count must fail too.
    if (counted != (r == RIMO_NEXT_END) || (counted && count != items))
        WS_DEFLATE_FUZZ_FAIL("extension count disagrees with iteration");
    tuzClearError();
}

inline void protocolRun(xstrview list)
{
    bool valid = tuzWsProtocolsValid(list);
    size_t offset = 0;
    xstrview t, first{};
    rimonext r;
    while ((r = tuzWsProtocolNext(list, &offset, &t)) == RIMO_NEXT_ITEM) {
        // A null Data marks that no item has been seen yet.
        if (!first.Data)
            first = t;
        if (valid && !tuzWsProtocolsHas(list, t))
            WS_DEFLATE_FUZZ_FAIL("a listed protocol is not found");
    }
    tuzClearError();
    // Checked in one direction only: a valid list must iterate to its end, but one that iterates
    // need not be valid.
    if (valid && r != RIMO_NEXT_END)
        WS_DEFLATE_FUZZ_FAIL("a valid list does not iterate");
    xstrview selected;
    bool ok = tuzWsProtocolSelect(list, list, &selected);
    // With the same list on both sides the first item must win. Comparing the pointers also
    // requires the result to be a view into the input.
    if (ok != valid || (ok && (selected.Size != first.Size || selected.Data != first.Data)))
        WS_DEFLATE_FUZZ_FAIL("selection against itself disagrees with validity");
    tuzClearError();
}

inline void run(const uint8_t *data, size_t size)
{
    // An empty input has no mode byte to read.
    if (!size)
        return;
    inflateRun(data[0], data + 1, size - 1);
    xstrview text{reinterpret_cast<const char *>(data + 1), size - 1};
    extensionRun(text);
    protocolRun(text);
    if (tuzGetError())
        WS_DEFLATE_FUZZ_FAIL("an error was left current");
}

}  // namespace wsdeflatefuzz

#endif
