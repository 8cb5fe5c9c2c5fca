// The event-stream parser: the standard's processing rules over streams cut
// into pieces of every small size, record kinds and their borrowing, the
// BOM, limits and UTF-8 policies with their codes, offsets and lines, the
// state machine, and the argument checks.
#include <tuz/memory_debug.h>

#include <vector>

#include "sse_test_util.h"

namespace {

using Records = std::vector<std::string>;

// Every stream is read whole, then in pieces of 1, 2, 3 and 5 bytes; all
// readings must agree.
void expectRecords(const std::string &stream, const Records &want, const rimosseparserconfig &config = defaults())
{
    // Pieces of one byte put a boundary after each byte, so a CR LF, a BOM and a multi-byte
    // character all get split; the longer pieces move the boundaries to other places.
    for (size_t piece : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Outcome o = parse(stream, config, piece);
        EXPECT_EQ(o.last, RIMO_SSE_CLOSED);
        EXPECT_EQ(o.records, want);
    }
    expectNoError();
}

// Expected records are text: "event type|data|id|retry" for an event and "retry value" for a retry
// record. The id and retry parts show parser state carried into the event, so in "event
// message|b|7|3000" the 7 can come from an earlier event.
TEST(SseParse, ProcessingRules)
{
    // The explicit length is needed: built from the literal alone, the string would stop at the
    // NUL and be empty.
    const std::string nul("\0", 1);
    struct Case {
        const char *what;
        std::string stream;
        Records want;
    } cases[] = {
        {"stock example: data lines joined with LF", "data: YHOO\ndata: +2\ndata: 10\n\n",
         {"event message|YHOO\n+2\n10||3000"}},
        {"comment, ids and a missing trailing empty line",
         ": test stream\n\ndata: first event\nid: 1\n\ndata:second event\nid\n\ndata:  third event\n",
         {"event message|first event|1|3000", "event message|second event||3000"}},
        {"bare data fields", "data\n\ndata\ndata\n\ndata:", {"event message|||3000", "event message|\n||3000"}},
        {"one blank after the colon is removed", "data:test\n\ndata: test\n\n",
         {"event message|test||3000", "event message|test||3000"}},
        {"event types", "event: add\ndata: 73857293\n\nevent: remove\ndata: 2153\n\n",
         {"event add|73857293||3000", "event remove|2153||3000"}},
        {"CR LF line ends", "data: a\r\n\r\n", {"event message|a||3000"}},
        {"CR line ends", "data: a\rdata: b\r\r", {"event message|a\nb||3000"}},
        {"mixed line ends", "data: a\n\r\ndata: b\r\n\n\rdata: c\r\r\n", {"event message|a||3000", "event message|b||3000", "event message|c||3000"}},
        {"an empty line before data clears the event type", "event: x\n\ndata: y\n\n", {"event message|y||3000"}},
        {"an empty event type is message", "event:\ndata: y\n\n", {"event message|y||3000"}},
        {"the last event ID outlives its event", "id: 7\ndata: a\n\ndata: b\n\nid:\ndata: c\n\n",
         {"event message|a|7|3000", "event message|b|7|3000", "event message|c||3000"}},
        {"an id holding NUL is ignored", "id: 7\n\nid: 8" + nul + "\ndata: z\n\n", {"event message|z|7|3000"}},
        {"NUL elsewhere is text", "data: a" + nul + "b\n\n", {"event message|a" + nul + "b||3000"}},
        {"retry records and ignored values",
         "retry: 5000\nretry: 5s\nretry:\nretry: -1\nretry: 18446744073709551616\ndata: q\n\n",
         {"retry 5000", "event message|q||5000"}},
        {"the largest retry", "retry: 18446744073709551615\n", {"retry 18446744073709551615"}},
        {"names match exactly", "Data: x\n\ndata : y\n\nfoo: bar\n\n", {}},
        {"a colon in the value stays", "data: a:b\n\n", {"event message|a:b||3000"}},
        {"comments are skipped", ":one\n: two\ndata: x\n:three\n\n", {"event message|x||3000"}},
        {"a BOM on the first line is removed", "\xEF\xBB\xBF" "data: b\n\n", {"event message|b||3000"}},
        {"a BOM on a later line is part of the name", "data: a\n\xEF\xBB\xBF" "data: b\n\n", {"event message|a||3000"}},
        {"only one BOM is removed", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: c\n\n", {}},
        {"an unfinished line at the end is discarded", "data: a\n\ndata: b", {"event message|a||3000"}},
        {"an empty stream", "", {}},
    };
    // A case with no wanted records still tests something, since expectRecords also requires
    // RIMO_SSE_CLOSED: unknown names, misplaced BOMs and cut-off lines must be passed over without
    // failing. Likewise the retry value 18446744073709551616 is one above the largest uint64_t, so
    // it is dropped and the event still carries 5000.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectRecords(c.stream, c.want);
    }
}

// The switches decide only which records are handed out. ":" and ": " both give an empty comment,
// because one blank after the colon is removed, and an empty comment is still a record.
TEST(SseParse, CommentsAndRetryRecordsFollowTheirSwitches)
{
    rimosseparserconfig c = defaults();
    c.EmitComments = true;
    // With retry records off, "retry: 10" must still set the reconnection time, which is why the
    // event below ends in 10 and not 3000.
    c.EmitRetry = false;
    expectRecords(":hello\n: world\n:\n: \nretry: 10\ndata: x\n\n",
                  {"comment hello", "comment world", "comment ", "comment ", "event message|x||10"}, c);
}

// Drives the read call by hand, because the borrowed views and the consumed counts have to be
// looked at between calls. The caller moves its view forward by consumed after each record.
TEST(SseParse, RecordsBorrowTheParserUntilTheNextCall)
{
    rimosseparserconfig c = defaults();
    c.EmitComments = true;
    Parser p(&c);
    std::string piece = ": note\nid: 4\nevent: e\ndata: d\n\nrest";
    size_t consumed = 0;
    rimosserecord r;
    ASSERT_EQ(tuzHttpSseParserRead(p, bv(piece), false, &consumed, &r, nullptr), RIMO_SSE_RECORD);
    // ": note" and its LF are 7 bytes; the read stops right behind the line that gave the record
    // and leaves the rest of the piece to the caller.
    EXPECT_EQ(consumed, 7u);
    EXPECT_EQ(r.Kind, RIMO_SSE_RECORD_COMMENT);
    // Fields that belong to another record kind are cleared, so a comment shows a null event type
    // and a zero value.
    EXPECT_EQ(r.Event.Data, nullptr);
    EXPECT_EQ(r.Value, 0u);
    // True when the whole view lies within the buffer's Size, not merely its Capacity, so bytes
    // past the live content do not count as borrowed.
    auto inside = [](xstrview v, const xbuffer &b) {
        return v.Data >= reinterpret_cast<const char *>(b.Data) &&
               v.Data + v.Size <= reinterpret_cast<const char *>(b.Data) + b.Size;
    };
    EXPECT_TRUE(inside(r.Comment, p->Line)) << "the comment is copied out of the caller's piece";
    xbytesview rest{bv(piece).Data + consumed, piece.size() - consumed};
    ASSERT_EQ(tuzHttpSseParserRead(p, rest, false, &consumed, &r, nullptr), RIMO_SSE_RECORD);
    // The id, event and data lines and the empty line take 6 + 9 + 8 + 1 = 24 bytes, counted from
    // the start of this view and not from the start of the stream.
    EXPECT_EQ(consumed, std::string("id: 4\nevent: e\ndata: d\n\n").size());
    EXPECT_EQ(recordLine(r), "event e|d|4|3000");
    EXPECT_TRUE(inside(r.Data, p->Data) && inside(r.Event, p->Event) && inside(r.Id, p->Id));
    EXPECT_EQ(r.Comment.Data, nullptr);
    rest.Data += consumed;
    rest.Size -= consumed;
    ASSERT_EQ(tuzHttpSseParserRead(p, rest, false, &consumed, &r, nullptr), RIMO_SSE_MORE);
    // "rest" has no line end, so its 4 bytes are all taken in and no record comes out; the caller
    // need not offer them again.
    EXPECT_EQ(consumed, 4u);
    EXPECT_EQ(r.Kind, 0u);
    EXPECT_EQ(p->Data.Size, 0u) << "the event's data is released at the next call";
    // Releasing the event's data does not touch the last event ID, which later events go on using.
    EXPECT_EQ(text(tuzHttpSseParserLastEventId(p)), "4");
}

// A CR ends a line at once, without waiting to see whether an LF follows, so the parser has to
// remember across calls that an LF coming next belongs to that CR.
TEST(SseParse, CrLfSplitAcrossPieces)
{
    Parser p;
    std::string a = "data: a\r", b = "\n\r\n";
    size_t consumed = 0;
    rimosserecord r;
    ASSERT_EQ(tuzHttpSseParserRead(p, bv(a), false, &consumed, &r, nullptr), RIMO_SSE_MORE);
    EXPECT_EQ(consumed, a.size());
    ASSERT_EQ(tuzHttpSseParserRead(p, bv(b), false, &consumed, &r, nullptr), RIMO_SSE_RECORD);
    EXPECT_EQ(consumed, 2u) << "the LF of the split CR LF is skipped, the CR of the empty line ends it";
    EXPECT_EQ(recordLine(r), "event message|a||3000");
    xbytesview last{bv(b).Data + 2, 1};
    ASSERT_EQ(tuzHttpSseParserRead(p, last, false, &consumed, &r, nullptr), RIMO_SSE_MORE);
    EXPECT_EQ(p->LineNumber, 3u) << "the LF after CR starts no line";
    EXPECT_EQ(p->Offset, 11u);
}

TEST(SseParse, FinalPieceClosesTheStream)
{
    Parser p;
    std::string s = "data: pending\n";
    // Starts at a value that is neither of the expected ones, 14 and 0, so a count that was not
    // written would show.
    size_t consumed = 9;
    rimosserecord r;
    EXPECT_EQ(tuzHttpSseParserRead(p, bv(s), true, &consumed, &r, nullptr), RIMO_SSE_CLOSED);
    EXPECT_EQ(consumed, s.size());
    EXPECT_EQ(r.Kind, 0u);
    // The data line was complete but no empty line followed, so the event is dropped at the end of
    // the stream and not delivered.
    EXPECT_EQ(p->Data.Size, 0u);
    // A closed parser takes nothing more, even when the call does not say final: it answers closed
    // again, consumes 0 bytes and reports no error. Only a reconnect or reset opens it again.
    EXPECT_EQ(tuzHttpSseParserRead(p, bv(s), false, &consumed, &r, nullptr), RIMO_SSE_CLOSED);
    EXPECT_EQ(consumed, 0u);
    ASSERT_TRUE(tuzHttpSseParserReconnect(p));
    EXPECT_EQ(readStream(p, "data: again\n\n").records, Records{"event message|again||3000"});
}

TEST(SseParse, BomAllowance)
{
    rimosseparserconfig c = defaults();
    c.MaxLine = 7;  // "data: b"
    // With the BOM the first line is 10 bytes long, yet it passes a limit of 7 because the three
    // BOM bytes are not charged to it.
    expectRecords("\xEF\xBB\xBF" "data: b\n\n", {"event message|b||3000"}, c);
    expectRecords("data: b\n\n", {"event message|b||3000"}, c);
    // The allowance belongs to the BOM: a first line without one, or a later
    // line with one, gets MaxLine only.
    Outcome o = parse("data: bb\n\n", c);
    EXPECT_EQ(o.last, RIMO_SSE_ERROR);
    EXPECT_EQ(o.error.Code, RIMO_SSE_ERROR_LINE);
    // "data: bb" has 8 bytes; the first one over the limit is the eighth, at offset 7.
    EXPECT_EQ(o.error.Offset, 7u);
    tuzClearError();
    o = parse("data: b\n\xEF\xBB\xBF" "data:\n\n", c);
    EXPECT_EQ(o.error.Code, RIMO_SSE_ERROR_LINE);
    // The second line starts at offset 8, and its BOM counts as three ordinary bytes, so the seven
    // allowed end at offset 14 and the next byte fails at 15.
    EXPECT_EQ(o.error.Offset, 15u);
    EXPECT_EQ(o.error.Line, 2u);
    // The failed reading leaves its error set, and expectRecords ends by requiring that none is
    // set.
    tuzClearError();
    // Even a limit of 0 leaves room for a BOM and for empty lines, as neither holds a byte that
    // counts.
    c.MaxLine = 0;
    expectRecords("\xEF\xBB\xBF\n\n", {}, c);
    // One byte at a time, so the parser must decide about EF and BB before it knows whether the
    // BOM will be completed.
    o = parse("\xEF\xBB" "A\n", c, 1);
    EXPECT_EQ(o.error.Code, RIMO_SSE_ERROR_LINE);
    EXPECT_EQ(o.error.Offset, 2u) << "bytes are let in while they still begin a BOM";
    tuzClearError();
}

// A failure and where it lies; the same for whole and byte-wise reading.
struct Failure {
    const char *what;
    std::string stream;
    rimosseerror code;
    // Offsets count bytes from 0 over the whole stream, while lines count from 1.
    uint64_t offset, line;
};

// Requires the same failure in two places: the outcome's error record and the library's current
// error, whose code must equal the record's.
void expectFailures(const std::vector<Failure> &cases, const rimosseparserconfig &config)
{
    for (const Failure &f : cases) {
        SCOPED_TRACE(f.what);
        for (size_t piece : {0, 1, 4}) {
            Outcome o = parse(f.stream, config, piece);
            EXPECT_EQ(o.last, RIMO_SSE_ERROR);
            EXPECT_EQ(o.error.Code, f.code);
            EXPECT_EQ(o.error.Offset, f.offset);
            EXPECT_EQ(o.error.Line, f.line);
            const xerror *e = tuzGetError();
            // Fatal on purpose: without an error there is nothing for the checks below to read.
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(tuzErrorDomain(e), "tuz.http.sse");
            EXPECT_STREQ(tuzErrorOperation(e), "parse-sse");
            EXPECT_EQ(tuzErrorCode(e), int32_t(f.code));
            // Cleared in each round, so the next reading is judged by the error it sets itself.
            tuzClearError();
        }
    }
}

// Where the offset points depends on the limit: a line that is too long fails at the first byte
// over, but data, event and id values fail at the start of their line, since they are judged once
// the line is complete. Joining LFs count as data: "abcd" and "ef" make 4 + 1 + 2 = 7 bytes, over
// the 6 allowed.
TEST(SseParse, LimitsFailWithCodeOffsetAndLine)
{
    rimosseparserconfig c = defaults();
    c.MaxLine = 16;
    c.MaxData = 6;
    c.MaxEvent = 3;
    c.MaxId = 2;
    // Exactly MaxLine bytes, a colon and 15 more. Being a comment it touches no other limit and,
    // with comments off, gives no record.
    const std::string line16 = ":123456789abcdef";
    expectFailures(
        {
            {"a line of MaxLine + 1 bytes, at its last byte", "\n" + line16 + "X\n", RIMO_SSE_ERROR_LINE, 17, 2},
            {"a long line without an end", line16 + "XYZ", RIMO_SSE_ERROR_LINE, 16, 1},
            {"data over MaxData, at the line start", "data: abcd\ndata: ef\n\n", RIMO_SSE_ERROR_DATA, 11, 2},
            {"a full data buffer takes no empty line", "data: 012345\ndata\n", RIMO_SSE_ERROR_DATA, 13, 2},
            {"an event type over MaxEvent", "\r\nevent: abcd\n", RIMO_SSE_ERROR_EVENT, 2, 2},
            {"an id over MaxId", "id: 12\nid: 123\n", RIMO_SSE_ERROR_ID, 7, 2},
        },
        c);
    // The other side of the limits: a 16-byte line, a 3-byte type, a 2-byte id and 6 bytes of data
    // each fill their limit exactly and pass.
    expectRecords(line16 + "\n\ndata: abc\ndata: d\n\nevent: abc\nid: 12\ndata: 012345\n\n",
                  {"event message|abc\nd||3000", "event abc|012345|12|3000"}, c);
}

TEST(SseParse, Utf8Policies)
{
    rimosseparserconfig strict = defaults();
    strict.Utf8 = RIMO_SSE_UTF8_STRICT;
    // Strict failures point at the first byte of the bad sequence, not at the byte that revealed
    // it: "data: " is 6 bytes long, so the cut-off sequence behind it is reported at offset 6, or
    // at 9 for a bad byte there when a BOM comes first.
    expectFailures(
        {
            {"an invalid byte", "data: ok\ndata: a\xff\n", RIMO_SSE_ERROR_UTF8, 16, 2},
            {"a truncated sequence before the line end", "data: \xe2\x82\n", RIMO_SSE_ERROR_UTF8, 6, 1},
            {"offsets count the BOM", "\xEF\xBB\xBF" "data: \xc0\xaf\n", RIMO_SSE_ERROR_UTF8, 9, 1},
            {"a surrogate in a comment", ":\xed\xa0\x80\n", RIMO_SSE_ERROR_UTF8, 1, 1},
        },
        strict);
    expectRecords("data: \xe2\x82\xac\n\n", {"event message|\xe2\x82\xac||3000"}, strict);

    const std::string fffd = "\xef\xbf\xbd";
    // A cut-off but well-started sequence becomes one U+FFFD, however many bytes it had, while C0
    // AF becomes two, as neither byte can begin or continue a valid character there. The event
    // type is repaired in the same way as data.
    expectRecords("data: a\xff" "b\n\ndata: \xe2\x82\n\ndata: \xf0\x9f\x98\n\ndata: \xc0\xaf\n\nevent: \xff\ndata: x\n\n",
                  {"event message|a" + fffd + "b||3000", "event message|" + fffd + "||3000",
                   "event message|" + fffd + "||3000", "event message|" + fffd + fffd + "||3000",
                   "event " + fffd + "|x||3000"});
    rimosseparserconfig narrow = defaults();
    // The limit also holds for the repaired text. "data:" and two bad bytes are 7 bytes as read,
    // but each bad byte grows to 3: the first brings the line to 8, which fits, and the second to
    // 11, which fails at its own offset, 6.
    narrow.MaxLine = 8;
    expectRecords("data: \xff\xff\n\n", {"event message|" + fffd + fffd + "||3000"}, defaults());
    expectFailures({{"the repaired line over MaxLine", "data:\xff\xff\n", RIMO_SSE_ERROR_LINE, 6, 1}}, narrow);
}

TEST(SseParse, EveryReadAfterAFailureIsRefusedUntilReset)
{
    rimosseparserconfig c = defaults();
    c.MaxId = 1;
    Parser p(&c);
    Outcome o = readStream(p, "id: 5\n\nretry: 9\n\nid: 12\n");
    ASSERT_EQ(o.error.Code, RIMO_SSE_ERROR_ID);
    tuzClearError();
    for (bool final : {false, true}) {
        o = readStream(p, "data: x\n\n", 0, !final);
        EXPECT_EQ(o.last, RIMO_SSE_ERROR);
        EXPECT_EQ(o.error.Code, RIMO_SSE_ERROR_STATE);
        // A refused read reports the line where the parser stopped; it does not count the lines of
        // the new input.
        EXPECT_EQ(o.error.Line, 5u);
        expectError({XERR_STATE, "tuz.http.sse", 2, "parse-sse", "SSE parser is not open"});
    }
    // Reconnect keeps the last event ID and the reconnection time; Reset
    // forgets both.
    ASSERT_TRUE(tuzHttpSseParserReconnect(p));
    EXPECT_EQ(text(tuzHttpSseParserLastEventId(p)), "5");
    EXPECT_EQ(tuzHttpSseParserRetry(p), 9u);
    // The new event carries the kept id 5 and time 9, though its own stream sets neither.
    EXPECT_EQ(readStream(p, "data: x\n\n").records, Records{"event message|x|5|9"});
    ASSERT_TRUE(tuzHttpSseParserReset(p));
    EXPECT_EQ(tuzHttpSseParserLastEventId(p).Size, 0u);
    EXPECT_EQ(tuzHttpSseParserRetry(p), 3000u);
    EXPECT_EQ(p->LineNumber, 1u);
    EXPECT_EQ(p->Offset, 0u);
    EXPECT_EQ(readStream(p, "\xEF\xBB\xBF" "data: y\n\n").records, Records{"event message|y||3000"})
        << "the BOM is possible again";
    ASSERT_TRUE(tuzHttpSseParserTrim(p));
    // Trim gives the buffer's memory back, and the parser stays usable for a later reset.
    EXPECT_EQ(p->Data.Capacity, 0u);
    expectNoError();
}

// Moves the failing allocation one step further in each round, with a new parser each time, until
// a round ends without the failure being reached. That round shows that every allocation of this
// stream has been tried.
TEST(SseParse, AllocationFailureIsCode8)
{
    // Sets an id, a type and data and ends in an unfinished line, so several buffers have to be
    // allocated; 300 bytes of data arriving in pieces of 64 also spread the line over several
    // calls.
    std::string stream = "id: abc\nevent: e\ndata: " + std::string(300, 'x') + "\npartial";
    for (uint64_t n = 0;; ++n) {
        Parser p;
        ASSERT_TRUE(tuzMemDebugFailAfter(n));
        Outcome o = readStream(p, stream, 64, true);
        // Read before the injection is switched off, and switched off before the checks, so that
        // they do not run with a failing allocator.
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            EXPECT_EQ(o.last, RIMO_SSE_MORE);
            break;
        }
        EXPECT_EQ(o.last, RIMO_SSE_ERROR);
        EXPECT_EQ(o.error.Code, RIMO_SSE_ERROR_MEMORY);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorCode(e), RIMO_SSE_ERROR_MEMORY);
        EXPECT_EQ(tuzErrorKind(e), XERR_MEMORY);
        // The parser's memory error wraps the allocator's own error and does not replace it.
        EXPECT_NE(tuzErrorCause(e), nullptr);
        tuzClearError();
    }
}

