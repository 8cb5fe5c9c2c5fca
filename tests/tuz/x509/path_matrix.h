// The certificate matrix of tests/data/x509/make_path_matrix.sh, generated once
// per test process into the build tree, and small helpers to hold parsed
// certificates (the DER stays owned by the cache, so views stay valid).
#pragma once

#include <tuz/error.h>
#include <tuz/pem.h>
#include <tuz/time.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pathtest {

struct Cert {
    std::vector<uint8_t> der;
    xx509cert view{};
};

inline std::vector<uint8_t> pemToDer(const std::string &text)
{
    xpemblock block;
    if (!tuzPemFind(text.data(), text.size(), "CERTIFICATE", &block))
        return {};
    std::vector<uint8_t> der(text.size());
    size_t size = 0;
    if (!tuzPemDecode(&block, der.data(), der.size(), &size))
        return {};
    der.resize(size);
    return der;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Matrix {
public:
    static Matrix &get()
    {
        static Matrix m;
        return m;
    }
    const std::string &dir() const { return dir_; }
    // Seconds since the epoch when generation ended: every certificate is valid
    // from then on (a loaded machine can take longer than a minute to make them).
    time_t born() const { return born_; }
    const xx509cert &operator[](const std::string &name) { return load(dir_ + "/" + name + ".pem").view; }
    Cert &load(const std::string &path)
    {
        auto it = cache_.find(path);
        if (it == cache_.end()) {
            auto c = std::make_unique<Cert>();
            c->der = pemToDer(readFile(path));
            EXPECT_FALSE(c->der.empty()) << path;
            EXPECT_TRUE(tuzX509Parse(c->der.data(), c->der.size(), &c->view)) << path;
            it = cache_.emplace(path, std::move(c)).first;
        }
        return *it->second;
    }

private:
    Matrix()
    {
        // One directory per test program: ctest runs them in parallel.
        dir_ = std::string(NUVO_BINARY_DIR) + "/x509_path_matrix/" + program_invocation_short_name;
        std::string cmd = "rm -rf '" + dir_ + "' && sh '" NUVO_SOURCE_DIR "/tests/data/x509/make_path_matrix.sh' '" +
                          dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "matrix generation failed: " << cmd;
        born_ = time(nullptr);
    }
    std::string dir_;
    time_t born_;
    std::map<std::string, std::unique_ptr<Cert>> cache_;
};

constexpr uint8_t kServerAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};

// The policy the matrix compares with `openssl verify -purpose sslserver`.
inline xx509pathconfig serverPolicy(time_t at)
{
    xx509pathconfig config;
    tuzX509PathConfigInit(&config);
    config.Time = TUZ_TIME_UNIX_EPOCH + (xtime)at * 1000;
    config.KeyUsage = X509_USAGE_DIGITAL_SIGNATURE;
    config.Purpose = xbytesview{kServerAuth, sizeof kServerAuth};
    return config;
}

}  // namespace pathtest
