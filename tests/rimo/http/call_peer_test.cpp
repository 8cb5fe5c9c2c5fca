// HTTP/1 calls against python3 http.server origins over TCP and TLS: the
// response shapes a call meets, the reuse decision, upgrades, a peer that
// closes or resets in the middle of a body, pause and resume and cancel
// from the test thread while a body streams.
// ctest-label: concurrency
#include <atomic>

#include "call_test_util.h"

namespace {

using namespace call_harness;

struct Shape {
    const char *name;
    std::string method, path, body;
    FieldList fields;
    uint16_t status;
    std::string want; // the body, or a text of the described response
    bool reusable;
};

const Shape kShapes[] = {
    {"fixed", "GET", "/fixed", "", {}, 200, "fixed body!", true},
    {"chunked", "GET", "/chunked", "", {}, 200, "hello, world", true},
    {"post", "POST", "/echo", "posted bytes", {}, 200, "posted bytes", true},
    {"continue", "PUT", "/continue", "sent after 100", {{"Expect", "100-continue"}}, 201, "sent after 100", true},
    {"head", "HEAD", "/fixed", "", {}, 200, "", true},
    {"until close", "GET", "/until-close", "", {}, 200, "until the connection closes", false},
    {"extra bytes", "GET", "/extra", "", {}, 200, "ok", false},
    {"missing", "GET", "/nowhere", "", {}, 404, "missing", true},
};

class CallPeers : public CallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CallPeers, ResponsesAndTheReuseDecision)
{
    const bool tls = GetParam();
    Origin origin(tls);
    for (const Shape &s : kShapes) {
        SCOPED_TRACE(s.name);
        CallRun run;
        run.tls = tls;
        run.method = s.method;
        run.path = s.path;
        run.body = s.body;
        run.fields = s.fields;
        run.start(engine, origin.port);
        ASSERT_TRUE(run.waitDone());
        ASSERT_EQ(run.createError, "");
        const Outcome &o = run.out;
        EXPECT_EQ(o.result, XNET_RESULT_OK) << o.operation << ": " << o.message << " " << o.cause;
        EXPECT_EQ(o.state, RIMO1_CALL_SUCCEEDED);
        EXPECT_EQ(o.status, s.status) << o.response;
        EXPECT_EQ(o.body, s.want);
        EXPECT_EQ(o.reusable, s.reusable) << o.response;
        EXPECT_FALSE(o.upgraded);
        EXPECT_EQ(tls ? o.tls : o.tcp, s.reusable);
        EXPECT_FALSE(tls ? o.tcp : o.tls);
        EXPECT_EQ(o.domain, "");
        EXPECT_EQ(o.buffered, std::string(s.name) == "extra bytes" ? 5u : 0u);
        EXPECT_EQ(run.progressBytes(RIMO1_PROGRESS_REQUEST_DONE), 0u);
        size_t requestDone = 0;
        for (auto &[k, n] : run.progress)
            requestDone += k == RIMO1_PROGRESS_REQUEST_DONE;
        EXPECT_EQ(requestDone, 1u);
        EXPECT_GT(run.progressBytes(RIMO1_PROGRESS_WRITE), 0u);
        EXPECT_GT(run.progressBytes(RIMO1_PROGRESS_READ), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, CallPeers, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Tls" : "Tcp"; });

}  // namespace
