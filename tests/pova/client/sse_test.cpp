// The event-stream splitter of a call, fed by hand: line cutting across
// pieces, field joining, ignored lines, dispatch and flush, and its limits.
#include "pova/pova_test_util.h"

#include "client_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Feeds raw bytes to the event-stream splitter and compares the events it dispatches with expected
// name and data pairs. A Splitter holds a bare call whose dialect is kRecorder, so each event ends
// up in recordEvent, which appends it to gEvents and answers with gAccept. Both globals are shared
// by the tests and reset by the Splitter constructor, so expectations on one splitter have to be
// checked before the next is built.
std::vector<std::pair<std::string, std::string>> gEvents;
bool gAccept = true;

bool recordEvent(pova::Assembly &, const pova::SseEvent &e)
{
    // Copies by explicit length, so the log neither depends on terminators nor points into the
    // splitter's buffers.
    gEvents.emplace_back(std::string(e.name, e.nameLength), std::string(e.data, e.dataLength));
    return gAccept;
}

const pova_dialect kRecorder = {
    .name = "recorder",
    .path = "/",
    .headers = nullptr,
    .build = nullptr,
    .build_prefix = nullptr,
    .stream_event = recordEvent,
    .parse_response = nullptr,
    .parse_error = nullptr,
    .retryable_error = nullptr,
};

struct Splitter {
    pova_call call{};
    // The defaults, 1 MiB per line and 16 MiB per event, are far above the short inputs here, so
    // limits matter only where a test passes its own.
    explicit Splitter(uint32_t line = 1048576, uint32_t event = 16777216)
    {
        gEvents.clear();
        gAccept = true;
        povaErrorInit(&call.error);
        call.dialect = &kRecorder;
        call.limits.sseLineBytes = line;
        call.limits.sseEventBytes = event;
    }
    ~Splitter() { pova::transportUnit(call.transport); }
    bool feed(const std::string &bytes) { return pova::povaSseFeed(&call, bytes.data(), bytes.size()); }
    bool finish() { return pova::povaSseFinish(&call); }
};

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(SseTest, SplitsFieldsIntoEvents)
{
    struct Case {
        const char *name;
        const char *input;
        Events events;
    } cases[] = {
        { "two names joined", "event: a\nevent: b\ndata: x\n\n", { { "a\nb", "x" } } },
        { "data lines joined", "data: one\ndata:two\n\n", { { "", "one\ntwo" } } },
        { "CRLF and one space only", "data:  spaced\r\n\r\n", { { "", " spaced" } } },
        { "comment and short lines ignored", ": note\nid:1\ndata\ndata: kept\n\n", { { "", "kept" } } },
        { "empty data line counts", "data:\ndata: after\n\n", { { "", "\nafter" } } },
        { "event without data dropped", "event: lonely\n\ndata: next\n\n", { { "", "next" } } },
        { "only empty data dropped", "data:\n\n", {} },
        { "other fields ignored", "id: 7\nretry: 10\ndata: d\n\n", { { "", "d" } } },
        { "a name does not outlive its event", "event: e\ndata: 1\n\ndata: 2\n\n", { { "e", "1" }, { "", "2" } } },
    };
    for (const Case &c : cases) {
        Splitter whole;
        ASSERT_TRUE(whole.feed(c.input)) << c.name;
        EXPECT_EQ(gEvents, c.events) << c.name;
        // The same bytes one at a time.
        Splitter bytes;
        // Each byte is its own feed, so every line break, including the CR and LF of a pair, falls
        // on a piece boundary. The new splitter has already emptied gEvents, so the comparison
        // below covers this pass alone.
        for (const char *p = c.input; *p; p++)
            ASSERT_TRUE(bytes.feed(std::string(1, *p))) << c.name;
        EXPECT_EQ(gEvents, c.events) << c.name << " (byte by byte)";
    }
}

TEST(SseTest, FinishFlushesThePartialLineAndPendingEvent)
{
    Splitter s;
    // The tail has neither a line end nor a blank line, so it stays pending until finish supplies
    // both.
    ASSERT_TRUE(s.feed("data: first\n\nevent: last\ndata: tail"));
    EXPECT_EQ(gEvents, (Events{ { "", "first" } }));
    ASSERT_TRUE(s.finish());
    EXPECT_EQ(gEvents, (Events{ { "", "first" }, { "last", "tail" } }));
    ASSERT_TRUE(s.finish());
    EXPECT_EQ(gEvents.size(), 2u) << "nothing is dispatched twice";
}

TEST(SseTest, EnforcesItsLimits)
{
    // Each input passes its limit by one byte: 6 + 11 = 17 against 16 for the partial line, 5 + 1
    // + 3 = 9 against 8 for the data, and 6 + 1 + 2 = 9 against 8 for the name. The 1 is the
    // newline that joins two values.
    struct Case {
        const char *name;
        uint32_t line, event;
        std::string input;
        const char *message;
    } cases[] = {
        { "partial line", 16, 1024, "data: " + std::string(11, 'x'), "provider event exceeds the configured SSE line limit" },
        { "event data", 1024, 8, "data: 12345\ndata: 678\n", "provider event exceeds the configured SSE event limit" },
        { "event name", 8, 1024, "event: abcdef\nevent: gh\n",
          "provider event name exceeds the configured SSE line limit" },
    };
    for (const Case &c : cases) {
        Splitter s(c.line, c.event);
        EXPECT_FALSE(s.feed(c.input)) << c.name;
        EXPECT_EQ(s.call.error.eCode, POVA_ERROR_LIMIT) << c.name;
        EXPECT_STREQ(s.call.error.sMessage, c.message) << c.name;
        EXPECT_TRUE(gEvents.empty()) << c.name;
    }
    // Exactly at the limits is fine.
    Splitter s(16, 8);
    // 6 + 10 = 16 bytes without a line end, the longest partial line allowed by a limit of 16.
    EXPECT_TRUE(s.feed("data: " + std::string(10, 'x')));
    Splitter e(1024, 8);
    // 4 + 1 + 3 = 8 bytes of joined data, equal to the event limit.
    EXPECT_TRUE(e.feed("data: 1234\ndata: 567\n\n"));
    EXPECT_EQ(gEvents, (Events{ { "", "1234\n567" } }));
}

TEST(SseTest, ADialectRefusalStopsTheFeed)
{
    Splitter s;
    // Set after the splitter is built, because its constructor puts gAccept back to true.
    gAccept = false;
    EXPECT_FALSE(s.feed("data: 1\n\ndata: 2\n\n"));
    EXPECT_EQ(gEvents, (Events{ { "", "1" } }));
}

TEST(SseTest, RunsOutOfMemoryCleanly)
{
    Splitter s;
    // The input below has no line end, so the failure hits the buffering of a partial line. The
    // second input is a complete line and fails at storing its field instead, hence the different
    // message.
    ASSERT_TRUE(tuzMemDebugFailAfter(0));
    bool ok = s.feed("data: x");
    tuzMemDebugFailClear();
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.call.error.eCode, POVA_ERROR_OUT_OF_MEMORY);
    EXPECT_STREQ(s.call.error.sMessage, "failed to buffer provider event stream");
    Splitter f;
    ASSERT_TRUE(tuzMemDebugFailAfter(0));
    ok = f.feed("data: x\n");
    tuzMemDebugFailClear();
    EXPECT_FALSE(ok);
    EXPECT_STREQ(f.call.error.sMessage, "failed to buffer provider event fields");
}

}  // namespace
