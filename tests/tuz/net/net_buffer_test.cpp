// Buffer chains, pools and byte blocks: block sizing and the bounded cache,
// reservations, pullup, move, references and file ranges with their release
// procedures, reads and finds, secure wiping, all-or-nothing failures under
// injected allocation failures, and the ownership-graph entry points.
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/net.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "net/buffer_internal.h"
#include "tuz/net/net_test_util.h"

namespace {

using BufferTest = NetTest;

// Peek stops at a file range, so the string is sized for the whole chain and then cut to the count
// really copied. For a chain with file extents the result is therefore shorter than c.Size.
std::string contents(const xnetbuf &c)
{
    std::string s(c.Size, '\0');
    s.resize(tuzNetBufPeek(&c, 0, s.data(), s.size()));
    return s;
}

// The terminating zero is not appended, and an empty string becomes a zero-byte append, which
// succeeds and changes nothing.
bool append(xnetbuf &c, const std::string &s) { return tuzNetBufAppend(&c, s.data(), s.size()); }

// Lists the memory spans from the front of the chain. The array holds 64 spans, which is ample for
// the short chains checked here, and a file range ends the list early.
std::vector<size_t> spanSizes(const xnetbuf &c)
{
    xnetspan spans[64];
    size_t n = tuzNetBufSpans(&c, spans, 64);
    std::vector<size_t> sizes;
    for (size_t i = 0; i < n; i++)
        sizes.push_back(spans[i].Size);
    return sizes;
}

// Returns the counters by value, so a test can keep one snapshot and compare it with a later one.
xnetbufpoolinfo info(const xnetbufpool *p)
{
    xnetbufpoolinfo i;
    tuzNetBufPoolGet(p, &i);
    return i;
}

// For memory that needs no cleanup. A real procedure has to be passed because AppendRef refuses a
// null one as a bad argument.
void ignoreRelease(ptr, ptr, size_t) {}

// Records each release with its pointer and size, so tests can check both when a release happens
// and what it reports. The context must point to a live Releases object whenever the procedure can
// really run.
struct Releases {
    std::vector<std::pair<const void *, size_t>> calls;
    static void proc(ptr context, ptr data, size_t size)
    {
        static_cast<Releases *>(context)->calls.push_back({data, size});
    }
};

TEST_F(BufferTest, AppendFillsTheTailThenOneBlockOfTheRest)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetbuf c;
    ASSERT_TRUE(tuzNetBufInit(&c, pool));
    // The first block has 512 bytes, so 462 leave room for 50. The next append puts 50 of its 100
    // bytes there and the other 50 in a second block, which gives the spans 512 and 50.
    ASSERT_TRUE(append(c, std::string(462, 'a')));
    ASSERT_TRUE(append(c, std::string(100, 'b')));
    EXPECT_EQ(c.Blocks, 2u);
    EXPECT_EQ(spanSizes(c), (std::vector<size_t>{512, 50}));
    EXPECT_EQ(contents(c), std::string(462, 'a') + std::string(100, 'b'));
    xnetbufpoolinfo i = info(pool);
    EXPECT_EQ(i.AllocCount, 2u);
    // Live bytes count block capacity and not payload: two blocks of 512 make 1024, although just
    // 562 bytes are stored.
    EXPECT_EQ(i.LiveBytes, 1024u);

    // Zero bytes change nothing; a large append is one dynamic block.
    ASSERT_TRUE(tuzNetBufAppend(&c, nullptr, 0));
    tuzNetBufClear(&c);
    // 40000 is above the largest class of 32768, so the block is allocated at exactly the
    // requested size and counted as dynamic.
    ASSERT_TRUE(append(c, std::string(40000, 'z')));
    EXPECT_EQ(c.Blocks, 1u);
    i = info(pool);
    EXPECT_EQ(i.DynamicCount, 1u);
    EXPECT_EQ(i.LiveBytes, 40000u);
    tuzNetBufClear(&c);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

TEST_F(BufferTest, BlocksTakeTheSmallestClassThatFits)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    struct Case {
        size_t request, capacity;
        uint8_t kind;
    };
    // The pairs sit on both sides of a class limit: 512 still fits class 0 while 513 moves up to
    // 2048, and 32768 fits class 3 while 32769 becomes a dynamic block of just that capacity. A
    // request for 0 bytes still gets the smallest class.
    for (Case k : {Case{0, 512, 0}, Case{512, 512, 0}, Case{513, 2048, 1}, Case{600, 2048, 1},
                   Case{32768, 32768, 3}, Case{32769, 32769, XNET_BLOCK_DYNAMIC}}) {
        xnetblock *b = tuzNetBlockAlloc(pool, k.request);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->Capacity, k.capacity) << k.request;
        EXPECT_EQ(b->Class, k.kind) << k.request;
        tuzNetBlockFree(b);
    }
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

TEST_F(BufferTest, CacheAdmitsByClassLimitThenByteBudget)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    std::vector<xnetblock *> blocks;
    // All 257 blocks must be live at once. Freeing inside this loop would let the next allocation
    // reuse the cached block, and the cache would never reach its limit of 256.
    for (int i = 0; i < 257; i++)
        blocks.push_back(tuzNetBlockAlloc(pool, 1));
    for (xnetblock *b : blocks)
        tuzNetBlockFree(b);
    xnetbufpoolinfo i = info(pool);
    EXPECT_EQ(i.CachedBlocks, 256u);  // the 257th is freed
    EXPECT_EQ(i.CachedBytes, 256u * 512);
    EXPECT_EQ(i.LiveBlocks, 0u);
    // Reuse comes from the cache.
    xnetblock *again = tuzNetBlockAlloc(pool, 100);
    // The first 257 allocations found the cache empty, so this is the first one to count as a
    // reuse.
    EXPECT_EQ(info(pool).ReuseCount, 1u);
    tuzNetBlockFree(again);

    // Every class fills up to its count limit within the 2 MiB budget.
    blocks.clear();
    // The 512-byte class is still full with 256 cached blocks from above, so just the other three
    // classes are filled here, each exactly to its count limit.
    for (int i = 0; i < 16; i++)
        blocks.push_back(tuzNetBlockAlloc(pool, 32768));
    for (int i = 0; i < 64; i++)
        blocks.push_back(tuzNetBlockAlloc(pool, 8192));
    for (int i = 0; i < 128; i++)
        blocks.push_back(tuzNetBlockAlloc(pool, 2048));
    for (xnetblock *b : blocks)
        tuzNetBlockFree(b);
    i = info(pool);
    EXPECT_LE(i.CachedBytes, 2097152u);
    // The sum is 131072 + 524288 + 524288 + 262144 = 1441792 bytes. That is below the budget of
    // 2097152, so the count limits decide here and not the byte budget.
    EXPECT_EQ(i.CachedBytes, 256u * 512 + 16 * 32768 + 64 * 8192 + 128 * 2048);
    // Trim frees the largest class first.
    EXPECT_EQ(tuzNetBufPoolTrim(pool, i.CachedBytes - 1), 1u);
    // Trim was asked to shed a single byte, but blocks leave whole, so the cache shrinks by 32768
    // and 15 blocks of that class remain.
    EXPECT_EQ(info(pool).CachedBytes, i.CachedBytes - 32768);
    // The return value is the number of blocks freed, here all that were left in the cache.
    EXPECT_EQ(tuzNetBufPoolTrim(pool, 0), 256u + 15 + 64 + 128);
    EXPECT_EQ(info(pool).CachedBlocks, 0u);
    // A null pool gives 0 as well, which is also a valid result, so the error state is what tells
    // the two apart.
    EXPECT_EQ(tuzNetBufPoolTrim(nullptr, 0), 0u);
    expectArgument();
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));

    // A budget of one 512-byte block: the second one is freed.
    xnetbufpoolconfig config;
    tuzNetBufPoolConfigInit(&config);
    // The class limit would still admit 256 blocks, so the budget alone must turn the second block
    // away.
    config.MaxCacheBytes = 512;
    pool = tuzNetBufPoolCreate(&config);
    xnetblock *a = tuzNetBlockAlloc(pool, 1), *b = tuzNetBlockAlloc(pool, 1);
    tuzNetBlockFree(a);
    tuzNetBlockFree(b);
    EXPECT_EQ(info(pool).CachedBlocks, 1u);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
    // Limits of 0 never cache.
    config = xnetbufpoolconfig{{512, 2048, 8192, 32768}, {0, 0, 0, 0}, 2097152};
    pool = tuzNetBufPoolCreate(&config);
    tuzNetBlockFree(tuzNetBlockAlloc(pool, 1));
    EXPECT_EQ(info(pool).CachedBlocks, 0u);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

