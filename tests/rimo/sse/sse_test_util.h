// Helpers of the event-stream tests: views and texts, the writer's output as
// a string, and a parser driven over a stream cut into pieces, its records
// written as one line each ("event <type>|<data>|<id>|<retry>", "comment
// <text>", "retry <value>") so expectations read as the stream does.
#ifndef RIMO_TESTS_SSE_TEST_UTIL_H
#define RIMO_TESTS_SSE_TEST_UTIL_H

#include <tuz/memory.h>
#include <tuz/sse.h>

#include <cstring>
#include <string>
#include <vector>

#include "tuz/expect_error.h"
#include "rimo/written.h"

inline xstrview sv(const std::string &s) { return {s.data(), s.size()}; }
inline xbytesview bv(const std::string &s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }
inline std::string text(xstrview v) { return v.Data ? std::string(v.Data, v.Size) : std::string(); }

inline void expectRimoArgument() { expectError({XERR_ARGUMENT, "rimo", 1, nullptr, "invalid argument"}); }
inline void expectNoError()
{
    const xerror *e = tuzGetError();
    EXPECT_EQ(e, nullptr) << (e ? tuzErrorMessage(e) : "");
    tuzClearError();
}

inline std::string recordLine(const rimosserecord &r)
{
    switch (r.Kind) {
    case RIMO_SSE_RECORD_EVENT:
        return "event " + text(r.Event) + "|" + text(r.Data) + "|" + text(r.Id) + "|" + std::to_string(r.Retry);
    case RIMO_SSE_RECORD_COMMENT:
        return "comment " + text(r.Comment);
    case RIMO_SSE_RECORD_RETRY:
        return "retry " + std::to_string(r.Value);
    default:
        return "none";
    }
}

// What one stream gave: the records in order, the last status, the error
// record of a failure.
struct Outcome {
    std::vector<std::string> records;
    rimossestatus last = RIMO_SSE_MORE;
    rimosseerrorinfo error{};
};

// Feeds stream in pieces of at most piece bytes (0: one piece), each piece
// read to its end, the last one final unless open is set.
inline Outcome readStream(rimosseparser *p, const std::string &stream, size_t piece = 0, bool open = false)
{
    Outcome out;
    size_t step = piece ? piece : stream.size() + 1;
    size_t at = 0;
    do {
        size_t n = std::min(step, stream.size() - at);
        bool final = !open && at + n == stream.size();
        xbytesview in{reinterpret_cast<const uint8_t *>(stream.data()) + at, n};
        for (;;) {
            size_t consumed = SIZE_MAX;
            rimosserecord r;
            out.last = tuzHttpSseParserRead(p, in, final, &consumed, &r, &out.error);
            if (out.last == RIMO_SSE_ERROR)
                return out;
            EXPECT_LE(consumed, in.Size);
            in.Data += consumed;
            in.Size -= consumed;
            if (out.last != RIMO_SSE_RECORD)
                break;
            out.records.push_back(recordLine(r));
        }
        EXPECT_EQ(in.Size, 0u) << "a read that needs no record takes the whole piece";
        at += n;
    } while (at < stream.size());
    return out;
}

// A parser in caller storage, ended with the test.
struct Parser {
    rimosseparser p;
    explicit Parser(const rimosseparserconfig *config = nullptr) { EXPECT_TRUE(tuzHttpSseParserInit(&p, config)); }
    ~Parser() { tuzHttpSseParserUnit(&p); }
    rimosseparser *operator->() { return &p; }
    operator rimosseparser *() { return &p; }
};

inline rimosseparserconfig defaults()
{
    rimosseparserconfig c;
    tuzHttpSseParserConfigInit(&c);
    return c;
}

// The records of one stream read whole by a fresh parser.
inline Outcome parse(const std::string &stream, const rimosseparserconfig &config = defaults(), size_t piece = 0)
{
    Parser p(&config);
    return readStream(p, stream, piece);
}

inline std::string eventText(const rimosseevent &e)
{
    return written([&](void *o, size_t c, size_t *s) { return tuzHttpSseEventWrite(&e, o, c, s); });
}
inline std::string commentText(const std::string &comment)
{
    return written([&](void *o, size_t c, size_t *s) { return tuzHttpSseCommentWrite(sv(comment), o, c, s); });
}

#endif
