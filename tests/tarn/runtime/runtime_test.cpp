// ctest-label: concurrency
// The runtime object and the error record: configuration limits, creation
// and its failures, references, code names, message cuts, and the engine
// destruction that leaves a network worker without blocking it.
#include "tarn_internal.h"
#include "tarn/tarn_test_util.h"

#include <tuz/net.h>
#include <tuz/sync.h>

#include <cstring>
#include <string>

using tarntest::allocations;
using tarntest::failEachAllocation;

namespace {

// ConfigurationLimits compares refusals with this exact text, so a change of wording in the
// library has to be made here too.
constexpr const char *kBadConfig = "invalid runtime configuration ABI or resource limit";

tarn_runtime_config defaults()
{
    tarn_runtime_config c;
    tarnRuntimeConfigInit(&c);
    return c;
}

}  // namespace

TEST(TarnRuntime, NullConfigurationTakesTheDefaults)
{
    tarn_error e;
    // Filling the record with 0x5A gives the next checks their meaning: a successful create must
    // itself reset code, message and HTTP status, because none of them is clean beforehand.
    memset(&e, 0x5A, sizeof e);
    tarn_runtime *rt = tarnRuntimeCreate(nullptr, &e);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(e.eCode, TARN_ERROR_NONE);
    EXPECT_STREQ(e.sMessage, "");
    EXPECT_EQ(e.uHttpStatus, 0u);
    EXPECT_EQ(rt->limits.uMaxTasks, 64u);
    EXPECT_EQ(rt->limits.uMaxCatalogTools, 4096u);
    EXPECT_EQ(rt->limits.iMaxRetainedTaskBytes, size_t(8) << 20);
    EXPECT_EQ(rt->limits.uMaxSchedules, 256u);
    EXPECT_EQ(rt->limits.uMaxArtifacts, 4096u);
    EXPECT_EQ(rt->limits.uMaxEvents, 4096u);
    EXPECT_EQ(rt->limits.iMaxRetainedEventBytes, size_t(8) << 20);
    EXPECT_EQ(rt->limits.iMaxEventTextBytes, size_t(64) << 10);
    ASSERT_NE(rt->catalog, nullptr);
    EXPECT_EQ(rt->catalog->generation, 1u);
    EXPECT_EQ(rt->catalog->count, 0u);
    EXPECT_EQ(rt->ledger.nextId, 1u);
    // Agents and runs draw from separate counters: the run counter still yields 1 after the agent
    // counter has advanced. Both start at 1, so 0 is not handed out first.
    EXPECT_EQ(tarn::tarnIdNext(&rt->nextAgentId), 1u);
    EXPECT_EQ(tarn::tarnIdNext(&rt->nextRunId), 1u);
    tarnRuntimeRelease(rt);
}

