#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include "core/error_internal.h"

TEST(Bootstrap, RaisesPresets)
{
    tuzRaiseRange();
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 2);
    tuzClearError();
    EXPECT_EQ(tuzGetError(), nullptr);
    void *p = tuzMalloc(10);
    ASSERT_NE(p, nullptr);
    tuzFree(p);
}
