// Deep copies against nlohmann::json's copy constructor, the heap's debug
// tracking off: a document of about 10^6 values (records of objects,
// arrays, strings and numbers; 10% of the records share one of a few
// sub-trees, which nlohmann holds as equal copies). Also recorded: a data
// copy that projects each record's nominal int map to an array, a field
// transaction over 1,000 objects, and an equality walk over the document for
// the cost of reading it. Teardown runs outside the timed region.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/value.h>

#include <string>
#include <vector>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kRecords = 1000000 / 11;  // 11 values per record
constexpr size_t kSharedPool = 16;
constexpr uint64 kHistoryType = 42;
constexpr size_t kFieldRecords = 1000;

xstrview view(const std::string &s) { return xstrview{s.data(), s.size()}; }

std::string nameOf(size_t i) { return "user-" + std::to_string(i * 2654435761u % 1000003u); }

// {a: i, b: "meta i"}: a record's own or shared sub-tree.
xvalue *tuzMeta(size_t i)
{
    xvalue *m = tuzValueObject();
    tuzValueObjectSetNew(m, view("a"), tuzValueInt((int64)i));
    tuzValueObjectSetNew(m, view("b"), tuzValueString(view("meta " + std::to_string(i))));
    return m;
}

// {id, name, tags: [3 strings], score, meta}; with history, tags is an int
// map of nominal type kHistoryType instead.
xvalue *tuzDocument(bool history)
{
    std::vector<xvalue *> shared;
    for (size_t i = 0; i < kSharedPool; i++)
        shared.push_back(tuzMeta(i));
    xvalue *doc = tuzValueArray();
    tuzValueReserve(doc, kRecords);
    for (size_t i = 0; i < kRecords; i++) {
        xvalue *r = tuzValueObject();
        tuzValueObjectSetNew(r, view("id"), tuzValueInt((int64)i));
        tuzValueObjectSetNew(r, view("name"), tuzValueString(view(nameOf(i))));
        xvalue *tags = history ? tuzValueIntMap() : tuzValueArray();
        for (int t = 0; t < 3; t++) {
            xvalue *tag = tuzValueString(view("tag" + std::to_string((i + t) % 97)));
            if (history)
                tuzValueIntMapSetNew(tags, 3 - t, tag);
            else
                tuzValueArrayAppendNew(tags, tag);
        }
        if (history)
            tuzValueTypeIdBind(tags, kHistoryType);
        tuzValueObjectSetNew(r, view("tags"), tags);
        tuzValueObjectSetNew(r, view("score"), tuzValueFloat((double)i / 7));
        tuzValueObjectSetNew(r, view("meta"), i % 10 == 0 ? tuzValueRetain(shared[i % kSharedPool]) : tuzMeta(i));
        tuzValueArrayAppendNew(doc, r);
    }
    for (xvalue *s : shared)
        tuzValueRelease(s);
    return doc;
}

nlohmann::json jsonMeta(size_t i) { return {{"a", (int64_t)i}, {"b", "meta " + std::to_string(i)}}; }

nlohmann::json jsonDocument()
{
    std::vector<nlohmann::json> shared;
    for (size_t i = 0; i < kSharedPool; i++)
        shared.push_back(jsonMeta(i));
    nlohmann::json doc = nlohmann::json::array();
    doc.get_ref<nlohmann::json::array_t &>().reserve(kRecords);
    for (size_t i = 0; i < kRecords; i++) {
        nlohmann::json tags = nlohmann::json::array();
        for (int t = 0; t < 3; t++)
            tags.push_back("tag" + std::to_string((i + t) % 97));
        doc.push_back({{"id", (int64_t)i},
                       {"name", nameOf(i)},
                       {"tags", std::move(tags)},
                       {"score", (double)i / 7},
                       {"meta", i % 10 == 0 ? shared[i % kSharedPool] : jsonMeta(i)}});
    }
    return doc;
}

// Times copy(doc) alone; each copy is released outside the timed region.
template <class Copy>
void timeCopies(benchmark::State &state, xvalue *doc, Copy copy)
{
    for (auto _ : state) {
        xvalue *result = copy(doc);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        if (!result)
            state.SkipWithError("copy failed");
        tuzValueRelease(result);
        state.ResumeTiming();
    }
    tuzValueRelease(doc);
    state.SetItemsProcessed(state.iterations() * kRecords * 11);
}

void BM_TuzDeepClone(benchmark::State &state) { timeCopies(state, tuzDocument(false), tuzValueDeepClone); }

// Not a copy: equality of the document with its deep clone, a read-only
// walk over both, for the cost of visiting the representation at all.
void BM_TuzEqualWalk(benchmark::State &state)
{
    xvalue *doc = tuzDocument(false);
    xvalue *copy = tuzValueDeepClone(doc);
    for (auto _ : state)
        if (!tuzValueEqual(doc, copy))
            state.SkipWithError("copy differs");
    tuzValueRelease(copy);
    tuzValueRelease(doc);
    state.SetItemsProcessed(state.iterations() * kRecords * 11);
}

// Times nlohmann's copy constructor alone, as timeCopies does ours.
void timeJsonCopies(benchmark::State &state, const nlohmann::json &doc)
{
    for (auto _ : state) {
        auto *copy = new nlohmann::json(doc);
        benchmark::DoNotOptimize(copy);
        state.PauseTiming();
        delete copy;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords * 11);
}

void BM_JsonCopy(benchmark::State &state) { timeJsonCopies(state, jsonDocument()); }

