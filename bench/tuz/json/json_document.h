// The benchmark document the notation benchmarks share: about 50 MiB of
// records with nested objects and arrays, strings with escapes and
// non-ASCII text, integers and doubles, generated once from a fixed seed.
#ifndef NUVO_BENCH_JSON_DOCUMENT_H
#define NUVO_BENCH_JSON_DOCUMENT_H

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace bench {

inline constexpr size_t kTarget = 50u << 20;

inline void appendString(std::string &out, std::mt19937_64 &rng)
{
    static const char *const kWords[] = {"alpha", "beta", "gamma", "delta", "épsilon", "zeta", "ηta", "theta",
                                         "iota",  "kappa", "lambda", "mu",   "日本",    "xi",   "omicron"};
    out += '"';
    const int words = 1 + int(rng() % 6);
    for (int i = 0; i < words; i++) {
        if (i)
            out += ' ';
        out += kWords[rng() % 15];
        switch (rng() % 16) {
        case 0:
            out += "\\n";
            break;
        case 1:
            out += "\\\"q\\\"";
            break;
        case 2:
            out += "\\u00e9\\ud83d\\ude00";
            break;
        case 3:
            out += "\\\\path\\/x";
            break;
        default:
            break;
        }
    }
    out += '"';
}

inline void appendRecord(std::string &out, std::mt19937_64 &rng, uint64_t id)
{
    char number[64];
    out += "{\"id\":";
    out += std::to_string(id);
    out += ",\"name\":";
    appendString(out, rng);
    out += ",\"score\":";
    snprintf(number, sizeof number, "%.17g", double(rng() % 1000000007) / 7919.0);
    out += number;
    out += ",\"delta\":";
    out += std::to_string(int64_t(rng() % 2000001) - 1000000);
    out += ",\"tags\":[";
    const int tags = int(rng() % 5);
    for (int i = 0; i < tags; i++) {
        if (i)
            out += ',';
        appendString(out, rng);
    }
    out += "],\"position\":{\"lat\":";
    snprintf(number, sizeof number, "%.6f", double(int64_t(rng() % 180000000) - 90000000) / 1e6);
    out += number;
    out += ",\"lon\":";
    snprintf(number, sizeof number, "%.6f", double(int64_t(rng() % 360000000) - 180000000) / 1e6);
    out += number;
    out += "},\"history\":[";
    const int history = int(rng() % 4);
    for (int i = 0; i < history; i++) {
        if (i)
            out += ',';
        out += "{\"t\":";
        out += std::to_string(1700000000000ull + rng() % 100000000);
        out += ",\"ok\":";
        out += rng() % 2 ? "true" : "false";
        out += ",\"v\":";
        snprintf(number, sizeof number, "%.3e", double(rng() % 100000) * 1.25e-3);
        out += number;
        out += ",\"note\":null}";
    }
    out += "]}";
}

inline const std::string &document()
{
    static const std::string doc = [] {
        std::mt19937_64 rng(2024);
        std::string out;
        out.reserve(kTarget + 4096);
        out += "{\"version\":1,\"records\":[";
        for (uint64_t id = 0; out.size() < kTarget; id++) {
            if (id)
                out += ',';
            appendRecord(out, rng, id);
        }
        out += "]}";
        return out;
    }();
    return doc;
}

}  // namespace bench

#endif
