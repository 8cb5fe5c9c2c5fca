// Readers and writers against their peers: tuzReaderCopy from file to file
// (the 16 KiB stack buffer) against cat on the same 1 GiB file with a warm
// cache, and the line reader over 80-byte lines against glibc getline on the
// same file. NUVO_IO_BENCH_MIB changes the size of the copied file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <tuz/io.h>

namespace {

struct Fixture {
    std::string dir, big, lines, out;
    size_t bigSize = 0, linesSize = 0;

    Fixture()
    {
        char tmpl[] = "/tmp/tuz_io_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        big = dir + "/big";
        lines = dir + "/lines";
        out = dir + "/out";
        const char *mib = getenv("NUVO_IO_BENCH_MIB");
        bigSize = size_t(mib ? atol(mib) : 1024) << 20;
        write(big, bigSize, [](std::string &chunk, size_t at) {
            for (size_t i = 0; i < chunk.size(); i++)
                chunk[i] = char((at + i) * 2654435761u >> 13);
        });
        // 79 printable bytes and LF per line, 64 MiB.
        linesSize = size_t(64) << 20;
        write(lines, linesSize, [](std::string &chunk, size_t at) {
            for (size_t i = 0; i < chunk.size(); i++)
                chunk[i] = (at + i) % 80 == 79 ? '\n' : char('a' + (at + i) % 26);
        });
        warm(big);
        warm(lines);
    }
    ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }

    template <class Fill>
    static void write(const std::string &path, size_t size, Fill fill)
    {
        FILE *f = fopen(path.c_str(), "wb");
        std::string chunk(1 << 20, 0);
        for (size_t at = 0; at < size; at += chunk.size()) {
            fill(chunk, at);
            fwrite(chunk.data(), 1, chunk.size(), f);
        }
        fclose(f);
    }
    static void warm(const std::string &path)
    {
        FILE *f = fopen(path.c_str(), "rb");
        static char buf[1 << 20];
        while (fread(buf, 1, sizeof buf, f) == sizeof buf) {
        }
        fclose(f);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_ReaderCopyFileToFile(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        xreader *r = tuzReaderOpen(f.big.c_str());
        xwriter *w = tuzWriterOpen(f.out.c_str());
        uint64_t copied = 0;
        if (!r || !w || !tuzReaderCopy(r, w, &copied) || copied != f.bigSize)
            state.SkipWithError("copy failed");
        tuzReaderDestroy(r);
        tuzWriterDestroy(w);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bigSize));
}
BENCHMARK(BM_ReaderCopyFileToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatFileToFile(benchmark::State &state)
{
    Fixture &f = fixture();
    std::string cmd = "cat '" + f.big + "' > '" + f.out + "'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("cat failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bigSize));
}
BENCHMARK(BM_CatFileToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LineReader80(benchmark::State &state)
{
    Fixture &f = fixture();
    size_t count = 0;
    for (auto _ : state) {
        xreader *r = tuzReaderOpen(f.lines.c_str());
        xlinereader *lines = tuzLineReaderTake(&r, 1 << 20);
        xlineview line;
        size_t bytes = 0;
        count = 0;
        while (tuzLineReaderNext(lines, &line) == XLINE_NEXT_LINE) {
            bytes += line.Text.Size;
            count++;
        }
        benchmark::DoNotOptimize(bytes);
        tuzLineReaderDestroy(lines);
    }
    state.counters["lines"] = double(count);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.linesSize));
}
BENCHMARK(BM_LineReader80)->Unit(benchmark::kMillisecond);

void BM_GetLine80(benchmark::State &state)
{
    Fixture &f = fixture();
    size_t count = 0;
    for (auto _ : state) {
        FILE *in = fopen(f.lines.c_str(), "rb");
        char *line = nullptr;
        size_t cap = 0, bytes = 0;
        ssize_t n;
        count = 0;
        while ((n = getline(&line, &cap, in)) > 0) {
            bytes += size_t(n) - 1;
            count++;
        }
        benchmark::DoNotOptimize(bytes);
        free(line);
        fclose(in);
    }
    state.counters["lines"] = double(count);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.linesSize));
}
BENCHMARK(BM_GetLine80)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
