// The pattern builder and its edits: generational ids and slot reuse,
// registration order in compiled matchers, the cached snapshot and Dirty,
// slot growth, the pattern, batch, sequence, version and generation limits,
// the pending-edit rules, commits that neither fail nor allocate, and
// failures (parse, allocation) that leave the builder as it was.
#include <tuz/memory_debug.h>
#include <tuz/pattern.h>

#include "pattern/pattern_internal.h"
#include "pattern_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pattern_test;

namespace {

// Deleter for unique_ptr, so a builder is freed even when an ASSERT returns from the test early;
// reset() frees it sooner where a test needs that.
struct BuilderFree {
    void operator()(xpatternbuilder *b) const { tuzPatternBuilderFree(b); }
};
using Builder = std::unique_ptr<xpatternbuilder, BuilderFree>;

// Edits are declared after their builder and so are normally destroyed before it. The opposite
// order is set up on purpose with b.reset() in PendingEditRules.
struct EditFree {
    void operator()(xpatternedit *e) const { tuzPatternEditFree(e); }
};
using Edit = std::unique_ptr<xpatternedit, EditFree>;

// Builds an entry whose view points into the caller's string, with strlen giving the length
// without the terminator. The string must outlive the spec, which holds here because the tests
// pass literals. The last field, Flags, is zero because a nonzero value is rejected as an argument
// error.
xpatternspec spec(const char *pattern, int32_t priority = 0, ptr value = nullptr)
{
    return xpatternspec{xstrview{pattern, strlen(pattern)}, value, priority, 0};
}

// Adds one pattern and passes the result through unchecked. A refusal comes back as
// XPATTERN_ID_INVALID with the error still set, so the caller can go on to check that error.
xpatternid add(xpatternbuilder *b, const char *pattern, int32_t priority = 0)
{
    xpatternspec s = spec(pattern, priority);
    return tuzPatternBuilderAdd(b, &s);
}

// Compiles the builder and lists the pattern texts by index, which makes registration order
// comparable in one line. It has a side effect: a successful compile refreshes the cached snapshot
// and ends Dirty.
std::vector<std::string> sources(xpatternbuilder *b)
{
    Matcher m(tuzPatternBuilderCompile(b));
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The loop
    // therefore tests m as well, and a failed compile yields an empty list.
    EXPECT_NE(m, nullptr) << tuzErrorMessage(tuzGetError());
    std::vector<std::string> out;
    for (size_t i = 0; m && i < tuzPatternCount(m.get()); i++)
        out.push_back(strOf(tuzPatternSource(m.get(), i)));
    return out;
}

}  // namespace

// An id packs the slot's generation in the high 32 bits and the slot index plus one in the low 32.
// Reusing a slot raises the generation, so an old id stops matching even though its slot is
// occupied again.
TEST(PatternBuilder, IdsAreGenerational)
{
    Builder b(tuzPatternBuilderCreate());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(tuzPatternBuilderVersion(b.get()), 1u);
    // A new builder counts as changed because nothing has been compiled from it yet.
    EXPECT_TRUE(tuzPatternBuilderDirty(b.get()));
    xpatternid first = add(b.get(), "/a");
    EXPECT_EQ(first, (uint64_t(1) << 32) | 1);
    EXPECT_TRUE(tuzPatternBuilderContains(b.get(), first));
    EXPECT_TRUE(tuzPatternBuilderRemove(b.get(), first));
    xpatternid second = add(b.get(), "/b");
    EXPECT_EQ(second, (uint64_t(2) << 32) | 1);  // the same slot, generation 2
    EXPECT_FALSE(tuzPatternBuilderContains(b.get(), first));
    xpatternspec s = spec("/c");
    // On a stale id the direct Set and Remove just return false and leave no error, unlike their
    // Prepare forms, which report a state error.
    EXPECT_FALSE(tuzPatternBuilderSet(b.get(), first, &s));
    EXPECT_FALSE(tuzPatternBuilderRemove(b.get(), first));
    EXPECT_EQ(tuzGetError(), nullptr);
    // In turn: the invalid id, a current generation with slot number 0, slot 1 with generation 0,
    // a slot number not yet handed out, and all bits set. Each must be rejected without reading
    // outside the slot array.
    for (xpatternid id : {XPATTERN_ID_INVALID, uint64_t(2) << 32, uint64_t(1), (uint64_t(2) << 32) | 7, ~uint64_t(0)})
        EXPECT_FALSE(tuzPatternBuilderContains(b.get(), id));
    EXPECT_EQ(tuzPatternBuilderCount(b.get()), 1u);
    // The version starts at 1 and the add, the remove and the second add raise it to 4. The
    // refused Set and Remove calls do not count.
    EXPECT_EQ(tuzPatternBuilderVersion(b.get()), 4u);

    // Ids are meaningful only in their builder.
    Builder other(tuzPatternBuilderCreate());
    // The same number comes out because this is also slot 1 in generation 1. The id second has
    // generation 2, so this builder does not know it.
    EXPECT_EQ(add(other.get(), "/x"), first);
    EXPECT_FALSE(tuzPatternBuilderContains(other.get(), second));

    // The free list gives back the most recently freed slot first.
    xpatternid c = add(b.get(), "/c"), d = add(b.get(), "/d");
    EXPECT_TRUE(tuzPatternBuilderRemove(b.get(), c));
    EXPECT_TRUE(tuzPatternBuilderRemove(b.get(), d));
    EXPECT_EQ(uint32_t(add(b.get(), "/e")), uint32_t(d));
    EXPECT_EQ(uint32_t(add(b.get(), "/f")), uint32_t(c));
}

