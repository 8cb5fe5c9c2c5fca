// Memory debugging: switching, failure injection, the quarantine bounds, the
// event ring, live-block visits and the exact text and JSON reports (the JSON
// one is also read back by Python's json module).
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/temp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "memory/memory_internal.h"
#include "tuz/expect_error.h"

namespace {

xmemdebugsnapshot snap()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s;
}

std::vector<xmemdebugevent> events()
{
    std::vector<xmemdebugevent> out;
    tuzMemDebugVisit(
        [](const xmemdebugevent *e, ptr user) {
            static_cast<std::vector<xmemdebugevent> *>(user)->push_back(*e);
            return true;
        },
        &out);
    return out;
}

std::string report(xmemdebugreportformat format)
{
    std::string out;
    EXPECT_TRUE(tuzMemDebugReport(
        format,
        [](xbytesview data, ptr user) {
            static_cast<std::string *>(user)->append(reinterpret_cast<const char *>(data.Data), data.Size);
            return true;
        },
        &out));
    return out;
}

std::string hex(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

class MemDebug : public ::testing::Test {
protected:
    void SetUp() override
    {
        tuzClearError();
        ASSERT_TRUE(tuzMemDebugReset());
    }
};

TEST_F(MemDebug, OnFromFirstUseAndLockedWhileBlocksLive)
{
    EXPECT_TRUE(tuzMemDebugEnabled());
    void *p = tuzMalloc(10);
    EXPECT_FALSE(tuzMemDebugEnable(false));
    expectKind(XERR_STATE);
    EXPECT_FALSE(tuzMemDebugReset());
    expectKind(XERR_STATE);
    EXPECT_TRUE(tuzMemDebugEnabled());
    tuzFree(p);
    // Nothing live: tracking may be switched; blocks keep the state they were born with.
    ASSERT_TRUE(tuzMemDebugEnable(false));
    EXPECT_FALSE(tuzMemDebugEnabled());
    void *untracked = tuzMalloc(10);
    EXPECT_EQ(tuzRealloc(untracked, 12), untracked);  // same class: in place
    EXPECT_EQ(snap().AllocCount, 1u);
    EXPECT_EQ(snap().ReallocCount, 0u);
    tuzFree(untracked);
    EXPECT_EQ(snap().FreeCount, 1u);
    // An untracked double free is refused all the same, without an event.
    tuzFree(untracked);
    expectKind(XERR_STATE);
    EXPECT_EQ(snap().DoubleFreeCount, 0u);
    ASSERT_TRUE(tuzMemDebugEnable(true));
    void *tracked = tuzMalloc(10);
    EXPECT_EQ(snap().AllocCount, 2u);
    tuzFree(tracked);
}

TEST_F(MemDebug, FailureInjection)
{
    EXPECT_TRUE(tuzMemDebugFailAfter(0));
    EXPECT_EQ(tuzMalloc(8), nullptr);
    expectKind(XERR_MEMORY);
    EXPECT_TRUE(tuzMemDebugFailTriggered());
    void *p = tuzMalloc(8);
    EXPECT_NE(p, nullptr);
    tuzFree(p);

    // Frees do not count; calloc, realloc and dup do.
    tuzMemDebugFailAfter(2);
    EXPECT_FALSE(tuzMemDebugFailTriggered());
    void *a = tuzCalloc(1, 8);
    tuzFree(a);
    void *b = tuzMemDup("x", 1);
    EXPECT_EQ(tuzRealloc(b, 500), nullptr);
    expectKind(XERR_MEMORY);
    EXPECT_TRUE(tuzMemDebugFailTriggered());
    tuzFree(b);

    tuzMemDebugFailAfter(0);
    tuzMemDebugFailClear();
    EXPECT_FALSE(tuzMemDebugFailTriggered());
    p = tuzMalloc(8);
    EXPECT_NE(p, nullptr);
    tuzFree(p);
}

TEST_F(MemDebug, QuarantineIsBoundedByCountAndBytes)
{
    std::vector<void *> blocks;
    for (int i = 0; i < 257; ++i)
        blocks.push_back(tuzMalloc(2000));
    for (void *p : blocks)
        tuzFree(p);
    xmemdebugsnapshot s = snap();
    EXPECT_EQ(s.QuarantineCount, 256u);
    EXPECT_EQ(s.QuarantineBytes, 256u * 2000);
    // The first block left the quarantine: it is no longer known at all.
    tuzFree(blocks[0]);
    expectKind(XERR_ARGUMENT);
    tuzFree(blocks[1]);
    expectKind(XERR_STATE);

    ASSERT_TRUE(tuzMemDebugReset());
    EXPECT_EQ(snap().QuarantineCount, 0u);
    constexpr size_t kBig = size_t(20) << 20;
    for (int i = 0; i < 5; ++i)
        tuzFree(tuzMalloc(kBig));
    s = snap();
    EXPECT_EQ(s.QuarantineCount, 3u);
    EXPECT_EQ(s.QuarantineBytes, 3 * kBig);
}

TEST_F(MemDebug, RingKeepsTheLast512Events)
{
    std::vector<void *> blocks;
    for (int i = 0; i < 600; ++i)
        blocks.push_back(tuzMalloc(16));
    std::vector<xmemdebugevent> ev = events();
    ASSERT_EQ(ev.size(), 512u);
    for (size_t i = 1; i < ev.size(); ++i)
        EXPECT_EQ(ev[i].Sequence, ev[i - 1].Sequence + 1);
    EXPECT_EQ(ev.back().Sequence, 600u);
    EXPECT_EQ(ev.back().Kind, XMEMDEBUG_ALLOC);
    EXPECT_EQ(ev.back().Address, blocks.back());
    EXPECT_EQ(snap().EventCount, 512u);
    for (void *p : blocks)
        tuzFree(p);
    EXPECT_EQ(tuzMemDebugVisit(nullptr, nullptr), 0u);
    expectKind(XERR_ARGUMENT);
    // The call that returns false is counted.
    EXPECT_EQ(tuzMemDebugVisit([](const xmemdebugevent *, ptr) { return false; }, nullptr), 1u);
}

TEST_F(MemDebug, CountersFollowTheBlocks)
{
    void *a = tuzMallocAt(100, "a.c", 1);
    void *b = tuzMallocAt(3000, "b.c", 2);
    a = tuzReallocAt(a, 110, "a.c", 3);  // in place
    xmemdebugsnapshot s = snap();
    EXPECT_EQ(s.LiveCount, 2u);
    EXPECT_EQ(s.LiveBytes, 3110u);
    EXPECT_EQ(s.PeakBytes, 3110u);
    EXPECT_EQ(s.ReallocCount, 1u);
    struct Live {
        void *address;
        size_t size;
        std::string file;
        uint32_t line;
    };
    std::vector<Live> live;
    EXPECT_EQ(tuzMemDebugVisitLive(
                  [](const xmemdebugallocation *a, ptr user) {
                      static_cast<std::vector<Live> *>(user)->push_back({a->Address, a->Size, a->File, a->Line});
                      return true;
                  },
                  &live),
              2u);
    ASSERT_EQ(live.size(), 2u);
    bool sawA = false;
    for (const Live &l : live) {
        if (l.address == a) {
            sawA = true;
            EXPECT_EQ(l.size, 110u);
            EXPECT_EQ(l.file, "a.c");  // the resize site replaced the allocation site
            EXPECT_EQ(l.line, 3u);
        }
    }
    EXPECT_TRUE(sawA);
    tuzFreeAt(a, "a.c", 9);
    tuzFreeAt(b, "b.c", 9);
    s = snap();
    EXPECT_EQ(s.LiveCount, 0u);
    EXPECT_EQ(s.LiveBytes, 0u);
    EXPECT_EQ(s.PeakCount, 2u);
    EXPECT_EQ(s.AllocCount, 2u);
    EXPECT_EQ(s.FreeCount, 2u);
    EXPECT_EQ(s.QuarantineCount, 1u);
    std::vector<xmemdebugevent> ev = events();
    ASSERT_EQ(ev.size(), 5u);
    const xmemdebugeventkind kinds[] = {XMEMDEBUG_ALLOC, XMEMDEBUG_ALLOC, XMEMDEBUG_REALLOC, XMEMDEBUG_FREE,
                                        XMEMDEBUG_FREE};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(ev[i].Kind, kinds[i]);
    EXPECT_STREQ(ev[3].File, "a.c");
    EXPECT_EQ(ev[3].Line, 9u);
}

// Live blocks are listed in live-table order: by the bucket of their address
// (the table's hash), newest first within a bucket, pooled and direct alike.
TEST_F(MemDebug, LiveBlocksComeInLiveTableOrder)
{
    auto bucketOf = [](const void *p) {
        uint64_t v = reinterpret_cast<uintptr_t>(p);
        uint64_t h = ((v >> 4) ^ (v >> 15)) * 0x9E3779B1ull;
        h ^= h >> 16;
        return h & 0xFFF;
    };
    std::vector<void *> blocks;
    for (int i = 0; i < 1500; ++i)
        blocks.push_back(tuzMalloc(i % 7 == 0 ? 1100 + i : 16 + i % 300));
    std::vector<void *> expected(blocks.rbegin(), blocks.rend());
    std::stable_sort(expected.begin(), expected.end(),
                     [&](void *a, void *b) { return bucketOf(a) < bucketOf(b); });
    std::vector<void *> live;
    tuzMemDebugVisitLive(
        [](const xmemdebugallocation *a, ptr user) {
            static_cast<std::vector<void *> *>(user)->push_back(a->Address);
            return true;
        },
        &live);
    EXPECT_EQ(live, expected);
    for (void *p : blocks)
        tuzFree(p);
}

TEST_F(MemDebug, ScratchArenasAreAccounted)
{
    xtemparena arena = {};
    tuzTempAlloc(&arena, 10);
    tuzTempAlloc(&arena, 40);
    EXPECT_FALSE(tuzMemDebugEnable(true));  // scratch bytes outstanding
    expectKind(XERR_STATE);
    xmemdebugsnapshot s = snap();
    EXPECT_EQ(s.TempCurrentBytes, 64u);
    EXPECT_EQ(s.TempPeakBytes, 64u);
    xtempmark m = tuzTempBegin(&arena);
    tuzTempAlloc(&arena, 100);
    ASSERT_TRUE(tuzTempEnd(&m));
    ASSERT_TRUE(tuzTempReset(&arena));
    s = snap();
    EXPECT_EQ(s.TempCurrentBytes, 0u);
    EXPECT_EQ(s.TempPeakBytes, 176u);
    EXPECT_EQ(s.TempResetCount, 1u);
    std::vector<xmemdebugevent> ev = events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[2].Kind, XMEMDEBUG_TEMP_ALLOC);
    EXPECT_EQ(ev[2].Size, 112u);
    EXPECT_EQ(ev[3].Kind, XMEMDEBUG_TEMP_REWIND);
    EXPECT_EQ(ev[3].Size, 112u);
    EXPECT_EQ(ev[4].Kind, XMEMDEBUG_TEMP_RESET);
    EXPECT_EQ(ev[4].Size, 64u);
    EXPECT_EQ(ev[4].Address, nullptr);
    tuzTempUnit(&arena);
}

