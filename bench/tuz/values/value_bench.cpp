// Values against nlohmann::json, the heap's debug tracking off: an object of
// 10^6 string keys (build, then look every key up in random order), 10^7
// integers (append, iterate), clone-then-set on a 10^5-field object, and
// trees of 10^6 values built bottom-up (a record document four levels deep,
// and a binary tree twenty levels deep, where every insertion's cycle check
// walks the inserted sub-tree). Mutation scopes are included in every tuz
// figure. Teardown runs outside the timed region.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <tuz/memory_debug.h>
#include <tuz/value.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kKeys = 1000000;
constexpr size_t kInts = 10000000;
constexpr size_t kFields = 100000;

const std::vector<std::string> &keys()
{
    static const std::vector<std::string> k = [] {
        std::vector<std::string> out;
        out.reserve(kKeys);
        for (size_t i = 0; i < kKeys; i++)
            out.push_back("user:" + std::to_string(i * 2654435761u % 1000000007u));
        return out;
    }();
    return k;
}

const std::vector<size_t> &shuffled()
{
    static const std::vector<size_t> order = [] {
        std::vector<size_t> o(kKeys);
        for (size_t i = 0; i < kKeys; i++)
            o[i] = i;
        std::shuffle(o.begin(), o.end(), std::mt19937_64(7));
        return o;
    }();
    return order;
}

xstrview view(const std::string &s) { return xstrview{s.data(), s.size()}; }

xvalue *buildObject(size_t n)
{
    xvalue *o = tuzValueObject();
    const auto &k = keys();
    for (size_t i = 0; i < n; i++)
        tuzValueObjectSetNew(o, view(k[i]), tuzValueInt((int64)i));
    return o;
}

nlohmann::json buildJsonObject(size_t n)
{
    nlohmann::json o = nlohmann::json::object();
    const auto &k = keys();
    for (size_t i = 0; i < n; i++)
        o[k[i]] = (int64_t)i;
    return o;
}

