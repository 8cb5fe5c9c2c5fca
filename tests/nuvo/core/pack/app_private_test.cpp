// ctest-label: concurrency
// The set of files the host keeps to itself: names fold ASCII case,
// configured files are kept by their /app name and by device and inode,
// crash dumps by their name and directory, and lookups run while compiles
// on other threads add names, duplicates included.
#include "core/host_internal.h"
#include "nuvo/core/scratch_site.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

TEST(AppPrivate, FoldsCase)
{
    nuvoAppPrivateClear();
    EXPECT_TRUE(nuvoAppPrivateAdd("/app/Inc/Util.h"));
    EXPECT_TRUE(nuvoAppPrivateAdd("/app/inc/UTIL.h"));
    for (const char *name : {"/app/inc/util.h", "/APP/INC/UTIL.H", "/app/Inc/Util.h"})
        EXPECT_TRUE(nuvoAppPrivate(name)) << name;
    for (const char *name : {"/app/inc/util.hh", "/app/inc/util", "/app/inc", "/app/inc/util.h/", "/app/inc/utjl.h"})
        EXPECT_FALSE(nuvoAppPrivate(name)) << name;

    nuvoAppPrivateClear();
    EXPECT_FALSE(nuvoAppPrivate("/app/inc/util.h"));
}

// Files the configuration names: by their /app name when they lie in the
// application directory, by device and inode wherever they are, so another
// name of the same file (a hard link) is private too; the host reads a
// path outside the directory, and no name; crash dumps by their name in any
// letter case, and everything below the dump directory when it lies in the
// application directory.
TEST(AppPrivate, ConfiguredFilesDumpsAndOtherNames)
{
    std::string site = hosttest::ScratchSite::create("private");
    std::string outside = hosttest::ScratchSite::create("private-outside");
    ASSERT_FALSE(site.empty() || outside.empty());
    namespace fs = std::filesystem;
    for (const std::string &file : {site + "/nuvo.json", outside + "/site.key"})
        std::ofstream(file) << "x";
    fs::create_hard_link(outside + "/site.key", site + "/copy.txt");
    fs::create_hard_link(site + "/nuvo.json", site + "/config.txt");
    ASSERT_TRUE(hosttest::ScratchSite::mount(site));
    auto identity = [](const std::string &path) {
        struct stat st{};
        xfileinfo info{};
        if (stat(path.c_str(), &st) == 0) {
            info.Available = XFILE_INFO_IDENTITY;
            info.Device = st.st_dev;
            info.Identity = st.st_ino;
        }
        return nuvoAppPrivateIdentity(&info);
    };
    EXPECT_FALSE(identity(site + "/copy.txt"));
    EXPECT_TRUE(nuvoAppPrivateAddFile((site + "/nuvo.json").c_str()));
    EXPECT_TRUE(nuvoAppPrivateAddFile((outside + "/site.key").c_str()));
    EXPECT_TRUE(nuvoAppPrivateAddFile((outside + "/missing.key").c_str()));
    EXPECT_TRUE(nuvoAppPrivateAddFile(nullptr));
    EXPECT_TRUE(nuvoAppPrivate("/app/NUVO.json"));
    EXPECT_FALSE(nuvoAppPrivate("/app/site.key"));
    EXPECT_TRUE(identity(site + "/copy.txt"));
    EXPECT_TRUE(identity(site + "/config.txt"));
    xfileinfo none{};
    EXPECT_FALSE(nuvoAppPrivateIdentity(&none));  // a stamp without an identity

    const struct {
        const char *Path;
        bool Private;
    } dumps[] = {
        {"/app/crash_4242_20240101_093000.dmp", true},
        {"/app/public/CRASH_1_20991231_235959.TXT", true},
        {"/app/crash_1234567890_20240101_093000.txt", true},
        {"/app/crash_12345678901_20240101_093000.dmp", false},
        {"/app/crash__20240101_093000.dmp", false},
        {"/app/crash_1_2024011_093000.dmp", false},
        {"/app/crash_1_20240101-093000.dmp", false},
        {"/app/crash_1_20240101_093000.dmp.gz", false},
        {"/app/crash_1_20240101_093000.log", false},
        {"/app/crash_a_20240101_093000.dmp", false},
        {"/app/dumps/notes.txt", false},
    };
    for (const auto &d : dumps)
        EXPECT_EQ(nuvoAppPrivate(d.Path), d.Private) << d.Path;
    nuvoAppPrivateDumpDirectory((site + "/Dumps").c_str());
    EXPECT_TRUE(nuvoAppPrivate("/app/dumps/notes.txt"));
    EXPECT_TRUE(nuvoAppPrivate("/app/DUMPS/x/y"));
    EXPECT_FALSE(nuvoAppPrivate("/app/dumps"));
    EXPECT_FALSE(nuvoAppPrivate("/app/dumpsx/notes.txt"));
    nuvoAppPrivateDumpDirectory(outside.c_str());
    EXPECT_FALSE(nuvoAppPrivate("/app/dumps/notes.txt"));
    nuvoAppPrivateDumpDirectory("");

    hosttest::ScratchSite::unmount(site);
    EXPECT_FALSE(nuvoAppPrivate("/app/nuvo.json"));
    EXPECT_FALSE(identity(outside + "/site.key"));
    fs::remove_all(outside);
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