TEST_F(MemDebug, TextReportIsExact)
{
    void *p = tuzMallocAt(24, "dir/q\"x\t.c", 12);
    void *d = tuzMallocAt(7, nullptr, 0);
    tuzFreeAt(d, "f.c", 5);
    std::string expected =
        "TUZ memory debug report\n"
        "enabled=true\nlive_count=1\nlive_bytes=24\npeak_count=2\npeak_bytes=31\nquarantine_count=0\n"
        "quarantine_bytes=0\n"
        "alloc_count=2\nfree_count=1\nrealloc_count=0\ndouble_free_count=0\ninvalid_free_count=0\n"
        "overflow_count=0\nunderflow_count=0\nuse_after_free_count=0\n"
        "temp_current_bytes=0\ntemp_peak_bytes=0\ntemp_reset_count=0\nevent_count=3\n"
        "\n[live_allocations]\n"
        "address=" + hex(p) + " size=24 site=\"dir/q\\\"x\\t.c\":12\n"
        "\n[events]\n"
        "sequence=1 kind=alloc address=" + hex(p) + " size=24 site=\"dir/q\\\"x\\t.c\":12\n"
        "sequence=2 kind=alloc address=" + hex(d) + " size=7 site=null:0\n"
        "sequence=3 kind=free address=" + hex(d) + " size=7 site=\"f.c\":5\n";
    EXPECT_EQ(report(XMEMDEBUG_REPORT_TEXT), expected);
    tuzFree(p);
}

