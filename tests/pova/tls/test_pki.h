// A test PKI made with openssl at test time: two CAs and server leaves, for
// the mock provider's https mode.
#ifndef POVA_TLS_TEST_PKI_H
#define POVA_TLS_TEST_PKI_H

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace povatest {

// Two CAs; leaves for localhost, 127.0.0.1 and ::1 from each, and one from
// the first CA for another name only. Made once per test program.
class TestPki {
public:
    static const TestPki &get()
    {
        static TestPki pki;
        return pki;
    }
    bool ok() const { return ok_; }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string caPem() const { return read("ca.pem"); }
    std::string otherCaPem() const { return read("other-ca.pem"); }
    // Mock options serving the leaf named (server, othername, otherca).
    std::vector<std::string> serve(const char *leaf, const char *bind = nullptr) const
    {
        std::vector<std::string> options = { "--tls", path((std::string(leaf) + ".pem").c_str()),
                                             path((std::string(leaf) + ".key").c_str()) };
        if (bind) {
            options.push_back("--bind");
            options.push_back(bind);
        }
        return options;
    }
    ~TestPki() { std::filesystem::remove_all(dir_); }

private:
    TestPki()
    {
        char pattern[] = "/tmp/pova-pki-XXXXXX";
        dir_ = mkdtemp(pattern);
        std::string script = "set -e; cd '" + dir_ + R"(';
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1" 2>/dev/null; }
leaf() {
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
ca ca; ca other-ca
leaf server ca 'DNS:localhost,IP:127.0.0.1,IP:::1'
leaf othername ca 'DNS:other.test'
leaf otherca other-ca 'DNS:localhost,IP:127.0.0.1,IP:::1'
)";
        ok_ = std::system(script.c_str()) == 0;
    }
    std::string read(const char *name) const
    {
        std::ifstream f(path(name), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string dir_;
    bool ok_ = false;
};

}  // namespace povatest

#endif
