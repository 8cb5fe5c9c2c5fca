// The text the regex benchmarks search: a generated 100 MiB web-server log
// (timestamps, levels, workers, paths, numbers, users, addresses, notes and
// a few error lines), built once per process.
#ifndef NUVO_BENCH_REGEX_BENCH_TEXT_H
#define NUVO_BENCH_REGEX_BENCH_TEXT_H

#include <cstdio>
#include <random>
#include <string>

namespace regex_bench {

inline constexpr size_t kTextBytes = size_t(100) << 20;

inline const std::string &logText()
{
    static const std::string text = [] {
        std::mt19937 rng(121);
        const char *levels[] = {"INFO ", "INFO ", "INFO ", "INFO ", "INFO ", "INFO ", "DEBUG", "DEBUG", "WARN ",
                                "ERROR"};
        const char *users[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
        const char *paths[] = {"/api/v1/items/", "/api/v1/users/", "/static/app.js?v=", "/health?probe=",
                               "/api/v2/orders/"};
        const char *notes[] = {"request served", "cache hit", "cache miss, fetched from origin",
                               "slow upstream response", "retrying after backoff", "session renewed"};
        const char *errors[] = {"connection reset by peer", "upstream Timeout after 30s",
                                "java.lang.IllegalStateException: pool exhausted", "FATAL: disk full",
                                "panic: index out of range"};
        std::string out;
        out.reserve(kTextBytes + 512);
        char line[512];
        while (out.size() < kTextBytes) {
            int level = int(rng() % 10), ms = int(rng() % 1000);
            const char *note = level == 9 && rng() % 4 == 0 ? errors[rng() % 5] : notes[rng() % 6];
            snprintf(line, sizeof line,
                     "2024-05-%02uT%02u:%02u:%02u.%03dZ %s [worker-%u] GET %s%u status=%u bytes=%u "
                     "duration_ms=%u user=%s ip=10.%u.%u.%u %s\n",
                     1 + unsigned(rng() % 28), unsigned(rng() % 24), unsigned(rng() % 60), unsigned(rng() % 60), ms,
                     levels[level], unsigned(rng() % 32), paths[rng() % 5], unsigned(rng() % 100000),
                     level == 9 ? 500u : 200u, unsigned(rng() % 65536), unsigned(rng() % 2000), users[rng() % 8],
                     unsigned(rng() % 256), unsigned(rng() % 256), unsigned(rng() % 256), note);
            out += line;
        }
        return out;
    }();
    return text;
}

}  // namespace regex_bench

#endif