TEST(SseParse, ReadArgumentsAreCheckedBeforeAnythingChanges)
{
    Parser p;
    std::string s = "data: x\n\n";
    size_t consumed = 0;
    rimosserecord r;
    // Marker values that no read here would produce, so that a write to the error record shows up.
    rimosseerrorinfo info{RIMO_SSE_ERROR_DATA, 77, 88};
    // Captured by reference: the lambda compares with the current value, so it has to be updated
    // whenever the parser is moved on purpose.
    uint64_t offset = 0;
    auto refused = [&](rimossestatus st) {
        EXPECT_EQ(st, RIMO_SSE_ERROR);
        expectError({XERR_ARGUMENT, "tuz.http.sse", 1, "parse-sse", "SSE parser arguments are invalid"});
        EXPECT_EQ(info.Offset, 77u) << "the error record is left untouched";
        EXPECT_EQ(p->Offset, offset) << "the parser is left untouched";
    };
    refused(tuzHttpSseParserRead(nullptr, bv(s), false, &consumed, &r, &info));
    refused(tuzHttpSseParserRead(p, bv(s), false, nullptr, &r, &info));
    refused(tuzHttpSseParserRead(p, bv(s), false, &consumed, nullptr, &info));
    refused(tuzHttpSseParserRead(p, xbytesview{nullptr, 3}, false, &consumed, &r, &info));
    // Outputs must not overlap each other, the parser record or the input, because writing one
    // would destroy another while the read is still using it.
    refused(tuzHttpSseParserRead(p, bv(s), false, reinterpret_cast<size_t *>(&r), &r, &info));
    refused(tuzHttpSseParserRead(p, bv(s), false, &consumed, reinterpret_cast<rimosserecord *>(&p->Retry), &info));
    refused(tuzHttpSseParserRead(p, bv(s), false, reinterpret_cast<size_t *>(s.data()), &r, &info));
    // An output inside one of the parser's buffers.
    readStream(p, "data: " + std::string(64, 'z'), 0, true);
    offset = p->Offset;
    // Makes sure that a size_t fits in the buffer, so the refusal below is due to the overlap
    // alone.
    ASSERT_GE(p->Line.Capacity, sizeof(size_t));
    refused(tuzHttpSseParserRead(p, bv(s), false, reinterpret_cast<size_t *>(p->Line.Data), &r, &info));
    tuzHttpSseParserReset(p);
    offset = 0;
    uint32_t state = p->State;
    p->State = 0x53534504;
    refused(tuzHttpSseParserRead(p, bv(s), false, &consumed, &r, &info));
    // The state is put back first, so that the next refusal can only come from a Size above its
    // Capacity, which breaks the buffer's invariant.
    p->State = state;
    p->Line.Size = p->Line.Capacity + 1;
    refused(tuzHttpSseParserRead(p, bv(s), false, &consumed, &r, &info));
    p->Line.Size = 0;
    // Unaligned outputs are written as well.
    alignas(8) unsigned char raw[sizeof(size_t) + sizeof(rimosserecord) + 2];
    // Both addresses are odd multiples for their types: the count sits at byte 1 and the record
    // two bytes after a size_t's length, which ends exactly at the end of the array. A null error
    // record is allowed.
    EXPECT_EQ(tuzHttpSseParserRead(p, bv(s), false, reinterpret_cast<size_t *>(raw + 1),
                                   reinterpret_cast<rimosserecord *>(raw + sizeof(size_t) + 2), nullptr),
              RIMO_SSE_RECORD);
    expectNoError();
}

