// Helpers of the tests that run real peers: a command's standard output
// (a failing command fails the test), whole files, a peer script's report,
// the line that says gnutls-serv accepts, and a temporary directory removed
// with everything in it.
#ifndef TUZ_TESTS_PEER_UTIL_H
#define TUZ_TESTS_PEER_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

inline std::string runCommand(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    if (!p)
        return "";
    std::string out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

inline std::string slurp(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The peer's report: no FAIL line, and the count it checked.
inline void expectClean(const std::string &report, size_t count)
{
    std::istringstream lines(report);
    std::string line, last;
    while (std::getline(lines, line)) {
        EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
        last = line;
    }
    EXPECT_EQ(last, "checked " + std::to_string(count));
}

// gnutls-serv prints "listening" before it binds; "done" follows the bind.
// The tests dial 127.0.0.1, so the IPv4 line is the one to wait for.
inline std::string gnutlsServReady(unsigned port)
{
    return "IPv4 0.0.0.0 port " + std::to_string(port) + "...done";
}

struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const char *prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

#endif
