// ctest-label: concurrency
// Values shared between threads: eight threads retain, clone, mutate their
// clones (each mutation copies the shared backing), read and compare the
// shared value and lock weak references to it, while it must stay unchanged;
// and eight owners of one object with a finalizer release it concurrently,
// so the finalizer runs exactly once on whichever thread is last. The nodes
// of a parsed tree or a deep clone share their storage, which goes back once,
// with the last of them, whichever threads release them.
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <tuz/json.h>

#include "tuz/values/value_test_util.h"

namespace {

using ValueThreads = ValueTest;
constexpr int kThreads = 8;

TEST_F(ValueThreads, ClonesOfOneSharedValueChangeOnlyThemselves)
{
    Val shared(Obj({{"name", Str("shared")}, {"list", Arr({Int(1), Int(2), Arr({Str("deep")})})}, {"n", Int(7)}}));
    const std::string before = dump(shared);
    Val weak(tuzValueWeakRef(shared));
    std::latch start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 300; round++) {
                Val mine(tuzValueRetain(shared));
                Val clone(tuzValueClone(mine));
                bool ok = tuzValueObjectSetNew(clone, sv("t"), Int(t)) &&
                          tuzValueArrayAppendNew(tuzValueObjectEdit(clone, sv("list")), Int(round));
                xvalue *deep = tuzValueArrayEdit(tuzValueObjectEdit(clone, sv("list")), 2);
                ok = ok && deep && tuzValueArrayAppendNew(deep, Int(t));
                ok = ok && dump(mine) == before && !tuzValueEqual(mine, clone);
                Val locked(tuzValueWeakRefLock(weak));
                ok = ok && locked.get() == shared.get();
                if (!ok || tuzGetError())
                    failures++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(dump(shared), before);
}

TEST_F(ValueThreads, TheLastOfManyOwnersFinalizesOnce)
{
    static std::atomic<int> finalized{0};
    for (int round = 0; round < 50; round++) {
        finalized = 0;
        xvalue *o = Obj({{"k", Arr({Int(1)})}});
        ASSERT_TRUE(tuzValueObjectFinalizerBind(o, [](xvalue *, ptr) { finalized++; }, nullptr));
        std::vector<xvalue *> owners;
        for (int t = 0; t < kThreads; t++)
            owners.push_back(t % 2 ? tuzValueRetain(o) : tuzValueClone(o));
        tuzValueRelease(o);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                xvalueiter it{};
                if (tuzValueIterBegin(owners[t], &it)) {
                    while (tuzValueIterNext(&it, nullptr)) {
                    }
                    tuzValueIterEnd(&it);
                }
                tuzValueRelease(owners[t]);
            });
        for (auto &th : threads)
            th.join();
        EXPECT_EQ(finalized.load(), 1);
    }
}

TEST_F(ValueThreads, NodesOfOneTreeReleasedOnManyThreads)
{
    std::string doc = "[";
    for (int i = 0; i < 800; i++)
        doc += std::string(i ? "," : "") + "{\"i\":" + std::to_string(i) + ",\"s\":[\"v\",2.5]}";
    doc += "]";
    for (int round = 0; round < 20; round++) {
        Val parsed(tuzJsonParse(sv(doc)));
        ASSERT_TRUE(parsed);
        // Half the rounds the tree is a deep clone, its source already gone.
        Val tree(round % 2 ? tuzValueDeepClone(parsed) : parsed.release());
        parsed = Val();
        ASSERT_EQ(tuzValueCount(tree), 800u);
        std::vector<xvalue *> items;
        for (size_t i = 0; i < tuzValueCount(tree); i++)
            items.push_back(tuzValueRetain(tuzValueArrayGet(tree, i)));
        std::latch start(kThreads + 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (size_t i = t; i < items.size(); i += kThreads)
                    tuzValueRelease(items[i]);
            });
        start.arrive_and_wait();
        tree = Val();
        for (auto &th : threads)
            th.join();
    }
}

}  // namespace