// Pattern indices in a matcher follow registration order and shift when an earlier pattern goes,
// whereas ids stay with their pattern across Set, Remove and recompiles.
TEST(PatternBuilder, RegistrationOrderAndSnapshots)
{
    Builder b(tuzPatternBuilderCreate());
    int values[3];
    // Distinct addresses serve as values, so a lookup can be tied to the entry it came from; the
    // ints themselves are not read.
    xpatternspec specs[] = {spec("/one", 0, &values[0]), spec("/two", 0, &values[1]), spec("/three", 0, &values[2])};
    xpatternid ids[3];
    ASSERT_TRUE(tuzPatternBuilderAddMany(b.get(), specs, 3, ids));
    EXPECT_EQ(sources(b.get()), (std::vector<std::string>{"/one", "/two", "/three"}));

    // Set keeps the place; Remove of the first shifts the others down.
    xpatternspec s = spec("/TWO", 0, &values[0]);
    // Set replaces the text and the value but keeps the id and the index, here 1.
    ASSERT_TRUE(tuzPatternBuilderSet(b.get(), ids[1], &s));
    Matcher m(tuzPatternBuilderCompile(b.get()));
    EXPECT_EQ(strOf(tuzPatternSource(m.get(), 1)), "/TWO");
    EXPECT_EQ(tuzPatternId(m.get(), 1), ids[1]);
    EXPECT_EQ(tuzPatternValue(m.get(), 1), &values[0]);
    ASSERT_TRUE(tuzPatternBuilderRemove(b.get(), ids[0]));
    EXPECT_EQ(sources(b.get()), (std::vector<std::string>{"/TWO", "/three"}));
    xpatternmatch match;
    // sources() has just compiled this same state, so this call can be served from the cache. The
    // match then shows "/three" at index 1 instead of 2, still with its own id and value.
    Matcher now(tuzPatternBuilderCompile(b.get()));
    ASSERT_EQ(tuzPatternLookup(now.get(), TUZ_STR_LITERAL("/three"), &match), XPATTERN_MATCH);
    EXPECT_EQ(match.PatternIndex, 1u);
    EXPECT_EQ(match.Id, ids[2]);
    EXPECT_EQ(match.Value, &values[2]);
    // An older snapshot is unaffected.
    EXPECT_EQ(tuzPatternCount(m.get()), 3u);

    // Unchanged: the same matcher; changed: Dirty until the next compile.
    EXPECT_FALSE(tuzPatternBuilderDirty(b.get()));
    Matcher again(tuzPatternBuilderCompile(b.get()));
    // Comparing the pointers shows that the cached matcher was returned, not an equal one built
    // anew.
    EXPECT_EQ(again.get(), now.get());
    add(b.get(), "/x/{a}");
    EXPECT_TRUE(tuzPatternBuilderDirty(b.get()));

    // A failed compile keeps Dirty and the previous snapshot.
    uint64_t version = tuzPatternBuilderVersion(b.get());
    // The add succeeds because conflicts between patterns are found at compile time. "/x/{a}" and
    // "/x/{b}" differ just in the capture name and share priority 0, and the error names index 3:
    // "/TWO", "/three", "/x/{a}", "/x/{b}".
    add(b.get(), "/x/{b}");
    Matcher failed(tuzPatternBuilderCompile(b.get()));
    EXPECT_EQ(failed, nullptr);
    expectPatternError({XERR_EXISTS, XPATTERN_ERROR_CONFLICT, "indistinguishable patterns have the same priority",
                        "builder_compile", 3});
    EXPECT_TRUE(tuzPatternBuilderDirty(b.get()));
    // The one step is the add of "/x/{b}"; the failed compile does not touch the version.
    EXPECT_EQ(tuzPatternBuilderVersion(b.get()), version + 1);
    EXPECT_EQ(tuzPatternLookup(now.get(), TUZ_STR_LITERAL("/TWO"), &match), XPATTERN_MATCH);
    // Reads the internal field, since the public compile call would fail again and could not show
    // the retained snapshot.
    EXPECT_EQ(b->Snapshot, now.get());
}

