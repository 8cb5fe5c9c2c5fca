// HTTP/1 head parser: requests and responses, every prefix of a valid head,
// the limits at their edges, each refusal with its code, kind, offset and
// line, the framing and connection flags, field storage and lookups, the
// Transfer-Encoding member reader and the resumable end-of-head finder.
#include "http1_test_util.h"

namespace {

const char *const kRequestOp = "parse-http1-request";
const char *const kResponseOp = "parse-http1-response";

TEST(Http1Head, SmallRequest)
{
    std::string wire = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    Parsed p(wire);
    ASSERT_EQ(p.status, RIMO1_READY);
    EXPECT_EQ(p.head.Bytes, 27u);
    EXPECT_EQ(p.head.Kind, RIMO_REQUEST);
    EXPECT_EQ(p.head.Version, RIMO_VERSION_1_1);
    EXPECT_EQ(p.head.MethodCode, RIMO_METHOD_GET);
    EXPECT_EQ(text(p.head.Method), "GET");
    EXPECT_EQ(text(p.head.Target), "/");
    EXPECT_EQ(p.head.Reason.Size, 0u);
    EXPECT_EQ(p.head.Status, 0);
    EXPECT_EQ(p.head.Flags, uint32_t(RIMO1_KEEP_ALIVE));
    ASSERT_EQ(p.head.FieldCount, 1u);
    EXPECT_EQ(p.field(0), "Host: a");
    // Views borrow the input.
    EXPECT_EQ(p.fields[0].Value.Data, wire.data() + 22);
    // The info record is cleared by a call that does not fail.
    EXPECT_EQ(p.info.Code, 0);
    expectNoError();
}

TEST(Http1Head, RequestsAndResponsesRead)
{
    std::string req = "get /x?y=%20z HTTP/1.0\r\nA:b\r\nEmpty:\r\nSpaced: \t v  w \t\r\nUtf8: caf\xc3\xa9\r\n\r\nbody";
    Parsed p(req);
    ASSERT_EQ(p.status, RIMO1_READY);
    EXPECT_EQ(p.head.MethodCode, RIMO_METHOD_OTHER);
    EXPECT_EQ(p.head.Version, RIMO_VERSION_1_0);
    EXPECT_EQ(p.head.Flags, 0u);
    EXPECT_EQ(p.head.Bytes, req.size() - 4);
    ASSERT_EQ(p.head.FieldCount, 4u);
    EXPECT_EQ(p.field(0), "A: b");
    EXPECT_EQ(p.field(1), "Empty: ");
    EXPECT_EQ(p.field(2), "Spaced: v  w");
    EXPECT_EQ(p.field(3), "Utf8: caf\xc3\xa9");

    struct Case {
        std::string wire;
        uint16_t status;
        rimoversion version;
        const char *reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 200, RIMO_VERSION_1_1, "OK"},
        {"HTTP/1.1 200 \r\n\r\n", 200, RIMO_VERSION_1_1, ""},
        {"HTTP/1.0 999 Very \t odd\x80\r\n\r\n", 999, RIMO_VERSION_1_0, "Very \t odd\x80"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 101,
         RIMO_VERSION_1_1, "Switching Protocols"},
    };
    for (const Case &c : cases) {
        Parsed r(c.wire, false);
        ASSERT_EQ(r.status, RIMO1_READY) << c.wire;
        EXPECT_EQ(r.head.Kind, RIMO_RESPONSE);
        EXPECT_EQ(r.head.Status, c.status);
        EXPECT_EQ(r.head.Version, c.version);
        EXPECT_EQ(text(r.head.Reason), c.reason);
        EXPECT_EQ(r.head.MethodCode, RIMO_METHOD_INVALID);
        EXPECT_EQ(r.head.Method.Size + r.head.Target.Size, 0u);
        EXPECT_EQ(r.head.Bytes, c.wire.size());
    }
    expectNoError();
}

