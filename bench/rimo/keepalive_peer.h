// The peer of the keep-alive client benchmarks: the nginx origin with
// unlimited keep-alive requests, and libcurl's easy interface fetching its
// file over one reused connection, batch after batch.
#ifndef RIMO_BENCH_KEEPALIVE_PEER_H
#define RIMO_BENCH_KEEPALIVE_PEER_H

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "nginx_origin.h"

namespace keepalive_bench {

using rimo_bench::kFileSize;

inline rimo_bench::NginxOrigin &nginx()
{
    static rimo_bench::NginxOrigin n(true);
    return n;
}

inline size_t curlSink(char *, size_t size, size_t n, void *data)
{
    *static_cast<size_t *>(data) += size * n;
    return size * n;
}

// Batches of `batch` GETs with libcurl's easy interface reusing its
// connection; the rate goes to the counter named `counter`.
inline void curlEasyGets(benchmark::State &state, int batch, const char *counter)
{
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *curl = curl_easy_init();
    size_t bytes = 0;
    std::string url = nginx().url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (curl_easy_perform(curl) != CURLE_OK) {
                state.SkipWithError("curl failed");
                break;
            }
        }
    }
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    if (bytes != size_t(state.iterations()) * batch * kFileSize)
        state.SkipWithError("short bodies");
    state.counters[counter] = benchmark::Counter(double(state.iterations()) * batch, benchmark::Counter::kIsRate);
}

}  // namespace keepalive_bench

#endif
