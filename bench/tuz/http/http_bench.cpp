// HTTP field grammar: walking the field lines of typical request heads, the
// lookups a server makes on the parsed fields, target and Host parsing, and
// tuzHttpFieldValueValid against glibc strspn over the same byte set (HTAB,
// SP..0x7E, 0x80..0xFF) on header-like values.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tuz/http.h>
#include <tuz/http_connection.h>

namespace {

// Field blocks of three typical requests (without the request line and the
// final empty line): a browser navigation, a command-line client, an API call.
const std::string kHeads[] = {
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f2a6c1e9b7d4e3f; theme=dark; _ga=GA1.2.1234567890.1700000000\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Priority: u=0, i",
    "Host: api.example.com:8443\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*",
    "Host: api.example.com\r\n"
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 348\r\n"
    "Accept: application/json\r\n"
    "X-Request-Id: 4bf92f3577b34da6a3ce929d0e0e4736\r\n"
    "Traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"
    "Expect: 100-continue\r\n"
    "Connection: keep-alive, TE\r\n"
    "TE: trailers",
};

size_t headBytes()
{
    size_t n = 0;
    for (const std::string &h : kHeads)
        n += h.size();
    return n;
}

void BM_FieldWalk(benchmark::State &state)
{
    size_t fields = 0;
    for (auto _ : state) {
        for (const std::string &h : kHeads) {
            size_t offset = 0;
            rimofield f;
            while (tuzHttpFieldNext(xstrview{h.data(), h.size()}, &offset, &f) == RIMO_NEXT_ITEM) {
                benchmark::DoNotOptimize(f);
                ++fields;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * headBytes()));
    state.counters["fields/s"] = benchmark::Counter(double(fields), benchmark::Counter::kIsRate);
}

// What a server asks of a parsed head: its Host, persistence, length, Expect.
void BM_HeadLookups(benchmark::State &state)
{
    std::vector<rimofield> fields;
    const std::string &h = kHeads[2];
    size_t offset = 0;
    rimofield f;
    while (tuzHttpFieldNext(xstrview{h.data(), h.size()}, &offset, &f) == RIMO_NEXT_ITEM)
        fields.push_back(f);
    for (auto _ : state) {
        const rimofield *host = nullptr;
        benchmark::DoNotOptimize(tuzHttpFieldGetUnique(fields.data(), fields.size(), TUZ_STR_LITERAL("Host"), &host));
        rimoauthority a;
        benchmark::DoNotOptimize(tuzHttpHostParse(host->Value, &a));
        benchmark::DoNotOptimize(tuzHttpConnectionPersistence(RIMO_VERSION_1_1, fields.data(), fields.size(), 0));
        const rimofield *cl = tuzHttpFieldGet(fields.data(), fields.size(), TUZ_STR_LITERAL("Content-Length"));
        uint64 length;
        benchmark::DoNotOptimize(tuzHttpContentLengthParse(cl->Value, &length));
    }
}

void BM_TargetParse(benchmark::State &state)
{
    const std::string target = "/api/v2/items/12345/children?sort=name&order=asc&page=3&fields=id%2Cname";
    rimotarget t;
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzHttpTargetParse(TUZ_STR_LITERAL("GET"), xstrview{target.data(), target.size()}, &t));
    state.SetBytesProcessed(int64_t(state.iterations() * target.size()));
}

// A header-like value of n bytes: printable ASCII with blanks, a few obs-text bytes.
std::string value(size_t n)
{
    std::mt19937 rng(11);
    std::string s(n, 'a');
    for (char &c : s) {
        unsigned r = rng() % 100;
        c = r < 2 ? char(0xC3) : r < 10 ? ' ' : char(0x21 + rng() % 94);
    }
    return s;
}

std::string fieldValueSet()
{
    std::string set = "\t";
    for (int c = 0x20; c <= 0xFF; ++c)
        if (c != 0x7F)
            set.push_back(char(c));
    return set;
}

void BM_FieldValueValid(benchmark::State &state)
{
    std::string v = value(size_t(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(v.data());
        benchmark::DoNotOptimize(tuzHttpFieldValueValid(xstrview{v.data(), v.size()}));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * v.size()));
}

void BM_FieldValueStrspn(benchmark::State &state)
{
    std::string v = value(size_t(state.range(0))), set = fieldValueSet();
    for (auto _ : state) {
        benchmark::DoNotOptimize(v.data());
        benchmark::DoNotOptimize(strspn(v.c_str(), set.c_str()) == v.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * v.size()));
}

}  // namespace

BENCHMARK(BM_FieldWalk);
BENCHMARK(BM_HeadLookups);
BENCHMARK(BM_TargetParse);
// Argument: value length in bytes.
BENCHMARK(BM_FieldValueValid)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(BM_FieldValueStrspn)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

BENCHMARK_MAIN();