// Every cut of a valid head before its last byte is MORE, also right after
// the final CR, and the cut input is parsed from a buffer of its own size.
TEST(Http1Head, EveryPrefixIsMore)
{
    const std::pair<std::string, bool> heads[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"POST /upload HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: gzip, chunked\r\n"
         "Connection: keep-alive, Upgrade\r\nUpgrade: h2c\r\nX:\r\n\r\n",
         true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nSet-Cookie: a=b\r\n\r\n", false},
    };
    for (const auto &[wire, request] : heads) {
        ASSERT_EQ(Parsed(wire, request).status, RIMO1_READY) << wire;
        for (size_t cut = 0; cut < wire.size(); ++cut) {
            std::string part = wire.substr(0, cut);
            Parsed p(part, request);
            EXPECT_EQ(p.status, RIMO1_MORE) << "cut " << cut << " of " << wire;
            EXPECT_EQ(p.head.Bytes, 0u);
            EXPECT_EQ(p.head.FieldCount, 0u);
        }
    }
    expectNoError();
}

TEST(Http1Head, LimitsAtTheirEdges)
{
    rimo1limits limits;
    tuzHttp1LimitsInit(&limits);
    EXPECT_EQ(limits.MaxHead, 65536u);
    EXPECT_EQ(limits.MaxStartLine, 8192u);
    EXPECT_EQ(limits.MaxFieldLine, 8192u);
    EXPECT_EQ(limits.MaxFields, 100u);

    // The head with its final CRLF may hold exactly MaxHead bytes.
    std::string head = "GET / HTTP/1.1\r\nX: " + std::string(30, 'v') + "\r\n\r\n";
    limits.MaxHead = head.size();
    EXPECT_EQ(Parsed(head, true, 4, &limits).status, RIMO1_READY);
    limits.MaxHead = head.size() - 1;
    Parsed over(head, true, 4, &limits);
    EXPECT_EQ(over.status, RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_HEAD_TOO_LARGE, XERR_RANGE, 0, 0}, kRequestOp, &over.info);
    // An incomplete input longer than MaxHead is refused, not MORE; one of
    // exactly MaxHead bytes is still MORE.
    std::string open = head.substr(0, head.size() - 2);
    limits.MaxHead = open.size();
    EXPECT_EQ(Parsed(open, true, 4, &limits).status, RIMO1_MORE);
    limits.MaxHead = open.size() - 1;
    EXPECT_EQ(Parsed(open, true, 4, &limits).status, RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_HEAD_TOO_LARGE, XERR_RANGE, 0, 0}, kRequestOp);

    // Start and field lines may hold exactly their limit.
    tuzHttp1LimitsInit(&limits);
    std::string start = "GET /" + std::string(20, 'a') + " HTTP/1.1";
    limits.MaxStartLine = start.size();
    EXPECT_EQ(Parsed(start + "\r\n\r\n", true, 4, &limits).status, RIMO1_READY);
    limits.MaxStartLine = start.size() - 1;
    Parsed longStart(start + "\r\n\r\n", true, 4, &limits);
    expectHttp1({RIMO1_ERROR_START_LINE_TOO_LARGE, XERR_RANGE, 0, 1}, kRequestOp, &longStart.info);
    // ... also before the line has ended.
    EXPECT_EQ(Parsed(start, true, 4, &limits).status, RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_START_LINE_TOO_LARGE, XERR_RANGE, 0, 1}, kRequestOp);

    tuzHttp1LimitsInit(&limits);
    std::string fields = "GET / HTTP/1.1\r\nA: 1\r\nLong: 12345\r\n\r\n";
    limits.MaxFieldLine = 11;
    EXPECT_EQ(Parsed(fields, true, 4, &limits).status, RIMO1_READY);
    limits.MaxFieldLine = 10;
    Parsed longField(fields, true, 4, &limits);
    expectHttp1({RIMO1_ERROR_FIELD_LINE_TOO_LARGE, XERR_RANGE, 22, 3}, kRequestOp, &longField.info);

    tuzHttp1LimitsInit(&limits);
    limits.MaxFields = 2;
    EXPECT_EQ(Parsed(fields, true, 4, &limits).status, RIMO1_READY);
    limits.MaxFields = 1;
    Parsed many(fields, true, 4, &limits);
    expectHttp1({RIMO1_ERROR_TOO_MANY_FIELDS, XERR_RANGE, 22, 3}, kRequestOp, &many.info);
    limits.MaxFields = 0;
    Parsed none(fields, true, 4, &limits);
    expectHttp1({RIMO1_ERROR_TOO_MANY_FIELDS, XERR_RANGE, 16, 2}, kRequestOp, &none.info);
    EXPECT_EQ(Parsed("GET / HTTP/1.1\r\n\r\n", true, 0, &limits).status, RIMO1_READY);

    // Refused limits.
    for (rimo1limits bad : {rimo1limits{3, 1, 1, 1}, rimo1limits{100, 0, 1, 1}, rimo1limits{100, 1, 0, 1}}) {
        Parsed p(fields, true, 4, &bad);
        EXPECT_EQ(p.status, RIMO1_ERROR);
        expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp, &p.info);
    }
    // Limits in unaligned storage.
    Unaligned<rimo1limits> odd;
    tuzHttp1LimitsInit(odd.at());
    EXPECT_EQ(odd.get().MaxHead, 65536u);
    EXPECT_EQ(Parsed(fields, true, 4, odd.at()).status, RIMO1_READY);
    tuzHttp1LimitsInit(nullptr);
    expectArgument();
}

