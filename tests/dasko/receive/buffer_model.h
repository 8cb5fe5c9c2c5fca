// Runs the python models of the stream buffers (scripts/dasko_buffer_model.py)
// and splits their lines into the operation and its expected outcome, and
// counts the runtime's allocations for the no-allocation checks.
#ifndef NUVO_TESTS_DASKO_BUFFER_MODEL_H
#define NUVO_TESTS_DASKO_BUFFER_MODEL_H

#include "dasko/dasko_fixtures.h"

#include <tuz/memory.h>
#include <tuz/memory_stats.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace dasko_test {

struct ModelLine {
    std::vector<std::string> op;
    std::string expected;
};

inline std::vector<ModelLine> modelLines(const char *mode, int seed, int count)
{
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/dasko_buffer_model.py " + mode +
                      " " + std::to_string(seed) + " " + std::to_string(count);
    FILE *f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    std::vector<ModelLine> lines;
    std::string line;
    for (int c; f && (c = fgetc(f)) != EOF;) {
        if (c != '\n') {
            line += char(c);
            continue;
        }
        size_t split = line.find(" = ");
        ModelLine l;
        std::istringstream words(line.substr(0, split));
        for (std::string w; words >> w;)
            l.op.push_back(w);
        l.expected = split == std::string::npos ? "" : line.substr(split + 3);
        lines.push_back(l);
        line.clear();
    }
    EXPECT_EQ(f ? pclose(f) : -1, 0);
    EXPECT_GT(lines.size(), size_t(count) / 2) << mode << " model output";
    return lines;
}

// Numbers joined by spaces, as the model prints its outcomes.
inline std::string modelNumbers(std::initializer_list<uint64_t> values)
{
    std::string out;
    for (uint64_t v : values)
        out += (out.empty() ? "" : " ") + std::to_string(v);
    return out;
}

inline Bytes modelBytes(const std::string &hexText) { return hexText == "-" ? Bytes{} : unhex(hexText); }
inline std::string modelHex(const uint8_t *data, size_t size) { return size ? hex(Bytes(data, data + size)) : "-"; }

// Every allocation call the runtime heap sees while the counter lives.
class AllocationCounter {
public:
    AllocationCounter()
    {
        tuzMemStatsEnable(true);
        tuzMemStatsReset();
    }
    ~AllocationCounter() { tuzMemStatsEnable(false); }
    uint64_t calls() const
    {
        xmemstats s;
        tuzMemStatsGet(&s);
        return s.MallocCalls + s.CallocCalls + s.ReallocCalls + s.MemDupCalls + s.TempCalls;
    }
};

} // namespace dasko_test

#endif