TEST(PatternBuilder, ClearAndReserve)
{
    xpatternconfig c = defaults();
    c.MaxPatterns = 20;
    Builder b(tuzPatternBuilderCreateConfig(&c));
    // Clearing an empty builder succeeds but is no change, so the version stays at 1.
    EXPECT_TRUE(tuzPatternBuilderClear(b.get()));
    EXPECT_EQ(tuzPatternBuilderVersion(b.get()), 1u);
    xpatternid x = add(b.get(), "/x"), y = add(b.get(), "/y");
    EXPECT_TRUE(tuzPatternBuilderRemove(b.get(), y));
    EXPECT_TRUE(tuzPatternBuilderClear(b.get()));
    // Starting from 1, two adds, one remove and one clear give 5. The clear counts once, however
    // many patterns it drops.
    EXPECT_EQ(tuzPatternBuilderVersion(b.get()), 5u);
    EXPECT_EQ(tuzPatternBuilderCount(b.get()), 0u);
    EXPECT_FALSE(tuzPatternBuilderContains(b.get(), x));
    // The free list restarts in ascending slot order.
    EXPECT_EQ(uint32_t(add(b.get(), "/z")), 1u);
    EXPECT_EQ(uint32_t(add(b.get(), "/w")), 2u);
    // The first growth goes straight to 8 slots, though just two are in use.
    EXPECT_EQ(b->Capacity, 8u);

    // The request is a total, not an addition to the patterns present, and capacity does not
    // shrink. Growth doubles and is capped by MaxPatterns: 3 keeps 8, 9 gives 16, and 17 would
    // give 32 but stops at 20.
    struct Step {
        size_t request;
        uint32_t capacity;
    } steps[] = {{3, 8}, {9, 16}, {16, 16}, {17, 20}, {20, 20}};
    for (const Step &s : steps) {
        EXPECT_TRUE(tuzPatternBuilderReserve(b.get(), s.request));
        EXPECT_EQ(b->Capacity, s.capacity) << s.request;
    }
    EXPECT_FALSE(tuzPatternBuilderReserve(b.get(), 21));
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "builder capacity exceeds its pattern limit", "builder_reserve"});
    EXPECT_EQ(tuzPatternBuilderVersion(b.get()), 7u);  // reserving changes no pattern

    c.MaxPatterns = 5;
    Builder small(tuzPatternBuilderCreateConfig(&c));
    // The limit also caps the first growth, so the usual 8 becomes 5.
    EXPECT_TRUE(tuzPatternBuilderReserve(small.get(), 1));
    EXPECT_EQ(small->Capacity, 5u);
}