struct Refusal {
    const char *wire;
    Http1Error error;
};

void expectRefusals(const Refusal *cases, size_t count, bool request)
{
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].wire);
        Parsed p(cases[i].wire, request);
        EXPECT_EQ(p.status, RIMO1_ERROR);
        EXPECT_EQ(p.head.FieldCount, 0u);
        EXPECT_EQ(p.head.Bytes, 0u);
        EXPECT_EQ(p.head.Fields, p.fields.data());
        expectHttp1(cases[i].error, request ? kRequestOp : kResponseOp, &p.info);
    }
}

TEST(Http1Head, RequestRefusals)
{
    const auto P = XERR_PROTOCOL;
    const Refusal cases[] = {
        {"GET / HTTP/1.1\nHost: a\r\n\r\n", {RIMO1_ERROR_LINE_END, P, 14, 1}},
        {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", {RIMO1_ERROR_LINE_END, P, 23, 2}},
        {"GET / HTTP/1.1\r\nHost: a\r\n\n", {RIMO1_ERROR_LINE_END, P, 25, 3}},
        {"\r\nGET / HTTP/1.1\r\n\r\n", {RIMO1_ERROR_START_LINE, P, 0, 1}},
        {"GET\r\n\r\n", {RIMO1_ERROR_START_LINE, P, 0, 1}},
        {"GET /\r\n\r\n", {RIMO1_ERROR_START_LINE, P, 0, 1}},
        {"G(T / HTTP/1.1\r\n\r\n", {RIMO1_ERROR_METHOD, P, 0, 1}},
        {" / HTTP/1.1\r\n\r\n", {RIMO1_ERROR_METHOD, P, 0, 1}},
        {"GET  HTTP/1.1\r\n\r\n", {RIMO1_ERROR_TARGET, P, 4, 1}},
        {"GET /a#b HTTP/1.1\r\n\r\n", {RIMO1_ERROR_TARGET, P, 4, 1}},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", {RIMO1_ERROR_TARGET, P, 4, 1}},
        {"GET / HTTP/1.1 \r\n\r\n", {RIMO1_ERROR_VERSION, P, 6, 1}},
        {"GET / HTTP/2.0\r\n\r\n", {RIMO1_ERROR_VERSION, P, 6, 1}},
        {"GET / http/1.1\r\n\r\n", {RIMO1_ERROR_VERSION, P, 6, 1}},
        {"GET / HTTP/1.12\r\n\r\n", {RIMO1_ERROR_VERSION, P, 6, 1}},
        {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", {RIMO1_ERROR_FIELD_NAME, P, 16, 2}},
        {"GET / HTTP/1.1\r\nA: 1\r\n\tfolded\r\n\r\n", {RIMO1_ERROR_FIELD_NAME, P, 22, 3}},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", {RIMO1_ERROR_FIELD_NAME, P, 16, 2}},
        {"GET / HTTP/1.1\r\nHost a\r\n\r\n", {RIMO1_ERROR_FIELD_NAME, P, 16, 2}},
        {"GET / HTTP/1.1\r\n: a\r\n\r\n", {RIMO1_ERROR_FIELD_NAME, P, 16, 2}},
        {"GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", {RIMO1_ERROR_FIELD_VALUE, P, 19, 2}},
        {"GET / HTTP/1.1\r\nX: \t \x01\r\n\r\n", {RIMO1_ERROR_FIELD_VALUE, P, 21, 2}},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {RIMO1_ERROR_CONTENT_LENGTH, P, 16, 2}},
        {"GET / HTTP/1.1\r\ncontent-length:\r\n\r\n", {RIMO1_ERROR_CONTENT_LENGTH, P, 16, 2}},
        {"GET / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", {RIMO1_ERROR_CONTENT_LENGTH, P, 16, 2}},
        {"GET / HTTP/1.1\r\nContent-Length: 5, x\r\n\r\n", {RIMO1_ERROR_CONTENT_LENGTH, P, 16, 2}},
        {"GET / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", {RIMO1_ERROR_CONFLICTING_CONTENT_LENGTH, P, 16, 2}},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\nX: y\r\nContent-Length: 6\r\n\r\n",
         {RIMO1_ERROR_CONFLICTING_CONTENT_LENGTH, P, 41, 4}},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked;a=b\r\n\r\n", {RIMO1_ERROR_TRANSFER_ENCODING, P, 16, 2}},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", {RIMO1_ERROR_TRANSFER_ENCODING, P, 16, 2}},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip,\r\n\r\n", {RIMO1_ERROR_TRANSFER_ENCODING, P, 16, 2}},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip, , chunked\r\n\r\n", {RIMO1_ERROR_TRANSFER_ENCODING, P, 16, 2}},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip chunked\r\n\r\n", {RIMO1_ERROR_TRANSFER_ENCODING, P, 16, 2}},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
         {RIMO1_ERROR_UNSUPPORTED_TRANSFER_ENCODING, XERR_UNSUPPORTED, 0, 0}},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         {RIMO1_ERROR_UNSUPPORTED_TRANSFER_ENCODING, XERR_UNSUPPORTED, 0, 0}},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         {RIMO1_ERROR_UNSUPPORTED_TRANSFER_ENCODING, XERR_UNSUPPORTED, 0, 0}},
        {"GET / HTTP/1.1\r\nConnection: close;x\r\n\r\n", {RIMO1_ERROR_CONNECTION, P, 16, 2}},
        {"GET / HTTP/1.1\r\nConnection: keep alive\r\n\r\n", {RIMO1_ERROR_CONNECTION, P, 16, 2}},
        {"GET / HTTP/1.1\r\nUpgrade: a b\r\n\r\n", {RIMO1_ERROR_UPGRADE, P, 16, 2}},
        {"GET / HTTP/1.1\r\nUpgrade: h2c/\r\n\r\n", {RIMO1_ERROR_UPGRADE, P, 16, 2}},
        // The first fault in line order wins among the field rules ...
        {"GET / HTTP/1.1\r\nContent-Length: x\r\nbad\r\n\r\n", {RIMO1_ERROR_CONTENT_LENGTH, P, 16, 2}},
        {"BAD(\r\nContent-Length: x\r\n\r\n", {RIMO1_ERROR_START_LINE, P, 0, 1}},
        // ... and the line rules, checked over the whole head, win over them.
        {"GET / HTTP/1.1\r\nbad\r\nX: y\n\r\n", {RIMO1_ERROR_LINE_END, P, 25, 3}},
        {"GET\r\nX: y\r\r\n\r\n", {RIMO1_ERROR_LINE_END, P, 9, 2}},
    };
    expectRefusals(cases, sizeof cases / sizeof cases[0], true);
    // A head whose start line is already wrong is still MORE while incomplete.
    EXPECT_EQ(Parsed("BAD(\r\nX: y\r\n").status, RIMO1_MORE);
    expectNoError();
}

