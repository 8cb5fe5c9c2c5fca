// The STUN Binding codec. Decoding walks the attributes once in wire order;
// encoders build the whole message in a private 512-byte buffer and move it
// to the output only when it fits, so input and output may overlap. The
// discovery and punch objects are its only users inside the library.
#include "wire_internal.h"

#include <dasko/stun.h>
#include <tuz/crc32.h>

#include <cstring>

using dasko::wire::allZero;
using dasko::wire::be16;
using dasko::wire::be32;
using dasko::wire::storeBe;

namespace {

constexpr size_t kHeader = DASKO_STUN_HEADER_SIZE;
constexpr size_t kTransaction = DASKO_STUN_TRANSACTION_SIZE;
constexpr uint32_t kCookie = DASKO_STUN_MAGIC_COOKIE;
constexpr uint32_t kFingerprintXor = 0x5354554E;

constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kIntegritySha256 = 0x001C;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kFingerprint = 0x8028;

size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

// A mapping worth reporting: a unicast address another host could use.
bool daskoStunAddressValid(const daskoaddress &a)
{
    if (a.Family == 4)
        return a.Address[0] >= 1 && a.Address[0] <= 223 && allZero(a.Address + 4, 12);
    if (a.Family != 6 || allZero(a.Address, 16) || a.Address[0] == 0xFF)
        return false;
    if (a.Address[0] == 0xFE && (a.Address[1] & 0xC0) == 0x80)
        return false;
    static const uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a.Address, kV4Mapped, sizeof kV4Mapped) != 0;
}

// The value of an (XOR-)MAPPED-ADDRESS; the mask is all zero for the plain
// form, else the cookie followed by the transaction ID.
daskoresult readAddress(const uint8_t *value, size_t size, const uint8_t mask[16], daskoaddress &out)
{
    if (size != 8 && size != 20)
        return DASKO_MALFORMED;
    if (value[1] != 1 && value[1] != 2)
        return DASKO_PROTOCOL_MISMATCH;
    size_t bytes = value[1] == 1 ? 4 : 16;
    if (size != 4 + bytes)
        return DASKO_MALFORMED;
    daskoaddress a = {};
    a.Family = value[1] == 1 ? 4 : 6;
    a.Port = (uint16_t)(be16(value + 2) ^ be16(mask));
    for (size_t i = 0; i < bytes; i++)
        a.Address[i] = value[4 + i] ^ mask[i];
    if (a.Port == 0 || !daskoStunAddressValid(a))
        return DASKO_MALFORMED;
    out = a;
    return DASKO_OK;
}

void cookieMask(const uint8_t *transaction, uint8_t mask[16])
{
    storeBe<4>(mask, kCookie);
    std::memcpy(mask + 4, transaction, kTransaction);
}

uint32_t fingerprintOf(const uint8_t *data, size_t size) { return tuzCrc32(data, size) ^ kFingerprintXor; }

bool addUnknown(daskostunmessage &m, uint16_t type)
{
    for (uint8_t i = 0; i < m.UnknownCount; i++)
        if (m.Unknown[i] == type)
            return true;
    if (m.UnknownCount == DASKO_STUN_UNKNOWN_MAX)
        return false;
    m.Unknown[m.UnknownCount++] = type;
    return true;
}

