// Speed of the lexical path operations that sit on every file call (parse,
// clean, join, the safe-entry check) and of directory listing with and
// without per-entry metadata.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>
}

namespace {

const char *kPath = "/srv/app/static/../assets/./img//logo.v2.png";

void BM_PathParse(benchmark::State &state)
{
    xpathparts p;
    xstrview v{kPath, strlen(kPath)};
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzPathParse(v, XPATH_POSIX, &p));
}
BENCHMARK(BM_PathParse);

void BM_PathClean(benchmark::State &state)
{
    xstrview v{kPath, strlen(kPath)};
    for (auto _ : state)
        tuzFree(tuzPathClean(v, XPATH_POSIX));
}
BENCHMARK(BM_PathClean);

void BM_PathCleanWindows(benchmark::State &state)
{
    const char *w = "C:\\Users\\me\\..\\you\\.\\docs\\\\report.final.docx";
    xstrview v{w, strlen(w)};
    for (auto _ : state)
        tuzFree(tuzPathClean(v, XPATH_WINDOWS));
}
BENCHMARK(BM_PathCleanWindows);

void BM_PathJoin(benchmark::State &state)
{
    for (auto _ : state)
        tuzFree(tuzPathJoin("/srv/app/static", "css/site.css"));
}
BENCHMARK(BM_PathJoin);

void BM_PathIsSafeEntry(benchmark::State &state)
{
    const char *e = "site/assets/images/icons/favicon-32x32.png";
    xstrview v{e, strlen(e)};
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzPathIsSafeEntry(v, false));
}
BENCHMARK(BM_PathIsSafeEntry);

std::string MakeDir(int entries)
{
    char tmpl[] = "/tmp/tuz_bench_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (int i = 0; i < entries; i++) {
        std::string p = dir + "/entry" + std::to_string(i);
        FILE *f = fopen(p.c_str(), "w");
        fclose(f);
    }
    return dir;
}

void BM_DirList(benchmark::State &state)
{
    std::string dir = MakeDir(1000);
    for (auto _ : state) {
        xdir *d = tuzDirOpen(dir.c_str(), uint32_t(state.range(0)));
        xdirentry e;
        int n = 0;
        while (tuzDirNext(d, &e) == XDIR_NEXT_ITEM)
            n++;
        tuzDirClose(d);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_DirList)->Arg(0)->Arg(XDIR_STAT);

}  // namespace

BENCHMARK_MAIN();
