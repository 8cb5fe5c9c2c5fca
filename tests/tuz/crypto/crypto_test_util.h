// Helpers of the crypto tests: hex, the known-answer files of
// tests/data/crypto/ (one case a line: KIND name=value ...), random bytes,
// and the processor path this process runs.
#ifndef TUZ_TESTS_CRYPTO_TEST_UTIL_H
#define TUZ_TESTS_CRYPTO_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string toHex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string toHex(const Bytes &b) { return toHex(b.data(), b.size()); }

struct Case {
    std::string kind;
    std::map<std::string, std::string> fields;
    int line = 0;

    Bytes bytes(const std::string &name) const { return hex(text(name)); }
    uint64_t number(const std::string &name) const { return std::stoull(text(name)); }
    bool has(const std::string &name) const { return fields.count(name) != 0; }
    const std::string &text(const std::string &name) const
    {
        auto it = fields.find(name);
        if (it == fields.end())
            throw std::runtime_error("field " + name + " missing on line " + std::to_string(line));
        return it->second;
    }
};

inline std::vector<Case> readCases(const std::string &name)
{
    std::ifstream in(std::string(NUVO_SOURCE_DIR) + "/tests/data/crypto/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<Case> cases;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        Case c;
        c.line = number;
        words >> c.kind;
        for (std::string w; words >> w;) {
            size_t eq = w.find('=');
            c.fields[w.substr(0, eq)] = w.substr(eq + 1);
        }
        cases.push_back(std::move(c));
    }
    EXPECT_FALSE(cases.empty()) << name;
    return cases;
}

inline Bytes randomBytes(std::mt19937_64 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b)
        x = (uint8_t)rng();
    return b;
}

// Writes bytes to a file, for the peers run with tuz/peer_util.h.
inline void writeFile(const std::string &path, const Bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty())
        fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// True when TUZ_CRYPTO_CPU=portable runs this process on the portable code.
inline bool portablePath()
{
    const char *v = getenv("TUZ_CRYPTO_CPU");
    return v && strcmp(v, "portable") == 0;
}

} // namespace cryptotest

#endif
