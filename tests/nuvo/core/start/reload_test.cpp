// The reload request side in process: the revision fingerprint (FNV-1a 64
// vectors, continuation over several inputs) and the host API without a
// reload runtime. The worker, the plans and their commits run against the
// built nuvo in reload_run_test.cpp.
#include "core/start/reload.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Reload, RevisionIsFnv1a64AndContinuesOverInputs)
{
    struct Case {
        const char *Text;
        uint64_t Hash;
    };
    const Case cases[] = {{"", 0xcbf29ce484222325ull},
                          {"a", 0xaf63dc4c8601ec8cull},
                          {"foobar", 0x85944171f73967e8ull}};
    for (const Case &c : cases)
        EXPECT_EQ(nuvoRevisionHash(0, c.Text, strlen(c.Text)), c.Hash) << c.Text;
    // A seed continues a hash: path, then bytes, equals the two together.
    EXPECT_EQ(nuvoRevisionHash(nuvoRevisionHash(0, "foo", 3), "bar", 3), 0x85944171f73967e8ull);
}

TEST(Reload, WithoutARuntimeNothingIsAccepted)
{
    NUVO_ReloadResult result;
    EXPECT_EQ(nuvoReloadAllSubmit(), 0u);
    EXPECT_EQ(nuvoReloadServerSubmit("web"), 0u);
    EXPECT_EQ(nuvoReloadServerSubmit(nullptr), 0u);
    EXPECT_EQ(nuvoReloadHostSubmit(nullptr), 0u);
    EXPECT_FALSE(nuvoReloadAll());
    EXPECT_FALSE(nuvoReloadQuery(1, &result));
    EXPECT_FALSE(nuvoReloadQuery(0, &result));
    // Outside a candidate's ServiceInit there is nothing to take.
    NUVO_HostInfo host{};
    EXPECT_EQ(nuvoSwapTake(&host), nullptr);
    EXPECT_EQ(nuvoSwapTake(nullptr), nullptr);
    // Cancellation and shutdown are harmless without a runtime.
    nuvoReloadCancelAll();
    nuvoReloadShutdown();
}