// Checks the defaults, then each rule that pool creation enforces, and finally the largest class
// size that is still accepted.
TEST_F(BufferTest, PoolConfigurationIsValidated)
{
    xnetbufpoolconfig c;
    tuzNetBufPoolConfigInit(&c);
    EXPECT_EQ(c.BlockSize[3], 32768u);
    EXPECT_EQ(c.CacheLimit[0], 256u);
    EXPECT_EQ(c.MaxCacheBytes, 2097152u);
    // A null config just has to be tolerated.
    tuzNetBufPoolConfigInit(nullptr);
    struct Case {
        xnetbufpoolconfig config;
        cstr message;
    };
    // One case per rule: a zero budget, two equal classes, a zero class, and a last class that is
    // increasing but too close to SIZE_MAX. The last shares its message with the ordering errors.
    const Case cases[] = {
        {{{512, 2048, 8192, 32768}, {1, 1, 1, 1}, 0}, "buffer pool cache budget must be non-zero"},
        {{{512, 512, 8192, 32768}, {1, 1, 1, 1}, 1}, "buffer pool classes must be non-zero and strictly increasing"},
        {{{0, 2048, 8192, 32768}, {1, 1, 1, 1}, 1}, "buffer pool classes must be non-zero and strictly increasing"},
        {{{1, 2, 3, SIZE_MAX - 79}, {1, 1, 1, 1}, 1}, "buffer pool classes must be non-zero and strictly increasing"},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(tuzNetBufPoolCreate(&k.config), nullptr);
        expectNet(XERR_VALUE, XNET_ERROR_BUFFER_STATE, "create-buffer-pool", k.message);
    }
    // One byte less than the refused case above, so the limit lies exactly between SIZE_MAX - 80
    // and SIZE_MAX - 79. Creating the pool cannot involve allocating a block of each class, or
    // this size would fail.
    xnetbufpoolconfig edge = {{1, 2, 3, SIZE_MAX - 80}, {0, 0, 0, 0}, 1};
    xnetbufpool *pool = tuzNetBufPoolCreate(&edge);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

TEST_F(BufferTest, DestroyRefusesWhileBlocksLive)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetbuf c;
    tuzNetBufInit(&c, pool);
    ASSERT_TRUE(append(c, "x"));
    // The one block holding "x" is enough to refuse. The refusal must leave the pool as it was and
    // not half destroyed, which the next append checks.
    EXPECT_FALSE(tuzNetBufPoolDestroy(pool));
    expectNet(XERR_STATE, XNET_ERROR_POOL_BUSY, "destroy-buffer-pool",
              "buffer pool still owns block leases or release work");
    ASSERT_TRUE(append(c, "y"));  // still usable
    tuzNetBufClear(&c);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
    EXPECT_TRUE(tuzNetBufPoolDestroy(nullptr));

    // A second destroy while another reference keeps the record alive.
    pool = tuzNetBufPoolCreate(nullptr);
    tuzownershipref ref = tuzNetBufPoolOwnership(pool);
    const tuzownershipadapterv1 *adapter = tuzNetBufPoolOwnershipAdapterV1(ref, nullptr);
    ASSERT_NE(adapter, nullptr);
    // Hold adds a reference beside the creator's. Without it the first destroy would free the
    // record, and the calls below would touch freed memory.
    ASSERT_TRUE(adapter->Hold(pool));
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
    EXPECT_FALSE(tuzNetBufPoolDestroy(pool));
    expectState();
    tuzNetBufInit(&c, pool);
    EXPECT_FALSE(append(c, "z"));  // a destroyed pool hands out no blocks
    expectState();
    // Gives back the reference taken by Hold, the last one left, so the pool must not be used
    // after this. The chain got no block and needs no clearing.
    adapter->Drop(pool);
}

