/* What both record formats share: the staged byte output with its count and
 * failure rules, decimal and floating-point text, the time text at a fixed
 * UTC offset and the owned-string form of a writer. */
#include <tuz/buffer.h>
#include <tuz/memory.h>
#include <tuz/number.h>
#include <tuz/time.h>

#include "log/log_internal.h"

namespace tuz::log {

// The new total is computed before the writer runs but stored only after it succeeds, so a count
// that would overflow hands nothing over and a refused piece is not counted.
bool Output::hand(const void *data, size_t size)
{
    if (!size)
        return true;
    size_t total = total_;
    if (!tuzSizeAddChecked(&total, size)) {
        failed_ = true;
        tuzRaiseSizeOverflow();
        return false;
    }
    if (!write_(xbytesview{static_cast<const uint8_t *>(data), size}, user_)) {
        failed_ = true;
        return false;
    }
    total_ = total;
    return true;
}

bool Output::flush()
{
    if (failed_)
        return false;
    const size_t used = used_;
    // Emptied before the hand-over, so bytes the writer refused are not offered a second time.
    used_ = 0;
    return hand(stage_, used);
}

// Staged bytes go out before anything that does not fit, which keeps the order. With 200 of the
// 256 bytes used, a piece of 100 flushes the 200 and is then staged; a piece of 300 follows them
// straight to the writer.
bool Output::putLong(const void *data, size_t size)
{
    if (size <= sizeof stage_ - used_) {
        memcpy(stage_ + used_, data, size);
        used_ += size;
        return true;
    }
    if (!flush())
        return false;
    if (size >= sizeof stage_)
        return hand(data, size);
    memcpy(stage_, data, size);
    used_ = size;
    return true;
}

size_t formatUnsigned(uint64_t value, char *out)
{
    char digits[20];
    size_t n = 0;
    // Digits come out lowest first, 507 as 7, 0, 5, and are reversed below. The loop runs at least
    // once, so zero yields one digit.
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    for (size_t i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return n;
}

size_t formatSigned(int64_t value, char *out)
{
    if (value >= 0)
        return formatUnsigned((uint64_t)value, out);
    out[0] = '-';
    // Negating as unsigned gives the right magnitude even for INT64_MIN, which has no positive
    // int64_t counterpart.
    return 1 + formatUnsigned(0 - (uint64_t)value, out + 1);
}

size_t formatFloat(double value, char *out)
{
    size_t size = 0;
    const bool ok = tuzNumWrite(value, out, 64, &size, 0);
    TUZ_ASSERT(ok);  // 64 bytes hold every double's shortest form
    (void)ok;
    return size;
}

namespace {

// Expects 0 to 99; a larger value would put a character beyond '9' in the tens place.
char *two(char *p, int v)
{
    p[0] = (char)('0' + v / 10);
    p[1] = (char)('0' + v % 10);
    return p + 2;
}

/* The text of one whole second at one offset, up to and including the
 * seconds; records come in bursts within the same second, so each thread
 * keeps the last one it split. */
struct SecondText {
    // Out of reach for a real time, since seconds are milliseconds divided by 1000, so a fresh
    // cache does not match.
    int64_t Second = INT64_MIN;
    int Offset = 0;
    size_t Size = 0;
    char Text[48];
};

thread_local SecondText tLastSecond;

bool secondText(xtime time, int64_t second, int offset, SecondText &out)
{
    xdatetime d;
    // A failed split leaves the cached text and its key untouched, so they still belong together.
    if (!tuzTimeSplitAt(time, offset, &d))
        return false;
    char *p = out.Text + formatSigned(d.Year, out.Text);
    *p++ = '-';
    p = two(p, d.Month);
    *p++ = '-';
    p = two(p, d.Day);
    *p++ = 'T';
    p = two(p, d.Hour);
    *p++ = ':';
    p = two(p, d.Minute);
    *p++ = ':';
    p = two(p, d.Second);
    out.Size = (size_t)(p - out.Text);
    out.Second = second;
    out.Offset = offset;
    return true;
}

}  // namespace

bool writeTime(Output &out, xtime time, int offset)
{
    const int rest = (int)(time % 1000);
    // Rounds towards the past so that the milliseconds are never negative: -1 becomes second -1
    // with 999 ms, and -1500 becomes second -2 with 500 ms.
    const int64_t second = time / 1000 - (rest < 0);
    const int ms = rest < 0 ? rest + 1000 : rest;
    SecondText &cache = tLastSecond;
    if ((cache.Second != second || cache.Offset != offset) && !secondText(time, second, offset, cache))
        return false;
    if (!out.put(cache.Text, cache.Size))
        return false;
    char text[24];
    char *p = text;
    *p++ = '.';
    *p++ = (char)('0' + ms / 100);
    p = two(p, ms % 100);
    if (offset == 0) {
        *p++ = 'Z';
    } else {
        // Splitting the magnitude keeps the sign out of the digits: -12600 seconds gives -03:30.
        // Seconds appear only if the offset has them, so 3661 gives +01:01:01.
        const int magnitude = offset < 0 ? -offset : offset;
        *p++ = offset < 0 ? '-' : '+';
        p = two(p, magnitude / 3600);
        *p++ = ':';
        p = two(p, magnitude / 60 % 60);
        if (magnitude % 60) {
            *p++ = ':';
            p = two(p, magnitude % 60);
        }
    }
    return out.put(text, (size_t)(p - text));
}

str ownedText(size_t *size, bool (*format)(const void *context, xlogwriteproc write, ptr user), const void *context)
{
    // Zeroed up front, so every failing return leaves the size at 0.
    if (size)
        *size = 0;
    xbuffer buffer;
    tuzBufferInit(&buffer);
    auto append = [](xbytesview data, ptr user) { return tuzBufferAppend(static_cast<xbuffer *>(user), data); };
    if (!format(context, append, &buffer) || !tuzBufferAppendByte(&buffer, 0)) {
        TuzErrorAside aside;
        tuzBufferUnit(&buffer);
        return nullptr;
    }
    size_t length = 0;
    size_t capacity = 0;
    bytes data = tuzBufferTake(&buffer, &length, &capacity);
    if (!data) {
        tuzBufferUnit(&buffer);
        return nullptr;
    }
    // The terminator is part of the buffer but not of the reported size.
    if (size)
        *size = length - 1;
    return reinterpret_cast<str>(data);
}

}  // namespace tuz::log
