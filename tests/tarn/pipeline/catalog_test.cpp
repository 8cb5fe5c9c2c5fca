// Tool catalogues: definition validation, the group rule, generations and
// their numbers, replacement by source, limits, owners and adoption.
#include "tarn/pipeline/pipeline_fixture.h"

#include <string>

namespace {

using namespace tarntest;

// Registers, replaces, configures and removes tools built by plain(), without running any of them,
// so the execute callbacks here are mere placeholders. Most checks look at the returned error
// text, the generation number and the listed names, and a refused change has to leave the
// catalogue as it was. Runtime and agent each have a current catalogue: the agent starts on the
// runtime's, moves to its own with its first change, and returns to the runtime's by adopting it.
// Snapshots keep older generations alive until they are released, which the owner counters make
// visible.
tarn_result noop(void *, const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *)
{
    return tarnToolOutputFail(o, "x");
}

tarn_result noopV2(void *, const tarn_tool_context *, const char *, tarn_tool_result_writer *, tarn_error *)
{
    return TARN_RESULT_OK;
}

tarn_result describeNothing(void *, const tarn_tool_context *, const char *, tarn_permission_resource_writer *,
                            tarn_error *)
{
    return TARN_RESULT_OK;
}

// The user data is an array of two ints: slot 0 counts retains and slot 1 releases. Equal counts
// mean that no generation pins the owner any more.
bool retainOk(void *data)
{
    static_cast<int *>(data)[0]++;
    return true;
}

// Leaves the counters alone, so a release wrongly paired with a refused retain would show up as
// one too many in slot 1.
bool retainRefused(void *) { return false; }

void releaseCount(void *data) { static_cast<int *>(data)[1]++; }

tarn_tool_definition plain(const char *name, tarn_tool_effects effects = TARN_TOOL_EFFECT_READ)
{
    // Zeroing matters: a definition from here has no source, no serial group, no owner and is not
    // parallel-safe unless a test sets these.
    tarn_tool_definition d{};
    d.sName = name;
    d.sDescription = "d";
    d.sParametersJson = "{}";
    d.uEffects = effects;
    d.OnExecute = noop;
    // A write tool without a describer is refused, so whatever is not exactly READ gets one. The
    // whole mask is compared, which means READ combined with NETWORK gets one too.
    if (effects != TARN_TOOL_EFFECT_READ)
        d.OnDescribePermissions = describeNothing;
    return d;
}

// Lists the names in catalogue order up to the first index that is refused, so comparing the
// string checks order and count together. An empty catalogue gives an empty string.
std::string names(tarn_agent *agent)
{
    std::string out;
    tarn_tool_info info;
    for (size_t i = 0; tarnAgentToolAt(agent, i, &info); i++)
        out += std::string(i ? "," : "") + info.sName;
    return out;
}

TEST(Catalog, ValidationRefusesFaultyDefinitions)
{
    // Each edit spoils an otherwise valid definition in one respect, so the refusal can be put
    // down to that change.
    struct Case {
        const char *what;
        void (*edit)(tarn_tool_definition *);
    };
    const Case cases[] = {
        {"alias name", [](tarn_tool_definition *d) { d->sName = "poll"; }},
        {"empty name", [](tarn_tool_definition *d) { d->sName = ""; }},
        {"no description", [](tarn_tool_definition *d) { d->sDescription = nullptr; }},
        {"no parameters", [](tarn_tool_definition *d) { d->sParametersJson = nullptr; }},
        {"effects 0", [](tarn_tool_definition *d) { d->uEffects = 0; }},
        {"effects 256", [](tarn_tool_definition *d) { d->uEffects = 256; }},
        {"both execute callbacks", [](tarn_tool_definition *d) { d->OnExecuteV2 = noopV2; }},
        {"no execute callback", [](tarn_tool_definition *d) { d->OnExecute = nullptr; }},
        {"write without describer",
         [](tarn_tool_definition *d) {
             // This line makes the difference: plain("t") is a READ tool and has no describer to
             // clear.
             d->uEffects = TARN_TOOL_EFFECT_WORKSPACE_WRITE;
             d->OnDescribePermissions = nullptr;
         }},
        {"one owner callback", [](tarn_tool_definition *d) { d->OnOwnerRetain = retainOk; }},
    };
    Bench b;
    uint64_t generation = tarnAgentToolRegistryGeneration(b.agent);
    for (const Case &c : cases) {
        tarn_tool_definition d = plain("t");
        c.edit(&d);
        tarn_error e;
        EXPECT_FALSE(tarnAgentRegisterTool(b.agent, &d, &e)) << c.what;
        // All ten cases share one code and one message, so only the label tells which of them
        // failed.
        EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT) << c.what;
        EXPECT_STREQ(e.sMessage, "invalid tool definition or catalog") << c.what;
    }
    // Ten refusals in a row leave the published number untouched.
    EXPECT_EQ(tarnAgentToolRegistryGeneration(b.agent), generation);

