// Builds signed CRLs and certificates byte by byte for the CRL tests and the
// benchmark: Ed25519 keys from libcrypto, TBS structures from the DER test
// builder, so every field (including the malformed ones openssl will not
// write) is under the test's control.
#ifndef TUZ_TESTS_CRL_BUILDER_H
#define TUZ_TESTS_CRL_BUILDER_H

#include "tuz/asn1/der_test_util.h"

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

namespace crltest {

using dertest::Bytes;
using dertest::seq;
using dertest::set;
using dertest::tlv;
using dertest::unhex;

inline const Bytes kEd25519 = seq(unhex("06 03 2B 65 70"));

inline Bytes oid(const std::string &hex) { return tlv(0x06, unhex(hex)); }
inline Bytes integer(const std::string &hex) { return tlv(0x02, unhex(hex)); }
inline Bytes octets(const Bytes &b) { return tlv(0x04, b); }
inline Bytes utc(const std::string &t) { return tlv(0x17, t); }
inline Bytes generalized(const std::string &t) { return tlv(0x18, t); }
inline Bytes name(const std::string &cn)
{
    return seq(set(seq(oid("55 04 03") + tlv(0x0C, cn))));
}
inline Bytes directoryName(const Bytes &n) { return tlv(0xA4, n); }
inline Bytes uri(const std::string &u) { return tlv(0x86, u); }
// One Extension; `id` is the last arc of 2.5.29 given as hex ("14" for CRLNumber).
inline Bytes ext(const std::string &id, const Bytes &value, bool critical = false)
{
    return seq(oid("55 1D " + id) + (critical ? unhex("01 01 FF") : Bytes()) + octets(value));
}
inline Bytes crlNumber(const std::string &hex, bool critical = false) { return ext("14", integer(hex), critical); }
inline Bytes deltaIndicator(const std::string &hex, bool critical = true) { return ext("1B", integer(hex), critical); }
inline Bytes reasonCode(int r) { return ext("15", tlv(0x0A, Bytes(1, (char)r))); }
inline Bytes akiKeyId(const Bytes &id) { return ext("23", seq(tlv(0x80, id))); }
inline Bytes issuingPoint(const Bytes &fields, bool critical = true) { return ext("1C", seq(fields), critical); }
inline Bytes certIssuer(const Bytes &names) { return ext("1D", seq(names), true); }
// A full-name DistributionPointName inside its [0] wrapper.
inline Bytes fullName(const Bytes &names) { return tlv(0xA0, tlv(0xA0, names)); }

class Key {
public:
    Key()
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Key() { EVP_PKEY_free(key_); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    EVP_PKEY *pkey() const { return key_; }
    Bytes spki() const
    {
        unsigned char raw[32];
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &n);
        return seq(kEd25519 + tlv(0x03, Bytes(1, 0) + Bytes((const char *)raw, n)));
    }
    Bytes keyId() const { return spki().substr(12, 20); }
    Bytes sign(const Bytes &tbs) const
    {
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
        unsigned char sig[64];
        size_t n = sizeof sig;
        EVP_DigestSign(md, sig, &n, (const unsigned char *)tbs.data(), tbs.size());
        EVP_MD_CTX_free(md);
        return Bytes((const char *)sig, n);
    }

private:
    EVP_PKEY *key_ = nullptr;
};

inline Bytes signedObject(const Bytes &tbs, const Key &key)
{
    return seq(tbs + kEd25519 + tlv(0x03, Bytes(1, 0) + key.sign(tbs)));
}

// A v3 certificate; `extensions` is the content of the Extensions SEQUENCE.
inline Bytes certificate(const std::string &serialHex, const Bytes &issuer, const Bytes &subject, const Key &subjectKey,
                         const Key &signer, const Bytes &extensions)
{
    Bytes tbs = tlv(0xA0, integer("02")) + integer(serialHex) + kEd25519 + issuer +
                seq(utc("200101000000Z") + utc("400101000000Z")) + subject + subjectKey.spki();
    if (!extensions.empty())
        tbs += tlv(0xA3, seq(extensions));
    return signedObject(seq(tbs), signer);
}

// KeyUsage keyCertSign|cRLSign, CA BasicConstraints and the SubjectKeyIdentifier.
inline Bytes caExtensions(const Key &key, bool keyUsage = true)
{
    Bytes out = ext("13", seq(unhex("01 01 FF")), true);
    if (keyUsage)
        out += ext("0F", tlv(0x03, unhex("01 06")), true);
    return out + ext("0E", octets(key.keyId()));
}

struct Entry {
    std::string serialHex;
    Bytes extensions; // content of the entry's Extensions SEQUENCE; empty for none
    Bytes time;
    Entry(std::string serial, Bytes ext = Bytes(), Bytes when = utc("241201000000Z"))
        : serialHex(std::move(serial)), extensions(std::move(ext)), time(std::move(when))
    {
    }
};

struct Crl {
    std::optional<std::string> version = "01"; // INTEGER content hex; nullopt omits it
    Bytes issuer = name("CA");
    Bytes thisUpdate = utc("250101000000Z");
    std::optional<Bytes> nextUpdate = utc("250201000000Z");
    std::vector<Entry> entries;
    bool emptyRevoked = false;    // write an empty revokedCertificates SEQUENCE
    std::optional<Bytes> extensions; // content of crlExtensions' SEQUENCE

    Bytes tbs() const
    {
        Bytes out;
        if (version)
            out += integer(*version);
        out += kEd25519 + issuer + thisUpdate;
        if (nextUpdate)
            out += *nextUpdate;
        if (!entries.empty() || emptyRevoked) {
            Bytes list;
            for (const Entry &e : entries)
                list += seq(integer(e.serialHex) + e.time + (e.extensions.empty() ? Bytes() : seq(e.extensions)));
            out += seq(list);
        }
        if (extensions)
            out += tlv(0xA0, seq(*extensions));
        return seq(out);
    }
    Bytes der(const Key &key) const { return signedObject(tbs(), key); }
};

}  // namespace crltest

#endif