TEST_F(MemDebug, JsonReportIsExactAndParses)
{
    void *p = tuzMallocAt(24, "a\\b\x01.c", 3);
    std::string expected =
        "{\"stats\":{\"enabled\":true,\"live_count\":1,\"live_bytes\":24,\"peak_count\":1,\"peak_bytes\":24,"
        "\"quarantine_count\":0,\"quarantine_bytes\":0,\"alloc_count\":1,\"free_count\":0,\"realloc_count\":0,"
        "\"double_free_count\":0,\"invalid_free_count\":0,\"overflow_count\":0,\"underflow_count\":0,"
        "\"use_after_free_count\":0,\"temp_current_bytes\":0,\"temp_peak_bytes\":0,\"temp_reset_count\":0},"
        "\"live_allocations\":[{\"address\":\"" + hex(p) + "\",\"size\":24,\"file\":\"a\\\\b\\u0001.c\",\"line\":3}],"
        "\"events\":[{\"sequence\":1,\"kind\":\"alloc\",\"address\":\"" + hex(p) +
        "\",\"size\":24,\"file\":\"a\\\\b\\u0001.c\",\"line\":3}]}\n";
    std::string json = report(XMEMDEBUG_REPORT_JSON);
    EXPECT_EQ(json, expected);
    tuzFree(p);

    std::string path = std::string(NUVO_BINARY_DIR) + "/memory_debug_report.json";
    std::ofstream(path) << report(XMEMDEBUG_REPORT_JSON);
    std::string cmd = std::string(NUVO_PYTHON) +
                      " -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                      "assert d['stats']['free_count']==1 and d['events'][1]['kind']=='free' "
                      "and d['events'][0]['file']=='a'+chr(92)+'b'+chr(1)+'.c', d\" " + path;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(MemDebug, ReportStopsAtTheFirstFailedWrite)
{
    int calls = 0;
    EXPECT_FALSE(tuzMemDebugReport(
        XMEMDEBUG_REPORT_TEXT, [](xbytesview, ptr user) { return ++*static_cast<int *>(user) < 2; }, &calls));
    EXPECT_EQ(calls, 2);
    expectKind(XERR_STATE);
    EXPECT_FALSE(tuzMemDebugReport(static_cast<xmemdebugreportformat>(3), [](xbytesview, ptr) { return true; },
                                   nullptr));
    expectKind(XERR_ARGUMENT);
    EXPECT_FALSE(tuzMemDebugReport(XMEMDEBUG_REPORT_JSON, nullptr, nullptr));
    expectKind(XERR_ARGUMENT);
}

TEST_F(MemDebug, PlainNamesRecordTheCallersSite)
{
    const uint32_t line = __LINE__ + 1;
    void *p = tuzMalloc(5);
    std::vector<xmemdebugevent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_STREQ(ev[0].File, __FILE__);
    EXPECT_EQ(ev[0].Line, line);
    tuzFree(p);
}

TEST(MemDebugNames, EventNames)
{
    const char *names[] = {"unknown", "alloc", "free", "realloc", "double_free", "invalid_free", "overflow",
                           "underflow", "use_after_free", "temp_alloc", "temp_rewind", "temp_reset", "unknown"};
    for (int i = 0; i <= 12; ++i)
        EXPECT_STREQ(tuzMemDebugEventName(static_cast<xmemdebugeventkind>(i)), names[i]);
}

}  // namespace
