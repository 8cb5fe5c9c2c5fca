// HTTP/1 bodies: framing plans of requests and responses, the body reader
// over fixed, close-delimited and chunked bodies fed whole and cut into
// pieces, chunk lines with their extensions and limits, trailer sections, the
// whole-message layer with its body view and copy, and which responses may
// carry content.
#include <algorithm>

#include "http1_test_util.h"

namespace {

const char *const kReadOp = "read-http1-body";

// A head parsed for planning; `wire` must outlive it.
rimo1head headOf(const std::string &wire, bool request, std::vector<rimofield> &fields)
{
    fields.resize(16);
    rimo1head head;
    tuzHttp1HeadInit(&head, fields.data(), fields.size());
    rimo1status s = request ? tuzHttp1RequestParse(bv(wire), &head, nullptr, nullptr)
                            : tuzHttp1ResponseParse(bv(wire), &head, nullptr, nullptr);
    EXPECT_EQ(s, RIMO1_READY) << wire;
    return head;
}

TEST(Http1Body, RequestPlans)
{
    struct Case {
        const char *fields;
        rimo1bodymode mode;
        uint64_t length;
        rimo1error error;
    } cases[] = {
        {"", RIMO1_BODY_NONE, 0, rimo1error(0)},
        {"Content-Length: 0\r\n", RIMO1_BODY_FIXED, 0, rimo1error(0)},
        {"Content-Length: 42\r\n", RIMO1_BODY_FIXED, 42, rimo1error(0)},
        {"Transfer-Encoding: chunked\r\n", RIMO1_BODY_CHUNKED, 0, rimo1error(0)},
        {"Transfer-Encoding: gzip, chunked\r\n", RIMO1_BODY_CHUNKED, 0, rimo1error(0)},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", RIMO1_BODY_NONE, 0, RIMO1_ERROR_TRANSFER_LENGTH},
        {"Transfer-Encoding: gzip\r\n", RIMO1_BODY_NONE, 0, RIMO1_ERROR_REQUEST_TRANSFER_ENCODING},
        {"Transfer-Encoding: chunked, gzip\r\n", RIMO1_BODY_NONE, 0, RIMO1_ERROR_REQUEST_TRANSFER_ENCODING},
    };
    for (const Case &c : cases) {
        std::string wire = std::string("POST / HTTP/1.1\r\n") + c.fields + "\r\n";
        std::vector<rimofield> fields;
        rimo1head head = headOf(wire, true, fields);
        rimo1bodyplan plan{RIMO1_BODY_TUNNEL, 99};
        bool ok = tuzHttp1RequestBodyPlan(&head, &plan);
        EXPECT_EQ(ok, !c.error) << wire;
        EXPECT_EQ(plan.Mode, c.mode) << wire;
        EXPECT_EQ(plan.Length, c.length) << wire;
        if (c.error)
            expectHttp1({c.error, XERR_PROTOCOL, 0, 0}, "plan-http1-request-body");
    }
    expectNoError();

    std::vector<rimofield> fields;
    rimo1head response = headOf("HTTP/1.1 200 OK\r\n\r\n", false, fields);
    rimo1bodyplan plan;
    EXPECT_FALSE(tuzHttp1RequestBodyPlan(&response, &plan));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, "plan-http1-request-body");
    rimo1head empty;
    tuzHttp1HeadInit(&empty, nullptr, 0);
    EXPECT_FALSE(tuzHttp1RequestBodyPlan(&empty, &plan));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, "plan-http1-request-body");
    EXPECT_FALSE(tuzHttp1RequestBodyPlan(&response, nullptr));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, "plan-http1-request-body");
}

