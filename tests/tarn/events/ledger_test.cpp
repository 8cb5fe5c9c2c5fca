// The event ledger: the head/marker/tail cut at character boundaries,
// metadata cuts, costs, eviction by count and bytes, ids for every event
// (dropped ones too), snapshots with cursors and the history-loss flag.
#include "tarn_internal.h"
#include "tarn/tarn_test_util.h"

#include <cstring>
#include <string>
#include <vector>

using tarntest::createRuntime;
using tarntest::Runtime;

namespace {

tarn_event textEvent(const std::string &text)
{
    tarn_event e{};
    e.eKind = TARN_EVENT_MODEL_TEXT_DELTA;
    e.sText = text.c_str();
    e.iTextLength = text.size();
    return e;
}

uint64_t append(tarn_runtime *rt, const std::string &text)
{
    tarn_event e = textEvent(text);
    tarn::tarnEventLedgerAppend(rt, &e);
    return e.uEventId;
}

struct Snapshot {
    tarn_event_snapshot *p;
    tarn_error e;
    Snapshot(tarn_runtime *rt, uint64_t cursor, size_t limit = 0) { p = tarnRuntimeEventSnapshot(rt, cursor, limit, &e); }
    ~Snapshot() { tarnEventSnapshotRelease(p); }
    std::vector<uint64_t> ids() const
    {
        std::vector<uint64_t> out;
        for (size_t i = 0; i < tarnEventSnapshotCount(p); i++) {
            tarn_event ev;
            EXPECT_TRUE(tarnEventSnapshotAt(p, i, &ev));
            out.push_back(ev.uEventId);
        }
        return out;
    }
};

tarn_event stored(tarn_runtime *rt, uint64_t id)
{
    Snapshot s(rt, id - 1, 1);
    tarn_event ev{};
    EXPECT_TRUE(tarnEventSnapshotAt(s.p, 0, &ev));
    EXPECT_EQ(ev.uEventId, id);
    return ev;  // texts stay valid while the ring holds the record
}

}  // namespace

TEST(TarnLedger, LongTextKeepsHeadMarkerAndTail)
{
    Runtime rt(createRuntime());
    std::string text(100000, 'x');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>('a' + i % 26);
    tarn_event e = textEvent(text);
    tarn::tarnEventLedgerAppend(rt, &e);
    EXPECT_EQ(e.uEventId, 1u);
    EXPECT_EQ(e.uSchemaVersion, 3u);
    EXPECT_NE(e.iOccurredAtUs, 0);
    EXPECT_EQ(e.iTextLength, 100000u);  // the caller's event keeps its text
    EXPECT_FALSE(e.bTextTruncated);

    tarn_event ev = stored(rt, 1);
    ASSERT_EQ(ev.iTextLength, 65536u);
    EXPECT_EQ(ev.iOriginalTextLength, 100000u);
    EXPECT_TRUE(ev.bTextTruncated);
    std::string kept(ev.sText, ev.iTextLength);
    EXPECT_EQ(kept.substr(0, 43670), text.substr(0, 43670));
    EXPECT_EQ(kept.substr(43670, 30), "\n...[event text truncated]...\n");
    EXPECT_EQ(kept.substr(43700), text.substr(100000 - 21836));
    EXPECT_EQ(ev.sText[ev.iTextLength], '\0');
}

TEST(TarnLedger, CutsNeverSplitACharacter)
{
    struct Case {
        std::string text;
        size_t cap;
        std::string expected;
    } cases[] = {
        {std::string(25, 'a'), 20, std::string(20, 'a')},
        {std::string(19, 'a') + "\xC3\xA9" + "bbbb", 20, std::string(19, 'a')},
        {std::string(18, 'a') + "\xE2\x82\xAC" + "bbbb", 20, std::string(18, 'a')},
        {std::string(20, 'a'), 20, std::string(20, 'a')},
        // Above the marker: head of floor(2 * 10 / 3) = 6, tail of 4.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(30, 'm') + "\xE2\x82\xAC" + "zz", 40,
         "\xC3\xA9\xC3\xA9\xC3\xA9\n...[event text truncated]...\nzz"},
    };
    for (const Case &c : cases) {
        Runtime rt(createRuntime(0, 0, c.cap));
        uint64_t id = append(rt, c.text);
        tarn_event ev = stored(rt, id);
        EXPECT_EQ(std::string(ev.sText, ev.iTextLength), c.expected) << c.cap;
        EXPECT_EQ(ev.bTextTruncated, c.text.size() > c.cap);
        EXPECT_EQ(ev.iOriginalTextLength, c.text.size());
    }
}

