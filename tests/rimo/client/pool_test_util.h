// The pool tests' origin: pool_origin.py on a loopback port, plain or TLS
// with the test CA's localhost leaf. Its bodies name the client's port.
#ifndef RIMO_TESTS_CLIENT_POOL_TEST_UTIL_H
#define RIMO_TESTS_CLIENT_POOL_TEST_UTIL_H

#include "tuz/tls/stream_harness.h"

struct KeepAliveOrigin {
    stream_harness::Child child;
    uint16_t port = 0;
    explicit KeepAliveOrigin(bool tls = false)
    {
        std::vector<std::string> argv{NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/rimo/client/pool_origin.py"};
        if (tls) {
            argv.push_back(stream_harness::material().path("server.pem"));
            argv.push_back(stream_harness::material().path("server.key"));
        }
        EXPECT_TRUE(child.start(argv, true));
        EXPECT_TRUE(child.waitFor("\n")) << child.output;
        port = uint16_t(child.number("port"));
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Lets every waiting /held request answer.
    void release() { child.write("release\n"); }
};

#endif
