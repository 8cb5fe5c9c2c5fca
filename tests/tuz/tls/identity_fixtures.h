// Keys and self-signed certificates for the identity tests, made once per
// test program by openssl in a temporary directory: RSA (PKCS#1 and PKCS#8),
// RSA-PSS with and without restrictions, P-256 and P-384 in SEC1 and PKCS#8,
// Ed25519 in PKCS#8. The other key forms (raw scalars, SEC1 variants, wrapped
// seeds) are cut from those bytes by the helpers below.
#ifndef TUZ_TESTS_TLS_IDENTITY_FIXTURES_H
#define TUZ_TESTS_TLS_IDENTITY_FIXTURES_H

#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tuz/peer_util.h"

namespace identity_fixtures {

using Bytes = std::vector<uint8_t>;

inline Bytes toBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One DER TLV with a definite length.
inline Bytes tlv(uint8_t tag, const Bytes &content)
{
    // The length takes its shortest DER form: 10 content bytes give `0A`, 200 give `81 C8` and 300
    // give `82 01 2C`. Two length bytes are the most written here, so content must stay within
    // 65535 bytes.
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back((uint8_t)n);
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back((uint8_t)n);
    } else {
        out.push_back(0x82);
        out.push_back((uint8_t)(n >> 8));
        out.push_back((uint8_t)n);
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The view borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile.
inline xbytesview view(const Bytes &b) { return xbytesview{b.data(), b.size()}; }

// Content bytes of the OIDs only; the tag 06 and the length are added where they are wrapped.
const Bytes kOidP256{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kOidP384{0x2B, 0x81, 0x04, 0x00, 0x22};

// The parts of an openssl SEC1 key: scalar and uncompressed point.
struct EcParts {
    Bytes scalar, point;
};

// Reads `30 len 02 01 01 04 n scalar a0 .. a1 .. 03 .. 00 point`.
inline EcParts ecParts(const Bytes &sec1)
{
    // A P-256 key with its curve and point holds 119 content bytes and has a one-byte length, so
    // the content starts at 2. P-384 holds 164, written `81 A4`, which moves it to 3.
    size_t at = sec1[1] == 0x81 ? 3 : 2;
    EXPECT_EQ(Bytes(sec1.begin() + at, sec1.begin() + at + 3), (Bytes{0x02, 0x01, 0x01}));
    at += 3;
    EXPECT_EQ(sec1[at], 0x04);
    size_t n = sec1[at + 1];
    EcParts parts;
    parts.scalar.assign(sec1.begin() + at + 2, sec1.begin() + at + 2 + n);
    // An uncompressed point is 04 followed by two coordinates of the scalar's size: 1 + 2 * 32 =
    // 65, or 1 + 2 * 48 = 97. It is cut from the end, so the key must carry its public field as
    // the last one.
    size_t point = n == 32 ? 65 : 97;
    parts.point.assign(sec1.end() - point, sec1.end());
    EXPECT_EQ(parts.point[0], 0x04);
    return parts;
}

// SEC1 from its parts, optional fields as given (any order, for bad input).
inline Bytes sec1(const Bytes &scalar, const std::vector<Bytes> &optional)
{
    // Version 1 and the scalar are fixed; the optional fields follow exactly in the caller's
    // order, so they can be left out, repeated or swapped.
    Bytes body = cat({tlv(0x02, {0x01}), tlv(0x04, scalar)});
    for (const Bytes &o : optional)
        body = cat({body, o});
    return tlv(0x30, body);
}
inline Bytes curveField(const Bytes &oid) { return tlv(0xA0, tlv(0x06, oid)); }
// `unused` is the BIT STRING's leading count of unused bits. A point is whole bytes, so a
// well-formed field has 0 there.
inline Bytes pointField(const Bytes &point, uint8_t unused = 0)
{
    return tlv(0xA1, tlv(0x03, cat({{unused}, point})));
}

// The PKCS#1 key inside a PKCS#8 PrivateKeyInfo (the last OCTET STRING).
inline Bytes pkcs8Inner(const Bytes &p8)
{
    // Returns the size of the tag and length at `at` and stores the content length. For `30 82 04
    // BD` the low bits of 82 give two length bytes, so the length is 0x04BD = 1213 and the header
    // takes 4 bytes.
    auto header = [&](size_t at, size_t *len) {
        size_t n = p8[at + 1];
        if (n < 0x80) {
            *len = n;
            // The cast keeps both returns of the lambda at one type, which its return type
            // deduction requires.
            return (size_t)2;
        }
        size_t bytes = n & 0x7F;
        *len = 0;
        for (size_t i = 0; i < bytes; ++i)
            *len = *len << 8 | p8[at + 2 + i];
        return 2 + bytes;
    };
    size_t len = 0;
    size_t at = header(0, &len); // into the outer SEQUENCE
    for (int skip = 0; skip < 2; ++skip) { // version, algorithm
        size_t h = header(at, &len);
        // Steps over the whole element, header and content, where the outer SEQUENCE was only
        // entered.
        at += h + len;
    }
    EXPECT_EQ(p8[at], 0x04);
    size_t h = header(at, &len);
    // The end comes from the element's own length, so anything after the OCTET STRING is left out.
    return Bytes(p8.begin() + (long)(at + h), p8.begin() + (long)(at + h + len));
}

const Bytes kOidRsaPss{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};

// A PKCS#8 RSASSA-PSS key without restrictions around a PKCS#1 key.
inline Bytes unrestrictedPss(const Bytes &pkcs1)
{
    // The algorithm SEQUENCE holds the OID and no parameters; absent parameters are what marks a
    // PSS key as unrestricted.
    return tlv(0x30, cat({tlv(0x02, {0x00}), tlv(0x30, tlv(0x06, kOidRsaPss)), tlv(0x04, pkcs1)}));
}

// The constructor writes all key files into the directory, and lookups by file name load them from
// there on demand.
struct Material {
    TempDir dir{"tuz_identity"};
    std::map<std::string, Bytes> files;

    std::string run(const std::string &cmd) { return runCommand("cd '" + dir.path.string() + "' && " + cmd); }
    const Bytes &operator[](const std::string &name)
    {
        // Each file is read once and then served from the map. Map nodes stay in place on
        // insertion, so references returned earlier remain valid while other names are looked up.
        auto it = files.find(name);
        if (it == files.end())
            it = files.emplace(name, toBytes(slurp(dir.path / name))).first;
        EXPECT_FALSE(it->second.empty()) << name;
        return it->second;
    }
    std::string path(const std::string &name) const { return (dir.path / name).string(); }

    // key.pem → key.crt (DER) and key.pub (PEM), self-signed.
    void certify(const std::string &key, const std::string &extra = "")
    {
        // Needs `key`.pem to exist already. The public key is taken from the new certificate, so
        // the second command runs only if the first succeeded.
        run("openssl req -x509 -new -key " + key + ".pem -subj /CN=" + key + " -days 2 " + extra +
            " -outform DER -out " + key + ".crt 2>/dev/null && openssl x509 -inform DER -in " + key +
            ".crt -pubkey -noout > " + key + ".pub");
    }

    Material()
    {
        const char *quiet = " 2>/dev/null";
        run(std::string("openssl genrsa -out rsa.pem 2048") + quiet);
        // `-traditional` selects the PKCS#1 structure; the `.p8` files hold the same kind of key
        // inside a PrivateKeyInfo.
        run("openssl rsa -in rsa.pem -traditional -outform DER -out rsa.p1 2>/dev/null");
        run("openssl pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out rsa.p8");
        certify("rsa");
        run(std::string("openssl genrsa -out rsa2.pem 2048") + quiet);
        run("openssl rsa -in rsa2.pem -traditional -outform DER -out rsa2.p1 2>/dev/null");
        certify("rsa2");
        // A 512-bit modulus leaves 64 bytes for an encoded signature, while PSS with SHA-256 and a
        // 32-byte salt needs 32 + 32 + 2 = 66.
        run(std::string("openssl genrsa -out rsa512.pem 512") + quiet);
        run("openssl rsa -in rsa512.pem -traditional -outform DER -out rsa512.p1 2>/dev/null");
        certify("rsa512");
        run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out pss.pem" + std::string(quiet));
        run("openssl pkey -in pss.pem -outform DER -out pss.p8");
        certify("pss");
        // These restrictions match a SHA-256 PSS signature in TLS 1.3, whose salt is as long as
        // the digest, 32 bytes.
        run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256 "
            "-pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 -out pss256.pem" +
            std::string(quiet));
        run("openssl pkey -in pss256.pem -outform DER -out pss256.p8");
        certify("pss256");
        // The same digests, but the key demands a salt of at least 64 bytes, which the 32-byte
        // salt of a TLS 1.3 SHA-256 signature does not reach.
        run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256 "
            "-pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:64 -out psssalt.pem" +
            std::string(quiet));
        run("openssl pkey -in psssalt.pem -outform DER -out psssalt.p8");
        certify("psssalt");
        // Two independent keys on one curve, so that the key of one does not belong to the
        // certificate of the other.
        for (const char *name : {"p256", "p256b"}) {
            run(std::string("openssl ecparam -name prime256v1 -genkey -noout -out ") + name + ".pem");
            run(std::string("openssl ec -in ") + name + ".pem -outform DER -out " + name + ".sec1 2>/dev/null");
            run(std::string("openssl pkcs8 -topk8 -nocrypt -in ") + name + ".pem -outform DER -out " + name + ".p8");
            certify(name);
        }
        // Without the public field the file does not end in a point, so `ecParts` cannot split it.
        run("openssl ec -in p256.pem -no_public -outform DER -out p256.nopub 2>/dev/null");
        run("openssl ecparam -name secp384r1 -genkey -noout -out p384.pem");
        run("openssl ec -in p384.pem -outform DER -out p384.sec1 2>/dev/null");
        run("openssl ec -in p384.pem -no_public -outform DER -out p384.nopub 2>/dev/null");
        run("openssl pkcs8 -topk8 -nocrypt -in p384.pem -outform DER -out p384.p8");
        certify("p384");
        for (const char *name : {"ed", "ed2"}) {
            run(std::string("openssl genpkey -algorithm ed25519 -out ") + name + ".pem");
            run(std::string("openssl pkey -in ") + name + ".pem -outform DER -out " + name + ".p8");
            certify(name);
        }
        // X25519 only does key agreement and cannot sign, so this key gets no self-signed
        // certificate.
        run("openssl genpkey -algorithm x25519 -outform DER -out x25519.p8");
    }

    Bytes edSeed(const std::string &name)
    {
        const Bytes &p8 = (*this)[name + ".p8"];
        // The PKCS#8 form openssl writes for Ed25519 ends in `04 22 04 20` and the 32-byte seed,
        // so the seed is the tail of the file.
        return Bytes(p8.end() - 32, p8.end());
    }
};

// Shared by the tests of one program; generated on first use.
inline Material &material()
{
    // Built by the first call and kept until the program exits, so all tests in a run see the same
    // keys, and a run that never asks generates none.
    static Material m;
    return m;
}

}  // namespace identity_fixtures

#endif
