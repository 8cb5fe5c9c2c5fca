// One fuzz input through the event-stream parser and writer, checking what
// must hold for any bytes: the first byte picks the configuration (small
// limits, UTF-8 policy, comment and retry records), the second the piece
// size, the rest is the stream. Reading it whole and in pieces gives the
// same records and the same failure; records keep to their limits, borrow
// the parser and are valid UTF-8; a failed parser refuses the next read; and
// every event and comment read, written back by the writer, reads the same.
// Shared by the libFuzzer target and the corpus test, which defines
// SSE_FUZZ_FAIL first.
#ifndef RIMO_TESTS_SSE_FUZZ_DRIVER_H
#define RIMO_TESTS_SSE_FUZZ_DRIVER_H

#include <tuz/charset.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/sse.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef SSE_FUZZ_FAIL
#define SSE_FUZZ_FAIL(what) abort()
#endif
#define SSE_FUZZ_CHECK(cond)      \
    do {                          \
        if (!(cond))              \
            SSE_FUZZ_FAIL(#cond); \
    } while (0)

namespace ssefuzz {

inline std::string plain(xstrview v) { return v.Size ? std::string(v.Data, v.Size) : std::string(); }

struct Reading {
    std::vector<std::string> records;
    rimossestatus last = RIMO_SSE_MORE;
    rimosseerrorinfo error{};
};

inline bool inside(xstrview v, const xbuffer &b)
{
    auto *base = reinterpret_cast<const char *>(b.Data);
    return v.Size == 0 || (v.Data >= base && v.Data + v.Size <= base + b.Size);
}

inline void checkRecord(const rimosseparser &p, const rimosserecord &r)
{
    const rimosseparserconfig &c = p.Config;
    auto utf8 = [](xstrview v) { return tuzUtf8Valid(v, nullptr); };
    switch (r.Kind) {
    case RIMO_SSE_RECORD_EVENT:
        SSE_FUZZ_CHECK(r.Data.Size <= c.MaxData && r.Id.Size <= c.MaxId && r.Event.Size <= c.MaxEvent + 7);
        SSE_FUZZ_CHECK(inside(r.Data, p.Data) && inside(r.Id, p.Id));
        SSE_FUZZ_CHECK(inside(r.Event, p.Event) || plain(r.Event) == "message");
        SSE_FUZZ_CHECK(utf8(r.Data) && utf8(r.Id) && utf8(r.Event) && !memchr(r.Data.Data, '\r', r.Data.Size));
        SSE_FUZZ_CHECK(r.Id.Size == 0 || !memchr(r.Id.Data, 0, r.Id.Size));
        break;
    case RIMO_SSE_RECORD_COMMENT:
        SSE_FUZZ_CHECK(c.EmitComments && r.Comment.Size <= c.MaxLine && utf8(r.Comment));
        SSE_FUZZ_CHECK(inside(r.Comment, p.Line) || inside(r.Comment, p.Scratch));
        break;
    case RIMO_SSE_RECORD_RETRY:
        SSE_FUZZ_CHECK(c.EmitRetry && r.Value == p.Retry);
        break;
    default:
        SSE_FUZZ_FAIL("a record without a kind");
    }
}

inline std::string describe(const rimosserecord &r)
{
    return std::to_string(r.Kind) + "|" + plain(r.Event) + "|" + plain(r.Data) + "|" + plain(r.Id) + "|" +
           std::to_string(r.Retry) + "|" + plain(r.Comment) + "|" + std::to_string(r.Value);
}

// Reads a stream in pieces of at most piece bytes (0: whole); each record
// is checked and kept as text. onRecord sees each record while it is valid.
template <class OnRecord>
Reading read(const rimosseparserconfig &config, const uint8_t *data, size_t size, size_t piece, OnRecord &&onRecord)
{
    Reading out;
    rimosseparser p;
    SSE_FUZZ_CHECK(tuzHttpSseParserInit(&p, &config));
    size_t step = piece ? piece : size + 1, at = 0;
    do {
        size_t n = step < size - at ? step : size - at;
        bool final = at + n == size;
        xbytesview in{data + at, n};
        for (;;) {
            size_t consumed = 0;
            rimosserecord r;
            out.last = tuzHttpSseParserRead(&p, in, final, &consumed, &r, &out.error);
            if (out.last == RIMO_SSE_ERROR) {
                SSE_FUZZ_CHECK(r.Kind == 0 && p.State == RIMO_SSE_PARSER_FAILED);
                SSE_FUZZ_CHECK(tuzErrorCode(tuzGetError()) == int32_t(out.error.Code));
                rimosseerrorinfo again;
                SSE_FUZZ_CHECK(tuzHttpSseParserRead(&p, in, final, &consumed, &r, &again) == RIMO_SSE_ERROR &&
                               again.Code == RIMO_SSE_ERROR_STATE);
                tuzClearError();
                tuzHttpSseParserUnit(&p);
                return out;
            }
            SSE_FUZZ_CHECK(consumed <= in.Size && (out.last != RIMO_SSE_MORE || consumed == in.Size));
            in.Data += consumed;
            in.Size -= consumed;
            if (out.last != RIMO_SSE_RECORD)
                break;
            checkRecord(p, r);
            out.records.push_back(describe(r));
            onRecord(r);
        }
        SSE_FUZZ_CHECK(in.Size == 0 && out.last == (final ? RIMO_SSE_CLOSED : RIMO_SSE_MORE));
        at += n;
    } while (at < size);
    tuzHttpSseParserUnit(&p);
    return out;
}

// A record written back by the writer and read by a parser of its own.
inline void roundTrip(const rimosserecord &r)
{
    rimosserecord want = r;
    str text = nullptr;
    size_t size = 0;
    if (r.Kind == RIMO_SSE_RECORD_EVENT) {
        rimosseevent e{r.Event, r.Data, r.Id, 0, RIMO_SSE_EVENT_DATA | RIMO_SSE_EVENT_TYPE | RIMO_SSE_EVENT_ID};
        text = tuzHttpSseEventBuild(&e, &size);
        want.Retry = RIMO_SSE_RETRY_DEFAULT;
    } else if (r.Kind == RIMO_SSE_RECORD_COMMENT) {
        text = tuzHttpSseCommentBuild(r.Comment, &size);
    } else {
        return;
    }
    SSE_FUZZ_CHECK(text != nullptr);
    rimosseparserconfig c;
    tuzHttpSseParserConfigInit(&c);
    c.EmitComments = true;
    Reading back = read(c, reinterpret_cast<const uint8_t *>(text), size, 0, [](const rimosserecord &) {});
    tuzFree(text);
    SSE_FUZZ_CHECK(back.last == RIMO_SSE_CLOSED && back.records == std::vector<std::string>{describe(want)});
}

inline void run(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    uint8_t pick = data[0], piece = data[1];
    data += 2;
    size -= 2;
    rimosseparserconfig c;
    tuzHttpSseParserConfigInit(&c);
    if (pick & 0x01) {
        c.MaxLine = 8 + (pick >> 4);
        c.MaxData = 4 + (pick >> 5);
        c.MaxEvent = 2 + (pick >> 6);
        c.MaxId = 1 + (pick >> 6);
    }
    c.Utf8 = (pick & 0x02) ? RIMO_SSE_UTF8_STRICT : RIMO_SSE_UTF8_REPLACE;
    c.EmitComments = pick & 0x04;
    c.EmitRetry = pick & 0x08;
    Reading whole = read(c, data, size, 0, [](const rimosserecord &r) { roundTrip(r); });
    Reading pieces = read(c, data, size, piece % 17 + 1, [](const rimosserecord &) {});
    SSE_FUZZ_CHECK(whole.records == pieces.records && whole.last == pieces.last);
    SSE_FUZZ_CHECK(whole.error.Code == pieces.error.Code && whole.error.Offset == pieces.error.Offset &&
                   whole.error.Line == pieces.error.Line);
    SSE_FUZZ_CHECK(tuzGetError() == nullptr);
}

}  // namespace ssefuzz

#endif
