/* Heap statistics: stripes of saturating counters, each with its own
 * per-class call and byte counters (summed by the snapshot). A thread takes a
 * stripe of its own on its first count, so up to kStripeCount threads count
 * without sharing a cache line or a spin word; more threads share stripes
 * round robin. A stripe keeps what an exited thread counted, so sums stay
 * whole. Recorders do nothing while statistics are off; enable, reset and
 * snapshots hold every stripe, taken in index order and released in reverse,
 * so a snapshot is consistent. */
#define TUZ_MEMORY_DECLARATIONS_ONLY
#include "core/error_internal.h"
#include "memory/memory_internal.h"

#include <cstring>

using namespace tuz::mem;


namespace {

constexpr size_t kStripeCount = 64;

// No member initialisers: the stripes are zero from static storage, and an
// initialiser would have start-up write to each of their pages, all of them
// faults, while statistics are off and nothing else reads them.
struct alignas(64) StatStripe {
    volatile uint32_t spin;
    uint64_t counters[kStatCounterCount];
    uint64_t classCalls[kClassCount];
    uint64_t classBytes[kClassCount];
};

StatStripe gStripes[kStripeCount];

inline void addSat(uint64_t &cell, uint64_t v) { cell = cell + v < cell ? UINT64_MAX : cell + v; }

struct AllStripes {
    AllStripes()
    {
        for (auto &s : gStripes)
            tuzSpinAcquireInline(&s.spin);
    }
    ~AllStripes()
    {
        for (size_t i = kStripeCount; i-- > 0;)
            tuzSpinRelease(&gStripes[i].spin);
    }
};

std::atomic<uint32_t> gNextStripe{0};
/* The calling thread's stripe index plus one; 0 until its first count. */
__thread uint32_t tStripe TUZ_HEAP_TLS;

StatStripe &myStripe()
{
    uint32_t i = tStripe;
    if (__builtin_expect(i == 0, 0)) {
        i = gNextStripe.fetch_add(1, std::memory_order_relaxed) % kStripeCount + 1;
        tStripe = i;
    }
    return gStripes[i - 1];
}

}  // namespace

namespace tuz::mem {

void statsCountSlow(StatCounter calls, StatCounter bytesCounter, uint64_t bytes)
{
    StatStripe &s = myStripe();
    TuzSpinGuard g(&s.spin);
    if (!gStatsEnabled.load(std::memory_order_relaxed))
        return;
    addSat(s.counters[calls], 1);
    if (bytesCounter != kStatCounterCount)
        addSat(s.counters[bytesCounter], bytes);
}

void statsCountBlockSlow(uint64_t bytes, int cls)
{
    StatStripe &s = myStripe();
    TuzSpinGuard g(&s.spin);
    if (!gStatsEnabled.load(std::memory_order_relaxed))
        return;
    addSat(s.counters[kBlockAllocCalls], 1);
    addSat(s.counters[kBlockAllocBytes], bytes);
    if (cls < 0) {
        addSat(s.counters[kDirectAllocCalls], 1);
        addSat(s.counters[kDirectAllocBytes], bytes);
        return;
    }
    addSat(s.counters[kPooledAllocCalls], 1);
    addSat(s.counters[kPooledAllocBytes], bytes);
    addSat(s.classCalls[cls], 1);
    addSat(s.classBytes[cls], bytes);
}

}  // namespace tuz::mem

extern "C" {

void tuzMemStatsEnable(bool bEnable)
{
    AllStripes all;
    gStatsEnabled.store(bEnable ? 1 : 0, std::memory_order_seq_cst);
}

bool tuzMemStatsEnabled(void) { return gStatsEnabled.load(std::memory_order_seq_cst) != 0; }

void tuzMemStatsReset(void)
{
    AllStripes all;
    for (auto &s : gStripes) {
        memset(s.counters, 0, sizeof s.counters);
        memset(s.classCalls, 0, sizeof s.classCalls);
        memset(s.classBytes, 0, sizeof s.classBytes);
    }
}

void tuzMemStatsGet(xmemstats *out)
{
    if (!out) {
        tuzRaiseArgument();
        return;
    }
    AllStripes all;
    memset(out, 0, sizeof *out);
    out->Enabled = gStatsEnabled.load(std::memory_order_relaxed) != 0;
    out->ClassStep = TUZ_MEM_STATS_CLASS_STEP;
    out->ClassCutoff = TUZ_MEM_STATS_CLASS_CUTOFF;
    out->ClassCount = TUZ_MEM_STATS_CLASS_COUNT;
    uint64_t sums[kStatCounterCount] = {};
    for (auto &s : gStripes)
        for (int i = 0; i < kStatCounterCount; ++i)
            addSat(sums[i], s.counters[i]);
    // The 24 counters sit back to back in xmemstats, in recorder order.
    memcpy(&out->MallocCalls, sums, sizeof sums);
    for (auto &s : gStripes) {
        for (size_t i = 0; i < kClassCount; ++i) {
            addSat(out->ClassCalls[i], s.classCalls[i]);
            addSat(out->ClassBytes[i], s.classBytes[i]);
        }
    }
}

}  // extern "C"

static_assert(offsetof(xmemstats, BackingFreeCalls) - offsetof(xmemstats, MallocCalls) ==
                  (kStatCounterCount - 1) * sizeof(uint64_t),
              "xmemstats counters follow the recorder order");