TEST(Http1Head, ResponseRefusals)
{
    const auto P = XERR_PROTOCOL;
    const Refusal cases[] = {
        {"HTTP/1.1 200\r\n\r\n", {RIMO1_ERROR_START_LINE, P, 0, 1}},
        {"HTTP/1.1_200 OK\r\n\r\n", {RIMO1_ERROR_START_LINE, P, 0, 1}},
        {"HTTP/2.0 200 OK\r\n\r\n", {RIMO1_ERROR_VERSION, P, 0, 1}},
        {"HTTP/1.2 200 OK\r\n\r\n", {RIMO1_ERROR_VERSION, P, 0, 1}},
        {"http/1.1 200 OK\r\n\r\n", {RIMO1_ERROR_VERSION, P, 0, 1}},
        {"HTTP/1.1 099 OK\r\n\r\n", {RIMO1_ERROR_STATUS, P, 9, 1}},
        {"HTTP/1.1 20x OK\r\n\r\n", {RIMO1_ERROR_STATUS, P, 9, 1}},
        {"HTTP/1.1 2000 OK\r\n\r\n", {RIMO1_ERROR_STATUS, P, 12, 1}},
        {"HTTP/1.1 200 O\x01K\r\n\r\n", {RIMO1_ERROR_REASON, P, 13, 1}},
        {"HTTP/1.1 200 OK\r\nX : y\r\n\r\n", {RIMO1_ERROR_FIELD_NAME, P, 17, 2}},
    };
    expectRefusals(cases, sizeof cases / sizeof cases[0], false);
}

