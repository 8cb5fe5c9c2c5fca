// The path boundary and artifact publication against the plain system
// sequences: resolving a path eight components deep (tarnAgentResolvePath
// also checks containment and climbs to the deepest existing ancestor)
// against realpath(3), and publishing 1 MiB artifacts (hash, temporary
// file, flush, non-replacing link, registry) against write + fsync + link.
// Run from a directory on the disk under test; it works in a scratch
// directory there and removes it. Use --tuz-debug=off for the plain heap.
#include "tarn_internal.h"

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "agent_scratch.h"
#include "peer_ratio.h"
#include "tuz_bench_main.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kDeep = "a/b/c/d/e/f/g/file.txt";
constexpr size_t kArtifactBytes = size_t(1) << 20;
constexpr int kPublishIterations = 64;

struct Scratch : tarnbench::AgentScratch {
    Scratch() : AgentScratch("tarn_paths_bench", {.store = true, .maxArtifacts = 65536})
    {
        fs::create_directories(dir / "ws" / "a/b/c/d/e/f/g");
        fs::create_directories(dir / "plain");
        FILE *f = fopen((dir / "ws" / kDeep).c_str(), "w");
        if (f)
            fclose(f);
    }
};

void ResolveOurs(benchmark::State &state)
{
    Scratch s;
    for (auto _ : state) {
        char *path = tarnAgentResolvePath(s.agent, kDeep, nullptr);
        if (!path) {
            state.SkipWithError("resolution failed");
            break;
        }
        benchmark::DoNotOptimize(path);
        tuzFree(path);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ResolveOurs)->Name("ours/resolve-8-deep");

void ResolvePeer(benchmark::State &state)
{
    Scratch s;
    std::string path = s.root + "/" + kDeep;
    char out[PATH_MAX];
    for (auto _ : state) {
        if (!realpath(path.c_str(), out)) {
            state.SkipWithError("realpath failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ResolvePeer)->Name("peer/resolve-8-deep");

void PublishOurs(benchmark::State &state)
{
    Scratch s;
    std::string data(kArtifactBytes, 'p');
    for (auto _ : state) {
        uint64_t id = 0;
        char *path = nullptr;
        if (!tarn::tarnArtifactPublish(s.agent, "bench", data.data(), data.size(), nullptr, &id, &path, nullptr)) {
            state.SkipWithError("publication failed");
            break;
        }
        tuzFree(path);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kArtifactBytes));
}
BENCHMARK(PublishOurs)->Name("ours/publish-1MiB")->Iterations(kPublishIterations)->UseRealTime();

void PublishPeer(benchmark::State &state)
{
    Scratch s;
    std::string data(kArtifactBytes, 'p');
    std::string plain = (s.dir / "plain").string();
    uint64_t n = 0;
    for (auto _ : state) {
        std::string temporary = plain + "/tmp", name = plain + "/" + std::to_string(++n) + ".txt";
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        bool ok = fd >= 0 && write(fd, data.data(), data.size()) == ssize_t(data.size()) && fsync(fd) == 0;
        ok = fd >= 0 && close(fd) == 0 && ok;
        ok = ok && link(temporary.c_str(), name.c_str()) == 0;
        unlink(temporary.c_str());
        if (!ok) {
            state.SkipWithError("plain publication failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kArtifactBytes));
}
BENCHMARK(PublishPeer)->Name("peer/publish-1MiB")->Iterations(kPublishIterations)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    PeerRatioReporter reporter("tarn paths: ours / peer (realpath(3), write + fsync + link)", "peer");
    return tuzBenchMain(argc, argv, &reporter);
}
