/* DER writers and object identifier text. Every operation builds its whole
 * result in a scratch block (on the stack when small), checks it (the
 * writers run the validator over the TLV they built) and appends it to the
 * caller's xbuffer with one append, so a failure leaves the output as it was. */
#include <cstring>

#include <tuz/memory.h>

#include "asn1/der_internal.h"
#include "core/error_internal.h"

namespace {

using namespace tuz::der;

/* Growable byte block that starts in inline storage. */
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch()
    {
        if (data_ != local_)
            tuzFreeAt(data_, TUZ_HERE);
    }

    bool push(const void *bytes, size_t n)
    {
        if (n > capacity_ - size_ && !grow(n))
            return false;
        if (n)
            std::memcpy(data_ + size_, bytes, n);
        size_ += n;
        return true;
    }
    bool push(uint8_t byte) { return push(&byte, 1); }
    xbytesview view() const { return xbytesview{data_, size_}; }

private:
    bool grow(size_t n)
    {
        size_t need;
        if (__builtin_add_overflow(size_, n, &need) || need > SIZE_MAX / 2) {
            tuzRaiseSizeOverflow();
            return false;
        }
        size_t capacity = capacity_ * 2 > need ? capacity_ * 2 : need;
        auto *block = static_cast<uint8_t *>(tuzMallocAt(capacity, TUZ_HERE));
        if (!block)
            return false;
        std::memcpy(block, data_, size_);
        if (data_ != local_)
            tuzFreeAt(data_, TUZ_HERE);
        data_ = block;
        capacity_ = capacity;
        return true;
    }

    uint8_t local_[256];
    uint8_t *data_ = local_;
    size_t size_ = 0;
    size_t capacity_ = sizeof local_;
};

/* Base 128, big-endian, fewest octets, 0x80 on all but the last. */
bool pushBase128(Scratch &out, uint64_t v)
{
    uint8_t octets[10];
    size_t n = 0;
    do {
        octets[9 - n] = (uint8_t)(v & 0x7F) | (n ? 0x80 : 0);
        v >>= 7;
        ++n;
    } while (v);
    return out.push(octets + 10 - n, n);
}

