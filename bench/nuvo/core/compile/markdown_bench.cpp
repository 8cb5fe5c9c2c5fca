// A 1 MiB CommonMark document rendered to HTML by a script the embedded
// compiler built (md_html reached through the extension table), against
// md4c called directly and the reference renderer cmark (its command, process
// start included, reading the document from disk). Wall time throughout:
// the command runs in another process.
#include "core/compile/tcc_internal.h"
#include "peer_ratio.h"

#include <md4c-html.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::string &document()
{
    // The text is built once, on the first call; later calls get a reference to the same string,
    // so every contender renders identical bytes.
    static const std::string text = [] {
        const char *block = "# Heading with *emphasis*\n\nA paragraph with **strong** text, `code`, a "
                            "[link](http://example.com) and &amp; entities.\n\n- item one\n- item two\n  "
                            "continued\n\n> a quote\n> over lines\n\n```\nfenced code\n```\n\n";
        std::string s;
        // Whole blocks are appended until the size reaches 1 MiB (1 << 20 = 1,048,576 bytes), so
        // the text may run over by less than one block but never ends inside a code fence.
        while (s.size() < (1u << 20))
            s += block;
        return s;
    }();
    return text;
}

// A global, so the runtime is up before main starts any benchmark and goes down only after main
// returns.
struct Runtime {
    Runtime() { nuvoVfsRuntimeInit(); }
    ~Runtime() { nuvoVfsRuntimeShutdown(); }
} g_runtime;

// The callback adds up the sizes of the HTML pieces instead of storing them, so the cost is
// parsing and rendering without an output buffer. A failed parse returns 0, which BM_Script takes
// as an error.
const char kScript[] = R"(#include <md4c-html.h>
#include <stddef.h>
static void count(const MD_CHAR *text, MD_SIZE size, void *data) { (void)text; *(size_t *)data += size; }
size_t render(const char *doc, size_t size)
{
    size_t html = 0;
    return md_html(doc, (MD_SIZE)size, count, &html, MD_DIALECT_COMMONMARK, 0) == 0 ? html : 0;
}
)";

void BM_Script(benchmark::State &state)
{
    nuvo_tcc_config c;
    nuvoTccConfigInit(&c);
    c.ApplicationVfs = nullptr;
    c.ApplicationRoot = nullptr;
    // No main file is given here; the script text goes in through tcc_compile_string below.
    TCCState *s = nuvoTccCreate(&c, nullptr, nullptr, 0, nullptr);
    using Render = size_t (*)(const char *, size_t);
    // Each step runs only if the one before it succeeded, and a failure leaves render null. The
    // symbol can be looked up only after relocation, and it points into code that belongs to s, so
    // s has to outlive the timed loop.
    Render render = s && tcc_compile_string(s, kScript) == 0 && tcc_relocate(s, TCC_RELOCATE_AUTO) >= 0
                        ? reinterpret_cast<Render>(tcc_get_symbol(s, "render"))
                        : nullptr;
    if (!render)
        state.SkipWithError("script failed to build");
    for (auto _ : state)
        if (render && render(document().data(), document().size()) == 0) {
            state.SkipWithError("render failed");
            break;
        }
    nuvoDestroyTCC(s);
    // Throughput counts Markdown bytes read, not HTML bytes produced.
    state.SetBytesProcessed(int64_t(state.iterations() * document().size()));
}
BENCHMARK(BM_Script)->Name("ours/markdown")->Unit(benchmark::kMillisecond)->UseRealTime();

// Same parser flags and same counting callback as the script, so the gap to ours/markdown is what
// calling from script code costs.
void BM_Direct(benchmark::State &state)
{
    for (auto _ : state) {
        size_t html = 0;
        md_html(
            document().data(), MD_SIZE(document().size()),
            [](const MD_CHAR *, MD_SIZE size, void *data) { *static_cast<size_t *>(data) += size; }, &html,
            MD_DIALECT_COMMONMARK, 0);
        benchmark::DoNotOptimize(html);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * document().size()));
}
BENCHMARK(BM_Direct)->Name("md4c/markdown")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cmark(benchmark::State &state)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/nuvo-markdown-bench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before cmark opens it.
    std::ofstream(dir + "/doc.md") << document();
    std::string command = "cmark " + dir + "/doc.md > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cmark failed");
            break;
        }
    // A failed run leaves the loop with break rather than return, so the directory is removed on
    // that path too.
    std::filesystem::remove_all(dir);
    state.SetBytesProcessed(int64_t(state.iterations() * document().size()));
}
BENCHMARK(BM_Cmark)->Name("cmark/markdown")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return peerRatioMain(argc, argv, "1 MiB of Markdown to HTML: script / cmark", "cmark"); }