// A batch is accepted or refused as a whole against the room left. With a limit of 3 and two
// patterns present, a further batch of two would make 4 and is refused, while the single "/c"
// still fits.
TEST(PatternBuilder, PatternAndBatchLimits)
{
    xpatternconfig c = defaults();
    c.MaxPatterns = 3;
    Builder b(tuzPatternBuilderCreateConfig(&c));
    xpatternspec two[] = {spec("/a"), spec("/b")};
    ASSERT_TRUE(tuzPatternBuilderAddMany(b.get(), two, 2, nullptr));
    EXPECT_FALSE(tuzPatternBuilderAddMany(b.get(), two, 2, nullptr));
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "builder batch exceeds its pattern limit", "builder_add_many"});
    EXPECT_EQ(tuzPatternBuilderPrepareAdd(b.get(), two, 2), nullptr);
    expectPatternError(
        {XERR_RANGE, XPATTERN_ERROR_LIMIT, "builder batch exceeds its pattern limit", "builder_prepare_add"});
    EXPECT_NE(add(b.get(), "/c"), XPATTERN_ID_INVALID);
    EXPECT_EQ(add(b.get(), "/d"), XPATTERN_ID_INVALID);
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "builder cannot accept another pattern", "builder_add"});
    // An empty batch needs no room, so it succeeds even on a full builder.
    EXPECT_TRUE(tuzPatternBuilderAddMany(b.get(), two, 0, nullptr));
    EXPECT_EQ(tuzPatternBuilderCount(b.get()), 3u);

    // The sequence counter at its end refuses like a full builder.
    Builder s(tuzPatternBuilderCreate());
    // Sets the counter directly, because it cannot be reached by adding. One add moves it to
    // UINT64_MAX, and from there any add that needs a sequence number is refused with the same
    // limit errors as above.
    s->NextSequence = UINT64_MAX - 1;
    EXPECT_NE(add(s.get(), "/a"), XPATTERN_ID_INVALID);
    EXPECT_EQ(add(s.get(), "/b"), XPATTERN_ID_INVALID);
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "builder cannot accept another pattern", "builder_add"});
    EXPECT_FALSE(tuzPatternBuilderAddMany(s.get(), two, 1, nullptr));
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "builder batch exceeds its pattern limit", "builder_add_many"});
    EXPECT_TRUE(tuzPatternBuilderAddMany(s.get(), two, 0, nullptr));
}

// Counters that tell states or ids apart must not wrap, because an old version or id would then
// look current. At the end of their range the builder refuses the change instead.
TEST(PatternBuilder, VersionAndGenerationExhaustion)
{
    Builder b(tuzPatternBuilderCreate());
    xpatternid id = add(b.get(), "/a");
    b->Version = UINT64_MAX;
    xpatternspec s = spec("/b");
    EXPECT_EQ(tuzPatternBuilderAdd(b.get(), &s), XPATTERN_ID_INVALID);
    expectState();
    EXPECT_FALSE(tuzPatternBuilderRemove(b.get(), id));
    expectState();
    // Reserve is refused too, although it would not raise the version.
    EXPECT_FALSE(tuzPatternBuilderReserve(b.get(), 1));
    expectState();
    EXPECT_EQ(tuzPatternBuilderPrepareClear(b.get()), nullptr);
    expectState();
    // Compiling changes no pattern and needs no new version, so it still works here.
    Matcher m(tuzPatternBuilderCompile(b.get()));
    EXPECT_NE(m, nullptr);
    // Brings the version back into range so that the refusals below can come from the generation
    // alone.
    b->Version = 2;

    // A slot whose generation is exhausted cannot be freed.
    uint32_t slot = uint32_t(id) - 1;
    // Moves the slot to its last but one generation and rebuilds the id to match, since the id
    // from add() would now be stale. The remove raises the generation to UINT32_MAX, and "/c"
    // reuses the slot with that value.
    b->Slots[slot].Generation = UINT32_MAX - 1;
    id = (uint64_t(UINT32_MAX - 1) << 32) | (slot + 1);
    EXPECT_TRUE(tuzPatternBuilderRemove(b.get(), id));
    xpatternid last = add(b.get(), "/c");
    EXPECT_EQ(last >> 32, UINT32_MAX);
    EXPECT_FALSE(tuzPatternBuilderRemove(b.get(), last));
    expectState();
    EXPECT_EQ(tuzPatternBuilderPrepareRemove(b.get(), last), nullptr);
    expectState();
    // Clear would have to free the exhausted slot as well, so it is refused as a whole.
    EXPECT_FALSE(tuzPatternBuilderClear(b.get()));
    expectState();
    EXPECT_EQ(tuzPatternBuilderPrepareClear(b.get()), nullptr);
    expectState();
    // It stays usable otherwise.
    EXPECT_TRUE(tuzPatternBuilderSet(b.get(), last, &s));
    EXPECT_EQ(sources(b.get()), std::vector<std::string>{"/b"});
}

