// ctest-label: concurrency
// Environment variables: absence as a normal result, empty values, names and
// values refused before any system call, UTF-8 round trips that a child
// process (env) sees, the runtime's own readers (home and temporary
// directories) following changes, and concurrent changes, lookups, home
// queries and local-time conversions on many threads.
#include <tuz/console.h>
#include <tuz/environment.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tuz/expect_error.h"
#include "tuz/peer_util.h"

namespace {

constexpr cstr kName = "TUZ_ENV_TEST_VARIABLE";

std::string take(str value)
{
    std::string out = value ? value : "<null>";
    tuzFree(value);
    return out;
}

class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tuzClearError();
        unsetenv(kName);
    }
    void TearDown() override
    {
        unsetenv(kName);
        tuzClearError();
    }
};

TEST_F(EnvironmentTest, AbsentEmptyAndRemoved)
{
    str value = reinterpret_cast<str>(1);
    ASSERT_TRUE(tuzEnvLookup(kName, &value));
    EXPECT_EQ(value, nullptr);

    // Absence is no error: the caller's own error stays as it was.
    tuzSetErrorInfo(XERR_VALUE, "test.caller", 3, "earlier");
    EXPECT_EQ(tuzEnvGet(kName), nullptr);
    expectError({XERR_VALUE, "test.caller", 3, nullptr, "earlier"});

    ASSERT_TRUE(tuzEnvSet(kName, ""));
    ASSERT_TRUE(tuzEnvLookup(kName, &value));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(take(value), "");
    EXPECT_STREQ(getenv(kName), "");

    ASSERT_TRUE(tuzEnvRemove(kName));
    EXPECT_EQ(getenv(kName), nullptr);
    EXPECT_TRUE(tuzEnvRemove(kName));

    EXPECT_FALSE(tuzEnvLookup(kName, nullptr));
    expectArgument();
}

TEST_F(EnvironmentTest, ValuesRoundTripAndReachAChild)
{
    const std::string value = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 a=b";
    ASSERT_TRUE(tuzEnvSet(kName, value.c_str()));
    EXPECT_EQ(take(tuzEnvGet(kName)), value);
    std::string child = runCommand("env");
    EXPECT_NE(child.find(std::string(kName) + "=" + value + "\n"), std::string::npos);
    // Names are case-sensitive.
    std::string lower = kName;
    for (char &c : lower)
        c = char(tolower(c));
    EXPECT_EQ(tuzEnvGet(lower.c_str()), nullptr);
    ASSERT_TRUE(tuzEnvSet(kName, "second"));
    EXPECT_EQ(take(tuzEnvGet(kName)), "second");
}

TEST_F(EnvironmentTest, BadNamesAndValuesAreRefusedBeforeTheSystem)
{
    struct Case {
        cstr name;
        xerrkind kind;
        cstr message;
        bool caused;
    } names[] = {
        {nullptr, XERR_ARGUMENT, "environment variable name is not valid UTF-8", false},
        {"BAD\xff", XERR_VALUE, "environment variable name is not valid UTF-8", true},
        {"\xc0\xaf", XERR_VALUE, "environment variable name is not valid UTF-8", true},
        {"", XERR_ARGUMENT, "environment variable name is empty or contains '='", false},
        {"=", XERR_ARGUMENT, "environment variable name is empty or contains '='", false},
        {"=C:", XERR_ARGUMENT, "environment variable name is empty or contains '='", false},
        {"A=B", XERR_ARGUMENT, "environment variable name is empty or contains '='", false},
    };
    for (const Case &c : names) {
        SCOPED_TRACE(c.name ? c.name : "<null>");
        std::vector<std::function<bool()>> calls = {
            [&] {
                str v = nullptr;
                return tuzEnvLookup(c.name, &v);
            },
            [&] { return tuzEnvGet(c.name) != nullptr; },
            [&] { return tuzEnvSet(c.name, "x"); },
            [&] { return tuzEnvRemove(c.name); },
        };
        for (auto &call : calls) {
            EXPECT_FALSE(call());
            const xerror *e = tuzGetError();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(tuzErrorCause(e) != nullptr, c.caused);
            if (c.caused) {
                EXPECT_STREQ(tuzErrorDomain(tuzErrorCause(e)), "tuz.unicode");
            }
            expectError({c.kind, "tuz.environment", XENV_ERROR_NAME, "name", c.message});
        }
    }
    // "A=B" reached no setenv: nothing called A exists now.
    EXPECT_EQ(getenv("A"), nullptr);

    EXPECT_FALSE(tuzEnvSet(kName, nullptr));
    expectError({XERR_ARGUMENT, "tuz.environment", XENV_ERROR_VALUE, "value",
                 "environment variable value is not valid UTF-8"});
    EXPECT_FALSE(tuzEnvSet(kName, "\xed\xa0\x80"));
    expectError({XERR_VALUE, "tuz.environment", XENV_ERROR_VALUE, "value",
                 "environment variable value is not valid UTF-8"});
    EXPECT_EQ(getenv(kName), nullptr);
}