TEST(Http1Body, ResponsePlans)
{
    struct Case {
        const char *status;
        const char *method;
        const char *fields;
        rimo1bodymode mode;
        uint64_t length;
        rimo1error error;
    } cases[] = {
        {"200", "GET", "", RIMO1_BODY_CLOSE, 0, rimo1error(0)},
        {"200", "GET", "Content-Length: 10\r\n", RIMO1_BODY_FIXED, 10, rimo1error(0)},
        {"200", "HEAD", "Content-Length: 10\r\n", RIMO1_BODY_NONE, 0, rimo1error(0)},
        {"200", "HEAD", "Transfer-Encoding: chunked\r\n", RIMO1_BODY_NONE, 0, rimo1error(0)},
        {"200", "GET", "Transfer-Encoding: chunked\r\n", RIMO1_BODY_CHUNKED, 0, rimo1error(0)},
        {"200", "GET", "Transfer-Encoding: gzip\r\n", RIMO1_BODY_CLOSE, 0, rimo1error(0)},
        {"200", "GET", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", RIMO1_BODY_NONE, 0,
         RIMO1_ERROR_TRANSFER_LENGTH},
        {"204", "GET", "Content-Length: 10\r\n", RIMO1_BODY_NONE, 0, rimo1error(0)},
        {"304", "GET", "Content-Length: 10\r\n", RIMO1_BODY_NONE, 0, rimo1error(0)},
        {"100", "GET", "", RIMO1_BODY_NONE, 0, rimo1error(0)},
        {"205", "GET", "Content-Length: 0\r\n", RIMO1_BODY_FIXED, 0, rimo1error(0)},
        {"101", "GET", "Connection: upgrade\r\nUpgrade: websocket\r\n", RIMO1_BODY_TUNNEL, 0, rimo1error(0)},
        {"101", "GET", "Upgrade: websocket\r\n", RIMO1_BODY_NONE, 0, RIMO1_ERROR_UPGRADE},
        {"101", "GET", "Connection: upgrade\r\n", RIMO1_BODY_NONE, 0, RIMO1_ERROR_UPGRADE},
        {"200", "CONNECT", "", RIMO1_BODY_TUNNEL, 0, rimo1error(0)},
        {"299", "CONNECT", "Content-Length: 5\r\n", RIMO1_BODY_TUNNEL, 0, rimo1error(0)},
        {"407", "CONNECT", "Content-Length: 5\r\n", RIMO1_BODY_FIXED, 5, rimo1error(0)},
        {"200", "connect", "", RIMO1_BODY_CLOSE, 0, rimo1error(0)},
    };
    for (const Case &c : cases) {
        std::string wire = std::string("HTTP/1.1 ") + c.status + " X\r\n" + c.fields + "\r\n";
        std::vector<rimofield> fields;
        rimo1head head = headOf(wire, false, fields);
        rimo1bodyplan plan{RIMO1_BODY_TUNNEL, 99};
        bool ok = tuzHttp1ResponseBodyPlan(&head, sv(c.method), &plan);
        EXPECT_EQ(ok, !c.error) << c.method << " " << wire;
        EXPECT_EQ(plan.Mode, c.mode) << c.method << " " << wire;
        EXPECT_EQ(plan.Length, c.length) << wire;
        if (c.error)
            expectHttp1({c.error, XERR_PROTOCOL, 0, 0}, "plan-http1-response-body");
    }
    expectNoError();
    std::vector<rimofield> fields;
    rimo1head head = headOf("HTTP/1.1 200 OK\r\n\r\n", false, fields);
    rimo1bodyplan plan;
    for (xstrview method : {sv(""), sv("G T"), xstrview{nullptr, 3}}) {
        EXPECT_FALSE(tuzHttp1ResponseBodyPlan(&head, method, &plan));
        expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, "plan-http1-response-body");
    }
}