TEST(Http1Head, FramingAndConnectionFlags)
{
    const uint32_t KA = RIMO1_KEEP_ALIVE, CLOSE = RIMO1_CONNECTION_CLOSE, UP = RIMO1_UPGRADE,
                   CL = RIMO1_CONTENT_LENGTH, CH = RIMO1_CHUNKED, TE = RIMO1_TRANSFER_ENCODING,
                   OTHER = RIMO1_TRANSFER_OTHER;
    struct Case {
        const char *version;
        const char *fields;
        uint32_t flags;
        uint64_t length;
    } cases[] = {
        {"1.1", "", KA, 0},
        {"1.0", "", 0, 0},
        {"1.0", "Connection: Keep-Alive\r\n", KA, 0},
        {"1.1", "Connection: close\r\n", CLOSE, 0},
        {"1.1", "Connection: keep-alive, CLOSE\r\n", CLOSE, 0},
        {"1.1", "Connection: keep-alive\r\nConnection: close\r\n", CLOSE, 0},
        {"1.1", "Connection: ,, te , \r\n", KA, 0},
        {"1.1", "Connection: upgrade\r\n", KA, 0},
        {"1.1", "Upgrade: websocket\r\n", KA, 0},
        {"1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\n", KA | UP, 0},
        {"1.1", "Upgrade: h2c/1, websocket\r\nConnection: close, upgrade\r\n", CLOSE | UP, 0},
        {"1.1", "Connection: upgrade\r\nUpgrade: \r\n", KA, 0},
        {"1.1", "Content-Length: 5, 5\r\n", KA | CL, 5},
        {"1.1", "Content-Length: 0\r\n", KA | CL, 0},
        {"1.1", "Content-Length: 7\r\nContent-Length: 007\r\n", KA | CL, 7},
        {"1.1", "Content-Length: 18446744073709551615\r\n", KA | CL, UINT64_MAX},
        {"1.1", "Transfer-Encoding: chunked\r\n", KA | TE | CH, 0},
        {"1.1", "Transfer-Encoding: CHUNKED\r\n", KA | TE | CH, 0},
        {"1.1", "Transfer-Encoding: gzip, chunked\r\n", KA | TE | CH | OTHER, 0},
        {"1.1", "Transfer-Encoding: chunked, gzip\r\n", KA | TE | OTHER, 0},
        {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", KA | TE | CH | OTHER, 0},
        {"1.1", "Transfer-Encoding: gzip;level=\"1\" , x;a=b;c=d\r\n", KA | TE | OTHER, 0},
        // Both framings are recorded; refusing them together is the plan's job.
        {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", KA | TE | CH | CL, 3},
    };
    for (const Case &c : cases) {
        std::string wire = std::string("POST / HTTP/") + c.version + "\r\n" + c.fields + "\r\n";
        Parsed p(wire);
        ASSERT_EQ(p.status, RIMO1_READY) << wire;
        EXPECT_EQ(p.head.Flags, c.flags) << wire;
        EXPECT_EQ(p.head.ContentLength, c.length) << wire;
    }
    // Responses take the same flags.
    Parsed r("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false);
    EXPECT_EQ(r.status, RIMO1_ERROR); // no transfer coding in 1.0
    expectHttp1({RIMO1_ERROR_UNSUPPORTED_TRANSFER_ENCODING, XERR_UNSUPPORTED, 0, 0}, kResponseOp, &r.info);
    expectNoError();
}

TEST(Http1Head, FieldStorageAndLookup)
{
    std::string wire = "GET / HTTP/1.1\r\nHost: a\r\nX-Long: \tv\t\r\nhost: b\r\n\r\n";
    Parsed small(wire, true, 1);
    ASSERT_EQ(small.status, RIMO1_FIELDS);
    EXPECT_EQ(small.head.FieldCount, 3u);
    EXPECT_EQ(small.head.FieldCapacity, 1u);
    EXPECT_EQ(small.head.Bytes, wire.size());
    // FIELDS leaves the array untouched, and lookups refuse the head.
    EXPECT_EQ(small.fields[0].Name.Data, nullptr);
    EXPECT_EQ(tuzHttp1Field(&small.head, sv("Host")), nullptr);
    expectState();

    std::vector<rimofield> more(3);
    small.head.Fields = more.data();
    small.head.FieldCapacity = more.size();
    ASSERT_EQ(tuzHttp1RequestParse(bv(wire), &small.head, nullptr, nullptr), RIMO1_READY);
    ASSERT_EQ(small.head.FieldCount, 3u);
    const rimofield *host = tuzHttp1Field(&small.head, sv("HOST"));
    ASSERT_EQ(host, &more[0]);
    EXPECT_EQ(text(host->Value), "a");
    EXPECT_EQ(text(tuzHttp1Field(&small.head, sv("x-long"))->Value), "v");
    EXPECT_EQ(tuzHttp1Field(&small.head, sv("Hos")), nullptr);
    expectNoError();

    // A failed parse resets the head but keeps its array binding.
    EXPECT_EQ(tuzHttp1RequestParse(lit("GET / HTTP/1.1\r\n\r\n\n"), &small.head, nullptr, nullptr),
              RIMO1_READY);
    EXPECT_EQ(tuzHttp1RequestParse(lit("GET / HTTP/3\r\n\r\n"), &small.head, nullptr, nullptr),
              RIMO1_ERROR);
    tuzClearError();
    EXPECT_EQ(small.head.Fields, more.data());
    EXPECT_EQ(small.head.FieldCapacity, 3u);
    EXPECT_EQ(small.head.FieldCount, 0u);
    EXPECT_EQ(small.head.Bytes, 0u);
    EXPECT_EQ(small.head.Method.Data, nullptr);

    EXPECT_EQ(tuzHttp1Field(nullptr, sv("Host")), nullptr);
    expectArgument();
    EXPECT_EQ(tuzHttp1Field(&small.head, xstrview{nullptr, 2}), nullptr);
    expectArgument();
    rimo1head broken = small.head;
    broken.Fields = nullptr;
    broken.FieldCount = 2;
    EXPECT_EQ(tuzHttp1Field(&broken, sv("Host")), nullptr);
    expectArgument();

    // Head, fields and limits in unaligned storage.
    Unaligned<rimo1head> head;
    Unaligned<rimofield> fields;
    tuzHttp1HeadInit(head.at(), fields.at(), 3);
    ASSERT_EQ(tuzHttp1RequestParse(bv(wire), head.at(), nullptr, nullptr), RIMO1_READY);
    EXPECT_EQ(head.get().FieldCount, 3u);
    EXPECT_EQ(text(fields.get(2).Value), "b");
    EXPECT_EQ(tuzHttp1Field(head.at(), sv("host")), fields.at(0));
}

TEST(Http1Head, ArgumentsAndStorage)
{
    std::string wire = "GET / HTTP/1.1\r\n\r\n";
    rimo1head head;
    std::vector<rimofield> fields(2);
    tuzHttp1HeadInit(&head, fields.data(), 2);
    rimo1errorinfo info{};

    tuzHttp1HeadInit(nullptr, nullptr, 0);
    expectArgument();
    tuzHttp1HeadInit(&head, nullptr, 1);
    expectArgument();

    EXPECT_EQ(tuzHttp1RequestParse(bv(wire), nullptr, nullptr, &info), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp, &info);
    EXPECT_EQ(tuzHttp1RequestParse(xbytesview{nullptr, 3}, &head, nullptr, &info), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp, &info);
    EXPECT_EQ(tuzHttp1RequestParse(xbytesview{nullptr, 0}, &head, nullptr, &info), RIMO1_MORE);
    // The field array may not lie in the input the parse reads.
    std::string shared(4 * sizeof(rimofield) + wire.size(), 0);
    memcpy(shared.data(), wire.data(), wire.size());
    tuzHttp1HeadInit(&head, reinterpret_cast<rimofield *>(shared.data()), 1);
    EXPECT_EQ(tuzHttp1RequestParse(bv(shared), &head, nullptr, &info), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp, &info);
    EXPECT_EQ(tuzHttp1RequestParse(bv(wire), &head, reinterpret_cast<rimo1limits *>(UINTPTR_MAX - 8), &info),
              RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp, &info);
}

TEST(Http1Head, TargetCheck)
{
    for (const char *ok : {"/", "*", "http://a/b?c", "example.com:443", "/caf\xc3\xa9", "/%zz", "/\x80\xff"})
        EXPECT_TRUE(tuzHttp1TargetValid(sv(ok))) << ok;
    for (const char *bad : {"", " /", "/a b", "/a\tb", "/a#", "/\x7f", "/\x01"})
        EXPECT_FALSE(tuzHttp1TargetValid(sv(bad))) << bad;
    EXPECT_FALSE(tuzHttp1TargetValid(xstrview{"/\0x", 3}));
    expectNoError();
    EXPECT_FALSE(tuzHttp1TargetValid(xstrview{nullptr, 1}));
    expectArgument();
}

TEST(Http1Head, TransferCodingMembers)
{
    struct Case {
        const char *value;
        std::vector<std::pair<std::string, const char *>> members; // name, parameters (nullptr: none)
        bool error;                                                // after the members listed
    } cases[] = {
        {"chunked", {{"chunked", nullptr}}, false},
        {"  gzip ,chunked  ", {{"gzip", nullptr}, {"chunked", nullptr}}, false},
        {"gzip;level=1 ;x=\"a,b\" , chunked", {{"gzip", "level=1 ;x=\"a,b\" "}, {"chunked", nullptr}}, false},
        {"x ; a = b", {{"x", " a = b"}}, false},
        {"", {}, false},
        {" \t ", {}, false},
        {"gzip,", {}, true},
        {"gzip, \t", {}, true},
        {",gzip", {}, true},
        {"gzip,,chunked", {{"gzip", nullptr}}, true},
        {"gzip chunked", {}, true},
        {"gzip;", {}, true},
        {"gzip;a", {}, true},
        {"gzip;a=", {}, true},
        {"gzip;a=\"open", {}, true},
        {"gzip;=b", {}, true},
        {"g(zip", {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        xstrview value = sv(c.value);
        size_t offset = 0;
        rimo1transfercoding coding;
        for (const auto &[name, params] : c.members) {
            ASSERT_EQ(tuzHttp1TransferCodingNext(value, &offset, &coding), RIMO_NEXT_ITEM);
            EXPECT_EQ(text(coding.Name), name);
            if (params) {
                EXPECT_EQ(text(coding.Parameters), params);
            } else {
                EXPECT_EQ(coding.Parameters.Data, nullptr);
            }
        }
        size_t before = offset;
        if (c.error) {
            EXPECT_EQ(tuzHttp1TransferCodingNext(value, &offset, &coding), RIMO_NEXT_ERROR);
            expectValue();
            EXPECT_EQ(offset, before);
            EXPECT_EQ(coding.Name.Data, nullptr);
        } else {
            EXPECT_EQ(tuzHttp1TransferCodingNext(value, &offset, &coding), RIMO_NEXT_END);
            EXPECT_EQ(offset, value.Size);
        }
    }
    xstrview value = sv("gzip");
    size_t offset = 5;
    rimo1transfercoding coding;
    EXPECT_EQ(tuzHttp1TransferCodingNext(value, &offset, &coding), RIMO_NEXT_ERROR);
    expectArgument();
    offset = 0;
    EXPECT_EQ(tuzHttp1TransferCodingNext(value, &offset, nullptr), RIMO_NEXT_ERROR);
    expectArgument();
    EXPECT_EQ(tuzHttp1TransferCodingNext(value, &offset, reinterpret_cast<rimo1transfercoding *>(&offset)),
              RIMO_NEXT_ERROR);
    expectArgument();
}

// The finder keeps its place: fed one byte at a time it never looks at a
// byte twice, says MORE exactly while the parser would, and READY once the
// parser reaches its verdict, whatever that verdict is.
TEST(Http1Head, FinderResumesWhereItStopped)
{
    std::string big = "GET /" + std::string(8000, 'p') + " HTTP/1.1\r\n";
    while (big.size() < 65536 - 8200)
        big += "X-Field-" + std::to_string(big.size()) + ": " + std::string(8000, 'v') + "\r\n";
    big += "\r\n";
    std::string tooBig = "GET / HTTP/1.1\r\n";
    while (tooBig.size() <= 65536)
        tooBig += "X: " + std::string(8000, 'v') + "\r\n";
    const std::string heads[] = {
        big,
        "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody",
        "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", // bare LF
        "GET / HTTP/1.1\r\nHost: a\r\r\n\r\n",    // CR without LF
        "GET /" + std::string(9000, 'p'),          // start line over its limit
        tooBig,                                    // head over its limit
        "GET / HTTP/2\r\n\r\n",                    // a verdict on the start line
    };
    for (const std::string &wire : heads) {
        SCOPED_TRACE(wire.substr(0, 40));
        rimo1headfinder finder;
        tuzHttp1HeadFinderInit(&finder);
        size_t fed = 0;
        rimo1status found = RIMO1_MORE;
        while (found == RIMO1_MORE && fed < wire.size()) {
            ++fed;
            found = tuzHttp1HeadFind(&finder, xbytesview{bv(wire).Data, fed}, nullptr);
            if (found == RIMO1_MORE) {
                // Every byte but a trailing CR has been looked at for good.
                ASSERT_GE(finder.Scanned + 1, fed);
            }
        }
        ASSERT_EQ(found, RIMO1_READY);
        std::string part = wire.substr(0, fed);
        std::vector<rimofield> fields(16);
        rimo1head head;
        tuzHttp1HeadInit(&head, fields.data(), fields.size());
        rimo1status verdict = tuzHttp1RequestParse(bv(part), &head, nullptr, nullptr);
        EXPECT_NE(verdict, RIMO1_MORE);
        if (verdict != RIMO1_ERROR) {
            EXPECT_EQ(head.Bytes, fed);
        }
        // One byte less was still MORE for the parser.
        tuzClearError();
        EXPECT_EQ(tuzHttp1RequestParse(bv(part.substr(0, fed - 1)), &head, nullptr, nullptr), RIMO1_MORE);
        EXPECT_EQ(tuzHttp1HeadFind(&finder, bv(wire), nullptr), RIMO1_READY);
        tuzClearError();
    }

    rimo1headfinder finder;
    tuzHttp1HeadFinderInit(&finder);
    std::string wire = "GET / HTTP/1.1\r\n";
    EXPECT_EQ(tuzHttp1HeadFind(&finder, bv(wire), nullptr), RIMO1_MORE);
    EXPECT_EQ(finder.Scanned, wire.size());
    EXPECT_EQ(finder.Lines, 1u);
    EXPECT_EQ(tuzHttp1HeadFind(&finder, bv(wire.substr(0, 3)), nullptr), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, "find-http1-head");
    EXPECT_EQ(tuzHttp1HeadFind(nullptr, bv(wire), nullptr), RIMO1_ERROR);
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, "find-http1-head");
    // Tight limits decide as the parser's do.
    rimo1limits limits{20, 8192, 8192, 100};
    tuzHttp1HeadFinderInit(&finder);
    std::string over = "GET / HTTP/1.1\r\nA: b";
    EXPECT_EQ(tuzHttp1HeadFind(&finder, bv(over), &limits), RIMO1_MORE);
    EXPECT_EQ(tuzHttp1HeadFind(&finder, bv(over + "c"), &limits), RIMO1_READY);
}

}  // namespace
