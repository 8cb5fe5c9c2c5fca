/* The connection pool, first form: every acquisition dials with a fresh
 * quota and nothing is kept, so only ConnectionsOpened moves. */
#include <atomic>

#include "client/pool_internal.h"

namespace tuz::rimo {

struct Pool {
    std::atomic<uint64_t> opened;
};

Pool *poolCreate(xnetengine *, const PoolLimits &, ptr, const PoolHooks *)
{
    auto *pool = static_cast<Pool *>(tuzCalloc(1, sizeof(Pool)));
    return pool;
}

void poolDestroy(Pool *pool) { tuzFree(pool); }

bool poolSlotInit(PoolSlot *slot, ptr call)
{
    memset(slot, 0, sizeof *slot);
    slot->call = call;
    return tuzNetPostInit(&slot->post);
}

bool poolAcquire(Pool *, PoolSlot *slot, xnetworker *worker, xstrview, uint16_t, bool, xnetproxy *, bool *startNow)
{
    slot->worker = worker;
    slot->holdsQuota = true;
    *startNow = true;
    return true;
}

bool poolCancelWait(Pool *, PoolSlot *) { return false; }

void poolCountOpened(Pool *pool, PoolSlot *slot)
{
    if (slot->holdsQuota && !slot->countedOpen) {
        slot->countedOpen = true;
        pool->opened.fetch_add(1, std::memory_order_relaxed);
    }
}

void poolTaken(Pool *, PoolSlot *) {}
void poolDropPooled(Pool *, PoolSlot *) {}

bool poolGiveBack(Pool *, PoolSlot *, xnetstream *, xtlsstream *, size_t, bool, bool) { return false; }

void poolKeepUpgraded(Pool *, PoolSlot *slot) { slot->countedOpen = false; }

void poolRelease(Pool *, PoolSlot *slot)
{
    slot->holdsQuota = false;
    slot->countedOpen = false;
}

size_t poolCloseIdle(Pool *) { return 0; }

void poolStats(const Pool *pool, PoolStats *stats)
{
    memset(stats, 0, sizeof *stats);
    stats->ConnectionsOpened = pool->opened.load(std::memory_order_relaxed);
}

uint64_t poolOutstanding(const Pool *) { return 0; }

uint64_t poolShardHash(xstrview, uint16_t, bool, const xnetproxy *) { return 0; }
uint32_t poolShardCount(uint32_t) { return 1; }

}  // namespace tuz::rimo
