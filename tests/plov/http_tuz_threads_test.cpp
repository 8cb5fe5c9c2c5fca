// ctest-label: concurrency
// The HTTP transport across threads: refusal on a worker of the engine it
// would wait on, the list of parked private engines (refusing new private
// engines until it is empty, retired by several threads at once), and
// requests on many handles sharing one engine.
#include "http_tuz_internal.h"
#include "plov/http_tuz_harness.h"

#include <tuz/net.h>

#include <future>
#include <thread>
#include <vector>

using namespace http_tuz;

namespace {

// Runs fn on a worker of engine and returns what it returned.
template <class Fn>
auto onWorker(xnetengine *engine, Fn fn)
{
    using Result = decltype(fn());
    struct Task {
        Fn fn;
        std::promise<Result> done;
    } task{fn, {}};
    std::future<Result> result = task.done.get_future();
    EXPECT_TRUE(tuzNetEnginePost(
        engine, 0, [](xnetworker *, ptr data) {
            auto *t = static_cast<Task *>(data);
            t->done.set_value(t->fn());
        },
        &task));
    return result.get();
}

TEST(HttpTuzThreads, RefusesToBlockAWorkerOfItsEngine)
{
    Engine engine;
    Server tls("server");
    Handle h(engine.engine);
    std::string url = tls.url("https", "localhost", "/echo");
    Outcome o = onWorker(engine.engine, [&] { return request(&h.h, url); });
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, "http transport cannot block a network worker");
    EXPECT_EQ(o.code, PLOV_ERROR_NETWORK);
    EXPECT_EQ(o.status, 0);
    // The same handle works from an ordinary thread.
    EXPECT_TRUE(request(&h.h, url).ok);

    // A private engine's cleanup is refused on its own worker too.
    plovhttptuz own = {};
    ASSERT_TRUE(plovHttpTuzInit(&own, nullptr, pem("ca").c_str(), 1000000));
    std::string message = onWorker(own.pEngine, [&] {
        bool ok = plovHttpTuzCleanup(&own);
        std::string m = ok || !tuzGetError() ? "" : tuzErrorMessage(tuzGetError());
        tuzClearError();
        return m;
    });
    EXPECT_EQ(message, "http transport cannot block a network worker");
    EXPECT_TRUE(plovHttpTuzCleanup(&own));
}

TEST(HttpTuzThreads, ParkedEnginesHoldBackPrivateEnginesUntilRetired)
{
    // A handle whose private engine cannot be retired yet, parked as a
    // failed creation would park it.
    plovhttptuz stuck = {};
    ASSERT_TRUE(plovHttpTuzInit(&stuck, nullptr, pem("ca").c_str(), 100000));
    xnetengine *pinned = stuck.pEngine;
    ASSERT_TRUE(tuzNetEnginePin(pinned));
    EXPECT_FALSE(plovHttpTuzCleanup(&stuck));
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "http transport engine still has live objects during cleanup");
    tuzClearError();
    ASSERT_EQ(stuck.pEngine, pinned);
    EXPECT_EQ(stuck.pResolver, nullptr);
    EXPECT_EQ(stuck.pVerifier, nullptr);
    auto *parked = static_cast<plovhttptuz *>(tuzCalloc(1, sizeof(plovhttptuz)));
    *parked = stuck;
    tuz::plov::http::pendingPark(parked);

    plovhttptuz next = {};
    EXPECT_FALSE(plovHttpTuzInit(&next, nullptr, pem("ca").c_str(), 0));
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "http pending cleanup must finish before creating a private engine");
    tuzClearError();
    EXPECT_EQ(plovHttpTuzCreate(nullptr, pem("ca").c_str(), 0), nullptr);
    tuzClearError();
    {
        Engine borrowed; // a borrowed engine is unaffected
        Handle h(borrowed.engine);
    }

    size_t count = 99;
    EXPECT_FALSE(plovHttpTuzCleanupPending(0, &count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(tuzGetError(), nullptr); // busy is no error
    EXPECT_FALSE(plovHttpTuzCleanupPending(20000, &count));
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), XERR_TIMEOUT);
    EXPECT_EQ(tuzErrorCode(e), PLOV_ERROR_NETWORK);
    EXPECT_STREQ(tuzErrorMessage(e), "http pending cleanup still has live objects");
    // An error current on entry stays current.
    tuzSetErrorInfo(XERR_IO, "test", 1, "earlier");
    EXPECT_FALSE(plovHttpTuzCleanupPending(20000, &count));
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "earlier");
    tuzClearError();

    // Several threads retire it together once the engine lets go.
    ASSERT_TRUE(tuzNetEngineUnpin(pinned));
    std::vector<std::future<std::pair<bool, size_t>>> workers;
    for (int i = 0; i < 4; i++)
        workers.push_back(std::async(std::launch::async, [] {
            size_t left = 99;
            bool ok = plovHttpTuzCleanupPending(10000000, &left);
            return std::make_pair(ok, left);
        }));
    for (auto &w : workers) {
        auto [ok, left] = w.get();
        EXPECT_TRUE(ok);
        EXPECT_EQ(left, 0u);
    }
    EXPECT_TRUE(plovHttpTuzCleanupPending(0, nullptr));
    ASSERT_TRUE(plovHttpTuzInit(&next, nullptr, pem("ca").c_str(), 0));
    EXPECT_TRUE(plovHttpTuzCleanup(&next));
}

TEST(HttpTuzThreads, HandlesShareOneEngine)
{
    Engine engine;
    Server tls("server"), tcp;
    std::vector<std::future<int>> clients;
    for (int i = 0; i < 4; i++)
        clients.push_back(std::async(std::launch::async, [&, i] {
            Handle h(engine.engine);
            int good = 0;
            for (int j = 0; j < 4; j++) {
                std::string form = "n=" + std::to_string(i * 10 + j);
                Outcome o = (j % 2 ? request(&h.h, tcp.url("http", "127.0.0.1", "/echo"), "POST", form.c_str())
                                   : request(&h.h, tls.url("https", "localhost", "/echo"), "POST", form.c_str()));
                good += o.ok && o.body.find("\"body\": \"" + form + "\"") != std::string::npos;
            }
            return good;
        }));
    for (auto &c : clients)
        EXPECT_EQ(c.get(), 4);
}

} // namespace
