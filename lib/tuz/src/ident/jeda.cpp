/* jeda identifiers: a batch filled by one secure-random request, then each
 * time prefix written from a fresh clock reading (sign bit flipped, most
 * significant byte first, so unsigned byte order is signed time order); the
 * text through the Base64 codec over an alphabet in ascending ASCII order. */
#include <tuz/codec.h>
#include <tuz/jeda.h>
#include <tuz/memory.h>
#include <tuz/random.h>
#include <tuz/string.h>
#include <tuz/time.h>

#include <cstdio>
#include <cstring>

#include "core/error_internal.h"

namespace {

constexpr char kAlphabet[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
constexpr xbase64config kCodec{kAlphabet, XBASE64_NO_PADDING};
constexpr uint64_t kSignBit = uint64_t(1) << 63;
constexpr size_t kCountMax = SIZE_MAX / JEDA_BINARY_SIZE;

struct AlphabetTable {
    bool In[256];
    constexpr AlphabetTable() : In()
    {
        for (size_t i = 0; i + 1 < sizeof kAlphabet; i++)
            In[uint8_t(kAlphabet[i])] = true;
    }
};
constexpr AlphabetTable kInAlphabet{};

void stampTime(jeda &id, xtime t)
{
    const uint64_t field = uint64_t(t) ^ kSignBit;
    for (int i = 0; i < 8; i++)
        id.Data[i] = uint8_t(field >> (56 - 8 * i));
}

void formatError(cstr message, size_t offset)
{
    char data[32];
    snprintf(data, sizeof data, "offset=%llu", (unsigned long long)offset);
    tuzRaiseErrorData(XERR_VALUE, TUZ_JEDA_DOMAIN, JEDA_ERROR_FORMAT, 0, "parse", message, data);
}

}  // namespace

extern "C" {

bool tuzJedaMakeMany(jeda *ids, size_t count)
{
    if (!count)
        return true;
    if (!ids) {
        tuzRaiseArgument();
        return false;
    }
    if (count > kCountMax) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (!tuzSecureRandom(ids, count * JEDA_BINARY_SIZE))
        return false;
    for (size_t i = 0; i < count; i++)
        stampTime(ids[i], tuzNow());
    return true;
}

bool tuzJedaMake(jeda *id) { return tuzJedaMakeMany(id, 1); }

str tuzJedaMakeString(void)
{
    jeda id;
    return tuzJedaMake(&id) ? tuzJedaFormat(&id) : nullptr;
}

bool tuzJedaWrite(const jeda *id, char *output, size_t capacity)
{
    if (!id || !output) {
        tuzRaiseArgument();
        return false;
    }
    if (capacity < JEDA_TEXT_CAPACITY) {
        if (capacity)
            output[0] = 0;
        tuzRaiseRange();
        return false;
    }
    size_t size = 0;
    return tuzBase64Encode(id->Data, JEDA_BINARY_SIZE, output, capacity, &size, &kCodec);
}

str tuzJedaFormat(const jeda *id)
{
    if (!id) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *text = static_cast<char *>(tuzMallocAt(JEDA_TEXT_CAPACITY, TUZ_HERE));
    if (text && !tuzJedaWrite(id, text, JEDA_TEXT_CAPACITY)) {
        tuzFreeAt(text, TUZ_HERE);
        return nullptr;
    }
    return text;
}

bool tuzJedaParse(xstrview text, jeda *out)
{
    if (!out || !tuzStrViewValid(text)) {
        tuzRaiseArgument();
        return false;
    }
    if (text.Size != JEDA_TEXT_SIZE) {
        formatError("JEDA text must contain exactly 32 bytes",
                    text.Size < JEDA_TEXT_SIZE ? text.Size : JEDA_TEXT_SIZE);
        return false;
    }
    for (size_t i = 0; i < JEDA_TEXT_SIZE; i++)
        if (!kInAlphabet.In[uint8_t(text.Data[i])]) {
            formatError("JEDA text contains an invalid byte", i);
            return false;
        }
    jeda decoded;
    size_t size = 0;
    if (!tuzBase64Decode(text.Data, text.Size, decoded.Data, sizeof decoded.Data, &size, &kCodec))
        return false;
    TUZ_ASSERT(size == JEDA_BINARY_SIZE);
    *out = decoded;
    return true;
}

bool tuzJedaTime(const jeda *id, xtime *out)
{
    if (!id || !out) {
        tuzRaiseArgument();
        return false;
    }
    uint64_t field = 0;
    for (int i = 0; i < 8; i++)
        field = field << 8 | id->Data[i];
    *out = xtime(field ^ kSignBit);
    return true;
}

int tuzJedaCompare(const jeda *left, const jeda *right)
{
    if (!left || !right) {
        tuzRaiseArgument();
        return 0;
    }
    const int c = memcmp(left->Data, right->Data, JEDA_BINARY_SIZE);
    return (c > 0) - (c < 0);
}

bool tuzJedaEqual(const jeda *left, const jeda *right)
{
    if (!left || !right) {
        tuzRaiseArgument();
        return false;
    }
    return memcmp(left->Data, right->Data, JEDA_BINARY_SIZE) == 0;
}

bool tuzJedaIsZero(const jeda *id)
{
    if (!id) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t any = 0;
    for (uint8_t b : id->Data)
        any |= b;
    return any == 0;
}

bool tuzJedaErrorOffset(const xerror *error, size_t *offset)
{
    if (!offset) {
        tuzRaiseArgument();
        return false;
    }
    if (!error || !tuzStrEqual(tuzErrorDomainView(error), TUZ_STR_LITERAL(TUZ_JEDA_DOMAIN)))
        return false;
    const xstrview data = tuzErrorDataView(error);
    const xstrview prefix = TUZ_STR_LITERAL("offset=");
    if (data.Size <= prefix.Size || memcmp(data.Data, prefix.Data, prefix.Size) != 0)
        return false;
    uint64_t v = 0;
    for (size_t i = prefix.Size; i < data.Size; i++) {
        const unsigned d = unsigned(uint8_t(data.Data[i]) - '0');
        if (d > 9 || v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    if (v > SIZE_MAX)
        return false;
    *offset = size_t(v);
    return true;
}

}  // extern "C"