void BM_TuzObjectBuild(benchmark::State &state)
{
    for (auto _ : state) {
        xvalue *o = buildObject(kKeys);
        benchmark::DoNotOptimize(o);
        state.PauseTiming();
        tuzValueRelease(o);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_JsonObjectBuild(benchmark::State &state)
{
    for (auto _ : state) {
        auto *o = new nlohmann::json(buildJsonObject(kKeys));
        benchmark::DoNotOptimize(o);
        state.PauseTiming();
        delete o;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_TuzObjectLookup(benchmark::State &state)
{
    xvalue *o = buildObject(kKeys);
    const auto &k = keys();
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t i : shuffled()) {
            int64 v = 0;
            tuzValueGetInt(tuzValueObjectGet(o, view(k[i])), &v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    tuzValueRelease(o);
}

void BM_JsonObjectLookup(benchmark::State &state)
{
    nlohmann::json o = buildJsonObject(kKeys);
    const auto &k = keys();
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t i : shuffled())
            sum += o.find(k[i])->get<int64_t>();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

xvalue *buildInts()
{
    xvalue *a = tuzValueArray();
    for (size_t i = 0; i < kInts; i++)
        tuzValueArrayAppendNew(a, tuzValueInt((int64)i));
    return a;
}

void BM_TuzIntAppend(benchmark::State &state)
{
    for (auto _ : state) {
        xvalue *a = buildInts();
        benchmark::DoNotOptimize(a);
        state.PauseTiming();
        tuzValueRelease(a);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_JsonIntAppend(benchmark::State &state)
{
    for (auto _ : state) {
        auto *a = new nlohmann::json(nlohmann::json::array());
        for (size_t i = 0; i < kInts; i++)
            a->push_back((int64_t)i);
        benchmark::DoNotOptimize(a);
        state.PauseTiming();
        delete a;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_TuzIntIterate(benchmark::State &state)
{
    xvalue *a = buildInts();
    for (auto _ : state) {
        int64_t sum = 0;
        xvalueiter it{};
        tuzValueIterBegin(a, &it);
        while (xvalue *e = tuzValueIterNext(&it, nullptr)) {
            int64 v = 0;
            tuzValueGetInt(e, &v);
            sum += v;
        }
        tuzValueIterEnd(&it);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kInts);
    tuzValueRelease(a);
}

void BM_JsonIntIterate(benchmark::State &state)
{
    nlohmann::json a = nlohmann::json::array();
    for (size_t i = 0; i < kInts; i++)
        a.push_back((int64_t)i);
    for (auto _ : state) {
        int64_t sum = 0;
        for (const auto &e : a)
            sum += e.get<int64_t>();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kInts);
}

// A clone shares the backing: the first set copies the 10^5 field references.
void BM_TuzCloneThenSet(benchmark::State &state)
{
    xvalue *o = buildObject(kFields);
    for (auto _ : state) {
        xvalue *c = tuzValueClone(o);
        tuzValueObjectSetNew(c, view("changed"), tuzValueInt(1));
        benchmark::DoNotOptimize(c);
        state.PauseTiming();
        tuzValueRelease(c);
        state.ResumeTiming();
    }
    tuzValueRelease(o);
}

void BM_JsonCopyThenSet(benchmark::State &state)
{
    nlohmann::json o = buildJsonObject(kFields);
    for (auto _ : state) {
        auto *c = new nlohmann::json(o);
        (*c)["changed"] = 1;
        benchmark::DoNotOptimize(c);
        state.PauseTiming();
        delete c;
        state.ResumeTiming();
    }
}

// 125,000 records of eight values each, 100 to an array, the arrays under
// 1,250 names of one root object: 10^6 values, built leaves first.
constexpr size_t kRecords = 125000;

xvalue *record(size_t i)
{
    xvalue *r = tuzValueObject();
    tuzValueObjectSetNew(r, TUZ_STR_LITERAL("id"), tuzValueInt((int64)i));
    tuzValueObjectSetNew(r, TUZ_STR_LITERAL("name"), tuzValueString(TUZ_STR_LITERAL("record name")));
    tuzValueObjectSetNew(r, TUZ_STR_LITERAL("score"), tuzValueFloat((double)i * 0.5));
    tuzValueObjectSetNew(r, TUZ_STR_LITERAL("active"), tuzValueBool(i % 2));
    xvalue *tags = tuzValueArray();
    tuzValueArrayAppendNew(tags, tuzValueString(TUZ_STR_LITERAL("alpha")));
    tuzValueArrayAppendNew(tags, tuzValueString(TUZ_STR_LITERAL("beta")));
    tuzValueObjectSetNew(r, TUZ_STR_LITERAL("tags"), tags);
    return r;
}

nlohmann::json jsonRecord(size_t i)
{
    nlohmann::json r = nlohmann::json::object();
    r["id"] = (int64_t)i;
    r["name"] = "record name";
    r["score"] = (double)i * 0.5;
    r["active"] = (bool)(i % 2);
    nlohmann::json tags = nlohmann::json::array();
    tags.push_back("alpha");
    tags.push_back("beta");
    r["tags"] = std::move(tags);
    return r;
}

void BM_TuzRecordsBottomUp(benchmark::State &state)
{
    for (auto _ : state) {
        xvalue *root = tuzValueObject();
        for (size_t g = 0; g < kRecords / 100; g++) {
            xvalue *group = tuzValueArray();
            for (size_t i = 0; i < 100; i++)
                tuzValueArrayAppendNew(group, record(g * 100 + i));
            tuzValueObjectSetNew(root, view("g" + std::to_string(g)), group);
        }
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        tuzValueRelease(root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords * 8);
}

void BM_JsonRecordsBottomUp(benchmark::State &state)
{
    for (auto _ : state) {
        auto *root = new nlohmann::json(nlohmann::json::object());
        for (size_t g = 0; g < kRecords / 100; g++) {
            nlohmann::json group = nlohmann::json::array();
            for (size_t i = 0; i < 100; i++)
                group.push_back(jsonRecord(g * 100 + i));
            (*root)["g" + std::to_string(g)] = std::move(group);
        }
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        delete root;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords * 8);
}

// A binary tree with 2^19 leaf pairs: each level's insertions walk the
// sub-trees below, so the cost grows with values x depth.
constexpr int kBinaryDepth = 19;

void BM_TuzBinaryBottomUp(benchmark::State &state)
{
    for (auto _ : state) {
        std::vector<xvalue *> level;
        for (size_t i = 0; i < (size_t(1) << kBinaryDepth); i++) {
            xvalue *leaf = tuzValueArray();
            tuzValueArrayAppendNew(leaf, tuzValueInt((int64)i));
            tuzValueArrayAppendNew(leaf, tuzValueInt((int64)i + 1));
            level.push_back(leaf);
        }
        while (level.size() > 1) {
            std::vector<xvalue *> up;
            for (size_t i = 0; i < level.size(); i += 2) {
                xvalue *node = tuzValueArray();
                tuzValueArrayAppendNew(node, level[i]);
                tuzValueArrayAppendNew(node, level[i + 1]);
                up.push_back(node);
            }
            level.swap(up);
        }
        benchmark::DoNotOptimize(level[0]);
        state.PauseTiming();
        tuzValueRelease(level[0]);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (size_t(1) << (kBinaryDepth + 1)));
}

void BM_JsonBinaryBottomUp(benchmark::State &state)
{
    for (auto _ : state) {
        std::vector<nlohmann::json> level;
        for (size_t i = 0; i < (size_t(1) << kBinaryDepth); i++)
            level.push_back(nlohmann::json::array({(int64_t)i, (int64_t)i + 1}));
        while (level.size() > 1) {
            std::vector<nlohmann::json> up;
            for (size_t i = 0; i < level.size(); i += 2) {
                nlohmann::json node = nlohmann::json::array();
                node.push_back(std::move(level[i]));
                node.push_back(std::move(level[i + 1]));
                up.push_back(std::move(node));
            }
            level.swap(up);
        }
        auto *root = new nlohmann::json(std::move(level[0]));
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        delete root;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (size_t(1) << (kBinaryDepth + 1)));
}

BENCHMARK(BM_TuzObjectBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonObjectBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzObjectLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonObjectLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzIntAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonIntAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzIntIterate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonIntIterate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzCloneThenSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonCopyThenSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzRecordsBottomUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRecordsBottomUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzBinaryBottomUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonBinaryBottomUp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    tuzMemDebugEnable(false);
    return tuzBenchMain(argc, argv);
}
