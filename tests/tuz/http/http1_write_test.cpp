// HTTP/1 writers: heads and chunks byte for byte, the output contract (size
// query, short capacity, overlap with any input), each refusal with its code,
// and what the writers produce read back by the parser and the body reader.
#include "http1_test_util.h"

namespace {

// The writer contract, with this module's error for a short output.
void expectWrites1(const Writer &write, const std::string &want, const char *op)
{
    expectWrites(write, want, [op] { expectHttp1({RIMO1_ERROR_OUTPUT_SIZE, XERR_RANGE, 0, 0}, op); });
    expectNoError();
}

// A refusing writer leaves its output and its size slot alone.
void expectRefused(const Writer &write, Http1Error error, const char *op)
{
    char buf[256];
    memset(buf, '#', sizeof buf);
    size_t size = 777;
    EXPECT_FALSE(write(buf, sizeof buf, &size));
    expectHttp1(error, op);
    EXPECT_EQ(size, 777u);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
}

const char *const kRequestOp = "write-http1-request";
const char *const kResponseOp = "write-http1-response";

Writer request(const char *method, const char *target, rimoversion version, const Fields &fields)
{
    return [=, &fields](void *o, size_t c, size_t *s) {
        return tuzHttp1RequestWrite(sv(method), sv(target), version, fields.data(), fields.size(), o, c, s);
    };
}

Writer response(rimoversion version, uint16_t status, const char *reason, const Fields &fields)
{
    return [=, &fields](void *o, size_t c, size_t *s) {
        return tuzHttp1ResponseWrite(version, status, sv(reason), fields.data(), fields.size(), o, c, s);
    };
}

TEST(Http1Write, Heads)
{
    Fields none{}, some{{"Host", "example.com"}, {"x-Odd", ""}, {"Accept", "a, b;q=0.5 \t c"}};
    expectWrites1(request("GET", "/", RIMO_VERSION_1_1, none), "GET / HTTP/1.1\r\n\r\n", kRequestOp);
    expectWrites1(request("OPTIONS", "*", RIMO_VERSION_1_0, some),
                  "OPTIONS * HTTP/1.0\r\nHost: example.com\r\nx-Odd: \r\nAccept: a, b;q=0.5 \t c\r\n\r\n", kRequestOp);
    expectWrites1(response(RIMO_VERSION_1_1, 200, "", none), "HTTP/1.1 200 \r\n\r\n", kResponseOp);
    expectWrites1(response(RIMO_VERSION_1_0, 999, "Caf\xc3\xa9 \tOK", some),
                  "HTTP/1.0 999 Caf\xc3\xa9 \tOK\r\nHost: example.com\r\nx-Odd: \r\nAccept: a, b;q=0.5 \t c\r\n\r\n",
                  kResponseOp);
    expectWrites1(response(RIMO_VERSION_1_1, 100, "Continue", none), "HTTP/1.1 100 Continue\r\n\r\n", kResponseOp);

    // What the writers produce, the parsers read back.
    std::string wire(200, 0);
    size_t size = 0;
    ASSERT_TRUE(request("PATCH", "/a?b", RIMO_VERSION_1_1, some)(wire.data(), wire.size(), &size));
    wire.resize(size);
    Parsed p(wire);
    ASSERT_EQ(p.status, RIMO1_READY);
    EXPECT_EQ(p.head.MethodCode, RIMO_METHOD_PATCH);
    EXPECT_EQ(text(p.head.Target), "/a?b");
    ASSERT_EQ(p.head.FieldCount, 3u);
    EXPECT_EQ(p.field(2), "Accept: a, b;q=0.5 \t c");
}

TEST(Http1Write, HeadRefusals)
{
    Fields none{}, blankName{{"Host", "a"}, {"Bad Name", "x"}}, lfValue{{"A", "1"}, {"B", "2"}, {"C", "x\ny"}},
        emptyName{{"", "x"}};
    const auto V = XERR_VALUE;
    expectRefused(request("GET", "/", rimoversion(12), none), {RIMO1_ERROR_VERSION, V, 0, 0}, kRequestOp);
    expectRefused(request("G T", "/", RIMO_VERSION_1_1, none), {RIMO1_ERROR_METHOD, V, 0, 0}, kRequestOp);
    expectRefused(request("", "/", RIMO_VERSION_1_1, none), {RIMO1_ERROR_METHOD, V, 0, 0}, kRequestOp);
    expectRefused(request("GET", "/a b", RIMO_VERSION_1_1, none), {RIMO1_ERROR_TARGET, V, 0, 0}, kRequestOp);
    expectRefused(request("GET", "", RIMO_VERSION_1_1, none), {RIMO1_ERROR_TARGET, V, 0, 0}, kRequestOp);
    expectRefused(request("GET", "/", RIMO_VERSION_1_1, blankName), {RIMO1_ERROR_FIELD_NAME, V, 1, 0}, kRequestOp);
    expectRefused(request("GET", "/", RIMO_VERSION_1_1, emptyName), {RIMO1_ERROR_FIELD_NAME, V, 0, 0}, kRequestOp);
    expectRefused(request("GET", "/", RIMO_VERSION_1_1, lfValue), {RIMO1_ERROR_FIELD_VALUE, V, 2, 0}, kRequestOp);
    expectRefused(response(rimoversion(9), 200, "OK", none), {RIMO1_ERROR_VERSION, V, 0, 0}, kResponseOp);
    expectRefused(response(RIMO_VERSION_1_1, 99, "OK", none), {RIMO1_ERROR_STATUS, V, 0, 0}, kResponseOp);
    expectRefused(response(RIMO_VERSION_1_1, 1000, "OK", none), {RIMO1_ERROR_STATUS, V, 0, 0}, kResponseOp);
    expectRefused(response(RIMO_VERSION_1_1, 200, "O\rK", none), {RIMO1_ERROR_REASON, V, 0, 0}, kResponseOp);
    expectRefused(response(RIMO_VERSION_1_1, 200, "OK", lfValue), {RIMO1_ERROR_FIELD_VALUE, V, 2, 0}, kResponseOp);

    rimofield broken[1] = {{xstrview{nullptr, 3}, sv("v")}};
    char out[64];
    size_t size;
    EXPECT_FALSE(tuzHttp1RequestWrite(sv("GET"), sv("/"), RIMO_VERSION_1_1, broken, 1, out, sizeof out, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp);
    EXPECT_FALSE(tuzHttp1RequestWrite(sv("GET"), sv("/"), RIMO_VERSION_1_1, nullptr, 2, out, sizeof out, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp);
}

TEST(Http1Write, OutputContract)
{
    Fields fields{{"Host", "example.com"}, {"X-Long", std::string(40, 'v').c_str()}};
    std::string target = "/some/target/path";
    auto write = [&](xstrview t, const rimofield *f, size_t n, void *o, size_t c, size_t *s) {
        return tuzHttp1RequestWrite(sv("GET"), t, RIMO_VERSION_1_1, f, n, o, c, s);
    };
    size_t size = 5;
    EXPECT_FALSE(write(sv(target), fields.data(), 2, nullptr, 10, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp);
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(write(sv(target), fields.data(), 2, nullptr, 0, nullptr));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp);

    // Output over the target view: refused before a byte is written.
    std::string backing = target + std::string(200, '#');
    std::string before = backing;
    xstrview t{backing.data(), target.size()};
    EXPECT_FALSE(write(t, fields.data(), 2, backing.data() + 3, 150, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 1, 0}, kRequestOp);
    EXPECT_EQ(backing, before);
    // Output over a field value, or over the field array.
    std::string &value = fields.text[3];
    EXPECT_FALSE(write(sv(target), fields.data(), 2, value.data() + 10, 200, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 1, 0}, kRequestOp);
    EXPECT_EQ(value, std::string(40, 'v'));
    EXPECT_FALSE(write(sv(target), fields.data(), 2, const_cast<rimofield *>(fields.data()), 200, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp);
    // The size slot inside a field value or an input view.
    size_t *inValue = reinterpret_cast<size_t *>(value.data() + 8);
    char out[256];
    EXPECT_FALSE(write(sv(target), fields.data(), 2, out, sizeof out, inValue));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 1, 0}, kRequestOp);
    EXPECT_EQ(value, std::string(40, 'v'));
    EXPECT_FALSE(write(t, fields.data(), 2, out, sizeof out, reinterpret_cast<size_t *>(backing.data() + 2)));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 1, 0}, kRequestOp);
    // The size slot inside the output.
    EXPECT_FALSE(write(sv(target), fields.data(), 2, out, sizeof out, reinterpret_cast<size_t *>(out + 16)));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, kRequestOp);

    // Field descriptors and the size slot in unaligned storage.
    Unaligned<rimofield> odd;
    odd.set(fields.f[0], 0);
    odd.set(fields.f[1], 1);
    Unaligned<size_t> oddSize;
    ASSERT_TRUE(write(sv(target), odd.at(), 2, out, sizeof out, oddSize.at()));
    EXPECT_EQ(std::string(out, oddSize.get()),
              "GET /some/target/path HTTP/1.1\r\nHost: example.com\r\nX-Long: " + std::string(40, 'v') + "\r\n\r\n");
}