// Follows the reservation protocol: Reserve lends writable room, the caller writes through the
// span, and Commit or Cancel ends it. At most one reservation can be open on a chain.
TEST_F(BufferTest, ReservationLendsTailRoomOrANewBlock)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetbuf c;
    tuzNetBufInit(&c, pool);
    ASSERT_TRUE(append(c, std::string(212, 'a')));
    xnetwspan span;
    // The tail has 512 - 212 = 300 bytes free. Asking for 1 lends all 300, so the caller may write
    // more than it asked for.
    ASSERT_TRUE(tuzNetBufReserve(&c, 1, &span));
    EXPECT_EQ(span.Size, 300u);
    EXPECT_FALSE(c.ReservedNew);
    // 400 is more than the 300 lent. The failed commit must keep the reservation open so that the
    // caller can retry with a valid count.
    EXPECT_FALSE(tuzNetBufCommit(&c, 400));
    expectNet(XERR_RANGE, XNET_ERROR_BUFFER, "commit-buffer", "committed byte count exceeds the reservation");
    ASSERT_NE(c.Reserved, nullptr);  // still open
    memcpy(span.Data, "bcd", 3);
    ASSERT_TRUE(tuzNetBufCommit(&c, 3));
    EXPECT_EQ(contents(c), std::string(212, 'a') + "bcd");
    EXPECT_EQ(c.Blocks, 1u);

    // Bigger than the room: a new block, linked only by the commit.
    ASSERT_TRUE(tuzNetBufReserve(&c, 1000, &span));
    EXPECT_TRUE(c.ReservedNew);
    EXPECT_EQ(span.Size, 2048u);
    EXPECT_EQ(c.Blocks, 1u);
    EXPECT_FALSE(tuzNetBufReserve(&c, 1, &span));
    expectNet(XERR_STATE, XNET_ERROR_BUFFER_STATE, "reserve-buffer", "network buffer already has a write reservation");
    // The unlinked block goes back to the pool, which leaves one live block.
    ASSERT_TRUE(tuzNetBufCancel(&c));
    EXPECT_EQ(info(pool).LiveBlocks, 1u);
    EXPECT_FALSE(tuzNetBufCancel(&c));
    expectNet(XERR_STATE, XNET_ERROR_BUFFER_STATE, "cancel-buffer", "network buffer has no write reservation");
    EXPECT_FALSE(tuzNetBufCommit(&c, 1));
    expectNet(XERR_STATE, XNET_ERROR_BUFFER_STATE, "commit-buffer", "network buffer has no write reservation");
    // A reservation of 0 bytes is a bad argument, unlike an append of 0 bytes, which succeeds.
    EXPECT_FALSE(tuzNetBufReserve(&c, 0, &span));
    expectArgument();

    // Consuming everything keeps the reserved block; the commit shows only
    // the new bytes; commit 0 is a cancel that drops the emptied tail.
    ASSERT_TRUE(tuzNetBufReserve(&c, 1, &span));
    // The count is clamped to the 212 + 3 bytes present. An emptied block would normally leave the
    // chain, but span still points into this one, so it has to stay until the reservation ends.
    EXPECT_EQ(tuzNetBufConsume(&c, 10000), 215u);
    EXPECT_EQ(c.Blocks, 1u);
    memcpy(span.Data, "new", 3);
    ASSERT_TRUE(tuzNetBufCommit(&c, 3));
    EXPECT_EQ(contents(c), "new");
    ASSERT_TRUE(tuzNetBufReserve(&c, 1, &span));
    EXPECT_EQ(tuzNetBufConsume(&c, 3), 3u);
    // With the data consumed and nothing committed, no reason remains to keep the tail, so the
    // chain ends with no block and a null head.
    ASSERT_TRUE(tuzNetBufCommit(&c, 0));
    EXPECT_EQ(c.Blocks, 0u);
    EXPECT_EQ(c.Head, nullptr);
    EXPECT_EQ(info(pool).LiveBlocks, 0u);
    tuzNetBufClear(&c);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

// Any change at the chain's ends could move or bury the lent room, so each writer must fail with
// the same state error under its own operation name, and leave the data alone.
TEST_F(BufferTest, AnOpenReservationRefusesEveryOtherWriter)
{
    xnetbuf c, other;
    // A chain may be set up with a null pool and still gets blocks, as the appends below show.
    tuzNetBufInit(&c, nullptr);
    tuzNetBufInit(&other, nullptr);
    xnetbytes *bytes = tuzNetBytesCopy("abc", 3);
    ASSERT_TRUE(append(c, "data"));
    ASSERT_TRUE(append(other, "o"));
    xnetwspan span;
    ASSERT_TRUE(tuzNetBufReserve(&c, 8, &span));
    // Static memory that must never be freed. The refused AppendTake therefore has to leave
    // ownership with the caller.
    static char data[] = "zz";
    struct Case {
        cstr operation;
        std::function<bool()> call;
    };
    // Releases::proc is paired with a null context on purpose of the check: a refused call must
    // not run the release procedure, and doing so would write through a null pointer.
    const Case cases[] = {
        {"append-buffer", [&] { return tuzNetBufAppend(&c, "q", 1); }},
        {"prepend-buffer", [&] { return tuzNetBufPrepend(&c, "q", 1); }},
        {"append-buffer-reference", [&] { return tuzNetBufAppendBorrow(&c, data, 2); }},
        {"append-buffer-reference", [&] { return tuzNetBufAppendTake(&c, data, 2); }},
        {"append-buffer-reference", [&] { return tuzNetBufAppendRef(&c, data, 2, Releases::proc, nullptr); }},
        {"append-buffer-bytes", [&] { return tuzNetBufAppendBytes(&c, bytes, 0, 3); }},
        {"append-buffer-file", [&] { return tuzNetBufAppendFile(&c, data, 10, Releases::proc, nullptr); }},
        {"move-buffer", [&] { return tuzNetBufMove(&c, &other); }},
    };
    for (const Case &k : cases) {
        EXPECT_FALSE(k.call()) << k.operation;
        // The operation name is part of the expected error. The three reference variants report
        // one shared name.
        expectNet(XERR_STATE, XNET_ERROR_BUFFER_STATE, k.operation,
                  "network buffer has an active write reservation");
    }
    EXPECT_EQ(contents(c), "data");
    // Reads and consumption still work.
    char two[2];
    // Read copies and consumes, so "da" leaves the chain and "ta" stays, with the reservation
    // still open behind it.
    EXPECT_EQ(tuzNetBufRead(&c, two, 2), 2u);
    EXPECT_EQ(contents(c), "ta");
    // Clear also drops the open reservation, so no Cancel is needed before it.
    tuzNetBufClear(&c);
    EXPECT_EQ(c.Reserved, nullptr);
    tuzNetBufClear(&other);
    tuzNetBytesDestroy(bytes);
}

// Accepts each edge, so the result of a trace depends just on whether the chain itself is
// consistent and can be traced.
bool traceAccepts(tuzownershipref, ptr) { return true; }

