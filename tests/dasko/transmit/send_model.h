// Runs scripts/dasko_send_model.py and hands back its lines split into words.
#ifndef NUVO_TESTS_DASKO_SEND_MODEL_H
#define NUVO_TESTS_DASKO_SEND_MODEL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace dasko_test {

using Words = std::vector<std::string>;

// Each output line becomes one entry, and a blank line an empty one. When popen fails, the loop is
// skipped and the result is empty.
inline std::vector<Words> sendModel(const std::string &arguments)
{
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/dasko_send_model.py " + arguments;
    FILE *f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    std::vector<Words> lines;
    // A line must fit in 4095 characters, or fgets would deliver it as two entries.
    char buffer[4096];
    while (f && fgets(buffer, sizeof buffer, f)) {
        std::istringstream in(buffer);
        Words words;
        for (std::string w; in >> w;)
            words.push_back(w);
        lines.push_back(words);
    }
    // The exit status is known only once the pipe is closed, so this follows the reading.
    EXPECT_EQ(f ? pclose(f) : -1, 0);
    return lines;
}

inline uint64_t number(const std::string &word) { return std::stoull(word); }

} // namespace dasko_test

#endif
