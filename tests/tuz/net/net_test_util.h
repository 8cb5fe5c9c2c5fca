// Shared helpers of the networking tests: "tuz.net" error checks, address
// construction from text, a heap-debug reset between tests, and the output
// of a peer command.
#ifndef TUZ_TESTS_NET_TEST_UTIL_H
#define TUZ_TESTS_NET_TEST_UTIL_H

#include <tuz/error.h>
#include <tuz/memory_debug.h>
#include <tuz/net.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tuz/expect_error.h"

inline void expectNet(xerrkind kind, xneterror code, cstr operation, cstr message = nullptr)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << "no current error";
    if (message) {
        EXPECT_STREQ(tuzErrorMessage(e), message);
    }
    expectError({kind, "tuz.net", code, operation});
}

inline xnetaddr addr(cstr text, uint16_t port = 0)
{
    xnetaddr a = {};
    EXPECT_TRUE(tuzNetAddrParse(&a, text, port)) << text;
    tuzClearError();
    return a;
}

inline std::string textOf(const xnetaddr &a, bool endpoint = false)
{
    char buffer[XNET_ADDRESS_TEXT_MAX];
    size_t n = endpoint ? tuzNetAddrEndpointText(&a, buffer, sizeof buffer)
                        : tuzNetAddrText(&a, buffer, sizeof buffer);
    return n == TUZ_NPOS ? std::string("<error>") : std::string(buffer, n);
}

// The standard output of a shell command; with checkStatus its exit status
// must be 0.
inline std::string commandOutput(const std::string &command, bool checkStatus = false)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    int status = pclose(p);
    if (checkStatus) {
        EXPECT_EQ(status, 0) << command;
    }
    return out;
}

// Descriptors the process holds open.
inline size_t openDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override { tuzClearError(); }
    void TearDown() override
    {
        tuzMemDebugFailClear();
        tuzClearError();
    }
};

#endif
