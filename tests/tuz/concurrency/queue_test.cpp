// ctest-label: concurrency
// Lock-free queues: capacity rounding, the flow-control results of each kind
// (full, empty, closed and drained, batches, NULL items, reset), caller rings
// and the record checks, cursors wrapping past 2^32, the second MPSC
// consumer, and threads: every MPMC item taken exactly once, per-producer
// order through the MPSC queue and the whole sequence through the SPSC one.
#include <tuz/queue.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tuz/expect_error.h"

namespace {

// The tests carry small integers as pointers: P(3) goes in and V reads 3 back out. No item is
// dereferenced, so the values need not be real addresses.
ptr P(uintptr_t v) { return reinterpret_cast<ptr>(v); }
uintptr_t V(ptr p) { return reinterpret_cast<uintptr_t>(p); }

void expectSizeOverflow() { expectError({ XERR_RANGE, "tuz.memory", 1, "size" }); }

/* The three kinds behind one interface, for the typed tests. */
struct Spsc {
    using Q = xspscqueue;
    using Elem = ptr;
    // A ring of plain pointers works with a single slot, while the two kinds with xqueueslot rings
    // start at 2. CallerRing halves this value to get a capacity that is too small: 0 here, 1 for
    // the others.
    static constexpr size_t kMin = 1;
    static constexpr auto InitBuffer = tuzSPSCQueueInitBuffer;
    static constexpr auto Create = tuzSPSCQueueCreate;
    static constexpr auto Unit = tuzSPSCQueueUnit;
    static constexpr auto Destroy = tuzSPSCQueueDestroy;
    static constexpr auto Push = tuzSPSCQueueTryPush;
    static constexpr auto PushBatch = tuzSPSCQueuePushBatch;
    static constexpr auto Pop = tuzSPSCQueueTryPop;
    static constexpr auto PopBatch = tuzSPSCQueuePopBatch;
    static constexpr auto Count = tuzSPSCQueueCount;
    static constexpr auto Close = tuzSPSCQueueClose;
    static constexpr auto IsClosed = tuzSPSCQueueIsClosed;
    static constexpr auto IsDrained = tuzSPSCQueueIsDrained;
    static constexpr auto Drain = tuzSPSCQueueDrain;
    static constexpr auto Reset = tuzSPSCQueueReset;
    static Elem *ring(Q *q) { return q->Items; }
    /* An empty queue moved to position `at`. */
    static void rebase(Q *q, uint32_t at)
    {
        // Equal cursors mean an empty queue, and this ring has no per-slot state, so moving both
        // is enough. The fields are written directly, so no other thread may be using the queue.
        q->Tail.Position.Value = at;
        q->Head.Position.Value = at;
    }
};

struct Mpsc {
    using Q = xmpscqueue;
    using Elem = xqueueslot;
    static constexpr size_t kMin = 2;
    static constexpr auto InitBuffer = tuzMPSCQueueInitBuffer;
    static constexpr auto Create = tuzMPSCQueueCreate;
    static constexpr auto Unit = tuzMPSCQueueUnit;
    static constexpr auto Destroy = tuzMPSCQueueDestroy;
    static constexpr auto Push = tuzMPSCQueueTryPush;
    static constexpr auto PushBatch = tuzMPSCQueuePushBatch;
    static constexpr auto Pop = tuzMPSCQueueTryPop;
    static constexpr auto PopBatch = tuzMPSCQueuePopBatch;
    static constexpr auto Count = tuzMPSCQueueCount;
    static constexpr auto Close = tuzMPSCQueueClose;
    static constexpr auto IsClosed = tuzMPSCQueueIsClosed;
    static constexpr auto IsDrained = tuzMPSCQueueIsDrained;
    static constexpr auto Drain = tuzMPSCQueueDrain;
    static constexpr auto Reset = tuzMPSCQueueReset;
    static Elem *ring(Q *q) { return q->Slots; }
    static void rebase(Q *q, uint32_t at)
    {
        // Each slot must carry the sequence of the position that will use it next, or the first
        // push would not see it as free. With capacity 4 and at = 0xFFFFFFFD the loop gives slot 1
        // that value, slots 2 and 3 the next two, and slot 0 the sequence 0, because at + i wraps
        // in 32 bits.
        for (uint32_t i = 0; i < q->Capacity; ++i)
            q->Slots[(at + i) & q->Mask].Sequence.Value = at + i;
        q->Tail.Position.Value = at;
        q->Head.Position.Value = at;
    }
};

struct Mpmc {
    using Q = xmpmcqueue;
    using Elem = xqueueslot;
    static constexpr size_t kMin = 2;
    static constexpr auto InitBuffer = tuzMPMCQueueInitBuffer;
    static constexpr auto Create = tuzMPMCQueueCreate;
    static constexpr auto Unit = tuzMPMCQueueUnit;
    static constexpr auto Destroy = tuzMPMCQueueDestroy;
    static constexpr auto Push = tuzMPMCQueueTryPush;
    static constexpr auto PushBatch = tuzMPMCQueuePushBatch;
    static constexpr auto Pop = tuzMPMCQueueTryPop;
    static constexpr auto PopBatch = tuzMPMCQueuePopBatch;
    static constexpr auto Count = tuzMPMCQueueCount;
    static constexpr auto Close = tuzMPMCQueueClose;
    static constexpr auto IsClosed = tuzMPMCQueueIsClosed;
    static constexpr auto IsDrained = tuzMPMCQueueIsDrained;
    static constexpr auto Drain = tuzMPMCQueueDrain;
    static constexpr auto Reset = tuzMPMCQueueReset;
    static Elem *ring(Q *q) { return q->Slots; }
    // Reuses the MPSC loop through a cast, which holds only while both records keep the same
    // layout; the size assertion below watches part of that.
    static void rebase(Q *q, uint32_t at) { Mpsc::rebase(reinterpret_cast<xmpscqueue *>(q), at); }
};

static_assert(sizeof(xqueuecursor32) == TUZ_QUEUE_CACHE_SPAN);
static_assert(offsetof(xmpmcqueue, Head) - offsetof(xmpmcqueue, Tail) == TUZ_QUEUE_CACHE_SPAN);
static_assert(sizeof(xmpscqueue) == sizeof(xmpmcqueue));

TEST(Queue, CapacityRounding)
{
    struct Case {
        size_t minimum;
        size_t capacity;
    };
    const Case cases[] = { { 1, 1 }, { 2, 2 }, { 3, 4 }, { 1000, 1024 }, { size_t{ 1 } << 30, size_t{ 1 } << 30 } };
    for (const Case &c : cases)
        EXPECT_EQ(tuzQueueCapacity(c.minimum), c.capacity) << c.minimum;
    // Both refusals return 0, so only the recorded error tells a zero request from one that is too
    // large: 2^30 + 1 would round up to 2^31.
    EXPECT_EQ(tuzQueueCapacity(0), 0u);
    expectArgument();
    EXPECT_EQ(tuzQueueCapacity((size_t{ 1 } << 30) + 1), 0u);
    expectSizeOverflow();
}

template <class K>
class QueueKind : public ::testing::Test {
protected:
    using Q = typename K::Q;
    Q *q = nullptr;
    void make(size_t minimum)
    {
        q = K::Create(minimum);
        ASSERT_NE(q, nullptr);
    }
    void TearDown() override { K::Destroy(q); }
};

using Kinds = ::testing::Types<Spsc, Mpsc, Mpmc>;
TYPED_TEST_SUITE(QueueKind, Kinds);

TYPED_TEST(QueueKind, SmallestQueue)
{
    this->make(1);
    EXPECT_EQ(this->q->Capacity, TypeParam::kMin);
    EXPECT_EQ(this->q->Allocation, TypeParam::ring(this->q));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(this->q) % TUZ_QUEUE_CACHE_SPAN, 0u);
}

