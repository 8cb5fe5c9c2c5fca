// The file tools at size: paging a 64 MiB UTF-8 text file through read
// (8192-byte pages, each continuing from the reported offset) against
// python3 reading the same file with line numbers, and one edit call of 64
// exact replacements on a 1 MiB file (read, locate, rebuild, atomic
// replace). Run from a directory on the disk under test; it works in a
// scratch directory there and removes it. Use --tuz-debug=off for the
// plain heap.
#include "files_internal.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "agent_scratch.h"
#include "peer_ratio.h"
#include "tuz_bench_main.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPagedBytes = size_t(64) << 20;
constexpr size_t kEditedBytes = size_t(1) << 20;
constexpr int kEdits = 64;

struct Scratch : tarnbench::AgentScratch {
    Scratch() : AgentScratch("tarn_files_bench") {}

    // Source-like lines of 0 to 120 bytes with some multi-byte text.
    void text(const char *name, size_t size) const
    {
        std::string data;
        data.reserve(size + 256);
        uint32_t seed = 12345;
        while (data.size() < size) {
            seed = seed * 1103515245u + 12345u;
            size_t length = (seed >> 16) % 120;
            for (size_t i = 0; i < length; i++)
                data += static_cast<char>('a' + (i * 7 + seed) % 26);
            if (seed % 5 == 0)
                data += "\xC3\xA9\xE2\x82\xAC";
            data += '\n';
        }
        data.resize(size - 1);
        data += '\n';
        std::ofstream(dir / "ws" / name, std::ios::binary) << data;
    }

    tarn_result call(tarn_result (*handler)(void *, const tarn_tool_context *, const char *, tarn_tool_output *,
                                            tarn_error *),
                     const std::string &json, std::string *text)
    {
        tarn_tool_context context{};
        context.pAgent = agent;
        context.uDeadline = POVA_DEADLINE_NEVER;
        tarn_tool_output output;
        tarnToolOutputInit(&output);
        tarn_error error;
        tarn_result result = handler(agent, &context, json.c_str(), &output, &error);
        if (!output.bSuccess)
            result = TARN_RESULT_ERROR;
        if (text)
            *text = output.sContent ? output.sContent : "";
        tarnToolOutputUnit(&output);
        return result;
    }
};

void PageOurs(benchmark::State &state)
{
    Scratch s;
    s.text("big.txt", kPagedBytes);
    std::string page;
    for (auto _ : state) {
        std::string json = R"({"path":"big.txt","max_bytes":8192})";
        for (;;) {
            if (s.call(tarnToolRead, json, &page) != TARN_RESULT_OK) {
                state.SkipWithError("read failed");
                return;
            }
            size_t at = page.rfind("offset=");
            if (at == std::string::npos)
                break;
            uint64_t offset = strtoull(page.c_str() + at + 7, nullptr, 10);
            json = R"({"path":"big.txt","max_bytes":8192,"offset":)" + std::to_string(offset) + "}";
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPagedBytes));
}
BENCHMARK(PageOurs)->Name("ours/page-64MiB")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void PagePeer(benchmark::State &state)
{
    Scratch s;
    s.text("big.txt", kPagedBytes);
    std::string command = "python3 -c \"import sys\nn=0\nfor i, l in enumerate(open(sys.argv[1], encoding='utf-8'), 1):"
                          "\n    n += len('%6d | %s' % (i, l))\n\" '" +
                          (s.dir / "ws" / "big.txt").string() + "'";
    for (auto _ : state) {
        if (system(command.c_str()) != 0) {
            state.SkipWithError("python3 failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPagedBytes));
}
BENCHMARK(PagePeer)->Name("peer/page-64MiB")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void EditOurs(benchmark::State &state)
{
    Scratch s;
    s.text("base.txt", kEditedBytes);
    std::string base;
    {
        std::ifstream in(s.dir / "ws" / "base.txt", std::ios::binary);
        base.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Unique markers spread through the file, each replaced by one edit.
    std::string json = R"({"path":"f.txt","edits":[)";
    for (int i = 0; i < kEdits; i++) {
        std::string marker = "@@marker" + std::to_string(i) + "@@";
        size_t at = base.find('\n', base.size() / kEdits * size_t(i));
        base.insert(at + 1, marker + "\n");
        json += std::string(i ? "," : "") + R"({"old_text":")" + marker + R"(","new_text":"replaced )" +
                std::to_string(i) + "\"}";
    }
    json += "]}";
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(s.dir / "ws" / "f.txt", std::ios::binary | std::ios::trunc) << base;
        state.ResumeTiming();
        if (s.call(tarnToolEdit, json, nullptr) != TARN_RESULT_OK) {
            state.SkipWithError("edit failed");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kEdits);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEditedBytes));
}
BENCHMARK(EditOurs)->Name("ours/edit-64-1MiB")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    PeerRatioReporter reporter("tarn file tools: ours / peer (python3 line-numbered read)", "peer");
    return tuzBenchMain(argc, argv, &reporter);
}