// A receive chain keeps a reservation open while a receive is pending: the
// committed bytes in front of it can still be moved away or joined, and the
// pending write still lands behind them.
TEST_F(BufferTest, CommittedBytesLeaveAroundAnOpenReservation)
{
    struct Case {
        cstr name;
        size_t reserve;    // 1 lends the tail's room, 1000 a new block
        bool pullup;       // else move everything to another chain
        std::string left;  // what the chain holds afterwards, before the commit
        std::string moved;
    };
    // The lengths are chosen so that the data spans two 512-byte blocks: 300 + 212 fill the first,
    // and the remaining 288 go into the second, leaving 224 bytes of room there to lend.
    const std::string a(300, 'a'), b(400, 'b'), t(100, 't');
    const Case cases[] = {
        {"move, lent tail", 1, false, "", a + b + t},
        {"move, new block", 1000, false, "", a + b + t},
        {"pullup into the lent tail", 1, true, a + b + t, ""},
        {"pullup, new block", 1000, true, a + b + t, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
        xnetbuf c, target;
        tuzNetBufInit(&c, pool);
        tuzNetBufInit(&target, pool);
        ASSERT_TRUE(append(c, a));
        ASSERT_TRUE(append(c, b + t));  // 212 into the first block, the rest into a second
        ASSERT_EQ(c.Blocks, 2u);
        ASSERT_TRUE(append(target, "T:"));
        xnetwspan span;
        ASSERT_TRUE(tuzNetBufReserve(&c, k.reserve, &span));
        // A request for 1 fits the 224 free bytes of the tail, while 1000 does not and needs a
        // block of its own.
        ASSERT_EQ(c.ReservedNew, k.reserve > 1);
        // Kept to check that the very same block stays reserved, because span.Data points into it
        // throughout the move or pullup.
        xnetblock *reserved = c.Reserved;
        if (k.pullup) {
            xnetspan joined;
            // Joining all 800 bytes needs a larger block, since no block in the chain can hold
            // them. The reserved block must survive this even when all its committed bytes have
            // been copied out.
            ASSERT_TRUE(tuzNetBufPullup(&c, c.Size, &joined));
            EXPECT_EQ(std::string((const char *)joined.Data, joined.Size), k.left);
        } else {
            // The reservation is on the source here, which is allowed. An open reservation on the
            // target would refuse the move.
            ASSERT_TRUE(tuzNetBufMove(&target, &c));
        }
        EXPECT_EQ(contents(c), k.left);
        EXPECT_EQ(contents(target), "T:" + k.moved);
        EXPECT_EQ(c.Reserved, reserved);
        // The trace refuses a chain whose size does not match its blocks, so it doubles as a
        // consistency check on both chains.
        EXPECT_TRUE(tuzNetBufOwnershipTrace(&c, traceAccepts, nullptr));
        EXPECT_TRUE(tuzNetBufOwnershipTrace(&target, traceAccepts, nullptr));
        // Written through the span obtained before the move or pullup, which shows that the lent
        // memory did not move.
        memcpy(span.Data, "late", 4);
        ASSERT_TRUE(tuzNetBufCommit(&c, 4));
        EXPECT_EQ(contents(c), k.left + "late");
        EXPECT_TRUE(tuzNetBufOwnershipTrace(&c, traceAccepts, nullptr));
        tuzNetBufClear(&c);
        tuzNetBufClear(&target);
        EXPECT_EQ(info(pool).LiveBlocks, 0u);
        EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
    }
}


TEST_F(BufferTest, PullupCopiesOnlyWhenThePrefixSpansBlocks)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetbuf c;
    tuzNetBufInit(&c, pool);
    // String literals can be borrowed because they outlive the chain, which keeps just a pointer
    // to them.
    ASSERT_TRUE(tuzNetBufAppendBorrow(&c, "abcd", 4));
    ASSERT_TRUE(tuzNetBufAppendBorrow(&c, "efghijklmnopqrstuvwx", 20));
    xnetspan span;
    // The prefix takes 4 bytes from the first block and 6 from the second. They are copied into a
    // new 512-byte head, and the second block keeps its other 20 - 6 = 14 bytes without a copy.
    ASSERT_TRUE(tuzNetBufPullup(&c, 10, &span));
    EXPECT_EQ(std::string((const char *)span.Data, span.Size), "abcdefghij");
    EXPECT_EQ(c.Head->Capacity, 512u);
    EXPECT_EQ(spanSizes(c), (std::vector<size_t>{10, 14}));
    EXPECT_EQ(contents(c), "abcdefghijklmnopqrstuvwx");
    // Already contiguous: a view into the head, nothing allocated.
    uint64_t allocs = info(pool).AllocCount;
    ASSERT_TRUE(tuzNetBufPullup(&c, 4, &span));
    EXPECT_EQ(span.Data, tuz::net::blockData(c.Head) + c.Head->Start);
    EXPECT_EQ(info(pool).AllocCount, allocs);
    // An empty prefix is valid and gives an empty span, whereas 25 is one more than the 24 bytes
    // buffered and fails.
    ASSERT_TRUE(tuzNetBufPullup(&c, 0, &span));
    EXPECT_EQ(span.Size, 0u);
    EXPECT_FALSE(tuzNetBufPullup(&c, 25, &span));
    expectNet(XERR_RANGE, XNET_ERROR_BUFFER, "pullup-buffer", "requested prefix exceeds buffered data");
    tuzNetBufClear(&c);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

// Covers the three kinds of referenced memory: a caller's release procedure, heap memory handed
// over to the chain, and slices of a counted byte block.
TEST_F(BufferTest, ReferencesReleaseOnceWhenTheirLastByteLeaves)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetbuf c;
    tuzNetBufInit(&c, pool);
    Releases r;
    static const char external[] = "0123456789";
    ASSERT_TRUE(tuzNetBufAppendRef(&c, external, 10, Releases::proc, &r));
    // Allocated with tuzMalloc because the chain takes ownership and frees it, so the test itself
    // never does.
    auto *taken = static_cast<char *>(tuzMalloc(4));
    memcpy(taken, "take", 4);
    ASSERT_TRUE(tuzNetBufAppendTake(&c, taken, 4));
    xnetbytes *bytes = tuzNetBytesCopy("hello world", 11);
    ASSERT_TRUE(tuzNetBufAppendBytes(&c, bytes, 6, 5));
    EXPECT_EQ(contents(c), "0123456789takeworld");
    xnetbufpoolinfo i = info(pool);
    EXPECT_EQ(i.RefCount, 3u);
    // A reference counts the bytes it shows and not the memory behind it: 10 + 4 + 5 = 19, with
    // the slice adding 5 and not the 11 bytes of the whole byte block.
    EXPECT_EQ(i.LiveBytes, 19u);
    // One byte of the external block is still in the chain, so its memory may not be released yet.
    EXPECT_EQ(tuzNetBufConsume(&c, 9), 9u);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(tuzNetBufConsume(&c, 1), 1u);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].first, external);
    // The release reports the full original size, although the bytes left in steps of 9 and 1.
    EXPECT_EQ(r.calls[0].second, 10u);
    tuzNetBufClear(&c);
    EXPECT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));  // every header went back

    // Byte slices: range checked first, size 0 takes nothing.
    tuzNetBufInit(&c, nullptr);
    // Offset 8 plus 4 ends at 12, past the 11 bytes of the block.
    EXPECT_FALSE(tuzNetBufAppendBytes(&c, bytes, 8, 4));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    // SIZE_MAX + 2 would wrap around to 1 and look valid, so the check must not depend on that
    // plain sum.
    EXPECT_FALSE(tuzNetBufAppendBytes(&c, bytes, SIZE_MAX, 2));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    // An offset equal to the size is valid for an empty slice. No reference is taken, so the count
    // stays at 1.
    ASSERT_TRUE(tuzNetBufAppendBytes(&c, bytes, 11, 0));
    EXPECT_EQ(bytes->RefCount, 1);
    // A non-empty slice holds one reference to the byte block until its bytes leave the chain.
    ASSERT_TRUE(tuzNetBufAppendBytes(&c, bytes, 0, 5));
    EXPECT_EQ(bytes->RefCount, 2);
    tuzNetBufClear(&c);
    EXPECT_EQ(bytes->RefCount, 1);
    // Without a procedure there would be no way to release the memory, so null is refused here. A
    // zero-size borrow is refused as well.
    EXPECT_FALSE(tuzNetBufAppendRef(&c, external, 3, nullptr, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzNetBufAppendBorrow(&c, external, 0));
    expectArgument();
    tuzNetBytesDestroy(bytes);
}