    // A READ tool needs no describer; a v2-only tool is fine.
    tarn_tool_definition read = plain("read");
    tarn_tool_definition v2 = plain("v2");
    // Has to be cleared, because a definition with both execute callbacks is refused, as one of
    // the cases above shows.
    v2.OnExecute = nullptr;
    v2.OnExecuteV2 = noopV2;
    tarn_error e;
    EXPECT_TRUE(tarnAgentRegisterTool(b.agent, &read, &e)) << e.sMessage;
    EXPECT_TRUE(tarnAgentRegisterTool(b.agent, &v2, &e)) << e.sMessage;
    EXPECT_FALSE(tarnAgentRegisterTool(b.agent, &read, &e));
    EXPECT_STREQ(e.sMessage, "tool name is already registered");
    tarn_tool_info info;
    // Index 1 is v2: tools are listed in order of registration, and the refused duplicate added no
    // entry.
    ASSERT_TRUE(tarnAgentToolAt(b.agent, 1, &info));
    EXPECT_TRUE(info.bUsesResultWriter);
    EXPECT_FALSE(info.bDescribesPermissions);
    // The definition named no source, and this is the one filled in for it.
    EXPECT_STREQ(info.sSource, "application");
}

TEST(Catalog, GenerationsAreNumberedAcrossTheRuntimeFromTwo)
{
    Bench b;
    // The empty catalogue already holds number 1, which is why the first change gets 2.
    tarn_tool_catalog *initial = tarnRuntimeToolCatalogSnapshot(b.runtime);
    EXPECT_EQ(tarnToolCatalogGeneration(initial), 1u);
    EXPECT_EQ(tarnToolCatalogCount(initial), 0u);
    EXPECT_EQ(tarnAgentToolRegistryGeneration(b.agent), 1u); // adopted at creation

    tarn_tool_definition d = plain("a");
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterTool(b.runtime, &d, &e));
    tarn_tool_catalog *second = tarnRuntimeToolCatalogSnapshot(b.runtime);
    EXPECT_EQ(tarnToolCatalogGeneration(second), 2u);
    ASSERT_TRUE(tarnAgentRegisterTool(b.agent, &d, &e));
    // Not 2 again: the agent's change draws from the same counter as the runtime's, which had just
    // used 2.
    EXPECT_EQ(tarnAgentToolRegistryGeneration(b.agent), 3u);

    // Older generations stay as they were.
    EXPECT_EQ(tarnToolCatalogCount(initial), 0u);
    tarn_tool_info info;
    EXPECT_FALSE(tarnToolCatalogToolAt(initial, 0, &info));
    EXPECT_TRUE(tarnToolCatalogToolAt(second, 0, &info));
    EXPECT_EQ(info.uCatalogGeneration, 2u);

    // Adoption takes the runtime's generation and number unchanged, also
    // when the agent already holds it.
    ASSERT_TRUE(tarnAgentAdoptRuntimeToolCatalog(b.agent, &e));
    ASSERT_TRUE(tarnAgentAdoptRuntimeToolCatalog(b.agent, &e));
    // The agent goes back from 3 to 2, so a lower number does not mean that the agent has not
    // changed since.
    EXPECT_EQ(tarnAgentToolRegistryGeneration(b.agent), 2u);
    tarn_tool_catalog *adopted = tarnAgentToolCatalogSnapshot(b.agent);
    // Compares pointers: adopting shares the runtime's catalogue object and makes no copy.
    EXPECT_EQ(adopted, second);
    // This and second are the same object, but each snapshot call took its own reference, so both
    // are released.
    tarnToolCatalogRelease(adopted);
    tarnToolCatalogRelease(second);
    tarnToolCatalogRelease(initial);
}