TEST(TarnRuntime, ConfigurationLimits)
{
    const size_t record = tarn::kLedgerRecordSize;
    struct Case {
        const char *name;
        // A plain function pointer takes no capturing lambda, so the ledger record size has to
        // reach the edits as an argument.
        void (*edit)(tarn_runtime_config &, size_t record);
        bool accepted;
    } cases[] = {
        {"defaults", [](tarn_runtime_config &, size_t) {}, true},
        {"abi 9", [](tarn_runtime_config &c, size_t) { c.uAbiVersion = 9; }, false},
        {"abi 11", [](tarn_runtime_config &c, size_t) { c.uAbiVersion = 11; }, false},
        {"size one byte short", [](tarn_runtime_config &c, size_t) { c.uSize = sizeof c - 1; }, false},
        {"larger size", [](tarn_runtime_config &c, size_t) { c.uSize = sizeof c + 64; }, true},
        {"events 65536", [](tarn_runtime_config &c, size_t) { c.uMaxEvents = 65536; }, true},
        {"events 65537", [](tarn_runtime_config &c, size_t) { c.uMaxEvents = 65537; }, false},
        {"tasks 65537", [](tarn_runtime_config &c, size_t) { c.uMaxTasks = 65537; }, false},
        {"tools 65537", [](tarn_runtime_config &c, size_t) { c.uMaxCatalogTools = 65537; }, false},
        {"schedules 65537", [](tarn_runtime_config &c, size_t) { c.uMaxSchedules = 65537; }, false},
        {"artifacts 65537", [](tarn_runtime_config &c, size_t) { c.uMaxArtifacts = 65537; }, false},
        {"retained 1 GiB", [](tarn_runtime_config &c, size_t) { c.iMaxRetainedEventBytes = size_t(1) << 30; }, true},
        {"retained above 1 GiB",
         [](tarn_runtime_config &c, size_t) { c.iMaxRetainedEventBytes = (size_t(1) << 30) + 1; }, false},
        {"text 16 MiB",
         [](tarn_runtime_config &c, size_t) {
             // Both limits rise together because text may not exceed retained bytes. Against the
             // default 8 MiB of retained bytes, 16 MiB of text would be refused for that reason
             // instead.
             c.iMaxEventTextBytes = size_t(16) << 20;
             c.iMaxRetainedEventBytes = size_t(16) << 20;
         },
         true},
        {"text above 16 MiB",
         [](tarn_runtime_config &c, size_t) {
             // With 32 MiB retained the text still fits inside it, so the refusal can come only
             // from the one byte above the 16 MiB text ceiling.
             c.iMaxEventTextBytes = (size_t(16) << 20) + 1;
             c.iMaxRetainedEventBytes = size_t(32) << 20;
         },
         false},
        {"retained exactly one record",
         [](tarn_runtime_config &c, size_t r) {
             // One ledger record is the smallest retained size accepted. Setting text to the same
             // value also shows that the two limits may be equal.
             c.iMaxRetainedEventBytes = r;
             c.iMaxEventTextBytes = r;
         },
         true},
        {"retained one byte below a record",
         [](tarn_runtime_config &c, size_t r) {
             c.iMaxRetainedEventBytes = r - 1;
             c.iMaxEventTextBytes = 16;
         },
         false},
        {"text larger than retained",
         [](tarn_runtime_config &c, size_t) {
             // 1 MiB is well under the text ceiling of 16 MiB; what is refused is its relation to
             // the 512 KiB of retained bytes.
             c.iMaxEventTextBytes = size_t(1) << 20;
             c.iMaxRetainedEventBytes = size_t(512) << 10;
         },
         false},
        {"no task byte bound",
         [](tarn_runtime_config &c, size_t) { c.iMaxRetainedTaskBytes = SIZE_MAX; }, true},
    };
    for (const Case &c : cases) {
        tarn_runtime_config config = defaults();
        c.edit(config, record);
        tarn_error e;
        // The counter is read right before the call, and a refusal must leave it where it was.
        // Validation therefore has to finish before creation allocates anything.
        uint64_t before = allocations();
        tarn_runtime *rt = tarnRuntimeCreate(&config, &e);
        if (c.accepted) {
            EXPECT_NE(rt, nullptr) << c.name << ": " << e.sMessage;
            EXPECT_EQ(e.eCode, TARN_ERROR_NONE) << c.name;
        } else {
            EXPECT_EQ(rt, nullptr) << c.name;
            EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT) << c.name;
            EXPECT_STREQ(e.sMessage, kBadConfig) << c.name;
            EXPECT_EQ(allocations(), before) << c.name << ": refusal allocated";
        }
        // Runs after refusals too, when rt is null; release accepts that.
        tarnRuntimeRelease(rt);
    }
}

TEST(TarnRuntime, AllocationFailuresLeaveNothing)
{
    tarn_runtime_config config = defaults();
    config.uMaxEvents = 16;
    size_t failures = failEachAllocation([&] {
        tarn_error e;
        tarn_runtime *rt = tarnRuntimeCreate(&config, &e);
        if (!rt) {
            EXPECT_EQ(e.eCode, TARN_ERROR_OUT_OF_MEMORY);
            // Which message appears depends on whether the failed allocation belonged to the
            // runtime or to its synchronization objects. The error code is the same for both.
            EXPECT_TRUE(strcmp(e.sMessage, "failed to allocate runtime") == 0 ||
                        strcmp(e.sMessage, "failed to create runtime synchronization") == 0)
                << e.sMessage;
            return false;
        }
        tarnRuntimeRelease(rt);
        return true;
    });
    // A lower bound, so creation may gain allocations without breaking the test, while dropping
    // below six failure points is noticed.
    EXPECT_GE(failures, 6u);
}

TEST(TarnRuntime, ReferencesKeepItAlive)
{
    EXPECT_EQ(tarnRuntimeRef(nullptr), nullptr);
    tarnRuntimeRelease(nullptr);
    tarn_runtime *rt = tarnRuntimeCreate(nullptr, nullptr);
    ASSERT_NE(rt, nullptr);
    // Ref hands back the same pointer and raises the count from 1 to 2, so two releases are
    // needed. The first brings it back to 1, the second ends the runtime and rt must not be read
    // after it.
    EXPECT_EQ(tarnRuntimeRef(rt), rt);
    tarnRuntimeRelease(rt);
    EXPECT_EQ(rt->refs.load(), 1u);  // still alive: ASan would catch a free
    tarnRuntimeRelease(rt);
}

