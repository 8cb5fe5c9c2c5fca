// Client certificates for the client-authentication tests, made once per
// test program by openssl in a temporary directory: a client root
// ("authroot", P-256), an intermediate under it ("authinter"), client leaves
// of every key type under the root, a leaf under the intermediate, and the
// leaves creation must refuse (serverAuth only, no digitalSignature). The
// server side reuses client_pki's server certificates and their root.
#ifndef TUZ_TESTS_TLS_CLIENT_AUTH_PKI_H
#define TUZ_TESTS_TLS_CLIENT_AUTH_PKI_H

#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tuz/peer_util.h"

namespace client_auth_pki {

using Bytes = std::vector<uint8_t>;

inline const char *kClientExtensions = "keyUsage=critical,digitalSignature\\nextendedKeyUsage=clientAuth\\n";

struct AuthPki {
    TempDir dir{"tuz_tls_client_auth"};
    std::map<std::string, xtlsidentity *> loaded;

    std::string path(const std::string &name) const { return (dir.path / name).string(); }
    void run(const std::string &cmd) { runCommand("cd '" + dir.path.string() + "' && " + cmd); }
    Bytes file(const std::string &name)
    {
        std::string s = slurp(dir.path / name);
        return Bytes(s.begin(), s.end());
    }
    static std::string keyCommand(const std::string &type)
    {
        const std::string ec = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:";
        if (type == "rsa")
            return "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048";
        if (type == "pss")
            return "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048";
        if (type == "p384")
            return ec + "P-384";
        if (type == "ed25519")
            return "openssl genpkey -algorithm ED25519";
        return ec + "P-256";
    }
    // `name`.pem/.key/.der/.p8 of key type `type`, issued by `issuer` with
    // the extension lines `ext` (printf escapes) and openssl's signing
    // options `sign`.
    void issue(const std::string &name, const std::string &type, const std::string &ext, const std::string &issuer,
               const std::string &sign = "")
    {
        run(keyCommand(type) + " -out " + name + ".key 2>/dev/null");
        run("openssl req -new -key " + name + ".key -subj /CN=" + name + " -out " + name + ".csr");
        run("printf '" + ext + "' > " + name + ".ext");
        run("openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
            ".key -CAcreateserial -days 2 " + sign + " -extfile " + name + ".ext -out " + name + ".pem 2>/dev/null");
        der(name);
    }
    void der(const std::string &name)
    {
        run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der && openssl pkey -in " + name +
            ".key -outform DER -out " + name + ".p8");
    }
    void root(const std::string &name, const std::string &type)
    {
        run(keyCommand(type) + " -out " + name + ".key 2>/dev/null");
        run("openssl req -x509 -new -key " + name + ".key -subj /CN=" + name +
            " -days 3 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out " +
            name + ".pem 2>/dev/null");
        der(name);
    }

    AuthPki()
    {
        const std::string ca = "basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n";
        root("authroot", "p256");
        issue("authinter", "p256", ca, "authroot");
        for (const char *type : {"rsa", "pss", "p256", "p384", "ed25519"})
            issue(std::string("client-") + type, type, kClientExtensions, "authroot");
        issue("client-behind", "p256", kClientExtensions, "authinter");
        issue("client-server-only", "p256", "extendedKeyUsage=serverAuth\\n", "authroot");
        issue("client-no-signing", "p256", "keyUsage=critical,keyAgreement\\n", "authroot");
        issue("client-any-usage", "p256", "extendedKeyUsage=anyExtendedKeyUsage\\n", "authroot");
        issue("client-plain", "p256", "subjectAltName=DNS:client.test\\n", "authroot");
        // Signed with RSA-PSS by an RSA-PSS root: with a salt of the hash
        // size, and with openssl's default largest salt, which no TLS
        // scheme names.
        root("pssroot", "pss");
        issue("client-under-pss", "p256", kClientExtensions, "pssroot", "-sigopt rsa_pss_saltlen:digest");
        issue("client-under-pss-max", "p256", kClientExtensions, "pssroot");
    }
    ~AuthPki()
    {
        for (auto &kv : loaded)
            tuzTlsIdentityRelease(kv.second);
    }

    // The DER chain of `names`, leaf first.
    std::vector<Bytes> chain(const std::vector<std::string> &names)
    {
        std::vector<Bytes> out;
        for (const std::string &n : names)
            out.push_back(file(n + ".der"));
        return out;
    }
    // An identity for `names` (leaf first) with the leaf's key; null with the
    // error when the identity refuses them.
    xtlsidentity *make(const std::vector<std::string> &names)
    {
        std::vector<Bytes> ders = chain(names);
        std::vector<xbytesview> views;
        for (const Bytes &b : ders)
            views.push_back({b.data(), b.size()});
        Bytes key = file(names[0] + ".p8");
        xbytesview k{key.data(), key.size()};
        const std::string &leaf = names[0];
        auto is = [&](const char *type) { return leaf.find(type) != std::string::npos; };
        if (is("rsa") || leaf == "client-pss" || leaf == "pssroot")
            return tuzTlsIdentityRsa(views.data(), views.size(), k);
        if (is("p384"))
            return tuzTlsIdentityP384(views.data(), views.size(), k);
        if (is("ed25519"))
            return tuzTlsIdentityEd25519(views.data(), views.size(), k);
        return tuzTlsIdentityP256(views.data(), views.size(), k);
    }
    // The same, kept until the end of the program.
    xtlsidentity *identity(const std::vector<std::string> &names)
    {
        std::string key;
        for (const std::string &n : names)
            key += n + "/";
        auto found = loaded.find(key);
        if (found != loaded.end())
            return found->second;
        xtlsidentity *id = make(names);
        EXPECT_NE(id, nullptr) << key << " " << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        loaded[key] = id;
        return id;
    }
};

inline AuthPki &authPki()
{
    static AuthPki p;
    return p;
}

}  // namespace client_auth_pki

#endif
