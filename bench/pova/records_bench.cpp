// The two costs every session render is bounded by: the token estimate of
// a large message (1 MiB of mixed ASCII and UTF-8) and the deep copy of a
// 200-message request through the setters, against a plain memcpy of the
// same bytes. Run with --tuz-debug=off for the heap without its tracking.
#include <pova/pova.h>

#include <cstring>
#include <string>
#include <vector>

#include "tuz_bench_main.h"

namespace {

// About 1 MiB: ASCII prose with two-, three- and four-byte characters mixed in.
std::string mixedText(size_t size)
{
    const char *pieces[] = {"The quick brown fox jumps over the lazy dog. ",
                            "caf\xC3\xA9 ",
                            "\xE2\x82\xAC 12,50 ",
                            "\xF0\x9F\x98\x80 ",
                            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ",
                            "x = f(y) + 1;\n"};
    std::string s;
    for (size_t i = 0; s.size() < size; i++)
        s += pieces[i % 6];
    return s;
}

void EstimateMessageTokens(benchmark::State &state)
{
    std::string text = mixedText(1 << 20);
    pova_message msg;
    povaMessageInit(&msg, POVA_ROLE_USER);
    povaMessageSetContent(&msg, text.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(povaEstimateMessageTokens(&msg));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    povaMessageUnit(&msg);
}
BENCHMARK(EstimateMessageTokens);

size_t textBytes(const char *s) { return s ? strlen(s) + 1 : 0; }

// The bytes a deep copy writes: the record, its texts and tool calls.
size_t footprint(const pova_message &m)
{
    size_t n = sizeof m + textBytes(m.sContent) + textBytes(m.sReasoningContent) + textBytes(m.sToolCallId);
    for (size_t i = 0; i < m.iToolCallCount; i++)
        n += sizeof(pova_tool_call) + textBytes(m.pToolCalls[i].sId) + textBytes(m.pToolCalls[i].sName) +
             textBytes(m.pToolCalls[i].sArgumentsJson);
    return n;
}

// 200 messages of a coding conversation: user turns, assistant turns with
// reasoning and a tool call, tool results.
struct Conversation {
    std::vector<pova_message> messages;
    size_t bytes = 0;
    Conversation()
    {
        std::string body = mixedText(600);
        for (int i = 0; i < 200; i++) {
            pova_message m;
            pova_role role = i % 3 == 0 ? POVA_ROLE_USER : i % 3 == 1 ? POVA_ROLE_ASSISTANT : POVA_ROLE_TOOL;
            povaMessageInit(&m, role);
            povaMessageSetContent(&m, body.c_str());
            if (role == POVA_ROLE_ASSISTANT) {
                povaMessageSetReasoning(&m, "Look at the file first, then edit the failing test.");
                povaMessageAddToolCall(&m, "call_1", "read_file", "{\"path\":\"src/main.c\",\"limit\":200}");
            }
            if (role == POVA_ROLE_TOOL)
                povaMessageSetToolCallId(&m, "call_1");
            messages.push_back(m);
            bytes += footprint(m);
        }
    }
    ~Conversation()
    {
        for (pova_message &m : messages)
            povaMessageUnit(&m);
    }
};

void DeepCopyRequest(benchmark::State &state)
{
    Conversation c;
    for (auto _ : state) {
        pova_request req;
        povaRequestInit(&req);
        for (const pova_message &m : c.messages)
            povaRequestAddMessage(&req, &m);
        benchmark::DoNotOptimize(req.pMessages);
        povaRequestUnit(&req);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
}
BENCHMARK(DeepCopyRequest);

// The floor: the same number of bytes copied with one memcpy into memory
// allocated once.
void MemcpySameBytes(benchmark::State &state)
{
    Conversation c;
    std::vector<char> from(c.bytes, 'x'), to(c.bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), c.bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
}
BENCHMARK(MemcpySameBytes);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