TEST(Http1Write, Chunks)
{
    const char *lineOp = "write-http1-chunk-line", *chunkOp = "write-http1-chunk", *endOp = "write-http1-chunk-end";
    auto line = [](uint64_t n, const char *ext) {
        return [=](void *o, size_t c, size_t *s) { return tuzHttp1ChunkLineWrite(n, sv(ext), o, c, s); };
    };
    expectWrites1(line(255, ""), "ff\r\n", lineOp);
    expectWrites1(line(0, ""), "0\r\n", lineOp);
    expectWrites1(line(UINT64_MAX, ""), "ffffffffffffffff\r\n", lineOp);
    expectWrites1(line(16, ";a=b ; c = \"x y\\\"\";d"), "10;a=b ; c = \"x y\\\"\";d\r\n", lineOp);
    for (const char *bad : {"a=b", ";", ";a ", ";a=b ", ";a=", ";a=\"x", ";a\r\n", ";a\n", "5", " ;a", ";(", ";a=b;"})
        expectRefused(line(5, bad), {RIMO1_ERROR_CHUNK_EXTENSION, XERR_VALUE, 0, 0}, lineOp);

    std::string ten = "0123456789";
    auto chunk = [](const std::string &data) {
        return [&data](void *o, size_t c, size_t *s) { return tuzHttp1ChunkWrite(bv(data), o, c, s); };
    };
    expectWrites1(chunk(ten), "a\r\n0123456789\r\n", chunkOp);
    std::string empty;
    expectWrites1(chunk(empty), "", chunkOp);
    char out[64];
    size_t size = 9;
    EXPECT_TRUE(tuzHttp1ChunkWrite(xbytesview{nullptr, 0}, out, sizeof out, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(tuzHttp1ChunkWrite(xbytesview{nullptr, 0}, nullptr, 4, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, chunkOp);
    EXPECT_FALSE(tuzHttp1ChunkWrite(xbytesview{nullptr, 3}, out, sizeof out, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, chunkOp);
    std::string inPlace = ten + std::string(20, ' ');
    EXPECT_FALSE(tuzHttp1ChunkWrite(xbytesview{bv(inPlace).Data, 10}, inPlace.data() + 5, 25, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, chunkOp);

    Fields noTrailers{}, sum{{"X-Sum", "1"}, {"Server-Timing", "db;dur=53"}}, length{{"X-A", "1"}, {"Content-Length", "5"}},
        badValue{{"X-A", "a\rb"}};
    auto end = [](const Fields &t) {
        return [&t](void *o, size_t c, size_t *s) { return tuzHttp1ChunkEndWrite(t.data(), t.size(), o, c, s); };
    };
    expectWrites1(end(noTrailers), "0\r\n\r\n", endOp);
    expectWrites1(end(sum), "0\r\nX-Sum: 1\r\nServer-Timing: db;dur=53\r\n\r\n", endOp);
    expectRefused(end(length), {RIMO1_ERROR_FORBIDDEN_TRAILER, XERR_VALUE, 1, 0}, endOp);
    expectRefused(end(badValue), {RIMO1_ERROR_FORBIDDEN_TRAILER, XERR_VALUE, 0, 0}, endOp);
    EXPECT_FALSE(tuzHttp1ChunkEndWrite(nullptr, 1, out, sizeof out, &size));
    expectHttp1({RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, 0, 0}, endOp);

    // A chunked body written piece by piece reads back through the reader.
    std::string body;
    auto append = [&](const Writer &w) {
        size_t n = 0;
        ASSERT_TRUE(w(nullptr, 0, &n));
        std::string piece(n, 0);
        ASSERT_TRUE(w(piece.data(), n, &n));
        body += piece;
    };
    append(chunk(ten));
    append(line(3, ";x=\"1\""));
    body += "abc\r\n";
    append(end(sum));
    rimofield trailers[2];
    rimo1bodyplan plan{RIMO1_BODY_CHUNKED, 0};
    rimo1body reader;
    ASSERT_TRUE(tuzHttp1BodyInit(&reader, &plan, trailers, 2, nullptr));
    std::string decoded;
    size_t at = 0, consumed;
    xbytesview data;
    rimo1bodystatus r;
    while ((r = tuzHttp1BodyRead(&reader, xbytesview{bv(body).Data + at, body.size() - at}, true, &consumed, &data,
                                 nullptr)) == RIMO1_BODY_DATA) {
        decoded += text(data);
        at += consumed;
    }
    EXPECT_EQ(r, RIMO1_BODY_DONE);
    EXPECT_EQ(decoded, ten + "abc");
    EXPECT_EQ(reader.WireBytes, body.size());
    EXPECT_EQ(text(trailers[1].Value), "db;dur=53");
}

}  // namespace
