// HTTP/1 parsing against http_parser (Debian libhttp-parser-dev): a 20-field
// request head into caller field slots (http_parser's callbacks record the
// same name and value views), chunked bodies with large and small chunks
// through the body reader, and a 64 KiB head arriving one byte at a time
// (the end-of-head finder then one parse, against http_parser fed the same
// bytes and against re-parsing from the first byte after each one).
#include <benchmark/benchmark.h>

#include <http_parser.h>

#include <algorithm>
#include <string>

#include <tuz/http1.h>

namespace {

const std::string kHead = "GET /api/v2/items/12345?include=owner,tags&sort=-created HTTP/1.1\r\n"
                          "Host: www.example.com\r\n"
                          "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
                          "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n"
                          "Accept-Language: en-US,en;q=0.5\r\n"
                          "Accept-Encoding: gzip, deflate, br, zstd\r\n"
                          "Referer: https://www.example.com/items?page=2\r\n"
                          "Connection: keep-alive\r\n"
                          "Cookie: session=8f2a6c1e9b7d4e3f; theme=dark; _ga=GA1.2.1234567890.1700000000\r\n"
                          "Upgrade-Insecure-Requests: 1\r\n"
                          "Sec-Fetch-Dest: document\r\n"
                          "Sec-Fetch-Mode: navigate\r\n"
                          "Sec-Fetch-Site: same-origin\r\n"
                          "Sec-Fetch-User: ?1\r\n"
                          "Priority: u=0, i\r\n"
                          "Cache-Control: max-age=0\r\n"
                          "If-None-Match: \"33a64df551425fcc55e4d42a148795d9f25f89d4\"\r\n"
                          "If-Modified-Since: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
                          "X-Request-Id: 4bf92f3577b34da6a3ce929d0e0e4736\r\n"
                          "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVPmB92K27uh\r\n"
                          "Content-Length: 0\r\n"
                          "\r\n";

xbytesview bytes(const std::string &s) { return xbytesview{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

void BM_Http1RequestParse(benchmark::State &state)
{
    rimofield fields[32];
    rimo1head head;
    tuzHttp1HeadInit(&head, fields, 32);
    for (auto _ : state) {
        rimo1status s = tuzHttp1RequestParse(bytes(kHead), &head, nullptr, nullptr);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(fields[19].Value.Data);
    }
    if (head.FieldCount != 20)
        state.SkipWithError("not 20 fields");
    state.SetBytesProcessed(int64_t(state.iterations() * kHead.size()));
}
BENCHMARK(BM_Http1RequestParse);

/* What a caller of http_parser keeps: the URL and each field as views. */
struct Collected {
    xstrview url{};
    xstrview names[32], values[32];
    size_t count = 0;
    bool inValue = false;
    uint64_t body = 0;
    bool done = false;
};

int onUrl(http_parser *p, const char *at, size_t n)
{
    auto *c = static_cast<Collected *>(p->data);
    c->url = c->url.Data ? xstrview{c->url.Data, c->url.Size + n} : xstrview{at, n};
    return 0;
}

int onField(http_parser *p, const char *at, size_t n)
{
    auto *c = static_cast<Collected *>(p->data);
    if (c->inValue || !c->count) {
        c->inValue = false;
        if (c->count == 32)
            return 1;
        c->names[c->count++] = xstrview{at, n};
    } else {
        c->names[c->count - 1].Size += n;
    }
    return 0;
}

int onValue(http_parser *p, const char *at, size_t n)
{
    auto *c = static_cast<Collected *>(p->data);
    xstrview &v = c->values[c->count - 1];
    v = c->inValue ? xstrview{v.Data, v.Size + n} : xstrview{at, n};
    c->inValue = true;
    return 0;
}

int onBody(http_parser *p, const char *, size_t n)
{
    static_cast<Collected *>(p->data)->body += n;
    return 0;
}

int onDone(http_parser *p)
{
    static_cast<Collected *>(p->data)->done = true;
    return 0;
}

http_parser_settings settings()
{
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = onUrl;
    s.on_header_field = onField;
    s.on_header_value = onValue;
    s.on_body = onBody;
    s.on_message_complete = onDone;
    return s;
}

/* One message through a fresh http_parser, in pieces of `step` bytes. */
void httpParserRun(http_parser_type type, const std::string &wire, Collected &c, size_t step)
{
    static const http_parser_settings s = settings();
    c = Collected{};
    http_parser p;
    http_parser_init(&p, type);
    p.data = &c;
    for (size_t at = 0; at < wire.size(); at += step)
        http_parser_execute(&p, &s, wire.data() + at, std::min(step, wire.size() - at));
}

void BM_HttpParserRequest(benchmark::State &state)
{
    Collected c;
    for (auto _ : state) {
        httpParserRun(HTTP_REQUEST, kHead, c, kHead.size());
        benchmark::DoNotOptimize(c.values[19].Data);
    }
    if (c.count != 20 || !c.done)
        state.SkipWithError("not 20 fields");
    state.SetBytesProcessed(int64_t(state.iterations() * kHead.size()));
}
BENCHMARK(BM_HttpParserRequest);

/* A chunked response of about 256 KiB in chunks of `size` bytes. */
std::string chunkedResponse(size_t size)
{
    std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    char line[32];
    for (size_t sent = 0; sent < (256u << 10); sent += size) {
        snprintf(line, sizeof line, "%zx\r\n", size);
        wire += line;
        wire.append(size, 'x');
        wire += "\r\n";
    }
    return wire + "0\r\n\r\n";
}

void BM_Http1Chunked(benchmark::State &state)
{
    std::string wire = chunkedResponse(size_t(state.range(0)));
    rimofield fields[8];
    rimo1head head;
    tuzHttp1HeadInit(&head, fields, 8);
    uint64_t body = 0;
    for (auto _ : state) {
        tuzHttp1ResponseParse(bytes(wire), &head, nullptr, nullptr);
        rimo1bodyplan plan;
        tuzHttp1ResponseBodyPlan(&head, TUZ_STR_LITERAL("GET"), &plan);
        rimo1body reader;
        tuzHttp1BodyInit(&reader, &plan, nullptr, 0, nullptr);
        size_t at = head.Bytes, consumed;
        xbytesview data;
        body = 0;
        while (tuzHttp1BodyRead(&reader, xbytesview{bytes(wire).Data + at, wire.size() - at}, true, &consumed, &data,
                                nullptr) == RIMO1_BODY_DATA) {
            body += data.Size;
            at += consumed;
        }
        benchmark::DoNotOptimize(body);
    }
    if (body != (256u << 10))
        state.SkipWithError("wrong body");
    state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}
BENCHMARK(BM_Http1Chunked)->Arg(16)->Arg(1024)->Arg(16384);

void BM_HttpParserChunked(benchmark::State &state)
{
    std::string wire = chunkedResponse(size_t(state.range(0)));
    Collected c;
    for (auto _ : state) {
        httpParserRun(HTTP_RESPONSE, wire, c, wire.size());
        benchmark::DoNotOptimize(c.body);
    }
    if (c.body != (256u << 10) || !c.done)
        state.SkipWithError("wrong body");
    state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}
BENCHMARK(BM_HttpParserChunked)->Arg(16)->Arg(1024)->Arg(16384);

/* A head of just under 64 KiB: a long start line and 8 KiB field lines. */
std::string bigHead()
{
    std::string head = "GET /" + std::string(8000, 'p') + " HTTP/1.1\r\n";
    for (int i = 0; head.size() < 65536 - 8200; ++i)
        head += "X-Field-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
    return head + "\r\n";
}

void BM_Http1FinderByteByByte(benchmark::State &state)
{
    std::string wire = bigHead();
    rimofield fields[16];
    rimo1head head;
    tuzHttp1HeadInit(&head, fields, 16);
    for (auto _ : state) {
        rimo1headfinder finder;
        tuzHttp1HeadFinderInit(&finder);
        size_t fed = 0;
        while (tuzHttp1HeadFind(&finder, xbytesview{bytes(wire).Data, ++fed}, nullptr) == RIMO1_MORE) {
        }
        rimo1status s = tuzHttp1RequestParse(xbytesview{bytes(wire).Data, fed}, &head, nullptr, nullptr);
        benchmark::DoNotOptimize(s);
    }
    if (head.Bytes != wire.size())
        state.SkipWithError("head not found");
    state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}
BENCHMARK(BM_Http1FinderByteByByte);

void BM_HttpParserByteByByte(benchmark::State &state)
{
    std::string wire = bigHead();
    Collected c;
    for (auto _ : state) {
        httpParserRun(HTTP_REQUEST, wire, c, 1);
        benchmark::DoNotOptimize(c.count);
    }
    if (!c.done)
        state.SkipWithError("head not parsed");
    state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}
BENCHMARK(BM_HttpParserByteByByte);

// Without the finder: the stateless parser from the first byte on every byte.
void BM_Http1ReparseByteByByte(benchmark::State &state)
{
    std::string wire = bigHead();
    rimofield fields[16];
    rimo1head head;
    tuzHttp1HeadInit(&head, fields, 16);
    for (auto _ : state) {
        size_t fed = 0;
        while (tuzHttp1RequestParse(xbytesview{bytes(wire).Data, ++fed}, &head, nullptr, nullptr) == RIMO1_MORE) {
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}
BENCHMARK(BM_Http1ReparseByteByByte)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
