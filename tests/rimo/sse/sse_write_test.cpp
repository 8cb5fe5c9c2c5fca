// The event-stream writer: wire form of events and comments, the size,
// write and build forms under the writer contract, and refused input.
#include <vector>

#include "sse_test_util.h"

namespace {

// Checks the writer through tables of cases and through single calls with awkward arguments. event
// makes a record of borrowed views, and the wire tests compare the expected text with what the
// write and build calls give for it. The refusal tests look at the error right after the call that
// should set it, before another call can change it. Buffers and sizes are filled with marker
// values beforehand, so a write that should not have happened shows.
constexpr uint32_t kData = RIMO_SSE_EVENT_DATA, kType = RIMO_SSE_EVENT_TYPE, kId = RIMO_SSE_EVENT_ID,
                   kRetry = RIMO_SSE_EVENT_RETRY;

// The default for type and id has static lifetime. A temporary made from "" would be gone at the
// end of the statement that calls event, leaving the views dangling.
const std::string kNone;

// The views borrow the strings: callers pass strings that outlive the event.
rimosseevent event(uint32_t flags, const std::string &data, const std::string &type = kNone,
                   const std::string &id = kNone, uint64_t retry = 0)
{
    // The record's order is type, data, id, retry, flags, unlike the parameters'. The first three
    // have the same type, so a swap would still compile.
    return {sv(type), sv(data), sv(id), retry, flags};
}

TEST(SseWrite, EventWireForm)
{
    // The strings are kept alive in the table so the views stay valid.
    struct Case {
        // The flags alone choose what is written and checked. With 0, strings that would be
        // refused as fields are ignored and just the closing "\n" remains.
        uint32_t flags;
        std::string data, type, id;
        uint64_t retry;
        // Fields come out as id, event, retry, data. An empty value drops the space after the
        // colon, while " lead" keeps its own behind the added one. Each LF in data starts another
        // data line, so "a\n" gives "data: a" and an empty "data:".
        std::string wire;
    } cases[] = {
        {kData, "a", "", "", 0, "data: a\n\n"},
        {kData, "a\nb", "", "", 0, "data: a\ndata: b\n\n"},
        {kData, "a\n", "", "", 0, "data: a\ndata:\n\n"},
        {kData, "", "", "", 0, "data:\n\n"},
        {kData, "\n\n", "", "", 0, "data:\ndata:\ndata:\n\n"},
        {kId, "", "", "", 0, "id:\n\n"},
        {kData | kType | kId | kRetry, "x", "update", "7", 3000, "id: 7\nevent: update\nretry: 3000\ndata: x\n\n"},
        {kRetry, "", "", "", 0, "retry: 0\n\n"},
        {kRetry, "", "", "", UINT64_MAX, "retry: 18446744073709551615\n\n"},
        {0, "ignored\r", "ignored\n", std::string("\0", 1), 5, "\n"},
        {kType, "", "", "", 0, "event:\n\n"},
        {kData | kType, std::string("n\0l", 3), "\xc3\xa9t\xc3\xa9", "", 0,
         "event: \xc3\xa9t\xc3\xa9\ndata: " + std::string("n\0l", 3) + "\n\n"},
        {kData, " lead", "", "", 0, "data:  lead\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        rimosseevent e = event(c.flags, c.data, c.type, c.id, c.retry);
        EXPECT_TRUE(tuzHttpSseEventValid(&e));
        EXPECT_EQ(eventText(e), c.wire);
        size_t size = 0;
        ASSERT_TRUE(tuzHttpSseEventSize(&e, &size));
        // The size leaves out a closing NUL; "data: a\n\n" counts 9.
        EXPECT_EQ(size, c.wire.size());
        size_t built = 0;
        str b = tuzHttpSseEventBuild(&e, &built);
        ASSERT_NE(b, nullptr);
        // Compared by length, as data may hold a NUL. The built string has one more NUL after its
        // text, so with 9 bytes b[9] is '\0'.
        EXPECT_EQ(std::string(b, built), c.wire);
        EXPECT_EQ(b[built], '\0');
        // The built string belongs to the caller and is released with tuzFree.
        tuzFree(b);
        expectNoError();
    }
}

TEST(SseWrite, CommentWireForm)
{
    // A comment ends in a single LF, without the blank line that would end an event. Its lines
    // each get their own colon.
    struct Case {
        std::string comment, wire;
    } cases[] = {
        {"keep-alive", ": keep-alive\n"},
        {"", ":\n"},
        {"a\nb", ": a\n: b\n"},
        {"a\n", ": a\n:\n"},
        {std::string("\0", 1), std::string(": \0\n", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(commentText(c.comment), c.wire);
        size_t built = 0;
        str b = tuzHttpSseCommentBuild(sv(c.comment), &built);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::string(b, built), c.wire);
        tuzFree(b);
        b = tuzHttpSseCommentBuild(sv(c.comment), nullptr);
        ASSERT_NE(b, nullptr);
        // Without a length the text can be measured just up to its first NUL. For the comment
        // holding a NUL, strlen is 2 and ": " is compared; the others are compared up to their
        // end.
        EXPECT_EQ(std::string(b), c.wire.substr(0, strlen(b)));
        tuzFree(b);
    }
}

TEST(SseWrite, RefusesInvalidEventsAndComments)
{
    struct Case {
        const char *what;
        // Each case has one reason to be refused: the data beside bit 0x10, for example, is valid
        // by itself.
        uint32_t flags;
        std::string data, type, id;
    } cases[] = {
        {"CR in data", kData, "a\rb", "", ""},
        {"LF in event type", kType, "", "a\nb", ""},
        {"CR in event type", kType, "", "a\r", ""},
        {"NUL in id", kId, "", "", std::string("1\0", 2)},
        {"LF in id", kId, "", "", "1\n2"},
        {"CR in id", kId, "", "", "1\r"},
        {"flags above 0x0F", 0x10 | kData, "a", "", ""},
        {"invalid UTF-8 in data", kData, "\xff", "", ""},
        {"overlong form in event type", kType, "", "\xc0\xaf", ""},
        {"surrogate in id", kId, "", "", "\xed\xa0\x80"},
        {"truncated sequence in data", kData, "\xe2\x82", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rimosseevent e = event(c.flags, c.data, c.type, c.id);
        EXPECT_FALSE(tuzHttpSseEventValid(&e));
        // Asking whether an event is valid is not a failure and leaves no error, while writing,
        // sizing or building the same event must leave one.
        expectNoError();
        char out[64];
        // The '#' bytes and the 99 must survive: invalid input is refused before the buffer or the
        // size is touched. A short buffer differs, as it does report the size.
        memset(out, '#', sizeof out);
        size_t size = 99;
        EXPECT_FALSE(tuzHttpSseEventWrite(&e, out, sizeof out, &size));
        expectRimoArgument();
        EXPECT_EQ(size, 99u);
        EXPECT_EQ(out[0], '#');
        EXPECT_FALSE(tuzHttpSseEventSize(&e, &size));
        expectRimoArgument();
        EXPECT_EQ(tuzHttpSseEventBuild(&e, nullptr), nullptr);
        expectRimoArgument();
    }
    // In "ok\n\xc3" the first line is good, so this shows that a bad later line refuses the whole
    // comment.
    for (std::string comment : {"a\rb", "\xff", "ok\n\xc3"}) {
        size_t size = 0;
        EXPECT_FALSE(tuzHttpSseCommentSize(sv(comment), &size));
        expectRimoArgument();
        EXPECT_EQ(tuzHttpSseCommentBuild(sv(comment), &size), nullptr);
        expectRimoArgument();
    }
    EXPECT_FALSE(tuzHttpSseEventValid(nullptr));
    EXPECT_TRUE(tuzHttpSseLastEventIdValid(sv("\xe2\x82\xac-42")));
    EXPECT_FALSE(tuzHttpSseLastEventIdValid(sv(std::string("a\0", 2))));
    EXPECT_FALSE(tuzHttpSseLastEventIdValid(xstrview{nullptr, 3}));
    expectNoError();
}

TEST(SseWrite, ShortBufferReportsTheSizeAndWritesNothing)
{
    std::string data = "payload", id = "1";
    rimosseevent e = event(kData | kId, data, kNone, id);
    const std::string wire = "id: 1\ndata: payload\n\n";
    // One byte too small: the wire text has 21 bytes and the buffer 20. The call fails but sets
    // size to 21, enough for a caller to make room and try again.
    std::vector<char> out(wire.size() - 1, '#');
    size_t size = 0;
    EXPECT_FALSE(tuzHttpSseEventWrite(&e, out.data(), out.size(), &size));
    expectError({XERR_RANGE, "rimo", 5, nullptr, "range is out of bounds"});
    EXPECT_EQ(size, wire.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), '#'));
    // Growing from 20 to 25 fills the new bytes with '#', so out[21] shows whether anything was
    // written behind the text.
    out.resize(wire.size() + 4, '#');
    ASSERT_TRUE(tuzHttpSseEventWrite(&e, out.data(), out.size(), &size));
    EXPECT_EQ(std::string(out.data(), size), wire);
    EXPECT_EQ(out[size], '#') << "no NUL after the text";
}

TEST(SseWrite, ContractArguments)
{
    std::string data = "abc";
    rimosseevent e = event(kData, data);
    char out[32];
    size_t size = 0;
    // The writer call runs as the argument, before the lambda's body, so the error checked is that
    // call's own.
    auto refused = [&](bool ok) {
        EXPECT_FALSE(ok);
        expectRimoArgument();
    };
    refused(tuzHttpSseEventWrite(nullptr, out, sizeof out, &size));
    refused(tuzHttpSseEventWrite(&e, out, sizeof out, nullptr));
    refused(tuzHttpSseEventSize(&e, nullptr));
    refused(tuzHttpSseEventWrite(&e, nullptr, 5, &size));
    // The buffer starts 4 below the highest address, so adding 16 wraps past the end of the
    // address space.
    refused(tuzHttpSseEventWrite(&e, reinterpret_cast<void *>(~uintptr_t(0) - 4), 16, &size));
    // Outputs that overlap the record, its texts or each other.
    refused(tuzHttpSseEventWrite(&e, &e, sizeof e, &size));
    refused(tuzHttpSseEventWrite(&e, data.data(), 16, &size));
    // Here it is the size that would be stored over the record, and in the next call into the
    // output buffer.
    refused(tuzHttpSseEventWrite(&e, out, sizeof out, reinterpret_cast<size_t *>(&e)));
    refused(tuzHttpSseEventWrite(&e, out, sizeof out, reinterpret_cast<size_t *>(out + 8)));
    EXPECT_EQ(tuzHttpSseEventBuild(&e, reinterpret_cast<size_t *>(&e)), nullptr);
    expectRimoArgument();
    refused(tuzHttpSseCommentWrite(sv(data), data.data(), 8, &size));
    // A text whose flag is clear is not an input: the output may lie on it.
    std::string spare(32, 'x');
    rimosseevent idle = event(kData, data, spare);
    EXPECT_TRUE(tuzHttpSseEventWrite(&idle, spare.data(), spare.size(), &size));
    expectNoError();
    // An unaligned record is read as well.
    alignas(8) unsigned char raw[sizeof(rimosseevent) + 1];
    // raw is aligned to 8, which makes raw + 1 misaligned on purpose. memcpy puts the record there
    // without needing alignment.
    memcpy(raw + 1, &e, sizeof e);
    EXPECT_EQ(written([&](void *o, size_t c, size_t *s) {
                  return tuzHttpSseEventWrite(reinterpret_cast<const rimosseevent *>(raw + 1), o, c, s);
              }),
              "data: abc\n\n");
}

}  // namespace
