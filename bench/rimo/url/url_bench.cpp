// URLs against libcurl's URL API: 100,000 generated URLs parsed, then host,
// port and origin-form target read (curl: curl_url_set of the whole URL,
// curl_url_get of host, port, path and query); and the RFC 3986 reference
// table resolved 100,000 times against its base. Target: parsing at least
// twice libcurl's rate; ours allocates nothing (the "allocs" counter).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <string>
#include <vector>

#include <tuz/url.h>

#include "alloc_count.h"
#include "peer_ratio.h"

namespace {

constexpr size_t kCount = 100000;

const std::vector<std::string> &urls()
{
    static const std::vector<std::string> list = [] {
        const char *schemes[] = {"http", "https", "ws", "wss"};
        const char *hosts[] = {"example.com", "api.service.example.org", "127.0.0.1", "[2001:db8::1]", "cdn-42.example.net"};
        const char *ports[] = {"", ":8080", ":443", ":00080"};
        const char *paths[] = {"", "/", "/index.html", "/api/v2/items/12345", "/a%20b/c;p=1/d.json"};
        const char *queries[] = {"", "?q=1", "?include=owner,tags&sort=-created&page=2", "?x=%2F%3D"};
        std::vector<std::string> out;
        out.reserve(kCount);
        for (size_t i = 0; out.size() < kCount; ++i)
            out.push_back(std::string(schemes[i % 4]) + "://" + (i % 7 == 0 ? "user:pw@" : "") + hosts[i / 4 % 5] +
                          ports[i / 20 % 4] + paths[i / 80 % 5] + queries[i / 400 % 4] + "/" +
                          std::to_string(i) + (i % 3 == 0 ? "#frag" : ""));
        return out;
    }();
    return list;
}

void parseOurs(benchmark::State &state, const std::vector<std::string> &list)
{
    char target[512];
    size_t sum = 0;
    for (const std::string &u : list) {
        xurl url;
        uint16 port = 0;
        size_t size = 0;
        if (!tuzUrlParse({u.data(), u.size()}, &url) || !tuzUrlPort(&url, &port) ||
            !tuzUrlTargetWrite(&url, target, sizeof target, &size)) {
            state.SkipWithError("parse failed");
            return;
        }
        sum += url.Host.Size + port + size;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_ParseHostPortTarget(benchmark::State &state)
{
    const auto &list = urls();
    for (auto _ : state)
        parseOurs(state, list);
    state.SetItemsProcessed(int64_t(state.iterations() * list.size()));
    countAllocations(state, [&] { parseOurs(state, list); });
}
BENCHMARK(BM_ParseHostPortTarget)->Name("ours/parse-host-port-target")->Unit(benchmark::kMillisecond);

void BM_CurlParseHostPortTarget(benchmark::State &state)
{
    const auto &list = urls();
    CURLU *h = curl_url();
    for (auto _ : state) {
        size_t sum = 0;
        for (const std::string &u : list) {
            char *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr;
            if (curl_url_set(h, CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
                curl_url_get(h, CURLUPART_HOST, &host, 0) != CURLUE_OK ||
                curl_url_get(h, CURLUPART_PATH, &path, 0) != CURLUE_OK) {
                state.SkipWithError("curl refused");
                break;
            }
            // This libcurl knows no default port for ws and wss.
            curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
            curl_url_get(h, CURLUPART_QUERY, &query, 0);
            sum += strlen(host) + (port ? strlen(port) : 0) + strlen(path) + (query ? strlen(query) : 0);
            curl_free(host);
            curl_free(port);
            curl_free(path);
            curl_free(query);
        }
        benchmark::DoNotOptimize(sum);
    }
    curl_url_cleanup(h);
    state.SetItemsProcessed(int64_t(state.iterations() * list.size()));
}
BENCHMARK(BM_CurlParseHostPortTarget)->Name("libcurl/parse-host-port-target")->Unit(benchmark::kMillisecond);

// RFC 3986 sections 5.4.1 and 5.4.2.
const char *const kReferences[] = {
    "g:h",       "g",          "./g",        "g/",        "/g",         "//g",         "?y",
    "g?y",       "#s",         "g#s",        "g?y#s",     ";x",         "g;x",         "g;x?y#s",
    "",          ".",          "./",         "..",        "../",        "../g",        "../..",
    "../../",    "../../g",    "../../../g", "../../../../g", "/./g",   "/../g",       "g.",
    ".g",        "g..",        "..g",        "./../g",    "./g/.",      "g/./h",       "g/../h",
    "g;x=1/./y", "g;x=1/../y", "g?y/./x",    "g?y/../x",  "g#s/./x",    "g#s/../x",    "http:g"};

void resolveTable(benchmark::State &state, const xurl &base)
{
    char out[128];
    size_t n = sizeof kReferences / sizeof *kReferences, sum = 0;
    for (size_t i = 0; i < kCount; ++i) {
        const char *ref = kReferences[i % n];
        size_t size = 0;
        if (!tuzUrlResolve(&base, {ref, strlen(ref)}, out, sizeof out, &size)) {
            state.SkipWithError("resolve failed");
            return;
        }
        sum += size;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_ResolveRfcTable(benchmark::State &state)
{
    static const char text[] = "http://a/b/c/d;p?q";
    xurl base;
    tuzUrlParse({text, sizeof text - 1}, &base);
    for (auto _ : state)
        resolveTable(state, base);
    state.SetItemsProcessed(int64_t(state.iterations() * kCount));
    countAllocations(state, [&] { resolveTable(state, base); });
}
BENCHMARK(BM_ResolveRfcTable)->Name("ours/resolve-rfc-table")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    return peerRatioMain(argc, argv, "URLs, ours / libcurl URL API (target >= 2.00 for parsing)", "libcurl");
}