// The same records as the fields of one object, keyed "r<i>".
void BM_TuzDeepCloneKeyed(benchmark::State &state)
{
    xvalue *records = tuzDocument(false);
    xvalue *doc = tuzValueObject();
    for (size_t i = 0; i < kRecords; i++)
        tuzValueObjectSetNew(doc, view("r" + std::to_string(i)), tuzValueRetain(tuzValueArrayGet(records, i)));
    tuzValueRelease(records);
    timeCopies(state, doc, tuzValueDeepClone);
}

void BM_JsonCopyKeyed(benchmark::State &state)
{
    nlohmann::json records = jsonDocument(), doc = nlohmann::json::object();
    for (size_t i = 0; i < kRecords; i++)
        doc["r" + std::to_string(i)] = std::move(records[i]);
    timeJsonCopies(state, doc);
}

// A flat array of 10^6 distinct integers: no containers below the top, so
// nothing for the walk to read ahead beyond the shells.
void BM_TuzDeepCloneInts(benchmark::State &state)
{
    xvalue *doc = tuzValueArray();
    tuzValueReserve(doc, kRecords * 11);
    for (size_t i = 0; i < kRecords * 11; i++)
        tuzValueArrayAppendNew(doc, tuzValueInt(int64(i) << 20));
    timeCopies(state, doc, tuzValueDeepClone);
}

void BM_JsonCopyInts(benchmark::State &state)
{
    nlohmann::json doc = nlohmann::json::array();
    doc.get_ref<nlohmann::json::array_t &>().reserve(kRecords * 11);
    for (size_t i = 0; i < kRecords * 11; i++)
        doc.push_back(int64_t(i) << 20);
    timeJsonCopies(state, doc);
}

// Not a copy: one compare-exchange increment on the count word of each of
// 10^6 separate heap blocks of a scalar shell's size, each line asked for
// with write intent well ahead. Sharing the integers of BM_TuzDeepCloneInts
// takes one such increment per shell, so no clone that keeps them shared
// can beat this row.
void BM_SharedCountFloor(benchmark::State &state)
{
    constexpr size_t kShellBytes = 40;
    constexpr size_t kAhead = 48;
    std::vector<int32 *> counts(kRecords * 11);
    for (int32 *&c : counts) {
        c = static_cast<int32 *>(tuzMalloc(kShellBytes));
        *c = 1;
    }
    const size_t n = counts.size();
    for (auto _ : state)
        for (size_t i = 0; i < n; i++) {
            if (i + kAhead < n)
                asm volatile("prefetchw %0" : : "m"(*counts[i + kAhead]));
            int32 v = __atomic_load_n(counts[i], __ATOMIC_RELAXED);
            while (!__atomic_compare_exchange_n(counts[i], &v, v + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            }
        }
    for (int32 *c : counts)
        tuzFree(c);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_TuzDataCopyProjected(benchmark::State &state)
{
    xvalue *doc = tuzDocument(true);
    const xvaluegraphsequencev1 sequences[] = {{kHistoryType, XVALUE_INT_MAP}};
    xvaluegraphcopyv1 config{};
    config.Size = sizeof config;
    config.Flags = XVALUE_GRAPH_COPY_DATA_V1;
    config.Sequences = sequences;
    config.SequenceCount = 1;
    timeCopies(state, doc, [&](const xvalue *v) { return tuzValueGraphCopyV1(v, &config); });
}

bool admitAll(tuzownershipref, ptr) { return true; }

// Prepare, set one field and free are included when whole is set;
// otherwise only the commit is timed.
void fieldCommit(benchmark::State &state, bool whole)
{
    std::vector<xvalue *> objects;
    std::vector<tuzownershipref> slots;
    for (size_t i = 0; i < kFieldRecords; i++) {
        xvalue *o = tuzValueObject();
        tuzValueObjectSetNew(o, view("a"), tuzValueInt((int64)i));
        tuzValueObjectSetNew(o, view("b"), tuzValueString(view("field")));
        objects.push_back(o);
        slots.push_back(tuzValueOwnership(o));
    }
    std::vector<xvalueobjectfieldsv1 *> records(kFieldRecords);
    int64 round = 0;
    for (auto _ : state) {
        if (!whole)
            state.PauseTiming();
        for (size_t i = 0; i < kFieldRecords; i++) {
            records[i] = tuzValueObjectFieldsPrepareV1(objects[i]);
            xvalue *item = tuzValueInt(round);
            tuzValueObjectFieldsSetTakeV1(records[i], view("a"), &item);
        }
        if (!whole)
            state.ResumeTiming();
        const xvalueobjectfieldsresultv1 r = tuzValueObjectFieldsCommitV1(records.data(), records.size(),
                                                                          slots.data(), slots.size(), admitAll, nullptr);
        if (!whole)
            state.PauseTiming();
        if (r != XVALUE_OBJECT_FIELDS_COMMITTED_V1)
            state.SkipWithError("commit failed");
        for (xvalueobjectfieldsv1 *record : records)
            tuzValueObjectFieldsFreeV1(record);
        if (!whole)
            state.ResumeTiming();
        round++;
    }
    for (xvalue *o : objects)
        tuzValueRelease(o);
    state.SetItemsProcessed(state.iterations() * kFieldRecords);
}

void BM_TuzFieldCommit(benchmark::State &state) { fieldCommit(state, false); }
void BM_TuzFieldTransaction(benchmark::State &state) { fieldCommit(state, true); }

BENCHMARK(BM_TuzDeepClone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzEqualWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzDeepCloneKeyed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonCopyKeyed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzDeepCloneInts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonCopyInts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedCountFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzDataCopyProjected)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzFieldCommit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TuzFieldTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    tuzMemDebugEnable(false);
    return tuzBenchMain(argc, argv);
}
