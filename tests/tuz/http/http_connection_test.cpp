// The Connection field: options across repeated fields and the persistence
// decision for each version, policy flag and option combination.
#include <tuz/http_connection.h>

#include "http_test_util.h"

namespace {

TEST(HttpConnection, OptionsInFieldOrder)
{
    Fields f{{"Connection", "keep-alive"}, {"Host", "h"}, {"CONNECTION", "Upgrade, x-custom"}};
    rimofieldtokencursor c;
    tuzHttpConnectionCursorInit(&c);
    std::vector<std::string> got;
    xstrview option;
    while (tuzHttpConnectionNext(f.data(), f.size(), &c, &option) == RIMO_NEXT_ITEM)
        got.push_back(text(option));
    EXPECT_EQ(got, (std::vector<std::string>{"keep-alive", "Upgrade", "x-custom"}));
    size_t n = 0;
    EXPECT_TRUE(tuzHttpConnectionCount(f.data(), f.size(), &n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(tuzHttpConnectionFind(f.data(), f.size(), sv("upgrade")), RIMO_NEXT_ITEM);
    EXPECT_EQ(tuzHttpConnectionFind(f.data(), f.size(), sv("close")), RIMO_NEXT_END);
    expectNoError();
    // A cursor bound to one array is refused with another.
    Fields g{{"Connection", "close"}};
    EXPECT_EQ(tuzHttpConnectionNext(g.data(), g.size(), &c, &option), RIMO_NEXT_ERROR);
    expectArgument();
}

TEST(HttpConnection, PersistenceTable)
{
    const uint32 R = RIMO_CONNECTION_RESPONSE, P = RIMO_CONNECTION_PROXY, K = RIMO_CONNECTION_ALLOW_HTTP10_KEEP_ALIVE;
    const auto C = RIMO_CONNECTION_CLOSE, S = RIMO_CONNECTION_PERSIST, E = RIMO_CONNECTION_ERROR;
    struct Case {
        int version;
        const char *connection; // NULL: no Connection field
        uint32 flags;
        rimoconnectionstatus want;
    } cases[] = {
        {11, nullptr, 0, S},
        {11, "close", 0, C},
        {11, "Keep-Alive, CLOSE", 0, C},
        {11, "upgrade", R | P | K, S},
        {10, nullptr, 0, C},
        {10, nullptr, K, C},
        {10, "keep-alive", 0, C},
        {10, "Keep-Alive", K, S},
        {10, "keep-alive", P | K, C},
        {10, "keep-alive", R | P | K, S},
        {10, "keep-alive", R | K, S},
        {10, "keep-alive, close", K, C},
        {11, "close, bad value", 0, E},
        {10, "keep-alive;x", K, E},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + (c.connection ? c.connection : "-") + " " + std::to_string(c.flags));
        Fields f{{"Host", "h"}, {"Connection", c.connection ? c.connection : ""}};
        EXPECT_EQ(tuzHttpConnectionPersistence(rimoversion(c.version), f.data(), c.connection ? 2 : 1, c.flags), c.want);
        if (c.want == E)
            expectValue();
    }
    expectNoError();
    Fields none{{"Host", "h"}};
    EXPECT_EQ(tuzHttpConnectionPersistence(rimoversion(20), none.data(), 1, 0), E);
    expectArgument();
    EXPECT_EQ(tuzHttpConnectionPersistence(RIMO_VERSION_1_1, none.data(), 1, 8), E);
    expectArgument();
    EXPECT_EQ(tuzHttpConnectionPersistence(RIMO_VERSION_1_1, nullptr, 1, 0), E);
    expectArgument();
}

}  // namespace
