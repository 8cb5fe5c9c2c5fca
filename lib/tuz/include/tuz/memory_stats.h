/* Heap statistics: striped, saturating counters of API calls, block traffic,
 * backend traffic and the 64 size classes. Off until switched on; a snapshot
 * is consistent across all stripes. */
#ifndef TUZ_MEMORY_STATS_H
#define TUZ_MEMORY_STATS_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_MEMORY_STATS
#define TUZ_FEATURE_MEMORY_STATS 1
#endif
#endif

#ifdef TUZ_FEATURE_MEMORY_STATS

TUZ_BEGIN_DECLS

#define TUZ_MEM_STATS_CLASS_STEP 16
#define TUZ_MEM_STATS_CLASS_CUTOFF 1024
#define TUZ_MEM_STATS_CLASS_COUNT 64

typedef struct xmemstats {
    bool Enabled;
    uint32_t ClassStep;
    uint32_t ClassCutoff;
    uint32_t ClassCount;
    uint64_t MallocCalls;
    uint64_t MallocBytes;
    uint64_t CallocCalls;
    uint64_t CallocBytes;
    uint64_t ReallocCalls;
    uint64_t ReallocBytes;
    uint64_t MemDupCalls;
    uint64_t MemDupBytes;
    uint64_t FreeCalls;
    uint64_t TempCalls;
    uint64_t TempBytes;
    uint64_t BlockAllocCalls;
    uint64_t BlockAllocBytes;
    uint64_t BlockFreeCalls;
    uint64_t BlockFreeBytes;
    uint64_t PooledAllocCalls;
    uint64_t PooledAllocBytes;
    uint64_t DirectAllocCalls;
    uint64_t DirectAllocBytes;
    uint64_t BackingAllocCalls;
    uint64_t BackingAllocBytes;
    uint64_t BackingReallocCalls;
    uint64_t BackingReallocBytes;
    uint64_t BackingFreeCalls;
    uint64_t ClassCalls[TUZ_MEM_STATS_CLASS_COUNT];
    uint64_t ClassBytes[TUZ_MEM_STATS_CLASS_COUNT];
} xmemstats;

void tuzMemStatsEnable(bool bEnable);
bool tuzMemStatsEnabled(void);
void tuzMemStatsReset(void);
void tuzMemStatsGet(xmemstats *out);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_MEMORY_STATS */

#endif
