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

#include "core/spin_internal.h"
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
constexpr uint32_t kGuardK1 = 0xA5C3E18Fu;
constexpr uint32_t kGuardK2 = 0x3C96D2B7u;
inline uint32_t headGuardFor(const void *user)
{
    uint64_t v = reinterpret_cast<uintptr_t>(user);
    return static_cast<uint32_t>(v >> 32) ^ static_cast<uint32_t>(v) ^ kGuardK1;
}
inline uint32_t tailGuardFor(const void *user, uint64_t size)
{
    uint64_t v = reinterpret_cast<uintptr_t>(user);
    uint32_t f = static_cast<uint32_t>(v >> 32) ^ static_cast<uint32_t>(v);
    return f ^ static_cast<uint32_t>(size) ^ static_cast<uint32_t>(size >> 32) ^ kGuardK2;
}
inline void writeGuards(tuzheapheader *h)
{
    uint8_t *u = userOf(h);
    h->headGuard = headGuardFor(u);
    uint32_t tail = tailGuardFor(u, h->size);
    __builtin_memcpy(u + h->size, &tail, 4);
}
inline bool headGuardIntact(const tuzheapheader *h) { return h->headGuard == headGuardFor(h + 1); }
inline bool tailGuardIntact(const tuzheapheader *h)
{
    uint32_t tail;
    __builtin_memcpy(&tail, reinterpret_cast<const uint8_t *>(h + 1) + h->size, 4);
    return tail == tailGuardFor(h + 1, h->size);
}

/* A direct block mapped from the kernel rather than taken from the backend
 * carries this mark in its last reserved word. */
constexpr uint32_t kMappedMark = 0x4D415050u;
inline bool directMapped(const tuzheapheader *h) { return h->reserved[3] == kMappedMark; }
/* tuzMallocAt for a caller that writes all size bytes at once (a whole-file
 * read): the new fill is left out, so the caller must fill whatever it does
 * not write with kFillNew. */
ptr allocForOverwrite(size_t size, cstr file, uint32_t line);
/* Gives a direct block's memory back where it came from (magic cleared). */
void directRelease(tuzheapheader *h);

/* A tracked block keeps the sequence of its ALLOC event in the reserved
 * words: live snapshots list blocks newest first within a live-table bucket. */
inline void setLiveSerial(tuzheapheader *h, uint64_t serial) { __builtin_memcpy(h->reserved, &serial, 8); }
inline uint64_t liveSerialOf(const tuzheapheader *h)
{
    uint64_t serial;
    __builtin_memcpy(&serial, h->reserved, 8);
    return serial;
}

/* The heap's thread-locals live in the static TLS block: the library is
 * static, so no __tls_get_addr call sits on the allocation path. */
#define TUZ_HEAP_TLS __attribute__((tls_model("initial-exec")))

/* What the allocation path reads of the calling thread on every call, in one
 * block of static thread storage: the innermost budget scope and the failure
 * injection. Plain __thread so that no TLS wrapper call is involved. */
struct HeapThread {
    xallocationscope *innermost;
    uint64_t failRemaining;
    uint8_t failArmed;
    uint8_t failTriggered;
};
extern __thread HeapThread tHeapThread TUZ_HEAP_TLS;

/* Yield to another thread. */
inline void yieldThread() { tuzPlatformYield(); }

/* Native id of the calling thread (never 0). */
inline uint64_t currentThreadId() { return tuzPlatformThreadId(); }

/* Heap set-up (class table, locks) on first use. */
inline std::atomic<uint32_t> gHeapSetupWord{0};
void heapSetupSlow();
inline void heapSetup()
{
    if (gHeapSetupWord.load(std::memory_order_acquire) != 2)
        heapSetupSlow();
}
/* The failure injection: only an armed thread leaves the inline test. */
inline bool failCheck() { return !tHeapThread.failArmed || tuzMemDebugFailCheck(); }
/* Allocation behind the statistics count and the failure injection of the
 * public entry points: the thread's cache when it can serve the request
 * outright, else the allocation core with the innermost budget. */
ptr heapAllocCounted(size_t size, bool zero, cstr file, uint32_t line);
/* Backend record under the allocator spin word; set fails once the backend was used. */
bool backendSet(const xallocator *allocator);
void backendGet(xallocator *out);
/* For tests: blocks of a class in the calling thread's cache and on the global list. */
void heapClassCounts(size_t cls, uint32_t *cached, uint32_t *globalFree);

/* --- debug layer hooks (memory_debug.cpp) --- */

/* 0: never used (the first use switches debugging on in debug builds, off in
 * release builds), 1: on, 2: off. */
/* On a line of its own: every allocation reads it. */
alignas(64) inline std::atomic<uint32_t> gDebugMode{0};
bool debugActivateSlow();
/* Whether new blocks are tracked; the first call switches debugging on. */
inline bool debugActive()
{
    uint32_t mode = gDebugMode.load(std::memory_order_acquire);
    return mode == 0 ? debugActivateSlow() : mode == 1;
}
/* Counts a tracked block; a non-zero publishState is stored as its state
 * under the lock (pooled blocks join the live set that way). */
void debugOnRegister(tuzheapheader *h, uint32_t publishState);
/* Frees a tracked live pooled block under the debug spin word: claims its
 * state, checks the guards and counts the free. False when it was not live. */
bool debugClaimTracked(tuzheapheader *h, cstr file, uint32_t line, bool *headOk, bool *tailOk);
/* The debug spin word, for the live snapshot. */
void debugLock();
void debugUnlock();
/* Tracked block leaving the live table; returns false when a guard was damaged. */
bool debugOnFree(tuzheapheader *h, bool headOk, bool tailOk);
/* Debug lock must not be held. Returns true when h is in the quarantine. */
bool debugQuarantineContains(const tuzheapheader *h);
/* Puts a tracked freed direct block into the quarantine; evicted blocks go back to the backend. */
void debugQuarantinePut(tuzheapheader *h);
void debugRecordEvent(xmemdebugeventkind kind, const void *address, size_t size, cstr file, uint32_t line);
void debugRecordMisuse(xmemdebugeventkind kind, const void *address, size_t size, cstr file, uint32_t line);
/* Resizes a tracked pooled block in place (size, guards, site) and counts it. */
void debugOnResizeInPlace(tuzheapheader *h, uint64_t newSize, cstr file, uint32_t line);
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
/* On a line of its own: every allocation and free reads it. */
alignas(64) inline std::atomic<uint32_t> gStatsEnabled{0};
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
inline xallocationbudget *budgetInnermost()
{
    xallocationscope *s = tHeapThread.innermost;
    return s ? s->Budget : nullptr;
}
bool budgetCharge(xallocationbudget *budget, size_t size);
void budgetUncharge(xallocationbudget *budget, size_t size);

}  // namespace tuz::mem

#endif
