// Tool batch planning: waves from the conflict rules, the case-insensitive
// path prefix test, serialised items, and the item accessors.
#include "tarn_internal.h"
#include "tarn/pipeline/pipeline_fixture.h"

#include <random>

#include <string>
#include <vector>

namespace {

using namespace tarntest;

// Shorthand for the effect mask that tools registered as plain readers carry; ItemAccessors
// compares a plan item's effects with it.
constexpr tarn_tool_effects kRead = TARN_TOOL_EFFECT_READ;

// Bench with five tools, one or more for each rule the tests exercise. The tests only plan, so the
// canned answers never matter; what counts is the effects and the resources declared. An argument
// such as "p:w:src" names a kind, an access (r or w) and a resource, and ";" separates several of
// them.
struct Planner : Bench {
    Planner()
    {
        // Resources come from the arguments (see declareFromArguments).
        add("read", kRead, {.v1 = answer("r"), .describe = declareFromArguments()});
        add("write", TARN_TOOL_EFFECT_WORKSPACE_WRITE, {.v1 = answer("w")});
        add("exec", TARN_TOOL_EFFECT_PROCESS, {.v1 = answer("e")});
        add("cmd", TARN_TOOL_EFFECT_EXTERNAL_SERVICE, {.v1 = answer("c")});
        // Adds one resource and only then fails. Its effects are those of a reader, so when it is
        // kept apart from other reads the cause is the failed describer, and the resource "kept"
        // lets ItemAccessors see what the plan retains.
        add("broken", kRead,
            {.v1 = answer("b"), .describe = [](const tarn_tool_context *, const char *,
                                               tarn_permission_resource_writer *w, tarn_error *e) {
                 tarnPermissionResourceWriterAdd(w, TARN_RESOURCE_PATH, TARN_RESOURCE_ACCESS_READ, "kept");
                 setError(e, TARN_ERROR_IO, "describer broke");
                 return TARN_RESULT_ERROR;
             }});
    }