TEST(TarnError, CodeNames)
{
    const char *names[] = {"none",   "invalid_argument", "out_of_memory", "model",     "tool",
                           "policy", "io",               "context",       "loop_guard", "cancelled",
                           "timeout", "limit",           "recovery_required"};
    // The array index is the numeric error code. Adding a code means adding its name, raising this
    // bound, and moving the first unknown value below from 13.
    for (int i = 0; i < 13; i++)
        EXPECT_STREQ(tarnErrorCodeName(static_cast<tarn_error_code>(i)), names[i]);
    // Both edges of the range are tried. The -1 matters because a lookup that checked only the
    // upper bound would read in front of its table.
    EXPECT_STREQ(tarnErrorCodeName(static_cast<tarn_error_code>(13)), "unknown");
    EXPECT_STREQ(tarnErrorCodeName(static_cast<tarn_error_code>(-1)), "unknown");
}

TEST(TarnError, SetClearsTheWholeRecordAndCutsTheMessage)
{
    tarn_error e;
    tarnErrorInit(&e);
    // Plants old values in fields that tarnErrorSet takes no argument for, so the checks below
    // show that it resets the whole record and not just code and message.
    e.uHttpStatus = 503;
    e.tModelError.eCode = POVA_ERROR_NETWORK;
    strcpy(e.tModelError.sMessage, "earlier");
    std::string long2000(2000, 'm');
    tarn::tarnErrorSet(&e, TARN_ERROR_TOOL, long2000.c_str());
    EXPECT_EQ(e.eCode, TARN_ERROR_TOOL);
    // Of the 2000 characters 1023 survive, followed by the terminator; without that, strlen would
    // run past the message.
    EXPECT_EQ(strlen(e.sMessage), 1023u);
    EXPECT_EQ(std::string(e.sMessage), long2000.substr(0, 1023));
    EXPECT_EQ(e.uHttpStatus, 0u);
    EXPECT_EQ(e.tModelError.eCode, POVA_ERROR_NONE);
    EXPECT_STREQ(e.tModelError.sMessage, "");
    // Zeroing the nested record would not be enough: the cause carries its own size, which has to
    // be filled in again.
    EXPECT_EQ(e.tModelError.tCause.Size, sizeof(pova_error_cause));

    tarn::tarnErrorSet(&e, TARN_ERROR_IO, nullptr);
    EXPECT_EQ(e.eCode, TARN_ERROR_IO);
    EXPECT_STREQ(e.sMessage, "");
    tarn::tarnErrorSet(nullptr, TARN_ERROR_IO, "ignored");
    tarnErrorInit(nullptr);
}

TEST(TarnStrings, Copies)
{
    EXPECT_EQ(tarn::copyString(nullptr), nullptr);
    // A null source with a length and a real source with length 0 both give null, not an empty
    // string. A null result therefore does not by itself mean that memory ran out.
    EXPECT_EQ(tarn::copyRange(nullptr, 3), nullptr);
    EXPECT_EQ(tarn::copyRange("abc", 0), nullptr);
    // The source continues after the third character, so copyRange must add its own terminator.
    // The caller owns the result and frees it with tuzFree.
    char *r = tarn::copyRange("abcdef", 3);
    EXPECT_STREQ(r, "abc");
    tuzFree(r);

    const char *src[] = {"a", nullptr, "ccc"};
    char **copy = nullptr;
    ASSERT_TRUE(tarn::copyStringArray(src, 3, &copy));
    EXPECT_STREQ(copy[0], "a");
    EXPECT_EQ(copy[1], nullptr);
    EXPECT_STREQ(copy[2], "ccc");
    tarn::freeStringArray(copy, 3);
    ASSERT_TRUE(tarn::copyStringArray(nullptr, 0, &copy));
    EXPECT_EQ(copy[0], nullptr);  // at least one slot
    // The count is 0, yet the array itself was allocated and still has to be freed.
    tarn::freeStringArray(copy, 0);
    failEachAllocation([&] {
        char **out = nullptr;
        // The free below runs on both outcomes with the full count of 3, so whatever a failed copy
        // leaves in out must be acceptable to freeStringArray.
        bool ok = tarn::copyStringArray(src, 3, &out);
        tarn::freeStringArray(out, 3);
        return ok;
    });

    // Having 0 and UINT64_MAX together catches a comparator that subtracts: 0 - UINT64_MAX wraps
    // to 1, which would sort 0 after the largest value.
    uint64_t values[] = {5, UINT64_MAX, 0, 7};
    qsort(values, 4, sizeof values[0], tarn::compareU64);
    EXPECT_EQ(values[0], 0u);
    EXPECT_EQ(values[1], 5u);
    EXPECT_EQ(values[2], 7u);
    EXPECT_EQ(values[3], UINT64_MAX);
}

