// URL parsing, writing, normalising and resolving.
#include <tuz/url.h>

#include <gtest/gtest.h>

namespace {

TEST(UrlSkeleton, HeaderLinks)
{
    EXPECT_EQ(tuzUrlDefaultPort(TUZ_STR_LITERAL("ftp")), 0);
}

}  // namespace