TEST(Http1Body, ContentAllowed)
{
    struct Case {
        const char *method;
        uint16_t status;
        bool allowed;
    } cases[] = {
        {"GET", 200, true},     {"GET", 205, false},     {"GET", 204, false},   {"GET", 304, false},
        {"GET", 199, false},    {"GET", 101, false},     {"GET", 999, true},    {"GET", 1000, false},
        {"HEAD", 200, false},   {"CONNECT", 200, false}, {"CONNECT", 299, false}, {"CONNECT", 300, true},
        {"connect", 200, true}, {"POST", 404, true},     {"G T", 200, false},   {"", 200, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tuzHttpResponseContentAllowed(sv(c.method), c.status), c.allowed) << c.method << " " << c.status;
    expectNoError();
    EXPECT_FALSE(tuzHttpResponseContentAllowed(xstrview{nullptr, 1}, 200));
    expectArgument();
}

struct Fed {
    rimo1bodystatus last = RIMO1_BODY_MORE;
    std::string body;
    size_t dataPieces = 0, calls = 0;
    rimo1errorinfo info{};
};

// Feeds `wire` to the reader `step` bytes at a time, keeping the unconsumed
// bytes in front of the next ones, with bEnd once all of it is handed over
// (when `end`). Stops at DONE, FIELDS, ERROR, or MORE with nothing left.
Fed feed(rimo1body &reader, const std::string &wire, size_t step, bool end = true)
{
    Fed out;
    std::string pending;
    size_t next = 0;
    for (;;) {
        size_t consumed = 777;
        xbytesview data{reinterpret_cast<const uint8_t *>(1), 1};
        bool last = end && next == wire.size();
        out.last = tuzHttp1BodyRead(&reader, bv(pending), last, &consumed, &data, &out.info);
        ++out.calls;
        EXPECT_LE(consumed, pending.size());
        if (out.last == RIMO1_BODY_DATA) {
            EXPECT_GT(data.Size, 0u);
            EXPECT_GE(data.Data, bv(pending).Data);
            EXPECT_LE(data.Data + data.Size, bv(pending).Data + consumed);
            out.body += text(data);
            ++out.dataPieces;
        } else {
            EXPECT_EQ(data.Data, nullptr);
        }
        pending.erase(0, consumed);
        if (out.last == RIMO1_BODY_DATA)
            continue;
        if (out.last != RIMO1_BODY_MORE || next == wire.size())
            return out;
        size_t take = std::min(step, wire.size() - next);
        pending += wire.substr(next, take);
        next += take;
    }
}

rimo1body reader(rimo1bodymode mode, uint64_t length = 0, const rimo1bodylimits *limits = nullptr,
                 rimofield *trailers = nullptr, size_t capacity = 0)
{
    rimo1bodyplan plan{mode, length};
    rimo1body body;
    EXPECT_TRUE(tuzHttp1BodyInit(&body, &plan, trailers, capacity, limits));
    return body;
}

TEST(Http1Body, ChunkedWholeAndByteByByte)
{
    const std::string wire = "4\r\nWiki\r\n0\r\n\r\n";
    rimo1body body = reader(RIMO1_BODY_CHUNKED);
    size_t consumed;
    xbytesview data;
    ASSERT_EQ(tuzHttp1BodyRead(&body, bv(wire), false, &consumed, &data, nullptr), RIMO1_BODY_DATA);
    EXPECT_EQ(consumed, 7u);
    EXPECT_EQ(text(data), "Wiki");
    ASSERT_EQ(tuzHttp1BodyRead(&body, bv(wire.substr(7)), false, &consumed, &data, nullptr), RIMO1_BODY_DONE);
    EXPECT_EQ(consumed, 7u);
    EXPECT_EQ(body.Received, 4u);
    EXPECT_EQ(body.WireBytes, 14u);
    EXPECT_TRUE(tuzHttp1BodyDone(&body));
    // DONE again, consuming nothing.
    EXPECT_EQ(tuzHttp1BodyRead(&body, lit("more"), true, &consumed, &data, nullptr), RIMO1_BODY_DONE);
    EXPECT_EQ(consumed, 0u);

    rimo1body bytewise = reader(RIMO1_BODY_CHUNKED);
    Fed fed = feed(bytewise, wire, 1);
    EXPECT_EQ(fed.last, RIMO1_BODY_DONE);
    EXPECT_EQ(fed.body, "Wiki");
    EXPECT_EQ(fed.dataPieces, 4u);
    EXPECT_EQ(bytewise.Received, 4u);
    EXPECT_EQ(bytewise.WireBytes, 14u);

    // Every cut gives the same body, with extensions and trailers around.
    const std::string rich = "5;a=b ; c = \"x\\\"y\"\r\nhello\r\n000006\r\n world\r\n0;last\r\nX-A: 1\r\nX-B:  2 \r\n\r\n";
    for (size_t step : {1, 2, 3, 5, 7, 64}) {
        rimofield trailers[2];
        rimo1body r = reader(RIMO1_BODY_CHUNKED, 0, nullptr, trailers, 2);
        Fed f = feed(r, rich, step);
        EXPECT_EQ(f.last, RIMO1_BODY_DONE) << step;
        EXPECT_EQ(f.body, "hello world") << step;
        EXPECT_EQ(r.WireBytes, rich.size()) << step;
        ASSERT_EQ(r.TrailerCount, 2u);
    }
    expectNoError();
}

TEST(Http1Body, ChunkLines)
{
    struct Case {
        std::string wire;
        rimo1bodystatus status; // once the whole input is read, without bEnd
        Http1Error error;
    } cases[] = {
        {"5;name\r\nhello", RIMO1_BODY_MORE, {}},
        {"5; a = b ;c=\"q\\\" \"\r\n", RIMO1_BODY_MORE, {}},
        {"000000000000000000000005\r\n", RIMO1_BODY_MORE, {}},
        {"A\r\n", RIMO1_BODY_MORE, {}},
        {"ffffffffffffffff\r\n", RIMO1_BODY_MORE, {}},
        {"1ffffffffffffffff", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_SIZE, XERR_RANGE, 16, 0}},
        {"5 \r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_SIZE, XERR_PROTOCOL, 1, 0}},
        {"5 ;a\r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_SIZE, XERR_PROTOCOL, 1, 0}},
        {"g\r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_SIZE, XERR_PROTOCOL, 0, 0}},
        {"\r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_SIZE, XERR_PROTOCOL, 0, 0}},
        {"-1\r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_SIZE, XERR_PROTOCOL, 0, 0}},
        {"5\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_SIZE, XERR_PROTOCOL, 1, 0}},
        {"5\rx", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_TERMINATOR, XERR_PROTOCOL, 2, 0}},
        {"5;a \r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_EXTENSION, XERR_PROTOCOL, 4, 0}},
        {"5;a=b \r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_EXTENSION, XERR_PROTOCOL, 6, 0}},
        {"5;\r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_EXTENSION, XERR_PROTOCOL, 2, 0}},
        {"5;a=\r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_EXTENSION, XERR_PROTOCOL, 4, 0}},
        {"5;a=\"x\r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_EXTENSION, XERR_PROTOCOL, 6, 0}},
        {"5;a=b c\r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_EXTENSION, XERR_PROTOCOL, 6, 0}},
        {"5;a=\"x\"y\r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_EXTENSION, XERR_PROTOCOL, 7, 0}},
        {"5;(\r\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_EXTENSION, XERR_PROTOCOL, 2, 0}},
        {"2\r\nabX", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_TERMINATOR, XERR_PROTOCOL, 5, 0}},
        {"2\r\nab\n", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_TERMINATOR, XERR_PROTOCOL, 5, 0}},
        {"2\r\nab\rX", RIMO1_BODY_ERROR, {RIMO1_ERROR_CHUNK_TERMINATOR, XERR_PROTOCOL, 6, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        rimo1body body = reader(RIMO1_BODY_CHUNKED);
        Fed f = feed(body, c.wire, c.wire.size(), false);
        EXPECT_EQ(f.last, c.status);
        if (c.status == RIMO1_BODY_ERROR) {
            expectHttp1(c.error, kReadOp, &f.info);
            EXPECT_EQ(body.State, uint32_t(RIMO1_BODY_STATE_FAILED));
            EXPECT_EQ(body.WireBytes, c.error.offset);
        }
    }
    expectNoError();

    // The line limit counts the line without its CRLF.
    rimo1bodylimits limits;
    tuzHttp1BodyLimitsInit(&limits);
    EXPECT_EQ(limits.MaxBody, UINT64_MAX);
    EXPECT_EQ(limits.MaxChunkLine, 8192u);
    EXPECT_EQ(limits.MaxTrailer, 16384u);
    EXPECT_EQ(limits.MaxTrailerLine, 8192u);
    EXPECT_EQ(limits.MaxTrailers, 100u);
    limits.MaxChunkLine = 6;
    rimo1body exact = reader(RIMO1_BODY_CHUNKED, 0, &limits);
    EXPECT_EQ(feed(exact, "5;abcd\r\n", 1, false).last, RIMO1_BODY_MORE);
    rimo1body over = reader(RIMO1_BODY_CHUNKED, 0, &limits);
    Fed f = feed(over, "5;abcde\r\n", 1, false);
    EXPECT_EQ(f.last, RIMO1_BODY_ERROR);
    expectHttp1({RIMO1_ERROR_CHUNK_LINE_TOO_LARGE, XERR_RANGE, 6, 0}, kReadOp, &f.info);

    // A chunk over MaxBody is refused at its line's LF, before any data.
    tuzHttp1BodyLimitsInit(&limits);
    limits.MaxBody = 8;
    rimo1body capped = reader(RIMO1_BODY_CHUNKED, 0, &limits);
    f = feed(capped, "5\r\nhello\r\n4\r\nabcd\r\n", 64);
    EXPECT_EQ(f.body, "hello");
    EXPECT_EQ(f.last, RIMO1_BODY_ERROR);
    expectHttp1({RIMO1_ERROR_BODY_TOO_LARGE, XERR_RANGE, 12, 0}, kReadOp, &f.info);
    rimo1body huge = reader(RIMO1_BODY_CHUNKED, 0, &limits);
    f = feed(huge, "ffffffffffffffff\r\n", 64, false);
    expectHttp1({RIMO1_ERROR_BODY_TOO_LARGE, XERR_RANGE, 17, 0}, kReadOp, &f.info);

    // Input that ends before the last chunk.
    rimo1body cut = reader(RIMO1_BODY_CHUNKED);
    f = feed(cut, "5\r\nhello\r\n", 3);
    EXPECT_EQ(f.last, RIMO1_BODY_ERROR);
    expectHttp1({RIMO1_ERROR_BODY_INCOMPLETE, XERR_PROTOCOL, 10, 0}, kReadOp, &f.info);
    rimo1body noTrailers = reader(RIMO1_BODY_CHUNKED);
    f = feed(noTrailers, "0\r\nX: 1\r\n", 64);
    expectHttp1({RIMO1_ERROR_BODY_INCOMPLETE, XERR_PROTOCOL, 9, 0}, kReadOp, &f.info);
}

TEST(Http1Body, FixedAndCloseDelimited)
{
    size_t consumed;
    xbytesview data;
    rimo1errorinfo info;
    rimo1body fixed = reader(RIMO1_BODY_FIXED, 10);
    EXPECT_EQ(fixed.State, uint32_t(RIMO1_BODY_STATE_FIXED));
    ASSERT_EQ(tuzHttp1BodyRead(&fixed, lit("sixsix"), true, &consumed, &data, &info), RIMO1_BODY_DATA);
    EXPECT_EQ(text(data), "sixsix");
    EXPECT_EQ(fixed.Remaining, 4u);
    EXPECT_EQ(tuzHttp1BodyRead(&fixed, xbytesview{nullptr, 0}, true, &consumed, &data, &info), RIMO1_BODY_ERROR);
    expectHttp1({RIMO1_ERROR_BODY_INCOMPLETE, XERR_PROTOCOL, 6, 0}, kReadOp, &info);
    // Failure is terminal.
    EXPECT_EQ(tuzHttp1BodyRead(&fixed, lit("1234"), false, &consumed, &data, &info), RIMO1_BODY_ERROR);
    expectState();
    EXPECT_EQ(info.Code, 0);

    rimo1body rest = reader(RIMO1_BODY_FIXED, 3);
    Fed f = feed(rest, "abcdef", 64);
    EXPECT_EQ(f.last, RIMO1_BODY_DONE);
    EXPECT_EQ(f.body, "abc");
    EXPECT_EQ(rest.WireBytes, 3u);
    EXPECT_EQ(feed(rest, "", 1, false).last, RIMO1_BODY_DONE);

    for (rimo1bodymode none : {RIMO1_BODY_NONE, RIMO1_BODY_TUNNEL, RIMO1_BODY_FIXED}) {
        rimo1body empty = reader(none, 0);
        EXPECT_TRUE(tuzHttp1BodyDone(&empty));
        EXPECT_EQ(tuzHttp1BodyRead(&empty, lit("xyz"), false, &consumed, &data, nullptr),
                  RIMO1_BODY_DONE);
        EXPECT_EQ(consumed, 0u);
    }

    rimo1body close = reader(RIMO1_BODY_CLOSE);
    EXPECT_EQ(tuzHttp1BodyRead(&close, xbytesview{nullptr, 0}, false, &consumed, &data, nullptr), RIMO1_BODY_MORE);
    EXPECT_EQ(tuzHttp1BodyRead(&close, lit("all of it"), false, &consumed, &data, nullptr),
              RIMO1_BODY_DATA);
    EXPECT_EQ(consumed, 9u);
    EXPECT_EQ(tuzHttp1BodyRead(&close, xbytesview{nullptr, 0}, true, &consumed, &data, nullptr), RIMO1_BODY_DONE);
    EXPECT_TRUE(tuzHttp1BodyDone(&close));

    rimo1bodylimits limits;
    tuzHttp1BodyLimitsInit(&limits);
    limits.MaxBody = 5;
    rimo1body capped = reader(RIMO1_BODY_CLOSE, 0, &limits);
    EXPECT_EQ(feed(capped, "12345", 2, false).body, "12345");
    EXPECT_EQ(tuzHttp1BodyRead(&capped, lit("6"), false, &consumed, &data, &info), RIMO1_BODY_ERROR);
    expectHttp1({RIMO1_ERROR_BODY_TOO_LARGE, XERR_RANGE, 5, 0}, kReadOp, &info);
    rimo1bodyplan big{RIMO1_BODY_FIXED, 6};
    rimo1body refused;
    EXPECT_FALSE(tuzHttp1BodyInit(&refused, &big, nullptr, 0, &limits));
    expectHttp1({RIMO1_ERROR_BODY_TOO_LARGE, XERR_RANGE, 0, 0}, "init-http1-body");
    EXPECT_EQ(refused.State, uint32_t(RIMO1_BODY_STATE_FAILED));
}

TEST(Http1Body, TrailersThroughTheReader)
{
    const std::string wire = "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\n\r\nnext";
    rimofield one[1] = {};
    rimo1body body = reader(RIMO1_BODY_CHUNKED, 0, nullptr, one, 1);
    size_t consumed;
    xbytesview data;
    std::string rest = wire;
    ASSERT_EQ(tuzHttp1BodyRead(&body, bv(rest), false, &consumed, &data, nullptr), RIMO1_BODY_DATA);
    rest.erase(0, consumed);
    ASSERT_EQ(tuzHttp1BodyRead(&body, bv(rest), false, &consumed, &data, nullptr), RIMO1_BODY_FIELDS);
    EXPECT_EQ(consumed, 5u); // the framing up to the trailer section
    EXPECT_EQ(body.TrailerCount, 3u);
    EXPECT_EQ(one[0].Name.Data, nullptr);
    rest.erase(0, consumed);
    EXPECT_EQ(rest.substr(0, 4), "X-A:");

    rimofield three[3];
    ASSERT_TRUE(tuzHttp1BodyTrailers(&body, three, 3));
    EXPECT_EQ(body.TrailerCount, 0u);
    ASSERT_EQ(tuzHttp1BodyRead(&body, bv(rest), false, &consumed, &data, nullptr), RIMO1_BODY_DONE);
    EXPECT_EQ(rest.substr(consumed), "next");
    ASSERT_EQ(body.TrailerCount, 3u);
    EXPECT_EQ(text(three[2].Name), "X-C");
    EXPECT_EQ(text(three[2].Value), "3");
    EXPECT_EQ(body.WireBytes, wire.size() - 4);
    // Rebinding is for the trailer state only.
    EXPECT_FALSE(tuzHttp1BodyTrailers(&body, three, 3));
    expectState();
    EXPECT_FALSE(tuzHttp1BodyTrailers(&body, nullptr, 3));
    expectArgument();

    // Trailer faults report offsets from the first body byte.
    rimo1body bad = reader(RIMO1_BODY_CHUNKED, 0, nullptr, three, 3);
    Fed f = feed(bad, "1\r\nz\r\n0\r\nX-A: 1\r\nBad Name: 2\r\n\r\n", 4);
    EXPECT_EQ(f.last, RIMO1_BODY_ERROR);
    expectHttp1({RIMO1_ERROR_FIELD_NAME, XERR_PROTOCOL, 17, 2}, kReadOp, &f.info);
}

TEST(Http1Body, TrailerSections)
{
    struct Case {
        std::string wire;
        rimo1status status;
        size_t bytes, count;
        Http1Error error;
    } cases[] = {
        {"\r\n", RIMO1_READY, 2, 0, {}},
        {"A: 1\r\nb:\t2\t\r\n\r\nrest", RIMO1_READY, 15, 2, {}},
        {"", RIMO1_MORE, 0, 0, {}},
        {"A: 1\r\n", RIMO1_MORE, 0, 0, {}},
        {"A: 1\r\n\r", RIMO1_MORE, 0, 0, {}},
        {"A: 1\n\r\n", RIMO1_ERROR, 0, 0, {RIMO1_ERROR_LINE_END, XERR_PROTOCOL, 4, 1}},
        {"A: 1\r\n\rx", RIMO1_ERROR, 0, 0, {RIMO1_ERROR_LINE_END, XERR_PROTOCOL, 6, 2}},
        {" A: 1\r\n\r\n", RIMO1_ERROR, 0, 0, {RIMO1_ERROR_FIELD_NAME, XERR_PROTOCOL, 0, 1}},
        {"A: 1\r\nB: \x01\r\n\r\n", RIMO1_ERROR, 0, 0, {RIMO1_ERROR_FIELD_VALUE, XERR_PROTOCOL, 6, 2}},
        // Malformed lines are refused before the section is complete.
        {"A 1\r\n", RIMO1_ERROR, 0, 0, {RIMO1_ERROR_FIELD_NAME, XERR_PROTOCOL, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        rimofield fields[4];
        size_t bytes = 9, count = 9;
        rimo1errorinfo info;
        EXPECT_EQ(tuzHttp1TrailersParse(bv(c.wire), fields, 4, nullptr, &bytes, &count, &info), c.status);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(count, c.count);
        if (c.status == RIMO1_ERROR)
            expectHttp1(c.error, "parse-http1-trailers", &info);
        if (c.count) {
            EXPECT_EQ(text(fields[1].Value), "2");
        }
    }
    expectNoError();

    // The limits, with the section exactly at MaxTrailer in one piece and in
    // several (the reader rescans the section from its start each time).
    const std::string section = "X-A: 12345\r\nX-B: 6\r\n\r\n"; // 22 bytes
    rimo1bodylimits limits;
    tuzHttp1BodyLimitsInit(&limits);
    size_t bytes, count;
    rimo1errorinfo info;
    rimofield fields[4];
    for (size_t max : {section.size(), section.size() - 1, section.size() - 2}) {
        limits.MaxTrailer = max;
        rimo1status want = max == section.size() ? RIMO1_READY : RIMO1_ERROR;
        EXPECT_EQ(tuzHttp1TrailersParse(bv(section), fields, 4, &limits, &bytes, &count, &info), want) << max;
        for (size_t step : {1, 5, 64}) {
            rimo1body body = reader(RIMO1_BODY_CHUNKED, 0, &limits, fields, 4);
            Fed f = feed(body, "0\r\n" + section, step);
            EXPECT_EQ(f.last, want == RIMO1_READY ? RIMO1_BODY_DONE : RIMO1_BODY_ERROR) << max << " " << step;
            if (want == RIMO1_ERROR) {
                EXPECT_EQ(f.info.Code, RIMO1_ERROR_TRAILER_TOO_LARGE);
            }
        }
    }
    tuzClearError();
    limits.MaxTrailer = 21;
    EXPECT_EQ(tuzHttp1TrailersParse(bv(section), fields, 4, &limits, &bytes, &count, &info), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_TRAILER_TOO_LARGE, XERR_RANGE, 21, 3}, "parse-http1-trailers", &info);
    limits.MaxTrailer = 20;
    EXPECT_EQ(tuzHttp1TrailersParse(bv(section), fields, 4, &limits, &bytes, &count, &info), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_TRAILER_TOO_LARGE, XERR_RANGE, 20, 3}, "parse-http1-trailers", &info);
    // An incomplete section of MaxTrailer bytes can no longer fit.
    EXPECT_EQ(tuzHttp1TrailersParse(bv(section.substr(0, 20)), fields, 4, &limits, &bytes, &count, &info),
              RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_TRAILER_TOO_LARGE, XERR_RANGE, 0, 0}, "parse-http1-trailers", &info);

    tuzHttp1BodyLimitsInit(&limits);
    limits.MaxTrailerLine = 9;
    EXPECT_EQ(tuzHttp1TrailersParse(bv(section), fields, 4, &limits, &bytes, &count, &info), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_TRAILER_LINE_TOO_LARGE, XERR_RANGE, 0, 1}, "parse-http1-trailers", &info);
    limits.MaxTrailerLine = 10;
    limits.MaxTrailers = 1;
    EXPECT_EQ(tuzHttp1TrailersParse(bv(section), fields, 4, &limits, &bytes, &count, &info), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_TOO_MANY_TRAILERS, XERR_RANGE, 12, 2}, "parse-http1-trailers", &info);
    limits.MaxTrailers = 2;
    EXPECT_EQ(tuzHttp1TrailersParse(bv(section), fields, 1, &limits, &bytes, &count, &info), RIMO1_FIELDS);
    EXPECT_EQ(bytes, 22u);
    EXPECT_EQ(count, 2u);

    EXPECT_EQ(tuzHttp1TrailersParse(bv(section), fields, 4, &limits, nullptr, &count, &info), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, "parse-http1-trailers", &info);
    EXPECT_EQ(tuzHttp1TrailersParse(xbytesview{nullptr, 2}, fields, 4, &limits, &bytes, &count, &info), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, "parse-http1-trailers", &info);
}

TEST(Http1Body, ReaderArguments)
{
    rimo1body body = reader(RIMO1_BODY_CHUNKED);
    size_t consumed;
    xbytesview data;
    rimo1errorinfo info;
    EXPECT_EQ(tuzHttp1BodyRead(&body, lit("1"), false, nullptr, &data, &info), RIMO1_BODY_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kReadOp, &info);
    EXPECT_EQ(body.State, uint32_t(RIMO1_BODY_STATE_FAILED));
    body = reader(RIMO1_BODY_CHUNKED);
    EXPECT_EQ(tuzHttp1BodyRead(&body, xbytesview{nullptr, 1}, false, &consumed, &data, &info), RIMO1_BODY_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kReadOp, &info);
    EXPECT_EQ(tuzHttp1BodyRead(nullptr, xbytesview{nullptr, 0}, false, &consumed, &data, &info), RIMO1_BODY_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kReadOp, &info);

    rimo1bodyplan plan{rimo1bodymode(7), 0};
    EXPECT_FALSE(tuzHttp1BodyInit(&body, &plan, nullptr, 0, nullptr));
    expectArgument();
    plan.Mode = RIMO1_BODY_CHUNKED;
    EXPECT_FALSE(tuzHttp1BodyInit(&body, &plan, nullptr, 2, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzHttp1BodyDone(nullptr));
    expectArgument();

    // Reader, plan and limits in unaligned storage.
    Unaligned<rimo1body> odd;
    Unaligned<rimo1bodyplan> oddPlan;
    Unaligned<rimo1bodylimits> oddLimits;
    oddPlan.set(rimo1bodyplan{RIMO1_BODY_CHUNKED, 0});
    tuzHttp1BodyLimitsInit(oddLimits.at());
    ASSERT_TRUE(tuzHttp1BodyInit(odd.at(), oddPlan.at(), nullptr, 0, oddLimits.at()));
    std::string wire = "2\r\nok\r\n0\r\n\r\n";
    ASSERT_EQ(tuzHttp1BodyRead(odd.at(), bv(wire), true, &consumed, &data, nullptr), RIMO1_BODY_DATA);
    EXPECT_EQ(tuzHttp1BodyRead(odd.at(), bv(wire.substr(consumed)), true, &consumed, &data, nullptr),
              RIMO1_BODY_DONE);
    EXPECT_EQ(odd.get().WireBytes, wire.size());
}

struct Message {
    std::vector<rimofield> fields, trailers;
    rimo1message m;
    rimo1errorinfo info{};
    Message(size_t fieldSlots = 8, size_t trailerSlots = 4) : fields(fieldSlots), trailers(trailerSlots)
    {
        tuzHttp1MessageInit(&m, fields.data(), fields.size(), trailers.data(), trailers.size());
    }
    rimo1status request(const std::string &wire, bool end, const rimo1bodylimits *limits = nullptr)
    {
        return tuzHttp1RequestMessageParse(bv(wire), end, &m, nullptr, limits, &info);
    }
    rimo1status response(const std::string &wire, bool end, const char *method = "GET")
    {
        return tuzHttp1ResponseMessageParse(bv(wire), end, sv(method), &m, nullptr, nullptr, &info);
    }
    std::string copy()
    {
        size_t size = 0;
        EXPECT_TRUE(tuzHttp1MessageBodyCopy(&m, nullptr, 0, &size));
        std::string out(size, '#');
        EXPECT_TRUE(tuzHttp1MessageBodyCopy(&m, out.data(), out.size(), &size));
        EXPECT_EQ(size, out.size());
        return out;
    }
};

TEST(Http1Body, WholeMessages)
{
    const char *parseOp = "parse-http1-message";
    Message fixed;
    std::string req = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloXYZ";
    ASSERT_EQ(fixed.request(req, false), RIMO1_READY);
    EXPECT_EQ(fixed.m.Wire.Data, bv(req).Data);
    EXPECT_EQ(fixed.m.Wire.Size, req.size() - 3);
    EXPECT_EQ(fixed.m.BodyBytes, 5u);
    EXPECT_EQ(fixed.m.Plan.Mode, RIMO1_BODY_FIXED);
    EXPECT_EQ(text(tuzHttp1MessageBodyView(&fixed.m)), "hello");
    EXPECT_EQ(fixed.copy(), "hello");
    EXPECT_EQ(fixed.m.Limits.MaxBody, UINT64_MAX);
    EXPECT_EQ(fixed.request(req.substr(0, 40), false), RIMO1_MORE);
    EXPECT_EQ(fixed.request(req.substr(0, 40), true), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_BODY_INCOMPLETE, XERR_PROTOCOL, 40, 0}, kReadOp, &fixed.info);

    Message chunked(8, 1);
    std::string res = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\nHTTP/1.1 200 OK\r\n";
    ASSERT_EQ(chunked.response(res, false), RIMO1_READY);
    EXPECT_EQ(chunked.m.Wire.Size, res.size() - 17);
    EXPECT_EQ(chunked.m.BodyBytes, 11u);
    EXPECT_EQ(chunked.m.TrailerCount, 1u);
    EXPECT_EQ(text(chunked.trailers[0].Value), "1");
    EXPECT_EQ(tuzHttp1MessageBodyView(&chunked.m).Size, 0u);
    expectNoError();
    EXPECT_EQ(chunked.copy(), "hello world");
    // The copy follows the writers' output contract.
    char out[16];
    memset(out, '#', sizeof out);
    size_t size = 0;
    EXPECT_FALSE(tuzHttp1MessageBodyCopy(&chunked.m, out, 10, &size));
    expectHttp1({RIMO1_ERROR_OUTPUT_SIZE, XERR_RANGE, 0, 0}, "copy-http1-message-body");
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(std::string(out, 16), std::string(16, '#'));
    EXPECT_FALSE(tuzHttp1MessageBodyCopy(&chunked.m, const_cast<char *>(res.data()) + 50, 11, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, "copy-http1-message-body");
    // Wire bytes changed after parsing are noticed, and nothing is written.
    std::string tampered = res;
    Message changed(8, 1);
    ASSERT_EQ(tuzHttp1ResponseMessageParse(bv(tampered), false, sv("GET"), &changed.m, nullptr, nullptr, nullptr),
              RIMO1_READY);
    tampered[tampered.find("6\r\n")] = '4';
    EXPECT_FALSE(tuzHttp1MessageBodyCopy(&changed.m, out, sizeof out, &size));
    expectHttp1({RIMO1_ERROR_BODY_INCOMPLETE, XERR_STATE, 0, 0}, "copy-http1-message-body");
    EXPECT_EQ(std::string(out, 16), std::string(16, '#'));

    // Trailers with too few slots: FIELDS with the need.
    Message noSlots(8, 0);
    EXPECT_EQ(noSlots.response(res, false), RIMO1_FIELDS);
    EXPECT_EQ(noSlots.m.TrailerCount, 1u);

    // Close-delimited bodies end only with the transport.
    Message close;
    std::string closeWire = "HTTP/1.0 200 OK\r\n\r\nabc";
    EXPECT_EQ(close.response(closeWire, false), RIMO1_MORE);
    ASSERT_EQ(close.response(closeWire, true), RIMO1_READY);
    EXPECT_EQ(text(tuzHttp1MessageBodyView(&close.m)), "abc");
    Message head;
    ASSERT_EQ(head.response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, "HEAD"), RIMO1_READY);
    EXPECT_EQ(head.m.BodyBytes, 0u);
    EXPECT_EQ(head.m.Plan.Mode, RIMO1_BODY_NONE);
    EXPECT_EQ(head.copy(), "");
    Message tunnel;
    std::string up = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x05";
    ASSERT_EQ(tunnel.response(up, false), RIMO1_READY);
    EXPECT_EQ(tunnel.m.Wire.Size, up.size() - 2);

    // Failures, each positioned in the message.
    Message bad;
    EXPECT_EQ(bad.request("GET / HTTP/1.1\r\nHost: a\r\n", true), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_HEAD_INCOMPLETE, XERR_PROTOCOL, 25, 0}, parseOp, &bad.info);
    EXPECT_EQ(bad.m.Head.FieldCount, 0u);
    EXPECT_EQ(bad.request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", true),
              RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_CHUNK_SIZE, XERR_PROTOCOL, 57, 0}, kReadOp, &bad.info);
    EXPECT_EQ(bad.m.Wire.Data, nullptr);
    EXPECT_EQ(bad.m.Head.Fields, bad.fields.data());
    EXPECT_EQ(bad.request("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", true), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_REQUEST_TRANSFER_ENCODING, XERR_PROTOCOL, 0, 0}, "plan-http1-request-body", &bad.info);
    rimo1bodylimits limits;
    tuzHttp1BodyLimitsInit(&limits);
    limits.MaxBody = 4;
    EXPECT_EQ(bad.request(req, true, &limits), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_BODY_TOO_LARGE, XERR_RANGE, 39, 0}, "init-http1-body", &bad.info);
    EXPECT_EQ(bad.request("GET / HTTP/9.9\r\n\r\n", true), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_VERSION, XERR_PROTOCOL, 6, 1}, "parse-http1-request", &bad.info);
    Message few(1);
    EXPECT_EQ(few.request("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", true), RIMO1_FIELDS);
    EXPECT_EQ(few.m.Head.FieldCount, 2u);

    // An unparsed message has no body to give.
    EXPECT_EQ(tuzHttp1MessageBodyView(&bad.m).Data, nullptr);
    expectArgument();
    EXPECT_FALSE(tuzHttp1MessageBodyCopy(&bad.m, nullptr, 0, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, "copy-http1-message-body");
    EXPECT_EQ(tuzHttp1RequestMessageParse(bv(req), true, nullptr, nullptr, nullptr, &bad.info), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, parseOp, &bad.info);
}

}  // namespace