// At most one edit can be pending on a builder. Preparing it blocks further changes and further
// prepares until the edit is committed or freed, or the builder itself is freed.
TEST(PatternBuilder, PendingEditRules)
{
    Builder b(tuzPatternBuilderCreate());
    xpatternid a = add(b.get(), "/a");
    xpatternspec s = spec("/s");
    Edit edit(tuzPatternBuilderPrepareRemove(b.get(), a));
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(tuzPatternEditReady(edit.get()));
    EXPECT_EQ(tuzPatternEditCount(edit.get()), 1u);
    // For a remove, the edit reports the id that it will drop.
    EXPECT_EQ(tuzPatternEditId(edit.get(), 0), a);

    // Every structural change waits; compiling and queries do not.
    EXPECT_EQ(tuzPatternBuilderAdd(b.get(), &s), XPATTERN_ID_INVALID);
    expectState();
    EXPECT_FALSE(tuzPatternBuilderAddMany(b.get(), &s, 1, nullptr));
    expectState();
    EXPECT_FALSE(tuzPatternBuilderSet(b.get(), a, &s));
    expectState();
    EXPECT_FALSE(tuzPatternBuilderRemove(b.get(), a));
    expectState();
    EXPECT_FALSE(tuzPatternBuilderClear(b.get()));
    expectState();
    EXPECT_FALSE(tuzPatternBuilderReserve(b.get(), 4));
    expectState();
    EXPECT_EQ(tuzPatternBuilderPrepareAdd(b.get(), &s, 1), nullptr);
    expectState();
    EXPECT_EQ(tuzPatternBuilderPrepareSet(b.get(), a, &s), nullptr);
    expectState();
    EXPECT_EQ(tuzPatternBuilderPrepareRemove(b.get(), a), nullptr);
    expectState();
    EXPECT_EQ(tuzPatternBuilderPrepareClear(b.get()), nullptr);
    expectState();
    // The prepared remove has no visible effect before the commit: "/a" still compiles, is
    // contained and is counted.
    EXPECT_EQ(sources(b.get()), std::vector<std::string>{"/a"});
    EXPECT_TRUE(tuzPatternBuilderContains(b.get(), a));
    EXPECT_EQ(tuzPatternBuilderCount(b.get()), 1u);

    // The commit neither fails nor allocates.
    uint64_t version = tuzPatternBuilderVersion(b.get());
    // A budget of 0 makes the very first allocation fail.
    tuzMemDebugFailAfter(0);
    bool committed = tuzPatternEditCommit(edit.get());
    // Read while the failure is still armed: an untriggered flag shows that the commit did not ask
    // for memory at all, not merely that it survived a failed request.
    EXPECT_FALSE(tuzMemDebugFailTriggered());
    tuzMemDebugFailClear();
    EXPECT_TRUE(committed);
    EXPECT_EQ(tuzPatternBuilderVersion(b.get()), version + 1);
    EXPECT_FALSE(tuzPatternBuilderContains(b.get(), a));
    EXPECT_FALSE(tuzPatternEditReady(edit.get()));
    EXPECT_EQ(tuzPatternEditId(edit.get(), 0), a);  // kept after the commit
    EXPECT_FALSE(tuzPatternEditCommit(edit.get()));
    expectState();
    // The edit holds one id, so index 1 is the first one out of range.
    EXPECT_EQ(tuzPatternEditId(edit.get(), 1), XPATTERN_ID_INVALID);
    expectOutOfRange();

    // Prepares on an invalid id are state errors.
    EXPECT_EQ(tuzPatternBuilderPrepareSet(b.get(), a, &s), nullptr);
    expectState();
    EXPECT_EQ(tuzPatternBuilderPrepareRemove(b.get(), a), nullptr);
    expectState();

    // Freeing an uncommitted edit releases the builder.
    xpatternid c = add(b.get(), "/c");
    Edit set(tuzPatternBuilderPrepareSet(b.get(), c, &s));
    ASSERT_NE(set, nullptr);
    set.reset();
    EXPECT_NE(add(b.get(), "/d"), XPATTERN_ID_INVALID);
    // "/c" is still there and "/s" is not, so the abandoned Set left no trace.
    EXPECT_EQ(sources(b.get()), (std::vector<std::string>{"/c", "/d"}));

    // Freeing the builder detaches its pending edit.
    Edit orphan(tuzPatternBuilderPrepareAdd(b.get(), &s, 1));
    ASSERT_NE(orphan, nullptr);
    b.reset();
    EXPECT_FALSE(tuzPatternEditReady(orphan.get()));
    EXPECT_FALSE(tuzPatternEditCommit(orphan.get()));
    expectState();
    // The detached edit keeps its own data and can still be queried and freed after the builder is
    // gone.
    EXPECT_EQ(tuzPatternEditCount(orphan.get()), 1u);
}

