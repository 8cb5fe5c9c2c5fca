// The HTTP/1 fuzz corpus as an ordinary test: every saved input through the
// same driver the libFuzzer target runs, each in a buffer of its exact size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#define HTTP_FUZZ_FAIL(what) ADD_FAILURE() << what
#include "http1_fuzz_driver.h"

namespace {

TEST(Http1FuzzCorpus, EveryInputKeepsTheParserPromises)
{
    std::filesystem::path dir = std::filesystem::path(NUVO_SOURCE_DIR) / "tests/tuz/http/corpus_http1";
    size_t inputs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        http1fuzz::run(bytes.data(), bytes.size());
        ++inputs;
    }
    EXPECT_GT(inputs, 20u);
}

}  // namespace
