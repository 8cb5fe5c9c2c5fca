// Signatures of identities built from openssl's keys, in every accepted key
// form, checked by openssl against the leaf's public key: TLS 1.3
// CertificateVerify content and TLS 1.2 ServerKeyExchange-style content, for
// every scheme each identity accepts in each version.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tuz/tls/identity_fixtures.h"

namespace {

using namespace identity_fixtures;

using Build = xtlsidentity *(*)(const xbytesview *, size_t, xbytesview);

void writeFile(const std::string &path, const Bytes &data)
{
    // The stream's destructor flushes and closes the file on return, so an openssl process started
    // afterwards reads all of it.
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)data.data(), (std::streamsize)data.size());
}

// The openssl command that accepts a signature of `scheme` over msg.
std::string verifyCommand(xtlssignature scheme, const std::string &pub)
{
    std::string files = " -verify " + pub + " -signature sig msg";
    // ECDSA and PKCS#1 schemes carry the hash in the high byte: 0x0403 gives 4 and SHA-256, 0x0503
    // gives 5 and SHA-384. The PSS schemes all have 8 there, so they are matched by full value.
    // What is left, such as 0x0603, 0x0806 and 0x080B, takes SHA-512.
    const char *digest = (scheme >> 8) == 4 || scheme == 0x0804 || scheme == 0x0809   ? "-sha256"
                         : (scheme >> 8) == 5 || scheme == 0x0805 || scheme == 0x080A ? "-sha384"
                                                                                       : "-sha512";
    // Ed25519 signs the message itself, not a digest, so it needs pkeyutl with -rawin. This test
    // must precede the next one, because 0x0807 is also at least 0x0804.
    if (scheme == 0x0807)
        return "openssl pkeyutl -verify -pubin -inkey " + pub + " -rawin -in msg -sigfile sig";
    if (scheme >= 0x0804)
        return std::string("openssl dgst ") + digest +
               " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest" + files;
    // ECDSA and PKCS#1 v1.5 share this command; openssl picks the algorithm from the type of the
    // public key.
    return std::string("openssl dgst ") + digest + files;
}

Bytes tls13Content(uint8_t fill)
{
    // The TLS 1.3 layout is 64 spaces, the 33-character label, a zero byte and a transcript hash,
    // here 48 bytes as for SHA-384: 146 bytes in all.
    Bytes content(64, 0x20);
    const std::string label = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), label.begin(), label.end());
    content.push_back(0);
    for (int i = 0; i < 48; ++i)
        content.push_back((uint8_t)(fill + i * 7));
    return content;
}

Bytes tls12Content(uint8_t fill)
{
    // client_random, server_random, then ECDHE parameters (curve type 3,
    // x25519, a 32-byte key).
    Bytes content;
    // The cast keeps the low byte, so i * 13 may pass 255 without harm. With the 4 parameter bytes
    // and the 32-byte key the content is 100 bytes long.
    for (int i = 0; i < 64; ++i)
        content.push_back((uint8_t)(fill ^ (i * 13)));
    const Bytes params{0x03, 0x00, 0x1D, 0x20};
    content.insert(content.end(), params.begin(), params.end());
    content.resize(content.size() + 32, fill);
    return content;
}