TEST_F(BufferTest, ReadsFindsAndSpansStopAtFileRanges)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetbuf c;
    tuzNetBufInit(&c, pool);
    Releases r;
    // The address of this variable serves as the opaque file handle. The chain passes the pointer
    // around and hands it to the release procedure, so no real file is needed.
    int descriptor = 7;
    ASSERT_TRUE(append(c, "head\n"));
    ASSERT_TRUE(tuzNetBufAppendFile(&c, &descriptor, 1000, Releases::proc, &r));
    ASSERT_TRUE(tuzNetBufAppendBorrow(&c, "tail\n", 5));
    EXPECT_EQ(c.Size, 1010u);
    // One pooled block of 512 bytes plus 5 borrowed bytes. The 1000 bytes of the file range count
    // towards c.Size but not towards live memory.
    EXPECT_EQ(info(pool).LiveBytes, 512u + 5);  // file bytes are not memory
    // Spans end at the file range and do not skip over it, so "tail" is missing here, while the
    // span count below covers all three extents.
    EXPECT_EQ(spanSizes(c), (std::vector<size_t>{5}));
    EXPECT_EQ(tuzNetBufSpanCount(&c), 3u);
    char out[16];
    // From offset 2 just "ad\n" can be read before the file range starts at 5.
    EXPECT_EQ(tuzNetBufPeek(&c, 2, out, sizeof out), 3u);
    EXPECT_EQ(tuzNetBufPeek(&c, 1005, out, sizeof out), 5u);  // after the range
    EXPECT_EQ(tuzNetBufPeek(&c, 1010, out, sizeof out), 0u);
    EXPECT_EQ(tuzNetBufFind(&c, '\n', 0), 4u);
    // The search starts inside the file range and must stop there. Skipping ahead to the newline
    // at 1009 would hide 1000 bytes that were never searched.
    EXPECT_EQ(tuzNetBufFind(&c, '\n', 5), TUZ_NPOS);
    EXPECT_EQ(tuzNetBufFind(&c, '\n', 1005), 1009u);
    xnetspan span;
    // Six bytes would need the first byte of the file range. The failure also has to clear the
    // span, so that no stale pointer is left in it.
    EXPECT_FALSE(tuzNetBufPullup(&c, 6, &span));
    expectNet(XERR_STATE, XNET_ERROR_BUFFER_STATE, "pullup-buffer", "buffer prefix contains a file extent");
    EXPECT_EQ(span.Data, nullptr);

    EXPECT_EQ(tuzNetBufConsume(&c, 5), 5u);
    // A file range at the front makes this return false without setting an error. The caller must
    // check for that case and use FrontFile.
    EXPECT_FALSE(tuzNetBufFront(&c, &span));
    EXPECT_EQ(tuzGetError(), nullptr);
    ptr d;
    size_t offset, remaining;
    ASSERT_TRUE(tuzNetBufFrontFile(&c, &d, &offset, &remaining));
    EXPECT_EQ(d, &descriptor);
    EXPECT_EQ(remaining, 1000u);
    // Consuming part of a file range just advances its offset: 400 of 1000 leaves 600, and nothing
    // is released yet.
    EXPECT_EQ(tuzNetBufConsume(&c, 400), 400u);
    ASSERT_TRUE(tuzNetBufFrontFile(&c, &d, &offset, &remaining));
    EXPECT_EQ(offset, 400u);
    EXPECT_EQ(remaining, 600u);
    EXPECT_EQ(tuzNetBufConsume(&c, 600), 600u);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].first, &descriptor);
    // As with memory references, the release reports the whole length of 1000 and not the final
    // part of 600.
    EXPECT_EQ(r.calls[0].second, 1000u);
    ASSERT_TRUE(tuzNetBufFront(&c, &span));
    EXPECT_EQ(std::string((const char *)span.Data, span.Size), "tail\n");
    EXPECT_FALSE(tuzNetBufAppendFile(&c, &descriptor, 0, Releases::proc, &r));
    expectArgument();
    tuzNetBufClear(&c);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

TEST_F(BufferTest, MoveSplicesAcrossPoolsAndPrependGoesFirst)
{
    xnetbufpool *p1 = tuzNetBufPoolCreate(nullptr), *p2 = tuzNetBufPoolCreate(nullptr);
    xnetbuf a, b;
    tuzNetBufInit(&a, p1);
    tuzNetBufInit(&b, p2);
    ASSERT_TRUE(append(a, "one"));
    ASSERT_TRUE(append(b, "two"));
    // The blocks of b are linked behind those of a and keep their own pool, so a now holds memory
    // from both pools. The emptied b stays bound to p2 and could be used again.
    ASSERT_TRUE(tuzNetBufMove(&a, &b));
    EXPECT_EQ(contents(a), "onetwo");
    EXPECT_EQ(b.Size, 0u);
    EXPECT_EQ(b.Pool, p2);
    // A move onto itself is a bad argument, even though nothing would have to change.
    EXPECT_FALSE(tuzNetBufMove(&a, &a));
    expectArgument();
    ASSERT_TRUE(tuzNetBufPrepend(&a, "zero", 4));
    EXPECT_EQ(contents(a), "zeroonetwo");
    EXPECT_FALSE(tuzNetBufPoolDestroy(p2));  // its block lives in a
    tuzClearError();
    // Each block returns to the pool it came from, which is what lets both destroys below succeed.
    tuzNetBufClear(&a);
    EXPECT_TRUE(tuzNetBufPoolDestroy(p1));
    EXPECT_TRUE(tuzNetBufPoolDestroy(p2));
}

