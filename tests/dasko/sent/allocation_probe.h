// Charges every heap allocation of this thread to a budget while in scope,
// to show that a call allocates nothing.
#ifndef NUVO_TESTS_DASKO_ALLOCATION_PROBE_H
#define NUVO_TESTS_DASKO_ALLOCATION_PROBE_H

#include <tuz/memory.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace dasko_test {

struct AllocationProbe {
    xallocationbudget *budget = nullptr;
    xallocationscope scope{};
    AllocationProbe()
    {
        EXPECT_TRUE(tuzAllocationBudgetCreate(SIZE_MAX / 2, &budget));
        EXPECT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
    }
    ~AllocationProbe()
    {
        tuzAllocationBudgetLeave(&scope);
        tuzAllocationBudgetFree(budget);
    }
    AllocationProbe(const AllocationProbe &) = delete;
    AllocationProbe &operator=(const AllocationProbe &) = delete;
    size_t peak()
    {
        xallocationbudgetinfo info{};
        info.Size = sizeof info;
        EXPECT_TRUE(tuzAllocationBudgetInfo(budget, &info));
        return info.PeakBytes;
    }
};

} // namespace dasko_test

#endif