// Ids are fixed at prepare time so that a caller can record them first, but they become valid with
// the commit. A whole batch raises the version by one.
TEST(PatternBuilder, EditsCommitWhatTheyPrepared)
{
    Builder b(tuzPatternBuilderCreate());
    xpatternid keep = add(b.get(), "/keep"), drop1 = add(b.get(), "/drop1"), drop2 = add(b.get(), "/drop2");
    // The drops leave slots 2 and 3 free, with 3 freed last. The three prepared ids therefore take
    // slots 3, 2 and 4.
    ASSERT_TRUE(tuzPatternBuilderRemove(b.get(), drop1));
    ASSERT_TRUE(tuzPatternBuilderRemove(b.get(), drop2));
    xpatternspec three[] = {spec("/n1"), spec("/n2"), spec("/n3")};
    Edit edit(tuzPatternBuilderPrepareAdd(b.get(), three, 3));
    ASSERT_NE(edit, nullptr);
    std::vector<xpatternid> ids;
    for (size_t i = 0; i < 3; i++)
        ids.push_back(tuzPatternEditId(edit.get(), i));
    // Free slots first, most recently freed first, then an unused slot.
    EXPECT_EQ(uint32_t(ids[0]), uint32_t(drop2));
    EXPECT_EQ(uint32_t(ids[1]), uint32_t(drop1));
    EXPECT_EQ(uint32_t(ids[2]), 4u);
    for (xpatternid id : ids)
        EXPECT_FALSE(tuzPatternBuilderContains(b.get(), id));
    uint64_t version = tuzPatternBuilderVersion(b.get());
    tuzMemDebugFailAfter(0);
    EXPECT_TRUE(tuzPatternEditCommit(edit.get()));
    tuzMemDebugFailClear();
    for (xpatternid id : ids)
        EXPECT_TRUE(tuzPatternBuilderContains(b.get(), id));
    EXPECT_EQ(tuzPatternBuilderVersion(b.get()), version + 1);
    // "/n1" sits in slot 3 and "/n2" in slot 2, so this order comes from registration and not from
    // slot numbers.
    EXPECT_EQ(sources(b.get()), (std::vector<std::string>{"/keep", "/n1", "/n2", "/n3"}));
    edit.reset();

    // An empty batch commits without a version change; so does clearing nothing.
    Edit none(tuzPatternBuilderPrepareAdd(b.get(), nullptr, 0));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(tuzPatternEditCount(none.get()), 0u);
    EXPECT_TRUE(tuzPatternEditCommit(none.get()));
    EXPECT_EQ(tuzPatternBuilderVersion(b.get()), version + 1);
    none.reset();

    xpatternspec s = spec("/KEEP");
    Edit set(tuzPatternBuilderPrepareSet(b.get(), keep, &s));
    EXPECT_TRUE(tuzPatternEditCommit(set.get()));
    EXPECT_EQ(sources(b.get()), (std::vector<std::string>{"/KEEP", "/n1", "/n2", "/n3"}));

    Edit clear(tuzPatternBuilderPrepareClear(b.get()));
    ASSERT_NE(clear, nullptr);
    // A clear lists no ids, although four patterns are about to go.
    EXPECT_EQ(tuzPatternEditCount(clear.get()), 0u);
    EXPECT_TRUE(tuzPatternEditCommit(clear.get()));
    EXPECT_EQ(tuzPatternBuilderCount(b.get()), 0u);
    EXPECT_FALSE(tuzPatternBuilderContains(b.get(), keep));
    clear.reset();
    Edit empty(tuzPatternBuilderPrepareClear(b.get()));
    version = tuzPatternBuilderVersion(b.get());
    EXPECT_TRUE(tuzPatternEditCommit(empty.get()));
    EXPECT_EQ(tuzPatternBuilderVersion(b.get()), version);
}