daskoresult decode(const uint8_t *p, size_t size, daskostunmessage &m)
{
    if (size > DASKO_STUN_PACKET_MAX)
        return DASKO_LIMIT;
    if (size < kHeader)
        return DASKO_TRUNCATED;
    uint16_t type = be16(p);
    if (be32(p + 4) != kCookie || (type & 0xFEEF) != 0x0001)
        return DASKO_PROTOCOL_MISMATCH;
    size_t length = be16(p + 2);
    if (length % 4 != 0)
        return DASKO_MALFORMED;
    if (size < kHeader + length)
        return DASKO_TRUNCATED;
    if (size > kHeader + length)
        return DASKO_MALFORMED;

    m = {};
    m.Type = type;
    std::memcpy(m.Transaction, p + 8, kTransaction);
    uint8_t mask[16];
    cookieMask(m.Transaction, mask);
    static const uint8_t kPlain[16] = {};
    bool haveXor = false, haveError = false, havePlain = false, protectedTail = false;
    daskoaddress plain = {};
    unsigned count = 0;
    for (size_t at = kHeader; at < size;) {
        if (++count > DASKO_STUN_ATTRIBUTES_MAX)
            return DASKO_LIMIT;
        if (size - at < 4)
            return DASKO_MALFORMED;
        uint16_t attribute = be16(p + at);
        size_t valueSize = be16(p + at + 2);
        const uint8_t *value = p + at + 4;
        if (padded(valueSize) > size - at - 4)
            return DASKO_MALFORMED;
        size_t next = at + 4 + padded(valueSize);

        if (attribute == kFingerprint) {
            if (valueSize != 4 || next != size || m.Fingerprint || be32(value) != fingerprintOf(p, at))
                return DASKO_MALFORMED;
            m.Fingerprint = true;
        } else if (attribute == kIntegrity || attribute == kIntegritySha256) {
            bool sized = attribute == kIntegrity ? valueSize == 20
                                                 : valueSize >= 16 && valueSize <= 32 && valueSize % 4 == 0;
            if (!sized)
                return DASKO_MALFORMED;
            m.Integrity = protectedTail = true;
        } else if (protectedTail) {
            // Whatever follows an integrity attribute is not covered by it.
        } else if (attribute == kXorMappedAddress) {
            if (!haveXor) {
                daskoresult r = readAddress(value, valueSize, mask, m.Mapped);
                if (r != DASKO_OK)
                    return r;
                haveXor = true;
            }
        } else if (attribute == kMappedAddress) {
            // Older servers send it beside XOR-MAPPED-ADDRESS; it is only a
            // fallback, so an unusable one is passed over, not fatal.
            if (!havePlain)
                havePlain = readAddress(value, valueSize, kPlain, plain) == DASKO_OK;
        } else if (attribute == kErrorCode) {
            if (!haveError) {
                if (valueSize < 4 || value[2] < 3 || value[2] > 6 || value[3] > 99)
                    return DASKO_MALFORMED;
                m.ErrorCode = (uint16_t)(value[2] * 100 + value[3]);
                haveError = true;
            }
        } else if (attribute == kUnknownAttributes) {
            if (valueSize % 2 != 0)
                return DASKO_MALFORMED;
        } else if (attribute < 0x8000 && !addUnknown(m, attribute)) {
            return DASKO_LIMIT;
        }
        at = next;
    }
    if (haveXor || havePlain) {
        if (!haveXor)
            m.Mapped = plain;
        m.HasMapped = true;
    }
    return DASKO_OK;
}

// A message under construction: the header, then attributes appended.
struct Builder {
    uint8_t bytes[DASKO_STUN_PACKET_MAX];
    size_t size;

    // Only written bytes are touched: every header field is set below and
    // every attribute value is zeroed before it is filled.
    Builder(uint16_t type, const uint8_t *transaction) : size(kHeader)
    {
        storeBe<2>(bytes, type);
        storeBe<4>(bytes + 4, kCookie);
        std::memcpy(bytes + 8, transaction, kTransaction);
    }

    uint8_t *attribute(uint16_t type, size_t valueSize)
    {
        uint8_t *a = bytes + size;
        storeBe<2>(a, type);
        storeBe<2>(a + 2, valueSize);
        std::memset(a + 4, 0, padded(valueSize));
        size += 4 + padded(valueSize);
        return a + 4;
    }

    daskoresult finish(bool fingerprint, void *output, size_t capacity, size_t *written)
    {
        size_t total = size + (fingerprint ? 8 : 0);
        storeBe<2>(bytes + 2, total - kHeader);
        if (fingerprint) {
            uint32_t crc = fingerprintOf(bytes, size);
            storeBe<4>(attribute(kFingerprint, 4), crc);
        }
        if (capacity < total)
            return DASKO_LIMIT;
        std::memmove(output, bytes, total);
        *written = total;
        return DASKO_OK;
    }
};