namespace {

// Shared by the test thread, the engine's worker and whichever thread reports the destruction. It
// lives on the test's stack, so the test must wait for both events before it returns.
struct EngineRelease {
    tarn_runtime *runtime;
    xnetengine *engine;
    xevent *released;
    xevent *destroyed;
    bool onWorker = false;
    bool engineDestroyed = false;
};

void reaped(void *data, bool destroyed)
{
    auto *s = static_cast<EngineRelease *>(data);
    // Stored before the event is set, because the waiting test reads it as soon as it wakes. After
    // the set the test may leave and take this object with it.
    s->engineDestroyed = destroyed;
    tuzEventSet(s->destroyed);
}

}  // namespace

// The last reference going on one of the engine's own workers neither
// blocks that worker nor leaks the engine: a thread of its own destroys it.
TEST(TarnRuntime, EngineDestructionLeavesItsWorker)
{
    xnetengineconfig config;
    tuzNetEngineConfigInit(&config);
    // With a single worker, a destruction that waited for its own worker to end would wait
    // forever, and the released event would never be set.
    config.Workers = 1;
    xnetengine *engine = tuzNetEngineCreate(&config);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(tuzNetEngineStart(engine));
    EngineRelease state{nullptr, engine, tuzEventCreate(true, false), tuzEventCreate(true, false)};
    ASSERT_TRUE(tuzNetEnginePost(
        engine, 0,
        [](xnetworker *, ptr data) {
            auto *s = static_cast<EngineRelease *>(data);
            // Asked before destroyEngine, since the engine may be gone at any moment after that
            // call.
            s->onWorker = tuzNetEngineCurrent(s->engine) != nullptr;
            tarn::destroyEngine(s->engine, reaped, s);
            tuzEventSet(s->released);
        },
        &state));
    // The first wait shows that the worker came back from destroyEngine, the second that the
    // engine really ended. The two events may be set in either order, so both are awaited before
    // they are destroyed.
    EXPECT_EQ(tuzEventWait(state.released), XWAIT_OK);
    EXPECT_EQ(tuzEventWait(state.destroyed), XWAIT_OK);
    EXPECT_TRUE(state.onWorker);
    EXPECT_TRUE(state.engineDestroyed);
    tuzEventDestroy(state.released);
    tuzEventDestroy(state.destroyed);
}

// The same through the runtime's own teardown.
TEST(TarnRuntime, LastReferenceOnAWorkerDefersTheEngine)
{
    xnetengineconfig config;
    tuzNetEngineConfigInit(&config);
    config.Workers = 1;
    tarn_runtime *rt = tarnRuntimeCreate(nullptr, nullptr);
    ASSERT_NE(rt, nullptr);
    rt->engine = tuzNetEngineCreate(&config);
    ASSERT_NE(rt->engine, nullptr);
    ASSERT_TRUE(tuzNetEngineStart(rt->engine));
    EngineRelease state{rt, rt->engine, tuzEventCreate(true, false), tuzEventCreate(true, false)};
    // The callback and its data go in before the job is posted: the worker may drop the last
    // reference at once, and rt cannot be touched from then on.
    rt->engineReaped = reaped;
    rt->engineReapedData = &state;
    ASSERT_TRUE(tuzNetEnginePost(
        rt->engine, 0,
        [](xnetworker *, ptr data) {
            auto *s = static_cast<EngineRelease *>(data);
            // Gives up the only reference while on the worker. The runtime pointer is dead
            // afterwards, so the next line uses nothing but the event.
            tarnRuntimeRelease(s->runtime);
            tuzEventSet(s->released);
        },
        &state));
    EXPECT_EQ(tuzEventWait(state.released), XWAIT_OK);
    EXPECT_EQ(tuzEventWait(state.destroyed), XWAIT_OK);
    EXPECT_TRUE(state.engineDestroyed);
    tuzEventDestroy(state.released);
    tuzEventDestroy(state.destroyed);
}
