// The Upgrade field: the member rule, the value and field cursors of the
// member-list pattern (validation before the first member, misuse refused)
// and the writers.
#include <tuz/http_upgrade.h>

#include "http_test_util.h"

namespace {

// Protocol[/version] members of one value through the value cursor.
std::vector<std::string> offers(const std::string &value)
{
    std::vector<std::string> out;
    Unaligned<rimoupgradecursor> c;
    tuzHttpUpgradeCursorInit(c.at());
    for (;;) {
        rimoupgradeitem item{sv("x"), sv("y")};
        rimoupgradecursor before = c.get();
        rimonext r = tuzHttpUpgradeNext(sv(value), c.at(), &item);
        if (r == RIMO_NEXT_END)
            return out;
        if (r == RIMO_NEXT_ERROR) {
            expectValue();
            EXPECT_EQ(c.get().Offset, before.Offset);
            EXPECT_EQ(item.Protocol.Data, nullptr);
            out.push_back("!");
            return out;
        }
        out.push_back(text(item.Protocol) + (item.Version.Data ? "/" + text(item.Version) : ""));
    }
}

TEST(HttpUpgrade, MemberTable)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(offers("websocket, h2c/1"), V({"websocket", "h2c/1"}));
    EXPECT_EQ(offers(" , HTTP/2.0 ,,\tIRC/6.9 "), V({"HTTP/2.0", "IRC/6.9"}));
    EXPECT_EQ(offers(""), V({}));
    EXPECT_EQ(offers("h2c / 1"), V({"!"}));
    EXPECT_EQ(offers("h2c /1"), V({"!"}));
    EXPECT_EQ(offers("h2c/ 1"), V({"!"}));
    EXPECT_EQ(offers("h2c/"), V({"!"}));
    // Validation comes first: nothing is published from a bad value.
    EXPECT_EQ(offers("websocket, a b"), V({"!"}));

    size_t n = 9;
    EXPECT_TRUE(tuzHttpUpgradeCount(sv("a, b/1, c"), &n));
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(tuzHttpUpgradeCount(sv("a, b c"), &n));
    expectValue();
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(tuzHttpUpgradeValid(sv("")));
    EXPECT_FALSE(tuzHttpUpgradeValid(sv("a;b")));
    expectValue();

    rimoupgradeitem item;
    EXPECT_TRUE(tuzHttpUpgradeParse(sv("  websocket  "), &item));
    EXPECT_EQ(text(item.Protocol), "websocket");
    EXPECT_EQ(item.Version.Size, 0u);
    EXPECT_TRUE(tuzHttpUpgradeParse(sv("h2c/1"), &item));
    EXPECT_EQ(text(item.Version), "1");
    for (const char *bad : {"", "a, b", "a b", "a/", "/1"}) {
        EXPECT_FALSE(tuzHttpUpgradeParse(sv(bad), &item)) << bad;
        expectValue();
        EXPECT_EQ(item.Protocol.Data, nullptr);
    }
}

TEST(HttpUpgrade, FieldCursor)
{
    Fields f{{"Upgrade", "a, b/2"}, {"Host", "h"}, {"upgrade", "c"}};
    Unaligned<rimoupgradefieldcursor> c;
    tuzHttpUpgradeFieldCursorInit(c.at());
    std::vector<std::string> got;
    rimoupgradeitem item;
    rimonext r;
    while ((r = tuzHttpUpgradeFieldNext(f.data(), f.size(), c.at(), &item)) == RIMO_NEXT_ITEM)
        got.push_back(text(item.Protocol));
    EXPECT_EQ(r, RIMO_NEXT_END);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(c.get().Field, f.size());
    EXPECT_EQ(tuzHttpUpgradeFieldNext(f.data(), f.size(), c.at(), &item), RIMO_NEXT_END);

    Fields bad{{"Upgrade", "a"}, {"Upgrade", "b c"}};
    tuzHttpUpgradeFieldCursorInit(c.at());
    EXPECT_EQ(tuzHttpUpgradeFieldNext(bad.data(), bad.size(), c.at(), &item), RIMO_NEXT_ERROR);
    expectValue();
    EXPECT_EQ(c.get().Validated, 0);

    // Misplaced cursors: beyond the count, beyond the value, on another name,
    // or moved but not validated.
    rimoupgradefieldcursor cur;
    for (rimoupgradefieldcursor wrong : {rimoupgradefieldcursor{4, 0, 1}, rimoupgradefieldcursor{0, 7, 1},
                                         rimoupgradefieldcursor{1, 0, 1}, rimoupgradefieldcursor{0, 1, 0}}) {
        cur = wrong;
        EXPECT_EQ(tuzHttpUpgradeFieldNext(f.data(), f.size(), &cur, &item), RIMO_NEXT_ERROR);
        expectArgument();
    }
    rimoupgradecursor vc{2, 0};
    EXPECT_EQ(tuzHttpUpgradeNext(sv("a, b"), &vc, &item), RIMO_NEXT_ERROR);
    expectArgument();
}

TEST(HttpUpgrade, Writers)
{
    rimoupgradeitem items[] = {{sv("websocket"), xstrview{}}, {sv("h2c"), sv("1")}};
    expectWrites([&](void *o, size_t c, size_t *s) { return tuzHttpUpgradeWrite(items, 2, o, c, s); }, "websocket, h2c/1");
    expectWrites([&](void *o, size_t c, size_t *s) { return tuzHttpUpgradeElementWrite(items + 1, o, c, s); }, "h2c/1");
    expectRefuses([&](void *o, size_t c, size_t *s) { return tuzHttpUpgradeWrite(items, 0, o, c, s); }, expectArgument);
    rimoupgradeitem bad[] = {{sv("web socket"), xstrview{}}};
    expectRefuses([&](void *o, size_t c, size_t *s) { return tuzHttpUpgradeWrite(bad, 1, o, c, s); }, expectValue);
    rimoupgradeitem badVersion[] = {{sv("a"), sv("1 2")}};
    expectRefuses([&](void *o, size_t c, size_t *s) { return tuzHttpUpgradeWrite(badVersion, 1, o, c, s); }, expectValue);
    size_t n = 0;
    char *t = tuzHttpUpgradeBuild(items, 2, &n);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "websocket, h2c/1");
    EXPECT_EQ(n, 16u);
    // What the writer produces reads back member for member.
    EXPECT_EQ(offers(std::string(t, n)), (std::vector<std::string>{"websocket", "h2c/1"}));
    tuzFree(t);
}

}  // namespace