TEST_F(EnvironmentTest, ForeignBytesAreNotHandedOutAsText)
{
    setenv(kName, "latin1 \xe9", 1);
    str value = reinterpret_cast<str>(1);
    EXPECT_FALSE(tuzEnvLookup(kName, &value));
    EXPECT_EQ(value, nullptr);
    expectError({XERR_VALUE, "tuz.environment", XENV_ERROR_VALUE, "lookup",
                 "environment variable value conversion failed"});
}

TEST_F(EnvironmentTest, RuntimeReadersFollowChanges)
{
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    std::string tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    bool hadTmp = getenv("TMPDIR") != nullptr;
    ASSERT_TRUE(tuzEnvSet("HOME", "/srv/home-of-test"));
    EXPECT_EQ(take(tuzPathHome()), "/srv/home-of-test");
    ASSERT_TRUE(tuzEnvSet("TMPDIR", "/var/tmp/x/"));
    EXPECT_EQ(take(tuzPathTemp()), "/var/tmp/x");
    ASSERT_TRUE(tuzEnvRemove("TMPDIR"));
    EXPECT_EQ(take(tuzPathTemp()), "/tmp");
    setenv("HOME", home.c_str(), 1);
    if (hadTmp)
        setenv("TMPDIR", tmp.c_str(), 1);
}

TEST_F(EnvironmentTest, ConcurrentChangesAndReadersNeverCrash)
{
    const char *envCount = getenv("NUVO_ENV_THREAD_COUNT");
    const int rounds = envCount ? atoi(envCount) : 2000;
    std::string home = getenv("HOME") ? getenv("HOME") : "/";
    const char *tz = getenv("TZ");
    std::string savedTz = tz ? tz : "";
    bool hadTz = tz != nullptr;
    setenv("HOME", "/home/start", 1);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Writers change values of growing length, so the C library replaces its strings.
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                std::string v(size_t(1 + (i * 7 + t) % 300), char('a' + t));
                wrong += !tuzEnvSet(kName, v.c_str());
                wrong += !tuzEnvSet("HOME", ("/home/" + v).c_str());
                wrong += !tuzEnvSet("TZ", i % 2 ? "UTC" : "Europe/Paris");
                if (i % 5 == 0)
                    wrong += !tuzEnvRemove(kName);
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; i++) {
            str v = nullptr;
            wrong += !tuzEnvLookup(kName, &v);
            if (v) {
                std::string s(v);
                wrong += s.find_first_not_of(s[0]) != std::string::npos;  // one writer's value, whole
            }
            tuzFree(v);
            str h = tuzPathHome();
            wrong += !h || strncmp(h, "/home/", 6) != 0;
            tuzFree(h);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; i++) {
            xdatetime d;
            wrong += !tuzTimeLocal(xtime(i) * 86400000 * 37, &d);
            tuzConsoleColorMode(XCONSOLE_STDERR);
        }
    });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    setenv("HOME", home.c_str(), 1);
    if (hadTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tuzClearError();
}

}  // namespace
