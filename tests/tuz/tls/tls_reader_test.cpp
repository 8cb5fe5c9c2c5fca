// The handshake reassembly reader: splitting, limits, buffer retention and
// allocation failure.
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/memory_stats.h>
#include <tuz/tls_codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tls/record_internal.h"
#include "tuz/expect_error.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes one handshake message: the type, the body length in three bytes with the highest first,
// then the body. A body of 3000 gives the length bytes 0, 11, 184. The body runs 3, 10, 17 and so
// on; since 7 is odd it repeats only after 256 bytes, so lost or shifted bytes show up in a
// comparison.
Bytes message(uint8_t type, size_t body)
{
    Bytes m = {type, (uint8_t)(body >> 16), (uint8_t)(body >> 8), (uint8_t)body};
    for (size_t i = 0; i < body; ++i)
        m.push_back((uint8_t)(i * 7 + 3));
    return m;
}

// Ties a reader to a scope, so that its buffer is freed even when an ASSERT leaves the test early.
// The defaults are the same numbers that the library's own configuration init fills in.
struct Reader {
    xtlshandshakereader r{};
    explicit Reader(size_t limit = 1048576, size_t retain = 16384)
    {
        xtlshandshakereaderconfig c{limit, retain};
        EXPECT_TRUE(tuzTlsHandshakeReaderInit(&r, &c));
    }
    ~Reader() { tuzTlsHandshakeReaderUnit(&r); }
};

// Feeds the input in pieces of the given sizes (the last repeated), calling
// Read again on leftovers, and collects the delivered messages.
std::vector<Bytes> feed(xtlshandshakereader *r, const Bytes &input, std::vector<size_t> pieces)
{
    std::vector<Bytes> out;
    size_t at = 0, k = 0;
    while (at < input.size()) {
        // The pieces must be neither empty nor zero: an empty list has no last entry to repeat,
        // and a zero repeated at the end would never move the input forward. For example {1, 3, 2}
        // feeds 1, 3, 2, 2, 2 and so on, with the last piece cut to what remains.
        size_t n = pieces[k < pieces.size() ? k : pieces.size() - 1];
        ++k;
        if (n > input.size() - at)
            n = input.size() - at;
        xbytesview piece{input.data() + at, n};
        while (piece.Size) {
            size_t used = 0;
            xtlshandshake m{};
            xtlsresult res = tuzTlsHandshakeReaderRead(r, piece, &used, &m);
            EXPECT_NE(res, XTLS_ERROR);
            if (res == XTLS_ERROR)
                return out;
            EXPECT_TRUE(tuz::tls::handshakeReaderValid(r));
            EXPECT_LE(used, piece.Size);
            if (res == XTLS_OK) {
                // The body is a view into the input or the reader's buffer, so the message is
                // copied before the next Read can change what lies behind it. The header is
                // rebuilt from type and size, which lets the result be compared with the original
                // encoding.
                Bytes whole = {m.Type, (uint8_t)(m.Body.Size >> 16), (uint8_t)(m.Body.Size >> 8),
                               (uint8_t)m.Body.Size};
                whole.insert(whole.end(), m.Body.Data, m.Body.Data + m.Body.Size);
                EXPECT_EQ(m.EncodedSize, whole.size());
                out.push_back(whole);
            } else {
                // A request for more input must have consumed the whole piece. If bytes were left
                // over, the loop would offer them again without gaining anything.
                EXPECT_EQ(used, piece.Size);
            }
            piece.Data += used;
            piece.Size -= used;
        }
        at += n;
    }
    return out;
}

TEST(TlsReader, FlightInEveryPiecing)
{
    Bytes a = message(2, 70), b = message(11, 3000), c = message(14, 0), d = message(12, 1);
    Bytes flight = a;
    for (const Bytes *m : {&b, &c, &d})
        flight.insert(flight.end(), m->begin(), m->end());
    // Single bytes cut every header apart, the mixed sizes cut headers and bodies at changing
    // places, and 77 crosses from the first message of 74 bytes into the next. The flight has 3087
    // bytes, so 4000 is cut down to the whole input.
    for (std::vector<size_t> pieces : {std::vector<size_t>{flight.size()}, {1}, {3}, {5}, {1, 3, 2}, {4000}, {77}}) {
        SCOPED_TRACE(pieces[0]);
        Reader reader;
        std::vector<Bytes> got = feed(&reader.r, flight, pieces);
        EXPECT_EQ(got, (std::vector<Bytes>{a, b, c, d}));
        // The largest message is 3000 bytes of body plus 4 of header. The buffer may not grow
        // beyond it, however the pieces fall.
        EXPECT_LE(reader.r.Capacity, 3004u);
    }
}

