/* Hex, Base64 and percent codecs. Every buffer form runs the same contract:
 * check arguments and configuration, validate the whole input and compute
 * the exact result size, answer size queries, refuse small buffers, then
 * write. Decoders write front to back and encoders back to front, so both
 * may work in place when the output starts at the input. */
#include <tuz/codec.h>

#include "core/ascii.h"
#include "core/bytes.h"
#include "core/error_internal.h"

#include <tuz/error.h>
#include <tuz/memory.h>

namespace {

constexpr cstr kDomain = "tuz.codec";

// Callers of this helper use two kinds: XERR_VALUE for bad flags, alphabets or safe sets, and
// XERR_PROTOCOL for malformed text being decoded. Argument, range and overflow failures do not go
// through here.
void raiseCodec(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Steps 4 to 8 of the buffer contract, once the exact result size n is known.
// `need` is the room the write takes (n, or n + 1 with the terminator).
// Returns 1 when the caller should write, 0 for a finished size query, -1 on failure.
int finishContract(const void *input, size_t inputSize, const void *output, size_t capacity,
                   size_t *outSize, size_t n, size_t need)
{
    // This comes before the first write to outSize, because storing the size into the input would
    // corrupt the data that is still to be read.
    if (tuzMemRangesOverlap(outSize, sizeof *outSize, input, inputSize)) {
        tuzRaiseArgument();
        return -1;
    }
    // A null output makes the call a size query, which succeeds whatever the capacity. The public
    // functions turn the returned 0 into true through step == 0.
    if (!output) {
        *outSize = n;
        return 0;
    }
    if (tuzMemRangesOverlap(outSize, sizeof *outSize, output, capacity)) {
        tuzRaiseArgument();
        return -1;
    }
    // The size is stored even though the call fails, so the caller can allocate and retry. It is n
    // without the terminator: hex-encoding 4 bytes reports 8 but needs a capacity of 9.
    if (capacity < need) {
        *outSize = n;
        tuzRaiseRange();
        return -1;
    }
    // Sharing the exact start is the one overlap allowed, since the writers are ordered for it. A
    // shifted overlap could overwrite input not yet read. Only the need bytes really written
    // count, so spare capacity reaching into the input is accepted.
    if (output != input && tuzMemRangesOverlap(output, need, input, inputSize)) {
        tuzRaiseArgument();
        return -1;
    }
    return 1;
}

// Runs first in the buffer forms that call it, so the later steps can read the input and use
// outSize. It leaves relations between the ranges to finishContract.
bool validBuffers(const void *input, size_t inputSize, const void *output, size_t capacity,
                  const size_t *outSize)
{
    if (!outSize || !tuzMemRangeValid(input, inputSize) || !tuzMemRangeValid(output, capacity)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

// Runs a buffer form twice (size query, then into a block of n + 1 bytes).
template <typename Fn>
uint8_t *runAllocating(Fn &&fill, size_t *n)
{
    // The first pass also does all validation, so bad input or configuration fails before anything
    // is allocated.
    if (!fill(nullptr, 0, n))
        return nullptr;
    // Without this, *n + 1 would wrap to 0 and the block would be far too small.
    if (*n == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *block = static_cast<uint8_t *>(tuzMallocAt(*n + 1, TUZ_HERE));
    if (!block)
        return nullptr;
    size_t written = 0;
    // The size goes into a separate variable, so *n keeps the value of the query that sized the
    // block.
    if (!fill(block, *n + 1, &written)) {
        tuzFreeAt(block, TUZ_HERE);
        return nullptr;
    }
    // The decoders write no terminator of their own, so this puts a zero after their data as well.
    // That byte is not counted in *n.
    block[*n] = 0;
    return block;
}

// The allocating decoders: the required out size must not overlap the input.
template <typename Fn>
uint8_t *decodeNew(const void *input, size_t inputSize, size_t *outSize, Fn &&fill)
{
    if (!outSize || tuzMemRangesOverlap(outSize, sizeof *outSize, input, inputSize)) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t n = 0;
    // The size is collected in a local, so *outSize changes only when a block is returned.
    uint8_t *block = runAllocating(fill, &n);
    if (block)
        *outSize = n;
    return block;
}

// Hex ------------------------------------------------------------------------

void hexWrite(const uint8_t *in, size_t size, char *out, bool upper)
{
    const char *digits = upper ? kUpperDigits : kLowerDigits;
    out[2 * size] = 0;
    for (size_t i = size; i-- > 0;) {
        // The byte is copied before the stores because at i = 0 in place, out[0] is the input byte
        // itself. For example 0x3F gives '3' then 'F'.
        uint8_t b = in[i];
        out[2 * i + 1] = digits[b & 15];
        out[2 * i] = digits[b >> 4];
    }
}

// Base64 -------------------------------------------------------------------

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Using -1 for bytes outside the alphabet lets callers OR several lookups together and test the
// sign once, since one -1 makes the whole result negative.
constexpr void fillReverse(int8_t *v, const char *alphabet)
{
    for (int i = 0; i < 256; ++i)
        v[i] = -1;
    for (int i = 0; i < 64; ++i)
        v[(uint8_t)alphabet[i]] = (int8_t)i;
}

struct Base64Reverse {
    int8_t v[256];
    constexpr explicit Base64Reverse(const char *alphabet) : v() { fillReverse(v, alphabet); }
};
constexpr Base64Reverse kStdReverse(kStdAlphabet);
constexpr Base64Reverse kUrlReverse(kUrlAlphabet);

// With a custom alphabet on decode, reverse points into this same object. A copied setup would
// still refer to the first one's table, so it is filled in place and passed by reference.
struct Base64Setup {
    // Either a built-in table or the caller's own string, which is not copied. base64Write
    // compares this pointer to choose its lookup method.
    const char *alphabet;
    const int8_t *reverse; // 256 entries; -1 for bytes outside the alphabet
    uint32_t flags;
    int8_t custom[256]; // filled only for a custom alphabet when decoding
};

bool base64Resolve(const xbase64config *config, bool encoding, Base64Setup &setup)
{
    cstr op = encoding ? "base64-encode" : "base64-decode";
    uint32_t flags = config ? config->Flags : 0;
    cstr alphabet = config ? config->Alphabet : nullptr;
    // Only the low four flag bits are accepted. Forbidding padding and making it optional
    // contradict each other, and skipping whitespace has a meaning only when decoding.
    if (flags > 0xF || ((flags & XBASE64_NO_PADDING) && (flags & XBASE64_OPTIONAL_PADDING)) ||
        (encoding && (flags & XBASE64_IGNORE_SPACE))) {
        raiseCodec(XERR_VALUE, XCODEC_ERROR_BASE64_CONFIG, op, "invalid Base64 configuration flags");
        return false;
    }
    setup.flags = flags;
    if (!alphabet) {
        bool url = flags & XBASE64_URL;
        setup.alphabet = url ? kUrlAlphabet : kStdAlphabet;
        setup.reverse = url ? kUrlReverse.v : kStdReverse.v;
        return true;
    }
    if (flags & XBASE64_URL) {
        raiseCodec(XERR_VALUE, XCODEC_ERROR_BASE64_CONFIG, op,
                   "a custom Base64 alphabet cannot be combined with URL mode");
        return false;
    }
    bool seen[128] = {};
    for (int i = 0; i < 64; ++i) {
        uint8_t c = (uint8_t)alphabet[i];
        // Rejecting values below 0x21 also stops the loop at the terminator of a short string, so
        // nothing past it is read. The upper bound is tested before seen[c] and keeps that index
        // below 128. '=' is excluded because it marks padding.
        if (c < 0x21 || c > 0x7E || c == '=' || seen[c]) {
            raiseCodec(XERR_VALUE, XCODEC_ERROR_BASE64_CONFIG, op,
                       "Base64 alphabet must contain 64 unique visible ASCII characters");
            return false;
        }
        seen[c] = true;
    }
    // Reading index 64 stays inside a terminated string, because the loop has shown that the 64
    // characters before it are not zero.
    if (alphabet[64] != 0) {
        raiseCodec(XERR_VALUE, XCODEC_ERROR_BASE64_CONFIG, op,
                   "Base64 alphabet must contain exactly 64 characters");
        return false;
    }
    setup.alphabet = alphabet;
    // The reverse table is built only for decoding. When encoding with a custom alphabet, reverse
    // stays unset and must not be read.
    if (!encoding) {
        fillReverse(setup.custom, alphabet);
        setup.reverse = setup.custom;
    }
    return true;
}

// Computes the length without the terminator. Five bytes are one full group and two left over,
// which gives 8 characters with padding and 7 without.
bool base64EncodedSize(size_t size, bool pad, size_t *n)
{
    size_t groups = size / 3, rest = size % 3;
    // Bounds groups so that groups * 4 plus a last group of up to 4 characters cannot wrap.
    if (groups > (SIZE_MAX - 4) / 4)
        return false;
    size_t total = groups * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
    if (total == SIZE_MAX) // no room left for the terminator
        return false;
    *n = total;
    return true;
}

// Two output characters per 12 input bits, for the built-in alphabets.
struct Base64Pairs {
    // The first character sits in the low byte and the second in the high byte, to match the
    // little-endian store in base64Write. Index 1 holds 'A' then 'B', which is 0x4241.
    uint16_t v[4096];
    constexpr explicit Base64Pairs(const char *alphabet) : v()
    {
        for (int i = 0; i < 4096; ++i)
            v[i] = (uint16_t)((uint8_t)alphabet[i >> 6] | (uint8_t)alphabet[i & 63] << 8);
    }
};
constexpr Base64Pairs kStdPairs(kStdAlphabet);
constexpr Base64Pairs kUrlPairs(kUrlAlphabet);

// Needs n + 1 bytes at out, with n from base64EncodedSize for the same size and pad. The tail is
// written first and the groups follow from last to first. Group g is read at 3g and written at 4g,
// so in-place output never covers a group still to be read.
void base64Write(const uint8_t *in, size_t size, char *out, size_t n, const char *alphabet, bool pad)
{
    // The choice goes by pointer, not content. A custom alphabet spelled like a built-in one takes
    // the slower per-character path and gives the same text.
    const uint16_t *pairs = alphabet == kStdAlphabet ? kStdPairs.v : alphabet == kUrlAlphabet ? kUrlPairs.v : nullptr;
    out[n] = 0;
    size_t groups = size / 3, rest = size % 3;
    char *o = out + groups * 4;
    if (rest) {
        uint32_t v = (uint32_t)in[groups * 3] << 16;
        if (rest == 2)
            v |= (uint32_t)in[groups * 3 + 1] << 8;
        // Missing input bytes count as zero bits. The single byte 0x4D gives v = 0x4D0000 and
        // indexes 19 and 16, so the result is "TQ==" with padding. All four characters are ready
        // before the first store, which may hit the tail's own input.
        char c[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
        if (rest == 1)
            c[2] = '=';
        // Without padding only the characters that carry data are written: two for one leftover
        // byte, three for two.
        size_t len = pad ? 4 : rest + 1;
        for (size_t i = len; i-- > 0;)
            o[i] = c[i];
    }
    for (size_t g = groups; g-- > 0;) {
        const uint8_t *p = in + 3 * g;
        uint32_t v = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        // Each 12-bit half selects two characters. The bytes 4D 61 6E split into 0x4D6 and 0x16E,
        // which give "TW" and "Fu". Both branches put the first character in the lowest byte.
        uint32_t quad = pairs ? (uint32_t)pairs[v >> 12] | (uint32_t)pairs[v & 0xFFF] << 16
                              : (uint32_t)(uint8_t)alphabet[v >> 18] | (uint32_t)(uint8_t)alphabet[(v >> 12) & 63] << 8 |
                                    (uint32_t)(uint8_t)alphabet[(v >> 6) & 63] << 16 |
                                    (uint32_t)(uint8_t)alphabet[v & 63] << 24;
        tuz::core::storeLe32(out + 4 * g, quad); // one store: the group's input is already read
    }
}

// Validation pass: checks the whole text and computes the decoded size.
bool base64Measure(const uint8_t *text, size_t size, const Base64Setup &s, size_t *n)
{
    bool skipSpace = s.flags & XBASE64_IGNORE_SPACE;
    bool noPad = s.flags & XBASE64_NO_PADDING;
    bool optionalPad = s.flags & XBASE64_OPTIONAL_PADDING;
    size_t d = 0, p = 0;
    int last = 0;
    size_t i = 0;
    // Fast run over plain data characters, the common case.
    const int8_t *rev = s.reverse;
    // Comparing size - i avoids the overflow that i + 8 could have near the top of the range.
    while (size - i >= 8) {
        const uint8_t *q = text + i;
        // One byte outside the alphabet makes the OR negative. The loop then stops without
        // consuming the block, and the single steps below find the exact position.
        if ((rev[q[0]] | rev[q[1]] | rev[q[2]] | rev[q[3]] | rev[q[4]] | rev[q[5]] | rev[q[6]] | rev[q[7]]) < 0)
            break;
        i += 8;
    }
    while (i < size && rev[text[i]] >= 0)
        ++i;
    // Everything up to i was data, so the counters are set as if the slow loop had read it, and
    // that loop carries on from there.
    d = i;
    if (d > 0)
        last = rev[text[d - 1]];
    for (; i < size; ++i) {
        uint8_t c = text[i];
        if (skipSpace && tuz::core::isAsciiSpace(c))
            continue;
        // No group needs more than two padding characters, so a third fails at once. Without
        // padding allowed, the first one fails.
        if (c == '=') {
            if (noPad || ++p > 2)
                return false;
            continue;
        }
        int v = s.reverse[c];
        // A data character after '=' is refused, so padding can stand only at the end, with
        // nothing but skipped whitespace between or after it.
        if (v < 0 || p > 0)
            return false;
        ++d;
        last = v;
    }
    size_t r = d % 4;
    // A single leftover character carries 6 bits, too few for a byte.
    if (r == 1)
        return false;
    if (noPad || optionalPad) {
        // Padding may be absent or partial here, but not longer than the group needs. With d = 7,
        // r is 3, one '=' is the limit and the size is 3 + 2 = 5.
        if (p > (r == 0 ? 0 : 4 - r))
            return false;
        *n = d / 4 * 3 + (r == 0 ? 0 : r - 1);
    } else {
        // In the default mode the padding must fill the last group exactly. "TQ==" has d = 2 and p
        // = 2, so the size is 3 - 2 = 1.
        if ((d + p) % 4 != 0 || p != (r == 0 ? 0 : 4 - r))
            return false;
        *n = (d + p) / 4 * 3 - p;
    }
    // The last character's unused bits must be zero, so that each byte sequence has one spelling.
    // "TQ==" ends in value 16, whose low four bits are clear. "TR==" ends in 17 and would decode
    // to the same byte, so it is refused.
    if ((r == 2 && (last & 15)) || (r == 3 && (last & 3)))
        return false;
    return true;
}

// Write pass over validated text; never overtakes its input.
void base64DecodeWrite(const uint8_t *text, size_t size, uint8_t *out, size_t n, const int8_t *rev)
{
    size_t i = 0, k = 0;
    // Whole quads of data characters.
    while (k + 3 <= n && i + 4 <= size) {
        int a = rev[text[i]], b = rev[text[i + 1]], c = rev[text[i + 2]], d = rev[text[i + 3]];
        // Whitespace or padding inside the quad ends the fast loop for good. Nothing of this quad
        // has been consumed, so the slow loop starts on a quad boundary with an empty accumulator.
        if ((a | b | c | d) < 0)
            break;
        uint32_t v = (uint32_t)a << 18 | (uint32_t)b << 12 | (uint32_t)c << 6 | (uint32_t)d;
        // The wide store touches four bytes, so it is used only while four remain within n.
        // Otherwise the last group would write one byte past the size promised to the caller.
        if (k + 4 <= n) {
            // One wide store; its fourth byte is rewritten by the next group and
            // lies in the quad already read, so in-place decoding stays safe.
            tuz::core::storeBe32(out + k, v << 8);
        } else {
            out[k] = (uint8_t)(v >> 16);
            out[k + 1] = (uint8_t)(v >> 8);
            out[k + 2] = (uint8_t)v;
        }
        i += 4;
        k += 3;
    }
    // The rest, skipping whitespace and padding.
    uint32_t acc = 0;
    // Number of bits in acc not yet written. Older bits may stay above them in acc, and the cast
    // to uint8_t drops them on output.
    int bits = 0;
    for (; i < size && k < n; ++i) {
        int v = rev[text[i]];
        // Skips every byte outside the alphabet without telling them apart. This relies on
        // base64Measure having let through only permitted whitespace and padding.
        if (v < 0)
            continue;
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        // After two characters there are 12 bits: one byte goes out and 4 bits stay for the next.
        if (bits >= 8) {
            bits -= 8;
            out[k++] = (uint8_t)(acc >> bits);
        }
    }
}

// Percent --------------------------------------------------------------------

constexpr char kUnreserved[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr char kReserved[] = ":/?#[]@!$&'()*+,;=";

// The map is two 64-bit words, so c must be below 128 and callers have to ensure it. 'A' is 65 and
// becomes bit 1 of word 1, while '-' is 45 and becomes bit 45 of word 0.
constexpr void mapAdd(xpercentmap &m, uint8_t c) { m.Bits[c >> 6] |= 1ull << (c & 63); }

// A null list counts as empty, which lets kUnreservedMap be built from one list.
constexpr xpercentmap mapOf(const char *a, const char *b)
{
    xpercentmap m{{0, 0}};
    for (; a && *a; ++a)
        mapAdd(m, (uint8_t)*a);
    for (; b && *b; ++b)
        mapAdd(m, (uint8_t)*b);
    return m;
}

constexpr xpercentmap kUnreservedMap = mapOf(kUnreserved, nullptr);
constexpr xpercentmap kUriMap = mapOf(kUnreserved, kReserved);

// The range test comes first to keep the word index at 0 or 1. Bytes from 128 up are therefore in
// no map and are escaped when encoding.
inline bool mapHas(const xpercentmap &m, uint8_t c) { return c < 128 && (m.Bits[c >> 6] >> (c & 63)) & 1; }

// Must count by the same rules as the writers: one character for a mapped byte or a space turned
// into '+', three for an escape.
bool percentMeasure(const uint8_t *in, size_t size, const xpercentmap &map, bool spaceAsPlus, size_t *n)
{
    size_t total = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = in[i];
        size_t add = (mapHas(map, c) || (spaceAsPlus && c == ' ')) ? 1 : 3;
        if (total > SIZE_MAX - add)
            return false;
        total += add;
    }
    // Refused so that a caller can add one for the terminator without wrapping.
    if (total == SIZE_MAX)
        return false;
    *n = total;
    return true;
}

// Back-to-front writer: output may start at the input and expand in place.
void percentWriteBackward(const uint8_t *in, size_t size, const xpercentmap &map, bool spaceAsPlus,
                          char *out, size_t n)
{
    // n must be the exact size from percentMeasure for the same input, map and flag, so that o
    // reaches 0 together with i. Each byte yields at least one character, so o never drops below i
    // and in-place output spares the unread input.
    size_t o = n;
    for (size_t i = size; i-- > 0;) {
        uint8_t c = in[i];
        if (mapHas(map, c)) {
            out[--o] = (char)c;
        } else if (spaceAsPlus && c == ' ') {
            out[--o] = '+';
        } else {
            // The three characters are stored in reverse because o counts down: 0x2F is written as
            // 'F', '2', '%' and reads "%2F".
            out[--o] = kUpperDigits[c & 15];
            out[--o] = kUpperDigits[c >> 4];
            out[--o] = '%';
        }
    }
}

// Decodes one byte at *pos; false on a malformed escape. Caller guarantees *pos < size.
inline bool percentStep(const uint8_t *t, size_t size, size_t &pos, bool plusAsSpace, uint8_t &value)
{
    uint8_t c = t[pos];
    if (c != '%') {
        // Only a literal '+' becomes a space. An escaped "%2B" takes the path below and stays a
        // plus sign.
        value = (plusAsSpace && c == '+') ? ' ' : c;
        ++pos;
        return true;
    }
    // An escape cut off by the end of the text, such as a final "%4", is refused before its digits
    // are read. On failure neither pos nor value has changed.
    if (size - pos < 3)
        return false;
    int hi = tuz::core::hexValue(t[pos + 1]), lo = tuz::core::hexValue(t[pos + 2]);
    if ((hi | lo) < 0)
        return false;
    value = (uint8_t)(hi << 4 | lo);
    pos += 3;
    return true;
}

// Shares percentStep with percentDecodeWrite, so the size and the written bytes cannot disagree.
// The count does not depend on plusAsSpace, as a '+' is one byte either way.
bool percentDecodeSize(const uint8_t *t, size_t size, bool plusAsSpace, size_t *n)
{
    size_t count = 0;
    uint8_t v;
    for (size_t pos = 0; pos < size; ++count)
        if (!percentStep(t, size, pos, plusAsSpace, v))
            return false;
    *n = count;
    return true;
}

// Each step reads at least one byte and writes one, so k never passes pos and out may equal t. On
// a malformed escape it stops and returns the number of bytes written so far.
size_t percentDecodeWrite(const uint8_t *t, size_t size, bool plusAsSpace, uint8_t *out)
{
    size_t k = 0;
    for (size_t pos = 0; pos < size;) {
        uint8_t v;
        if (!percentStep(t, size, pos, plusAsSpace, v))
            break;
        out[k++] = v;
    }
    return k;
}

void raisePercentFormat()
{
    raiseCodec(XERR_PROTOCOL, XCODEC_ERROR_PERCENT_FORMAT, "percent-decode",
               "input contains an invalid percent escape");
}

bool percentEncodeCommon(const void *data, size_t size, xstrview extraSafe, char *output, size_t capacity,
                         size_t *outSize, bool terminate)
{
    if (!tuzStrViewValid(extraSafe)) {
        tuzRaiseArgument();
        return false;
    }
    if (!validBuffers(data, size, output, capacity, outSize))
        return false;
    xpercentmap map = kUnreservedMap;
    for (size_t i = 0; i < extraSafe.Size; ++i) {
        uint8_t c = (uint8_t)extraSafe.Data[i];
        // Extra characters must be unreserved or reserved URI characters. '%' is neither, so it
        // cannot be made safe here and a '%' in the data always becomes "%25".
        if (!mapHas(kUriMap, c)) {
            raiseCodec(XERR_VALUE, XCODEC_ERROR_PERCENT_CONFIG, "percent-encode",
                       "extra-safe contains a non-URI character");
            return false;
        }
        mapAdd(map, c);
    }
    const auto *in = static_cast<const uint8_t *>(data);
    size_t n;
    if (!percentMeasure(in, size, map, false, &n)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    size_t need = n + (terminate ? 1 : 0);
    // finishContract knows nothing of extraSafe, so its overlaps are checked here, before even a
    // size query can write to outSize.
    if (tuzMemRangesOverlap(outSize, sizeof *outSize, extraSafe.Data, extraSafe.Size) ||
        (output && tuzMemRangesOverlap(output, need, extraSafe.Data, extraSafe.Size))) {
        tuzRaiseArgument();
        return false;
    }
    int step = finishContract(data, size, output, capacity, outSize, n, need);
    if (step <= 0)
        return step == 0;
    // n is never less than size, so in place the terminator falls behind the input and can be
    // stored before the input is read.
    if (terminate)
        output[n] = 0;
    percentWriteBackward(in, size, map, false, output, n);
    *outSize = n;
    return true;
}

} // namespace

extern "C" {

// Hex ------------------------------------------------------------------------

bool tuzHexEncode(const void *data, size_t size, char *output, size_t capacity, size_t *outSize,
                  uint32_t flags)
{
    if (!validBuffers(data, size, output, capacity, outSize))
        return false;
    if (flags & ~(uint32_t)XHEX_UPPER) {
        raiseCodec(XERR_VALUE, XCODEC_ERROR_HEX_CONFIG, "hex-encode", "invalid HEX encode flags");
        return false;
    }
    // Below this limit 2 * size + 1 still fits a 64-bit size_t; the largest accepted size gives
    // exactly SIZE_MAX.
    if (size >= ((size_t)1 << 63)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    size_t n = 2 * size;
    int step = finishContract(data, size, output, capacity, outSize, n, n + 1);
    if (step <= 0)
        return step == 0;
    hexWrite(static_cast<const uint8_t *>(data), size, output, flags & XHEX_UPPER);
    *outSize = n;
    return true;
}

bool tuzHexDecode(xstrview text, void *output, size_t capacity, size_t *outSize, uint32_t flags)
{
    if (!validBuffers(text.Data, text.Size, output, capacity, outSize))
        return false;
    if (flags & ~(uint32_t)XHEX_IGNORE_SPACE) {
        raiseCodec(XERR_VALUE, XCODEC_ERROR_HEX_CONFIG, "hex-decode", "invalid HEX decode flags");
        return false;
    }
    bool skipSpace = flags & XHEX_IGNORE_SPACE;
    const auto *t = reinterpret_cast<const uint8_t *>(text.Data);
    size_t digits = 0;
    // The whole text is checked before any output is written, so malformed text leaves the buffer
    // untouched.
    for (size_t i = 0; i < text.Size; ++i) {
        if (tuz::core::hexValue(t[i]) >= 0)
            ++digits;
        else if (!(skipSpace && tuz::core::isAsciiSpace(t[i]))) {
            raiseCodec(XERR_PROTOCOL, XCODEC_ERROR_HEX_FORMAT, "hex-decode",
                       "HEX text contains a non-hexadecimal character");
            return false;
        }
    }
    if (digits % 2) {
        raiseCodec(XERR_PROTOCOL, XCODEC_ERROR_HEX_FORMAT, "hex-decode",
                   "HEX text must contain an even number of digits");
        return false;
    }
    size_t n = digits / 2;
    int step = finishContract(text.Data, text.Size, output, capacity, outSize, n, n);
    if (step <= 0)
        return step == 0;
    auto *out = static_cast<uint8_t *>(output);
    // Without skipping, the text is known to be exactly 2 * n digits, so pairs can be addressed by
    // position. Byte k is read from 2k and 2k + 1 and stored at k, which also works in place.
    if (!skipSpace) {
        for (size_t k = 0; k < n; ++k)
            out[k] = (uint8_t)(tuz::core::hexValue(t[2 * k]) << 4 | tuz::core::hexValue(t[2 * k + 1]));
    } else {
        size_t k = 0;
        // Holds the first digit of a pair, or -1 when none is waiting. Whitespace may split a
        // pair, so "4 1" decodes to the single byte 0x41.
        int hi = -1;
        for (size_t i = 0; i < text.Size; ++i) {
            int v = tuz::core::hexValue(t[i]);
            if (v < 0)
                continue;
            if (hi < 0) {
                hi = v;
            } else {
                out[k++] = (uint8_t)(hi << 4 | v);
                hi = -1;
            }
        }
    }
    *outSize = n;
    return true;
}

// Returns a terminated string in a block the caller owns, or null on failure. The length is not
// reported.
str tuzHexEncodeNew(const void *data, size_t size, uint32_t flags)
{
    size_t n = 0;
    auto fill = [&](uint8_t *out, size_t cap, size_t *got) {
        return tuzHexEncode(data, size, reinterpret_cast<char *>(out), cap, got, flags);
    };
    return reinterpret_cast<str>(runAllocating(fill, &n));
}

bytes tuzHexDecodeNew(xstrview text, size_t *outSize, uint32_t flags)
{
    return decodeNew(text.Data, text.Size, outSize, [&](uint8_t *out, size_t cap, size_t *got) {
        return tuzHexDecode(text, out, cap, got, flags);
    });
}

// Base64 ---------------------------------------------------------------------

bool tuzBase64Encode(const void *data, size_t size, char *output, size_t capacity, size_t *outSize,
                     const xbase64config *config)
{
    if (!validBuffers(data, size, output, capacity, outSize))
        return false;
    Base64Setup setup;
    if (!base64Resolve(config, true, setup))
        return false;
    bool pad = !(setup.flags & XBASE64_NO_PADDING);
    size_t n;
    if (!base64EncodedSize(size, pad, &n)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    int step = finishContract(data, size, output, capacity, outSize, n, n + 1);
    if (step <= 0)
        return step == 0;
    base64Write(static_cast<const uint8_t *>(data), size, output, n, setup.alphabet, pad);
    *outSize = n;
    return true;
}

bool tuzBase64Decode(const char *text, size_t textSize, void *output, size_t capacity, size_t *outSize,
                     const xbase64config *config)
{
    if (!validBuffers(text, textSize, output, capacity, outSize))
        return false;
    Base64Setup setup;
    if (!base64Resolve(config, false, setup))
        return false;
    const auto *t = reinterpret_cast<const uint8_t *>(text);
    size_t n;
    if (!base64Measure(t, textSize, setup, &n)) {
        raiseCodec(XERR_PROTOCOL, XCODEC_ERROR_BASE64_FORMAT, "base64-decode",
                   "input is not canonical Base64 text");
        return false;
    }
    int step = finishContract(text, textSize, output, capacity, outSize, n, n);
    if (step <= 0)
        return step == 0;
    base64DecodeWrite(t, textSize, static_cast<uint8_t *>(output), n, setup.reverse);
    *outSize = n;
    return true;
}

str tuzBase64EncodeNew(const void *data, size_t size, const xbase64config *config)
{
    size_t n = 0;
    auto fill = [&](uint8_t *out, size_t cap, size_t *got) {
        return tuzBase64Encode(data, size, reinterpret_cast<char *>(out), cap, got, config);
    };
    return reinterpret_cast<str>(runAllocating(fill, &n));
}

bytes tuzBase64DecodeNew(const char *text, size_t textSize, size_t *outSize, const xbase64config *config)
{
    return decodeNew(text, textSize, outSize, [&](uint8_t *out, size_t cap, size_t *got) {
        return tuzBase64Decode(text, textSize, out, cap, got, config);
    });
}

// Percent --------------------------------------------------------------------

bool tuzPercentMapInit(xpercentmap *map, xstrview safe, bool includeUnreserved)
{
    // The map must not share memory with the safe list, and *map is assigned only at the end, so a
    // failed call leaves the old map in place.
    if (!map || !tuzStrViewValid(safe) || tuzMemRangesOverlap(map, sizeof *map, safe.Data, safe.Size)) {
        tuzRaiseArgument();
        return false;
    }
    xpercentmap built = includeUnreserved ? kUnreservedMap : xpercentmap{{0, 0}};
    for (size_t i = 0; i < safe.Size; ++i) {
        uint8_t c = (uint8_t)safe.Data[i];
        // The bound keeps mapAdd within its two words. This set is wider than the extra-safe one
        // of tuzPercentEncode: '%' is accepted here and would then pass through unescaped.
        if (c < 0x21 || c > 0x7E) {
            raiseCodec(XERR_VALUE, XCODEC_ERROR_PERCENT_CONFIG, "percent-map",
                       "safe set contains a non-visible ASCII byte");
            return false;
        }
        mapAdd(built, c);
    }
    *map = built;
    return true;
}

bool tuzPercentMeasure(const void *data, size_t size, const xpercentmap *map, bool spaceAsPlus,
                       size_t *outSize)
{
    if (!map || !outSize || !tuzMemRangeValid(data, size)) {
        tuzRaiseArgument();
        return false;
    }
    size_t n;
    if (!percentMeasure(static_cast<const uint8_t *>(data), size, *map, spaceAsPlus, &n)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    *outSize = n;
    return true;
}

// Writes front to back with no terminator and no checks. The output needs the room
// tuzPercentMeasure reports for the same arguments and must not overlap the input, because an
// escape would overwrite bytes not yet read.
size_t tuzPercentWriteMeasured(const void *data, size_t size, const xpercentmap *map, bool spaceAsPlus,
                               char *output)
{
    const auto *in = static_cast<const uint8_t *>(data);
    size_t o = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = in[i];
        if (mapHas(*map, c)) {
            output[o++] = (char)c;
        } else if (spaceAsPlus && c == ' ') {
            output[o++] = '+';
        } else {
            output[o++] = '%';
            output[o++] = kUpperDigits[c >> 4];
            output[o++] = kUpperDigits[c & 15];
        }
    }
    return o;
}

// exactSize must come from tuzPercentMeasure with the same data, map and flag, since writing
// starts at that end; a smaller value would run below output. The terminator needs one more byte.
// Unlike tuzPercentWriteMeasured, this form may expand in place.
void tuzPercentEncodeMeasured(const void *data, size_t size, const xpercentmap *map, bool spaceAsPlus,
                              char *output, size_t exactSize, bool terminate)
{
    if (terminate)
        output[exactSize] = 0;
    percentWriteBackward(static_cast<const uint8_t *>(data), size, *map, spaceAsPlus, output, exactSize);
}

bool tuzPercentEncode(const void *data, size_t size, xstrview extraSafe, char *output, size_t capacity,
                      size_t *outSize)
{
    return percentEncodeCommon(data, size, extraSafe, output, capacity, outSize, true);
}

bool tuzPercentWrite(const void *data, size_t size, xstrview extraSafe, char *output, size_t capacity,
                     size_t *outSize)
{
    return percentEncodeCommon(data, size, extraSafe, output, capacity, outSize, false);
}

str tuzPercentEncodeNew(const void *data, size_t size, xstrview extraSafe, size_t *outSize)
{
    // outSize is optional here, unlike in the decoders, so its overlaps are tested only when it is
    // given.
    if (outSize && (tuzMemRangesOverlap(outSize, sizeof *outSize, data, size) ||
                    tuzMemRangesOverlap(outSize, sizeof *outSize, extraSafe.Data, extraSafe.Size))) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t n = 0;
    auto fill = [&](uint8_t *out, size_t cap, size_t *got) {
        return tuzPercentEncode(data, size, extraSafe, reinterpret_cast<char *>(out), cap, got);
    };
    uint8_t *block = runAllocating(fill, &n);
    if (block && outSize)
        *outSize = n;
    return reinterpret_cast<str>(block);
}

// Decodes one byte per call and keeps its position in *offset, which starts at 0. For "a%20b" the
// offset goes 0, 1, 4, 5, and the next call returns XPERCENT_NEXT_END. Errors are only returned,
// not raised, and leave *offset and *value unchanged.
xpercentnext tuzPercentNext(xstrview text, bool plusAsSpace, size_t *offset, uint8_t *value)
{
    if (!offset || !value || !tuzStrViewValid(text) ||
        !tuzMemRangeValid(offset, sizeof *offset) || !tuzMemRangeValid(value, 1) ||
        tuzMemRangesOverlap(value, 1, offset, sizeof *offset) ||
        tuzMemRangesOverlap(offset, sizeof *offset, text.Data, text.Size) ||
        tuzMemRangesOverlap(value, 1, text.Data, text.Size))
        return XPERCENT_NEXT_ERROR;
    size_t pos = *offset;
    if (pos == text.Size)
        return XPERCENT_NEXT_END;
    if (pos > text.Size)
        return XPERCENT_NEXT_ERROR;
    uint8_t v;
    if (!percentStep(reinterpret_cast<const uint8_t *>(text.Data), text.Size, pos, plusAsSpace, v))
        return XPERCENT_NEXT_ERROR;
    *value = v;
    *offset = pos;
    return XPERCENT_NEXT_BYTE;
}

bool tuzPercentDecodeMeasure(xstrview text, bool plusAsSpace, size_t *outSize)
{
    if (!outSize || !tuzStrViewValid(text)) {
        tuzRaiseArgument();
        return false;
    }
    size_t n;
    if (!percentDecodeSize(reinterpret_cast<const uint8_t *>(text.Data), text.Size, plusAsSpace, &n)) {
        raisePercentFormat();
        return false;
    }
    *outSize = n;
    return true;
}

// Expects text that tuzPercentDecodeMeasure has accepted and an output with room for the size it
// reported. No terminator is added.
size_t tuzPercentDecodeMeasured(xstrview text, bool plusAsSpace, void *output)
{
    return percentDecodeWrite(reinterpret_cast<const uint8_t *>(text.Data), text.Size, plusAsSpace,
                              static_cast<uint8_t *>(output));
}

bool tuzPercentDecode(xstrview text, void *output, size_t capacity, size_t *outSize)
{
    if (!validBuffers(text.Data, text.Size, output, capacity, outSize))
        return false;
    const auto *t = reinterpret_cast<const uint8_t *>(text.Data);
    size_t n;
    // '+' is kept as it is in this form; turning it into a space is offered by the measured
    // functions and tuzPercentNext.
    if (!percentDecodeSize(t, text.Size, false, &n)) {
        raisePercentFormat();
        return false;
    }
    int step = finishContract(text.Data, text.Size, output, capacity, outSize, n, n);
    if (step <= 0)
        return step == 0;
    percentDecodeWrite(t, text.Size, false, static_cast<uint8_t *>(output));
    *outSize = n;
    return true;
}

bytes tuzPercentDecodeNew(xstrview text, size_t *outSize)
{
    return decodeNew(text.Data, text.Size, outSize, [&](uint8_t *out, size_t cap, size_t *got) {
        return tuzPercentDecode(text, out, cap, got);
    });
}

} // extern "C"
