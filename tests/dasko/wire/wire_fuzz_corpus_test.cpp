// The reliable-UDP fuzz corpus as an ordinary test: every saved input through
// the same driver the libFuzzer target runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define DASKO_FUZZ_FAIL(what) ADD_FAILURE() << what
#include "wire_fuzz_driver.h"

namespace {

TEST(DaskoFuzzCorpus, EveryInputKeepsTheDecoderPromises)
{
    std::filesystem::path dir = std::filesystem::path(NUVO_SOURCE_DIR) / "tests/dasko/wire/corpus";
    size_t inputs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        daskofuzz::run(bytes.data(), bytes.size());
        ++inputs;
    }
    EXPECT_GT(inputs, 10u);
}

} // namespace
