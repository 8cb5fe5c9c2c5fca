// Benchmarks that run our code and a peer's side by side name their rows
// "ours/X" and "<peer>/Y" (the peer is libcrypto unless named). After the
// usual table this reporter prints ours / peer for each of our rows that has
// a peer row: Y equal to X,
// or else the longest Y that X starts with followed by '-' (one peer row
// standing for several of ours, such as one verification per key type).
#ifndef NUVO_BENCH_PEER_RATIO_H
#define NUVO_BENCH_PEER_RATIO_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

class PeerRatioReporter : public benchmark::ConsoleReporter {
public:
    explicit PeerRatioReporter(std::string title, std::string peer = "libcrypto")
        : title_(std::move(title)), peer_(std::move(peer) + "/")
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            bool bytes = r.counters.count("bytes_per_second") != 0;
            if (bytes || r.counters.count("items_per_second"))
                rates_[r.benchmark_name()] = {r.counters.at(bytes ? "bytes_per_second" : "items_per_second"), bytes};
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printf("\n%s:\n", title_.c_str());
        for (const auto &[name, rate] : rates_) {
            if (name.rfind("ours/", 0) != 0)
                continue;
            std::string row = name.substr(5);
            const Rate *peer = peerOf(row);
            if (!peer)
                continue;
            double scale = rate.bytes ? 1e6 : 1;
            printf("  %-40s %6.2f  (%.0f vs %.0f %s)\n", row.c_str(), rate.value / peer->value, rate.value / scale,
                   peer->value / scale, rate.bytes ? "MB/s" : "op/s");
        }
    }

private:
    struct Rate {
        double value;
        bool bytes; // bytes per second, else operations per second
    };

    const Rate *peerOf(const std::string &row) const
    {
        auto exact = rates_.find(peer_ + row);
        if (exact != rates_.end())
            return &exact->second;
        const Rate *best = nullptr;
        size_t bestLength = 0;
        for (const auto &[name, rate] : rates_) {
            if (name.rfind(peer_, 0) != 0)
                continue;
            std::string key = name.substr(peer_.size());
            if (row.rfind(key + "-", 0) == 0 && key.size() > bestLength) {
                best = &rate;
                bestLength = key.size();
            }
        }
        return best;
    }

    std::string title_;
    std::string peer_;
    std::map<std::string, Rate> rates_;
};

// "<what> (<path> path)" with the crypto back end TUZ_CRYPTO_CPU selects.
inline std::string peerRatioPathTitle(const char *what)
{
    const char *path = getenv("TUZ_CRYPTO_CPU");
    return std::string(what) + " (" + (path ? path : "detected") + " path)";
}

inline int peerRatioMain(int argc, char **argv, const std::string &title, const std::string &peer = "libcrypto")
{
    benchmark::Initialize(&argc, argv);
    PeerRatioReporter reporter(title, peer);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

#endif