TEST(TlsReader, SplitHeaderThenBodyInThreeReads)
{
    Reader reader;
    Bytes m = message(11, 9);
    size_t used = 0;
    xtlshandshake out{};
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {m.data(), 1}, &used, &out), XTLS_AGAIN);
    // One byte in, the reader can ask only for the full header. Once all 4 header bytes are there
    // the length 9 is known and the requirement becomes 4 + 9 = 13, counted from the start of the
    // message. The body then arrives as 2, 3 and 4 bytes.
    EXPECT_EQ(tuzTlsHandshakeReaderRequired(&reader.r), 4u);
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {m.data() + 1, 3}, &used, &out), XTLS_AGAIN);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(tuzTlsHandshakeReaderRequired(&reader.r), 13u);
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {m.data() + 4, 2}, &used, &out), XTLS_AGAIN);
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {m.data() + 6, 3}, &used, &out), XTLS_AGAIN);
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {m.data() + 9, 4}, &used, &out), XTLS_OK);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(out.Type, 11);
    ASSERT_EQ(out.Body.Size, 9u);
    EXPECT_EQ(memcmp(out.Body.Data, m.data() + 4, 9), 0);
    EXPECT_EQ(out.Body.Data, reader.r.Data + 4);  // a view of the reader
}

TEST(TlsReader, WholeMessageIsAViewOfTheInputWithoutAllocation)
{
    Reader reader;
    Bytes m = message(11, 5000);
    m.push_back(14);  // start of the next message stays unconsumed
    // Counting starts after the test's own vectors are built and the figures are read right after
    // the Read, so the allocations seen are the reader's. Zero of them, together with the body
    // pointer into m, shows that a message lying whole in the input is not copied.
    tuzMemStatsEnable(true);
    tuzMemStatsReset();
    size_t used = 0;
    xtlshandshake out{};
    ASSERT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {m.data(), m.size()}, &used, &out), XTLS_OK);
    xmemstats stats{};
    tuzMemStatsGet(&stats);
    tuzMemStatsEnable(false);
    EXPECT_EQ(stats.MallocCalls + stats.ReallocCalls + stats.CallocCalls, 0u);
    EXPECT_EQ(used, 5004u);
    EXPECT_EQ(out.Body.Data, m.data() + 4);
    EXPECT_EQ(reader.r.Capacity, 0u);
    EXPECT_EQ(tuzTlsHandshakeReaderRequired(&reader.r), 4u);
}

TEST(TlsReader, EmptyBodyInPiecesNeedsNoBuffer)
{
    Reader reader;
    Bytes m = {14, 0, 0, 0, 20, 0};
    size_t used = 0;
    xtlshandshake out{};
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {m.data(), 2}, &used, &out), XTLS_AGAIN);
    // The fourth header byte delivers it; the bytes after it are not taken.
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {m.data() + 2, 4}, &used, &out), XTLS_OK);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(out.Type, 14);
    EXPECT_EQ(out.Body.Size, 0u);
    EXPECT_EQ(out.EncodedSize, 4u);
    EXPECT_EQ(reader.r.Data, nullptr);
    // Ready stays set after a delivery that came through the split header, even though there is no
    // buffer. Reset clears it and the header bytes kept so far.
    EXPECT_TRUE(reader.r.Ready);
    EXPECT_TRUE(tuzTlsHandshakeReaderReset(&reader.r));
    EXPECT_FALSE(reader.r.Ready);
    EXPECT_EQ(reader.r.HeaderSize, 0);
}

