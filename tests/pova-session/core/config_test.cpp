// Session configuration: defaults, derived reserves and budget, the
// normalisation's refusals, creation for a profile and the model switch.
#include <pova/session.h>

#include <gtest/gtest.h>

namespace {

struct Session {
    pova_session *s;
    explicit Session(pova_session *p) : s(p) {}
    ~Session() { povaSessionDestroy(s); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
};

TEST(SessionConfig, RecordSizes)
{
    static_assert(sizeof(pova_session_config) == 128);
    static_assert(sizeof(pova_session_entry_view) == 40);
}

TEST(SessionConfig, DefaultSessionBudget)
{
    pova_error err;
    Session s(povaSessionCreate(nullptr, &err));
    ASSERT_NE(s.s, nullptr) << err.sMessage;
    pova_session_budget b;
    povaSessionBudgetInit(&b);
    ASSERT_TRUE(povaSessionGetBudget(s.s, &b));
    EXPECT_EQ(b.uContextWindowTokens, 204800u);
    EXPECT_EQ(b.uMaxInputTokens, 204800u);
    EXPECT_EQ(b.uOutputReserveTokens, 32768u);
    EXPECT_EQ(b.uSafetyReserveTokens, 8000u);
    EXPECT_EQ(b.uInputBudgetTokens, 164032u);
    EXPECT_EQ(b.uSummaryMaxTokens, 32768u);
}

}  // namespace