TEST(Catalog, SerialGroupRule)
{
    Bench b;
    tarn_tool_definition serial = plain("serial");
    // A tool that is not parallel-safe and names no group is grouped under its source, here src.
    serial.sSource = "src";
    tarn_tool_definition parallel = plain("parallel");
    parallel.bParallelSafe = true;
    tarn_tool_definition grouped = plain("grouped");
    grouped.bParallelSafe = true;
    // A named group is kept even for a parallel-safe tool; without one, such a tool has no group
    // at all.
    grouped.sSerialGroup = "g";
    tarn_error e;
    for (auto *d : {&serial, &parallel, &grouped})
        ASSERT_TRUE(tarnAgentRegisterTool(b.agent, d, &e)) << e.sMessage;
    tarn_tool_info info;
    ASSERT_TRUE(tarnAgentToolAt(b.agent, 0, &info));
    EXPECT_STREQ(info.sSerialGroup, "src");
    ASSERT_TRUE(tarnAgentToolAt(b.agent, 1, &info));
    EXPECT_EQ(info.sSerialGroup, nullptr);
    ASSERT_TRUE(tarnAgentToolAt(b.agent, 2, &info));
    EXPECT_STREQ(info.sSerialGroup, "g");

    // Configured later: an empty group follows the same rule.
    tarn_tool_concurrency_config c;
    tarnToolConcurrencyConfigInit(&c);
    EXPECT_EQ(c.uSize, 32u);
    c.sToolName = "parallel";
    c.bParallelSafe = false;
    // Empty counts as not given. The tool is no longer parallel-safe, so it falls back to its
    // source, which is application because it was registered without one.
    c.sSerialGroup = "";
    ASSERT_TRUE(tarnAgentConfigureToolConcurrency(b.agent, &c, &e)) << e.sMessage;
    ASSERT_TRUE(tarnAgentToolAt(b.agent, 1, &info));
    EXPECT_FALSE(info.bParallelSafe);
    EXPECT_STREQ(info.sSerialGroup, "application");

    c.sToolName = "nosuch";
    EXPECT_FALSE(tarnAgentConfigureToolConcurrency(b.agent, &c, &e));
    EXPECT_STREQ(e.sMessage, "tool concurrency configuration names an unknown tool");
    // The name is still unknown here, yet the message changes, so the version is checked before
    // the tool is looked up.
    c.uAbiVersion = 9;
    EXPECT_FALSE(tarnAgentConfigureToolConcurrency(b.agent, &c, &e));
    EXPECT_STREQ(e.sMessage, "invalid tool concurrency configuration");

    // An alias reaches its tool.
    tarn_tool_definition status = plain("status");
    ASSERT_TRUE(tarnAgentRegisterTool(b.agent, &status, &e));
    // Starts afresh, since the version 9 set above would have this call refused as well.
    tarnToolConcurrencyConfigInit(&c);
    c.sToolName = "task_status";
    c.bParallelSafe = true;
    EXPECT_TRUE(tarnAgentConfigureToolConcurrency(b.agent, &c, &e)) << e.sMessage;
}

TEST(Catalog, ReplaceBySource)
{
    Bench b;
    tarn_error e;
    tarn_tool_definition other = plain("other");
    // A tool from another source, which has to survive each replacement of source a below.
    other.sSource = "b";
    ASSERT_TRUE(tarnAgentRegisterTool(b.agent, &other, &e));
    // These name no source and take the one passed to the call; that is how the later removal by
    // source a finds its tools.
    tarn_tool_definition first[] = {plain("x"), plain("y")};
    // A start value the call has to overwrite, so that a result of 0 is really its answer.
    size_t removed = 99;
    ASSERT_TRUE(tarnAgentReplaceToolsBySource(b.agent, "a", first, 2, &removed, &e)) << e.sMessage;
    EXPECT_EQ(removed, 0u);
    tarn_tool_definition second[] = {plain("z"), plain("x")};
    ASSERT_TRUE(tarnAgentReplaceToolsBySource(b.agent, "a", second, 2, &removed, &e));
    EXPECT_EQ(removed, 2u);
    // Both old tools go first, so x may be used again. The new ones follow other in the order they
    // were passed: z, then x.
    EXPECT_EQ(names(b.agent), "other,z,x");

    uint64_t generation = tarnAgentToolRegistryGeneration(b.agent);
    struct Case {
        const char *source;
        tarn_tool_definition defs[2];
        // Tells how many of the two definitions are passed; with 1 the second is only filler.
        size_t count;
        const char *message;
    };
    tarn_tool_definition wrongSource = plain("w");
    wrongSource.sSource = "c";
    const Case cases[] = {
        {"a", {plain("other"), plain("q")}, 2, "replacement tool name collides with another source"},
        {"a", {plain("q"), plain("q")}, 2, "replacement contains duplicate tool names"},
        {"a", {wrongSource, plain("q")}, 1, "replacement tool definition or source is invalid"},
        {"", {plain("q"), plain("r")}, 1, "catalog, source, and replacement definitions are required"},
    };
    for (const Case &c : cases) {
        // Set again for each case, because a refused replacement must also report 0 removed.
        removed = 99;
        EXPECT_FALSE(tarnAgentReplaceToolsBySource(b.agent, c.source, c.defs, c.count, &removed, &e));
        EXPECT_STREQ(e.sMessage, c.message);
        EXPECT_EQ(removed, 0u);
    }
    EXPECT_EQ(tarnAgentToolRegistryGeneration(b.agent), generation);
    EXPECT_EQ(names(b.agent), "other,z,x");

    ASSERT_TRUE(tarnAgentUnregisterToolsBySource(b.agent, "a", &removed, &e));
    // Counts z and x, the tools of the latest replacement.
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(names(b.agent), "other");
    EXPECT_FALSE(tarnAgentUnregisterTool(b.agent, "x", &e));
    EXPECT_STREQ(e.sMessage, "tool name is not registered");
    EXPECT_TRUE(tarnAgentUnregisterTool(b.agent, "other", &e));
    EXPECT_EQ(tarnAgentToolCount(b.agent), 0u);
}

