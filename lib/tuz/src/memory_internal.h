/* Shared internals of the memory module: the block header layout, the
 * backend calls, the heap core and the hooks through which the heap feeds the
 * debug layer, the statistics and the allocation budgets, and the inlined
 * spin words of the heap's common path. */
#ifndef TUZ_MEMORY_INTERNAL_H
#define TUZ_MEMORY_INTERNAL_H

#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/memory_stats.h>

#include <atomic>
#include <cstdint>

#include "platform/sched.h"

struct tuzheapheader;

TUZ_BEGIN_DECLS

ptr tuzBackendAlloc(size_t size);
void tuzBackendFree(ptr memory);
ptr tuzHeapAlloc(size_t size, bool zero, cstr file, uint32_t line, xallocationbudget *budget);
void tuzHeapFree(ptr memory, cstr file, uint32_t line);
ptr tuzHeapRealloc(ptr memory, size_t size, cstr file, uint32_t line);
struct tuzheapheader *tuzHeapFindHeader(const void *memory);

bool tuzMemDebugFailCheck(void);
void tuzMemDebugTempAlloc(size_t bytes, cstr file, uint32_t line);
void tuzMemDebugTempRelease(size_t bytes, xmemdebugeventkind kind, cstr file, uint32_t line);

TUZ_END_DECLS

/* 96 bytes directly before every user pointer. */
struct tuzheapheader {
    uint32_t magic;
    uint16_t cls;
    uint16_t kind;
    uint64_t size;
    void *raw;
    xallocationbudget *budget;
    tuzheapheader *prev;
    tuzheapheader *next;
    cstr allocFile;
    cstr freeFile;
    uint32_t allocLine;
    uint32_t freeLine;
    uint32_t state;
    uint32_t reserved[4];
    uint32_t headGuard;
};
static_assert(sizeof(tuzheapheader) == 96, "block header is 96 bytes");