// A failing call must change neither count, version nor Dirty. Batches are checked as a whole, so
// one bad entry keeps the good ones out too.
TEST(PatternBuilder, FailuresLeaveTheBuilderAsItWas)
{
    Builder b(tuzPatternBuilderCreate());
    xpatternid a = add(b.get(), "/a");
    uint64_t version = tuzPatternBuilderVersion(b.get());
    // Compiling here ends Dirty, which the loop below relies on when it expects Dirty to stay
    // false after a failed add.
    Matcher before(tuzPatternBuilderCompile(b.get()));

    xpatternspec three[] = {spec("/x"), spec("/y}"), spec("/z")};
    EXPECT_EQ(tuzPatternBuilderPrepareAdd(b.get(), three, 3), nullptr);
    // The last two numbers are the entry's index in the batch and the byte offset in its text:
    // entry 1, "/y}", has the stray brace at offset 2. The single-entry calls below give kNone for
    // the index.
    expectPatternError({XERR_VALUE, XPATTERN_ERROR_PATTERN, "literal brace must be escaped by doubling it",
                        "builder_prepare_add", 1, 2});
    xpatternspec bad = spec("/{");
    EXPECT_FALSE(tuzPatternBuilderSet(b.get(), a, &bad));
    expectPatternError(
        {XERR_VALUE, XPATTERN_ERROR_PATTERN, "capture is missing its closing brace", "builder_set", kNone, 1});
    EXPECT_EQ(tuzPatternBuilderPrepareSet(b.get(), a, &bad), nullptr);
    expectPatternError(
        {XERR_VALUE, XPATTERN_ERROR_PATTERN, "capture is missing its closing brace", "builder_prepare_set", kNone, 1});
    xpatternspec flagged = spec("/f");
    flagged.Flags = 1;
    EXPECT_EQ(tuzPatternBuilderAdd(b.get(), &flagged), XPATTERN_ID_INVALID);
    expectPatternError({XERR_ARGUMENT, XPATTERN_ERROR_CONFIG, "pattern entry flags must be zero", "builder_add"});

    // Allocation failures at every step of a batch and a single add.
    xpatternspec good[] = {spec("/p/{q}"), spec("/r"), spec("/s/{*t}")};
    xmemdebugsnapshot start;
    tuzMemDebugSnapshot(&start);
    for (int form = 0; form < 2; form++) {
        // Lets n allocations through and fails the next, so successive rounds hit the first,
        // second, third and so on. The loop ends when the call succeeds before the budget runs
        // out.
        for (uint64_t n = 0;; n++) {
            tuzMemDebugFailAfter(n);
            bool ok = form == 0 ? tuzPatternBuilderAddMany(b.get(), good, 3, nullptr)
                                : tuzPatternBuilderAdd(b.get(), &good[0]) != XPATTERN_ID_INVALID;
            bool triggered = tuzMemDebugFailTriggered();
            tuzMemDebugFailClear();
            if (ok) {
                // Success with a triggered failure would mean that a failed allocation had been
                // swallowed.
                ASSERT_FALSE(triggered);
                break;
            }
            // A refusal for some other reason would repeat for all n; ASSERT ends the test instead
            // of looping on.
            ASSERT_TRUE(triggered) << n;
            EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_MEMORY);
            tuzClearError();
            // The count is still 1, so no part of a batch stays behind when a later allocation
            // fails.
            EXPECT_EQ(tuzPatternBuilderCount(b.get()), 1u);
            EXPECT_EQ(tuzPatternBuilderVersion(b.get()), version);
            EXPECT_FALSE(tuzPatternBuilderDirty(b.get()));
        }
        // The successful call left its patterns in place. Clearing, adding "/a" again and
        // compiling restores what the next form expects: one pattern, a known version and no
        // Dirty.
        ASSERT_TRUE(tuzPatternBuilderClear(b.get()));
        a = add(b.get(), "/a");
        version = tuzPatternBuilderVersion(b.get());
        Matcher again(tuzPatternBuilderCompile(b.get()));
    }
    b.reset();
    before.reset();
    xmemdebugsnapshot end;
    tuzMemDebugSnapshot(&end);
    // The start was measured with the builder and its snapshot alive and the end with both freed,
    // so the count may be lower but must not be higher.
    EXPECT_LE(end.LiveCount, start.LiveCount);
}

