// The certificate chains of tests/tuz/tls/data/make_verifier_chains.sh,
// generated once per test process into the build tree, parsed and kept for
// the process (views stay valid), with helpers for stores, peers and
// expected errors of the verifier tests.
#pragma once

#include <tuz/error.h>
#include <tuz/pem.h>
#include <tuz/time.h>
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace chains {

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Cert {
    std::vector<uint8_t> der;
    xx509cert view{};
};

class Chains {
public:
    static Chains &get()
    {
        static Chains c;
        return c;
    }
    const std::string &dir() const { return dir_; }
    std::string pem(const std::string &name) const { return dir_ + "/" + name + ".pem"; }
    // Generation ended then: every certificate not made otherwise is valid from then on.
    time_t born() const { return born_; }

    const xx509cert &operator[](const std::string &name)
    {
        auto it = cache_.find(name);
        if (it == cache_.end()) {
            auto c = std::make_unique<Cert>();
            std::string text = readFile(pem(name));
            xpemblock block;
            EXPECT_TRUE(tuzPemFind(text.data(), text.size(), "CERTIFICATE", &block)) << name;
            c->der.resize(text.size());
            size_t size = 0;
            EXPECT_TRUE(tuzPemDecode(&block, c->der.data(), c->der.size(), &size)) << name;
            c->der.resize(size);
            EXPECT_TRUE(tuzX509Parse(c->der.data(), c->der.size(), &c->view)) << name;
            it = cache_.emplace(name, std::move(c)).first;
        }
        return it->second->view;
    }

    // Copies of the parsed certificates, leaf first: the array a session hands over.
    std::vector<xx509cert> chain(std::initializer_list<std::string> names)
    {
        std::vector<xx509cert> out;
        for (const std::string &n : names)
            out.push_back((*this)[n]);
        return out;
    }

    // A new store holding the named certificates.
    xx509store *store(std::initializer_list<std::string> names)
    {
        xx509store *s = tuzX509StoreCreate();
        EXPECT_NE(s, nullptr);
        for (const std::string &n : names) {
            const xx509cert &c = (*this)[n];
            EXPECT_EQ(tuzX509StoreAdd(s, c.Raw.Data, c.Raw.Size), X509_VALUE) << n;
        }
        return s;
    }

private:
    Chains()
    {
        // One directory per test program: ctest runs them in parallel.
        dir_ = std::string(NUVO_BINARY_DIR) + "/tls_verifier_chains/" + program_invocation_short_name;
        std::string cmd = "rm -rf '" + dir_ + "' && sh '" NUVO_SOURCE_DIR
                          "/tests/tuz/tls/data/make_verifier_chains.sh' '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "chain generation failed: " << cmd;
        born_ = time(nullptr);
    }
    std::string dir_;
    time_t born_;
    std::map<std::string, std::unique_ptr<Cert>> cache_;
};

inline xtime at(time_t seconds) { return TUZ_TIME_UNIX_EPOCH + (xtime)seconds * 1000; }

// A validation time a minute after generation: every certificate made for now is valid.
inline xtime now() { return at(Chains::get().born() + 60); }

inline xstrview sv(const char *s) { return xstrview{s, s ? strlen(s) : 0}; }

inline xtlspeer peer(xtlsrole role, const char *name, const std::vector<xx509cert> &certs, xtime time = now())
{
    return xtlspeer{role, sv(name), time, certs.data(), certs.size()};
}

// Owns a verifier reference for a test.
struct VerifierRef {
    xtlsverifier *v = nullptr;
    VerifierRef() = default;
    explicit VerifierRef(xtlsverifier *p) : v(p) {}
    ~VerifierRef() { tuzTlsVerifierRelease(v); }
    VerifierRef(const VerifierRef &) = delete;
    VerifierRef &operator=(const VerifierRef &) = delete;
};

struct StoreRef {
    xx509store *s;
    explicit StoreRef(xx509store *p) : s(p) {}
    ~StoreRef() { tuzX509StoreFree(s); }
    StoreRef(const StoreRef &) = delete;
    StoreRef &operator=(const StoreRef &) = delete;
};

}  // namespace chains
