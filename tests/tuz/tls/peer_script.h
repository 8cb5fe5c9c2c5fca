// Runs one of the python peer scripts beside these tests and returns what it
// printed; a script that fails is a test failure (and an empty or partial
// answer for the caller to notice).
#ifndef TUZ_TESTS_TLS_PEER_SCRIPT_H
#define TUZ_TESTS_TLS_PEER_SCRIPT_H

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

inline std::string runPeerScript(const std::string &script, const std::string &args)
{
    std::string cmd =
        std::string(NUVO_PYTHON) + " '" + std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/" + script + "' " + args;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot start " << cmd;
        return {};
    }
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

#endif
