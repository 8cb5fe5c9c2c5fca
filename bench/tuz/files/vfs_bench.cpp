// Virtual file system costs: open + read + close of a small archive entry
// with a warm cache (and of a memory-provider file for comparison), a cold
// open of a 200 KB LZMA1 entry, and raw LZMA1 decode throughput of one 16 MiB
// stream against `xz -d` decoding the same stream in a child process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <tuz/memory.h>
#include <tuz/vfs.h>

#include "files/lzma1.h"
#include "tuz_bench_main.h"

namespace {

const std::string kDir = std::string(NUVO_BINARY_DIR) + "/vfs_bench_fixtures";

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the archive fixtures once, plus a 16 MiB sample compressed by xz.
void Prepare()
{
    static bool done = [] {
        std::string cmd = "python3 " NUVO_SOURCE_DIR "/scripts/make_pack_fixtures.py " + kDir + " /bin/true";
        if (std::system(cmd.c_str()) != 0)
            abort();
        std::string sample;
        uint64_t x = 1;
        const std::string words = "virtual file system archive entry decoded through the cache ";
        while (sample.size() < (16u << 20)) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            if ((x >> 60) < 12)
                sample += words.substr(size_t(x >> 32) % 20, 24);
            else
                sample.append(reinterpret_cast<const char *>(&x), 8);
        }
        sample.resize(16u << 20);
        std::ofstream(kDir + "/big.bin", std::ios::binary) << sample;
        cmd = "xz --format=raw --lzma1=preset=9 -c " + kDir + "/big.bin > " + kDir + "/big.lzma1";
        if (std::system(cmd.c_str()) != 0)
            abort();
        return true;
    }();
    (void)done;
}

struct Mounted {
    xvfs *Vfs;
    xvfspack *Pack;
    xvfsmount *Mount;

    explicit Mounted(uint64_t cacheBytes)
    {
        Prepare();
        std::string path = kDir + "/zoz_basic.pack";
        xfile *file = tuzOpen(path.c_str(), XFILE_READ);
        xvfspackoptions o;
        tuzVfsPackOptionsInit(&o);
        o.CacheBytes = cacheBytes;
        Pack = tuzVfsPackCreate(file, 0, Slurp(path).size(), &o);
        Vfs = tuzVfsCreate();
        Mount = tuzVfsPackMount(Vfs, "/p", 0, XVFS_CASE_SENSITIVE, Pack, 0);
        if (!Mount)
            abort();
    }
    ~Mounted()
    {
        tuzVfsMountDestroy(Mount);
        tuzVfsDestroy(Vfs);
        tuzVfsPackDestroy(Pack);
    }
};

size_t OpenRead(xvfs *vfs, const char *path, char *buffer, size_t size)
{
    xfile *f = tuzVfsOpen(vfs, path, nullptr);
    size_t total = 0, n = 0;
    while (tuzRead(f, buffer, size, &n) && n)
        total += n;
    tuzClose(f);
    return total;
}

void WarmPackOpenRead(benchmark::State &state)
{
    Mounted m(TUZ_VFS_PACK_CACHE_BYTES_DEFAULT);
    char buffer[256];
    OpenRead(m.Vfs, "/p/web/index.html", buffer, sizeof buffer);
    for (auto _ : state)
        benchmark::DoNotOptimize(OpenRead(m.Vfs, "/p/web/index.html", buffer, sizeof buffer));
}

void WarmMemoryOpenRead(benchmark::State &state)
{
    xvfs *vfs = tuzVfsCreate();
    xvfsmemory *mem = tuzVfsMemoryCreate();
    tuzVfsMemoryPutCopy(mem, "web/index.html", "<!doctype html><title>x</title>\n", 32);
    tuzVfsMemorySeal(mem);
    xvfsmount *mount = tuzVfsMemoryMount(vfs, "/p", 0, XVFS_CASE_SENSITIVE, mem, 0);
    char buffer[256];
    for (auto _ : state)
        benchmark::DoNotOptimize(OpenRead(vfs, "/p/web/index.html", buffer, sizeof buffer));
    tuzVfsMountDestroy(mount);
    tuzVfsDestroy(vfs);
    tuzVfsMemoryDestroy(mem);
}

void ColdPackOpenLzma1(benchmark::State &state)
{
    Mounted m(0);
    static char buffer[1 << 16];
    size_t total = 0;
    for (auto _ : state)
        total += OpenRead(m.Vfs, "/p/big/text.txt", buffer, sizeof buffer);
    state.SetBytesProcessed(int64_t(total));
}

void ColdLzma1Decode(benchmark::State &state)
{
    Prepare();
    std::string stream = std::string("\x5d\0\0\0\x04", 5) + Slurp(kDir + "/big.lzma1");
    std::string out(16u << 20, '\0');
    for (auto _ : state) {
        Lzma1Result r = tuzLzma1Decode(reinterpret_cast<const uint8_t *>(stream.data()), stream.size(),
                                       reinterpret_cast<uint8_t *>(out.data()), out.size());
        if (r != Lzma1Result::Ok)
            state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void XzDecodeProcess(benchmark::State &state)
{
    Prepare();
    std::string cmd = "xz --format=raw --lzma1=preset=9 -d -c " + kDir + "/big.lzma1 > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("xz failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(16u << 20));
}

}  // namespace

BENCHMARK(WarmPackOpenRead);
BENCHMARK(WarmMemoryOpenRead);
BENCHMARK(ColdPackOpenLzma1)->Unit(benchmark::kMicrosecond);
BENCHMARK(ColdLzma1Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XzDecodeProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
