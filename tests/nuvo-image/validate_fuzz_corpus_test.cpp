// The image fuzz corpus as an ordinary test: every saved input through the
// same driver the libFuzzer target runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define IMAGE_FUZZ_FAIL(what) ADD_FAILURE() << what
#include "validate_fuzz_driver.h"

namespace {

TEST(ImageFuzzCorpus, EveryInputKeepsTheValidationPromises)
{
    std::filesystem::path dir = std::filesystem::path(NUVO_SOURCE_DIR) / "tests/nuvo-image/corpus";
    size_t inputs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        imagefuzz::run(bytes.data(), bytes.size());
        ++inputs;
    }
    EXPECT_GT(inputs, 20u);
}

}  // namespace