TEST(TarnLedger, MetadataIsCutTo4096)
{
    Runtime rt(createRuntime());
    std::string tool(5000, 't');
    std::string model = std::string(4095, 'm') + "\xC3\xA9";
    tarn_event e{};
    e.sToolName = tool.c_str();
    e.sModel = model.c_str();
    e.sFinishReason = "stop";
    e.iOriginalTextLength = 77;
    tarn::tarnEventLedgerAppend(rt, &e);
    tarn_event ev = stored(rt, e.uEventId);
    EXPECT_EQ(strlen(ev.sToolName), 4096u);
    EXPECT_EQ(strlen(ev.sModel), 4095u);
    EXPECT_STREQ(ev.sFinishReason, "stop");
    EXPECT_NE(ev.sFinishReason, e.sFinishReason);  // a copy
    EXPECT_EQ(ev.sText, nullptr);
    EXPECT_EQ(ev.sProviderCode, nullptr);
    EXPECT_TRUE(ev.bMetadataTruncated);
    EXPECT_FALSE(ev.bTextTruncated);
    EXPECT_EQ(ev.iOriginalTextLength, 77u);

    tarn_event flagged{};
    flagged.bMetadataTruncated = true;  // an incoming flag stays set
    tarn::tarnEventLedgerAppend(rt, &flagged);
    EXPECT_TRUE(stored(rt, flagged.uEventId).bMetadataTruncated);
}