/* Builds identifier, length, lead and content, validates the TLV and appends it. */
bool appendTlv(xbuffer *output, uint32_t cls, uint32_t number, bool constructed, xbytesview lead,
               xbytesview content)
{
    if (!output) {
        tuzRaiseArgument();
        return false;
    }
    size_t length;
    if (__builtin_add_overflow(lead.Size, content.Size, &length)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    Scratch tlv;
    uint8_t id = (uint8_t)(cls << 6 | (constructed ? 0x20 : 0));
    bool ok = number <= 30 ? tlv.push((uint8_t)(id | number)) : tlv.push((uint8_t)(id | 0x1F)) && pushBase128(tlv, number);
    if (length < 128) {
        ok = ok && tlv.push((uint8_t)length);
    } else {
        uint8_t octets[9];
        size_t n = 0;
        for (uint64_t v = length; v; v >>= 8)
            octets[8 - n++] = (uint8_t)v;
        octets[8 - n] = (uint8_t)(0x80 | n);
        ok = ok && tlv.push(octets + 8 - n, n + 1);
    }
    ok = ok && tlv.push(lead.Data, lead.Size) && tlv.push(content.Data, content.Size);
    if (!ok)
        return false;
    Fault fault;
    if (!validate(tlv.view().Data, tlv.view().Size, &fault)) {
        raise(fault, "der-validate");
        return false;
    }
    return tuzBufferAppend(output, tlv.view());
}

bool appendUniversal(xbuffer *output, uint32_t number, xbytesview content)
{
    return appendTlv(output, XASN1_UNIVERSAL, number, false, xbytesview{nullptr, 0}, content);
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

/* Dotted text to content octets. */
bool oidEncode(cstr text, Scratch &out)
{
    size_t n = text ? std::strlen(text) : 0;
    if (n == 0) {
        tuzRaiseArgument();
        return false;
    }
    uint64_t first = 0;
    size_t arcs = 0, i = 0;
    for (;;) {
        if (i >= n || !isDigit(text[i]) || (text[i] == '0' && i + 1 < n && isDigit(text[i + 1]))) {
            tuzRaiseArgument();
            return false;
        }
        uint64_t arc = 0;
        for (; i < n && isDigit(text[i]); ++i) {
            if (__builtin_mul_overflow(arc, 10, &arc) || __builtin_add_overflow(arc, (uint64_t)(text[i] - '0'), &arc)) {
                tuzRaiseRange();
                return false;
            }
        }
        if (arcs == 0) {
            if (arc > 2) {
                tuzRaiseArgument();
                return false;
            }
            first = arc;
        } else if (arcs == 1) {
            if ((first < 2 && arc >= 40) || (first == 2 && arc > UINT64_MAX - 80)) {
                tuzRaiseArgument();
                return false;
            }
            if (!pushBase128(out, first * 40 + arc))
                return false;
        } else if (!pushBase128(out, arc)) {
            return false;
        }
        ++arcs;
        if (i == n)
            break;
        if (text[i] != '.') {
            tuzRaiseArgument();
            return false;
        }
        ++i;
    }
    if (arcs < 2) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

bool pushDecimal(Scratch &out, uint64_t v)
{
    char digits[24];
    size_t n = 0;
    if (!tuzUIntWrite(v, 10, digits, sizeof digits, &n, 0))
        return false;
    return out.push(digits, n);
}

}  // namespace

extern "C" {

bool tuzDerAppend(xbuffer *output, xasn1class tagClass, uint32_t number, bool constructed, xbytesview content)
{
    int32_t cls = tuzEnumRaw(tagClass);
    if (!output || cls < 0 || cls > 3 || !tuzBytesViewValid(content)) {
        tuzRaiseArgument();
        return false;
    }
    return appendTlv(output, (uint32_t)cls, number, constructed, xbytesview{nullptr, 0}, content);
}

bool tuzDerAppendBoolean(xbuffer *output, bool value)
{
    uint8_t octet = value ? 0xFF : 0x00;
    return appendUniversal(output, XASN1_BOOLEAN, xbytesview{&octet, 1});
}

bool tuzDerAppendUInt64(xbuffer *output, uint64_t value)
{
    uint8_t octets[9];
    size_t n = 0;
    do {
        octets[8 - n++] = (uint8_t)value;
        value >>= 8;
    } while (value);
    if (octets[9 - n] & 0x80)
        octets[8 - n++] = 0;
    return appendUniversal(output, XASN1_INTEGER, xbytesview{octets + 9 - n, n});
}

bool tuzDerAppendInt64(xbuffer *output, int64_t value)
{
    uint8_t octets[8];
    uint64_t v = (uint64_t)value;
    for (size_t i = 0; i < 8; ++i)
        octets[i] = (uint8_t)(v >> (56 - 8 * i));
    size_t skip = 0;
    while (skip < 7 && ((octets[skip] == 0 && !(octets[skip + 1] & 0x80)) ||
                        (octets[skip] == 0xFF && (octets[skip + 1] & 0x80))))
        ++skip;
    return appendUniversal(output, XASN1_INTEGER, xbytesview{octets + skip, 8 - skip});
}

bool tuzDerAppendOctets(xbuffer *output, xbytesview content)
{
    if (!tuzBytesViewValid(content)) {
        tuzRaiseArgument();
        return false;
    }
    return appendUniversal(output, XASN1_OCTET_STRING, content);
}

bool tuzDerAppendNull(xbuffer *output) { return appendUniversal(output, XASN1_NULL, xbytesview{nullptr, 0}); }

bool tuzDerAppendBitString(xbuffer *output, xbytesview content, uint8_t unused)
{
    if (unused > 7 || !tuzBytesViewValid(content) || (unused && content.Size == 0) ||
        (unused && (content.Data[content.Size - 1] & ((1u << unused) - 1)))) {
        tuzRaiseArgument();
        return false;
    }
    return appendTlv(output, XASN1_UNIVERSAL, XASN1_BIT_STRING, false, xbytesview{&unused, 1}, content);
}

bool tuzDerAppendOid(xbuffer *output, cstr text)
{
    if (!output) {
        tuzRaiseArgument();
        return false;
    }
    Scratch content;
    return oidEncode(text, content) && appendUniversal(output, XASN1_OBJECT_IDENTIFIER, content.view());
}

bool tuzDerOidEncode(cstr text, xbuffer *output)
{
    if (!output) {
        tuzRaiseArgument();
        return false;
    }
    Scratch content;
    return oidEncode(text, content) && tuzBufferAppend(output, content.view());
}

bool tuzDerOidDecode(xbytesview oid, xbuffer *output)
{
    if (!output || oid.Size == 0 || !oid.Data) {
        tuzRaiseArgument();
        return false;
    }
    Scratch text;
    bool first = true;
    for (size_t i = 0; i < oid.Size;) {
        if (oid.Data[i] == 0x80) {
            tuzRaiseArgument();
            return false;
        }
        uint64_t v = 0;
        for (;;) {
            if (i == oid.Size) {
                tuzRaiseArgument();
                return false;
            }
            uint8_t c = oid.Data[i++];
            if (v >> 57) {
                tuzRaiseRange();
                return false;
            }
            v = v << 7 | (c & 0x7F);
            if (!(c & 0x80))
                break;
        }
        bool ok;
        if (first) {
            uint64_t arc0 = v < 40 ? 0 : v < 80 ? 1 : 2;
            ok = pushDecimal(text, arc0) && text.push('.') && pushDecimal(text, v - arc0 * 40);
            first = false;
        } else {
            ok = text.push('.') && pushDecimal(text, v);
        }
        if (!ok)
            return false;
    }
    return tuzBufferAppend(output, text.view());
}

}  // extern "C"