daskoresult encodeEmpty(uint16_t type, const uint8_t *transaction, bool fingerprint, void *output, size_t capacity,
                        size_t *written)
{
    if (written)
        *written = 0;
    if (!written || !transaction || !output)
        return DASKO_ARGUMENT;
    Builder b(type, transaction);
    return b.finish(fingerprint, output, capacity, written);
}

} // namespace

extern "C" {

daskoresult tuzRudpStunDecode(const void *data, size_t size, daskostunmessage *message)
{
    if (!data || !message)
        return DASKO_ARGUMENT;
    daskostunmessage m;
    daskoresult r = decode(static_cast<const uint8_t *>(data), size, m);
    if (r == DASKO_OK)
        *message = m;
    return r;
}

daskoresult tuzRudpStunRequest(const uint8_t *transaction, bool fingerprint, void *output, size_t capacity,
                               size_t *written)
{
    return encodeEmpty(DASKO_STUN_BINDING_REQUEST, transaction, fingerprint, output, capacity, written);
}

daskoresult tuzRudpStunIndication(const uint8_t *transaction, bool fingerprint, void *output, size_t capacity,
                                  size_t *written)
{
    return encodeEmpty(DASKO_STUN_BINDING_INDICATION, transaction, fingerprint, output, capacity, written);
}

daskoresult tuzRudpStunResponse(const uint8_t *transaction, const daskoaddress *mapped, bool fingerprint,
                                void *output, size_t capacity, size_t *written)
{
    if (written)
        *written = 0;
    if (!written || !transaction || !output || !mapped)
        return DASKO_ARGUMENT;
    if (mapped->Port == 0 || mapped->Zone != 0 || !daskoStunAddressValid(*mapped))
        return DASKO_ARGUMENT;
    Builder b(DASKO_STUN_BINDING_SUCCESS, transaction);
    size_t bytes = mapped->Family == 4 ? 4 : 16;
    uint8_t *v = b.attribute(kXorMappedAddress, 4 + bytes);
    uint8_t mask[16];
    cookieMask(transaction, mask);
    v[1] = mapped->Family == 4 ? 1 : 2;
    storeBe<2>(v + 2, mapped->Port ^ be16(mask));
    for (size_t i = 0; i < bytes; i++)
        v[4 + i] = mapped->Address[i] ^ mask[i];
    return b.finish(fingerprint, output, capacity, written);
}

daskoresult tuzRudpStunError(const uint8_t *transaction, uint16_t code, const uint16_t *unknown,
                             size_t unknownCount, bool fingerprint, void *output, size_t capacity, size_t *written)
{
    if (written)
        *written = 0;
    if (!written || !transaction || !output)
        return DASKO_ARGUMENT;
    if (code < 300 || code > 699 || unknownCount > DASKO_STUN_UNKNOWN_MAX)
        return DASKO_ARGUMENT;
    if (code == 420) {
        if (unknownCount == 0 || !unknown)
            return DASKO_ARGUMENT;
        for (size_t i = 0; i < unknownCount; i++)
            if (unknown[i] >= 0x8000)
                return DASKO_ARGUMENT;
    } else if (unknownCount != 0) {
        return DASKO_ARGUMENT;
    }
    Builder b(DASKO_STUN_BINDING_ERROR, transaction);
    uint8_t *v = b.attribute(kErrorCode, 4);
    v[2] = (uint8_t)(code / 100);
    v[3] = (uint8_t)(code % 100);
    if (code == 420) {
        v = b.attribute(kUnknownAttributes, 2 * unknownCount);
        for (size_t i = 0; i < unknownCount; i++)
            storeBe<2>(v + 2 * i, unknown[i]);
    }
    return b.finish(fingerprint, output, capacity, written);
}

} // extern "C"