TEST(TlsReader, LimitFailsBeforeAnyBodyIsBuffered)
{
    for (bool split : {false, true}) {
        // The limit counts the header: 100 + 4 = 104 just fits, 101 + 4 = 105 does not. Pieces of
        // one byte go through the buffer, while a piece of 200 is cut to the whole message and is
        // delivered straight from the input.
        Reader reader(104, 64);
        Bytes fits = message(11, 100), over = message(11, 101);
        EXPECT_EQ(feed(&reader.r, fits, {split ? 1u : 200u}), std::vector<Bytes>{fits});
        EXPECT_LE(reader.r.Capacity, 104u);
        tuzTlsHandshakeReaderReset(&reader.r);
        size_t used = 0;
        xtlshandshake out{};
        if (split) {
            ASSERT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {over.data(), 2}, &used, &out), XTLS_AGAIN);
        }
        size_t from = split ? 2 : 0;
        // The copy is compared byte for byte after the failure: a refused read consumes nothing
        // and changes no field, even if two header bytes were already held. The error offset is 1
        // both ways, the place in the message where the length begins.
        xtlshandshakereader before = reader.r;
        EXPECT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {over.data() + from, over.size() - from}, &used, &out),
                  XTLS_ERROR);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(memcmp(&before, &reader.r, sizeof before), 0);
        EXPECT_STREQ(tuzErrorData(tuzGetError()), "offset=1");
        expectError({XERR_RANGE, TUZ_TLS_DOMAIN, XTLS_ERROR_LIMIT, "read-handshake",
                     "TLS handshake message exceeds the configured limit"});
    }
}

TEST(TlsReader, GrowthIsCappedAtTheMessageAndResetHonoursRetain)
{
    // With the header these are 16384 and 16385 bytes, on either side of the default retain size.
    // Reset keeps the first buffer for reuse and frees the second.
    for (size_t body : {16380u, 16381u}) {
        Reader reader;
        Bytes m = message(11, body);
        EXPECT_EQ(feed(&reader.r, m, {100}).size(), 1u);
        EXPECT_EQ(reader.r.Capacity, body + 4);  // never more than the message
        ASSERT_TRUE(tuzTlsHandshakeReaderReset(&reader.r));
        if (body + 4 <= 16384) {
            EXPECT_EQ(reader.r.Capacity, 16384u);
            EXPECT_NE(reader.r.Data, nullptr);
        } else {
            EXPECT_EQ(reader.r.Capacity, 0u);
            EXPECT_EQ(reader.r.Data, nullptr);
        }
        EXPECT_EQ(reader.r.Size, 0u);
    }
}

TEST(TlsReader, FailedGrowthLeavesTheReaderAsItWas)
{
    Reader reader;
    Bytes m = message(11, 2000);
    size_t used = 0;
    xtlshandshake out{};
    // Ten bytes are the header and the first 6 bytes of the body, so the reader already holds a
    // partial message when the failures begin.
    ASSERT_EQ(tuzTlsHandshakeReaderRead(&reader.r, {m.data(), 10}, &used, &out), XTLS_AGAIN);
    int failures = 0;
    for (size_t at = 10; at < m.size();) {
        xtlshandshakereader before = reader.r;
        Bytes snapshot(reader.r.Data, reader.r.Data + reader.r.Size);
        // Makes the next allocation fail. A read that fits in the present buffer makes none and
        // simply goes on; a read that must grow the buffer fails and is repeated below with the
        // same bytes.
        ASSERT_TRUE(tuzMemDebugFailAfter(0));
        size_t n = std::min<size_t>(300, m.size() - at);
        xtlsresult res = tuzTlsHandshakeReaderRead(&reader.r, {m.data() + at, n}, &used, &out);
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            ASSERT_NE(res, XTLS_ERROR);
            at += used;
            continue;
        }
        {
            ++failures;
            ASSERT_EQ(res, XTLS_ERROR);
            EXPECT_EQ(used, 0u);
            // Comparing the structure shows that the buffer pointer and sizes are unchanged;
            // comparing with the snapshot shows that the bytes behind the pointer are too.
            EXPECT_EQ(memcmp(&before, &reader.r, sizeof before), 0);
            EXPECT_EQ(Bytes(reader.r.Data, reader.r.Data + reader.r.Size), snapshot);
            const xerror *e = tuzGetError();
            ASSERT_NE(e, nullptr);
            EXPECT_NE(tuzErrorCause(e), nullptr);
            EXPECT_EQ(tuzErrorData(e), "offset=" + std::to_string(before.Size));
            expectError({XERR_MEMORY, TUZ_TLS_DOMAIN, XTLS_ERROR_HANDSHAKE, "buffer-handshake",
                         "TLS handshake reassembly buffer allocation failed"});
        }
        // With allocation working again the same input is accepted, so a failed growth costs the
        // caller nothing but a retry.
        res = tuzTlsHandshakeReaderRead(&reader.r, {m.data() + at, n}, &used, &out);
        ASSERT_NE(res, XTLS_ERROR);
        at += used;
    }
    // Guards the test itself: without a single failed growth the loop would pass and prove
    // nothing.
    EXPECT_GT(failures, 0);
    EXPECT_EQ(out.Body.Size, 2000u);
}