TYPED_TEST(QueueKind, FullKeepsItemsAndFreesOneSlotPerPop)
{
    this->make(4);
    for (uintptr_t i = 1; i <= 4; ++i)
        ASSERT_EQ(TypeParam::Push(this->q, P(i)), XQUEUE_OK);
    EXPECT_EQ(TypeParam::Push(this->q, P(5)), XQUEUE_FULL);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(TypeParam::Count(this->q), 4u);
    ptr out;
    ASSERT_EQ(TypeParam::Pop(this->q, &out), XQUEUE_OK);
    EXPECT_EQ(V(out), 1u);
    EXPECT_EQ(TypeParam::Push(this->q, P(5)), XQUEUE_OK);
    EXPECT_EQ(TypeParam::Push(this->q, P(6)), XQUEUE_FULL);
    for (uintptr_t i = 2; i <= 5; ++i) {
        ASSERT_EQ(TypeParam::Pop(this->q, &out), XQUEUE_OK);
        EXPECT_EQ(V(out), i);
    }
    out = P(99);
    EXPECT_EQ(TypeParam::Pop(this->q, &out), XQUEUE_EMPTY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TYPED_TEST(QueueKind, NullIsAnItem)
{
    this->make(2);
    ASSERT_EQ(TypeParam::Push(this->q, nullptr), XQUEUE_OK);
    // Because null can be an item, a caller must go by the result code: XQUEUE_OK with a null out
    // is a real item, XQUEUE_EMPTY is not. The non-null start value proves that the pop wrote.
    ptr out = P(1);
    EXPECT_EQ(TypeParam::Pop(this->q, &out), XQUEUE_OK);
    EXPECT_EQ(out, nullptr);
}

TYPED_TEST(QueueKind, CloseDrainsInOrderThenReportsClosed)
{
    this->make(8);
    for (uintptr_t i = 1; i <= 3; ++i)
        ASSERT_EQ(TypeParam::Push(this->q, P(i)), XQUEUE_OK);
    TypeParam::Close(this->q);
    TypeParam::Close(this->q);
    EXPECT_TRUE(TypeParam::IsClosed(this->q));
    // Closed and drained are separate states: three items are still inside, and they can be popped
    // although new pushes are refused.
    EXPECT_FALSE(TypeParam::IsDrained(this->q));
    EXPECT_EQ(TypeParam::Push(this->q, P(4)), XQUEUE_CLOSED);
    const ptr more[] = { P(4) };
    xqueuebatchresult b = TypeParam::PushBatch(this->q, more, 1);
    EXPECT_EQ(b.Result, XQUEUE_CLOSED);
    EXPECT_EQ(b.Count, 0u);
    ptr out;
    for (uintptr_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(TypeParam::Pop(this->q, &out), XQUEUE_OK);
        EXPECT_EQ(V(out), i);
    }
    out = P(7);
    // Once the last item is gone the answer is XQUEUE_CLOSED, not XQUEUE_EMPTY, so a consumer can
    // tell that nothing more will come. The MPMC and SPSC thread tests end their loops on this.
    EXPECT_EQ(TypeParam::Pop(this->q, &out), XQUEUE_CLOSED);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(TypeParam::IsDrained(this->q));
    ptr several[4];
    b = TypeParam::PopBatch(this->q, several, 4);
    EXPECT_EQ(b.Result, XQUEUE_CLOSED);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TYPED_TEST(QueueKind, BatchesMoveWhatFits)
{
    this->make(8);
    ptr items[10];
    for (uintptr_t i = 0; i < 10; ++i)
        items[i] = P(i + 1);
    ASSERT_EQ(TypeParam::PushBatch(this->q, items, 5).Count, 5u);
    // Five of eight slots are taken, so only the first three of the ten items go in. A partial
    // batch still reports XQUEUE_OK; the caller has to read Count and offer the rest again.
    xqueuebatchresult b = TypeParam::PushBatch(this->q, items, 10);
    EXPECT_EQ(b.Result, XQUEUE_OK);
    EXPECT_EQ(b.Count, 3u); // three slots were free
    b = TypeParam::PushBatch(this->q, items, 10);
    EXPECT_EQ(b.Result, XQUEUE_FULL);
    EXPECT_EQ(b.Count, 0u);
    // An empty batch succeeds even on a full queue and with a null array, so the count is looked
    // at before either.
    b = TypeParam::PushBatch(this->q, nullptr, 0);
    EXPECT_EQ(b.Result, XQUEUE_OK);
    EXPECT_EQ(b.Count, 0u);

    ptr out[16] = {};
    b = TypeParam::PopBatch(this->q, out, 6);
    EXPECT_EQ(b.Result, XQUEUE_OK);
    ASSERT_EQ(b.Count, 6u);
    // Two batches in order: 1 to 5, then the accepted 1, 2, 3. The pop of six stops after the
    // second 1 and leaves 2 and 3 for the next call.
    const uintptr_t want[] = { 1, 2, 3, 4, 5, 1, 2, 3 };
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(V(out[i]), want[i]);
    b = TypeParam::PopBatch(this->q, out, 16);
    ASSERT_EQ(b.Count, 2u);
    EXPECT_EQ(V(out[0]), 2u);
    EXPECT_EQ(V(out[1]), 3u);
    b = TypeParam::PopBatch(this->q, out, 16);
    EXPECT_EQ(b.Result, XQUEUE_EMPTY);
    EXPECT_EQ(b.Count, 0u);
}

TYPED_TEST(QueueKind, BadArraysAreArgumentErrors)
{
    this->make(4);
    ptr *ring = reinterpret_cast<ptr *>(TypeParam::ring(this->q));
    alignas(8) unsigned char raw[24];
    struct Case {
        const char *what;
        ptr *array;
    };
    // Arrays that overlap the record or the ring are refused because a pop would write its results
    // over the queue's own cursors or slots.
    const Case cases[] = {
        { "null", nullptr },
        { "misaligned", reinterpret_cast<ptr *>(raw + 1) },
        { "inside the queue", reinterpret_cast<ptr *>(this->q) },
        { "inside the ring", ring },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TypeParam::PushBatch(this->q, c.array, 1).Result, XQUEUE_ERROR);
        expectArgument();
        EXPECT_EQ(TypeParam::PopBatch(this->q, c.array, 1).Result, XQUEUE_ERROR);
        expectArgument();
        EXPECT_EQ(TypeParam::Pop(this->q, c.array), XQUEUE_ERROR);
        expectArgument();
    }
    EXPECT_EQ(TypeParam::Count(this->q), 0u);
}

TYPED_TEST(QueueKind, ResetRefusesItemsAndReopens)
{
    this->make(4);
    ASSERT_EQ(TypeParam::Push(this->q, P(1)), XQUEUE_OK);
    TypeParam::Close(this->q);
    // One item is left, so Reset refuses with XERR_AGAIN and leaves the queue closed, rather than
    // dropping a pointer the caller may still have to release.
    EXPECT_FALSE(TypeParam::Reset(this->q));
    expectError({ XERR_AGAIN, "tuz.core", 1, "capacity" });
    EXPECT_TRUE(TypeParam::IsClosed(this->q));

    std::vector<uintptr_t> seen;
    auto collect = [](ptr item, ptr ctx) { static_cast<std::vector<uintptr_t> *>(ctx)->push_back(V(item)); };
    EXPECT_EQ(TypeParam::Drain(this->q, collect, &seen), 1u);
    EXPECT_EQ(seen, std::vector<uintptr_t>{ 1 });
    EXPECT_TRUE(TypeParam::Reset(this->q));
    EXPECT_FALSE(TypeParam::IsClosed(this->q));
    EXPECT_EQ(this->q->Tail.Position.Value, 0u);
    ASSERT_EQ(TypeParam::Push(this->q, P(2)), XQUEUE_OK);
    EXPECT_EQ(TypeParam::Drain(this->q, nullptr, nullptr), 1u);
}

TYPED_TEST(QueueKind, CursorsWrapPast32Bits)
{
    this->make(4);
    // Starts three positions short of 2^32. The first batch uses 0xFFFFFFFD, 0xFFFFFFFE,
    // 0xFFFFFFFF and 0, leaving Tail at 1; unsigned subtraction still gives 1 - 0xFFFFFFFD = 4
    // items.
    TypeParam::rebase(this->q, 0xFFFFFFFDu);
    for (int round = 0; round < 3; ++round) {
        ptr items[] = { P(1), P(2), P(3), P(4) };
        ASSERT_EQ(TypeParam::PushBatch(this->q, items, 4).Count, 4u);
        EXPECT_EQ(TypeParam::Push(this->q, P(5)), XQUEUE_FULL);
        EXPECT_EQ(TypeParam::Count(this->q), 4u);
        ptr out;
        ASSERT_EQ(TypeParam::Pop(this->q, &out), XQUEUE_OK);
        EXPECT_EQ(V(out), 1u);
        ptr rest[4];
        xqueuebatchresult b = TypeParam::PopBatch(this->q, rest, 4);
        ASSERT_EQ(b.Count, 3u);
        EXPECT_EQ(V(rest[2]), 4u);
        EXPECT_EQ(TypeParam::Pop(this->q, &out), XQUEUE_EMPTY);
    }
    EXPECT_LT(this->q->Tail.Position.Value, 16u); // it did wrap
}

TYPED_TEST(QueueKind, CallerRing)
{
    using Elem = typename TypeParam::Elem;
    typename TypeParam::Q q;
    alignas(8) Elem ring[8];
    memset(ring, 0xAB, sizeof ring);
    ASSERT_TRUE(TypeParam::InitBuffer(&q, ring, 8));
    EXPECT_EQ(q.Allocation, nullptr);
    EXPECT_EQ(TypeParam::Push(&q, P(1)), XQUEUE_OK);
    ptr out;
    EXPECT_EQ(TypeParam::Pop(&q, &out), XQUEUE_OK);
    EXPECT_EQ(V(out), 1u);
    TypeParam::Unit(&q); // the ring stays ours
    EXPECT_EQ(q.Capacity, 0u);

    struct Case {
        const char *what;
        void *ring;
        size_t capacity;
    };
    alignas(8) unsigned char raw[sizeof ring + 8];
    typename TypeParam::Q inside[2];
    const Case bad[] = {
        { "null ring", nullptr, 8 },
        { "misaligned", raw + 4, 4 },
        { "not a power of two", ring, 6 },
        { "zero", ring, 0 },
        { "below the minimum", ring, TypeParam::kMin / 2 },
        { "overlaps the queue", &inside[0], 2 },
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(TypeParam::InitBuffer(&inside[0], static_cast<Elem *>(c.ring), c.capacity));
        expectArgument();
    }
    // SIZE_MAX / 2 is odd and so not a power of two either, yet the error is the range one: the
    // size test comes before the shape test. The byte size of such a ring would not fit in size_t.
    EXPECT_FALSE(TypeParam::InitBuffer(&q, ring, SIZE_MAX / 2));
    expectSizeOverflow();
}

TYPED_TEST(QueueKind, BrokenRecordsAreStateErrors)
{
    this->make(4);
    // A good copy to put back after each case; the next case would otherwise start with two broken
    // fields, and TearDown needs the true Allocation to free the ring.
    typename TypeParam::Q saved = *this->q;
    struct Case {
        const char *what;
        void (*corrupt)(typename TypeParam::Q *);
    };
    // Each case breaks one relation: the mask of a 4-slot ring must be 3, the capacity must be a
    // power of two, and an owned Allocation must be the ring's own address.
    const Case cases[] = {
        { "mask", [](typename TypeParam::Q *q) { q->Mask = 1; } },
        { "capacity", [](typename TypeParam::Q *q) { q->Capacity = 3; } },
        { "foreign allocation", [](typename TypeParam::Q *q) { q->Allocation = q->Allocation + 1; } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.corrupt(this->q);
        EXPECT_EQ(TypeParam::Push(this->q, P(1)), XQUEUE_ERROR);
        expectState();
        // Count has no result code, so it returns 0 and the recorded error alone shows that the
        // queue is not merely empty.
        EXPECT_EQ(TypeParam::Count(this->q), 0u);
        expectState();
        *this->q = saved;
    }
    EXPECT_EQ(TypeParam::Push(nullptr, P(1)), XQUEUE_ERROR);
    expectArgument();
    typename TypeParam::Q zero;
    memset(&zero, 0, sizeof zero);
    ptr out;
    EXPECT_EQ(TypeParam::Pop(&zero, &out), XQUEUE_ERROR);
    expectState();
    TypeParam::Unit(&zero); // never initialised: nothing to free
    expectState();
}

TEST(Queue, SpscCursorsTooFarApartAreCorrupt)
{
    xspscqueue *q = tuzSPSCQueueCreate(4);
    // This kind has no slot sequences to check, so it compares the cursors: 9 - 0 is more than the
    // capacity of 4, which no run of pushes and pops can produce. Both ends must notice.
    q->Tail.Position.Value = 9;
    EXPECT_EQ(tuzSPSCQueueTryPush(q, P(1)), XQUEUE_ERROR);
    expectState();
    ptr out;
    EXPECT_EQ(tuzSPSCQueueTryPop(q, &out), XQUEUE_ERROR);
    expectState();
    q->Tail.Position.Value = 0;
    tuzSPSCQueueDestroy(q);
}

TEST(Queue, SecondMpscConsumerIsRefused)
{
    xmpscqueue *q = tuzMPSCQueueCreate(4);
    ASSERT_EQ(tuzMPSCQueueTryPush(q, P(1)), XQUEUE_OK);
    ASSERT_EQ(tuzMPSCQueueTryPush(q, P(2)), XQUEUE_OK);
    // The copy has its own Head but shares the slots. Its pop moves the first slot's sequence on,
    // so when q looks at that slot with its old Head the numbers no longer agree and the pop
    // fails, instead of handing out item 1 twice.
    xmpscqueue other = *q; // a second consumer over the same ring
    ptr out;
    ASSERT_EQ(tuzMPSCQueueTryPop(&other, &out), XQUEUE_OK);
    EXPECT_EQ(tuzMPSCQueueTryPop(q, &out), XQUEUE_ERROR);
    expectState();
    tuzMPSCQueueDestroy(q);
}

/* ---- threads ---- */

constexpr uintptr_t kPerProducer = 20000;

// Producer in the high 32 bits, item number in the low 32. The + 1 keeps the first item of
// producer 0 from being null, and encode(2, 4) gives 0x200000005. This needs a 64-bit uintptr_t.
uintptr_t encode(uintptr_t producer, uintptr_t n) { return (producer << 32) | (n + 1); }

TEST(QueueThreads, MpmcPassesEveryItemExactlyOnce)
{
    constexpr int kProducers = 4, kConsumers = 4;
    xmpmcqueue *q = tuzMPMCQueueCreate(64);
    ASSERT_NE(q, nullptr);
    // One counter per item, 4 * 20000 = 80000 in all; they are atomic because two consumers that
    // got the same item would raise the same one.
    std::vector<std::atomic<uint8_t>> seen(kProducers * kPerProducer);
    std::atomic<int> producing{ kProducers };
    std::vector<std::thread> threads;
    for (uintptr_t p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            uintptr_t n = 0;
            while (n < kPerProducer) {
                // Mixes batches with single pushes. n grows by what was accepted, so a first batch
                // cut short to 2 leaves n at 2 and the next round is a single push.
                if (n % 3 == 0) {
                    ptr batch[5];
                    size_t k = std::min<uintptr_t>(5, kPerProducer - n);
                    for (size_t i = 0; i < k; ++i)
                        batch[i] = P(encode(p, n + i));
                    xqueuebatchresult b = tuzMPMCQueuePushBatch(q, batch, k);
                    ASSERT_NE(b.Result, XQUEUE_ERROR);
                    n += b.Count;
                } else if (tuzMPMCQueueTryPush(q, P(encode(p, n))) == XQUEUE_OK) {
                    ++n;
                }
            }
            // The decrement returns 0 to exactly one producer, the last. Closing sooner would
            // refuse the others' pushes, and their loops do not end until every item is accepted.
            if (--producing == 0)
                tuzMPMCQueueClose(q);
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            for (;;) {
                ptr items[4];
                xqueuebatchresult b;
                if (c % 2) {
                    b = tuzMPMCQueuePopBatch(q, items, 4);
                } else {
                    b.Result = tuzMPMCQueueTryPop(q, items);
                    b.Count = b.Result == XQUEUE_OK;
                }
                ASSERT_NE(b.Result, XQUEUE_ERROR);
                // Closed here means closed and empty, so no item is left behind. XQUEUE_EMPTY has
                // a Count of 0 and simply goes round again.
                if (b.Result == XQUEUE_CLOSED)
                    return;
                for (size_t i = 0; i < b.Count; ++i) {
                    uintptr_t v = V(items[i]);
                    // Undoes encode: producer 2 with low half 5 becomes 2 * 20000 + 5 - 1 = 40004.
                    seen[(v >> 32) * kPerProducer + (v & 0xFFFFFFFFu) - 1]++;
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    size_t once = 0;
    for (auto &s : seen)
        once += s.load() == 1;
    EXPECT_EQ(once, seen.size());
    EXPECT_TRUE(tuzMPMCQueueIsDrained(q));
    tuzMPMCQueueDestroy(q);
}

TEST(QueueThreads, MpscKeepsEachProducersOrder)
{
    constexpr int kProducers = 4;
    xmpscqueue *q = tuzMPSCQueueCreate(32);
    std::vector<std::thread> producers;
    for (uintptr_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uintptr_t n = 0; n < kPerProducer;)
                if (tuzMPSCQueueTryPush(q, P(encode(p, n))) == XQUEUE_OK)
                    ++n;
        });
    }
    // The main thread is the sole consumer. Low halves begin at 1, so each producer's expected
    // number does too.
    std::vector<uintptr_t> next(kProducers, 1);
    size_t taken = 0;
    while (taken < kProducers * kPerProducer) {
        ptr items[8];
        xqueuebatchresult b = tuzMPSCQueuePopBatch(q, items, 8);
        ASSERT_NE(b.Result, XQUEUE_ERROR);
        for (size_t i = 0; i < b.Count; ++i) {
            uintptr_t v = V(items[i]);
            ASSERT_EQ(v & 0xFFFFFFFFu, next[v >> 32]++);
        }
        taken += b.Count;
    }
    // Join first: a producer may still be inside the call that pushed its last item when that item
    // is popped, so destroying the queue earlier could pull it away.
    for (auto &t : producers)
        t.join();
    tuzMPSCQueueDestroy(q);
}

TEST(QueueThreads, SpscDeliversTheSequence)
{
    constexpr uintptr_t kItems = 100000;
    xspscqueue *q = tuzSPSCQueueCreate(16);
    std::thread producer([&] {
        ptr batch[3];
        for (uintptr_t n = 1; n <= kItems;) {
            size_t k = std::min<uintptr_t>(3, kItems - n + 1);
            for (size_t i = 0; i < k; ++i)
                batch[i] = P(n + i);
            // Only the accepted part counts; the remainder is built again and offered on the next
            // pass.
            n += tuzSPSCQueuePushBatch(q, batch, k).Count;
        }
        // Closed after the last push, so the consumer sees XQUEUE_CLOSED only when it has taken
        // everything.
        tuzSPSCQueueClose(q);
    });
    uintptr_t expected = 1;
    for (;;) {
        ptr out;
        xqueueresult r = tuzSPSCQueueTryPop(q, &out);
        ASSERT_NE(r, XQUEUE_ERROR);
        if (r == XQUEUE_CLOSED)
            break;
        if (r == XQUEUE_OK) {
            ASSERT_EQ(V(out), expected++);
        }
    }
    producer.join();
    EXPECT_EQ(expected, kItems + 1);
    tuzSPSCQueueDestroy(q);
}

}  // namespace