TEST(PatternBuilder, NullArguments)
{
    Builder b(tuzPatternBuilderCreate());
    xpatternspec s = spec("/a");
    EXPECT_EQ(tuzPatternBuilderAdd(nullptr, &s), XPATTERN_ID_INVALID);
    expectArgument();
    EXPECT_EQ(tuzPatternBuilderAdd(b.get(), nullptr), XPATTERN_ID_INVALID);
    expectArgument();
    EXPECT_FALSE(tuzPatternBuilderAddMany(b.get(), nullptr, 1, nullptr));
    expectArgument();
    // Id 1 is not live in this empty builder, yet the result is an argument error and not a quiet
    // false: the null spec is checked before the id. PrepareSet below behaves the same way.
    EXPECT_FALSE(tuzPatternBuilderSet(b.get(), 1, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzPatternBuilderRemove(nullptr, 1));
    expectArgument();
    EXPECT_FALSE(tuzPatternBuilderClear(nullptr));
    expectArgument();
    EXPECT_FALSE(tuzPatternBuilderReserve(nullptr, 1));
    expectArgument();
    EXPECT_EQ(tuzPatternBuilderCount(nullptr), 0u);
    expectArgument();
    // Zero cannot be mistaken for a real version, since versions start at 1.
    EXPECT_EQ(tuzPatternBuilderVersion(nullptr), 0u);
    expectArgument();
    EXPECT_FALSE(tuzPatternBuilderDirty(nullptr));
    expectArgument();
    EXPECT_FALSE(tuzPatternBuilderContains(nullptr, 1));
    expectArgument();
    EXPECT_EQ(tuzPatternBuilderCompile(nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzPatternBuilderPrepareAdd(nullptr, &s, 1), nullptr);
    expectArgument();
    EXPECT_EQ(tuzPatternBuilderPrepareSet(b.get(), 1, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzPatternBuilderPrepareRemove(nullptr, 1), nullptr);
    expectArgument();
    EXPECT_EQ(tuzPatternBuilderPrepareClear(nullptr), nullptr);
    expectArgument();
    // Asking whether a null edit is ready is a plain false without an error, while its count and
    // id queries report a bad argument.
    EXPECT_FALSE(tuzPatternEditReady(nullptr));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzPatternEditCount(nullptr), 0u);
    expectArgument();
    EXPECT_EQ(tuzPatternEditId(nullptr, 0), XPATTERN_ID_INVALID);
    expectArgument();
    // Committing null, for example the result of a failed prepare, is a state error like
    // committing an edit that is not ready.
    EXPECT_FALSE(tuzPatternEditCommit(nullptr));
    expectState();
    tuzPatternEditFree(nullptr);
    tuzPatternBuilderFree(nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
}