// A random mix of chain operations against a string model, on a pool with
// small classes so blocks turn over constantly.
TEST_F(BufferTest, RandomOperationsMatchAStringModel)
{
    // The largest class is 64 while the data has up to 99 bytes, so dynamic blocks occur too. The
    // limits of 4 blocks and 256 bytes keep the cache overflowing.
    xnetbufpoolconfig config = {{8, 16, 32, 64}, {4, 4, 4, 4}, 256};
    xnetbufpool *pool = tuzNetBufPoolCreate(&config);
    xnetbuf c;
    tuzNetBufInit(&c, pool);
    std::string model;
    // A fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(3);
    std::vector<std::string> borrowed;
    // The chain keeps pointers into these strings. Each step adds at most one, so 4000 places rule
    // out a reallocation, which would move short strings together with their characters.
    borrowed.reserve(4000);
    for (int step = 0; step < 4000; step++) {
        std::string data(rng() % 100, '\0');
        for (char &ch : data)
            ch = (char)('a' + rng() % 26);
        switch (rng() % 7) {
        case 0:
            ASSERT_TRUE(append(c, data));
            model += data;
            break;
        case 1:
            ASSERT_TRUE(tuzNetBufPrepend(&c, data.data(), data.size()));
            model = data + model;
            break;
        case 2:
            // Borrowing 0 bytes is refused as a bad argument, so empty data is skipped here.
            if (!data.empty()) {
                borrowed.push_back(data);
                ASSERT_TRUE(tuzNetBufAppendBorrow(&c, borrowed.back().data(), data.size()));
                model += data;
            }
            break;
        case 3: {
            xnetwspan span;
            ASSERT_TRUE(tuzNetBufReserve(&c, 1 + rng() % 70, &span));
            // The span may be shorter than the data, since just 1 to 70 bytes are asked for. When
            // n is 0 the commit acts as a cancel.
            size_t n = std::min(span.Size, data.size());
            memcpy(span.Data, data.data(), n);
            ASSERT_TRUE(tuzNetBufCommit(&c, n));
            model += data.substr(0, n);
            break;
        }
        case 4: {
            // Up to 149 bytes, often more than the chain holds, so that the clamping in Consume is
            // exercised as well.
            size_t n = rng() % 150;
            ASSERT_EQ(tuzNetBufConsume(&c, n), std::min(n, model.size()));
            model.erase(0, n);
            break;
        }
        case 5: {
            size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
            xnetspan span;
            // A pullup may rearrange blocks but not the data, so the model stays as it is and the
            // checks after the switch compare it.
            ASSERT_TRUE(tuzNetBufPullup(&c, n, &span));
            ASSERT_EQ(std::string((const char *)span.Data, span.Size), model.substr(0, n));
            break;
        }
        case 6: {
            // The start may equal the size, where nothing is left to search and the result must be
            // TUZ_NPOS.
            size_t from = rng() % (model.size() + 1);
            char want = (char)('a' + rng() % 26);
            size_t at = model.find(want, from);
            ASSERT_EQ(tuzNetBufFind(&c, (uint8_t)want, from), at == std::string::npos ? TUZ_NPOS : at);
            break;
        }
        }
        ASSERT_EQ(c.Size, model.size());
        ASSERT_EQ(contents(c), model);
        // No file range or open reservation exists at this point, so each block must hold data and
        // count as one span. An empty block left behind would break the equality.
        ASSERT_EQ(tuzNetBufSpanCount(&c), model.empty() ? 0u : c.Blocks);
    }
    tuzNetBufClear(&c);
    EXPECT_EQ(info(pool).LiveBlocks, 0u);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

TEST_F(BufferTest, WipingZeroesOwnedPayloadsBeforeTheyReturn)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetbuf c;
    tuzNetBufInit(&c, pool);
    ASSERT_TRUE(append(c, "user:secret"));
    // Kept because the payload is examined after the block has left the chain.
    xnetblock *block = c.Head;
    EXPECT_EQ(tuzNetBufWipeConsume(&c, 5), 5u);
    EXPECT_EQ(contents(c), "secret");
    // Compares from the start of the payload and not from the first unread byte, so the five
    // consumed bytes must be zeroed in place while "secret" stays intact.
    EXPECT_EQ(memcmp(tuz::net::blockPayload(block), "\0\0\0\0\0secret", 11), 0);
    xnetwspan span;
    ASSERT_TRUE(tuzNetBufReserve(&c, 600, &span));  // a new block, also wiped
    // These bytes are never committed. Wipe has to clear them too, although they do not count
    // towards c.Size.
    memcpy(span.Data, "pending", 7);
    xnetblock *reserved = c.Reserved;
    tuzNetBufWipe(&c);
    EXPECT_EQ(c.Size, 0u);
    // Both blocks went to the cache; their bytes are zero.
    EXPECT_EQ(info(pool).CachedBlocks, 2u);
    // Cached blocks still belong to the pool and stay allocated, so they can be read here, but
    // just until the destroy below. The loop covers the whole capacity, including parts that never
    // held data.
    for (xnetblock *b : {block, reserved})
        for (size_t i = 0; i < b->Capacity; i++)
            ASSERT_EQ(tuz::net::blockPayload(b)[i], 0) << i;
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

// Snapshot of everything a failed operation must leave alone.
struct ChainState {
    std::vector<std::tuple<const xnetblock *, size_t, size_t>> blocks;
    std::string bytes;
    size_t size, count;
    const xnetblock *reserved;
    uint64_t epoch;
    xnetbufpoolinfo pool;
    bool operator==(const ChainState &o) const
    {
        return blocks == o.blocks && bytes == o.bytes && size == o.size && count == o.count &&
               reserved == o.reserved && epoch == o.epoch &&
               memcmp(&pool, &o.pool, sizeof pool) == 0;
    }
};

// Copies all values out, so the snapshot stays valid whatever the operation does to the chain
// afterwards.
ChainState stateOf(const xnetbuf &c)
{
    ChainState s{{}, contents(c), c.Size, c.Blocks, c.Reserved, c.Epoch, info(c.Pool)};
    for (const xnetblock *b = c.Head; b; b = b->Next)
        s.blocks.emplace_back(b, b->Start, b->End);
    return s;
}

// Fails the operation at each of its allocations in turn until it succeeds.
TEST_F(BufferTest, FailedOperationsLeaveTheChainExactlyAsItWas)
{
    // Static, and 64 bytes long, because the setup below borrows the whole array while several
    // operations refer to its first 8 bytes.
    static char external[64] = "external-bytes";
    xnetbytes *bytes = tuzNetBytesCopy("0123456789", 10);
    struct Case {
        cstr name;
        std::function<bool(xnetbuf &)> op;
    };
    const Case cases[] = {
        {"append", [](xnetbuf &c) { return append(c, std::string(700, 'n')); }},
        {"prepend", [](xnetbuf &c) { return tuzNetBufPrepend(&c, "front", 5); }},
        {"reserve", [](xnetbuf &c) {
             xnetwspan s;
             return tuzNetBufReserve(&c, 3000, &s);
         }},
        {"pullup", [](xnetbuf &c) {
             xnetspan s;
             // The first block holds 500 bytes, so 560 reaches into the borrowed one and forces a
             // copy into a new block.
             return tuzNetBufPullup(&c, 560, &s);
         }},
        {"bytes", [bytes](xnetbuf &c) { return tuzNetBufAppendBytes(&c, bytes, 2, 6); }},
        {"borrow", [](xnetbuf &c) { return tuzNetBufAppendBorrow(&c, external, 8); }},
        {"ref", [](xnetbuf &c) { return tuzNetBufAppendRef(&c, external, 8, ignoreRelease, nullptr); }},
        {"take", [](xnetbuf &c) { return tuzNetBufAppendTake(&c, external, 8); }},
        {"file", [](xnetbuf &c) { return tuzNetBufAppendFile(&c, external, 8, ignoreRelease, nullptr); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Each round builds a fresh chain and lets n allocations succeed before one fails. The
        // limit of 4 keeps the loop finite and means that an operation may make at most three
        // allocations.
        for (uint64_t n = 0;; n++) {
            ASSERT_LT(n, 4u);
            xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
            xnetbuf c;
            tuzNetBufInit(&c, pool);
            ASSERT_TRUE(append(c, std::string(500, 'a')));
            ASSERT_TRUE(tuzNetBufAppendBorrow(&c, external, 64));
            ASSERT_TRUE(append(c, std::string(10, 'b')));
            ChainState before = stateOf(c);
            // Armed after the setup and the snapshot, and cleared right after the operation, so
            // that the failure hits the operation alone.
            tuzMemDebugFailAfter(n);
            bool ok = k.op(c);
            // Must be read before the injection is cleared. A false value means the operation
            // finished without reaching the failing allocation, which ends the loop for this case.
            bool failed = tuzMemDebugFailTriggered();
            tuzMemDebugFailClear();
            if (!failed) {
                ASSERT_TRUE(ok);
                ASSERT_GT(n, 0u) << "the operation allocated nothing";
                // Taken memory must not be freed by the chain in this test.
                if (std::string(k.name) == "take")
                    c.Tail->Release = nullptr;
                tuzNetBufClear(&c);
                ASSERT_TRUE(tuzNetBufPoolDestroy(pool));
                break;
            }
            ASSERT_FALSE(ok);
            expectError({XERR_MEMORY, "tuz.memory", 1, "allocate"});
            ASSERT_TRUE(stateOf(c) == before) << "after failing allocation " << n;
            // A failed slice append must not keep a reference to the byte block.
            EXPECT_EQ(bytes->RefCount, 1);
            tuzNetBufClear(&c);
            ASSERT_TRUE(tuzNetBufPoolDestroy(pool));
        }
    }
    tuzNetBytesDestroy(bytes);
}

// The lent tail's bytes are copied out: that copy failing moves nothing.
TEST_F(BufferTest, AMoveWhoseCopyFailsLeavesBothChains)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetbuf c, target;
    tuzNetBufInit(&c, pool);
    tuzNetBufInit(&target, pool);
    // Builds three blocks, owned, borrowed and owned, and then lends the room of the last. Moving
    // must leave that last block behind, so "three" has to be copied.
    ASSERT_TRUE(append(c, "one"));
    ASSERT_TRUE(tuzNetBufAppendBorrow(&c, "two", 3));
    ASSERT_TRUE(append(c, "three"));
    xnetwspan span;
    ASSERT_TRUE(tuzNetBufReserve(&c, 1, &span));
    // Taken after the reservation, so the comparison also proves that the failed move kept it
    // open.
    ChainState before = stateOf(c);
    tuzMemDebugFailAfter(0);
    EXPECT_FALSE(tuzNetBufMove(&target, &c));
    tuzMemDebugFailClear();
    expectError({XERR_MEMORY, "tuz.memory", 1, "allocate"});
    EXPECT_TRUE(stateOf(c) == before);
    EXPECT_EQ(target.Size, 0u);
    // The same call succeeds once memory is available, which shows that the failed attempt left
    // both chains usable.
    ASSERT_TRUE(tuzNetBufMove(&target, &c));
    EXPECT_EQ(contents(target), "onetwothree");
    // The span is still valid after one failed and one successful move, and the commit shows just
    // the new byte.
    memcpy(span.Data, "!", 1);
    ASSERT_TRUE(tuzNetBufCommit(&c, 1));
    EXPECT_EQ(contents(c), "!");
    tuzNetBufClear(&c);
    tuzNetBufClear(&target);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

TEST_F(BufferTest, ByteBlocksAreImmutableSharedLeaves)
{
    xnetbytes *b = tuzNetBytesCopy("abc", 3);
    xbytesview v = tuzNetBytesView(b);
    EXPECT_EQ(std::string((const char *)v.Data, v.Size), "abc");
    // Ref returns the same pointer and raises the count to 2, so each reference needs its own
    // release.
    EXPECT_EQ(tuzNetBytesRef(b), b);
    tuzownershipref ref = tuzNetBytesOwnership(b);
    size_t count;
    ASSERT_TRUE(ref.Ops->Count(ref.Data, &count));
    EXPECT_EQ(count, 2u);
    const tuzownershipadapterv1 *adapter = tuzNetBytesOwnershipAdapterV1(ref);
    ASSERT_NE(adapter, nullptr);
    // Drop through the adapter gives up one reference, just as Destroy does, and the block lives
    // on with a count of 1.
    adapter->Drop(b);
    ASSERT_TRUE(ref.Ops->Count(ref.Data, &count));
    EXPECT_EQ(count, 1u);
    // An empty block is a real object that must be destroyed, and null data is allowed because the
    // size is 0. With a size of 1 it is refused.
    xnetbytes *empty = tuzNetBytesCopy(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(tuzNetBytesView(empty).Size, 0u);
    EXPECT_EQ(tuzNetBytesCopy(nullptr, 1), nullptr);
    expectArgument();
    // This size is refused as a range error and not reported as a failed allocation.
    EXPECT_EQ(tuzNetBytesCopy("x", SIZE_MAX - 8), nullptr);
    expectError({XERR_RANGE, "tuz.memory", 1, "size"});
    EXPECT_EQ(tuzNetBytesView(nullptr).Size, 0u);
    EXPECT_EQ(tuzNetBytesRef(nullptr), nullptr);
    expectArgument();
    tuzNetBytesDestroy(nullptr);
    tuzNetBytesDestroy(empty);

    // The count is set directly to its largest value, since reaching it by calls would take far
    // too long. One more reference would overflow it, so Ref must refuse.
    b->RefCount = 0x7FFFFFFF;
    EXPECT_EQ(tuzNetBytesRef(b), nullptr);  // saturated
    expectArgument();
    b->RefCount = 0;
    EXPECT_EQ(tuzNetBytesOwnershipAdapterV1(ref), nullptr);
    // The death check runs the call in a child process, so the block is still intact here. The
    // count must be set back to 1 before the real destroy, or this process would end as well.
    EXPECT_DEATH(tuzNetBytesDestroy(b), "");
    b->RefCount = 1;
    tuzNetBytesDestroy(b);
}

// A test-side owner node whose trace is its chain's trace: the inspector
// sees one edge per pooled block to the pool and one to each byte block.
struct Holder {
    xnetbuf chain;
    // Reports one owner, which no edge in the graph accounts for, so the inspector counts the
    // holder as held from outside.
    static bool count(const void *, size_t *n)
    {
        *n = 1;
        return true;
    }
    static bool trace(const void *data, tuzownershipvisitor visitor, ptr context)
    {
        return tuzNetBufOwnershipTrace(&static_cast<const Holder *>(data)->chain, visitor, context);
    }
};
const tuzownershipops kHolderOps = {Holder::count, Holder::trace};

TEST_F(BufferTest, ChainsReportTheirOwningEdges)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetbytes *bytes = tuzNetBytesCopy("payload", 7);
    Holder h;
    tuzNetBufInit(&h.chain, pool);
    ASSERT_TRUE(append(h.chain, "abc"));
    ASSERT_TRUE(tuzNetBufAppendBytes(&h.chain, bytes, 0, 7));
    ASSERT_TRUE(tuzNetBufAppendTake(&h.chain, tuzMemDup("tk", 2), 2));
    xnetwspan span;
    // No block in the chain has 4000 bytes free, so this is a separate block that is not linked
    // yet but already leased from the pool.
    ASSERT_TRUE(tuzNetBufReserve(&h.chain, 4000, &span));  // a new block: owned too

    std::vector<const void *> seen;
    auto visit = [](tuzownershipref ref, ptr context) {
        static_cast<std::vector<const void *> *>(context)->push_back(ref.Data);
        return true;
    };
    ASSERT_TRUE(tuzNetBufOwnershipTrace(&h.chain, visit, &seen));
    // In chain order: the "abc" block gives pool, the slice gives pool and then its byte block,
    // the taken memory gives pool for its header, and the reserved block comes last.
    EXPECT_EQ(seen, (std::vector<const void *>{pool, pool, bytes, pool, pool}));

    tuzownershipref anchor{&h, &kHolderOps};
    tuzownershipresult result;
    ASSERT_TRUE(tuzOwnershipInspect(&anchor, 1, nullptr, 0, &result));
    // The nodes are the holder, the pool and the byte block. Several edges lead to the same pool,
    // which is still one node.
    EXPECT_EQ(result.NodeCount, 3u);
    EXPECT_EQ(result.EdgeCount, 5u);
    // The holder, the pool's creator and the bytes' creator are outside.
    EXPECT_EQ(result.ExternalRootCount, 3u);
    EXPECT_TRUE(tuzNetBufPoolOwnershipQuiescenceV1Get()->Busy(pool));

    // Borrowed memory has an owner the chain cannot vouch for.
    ASSERT_TRUE(tuzNetBufCancel(&h.chain));
    ASSERT_TRUE(tuzNetBufAppendBorrow(&h.chain, "b", 1));
    EXPECT_FALSE(tuzNetBufOwnershipTrace(&h.chain, visit, &seen));
    EXPECT_FALSE(tuzOwnershipInspect(&anchor, 1, nullptr, 0, &result));
    tuzClearError();
    // Inconsistent bookkeeping is refused too.
    tuzNetBufClear(&h.chain);
    ASSERT_TRUE(append(h.chain, "x"));
    // One byte is stored, so a size of 2 contradicts the blocks. The true value is put back
    // afterwards, before the chain is traced again and cleared.
    h.chain.Size = 2;
    EXPECT_FALSE(tuzNetBufOwnershipTrace(&h.chain, visit, &seen));
    h.chain.Size = 1;
    // The bookkeeping is right again here, so the missing visitor alone causes the refusal.
    EXPECT_FALSE(tuzNetBufOwnershipTrace(&h.chain, nullptr, nullptr));
    tuzNetBufClear(&h.chain);

    EXPECT_FALSE(tuzNetBufPoolOwnershipQuiescenceV1Get()->Busy(pool));
    tuzNetBytesDestroy(bytes);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

// Walks the adapter through its protocol: Claim with a token, Prepare until the pool is quiet,
// then Restore to undo the claim or Clear to finish it.
TEST_F(BufferTest, PoolAdapterClaimsOnlyQuietCountablePools)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    tuzownershipref ref = tuzNetBufPoolOwnership(pool);
    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipadapterv1 *adapter = tuzNetBufPoolOwnershipAdapterV1(ref, &prep);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(prep, nullptr);
    // Just the addresses matter: they are the tokens that tell one claimant from another.
    int token = 0, other = 0;
    // Allocated before the claim, because a claimed pool gives out no further blocks.
    xnetblock *live = tuzNetBlockAlloc(pool, 1);
    ASSERT_TRUE(adapter->Claim(pool, &token));
    EXPECT_FALSE(adapter->Claim(pool, &other));
    EXPECT_EQ(prep->Prepare(pool, &token), TUZ_OWNERSHIP_PREPARE_BUSY);
    EXPECT_EQ(tuzNetBlockAlloc(pool, 1), nullptr);  // claimed: no new leases
    expectState();
    // Blocks can still be returned to a claimed pool. Otherwise it could never become quiet and
    // Prepare would stay busy.
    tuzNetBlockFree(live);
    // The pool is quiet now, but the wrong token still fails, and it must not disturb the claim
    // that the next line completes.
    EXPECT_EQ(prep->Prepare(pool, &other), TUZ_OWNERSHIP_PREPARE_FAILED);
    EXPECT_EQ(prep->Prepare(pool, &token), TUZ_OWNERSHIP_PREPARE_READY);
    EXPECT_FALSE(adapter->Hold(pool));  // frozen
    // Undoes both the freeze and the claim, as the new Claim shows.
    adapter->Restore(pool, &token);
    ASSERT_TRUE(adapter->Claim(pool, &token));
    adapter->Clear(pool, &token);  // marks it destroyed; the creator's reference remains
    EXPECT_FALSE(tuzNetBufPoolDestroy(pool));
    expectState();
    // Destroy was refused because the pool is already marked destroyed, so the creator's reference
    // is given up through Drop. The pool must not be used afterwards.
    adapter->Drop(pool);
}

TEST_F(BufferTest, BrokenLeaseCountsEndTheProcess)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetblock *b = tuzNetBlockAlloc(pool, 1);
    // State holds references and leases in one value, with 1 for the creator and kPoolLease for
    // each live block. Overwriting it removes the lease that the free has to return.
    pool->State = 1;  // the creator's reference, no lease
    EXPECT_DEATH(tuzNetBlockFree(b), "");
    // The death check ran in a child process, so the block is still live here. Its lease is
    // restored to make the real free balance.
    pool->State = 1 + kPoolLease;
    tuzNetBlockFree(b);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

// An engine bound as the pool's owner is held exactly while blocks live.
TEST_F(BufferTest, EngineOwnerIsHeldWhileBlocksLive)
{
    // Starts with one reference of its own, so the reference held by the pool shows up as a count
    // of 2.
    struct FakeEngine {
        int refs = 1;
    } engine;
    // In order: take a reference and report success, give it back, and name the engine's node for
    // ownership tracing, which is left empty here.
    static const tuz::net::EngineOwnerOps ops = {
        [](void *e) { return ++static_cast<FakeEngine *>(e)->refs > 0; },
        [](void *e) { --static_cast<FakeEngine *>(e)->refs; },
        [](void *) { return tuzownershipref{nullptr, nullptr}; },
    };
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    ASSERT_TRUE(tuz::net::bufPoolBindEngine(pool, &engine, &ops));
    xnetbuf c;
    tuzNetBufInit(&c, pool);
    ASSERT_TRUE(append(c, std::string(3000, 'e')));
    ASSERT_TRUE(tuzNetBufPrepend(&c, "p", 1));
    // The pool takes a single reference for all its live blocks and not one for each, so the count
    // stays at 2 after both writes.
    EXPECT_EQ(engine.refs, 2);
    // The owner cannot be changed while blocks live, or the reference taken from the old engine
    // could not be given back to it.
    EXPECT_FALSE(tuz::net::bufPoolBindEngine(pool, nullptr, nullptr));
    expectState();
    tuzNetBufConsume(&c, 1);
    EXPECT_EQ(engine.refs, 2);
    tuzNetBufClear(&c);
    // The last block has returned, so the engine is released at once and does not have to wait for
    // the pool to be destroyed.
    EXPECT_EQ(engine.refs, 1);
    EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
}

}  // namespace