TEST(SseParse, LifecycleAndInvalidParsers)
{
    rimosseparserconfig c = defaults();
    EXPECT_EQ(c.MaxLine, 65536u);
    EXPECT_EQ(c.MaxData, 1048576u);
    EXPECT_EQ(c.MaxEvent, 1024u);
    EXPECT_EQ(c.MaxId, 8192u);
    EXPECT_EQ(c.Retry, 3000u);
    EXPECT_EQ(c.Utf8, uint32_t(RIMO_SSE_UTF8_REPLACE));
    EXPECT_FALSE(c.EmitComments);
    EXPECT_TRUE(c.EmitRetry);
    EXPECT_TRUE(tuzHttpSseParserConfigValid(&c));
    struct Bad {
        const char *what;
        void (*edit)(rimosseparserconfig &);
    } bad[] = {
        {"MaxLine at SIZE_MAX - 2", [](rimosseparserconfig &x) { x.MaxLine = SIZE_MAX - 2; }},
        {"MaxData at SIZE_MAX", [](rimosseparserconfig &x) { x.MaxData = SIZE_MAX; }},
        {"MaxEvent at SIZE_MAX", [](rimosseparserconfig &x) { x.MaxEvent = SIZE_MAX; }},
        {"MaxId at SIZE_MAX", [](rimosseparserconfig &x) { x.MaxId = SIZE_MAX; }},
        {"an unknown UTF-8 policy", [](rimosseparserconfig &x) { x.Utf8 = 2; }},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        // Each edit works on a fresh copy of the defaults, so one bad field at a time is tested.
        rimosseparserconfig x = c;
        b.edit(x);
        EXPECT_FALSE(tuzHttpSseParserConfigValid(&x));
        // The validity check only answers; it sets no error, unlike Init and Create with the same
        // configuration.
        expectNoError();
        rimosseparser p;
        EXPECT_FALSE(tuzHttpSseParserInit(&p, &x));
        expectRimoArgument();
        EXPECT_EQ(tuzHttpSseParserCreate(&x), nullptr);
        expectRimoArgument();
    }
    // The largest MaxLine that still leaves room for the three BOM bytes: SIZE_MAX - 3 + 3 is
    // SIZE_MAX, while one more would wrap round to 0.
    c.MaxLine = SIZE_MAX - 3;
    EXPECT_TRUE(tuzHttpSseParserConfigValid(&c));
    EXPECT_FALSE(tuzHttpSseParserConfigValid(nullptr));
    tuzHttpSseParserConfigInit(nullptr);
    expectRimoArgument();

    alignas(8) unsigned char storage[sizeof(rimosseparser) + 8];
    // Four bytes into storage aligned to 8, so the address is misaligned for the record; the 8
    // spare bytes keep it within the array.
    EXPECT_FALSE(tuzHttpSseParserInit(reinterpret_cast<rimosseparser *>(storage + 4), nullptr));
    expectRimoArgument();
    auto *inside = reinterpret_cast<rimosseparser *>(storage);
    // The configuration would lie inside the record being initialised, so filling in the parser
    // would overwrite its own source.
    EXPECT_FALSE(tuzHttpSseParserInit(inside, reinterpret_cast<const rimosseparserconfig *>(storage + 8)));
    expectRimoArgument();

    // A null configuration means the defaults, so the event below reports a retry of 3000.
    rimosseparser *heap = tuzHttpSseParserCreate(nullptr);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->State, RIMO_SSE_PARSER_OPEN);
    EXPECT_EQ(readStream(heap, "data: h\n\n").records, Records{"event message|h||3000"});
    tuzHttpSseParserDestroy(heap);
    tuzHttpSseParserDestroy(nullptr);
    expectNoError();

    // A record that is not a parser: every operation refuses it.
    rimosseparser zero{};
    EXPECT_EQ(tuzHttpSseParserLastEventId(&zero).Size, 0u);
    expectRimoArgument();
    // The accessors have no status to return, so they give an empty view or 0, and only the error
    // tells this from a real value.
    EXPECT_EQ(tuzHttpSseParserRetry(&zero), 0u);
    expectRimoArgument();
    EXPECT_FALSE(tuzHttpSseParserReconnect(&zero));
    expectRimoArgument();
    EXPECT_FALSE(tuzHttpSseParserReset(&zero));
    expectRimoArgument();
    EXPECT_FALSE(tuzHttpSseParserTrim(&zero));
    expectRimoArgument();
    // Unit needs a live parser too: on a zeroed record it reports an argument error, whereas
    // Destroy accepts null quietly.
    tuzHttpSseParserUnit(&zero);
    expectRimoArgument();
    Parser once;
    tuzHttpSseParserUnit(once);
    EXPECT_EQ(once->State, 0u) << "Unit zeroes the record";
    // Shows that a record can be used again after Unit, and leaves a live parser behind in place
    // of a zeroed one, which Unit would refuse.
    ASSERT_TRUE(tuzHttpSseParserInit(once, nullptr));
}

}  // namespace
