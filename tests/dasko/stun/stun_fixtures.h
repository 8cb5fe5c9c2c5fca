// Raw STUN messages for the codec and discovery tests: a builder that
// applies no rule (so any field can be broken), the FINGERPRINT computed the
// way a correct sender would, the RFC 5769 samples and address helpers.
#ifndef NUVO_TESTS_DASKO_STUN_FIXTURES_H
#define NUVO_TESTS_DASKO_STUN_FIXTURES_H

#include "dasko/dasko_fixtures.h"

#include <dasko/dasko.h>
#include <tuz/crc32.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <string>

namespace stun_test {

using dasko_test::Bytes;
using dasko_test::putBe;

inline const uint8_t kTransaction[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

struct Attribute {
    uint16_t type;
    Bytes value;
};

// Header with the length of the attributes, then each attribute padded.
inline Bytes message(uint16_t type, std::initializer_list<Attribute> attributes,
                     const uint8_t *transaction = kTransaction)
{
    Bytes b;
    putBe(b, type, 2);
    putBe(b, 0, 2);
    putBe(b, DASKO_STUN_MAGIC_COOKIE, 4);
    b.insert(b.end(), transaction, transaction + 12);
    for (const Attribute &a : attributes) {
        putBe(b, a.type, 2);
        putBe(b, a.value.size(), 2);
        b.insert(b.end(), a.value.begin(), a.value.end());
        b.insert(b.end(), (4 - a.value.size() % 4) % 4, 0);
    }
    b[2] = (uint8_t)((b.size() - 20) >> 8);
    b[3] = (uint8_t)(b.size() - 20);
    return b;
}

// Appends a correct FINGERPRINT (or one off by `error`).
inline Bytes withFingerprint(Bytes b, uint32_t error = 0)
{
    size_t length = b.size() - 20 + 8;
    b[2] = (uint8_t)(length >> 8);
    b[3] = (uint8_t)length;
    uint32_t crc = (tuzCrc32(b.data(), b.size()) ^ 0x5354554E) ^ error;
    putBe(b, 0x8028, 2);
    putBe(b, 4, 2);
    putBe(b, crc, 4);
    return b;
}

inline daskoaddress v4(const char *text, uint16_t port)
{
    daskoaddress a = {};
    a.Family = 4;
    a.Port = port;
    inet_pton(AF_INET, text, a.Address);
    return a;
}

inline daskoaddress v6(const char *text, uint16_t port, uint32_t zone = 0)
{
    daskoaddress a = {};
    a.Family = 6;
    a.Port = port;
    a.Zone = zone;
    inet_pton(AF_INET6, text, a.Address);
    return a;
}

// The value of an address attribute; XORed with the cookie (and the
// transaction for IPv6) unless plain.
inline Bytes addressValue(const daskoaddress &a, bool xored = true, uint8_t family = 0,
                          const uint8_t *transaction = kTransaction)
{
    uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask + 4, transaction, 12);
    if (!xored)
        std::memset(mask, 0, sizeof mask);
    Bytes b = {0, family ? family : (uint8_t)(a.Family == 4 ? 1 : 2)};
    putBe(b, a.Port ^ (mask[0] << 8 | mask[1]), 2);
    for (int i = 0; i < (a.Family == 4 ? 4 : 16); i++)
        b.push_back(a.Address[i] ^ mask[i]);
    return b;
}

inline Attribute xorMapped(const daskoaddress &a) { return {0x0020, addressValue(a)}; }
inline Attribute plainMapped(const daskoaddress &a) { return {0x0001, addressValue(a, false)}; }
inline Attribute errorCode(uint8_t cls, uint8_t number) { return {0x0009, {0, 0, cls, number}}; }
inline Attribute integrity() { return {0x0008, Bytes(20, 0x5A)}; }
inline Attribute software() { return {0x8022, {'t', 'e', 's', 't'}}; }

// name -> bytes of tests/dasko/stun/rfc5769.txt.
inline std::map<std::string, Bytes> rfc5769()
{
    std::map<std::string, Bytes> out;
    std::ifstream in(std::string(NUVO_SOURCE_DIR) + "/tests/dasko/stun/rfc5769.txt");
    std::string name, hexText;
    while (in >> name) {
        if (name[0] == '#') {
            std::getline(in, name);
            continue;
        }
        in >> hexText;
        out[name] = dasko_test::unhex(hexText);
    }
    return out;
}

inline bool sameAddress(const daskoaddress &a, const daskoaddress &b)
{
    return a.Family == b.Family && a.Port == b.Port && a.Zone == b.Zone &&
           std::memcmp(a.Address, b.Address, 16) == 0;
}

} // namespace stun_test

#endif