    // The waves of a batch given as (tool, arguments) pairs.
    std::vector<uint32_t> waves(const std::vector<std::pair<const char *, const char *>> &batch)
    {
        Calls calls;
        for (auto &[name, args] : batch)
            calls.add(name, args);
        tarn_error e;
        tarn_tool_batch_plan *plan = tarnAgentPlanToolBatch(agent, calls.data(), calls.size(), nullptr, &e);
        std::vector<uint32_t> out;
        EXPECT_NE(plan, nullptr) << e.sMessage;
        // One more than the greatest wave seen, so it is 0 for an empty batch and 3 for waves 0,
        // 0, 1, 2.
        uint32_t highest = 0;
        // The count of a null plan is 0, so after a failed plan the loop reads nothing.
        for (size_t i = 0; i < tarnToolBatchPlanCount(plan); i++) {
            tarn_tool_batch_item_info info;
            tarnToolBatchItemInfoInit(&info);
            EXPECT_TRUE(tarnToolBatchPlanItemAt(plan, i, &info));
            // Items keep the order of the calls whatever wave they land in, which lets the cases
            // list expected waves by call position.
            EXPECT_EQ(info.iSequence, i);
            out.push_back(info.uWave);
            highest = std::max(highest, info.uWave + 1);
        }
        EXPECT_EQ(tarnToolBatchPlanWaveCount(plan), highest);
        tarnToolBatchPlanRelease(plan);
        return out;
    }
};

using W = std::vector<uint32_t>;

// A call's wave is one more than the highest wave among the earlier calls it conflicts with, or 0
// if there are none. In the second case both reads get 0, the write conflicts with them and gets
// 1, and the last read conflicts with the write and gets 2.
TEST(Plan, WavesFollowTheConflictRules)
{
    Planner p;
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> batch;
        W waves;
    };
    // Waves need not rise along the batch: after two exec calls in waves 0 and 1, an unrelated
    // read still gets 0. A fence is different, since it conflicts with everything before and after
    // it: reads of a and b around an unknown tool get 0 and 2 although they would share a wave on
    // their own.
    const Case cases[] = {
        {"empty batch", {}, {}},
        {"reads share, a write waits, a read after it waits again",
         {{"read", "p:r:f.txt"}, {"read", "p:r:f.txt"}, {"write", "p:w:f.txt"}, {"read", "p:r:f.txt"}},
         {0, 0, 1, 2}},
        {"path prefix ignores case", {{"write", "p:w:src"}, {"read", "p:r:SRC/main.c"}}, {0, 1}},
        {"a longer name is no prefix", {{"write", "p:w:src"}, {"read", "p:r:srcx"}}, {0, 0}},
        {"a parent directory written later", {{"read", "p:r:a/b/c"}, {"write", "p:w:a"}}, {0, 1}},
        {"process tools never share", {{"exec", "c:w:ls"}, {"exec", "c:w:pwd"}, {"read", "p:r:f"}}, {0, 1, 0}},
        {"other kinds compare ignoring case", {{"cmd", "c:w:Deploy"}, {"cmd", "c:r:deploy"}, {"cmd", "c:r:x"}},
         {0, 1, 0}},
        {"reads of one command do not conflict", {{"cmd", "c:r:a"}, {"cmd", "c:r:a"}}, {0, 0}},
        {"unknown tools fence both sides", {{"read", "p:r:a"}, {"nosuch", ""}, {"read", "p:r:b"}}, {0, 1, 2}},
        {"a failed describer fences too", {{"read", "p:r:a"}, {"broken", ""}, {"read", "p:r:b"}}, {0, 1, 2}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(p.waves(c.batch), c.waves) << c.what;
}

// Two ways to keep calls apart by configuration rather than by resources: a named group, whose
// members wait only for each other, and a tool that is not parallel safe, which waits for
// everything and holds up everything after it.
TEST(Plan, SerialGroupsAndSerialTools)
{
    Planner p;
    tarn_tool_concurrency_config c;
    tarnToolConcurrencyConfigInit(&c);
    c.sToolName = "read";
    // Left parallel safe so that the group alone separates the two reads; they touch different
    // paths and would otherwise share wave 0. The cmd call is outside the group and stays in wave
    // 0.
    c.bParallelSafe = true;
    c.sSerialGroup = "disk";
    tarn_error e;
    ASSERT_TRUE(tarnAgentConfigureToolConcurrency(p.agent, &c, &e));
    EXPECT_EQ(p.waves({{"read", "p:r:a"}, {"read", "p:r:b"}, {"cmd", "c:r:x"}}), (W{0, 1, 0}));
    // Configuring the same tool again replaces the earlier settings. Now read fences both sides:
    // the second cmd gets wave 2 although it does not conflict with the first.
    c.sSerialGroup = nullptr;
    c.bParallelSafe = false;
    ASSERT_TRUE(tarnAgentConfigureToolConcurrency(p.agent, &c, &e));
    EXPECT_EQ(p.waves({{"cmd", "c:r:x"}, {"read", "p:r:a"}, {"cmd", "c:r:y"}}), (W{0, 1, 2}));
}

// Paths meet where they resolve: a directory link and its target are one
// place however each is spelled, whether the directory was seen before in
// the batch or not, and a dangling link serialises its call.
TEST(Plan, PathsConflictWhereTheyResolve)
{
    Planner p;
    fs::create_directories(p.dir / "ws" / "real" / "sub");
    fs::create_directories(p.dir / "outside");
    // The target comes first and the link second: link leads to real, and real/inner leads to
    // real/sub.
    fs::create_directory_symlink(p.dir / "ws" / "real", p.dir / "ws" / "link");
    fs::create_directory_symlink(p.dir / "ws" / "real" / "sub", p.dir / "ws" / "real" / "inner");
    // The target is never created, so this link resolves to nothing.
    fs::create_symlink(p.dir / "ws" / "missing", p.dir / "ws" / "gone");
    // An empty file is enough; one case uses its path as if it were a directory.
    FILE *file = fopen((p.dir / "ws" / "real" / "sub" / "file.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> batch;
        W waves;
    };
    // Each call uses the read tool, even for a "w" access, so the declared access decides the
    // conflicts here. In the third case link/inner/new/x resolves to real/sub/new/x, which lies
    // below real/sub/new, although new does not exist yet. In the last case each call through gone
    // is a fence, giving 0, 1, 2.
    const Case cases[] = {
        {"through a link to the target", {{"read", "p:w:link/f"}, {"read", "p:r:real/f"}}, {0, 1}},
        {"the target, then through the link", {{"read", "p:w:real/a/b"}, {"read", "p:r:link/a"}}, {0, 1}},
        {"a link below a link", {{"read", "p:w:link/inner/new/x"}, {"read", "p:r:real/sub/new"}}, {0, 1}},
        {"beside the target", {{"read", "p:w:link/f"}, {"read", "p:r:real/g"}, {"read", "p:r:link/g"}}, {0, 0, 0}},
        {"missing directories shared by calls",
         {{"read", "p:w:new/a/x"}, {"read", "p:r:new/a/y"}, {"read", "p:r:new/a/x"}},
         {0, 0, 1}},
        {"a file taken for a directory", {{"read", "p:w:real/sub/file.txt/x"}, {"read", "p:r:real/sub/file.txt"}},
         {0, 1}},
        {"a dangling link, met twice", {{"read", "p:r:f"}, {"read", "p:r:gone/x"}, {"read", "p:r:gone/y"}}, {0, 1, 2}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(p.waves(c.batch), c.waves) << c.what;
}

TEST(Plan, ItemAccessors)
{
    Planner p;
    Calls calls;
    calls.add("broken", "");
    calls.add("poll", "");
    tarn_error e;
    tarn_tool_batch_plan *plan = tarnAgentPlanToolBatch(p.agent, calls.data(), calls.size(), nullptr, &e);
    ASSERT_NE(plan, nullptr);
    tarn_tool_batch_item_info info;
    tarnToolBatchItemInfoInit(&info);
    // Pins the size of the public record, so that a change of its layout shows up here.
    EXPECT_EQ(info.uSize, 72u);
    ASSERT_TRUE(tarnToolBatchPlanItemAt(plan, 0, &info));
    EXPECT_STREQ(info.sToolName, "broken");
    // What the describer added before it failed stays in the item.
    ASSERT_EQ(info.iResourceCount, 1u);
    EXPECT_STREQ(info.pResources[0].sResource, "kept");
    ASSERT_TRUE(tarnToolBatchPlanItemAt(plan, 1, &info));
    EXPECT_STREQ(info.sToolName, "status"); // alias resolved, unknown here
    EXPECT_EQ(info.uEffects, 0u);
    EXPECT_EQ(info.iResourceCount, 0u);
    // The plan holds two items, so index 2 is the first one out of range.
    EXPECT_FALSE(tarnToolBatchPlanItemAt(plan, 2, &info));
    // A record smaller than the 72 bytes set by the initialiser is refused even for a valid index.
    info.uSize = 64;
    EXPECT_FALSE(tarnToolBatchPlanItemAt(plan, 0, &info));
    // Restores the size, so that the next refusal can only come from the version.
    tarnToolBatchItemInfoInit(&info);
    info.uAbiVersion = 9;
    EXPECT_FALSE(tarnToolBatchPlanItemAt(plan, 0, &info));

    // The plan keeps its generation through a catalogue change.
    ASSERT_TRUE(tarnAgentUnregisterTool(p.agent, "broken", &e));
    tarnToolBatchItemInfoInit(&info);
    ASSERT_TRUE(tarnToolBatchPlanItemAt(plan, 0, &info));
    EXPECT_EQ(info.uEffects, kRead);
    // Taking a reference returns the same plan, so two releases follow: one for this reference and
    // one for the plan as created.
    EXPECT_EQ(tarnToolBatchPlanRef(plan), plan);
    tarnToolBatchPlanRelease(plan);
    tarnToolBatchPlanRelease(plan);
    EXPECT_EQ(tarnToolBatchPlanCount(nullptr), 0u);
    EXPECT_EQ(tarnToolBatchPlanWaveCount(nullptr), 0u);
}

TEST(Plan, RefusesOversizedBatches)
{
    Planner p;
    // One call more than the 4096 accepted. The same array serves both sizes, since only the count
    // passed differs.
    std::vector<pova_tool_call> calls(4097, pova_tool_call{nullptr, const_cast<char *>("read"), nullptr});
    tarn_error e;
    EXPECT_EQ(tarnAgentPlanToolBatch(p.agent, calls.data(), calls.size(), nullptr, &e), nullptr);
    EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.sMessage, "invalid tool batch planning arguments");
    tarn_tool_batch_plan *plan = tarnAgentPlanToolBatch(p.agent, calls.data(), 4096, nullptr, &e);
    ASSERT_NE(plan, nullptr) << e.sMessage;
    // Reads that declare no resource conflict with nothing, so all 4096 share wave 0.
    EXPECT_EQ(tarnToolBatchPlanWaveCount(plan), 1u);
    tarnToolBatchPlanRelease(plan);
    EXPECT_EQ(tarnAgentPlanToolBatch(nullptr, calls.data(), 1, nullptr, &e), nullptr);
}

// The planner assigns waves without comparing every pair; random batches
// must get the waves that comparing every pair gives.
TEST(Plan, WavesMatchComparingEveryPair)
{
    Planner p;
    tarn_tool_concurrency_config c;
    tarnToolConcurrencyConfigInit(&c);
    // Puts cmd in a serial group so that the random batches cover that rule together with paths,
    // process tools and fences.
    c.sToolName = "cmd";
    c.bParallelSafe = true;
    c.sSerialGroup = "svc";
    tarn_error e;
    ASSERT_TRUE(tarnAgentConfigureToolConcurrency(p.agent, &c, &e));
    const char *tools[] = {"read", "read", "write", "write", "exec", "cmd", "nosuch", "broken"};
    // Spellings chosen to meet or just miss each other: other case, a backslash as separator, a
    // trailing slash, and "ab" beside "a".
    const char *paths[] = {"a", "A", "a/b", "A/B/c", "ab", "a\\b", "a/", "b", "b/a", "B/A/x", "c"};
    const char *kinds[] = {"p", "p", "p", "c", "x"};
    // A fixed seed, so a failing round can be repeated with the same build.
    std::mt19937 random(1234);
    for (int round = 0; round < 40; round++) {
        Calls calls;
        size_t n = 1 + random() % 24;
        for (size_t j = 0; j < n; j++) {
            std::string args;
            // Adds none to three resources, such as "p:r:a/b;c:w:c;", with reads twice as likely
            // as writes.
            for (size_t k = random() % 4; k > 0; k--)
                args += std::string(kinds[random() % 5]) + ":" + (random() % 3 ? "r" : "w") + ":" +
                        paths[random() % 11] + ";";
            calls.add(tools[random() % 8], args);
        }
        tarn_tool_batch_plan *plan = tarnAgentPlanToolBatch(p.agent, calls.data(), calls.size(), nullptr, &e);
        ASSERT_NE(plan, nullptr);
        for (size_t j = 0; j < plan->count; j++) {
            uint32_t expected = 0;
            // The comparison uses the planner's own conflict test, so this checks how waves are
            // assigned, not the conflict rules. The earlier waves it builds on were already
            // asserted, since the first mismatch ends the test.
            for (size_t i = 0; i < j; i++)
                if (tarn::planItemsConflict(plan->items[i], plan->items[j]))
                    expected = std::max(expected, plan->items[i].wave + 1);
            ASSERT_EQ(plan->items[j].wave, expected) << "round " << round << " call " << j;
        }
        tarnToolBatchPlanRelease(plan);
    }
}

// A failed allocation either fails the plan with nothing left behind or,
// inside a describer or path resolution, only serialises that item.
TEST(Plan, AllocationFailuresFailCleanly)
{
    Planner p;
    Calls calls;
    calls.add("read", "p:r:a;p:r:b");
    calls.add("write", "p:w:a");
    calls.add("nosuch", "");
    size_t failedPlans = 0;
    // Makes a later allocation fail on each pass, until a pass ends without reaching the failing
    // one; by then each allocation of the planning has failed once.
    for (uint64_t n = 0;; n++) {
        size_t live = liveBlocks();
        ASSERT_TRUE(tuzMemDebugFailAfter(n));
        tarn_error e;
        tarn_tool_batch_plan *plan = tarnAgentPlanToolBatch(p.agent, calls.data(), calls.size(), nullptr, &e);
        // Read before the clear, and both come before the checks, so that allocations made by the
        // checks cannot meet the injected failure.
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!plan) {
            failedPlans++;
            EXPECT_EQ(e.eCode, TARN_ERROR_OUT_OF_MEMORY) << e.sMessage;
            EXPECT_EQ(liveBlocks(), live) << "allocation " << n;
        } else {
            // A failure confined to one item must not drop it: all three calls are still planned.
            EXPECT_EQ(tarnToolBatchPlanCount(plan), 3u);
            tarnToolBatchPlanRelease(plan);
        }
        if (!triggered)
            break;
    }
    // Shows that the injection really reached the planner; without it, a loop that never made a
    // plan fail would pass.
    EXPECT_GT(failedPlans, 2u);
}

}  // namespace
