// ctest-label: concurrency
// The set of files the host keeps to itself: names fold ASCII case, host
// paths map onto /app (a path outside it needs nothing), and lookups run
// while compiles on other threads add names, duplicates included.
#include "core/host_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(AppPrivate, FoldsCaseAndMapsHostPaths)
{
    nuvoAppPrivateClear();
    EXPECT_TRUE(nuvoAppPrivateAdd("/app/Inc/Util.h"));
    EXPECT_TRUE(nuvoAppPrivateAdd("/app/inc/UTIL.h"));
    for (const char *name : {"/app/inc/util.h", "/APP/INC/UTIL.H", "/app/Inc/Util.h"})
        EXPECT_TRUE(nuvoAppPrivate(name)) << name;
    for (const char *name : {"/app/inc/util.hh", "/app/inc/util", "/app/inc", "/app/inc/util.h/", "/app/inc/utjl.h"})
        EXPECT_FALSE(nuvoAppPrivate(name)) << name;

    EXPECT_TRUE(nuvoAppPrivateAddMapped("/srv/site", "/srv/site/nuvo.json"));
    EXPECT_TRUE(nuvoAppPrivate("/app/nuvo.json"));
    EXPECT_TRUE(nuvoAppPrivateAddMapped("/srv/site", "/srv/other/secret.txt"));
    EXPECT_TRUE(nuvoAppPrivateAddMapped("/srv/site", nullptr));
    EXPECT_FALSE(nuvoAppPrivate("/app/secret.txt"));
    nuvoAppPrivateClear();
    EXPECT_FALSE(nuvoAppPrivate("/app/nuvo.json"));
}

TEST(AppPrivate, ConcurrentAddersAndReaders)
{
    nuvoAppPrivateClear();
    constexpr int kNames = 400;
    auto name = [](int i, bool upper) { return std::string(upper ? "/APP/SRC/F" : "/app/src/f") + std::to_string(i) + ".h"; };
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kNames; ++i)
                EXPECT_TRUE(nuvoAppPrivateAdd(name(i, (i + w) % 2 == 0).c_str()));
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!done.load())
                for (int i = 0; i < kNames; i += 7)
                    seen += nuvoAppPrivate(name(i, false).c_str());
        });
    for (int w = 0; w < 4; ++w)
        threads[w].join();
    done = true;
    for (size_t t = 4; t < threads.size(); ++t)
        threads[t].join();
    for (int i = 0; i < kNames; ++i)
        EXPECT_TRUE(nuvoAppPrivate(name(i, i % 3 == 0).c_str())) << i;
    EXPECT_FALSE(nuvoAppPrivate("/app/src/f400.h"));
    nuvoAppPrivateClear();
}
