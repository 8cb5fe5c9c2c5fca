// The prepare step of an automatic compaction on a 10,000-entry session of
// tool rounds: the range choice, the transcript and the prompt, once when
// the prompt fits the input budget and once when a small prompt budget
// makes it shrink the range, then the abort that puts the session back.
// Beside it the pairing check of one boundary over the same ledger, which
// a commit and every replayed compaction record run.
#include "replay_internal.h"

#include <pova/session.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

namespace {

constexpr int kEntries = 10000;

std::string text(int i, size_t size)
{
    std::string t = "entry " + std::to_string(i) + ":";
    while (t.size() < size)
        t += " lorem ipsum dolor sit amet " + std::to_string(t.size());
    return t;
}

/* Turns of a user request, an assistant call, its result and an answer. */
pova_session *bigSession()
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.uContextWindowTokens = 2000000;
    c.uToolResultCapBytes = 0;
    pova_error error;
    pova_session *s = povaSessionCreate(&c, &error);
    if (!s || !povaSessionSetSystemPrompt(s, "You are a careful assistant.", &error))
        abort();
    for (int i = 0; i + 4 <= kEntries; i += 4) {
        uint64_t turn = povaSessionBeginTurn(s);
        std::string id = "call" + std::to_string(i);
        pova_message m;
        povaMessageInit(&m, POVA_ROLE_ASSISTANT);
        bool ok = povaSessionAddText(s, turn, POVA_ROLE_USER, text(i, 300).c_str(), 0) &&
                  povaMessageAddToolCall(&m, id.c_str(), "grep", "{\"pattern\":\"x\"}") &&
                  povaSessionAddMessage(s, turn, &m, 0) &&
                  povaSessionAddToolResult(s, turn, id.c_str(), text(i + 2, 600).c_str()) &&
                  povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, text(i + 3, 300).c_str(), 0);
        povaMessageUnit(&m);
        if (!ok)
            abort();
    }
    return s;
}

pova_session *session()
{
    static pova_session *s = bigSession();
    return s;
}

void prepare(benchmark::State &state, uint64_t budgetDivisor)
{
    pova_session *s = session();
    pova_error error;
    uint64_t budget = 0;
    if (budgetDivisor) {
        pova_compaction *full = povaSessionPrepareCompaction(s, true, &error);
        if (!full)
            abort();
        budget = povaCompactionEstimatedTokens(full) / budgetDivisor;
        povaCompactionDestroy(full);
    }
    uint64_t tokens = 0;
    for (auto _ : state) {
        pova_compaction *c = povaSessionPrepareCompactionWithBudget(s, true, budget, &error);
        if (!c) {
            state.SkipWithError(error.sMessage);
            break;
        }
        tokens = povaCompactionEstimatedTokens(c);
        povaCompactionDestroy(c);
    }
    state.counters["prompt_tokens"] = static_cast<double>(tokens);
    state.counters["entries"] = static_cast<double>(povaSessionEntryCount(s));
}

void BM_PrepareCompaction(benchmark::State &state) { prepare(state, 0); }
BENCHMARK(BM_PrepareCompaction)->Unit(benchmark::kMillisecond);

void BM_PrepareCompactionShrinking(benchmark::State &state) { prepare(state, 4); }
BENCHMARK(BM_PrepareCompactionShrinking)->Unit(benchmark::kMillisecond);

void BM_PairSafe(benchmark::State &state)
{
    pova_session *s = session();
    uint64_t boundary = povaSessionLastSequence(s) / 2;
    bool safe = false;
    for (auto _ : state)
        benchmark::DoNotOptimize(safe = povaSessionPairSafe(s, boundary));
    if (!safe)
        state.SkipWithError("the middle of the ledger should be pair-safe");
    state.counters["entries"] = static_cast<double>(povaSessionEntryCount(s));
}
BENCHMARK(BM_PairSafe)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
