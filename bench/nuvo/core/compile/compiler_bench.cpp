// Compiling and relocating a generated 5,000-line C file that includes every
// public header, in process through nuvoTccCreate (SDK headers read in
// place from the embedded table), against the tcc command compiling the
// same file from disk; with the parts: creating a state (symbol
// registration) and materialising every SDK record once.
#include "core/compile/sdk_vfs.h"
#include "core/compile/tcc_internal.h"

#include <benchmark/benchmark.h>
#include <tuz/memory.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string &source()
{
    static std::string text = [] {
        std::string s = "#include <nuvobase.h>\n#include <tuz.h>\n#include <tcclib.h>\n\n";
        int lines = 4;
        for (int i = 0; lines < 5000; ++i) {
            s += "static long step" + std::to_string(i) + "(long x, const char *name)\n{\n";
            s += "    long total = x * " + std::to_string(i + 3) + " + (long)strlen(name);\n";
            s += "    for (int k = 0; k < 4; ++k)\n        total ^= total << (k + 1);\n";
            s += "    char *text = tuzFormat(\"%s-%ld\", name, total);\n";
            s += "    total += text ? (long)strlen(text) : 0;\n    tuzFree(text);\n";
            s += "    return total;\n}\n\n";
            lines += 11;
        }
        s += "long run(void) { return step0(1, \"x\"); }\n";
        return s;
    }();
    return text;
}

struct Runtime {
    Runtime() { nuvoVfsRuntimeInit(); }
    ~Runtime() { nuvoVfsRuntimeShutdown(); }
} g_runtime;

void quiet(void *, const char *message) { fprintf(stderr, "[tcc] %s\n", message); }

TCCState *create(const std::string &text)
{
    nuvo_tcc_config c;
    nuvoTccConfigInit(&c);
    c.ApplicationVfs = nullptr;
    c.ApplicationRoot = nullptr;
    TCCState *s =
        nuvoTccCreate(&c, "/app/bench.c", reinterpret_cast<const uint8_t *>(text.data()), text.size(), nullptr);
    if (s)
        tcc_set_error_func(s, nullptr, quiet);
    return s;
}

void BM_InProcessCompileRelocate(benchmark::State &state)
{
    const std::string &text = source();
    for (auto _ : state) {
        TCCState *s = create(text);
        if (!s || tcc_add_file(s, "/app/bench.c") < 0 || tcc_relocate(s, TCC_RELOCATE_AUTO) < 0) {
            state.SkipWithError("compile failed");
            break;
        }
        benchmark::DoNotOptimize(tcc_get_symbol(s, "run"));
        tcc_delete(s);
    }
    state.counters["lines"] = 5000;
}
BENCHMARK(BM_InProcessCompileRelocate)->Unit(benchmark::kMillisecond);

void BM_CreateState(benchmark::State &state)
{
    for (auto _ : state) {
        TCCState *s = create("");
        benchmark::DoNotOptimize(s);
        tcc_delete(s);
    }
    state.counters["runtime_symbols"] = double(nuvoTccSymbolCount(NUVO_TCC_TABLE_RUNTIME));
}
BENCHMARK(BM_CreateState)->Unit(benchmark::kMicrosecond);

// About what one compile of the file opens: nearly every SDK header once,
// and the runtime archive at relocation (stored records cost no decode).
void BM_SdkRecordDecode(benchmark::State &state)
{
    uint64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (size_t i = 0; i < nuvoSdkRecordCount(); ++i) {
            const NuvoSdkRecord *r = nuvoSdkRecordAt(i);
            const uint8_t *data = nullptr;
            uint8_t *owned = nuvoSdkBlobLoad(r, &data);
            benchmark::DoNotOptimize(data);
            bytes += r->Decoded;
            tuzFree(owned);
        }
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_SdkRecordDecode)->Unit(benchmark::kMillisecond);

// The tcc command compiling the same file from disk (object output, so
// without relocation), process start included.
void BM_TccCommand(benchmark::State &state)
{
    char pattern[] = "/tmp/nuvo-compiler-bench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::ofstream(dir + "/bench.c") << source();
    fs::copy_file(NUVO_BINARY_DIR "/src/generated/sdk/tuz.h", dir + "/tuz.h");
    std::string command = "tcc -c -o " + dir + "/bench.o -I" + dir + " -I" NUVO_SOURCE_DIR "/sdk/nuvo -I" NUVO_SOURCE_DIR
                          "/lib/tuz/include " + dir + "/bench.c";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("tcc failed");
            break;
        }
    fs::remove_all(dir);
}
BENCHMARK(BM_TccCommand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