TEST(TlsReader, ContractFailures)
{
    xtlshandshakereaderconfig c{};
    EXPECT_TRUE(tuzTlsHandshakeReaderConfigInit(&c));
    EXPECT_EQ(c.Limit, 1048576u);
    EXPECT_EQ(c.Retain, 16384u);
    EXPECT_FALSE(tuzTlsHandshakeReaderConfigInit(nullptr));
    expectError({XERR_ARGUMENT, TUZ_TLS_DOMAIN, XTLS_ERROR_ARGUMENT, "init-handshake-reader-config",
                 "TLS handshake reader config is null"});
    EXPECT_FALSE(tuzTlsHandshakeReaderInit(nullptr, nullptr));
    expectError({XERR_ARGUMENT, TUZ_TLS_DOMAIN, XTLS_ERROR_ARGUMENT, "init-handshake-reader",
                 "TLS handshake reader is null"});
    xtlshandshakereader r;
    // Init must not depend on what the memory held before, and the pattern would expose it if it
    // did.
    memset(&r, 0x33, sizeof r);
    // The smallest limit is the 4-byte header, so 3 is too low. The largest body a three-byte
    // length can give is 16777215, which makes 16777219 the largest message and 16777220 one too
    // many. In the last case the retain size exceeds the limit.
    for (xtlshandshakereaderconfig bad : {xtlshandshakereaderconfig{3, 0}, {16777220, 0}, {100, 101}}) {
        EXPECT_FALSE(tuzTlsHandshakeReaderInit(&r, &bad));
        expectError({XERR_RANGE, TUZ_TLS_DOMAIN, XTLS_ERROR_LIMIT, "init-handshake-reader",
                     "TLS handshake reader limits are invalid"});
    }
    for (xtlshandshakereaderconfig good : {xtlshandshakereaderconfig{4, 4}, {16777219, 0}}) {
        EXPECT_TRUE(tuzTlsHandshakeReaderInit(&r, &good));
    }
    ASSERT_TRUE(tuzTlsHandshakeReaderInit(&r, nullptr));
    EXPECT_EQ(r.Limit, 1048576u);

    // Any value but zero will do: the failing Read below has to set it to zero, and that would not
    // show if it started there.
    size_t used = 7;
    xtlshandshake out{};
    Bytes m = message(1, 3);
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&r, {m.data(), m.size()}, nullptr, &out), XTLS_ERROR);
    expectError({XERR_ARGUMENT, TUZ_TLS_DOMAIN, XTLS_ERROR_ARGUMENT, "read-handshake",
                 "TLS handshake reader input or output is invalid"});
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&r, {nullptr, 1}, &used, &out), XTLS_ERROR);
    EXPECT_EQ(used, 0u);
    tuzClearError();
    // Input taken from the reader's own buffer is refused.
    ASSERT_EQ(tuzTlsHandshakeReaderRead(&r, {m.data(), 5}, &used, &out), XTLS_AGAIN);
    // Five of the 7 message bytes are buffered, so this view is the last byte held. Growing the
    // buffer could move it while the input still points into the old one.
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&r, {r.Data + r.Size - 1, 1}, &used, &out), XTLS_ERROR);
    tuzClearError();
    // A broken invariant is refused by every operation.
    xtlshandshakereader broken = r;
    broken.Required = 99;
    EXPECT_EQ(tuzTlsHandshakeReaderRead(&broken, {m.data(), 1}, &used, &out), XTLS_ERROR);
    tuzClearError();
    EXPECT_EQ(tuzTlsHandshakeReaderRequired(&broken), 0u);
    expectError({XERR_ARGUMENT, TUZ_TLS_DOMAIN, XTLS_ERROR_ARGUMENT, "required-handshake-reader",
                 "TLS handshake reader state is invalid"});
    EXPECT_FALSE(tuzTlsHandshakeReaderReset(&broken));
    expectError({XERR_ARGUMENT, TUZ_TLS_DOMAIN, XTLS_ERROR_ARGUMENT, "reset-handshake-reader",
                 "TLS handshake reader state is invalid"});
    tuzTlsHandshakeReaderUnit(&r);
    EXPECT_EQ(r.Data, nullptr);
    tuzTlsHandshakeReaderUnit(nullptr);
}

}  // namespace