TEST(TarnLedger, RingEvictsTheOldestAndSnapshotsReportTheLoss)
{
    tarn_runtime_config c;
    tarnRuntimeConfigInit(&c);
    c.uMaxEvents = 2;
    Runtime rt(tarnRuntimeCreate(&c, nullptr));
    for (int i = 0; i < 3; i++)
        append(rt, "event");
    Snapshot s(rt, 0);
    EXPECT_EQ(s.ids(), (std::vector<uint64_t>{2, 3}));
    EXPECT_TRUE(tarnEventSnapshotHistoryLost(s.p));
    EXPECT_EQ(tarnEventSnapshotDroppedCount(s.p), 1u);
    EXPECT_EQ(tarnEventSnapshotLatestId(s.p), 3u);
    EXPECT_EQ(tarnEventSnapshotNextCursor(s.p), 3u);

    Snapshot fromTwo(rt, 2);
    EXPECT_EQ(fromTwo.ids(), (std::vector<uint64_t>{3}));
    EXPECT_FALSE(tarnEventSnapshotHistoryLost(fromTwo.p));

    Snapshot latest(rt, 3);
    ASSERT_NE(latest.p, nullptr);
    EXPECT_EQ(tarnEventSnapshotCount(latest.p), 0u);
    EXPECT_FALSE(tarnEventSnapshotHistoryLost(latest.p));
    EXPECT_EQ(tarnEventSnapshotNextCursor(latest.p), 3u);

    Snapshot ahead(rt, 4);
    EXPECT_EQ(ahead.p, nullptr);
    EXPECT_EQ(ahead.e.eCode, TARN_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(ahead.e.sMessage, "event cursor is ahead of this runtime");
}

TEST(TarnLedger, ByteBudgetEvictsAndOversizedRecordsConsumeTheirId)
{
    const size_t record = tarn::kLedgerRecordSize;
    // Room for two records of 100-byte texts, not three.
    size_t cost = record + 101;
    Runtime rt(createRuntime(0, 2 * cost + cost / 2, 100));
    std::string hundred(100, 'h');
    EXPECT_EQ(append(rt, hundred), 1u);
    EXPECT_EQ(append(rt, hundred), 2u);
    EXPECT_EQ(rt.p->ledger.retainedBytes, 2 * cost);
    EXPECT_EQ(append(rt, hundred), 3u);
    EXPECT_EQ(rt.p->ledger.count, 2u);
    EXPECT_EQ(rt.p->ledger.retainedBytes, 2 * cost);

    // A record larger than the whole budget is dropped, its id spent.
    Runtime tight(createRuntime(0, record + 10, 10));
    tarn_event big{};
    std::string meta(4000, 'q');
    big.sProviderMessage = meta.c_str();
    tarn::tarnEventLedgerAppend(tight, &big);
    EXPECT_EQ(big.uEventId, 1u);
    EXPECT_EQ(append(tight, "ok"), 2u);
    Snapshot s(tight, 0);
    EXPECT_EQ(s.ids(), (std::vector<uint64_t>{2}));
    EXPECT_TRUE(tarnEventSnapshotHistoryLost(s.p));
    EXPECT_EQ(tarnEventSnapshotDroppedCount(s.p), 1u);
}

TEST(TarnLedger, SnapshotsPageAndOutliveEviction)
{
    tarn_runtime_config c;
    tarnRuntimeConfigInit(&c);
    c.uMaxEvents = 8;
    Runtime rt(tarnRuntimeCreate(&c, nullptr));
    for (int i = 0; i < 8; i++)
        append(rt, "event " + std::to_string(i + 1));
    Snapshot first(rt, 0, 3);
    EXPECT_EQ(first.ids(), (std::vector<uint64_t>{1, 2, 3}));
    Snapshot second(rt, tarnEventSnapshotNextCursor(first.p), 3);
    EXPECT_EQ(second.ids(), (std::vector<uint64_t>{4, 5, 6}));
    EXPECT_FALSE(tarnEventSnapshotHistoryLost(second.p));
    // Evict everything the first page holds: its texts stay readable.
    for (int i = 0; i < 8; i++)
        append(rt, "later");
    tarn_event ev;
    ASSERT_TRUE(tarnEventSnapshotAt(first.p, 0, &ev));
    EXPECT_EQ(std::string(ev.sText, ev.iTextLength), "event 1");
    EXPECT_FALSE(tarnEventSnapshotAt(first.p, 3, &ev));
    EXPECT_FALSE(tarnEventSnapshotAt(nullptr, 0, &ev));
    EXPECT_FALSE(tarnEventSnapshotAt(first.p, 0, nullptr));
    // The host that resumes from the old cursor learns of the loss.
    Snapshot third(rt, tarnEventSnapshotNextCursor(second.p), 3);
    EXPECT_EQ(third.ids(), (std::vector<uint64_t>{9, 10, 11}));
    EXPECT_TRUE(tarnEventSnapshotHistoryLost(third.p));
    EXPECT_EQ(tarnEventSnapshotRef(first.p), first.p);
    tarnEventSnapshotRelease(first.p);
}

TEST(TarnLedger, SnapshotRequestsRefused)
{
    Runtime rt(createRuntime());
    struct Case {
        tarn_runtime *runtime;
        uint64_t cursor;
        size_t limit;
        tarn_error_code code;
        const char *message;
    } cases[] = {
        {nullptr, 0, 0, TARN_ERROR_INVALID_ARGUMENT, "invalid runtime event snapshot request"},
        {rt, 0, 1025, TARN_ERROR_INVALID_ARGUMENT, "invalid runtime event snapshot request"},
        {rt, 1, 0, TARN_ERROR_INVALID_ARGUMENT, "event cursor is ahead of this runtime"},
    };
    for (const Case &c : cases) {
        size_t live = tarntest::liveBlocks();
        tarn_error e;
        EXPECT_EQ(tarnRuntimeEventSnapshot(c.runtime, c.cursor, c.limit, &e), nullptr);
        EXPECT_EQ(e.eCode, c.code);
        EXPECT_STREQ(e.sMessage, c.message);
        EXPECT_EQ(tarntest::liveBlocks(), live);
    }
    Snapshot max(rt, 0, 1024);
    EXPECT_NE(max.p, nullptr);
    EXPECT_EQ(tarnEventSnapshotCount(nullptr), 0u);
    EXPECT_EQ(tarnEventSnapshotNextCursor(nullptr), 0u);
    EXPECT_EQ(tarnEventSnapshotLatestId(nullptr), 0u);
    EXPECT_EQ(tarnEventSnapshotDroppedCount(nullptr), 0u);
    EXPECT_FALSE(tarnEventSnapshotHistoryLost(nullptr));
    EXPECT_EQ(tarnEventSnapshotRef(nullptr), nullptr);
    tarnEventSnapshotRelease(nullptr);
}

TEST(TarnLedger, DefaultLimitAndAllocationFailures)
{
    Runtime rt(createRuntime());
    for (int i = 0; i < 300; i++)
        append(rt, "e");
    Snapshot s(rt, 0);
    EXPECT_EQ(tarnEventSnapshotCount(s.p), 256u);
    EXPECT_EQ(tarnEventSnapshotNextCursor(s.p), 256u);

    // A failed record allocation still consumes an id and counts a drop.
    ASSERT_TRUE(tuzMemDebugFailAfter(0));
    uint64_t id = append(rt, "lost");
    tuzMemDebugFailClear();
    EXPECT_EQ(id, 301u);
    EXPECT_EQ(rt.p->ledger.dropped, 1u);
    tarntest::failEachAllocation([&] {
        tarn_error e;
        tarn_event_snapshot *snap = tarnRuntimeEventSnapshot(rt, 0, 4, &e);
        if (!snap) {
            EXPECT_EQ(e.eCode, TARN_ERROR_OUT_OF_MEMORY);
            EXPECT_STREQ(e.sMessage, "failed to allocate runtime event snapshot");
            return false;
        }
        tarnEventSnapshotRelease(snap);
        return true;
    });
}

TEST(TarnLedger, NoRuntimeStillStampsTheEvent)
{
    tarn_event e{};
    e.iOccurredAtUs = 5;
    tarn::tarnEventLedgerAppend(nullptr, &e);
    EXPECT_EQ(e.uSchemaVersion, 3u);
    EXPECT_EQ(e.iOccurredAtUs, 5);
    EXPECT_EQ(e.uEventId, 0u);
    tarn::tarnEventLedgerAppend(nullptr, nullptr);
}
