// Certificates for the client tests, made once per test program by openssl
// in a temporary directory: a trusted root, a second root nobody trusts, an
// intermediate, and server leaves for "server.test" and 127.0.0.1 of every
// key type, plus the refused kinds (expired, wrong name, untrusted issuer,
// client-only purpose, issued by the intermediate). Files stay on disk for
// server processes; leaves load as identities for our own server.
#ifndef TUZ_TESTS_TLS_CLIENT_PKI_H
#define TUZ_TESTS_TLS_CLIENT_PKI_H

#include <tuz/error.h>
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tuz/peer_util.h"

namespace client_pki {

using Bytes = std::vector<uint8_t>;

struct Pki {
    TempDir dir{"tuz_tls_client_pki"};
    xtlsverifier *verifier = nullptr; // trusts "root"
    std::map<std::string, xtlsidentity *> loaded;

    std::string path(const std::string &name) const { return (dir.path / name).string(); }
    void run(const std::string &cmd) { runCommand("cd '" + dir.path.string() + "' && " + cmd); }
    Bytes file(const std::string &name)
    {
        std::string s = slurp(dir.path / name);
        return Bytes(s.begin(), s.end());
    }

    void root(const std::string &name)
    {
        run("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
            ".key -subj /CN=" + name + " -days 3 -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign -out " + name + ".pem 2>/dev/null");
    }
    // `name`.pem/.key/.der/.p8, issued by `issuer` for `san` and `eku` (a CA without them).
    void issue(const std::string &name, const std::string &genkey, const std::string &san, const std::string &eku,
               const std::string &issuer)
    {
        run(genkey + " -out " + name + ".key 2>/dev/null");
        run("openssl req -new -key " + name + ".key -subj /CN=" + name + " -out " + name + ".csr");
        std::string ext = san.empty() ? "basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n"
                                      : "subjectAltName=" + san + "\\nextendedKeyUsage=" + eku + "\\n";
        run("printf '" + ext + "' > " + name + ".ext");
        run("openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
            ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem 2>/dev/null");
        run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der && openssl pkey -in " + name +
            ".key -outform DER -out " + name + ".p8");
    }

    Pki()
    {
        const std::string san = "DNS:server.test,IP:127.0.0.1";
        const std::string ec = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:";
        const std::string rsa = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048";
        const std::string ed = "openssl genpkey -algorithm ED25519";
        root("root");
        root("stranger");
        issue("rsa", rsa, san, "serverAuth", "root");
        issue("pss", "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048", san, "serverAuth", "root");
        issue("p256", ec + "P-256", san, "serverAuth", "root");
        issue("p384", ec + "P-384", san, "serverAuth", "root");
        issue("ed25519", ed, san, "serverAuth", "root");
        issue("second", ed, "DNS:second.test", "serverAuth", "root");
        issue("wrongname", ed, "DNS:other.test", "serverAuth", "root");
        issue("untrusted", ed, san, "serverAuth", "stranger");
        issue("clientonly", ed, san, "clientAuth", "root");
        issue("inter", ed, "", "", "root");
        issue("behind", ed, san, "serverAuth", "inter");
        // Expired: valid for one day long past, through a minimal CA database.
        run("mkdir -p ca && touch ca/index.txt && echo 1000 > ca/serial && printf '"
            "[ca]\\ndefault_ca=d\\n[d]\\ndatabase=ca/index.txt\\nnew_certs_dir=ca\\nserial=ca/serial\\n"
            "default_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\ncommonName=supplied\\n' > ca.cnf");
        run(ed + " -out expired.key && openssl req -new -key expired.key -subj /CN=expired -out expired.csr && "
                 "openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -in expired.csr -out expired.pem "
                 "-startdate 20200101000000Z -enddate 20200102000000Z -extfile p256.ext >/dev/null 2>&1");
        xx509store *store = tuzX509StoreCreate();
        EXPECT_TRUE(tuzX509StoreAddFile(store, path("root.pem").c_str(), nullptr));
        xtlsverifierconfig config;
        tuzTlsVerifierConfigInit(&config);
        config.Store = store;
        verifier = tuzTlsVerifierCreate(&config);
        tuzX509StoreFree(store);
        EXPECT_NE(verifier, nullptr);
    }
    ~Pki()
    {
        for (auto &kv : loaded)
            tuzTlsIdentityRelease(kv.second);
        tuzTlsVerifierRelease(verifier);
    }

    // The leaf `name` as an identity (its chain: the leaf alone).
    xtlsidentity *identity(const std::string &name)
    {
        auto found = loaded.find(name);
        if (found != loaded.end())
            return found->second;
        Bytes cert = file(name + ".der"), key = file(name + ".p8");
        xbytesview c{cert.data(), cert.size()}, k{key.data(), key.size()};
        xtlsidentity *id = nullptr;
        if (name == "rsa" || name == "pss")
            id = tuzTlsIdentityRsa(&c, 1, k);
        else if (name == "p256")
            id = tuzTlsIdentityP256(&c, 1, k);
        else if (name == "p384")
            id = tuzTlsIdentityP384(&c, 1, k);
        else
            id = tuzTlsIdentityEd25519(&c, 1, k);
        EXPECT_NE(id, nullptr) << name;
        loaded[name] = id;
        return id;
    }
};

inline Pki &pki()
{
    static Pki p;
    return p;
}

}  // namespace client_pki

#endif