namespace tuz::mem {

constexpr uint32_t kMagic = 0x584D454Du;  // 'M','E','M','X' in memory order
constexpr uint16_t kKindPooled = 1;
constexpr uint16_t kKindDirect = 2;
constexpr uint16_t kClassDirect = 0xFFFF;
constexpr uint32_t kStateLive = 1;
constexpr uint32_t kStateFreed = 2;
constexpr uint32_t kStateQuarantined = 3;
constexpr uint32_t kStateTracked = 0x100;
constexpr size_t kClassCount = 64;
constexpr size_t kClassCutoff = 1024;
constexpr uint8_t kFillNew = 0xCD;
constexpr uint8_t kFillFreed = 0xDD;

inline uint8_t *userOf(tuzheapheader *h) { return reinterpret_cast<uint8_t *>(h) + sizeof(tuzheapheader); }
inline tuzheapheader *headerOf(const void *p)
{
    return reinterpret_cast<tuzheapheader *>(reinterpret_cast<uintptr_t>(p) - sizeof(tuzheapheader));
}
inline size_t capacityOf(const tuzheapheader *h)
{
    return h->kind == kKindPooled ? (static_cast<size_t>(h->cls) + 1) * 16 : static_cast<size_t>(h->size);
}
inline bool headerValid(const tuzheapheader *h)
{
    return h->magic == kMagic &&
           ((h->kind == kKindPooled && h->cls < kClassCount) || (h->kind == kKindDirect && h->cls == kClassDirect));
}

/* Guard words: derived from the user pointer (and the size for the tail). */
uint32_t headGuardFor(const void *user);
uint32_t tailGuardFor(const void *user, uint64_t size);
void writeGuards(tuzheapheader *h);
bool headGuardIntact(const tuzheapheader *h);
bool tailGuardIntact(const tuzheapheader *h);

/* Yield to another thread; the spin words call it after repeated failures. */
inline void yieldThread() { tuzPlatformYield(); }

/* 32-bit spin word: compare-exchange 0 -> 1, yield every 1024 failures. The
 * same protocol as tuzSpinAcquire, inlined because the heap's common path
 * takes one on every allocation and free. */
inline void spinAcquire(std::atomic<uint32_t> &w)
{
    uint32_t failures = 0;
    for (;;) {
        uint32_t expected = 0;
        if (w.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        do {
            __builtin_ia32_pause();
            if (++failures % 1024 == 0)
                yieldThread();
        } while (w.load(std::memory_order_relaxed) != 0);
    }
}
inline void spinRelease(std::atomic<uint32_t> &w) { w.store(0, std::memory_order_release); }

struct SpinGuard {
    std::atomic<uint32_t> &word;
    explicit SpinGuard(std::atomic<uint32_t> &w) : word(w) { spinAcquire(word); }
    ~SpinGuard() { spinRelease(word); }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;
};

/* Native id of the calling thread (never 0). */
inline uint64_t currentThreadId() { return tuzPlatformThreadId(); }

/* Heap set-up (class table, locks) on first use. */
void heapSetup();
/* Backend record under the allocator spin word; set fails once the backend was used. */
bool backendSet(const xallocator *allocator);
void backendGet(xallocator *out);
/* For tests: blocks of a class in the calling thread's cache and on the global list. */
void heapClassCounts(size_t cls, uint32_t *cached, uint32_t *globalFree);

/* --- debug layer hooks (memory_debug.cpp) --- */

/* The single debug spin word: counters, ring, quarantine. */
extern std::atomic<uint32_t> gDebugSpin;
/* Whether new blocks are tracked; the first call switches debugging on. */
bool debugActive();
void debugOnRegister(tuzheapheader *h);
/* Tracked block leaving the live table; returns false when a guard was damaged. */
bool debugOnFree(tuzheapheader *h, bool headOk, bool tailOk);
/* Debug lock must not be held. Returns true when h is in the quarantine. */
bool debugQuarantineContains(const tuzheapheader *h);
/* Puts a tracked freed direct block into the quarantine; evicted blocks go back to the backend. */
void debugQuarantinePut(tuzheapheader *h);
void debugRecordEvent(xmemdebugeventkind kind, const void *address, size_t size, cstr file, uint32_t line);
void debugRecordMisuse(xmemdebugeventkind kind, const void *address, size_t size, cstr file, uint32_t line);
void debugOnResizeInPlace(tuzheapheader *h, uint64_t oldSize, cstr file, uint32_t line);
void debugOnResizeMoved(const void *address, size_t size, cstr file, uint32_t line);
void debugGuardEvents(tuzheapheader *h, bool headOk, bool tailOk, cstr file, uint32_t line);
/* An arena's CurrentBytes went from 0 to non-zero (true) or back (false). */
void tempArenaBusy(bool busy);

/* Live table access for snapshots (heap.cpp). */
size_t liveTableCount();
/* Copies up to capacity tracked live blocks; returns how many exist. */
size_t liveTableCopyTracked(xmemdebugallocation *out, size_t capacity);

/* --- statistics recorders (memory_stats.cpp); each returns at once when off --- */
enum StatCounter : int {
    kMallocCalls, kMallocBytes, kCallocCalls, kCallocBytes, kReallocCalls, kReallocBytes,
    kMemDupCalls, kMemDupBytes, kFreeCalls, kTempCalls, kTempBytes, kBlockAllocCalls,
    kBlockAllocBytes, kBlockFreeCalls, kBlockFreeBytes, kPooledAllocCalls, kPooledAllocBytes,
    kDirectAllocCalls, kDirectAllocBytes, kBackingAllocCalls, kBackingAllocBytes,
    kBackingReallocCalls, kBackingReallocBytes, kBackingFreeCalls, kStatCounterCount
};
extern std::atomic<uint32_t> gStatsEnabled;
void statsCountSlow(StatCounter calls, StatCounter bytesCounter, uint64_t bytes);
void statsCountBlockSlow(uint64_t bytes, int cls);
inline void statsCount(StatCounter calls, StatCounter bytesCounter, uint64_t bytes)
{
    if (gStatsEnabled.load(std::memory_order_relaxed))
        statsCountSlow(calls, bytesCounter, bytes);
}
/* A handed-out block: BlockAlloc plus Pooled with its class (cls >= 0) or Direct. */
inline void statsCountBlock(uint64_t bytes, int cls)
{
    if (gStatsEnabled.load(std::memory_order_relaxed))
        statsCountBlockSlow(bytes, cls);
}

/* --- budgets (memory_budget.cpp) --- */
xallocationbudget *budgetInnermost();
bool budgetCharge(xallocationbudget *budget, size_t size);
void budgetUncharge(xallocationbudget *budget, size_t size);

}  // namespace tuz::mem

#endif