TEST(Catalog, LimitAtNAndNPlusOne)
{
    Settings s;
    s.catalogLimit = 2;
    Bench b(s);
    tarn_error e;
    tarn_tool_definition a = plain("a"), c = plain("c"), d = plain("d");
    ASSERT_TRUE(tarnAgentRegisterTool(b.agent, &a, &e));
    ASSERT_TRUE(tarnAgentRegisterTool(b.agent, &c, &e));
    uint64_t at = tarnAgentToolRegistryGeneration(b.agent);
    EXPECT_FALSE(tarnAgentRegisterTool(b.agent, &d, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_LIMIT);
    EXPECT_STREQ(e.sMessage, "agent tool catalog limit was exceeded");
    EXPECT_EQ(tarnAgentToolRegistryGeneration(b.agent), at);
    // Both earlier registrations have to succeed for the third to meet the limit. The runtime
    // counts its own tools, so it starts from none although the agent is full. The message below
    // comes from the last call made.
    EXPECT_FALSE(tarnRuntimeRegisterTool(b.runtime, &a, &e) && tarnRuntimeRegisterTool(b.runtime, &c, &e) &&
                 tarnRuntimeRegisterTool(b.runtime, &d, &e));
    EXPECT_STREQ(e.sMessage, "runtime tool catalog limit was exceeded");
    tarn_tool_definition three[] = {a, c, d};
    // Tools a and c are also registered under another source, yet the limit is what gets reported,
    // so it is checked before name collisions.
    EXPECT_FALSE(tarnAgentReplaceToolsBySource(b.agent, "s", three, 3, nullptr, &e));
    EXPECT_STREQ(e.sMessage, "agent tool replacement exceeds the catalog limit");

    // The consumed numbers were never published: the next one skips them.
    ASSERT_TRUE(tarnAgentUnregisterTool(b.agent, "a", &e));
    // Here at is 3, as a took 2 and c took 3. The runtime's two accepted tools drew from the same
    // counter in the meantime, so the agent's next number lies beyond 4.
    EXPECT_GT(tarnAgentToolRegistryGeneration(b.agent), at + 1);
}

TEST(Catalog, OwnersArePinnedOncePerGeneration)
{
    Bench b;
    int counts[2] = {0, 0};
    tarn_tool_definition owned = plain("owned");
    owned.pUserData = counts;
    owned.OnOwnerRetain = retainOk;
    owned.OnOwnerRelease = releaseCount;
    tarn_error e;
    ASSERT_TRUE(tarnAgentRegisterTool(b.agent, &owned, &e));
    EXPECT_EQ(counts[0], 1);
    // Keeps the generation that holds only the owned tool alive after the agent has moved on.
    tarn_tool_catalog *held = tarnAgentToolCatalogSnapshot(b.agent);
    tarn_tool_definition other = plain("other");
    ASSERT_TRUE(tarnAgentRegisterTool(b.agent, &other, &e));
    // The new generation contains the owned tool as well and pins it a second time, although only
    // the unrelated tool was added.
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 0); // the snapshot keeps the first generation
    // Drops the last reference to the first generation, which gives back its single pin.
    tarnToolCatalogRelease(held);
    EXPECT_EQ(counts[1], 1);

    // A refused owner fails the whole build; entries copied before it are
    // released once.
    tarn_tool_definition refused = plain("refused");
    refused.pUserData = counts;
    refused.OnOwnerRetain = retainRefused;
    refused.OnOwnerRelease = releaseCount;
    EXPECT_FALSE(tarnAgentRegisterTool(b.agent, &refused, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
    EXPECT_STREQ(e.sMessage, "tool callback owner is no longer retainable");
    // The failed build had pinned the owned tool a third time before it reached the refused one.
    EXPECT_EQ(counts[0], 3);
    // That pin is given back, making two releases. The refused owner adds none; otherwise this
    // would be 3.
    EXPECT_EQ(counts[1], 2);
    EXPECT_EQ(names(b.agent), "owned,other");
    // The next generation no longer holds the owned tool, and the one that did goes away with its
    // pin, leaving 3 retains and 3 releases.
    ASSERT_TRUE(tarnAgentUnregisterTool(b.agent, "owned", &e));
    EXPECT_EQ(counts[0], counts[1]);
}

TEST(Catalog, RecoveryConfiguration)
{
    Bench b;
    tarn_error e;
    tarn_tool_definition fetch = plain("fetch", TARN_TOOL_EFFECT_READ | TARN_TOOL_EFFECT_NETWORK);
    tarn_tool_definition run = plain("run", TARN_TOOL_EFFECT_READ | TARN_TOOL_EFFECT_PROCESS);
    ASSERT_TRUE(tarnRuntimeRegisterTool(b.runtime, &fetch, &e));
    ASSERT_TRUE(tarnRuntimeRegisterTool(b.runtime, &run, &e));
    // Done before recovery is configured, so the agent stays on the generation without the flag.
    ASSERT_TRUE(tarnAgentAdoptRuntimeToolCatalog(b.agent, &e));
    EXPECT_TRUE(tarnRuntimeConfigureToolRecovery(b.runtime, "fetch", true, &e)) << e.sMessage;
    // Reading alone does not qualify: run also has the PROCESS effect, while fetch with NETWORK is
    // accepted.
    EXPECT_FALSE(tarnRuntimeConfigureToolRecovery(b.runtime, "run", true, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_POLICY);
    EXPECT_STREQ(e.sMessage, "recovery requires a known read-operation descriptor");
    // Switching recovery off is accepted for the very tool that may not switch it on.
    EXPECT_TRUE(tarnRuntimeConfigureToolRecovery(b.runtime, "run", false, &e));
    // An unknown name fails even when recovery is being switched off.
    EXPECT_FALSE(tarnRuntimeConfigureToolRecovery(b.runtime, "nosuch", false, &e));
    EXPECT_FALSE(tarnRuntimeConfigureToolRecovery(b.runtime, "", true, &e));
    EXPECT_STREQ(e.sMessage, "invalid tool recovery configuration");
    // The agent sees the flag only through a catalogue that carries it.
    EXPECT_NE(tarnAgentToolRegistryGeneration(b.agent),
              [&] {
                  tarn_tool_catalog *c = tarnRuntimeToolCatalogSnapshot(b.runtime);
                  uint64_t g = tarnToolCatalogGeneration(c);
                  tarnToolCatalogRelease(c);
                  return g;
              }());
}

TEST(Catalog, MutationsWaitForAnIdleAgent)
{
    Bench b;
    tarn_error e;
    ASSERT_TRUE(tarnAgentRunBegin(b.agent, &e));
    tarn_tool_definition d = plain("a");
    EXPECT_FALSE(tarnAgentRegisterTool(b.agent, &d, &e));
    EXPECT_STREQ(e.sMessage, "tool catalog cannot change while the agent is running or closing");
    EXPECT_FALSE(tarnAgentAdoptRuntimeToolCatalog(b.agent, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
    tarn_tool_concurrency_config c;
    tarnToolConcurrencyConfigInit(&c);
    // No tool a exists yet, but the refusal names the running agent, so that state is checked
    // before the name.
    c.sToolName = "a";
    EXPECT_FALSE(tarnAgentConfigureToolConcurrency(b.agent, &c, &e));
    EXPECT_STREQ(e.sMessage, "tool concurrency cannot change while the agent is running or closing");
    tarnAgentRunEnd(b.agent);
    // The same definition is accepted as soon as the run has ended.
    EXPECT_TRUE(tarnAgentRegisterTool(b.agent, &d, &e));
    EXPECT_FALSE(tarnAgentRegisterTool(nullptr, &d, &e));
    EXPECT_STREQ(e.sMessage, "agent is null or unavailable");
    EXPECT_FALSE(tarnRuntimeRegisterTool(nullptr, &d, &e));
    EXPECT_STREQ(e.sMessage, "runtime is null or unavailable");
}

TEST(Catalog, EveryAllocationFailureLeavesTheCatalogAsItWas)
{
    Bench b;
    tarn_error e;
    tarn_tool_definition a = plain("a");
    a.sSerialGroup = "g";
    ASSERT_TRUE(tarnAgentRegisterTool(b.agent, &a, &e));
    int n = 0;
    failEachAllocation([&] {
        // A new name for each round, so that a clash with an earlier tool cannot pass for a failed
        // allocation. The string outlives the registration, which d needs because it only points
        // to it.
        std::string name = "t" + std::to_string(n++);
        tarn_tool_definition d = plain(name.c_str());
        bool ok = tarnAgentRegisterTool(b.agent, &d, &e);
        if (!ok) {
            // Only tool a may be left after a failure. After a success there are two, so the count
            // is not checked then.
            EXPECT_EQ(tarnAgentToolCount(b.agent), 1u);
        }
        return ok;
    });
}

TEST(Catalog, BuiltinToolsInTheirFixedOrder)
{
    Bench b;
    tarn_error e;
    ASSERT_TRUE(tarnAgentRegisterBuiltinTools(b.agent, &e)) << e.sMessage;
    EXPECT_EQ(names(b.agent), "read,ls,glob,grep,write,edit,spawn,status,wait,stdin,stop,exec");
    tarn_tool_info info;
    for (size_t i = 0; tarnAgentToolAt(b.agent, i, &info); i++) {
        // Adds the tool's name to the failure message of any check in the loop.
        SCOPED_TRACE(info.sName);
        EXPECT_TRUE(info.bStrict);
        EXPECT_TRUE(info.bParallelSafe);
        EXPECT_TRUE(info.bDescribesPermissions);
        EXPECT_EQ(info.sSerialGroup, nullptr);
        // Positions 1 to 3 are ls, glob and grep. The read tool at 0 belongs to the other source
        // although it only reads.
        bool explore = i >= 1 && i <= 3;
        EXPECT_STREQ(info.sSource, explore ? "builtin-explore" : "builtin");
        // The first four tools read, as do status at 7 and wait at 8. Of the rest, write and edit
        // at 4 and 5 change the workspace, which leaves spawn, stdin, stop and exec with the
        // process effect.
        bool reads = i < 4 || !strcmp(info.sName, "status") || !strcmp(info.sName, "wait");
        EXPECT_EQ(info.uEffects, reads   ? TARN_TOOL_EFFECT_READ
                                 : i < 6 ? TARN_TOOL_EFFECT_WORKSPACE_WRITE
                                         : TARN_TOOL_EFFECT_PROCESS);
    }

    uint64_t generation = tarnAgentToolRegistryGeneration(b.agent);
    // The group goes in as a whole or not at all: the clash leaves number and names unchanged.
    EXPECT_FALSE(tarnAgentRegisterBuiltinTools(b.agent, &e));
    EXPECT_STREQ(e.sMessage, "tool name is already registered");
    EXPECT_EQ(tarnAgentToolRegistryGeneration(b.agent), generation);
    EXPECT_EQ(names(b.agent), "read,ls,glob,grep,write,edit,spawn,status,wait,stdin,stop,exec");

    EXPECT_FALSE(tarnAgentRegisterBuiltinReadOnlyTools(nullptr, &e));
    EXPECT_STREQ(e.sMessage, "agent is null");
}

TEST(Catalog, BuiltinReadOnlyToolsReplaceTheirExplorationSource)
{
    Bench b;
    tarn_error e;
    ASSERT_TRUE(tarnAgentRegisterBuiltinReadOnlyTools(b.agent, &e)) << e.sMessage;
    EXPECT_EQ(names(b.agent), "read,ls,glob,grep");
    // The read tool is not part of the source that gets replaced, so it is taken out by hand while
    // ls, glob and grep stay.
    ASSERT_TRUE(tarnAgentUnregisterTool(b.agent, "read", &e));
    ASSERT_TRUE(tarnAgentRegisterBuiltinReadOnlyTools(b.agent, &e)) << e.sMessage;
    // The three remaining tools cause no name clash because they are replaced, and they end up
    // behind the newly added read, which restores the order.
    EXPECT_EQ(names(b.agent), "read,ls,glob,grep");
}

}  // namespace
