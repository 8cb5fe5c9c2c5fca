/* Allocation budgets: reference-counted quotas of live requested heap bytes,
 * charged by the heap for every block allocated inside a budget scope and
 * uncharged when the block is freed on any thread. Scopes nest per thread in
 * strict LIFO order; budget objects come straight from the backend. */
#define TUZ_MEMORY_DECLARATIONS_ONLY
#include "core/error_internal.h"
#include "memory/memory_internal.h"

#include <cstring>

using namespace tuz::mem;

struct xallocationbudget {
    volatile uint32_t spin;
    uint64_t refs;
    xallocationbudgetinfo info;
};

namespace {


/* Drops one reference; the caller holds no lock. */
void budgetRelease(xallocationbudget *b)
{
    bool last;
    {
        TuzSpinGuard g(&b->spin);
        last = --b->refs == 0;
    }
    if (last)
        tuzBackendFree(b);
}

bool budgetRetain(xallocationbudget *b)
{
    TuzSpinGuard g(&b->spin);
    if (b->refs == UINT64_MAX)
        return false;
    ++b->refs;
    return true;
}

}  // namespace

namespace tuz::mem {


bool budgetCharge(xallocationbudget *b, size_t size)
{
    size_t charge = size ? size : 1;
    {
        TuzSpinGuard g(&b->spin);
        xallocationbudgetinfo &i = b->info;
        if (i.Limit - i.LiveBytes >= charge && b->refs != UINT64_MAX && i.LiveCount != SIZE_MAX) {
            i.LiveBytes += charge;
            ++i.LiveCount;
            ++b->refs;
            if (i.LiveBytes > i.PeakBytes)
                i.PeakBytes = i.LiveBytes;
            return true;
        }
        ++i.Rejections;
    }
    if (tHeapThread.innermost)
        ++tHeapThread.innermost->Rejections;
    tuzRaiseMemory();
    return false;
}

void budgetUncharge(xallocationbudget *b, size_t size)
{
    size_t charge = size ? size : 1;
    {
        TuzSpinGuard g(&b->spin);
        --b->info.LiveCount;
        b->info.LiveBytes -= charge;
    }
    budgetRelease(b);
}

}  // namespace tuz::mem

extern "C" {

bool tuzAllocationBudgetCreate(size_t limit, xallocationbudget **ppBudget)
{
    if (!ppBudget) {
        tuzRaiseArgument();
        return false;
    }
    *ppBudget = nullptr;
    if (limit == 0) {
        tuzRaiseArgument();
        return false;
    }
    heapSetup();
    auto *b = static_cast<xallocationbudget *>(tuzBackendAlloc(sizeof(xallocationbudget)));
    if (!b) {
        tuzRaiseMemory();
        return false;
    }
    memset(static_cast<void *>(b), 0, sizeof *b);
    b->refs = 1;
    b->info.Size = sizeof(xallocationbudgetinfo);
    b->info.Limit = limit;
    *ppBudget = b;
    return true;
}

bool tuzAllocationBudgetAddRef(xallocationbudget *budget)
{
    if (!budget) {
        tuzRaiseArgument();
        return false;
    }
    if (!budgetRetain(budget)) {
        tuzRaiseMemory();
        return false;
    }
    return true;
}

void tuzAllocationBudgetFree(xallocationbudget *budget)
{
    if (budget)
        budgetRelease(budget);
}

bool tuzAllocationBudgetInfo(xallocationbudget *budget, xallocationbudgetinfo *info)
{
    if (!budget || !info || info->Size != sizeof(xallocationbudgetinfo)) {
        tuzRaiseArgument();
        return false;
    }
    TuzSpinGuard g(&budget->spin);
    *info = budget->info;
    return true;
}

bool tuzAllocationBudgetSetLimit(xallocationbudget *budget, size_t limit)
{
    if (!budget || limit == 0) {
        tuzRaiseArgument();
        return false;
    }
    {
        TuzSpinGuard g(&budget->spin);
        if (limit >= budget->info.LiveBytes) {
            budget->info.Limit = limit;
            return true;
        }
    }
    tuzRaiseArgument();
    return false;
}

bool tuzAllocationBudgetEnter(xallocationbudget *budget, xallocationscope *scope)
{
    static const xallocationscope kZero = {};
    if (!budget || !scope || memcmp(scope, &kZero, sizeof kZero) != 0) {
        tuzRaiseArgument();
        return false;
    }
    if (!budgetRetain(budget)) {
        tuzRaiseMemory();
        return false;
    }
    scope->Budget = budget;
    scope->Previous = tHeapThread.innermost;
    scope->Owner = currentThreadId();
    tHeapThread.innermost = scope;
    return true;
}

bool tuzAllocationBudgetLeave(xallocationscope *scope)
{
    if (!scope || scope != tHeapThread.innermost || scope->Owner != currentThreadId()) {
        tuzRaiseArgument();
        return false;
    }
    xallocationbudget *budget = scope->Budget;
    tHeapThread.innermost = scope->Previous;
    memset(scope, 0, sizeof *scope);
    budgetRelease(budget);
    return true;
}

}  // extern "C"