TEST(TlsIdentityPeers, OpensslAcceptsEverySchemeOfEveryKeyForm)
{
    Material &m = material();
    EcParts p256 = ecParts(m["p256.sec1"]), p384 = ecParts(m["p384.sec1"]);
    const Bytes seed = m.edSeed("ed");
    struct Form {
        const char *name;
        Build build;
        std::string key; // file stem of the certificate and public key
        Bytes der;
    };
    // Forms with the same stem hold the same private key in different encodings and are checked
    // against one public key, so a reader that misparses one encoding shows up under that form's
    // name.
    const std::vector<Form> forms = {
        {"rsa pkcs1", tuzTlsIdentityRsa, "rsa", m["rsa.p1"]},
        {"rsa pkcs8", tuzTlsIdentityRsa, "rsa", m["rsa.p8"]},
        {"rsa-pss pkcs8", tuzTlsIdentityRsa, "pss", m["pss.p8"]},
        {"rsa-pss restricted", tuzTlsIdentityRsa, "pss256", m["pss256.p8"]},
        {"p256 raw", tuzTlsIdentityP256, "p256", p256.scalar},
        {"p256 sec1", tuzTlsIdentityP256, "p256", m["p256.sec1"]},
        {"p256 sec1 without point", tuzTlsIdentityP256, "p256", m["p256.nopub"]},
        {"p256 sec1 without curve", tuzTlsIdentityP256, "p256", sec1(p256.scalar, {pointField(p256.point)})},
        {"p256 pkcs8", tuzTlsIdentityP256, "p256", m["p256.p8"]},
        {"p384 raw", tuzTlsIdentityP384, "p384", p384.scalar},
        {"p384 sec1", tuzTlsIdentityP384, "p384", m["p384.sec1"]},
        {"p384 sec1 without point", tuzTlsIdentityP384, "p384", m["p384.nopub"]},
        {"p384 pkcs8", tuzTlsIdentityP384, "p384", m["p384.p8"]},
        {"ed25519 seed", tuzTlsIdentityEd25519, "ed", seed},
        {"ed25519 octets", tuzTlsIdentityEd25519, "ed", tlv(0x04, seed)},
        {"ed25519 octets twice", tuzTlsIdentityEd25519, "ed", tlv(0x04, tlv(0x04, seed))},
        {"ed25519 pkcs8", tuzTlsIdentityEd25519, "ed", m["ed.p8"]},
    };
    // Every scheme is offered to every identity and the refused ones are skipped below; the total
    // at the end keeps a wrongly refused scheme from passing unnoticed.
    const xtlssignature schemes[] = {0x0401, 0x0403, 0x0501, 0x0503, 0x0601, 0x0603, 0x0804,
                                     0x0805, 0x0806, 0x0807, 0x0809, 0x080A, 0x080B};
    size_t checked = 0;
    uint8_t fill = 1;
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        xbytesview chain[] = {view(m[f.key + ".crt"])};
        xtlsidentity *id = f.build(chain, 1, view(f.der));
        ASSERT_NE(id, nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        for (xtlsversion version : {0x0304u, 0x0303u}) {
            for (xtlssignature scheme : schemes) {
                if (!tuzTlsIdentityCanSign(id, version, scheme))
                    continue;
                SCOPED_TRACE(scheme);
                // The changing fill gives each signature its own content, so a stale sig or msg
                // file from the previous round cannot verify by accident. About 70 steps from 1
                // stay well inside a uint8_t.
                Bytes message = version == 0x0304 ? tls13Content(fill) : tls12Content(fill);
                ++fill;
                size_t size = 0;
                // The first call asks for the size and the second signs into a buffer of just that
                // size, so a size query that answers too little makes the second call fail.
                ASSERT_TRUE(tuzTlsIdentitySign(id, version, scheme, view(message), nullptr, 0, &size));
                Bytes sig(size);
                ASSERT_TRUE(tuzTlsIdentitySign(id, version, scheme, view(message), sig.data(), sig.size(), &size));
                EXPECT_EQ(size, sig.size());
                writeFile(m.path("msg"), message);
                writeFile(m.path("sig"), sig);
                m.run(verifyCommand(scheme, f.key + ".pub") + " >/dev/null");
                ++checked;
                // True for the counts 1, 17, 33, 49 and 65, so five of the signatures also get the
                // negative check without doubling the number of openssl runs.
                if (checked % 16 == 1) {
                    // The check has teeth: one changed byte is refused.
                    message[message.size() - 1] ^= 1;
                    writeFile(m.path("msg"), message);
                    // The sig file is unchanged while msg differs in one bit. The leading !
                    // inverts the exit status, so the command succeeds when openssl rejects the
                    // signature.
                    m.run("! " + verifyCommand(scheme, f.key + ".pub") + " >/dev/null 2>&1");
                }
            }
        }
        tuzTlsIdentityRelease(id);
    }
    // rsa 2 forms × 9, pss 2 × 3 + 2 × 1, p256 5 × 4, p384 4 × 4, ed25519 4 × 2.
    EXPECT_EQ(checked, 18u + 6 + 2 + 20 + 16 + 8);
}

}  // namespace
