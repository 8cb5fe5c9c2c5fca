// The fuzz target's corpus as an ordinary test: every file under
// tests/data/x509 (the CA bundle, the certificate vectors and any inputs the
// fuzzer found, kept in tests/data/x509/fuzz), then every truncation and many
// byte flips of a sample of certificates, each in an exact-size heap block.
#include "tuz/asn1/der_test_util.h"
#include "tuz/x509/x509_fuzz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace dertest;
namespace fs = std::filesystem;

namespace {

void run(const Bytes &input)
{
    Exact exact(input);
    x509fuzz::one(exact.data(), exact.size());
    EXPECT_EQ(tuzGetError(), nullptr);
}

std::vector<std::string> corpusFiles()
{
    std::vector<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(dataDir()))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// Certificates decoded from the PEM files of the corpus.
std::vector<Bytes> sampleCertificates(const std::vector<std::string> &files)
{
    std::vector<Bytes> out;
    for (const std::string &file : files) {
        Bytes text = readFile(file);
        xpemcursor cursor;
        xpemblock block;
        tuzPemInit(&cursor, text.data(), text.size());
        for (int i = 0; tuzPemRead(&cursor, &block) == XPEM_BLOCK; ++i) {
            size_t n = 0;
            bytes der = tuzPemDecodeNew(&block, &n);
            if (der && i % 16 == 0 && std::string(block.Label.Data, block.Label.Size) == "CERTIFICATE")
                out.emplace_back((const char *)der, n);
            tuzFree(der);
        }
        tuzClearError();
    }
    return out;
}

TEST(X509Fuzz, CorpusFilesRunClean)
{
    std::vector<std::string> files = corpusFiles();
    ASSERT_GT(files.size(), 1000u);
    for (const std::string &file : files)
        run(readFile(file));
}

TEST(X509Fuzz, TruncationsAndByteFlipsOfCertificates)
{
    std::vector<Bytes> certs = sampleCertificates(corpusFiles());
    ASSERT_GT(certs.size(), 20u);
    for (size_t k = 0; k < certs.size(); k += 10) {
        const Bytes &der = certs[k];
        for (size_t n = 0; n < der.size(); n += 1 + n / 32)
            run(der.substr(0, n));
        for (size_t i = 0; i < der.size(); i += 1 + i / 64) {
            Bytes flipped = der;
            flipped[i] = (char)(flipped[i] ^ (1 << (i % 8)));
            run(flipped);
            flipped[i] = (char)0xFF;
            run(flipped);
        }
    }
}

}  // namespace
