/* The line and length framers over buffer chains, and the frame check that
 * guards copying and consuming. The line framer resumes its delimiter
 * search where the last MORE stopped (a cursor block and offset) and
 * refuses an input that was replaced, shortened or rewritten at its front
 * meanwhile, since its cursor would no longer point into it. Nothing here
 * allocates. */
#include <tuz/memory.h>
#include <tuz/net_frame.h>

#include <cstring>

#include "core/error_internal.h"
#include "net/buffer_internal.h"
#include "net/net_internal.h"

using tuz::net::blockData;
using tuz::net::blockVisible;

namespace {

constexpr uint32_t kLineGuard = 0x4C494E45;   /* "LINE" */
constexpr uint32_t kLengthGuard = 0x4C454E47; /* "LENG" */

xnetframestatus lineFail(xerrkind kind, int32_t code, cstr message)
{
    tuzNetRaise(kind, code, "line frame", message);
    return XNET_FRAME_ERROR;
}

xnetframestatus lengthFail(xerrkind kind, int32_t code, cstr message)
{
    tuzNetLengthFrameRaise(kind, code, message);
    return XNET_FRAME_ERROR;
}

bool delimiterValid(xbytesview d) { return d.Size >= 1 && tuzMemRangeValid(d.Data, d.Size); }

void forget(xnetlineframer *f)
{
    f->Input = nullptr;
    f->Cursor = nullptr;
    f->CursorOffset = 0;
    f->Search = 0;
    f->PreviousSize = 0;
    f->PreviousEpoch = 0;
}

/* Remembers where the search stopped, and the input it searched. */
xnetframestatus suspend(xnetlineframer *f, const xnetbuf *input, const xnetblock *b, size_t at,
                        size_t search)
{
    f->Cursor = b;
    f->CursorOffset = at;
    f->Search = search;
    f->PreviousSize = input->Size;
    f->PreviousEpoch = input->Epoch;
    return XNET_FRAME_MORE;
}

/* Whether the delimiter starts at visible offset `at` of block b (it may
 * run on into the following blocks). */
bool matchesAt(const xnetblock *b, size_t at, xbytesview delimiter)
{
    size_t matched = 0;
    for (; b && b->Class != XNET_BLOCK_FILE; b = b->Next, at = 0) {
        size_t take = blockVisible(b) - at;
        if (take > delimiter.Size - matched)
            take = delimiter.Size - matched;
        if (memcmp(blockData(b) + b->Start + at, delimiter.Data + matched, take) != 0)
            return false;
        if ((matched += take) == delimiter.Size)
            return true;
    }
    return false;
}

bool lengthConfigValid(const xnetlengthconfig *c)
{
    size_t header;
    return c->LengthSize >= 1 && c->LengthSize <= 8 &&
           !__builtin_add_overflow(c->LengthOffset, c->LengthSize, &header) && c->MaxFrame >= 1 &&
           c->MaxFrame >= c->Strip && c->MaxFrame >= header && c->Order <= XNET_FRAME_LITTLE_ENDIAN;
}

}  // namespace

extern "C" {

void tuzNetLengthFrameRaise(xerrkind kind, int32_t code, cstr message)
{
    tuzNetRaise(kind, code, "length frame", message);
}

bool tuzNetFrameCheck(const xnetbuf *input, const xnetframe *frame)
{
    if (!input || !frame) {
        tuzRaiseArgument();
        return false;
    }
    if (frame->FrameSize == 0 || frame->PayloadOffset > frame->FrameSize ||
        frame->PayloadSize > frame->FrameSize - frame->PayloadOffset ||
        frame->FrameSize > input->Size) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_FRAME_STATE, "frame", "frame is outside the current input");
        return false;
    }
    return true;
}

size_t tuzNetFrameCopy(const xnetbuf *input, const xnetframe *frame, void *output, size_t capacity)
{
    if (!output && capacity) {
        tuzRaiseArgument();
        return 0;
    }
    if (!tuzNetFrameCheck(input, frame))
        return 0;
    size_t n = frame->PayloadSize < capacity ? frame->PayloadSize : capacity;
    return n ? tuzNetBufPeek(input, frame->PayloadOffset, output, n) : 0;
}

bool tuzNetFrameConsume(xnetbuf *input, const xnetframe *frame)
{
    if (!tuzNetFrameCheck(input, frame))
        return false;
    tuzNetBufConsume(input, frame->FrameSize);
    return true;
}

void tuzNetLineConfigInit(xnetlineconfig *config)
{
    if (!config)
        return;
    static const uint8_t kLf = 0x0A;
    *config = xnetlineconfig{xbytesview{&kLf, 1}, 8192, false};
}

bool tuzNetLineInit(xnetlineframer *framer, const xnetlineconfig *config)
{
    if (!framer || !config || !delimiterValid(config->Delimiter)) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_FRAME_CONFIG, "line frame",
                    "invalid line frame configuration");
        return false;
    }
    framer->Config = *config;
    forget(framer);
    framer->Guard = kLineGuard;
    return true;
}

bool tuzNetLineReset(xnetlineframer *framer)
{
    if (!framer) {
        tuzRaiseArgument();
        return false;
    }
    if (framer->Guard != kLineGuard) {
        lineFail(XERR_STATE, XNET_ERROR_FRAME_STATE, "invalid line framer state");
        return false;
    }
    forget(framer);
    return true;
}

xnetframestatus tuzNetLineNext(xnetlineframer *f, const xnetbuf *input, xnetframe *frame)
{
    if (!f || !input || !frame) {
        tuzRaiseArgument();
        return XNET_FRAME_ERROR;
    }
    const xbytesview delimiter = f->Config.Delimiter;
    if (f->Guard != kLineGuard || !delimiterValid(delimiter))
        return lineFail(XERR_STATE, XNET_ERROR_FRAME_STATE, "invalid line framer state");
    *frame = xnetframe{};
    if (f->Input == input) {
        if (input->Size < f->PreviousSize || input->Epoch != f->PreviousEpoch)
            return lineFail(XERR_STATE, XNET_ERROR_FRAME_STATE,
                            "line input prefix was consumed before reset");
    } else {
        if (f->Input && f->PreviousSize)
            return lineFail(XERR_STATE, XNET_ERROR_FRAME_STATE, "line input changed before reset");
        f->Input = input;
        f->Cursor = nullptr;
        f->CursorOffset = 0;
        f->Search = 0;
    }
    const size_t max = f->Config.MaxPayload, total = input->Size;
    const xnetblock *b = f->Cursor ? f->Cursor : input->Head;
    size_t at = f->CursorOffset, search = f->Search;
    while (b && b->Class != XNET_BLOCK_FILE) {
        const uint8_t *data = blockData(b) + b->Start;
        size_t visible = blockVisible(b);
        while (at < visible) {
            auto *hit = static_cast<const uint8_t *>(memchr(data + at, delimiter.Data[0], visible - at));
            if (!hit) {
                search += visible - at;
                at = visible;
                break;
            }
            size_t skipped = (size_t)(hit - data) - at, o = search + skipped;
            if (o > max) {
                forget(f);
                return lineFail(XERR_RANGE, XNET_ERROR_FRAME_LIMIT, "line payload exceeds configured limit");
            }
            at += skipped;
            search = o;
            if (total - o < delimiter.Size)
                return suspend(f, input, b, at, search);
            if (delimiter.Size == 1 || matchesAt(b, at, delimiter)) {
                frame->Declared = o;
                frame->PayloadSize = f->Config.IncludeDelimiter ? o + delimiter.Size : o;
                frame->FrameSize = o + delimiter.Size;
                forget(f);
                return XNET_FRAME_READY;
            }
            at++;
            search++;
        }
        if (!b->Next)
            break;
        b = b->Next;
        at = 0;
    }
    if (total > max) {
        forget(f);
        return lineFail(XERR_RANGE, XNET_ERROR_FRAME_LIMIT, "line payload exceeds configured limit");
    }
    return suspend(f, input, b, at, search);
}

void tuzNetLengthConfigInit(xnetlengthconfig *config)
{
    if (config)
        *config = xnetlengthconfig{0, 4, 0, 4, 1048576, XNET_FRAME_BIG_ENDIAN};
}

bool tuzNetLengthInit(xnetlengthframer *framer, const xnetlengthconfig *config)
{
    if (!framer || !config || !lengthConfigValid(config)) {
        tuzNetLengthFrameRaise(XERR_ARGUMENT, XNET_ERROR_FRAME_CONFIG,
                               "invalid length frame configuration");
        return false;
    }
    framer->Config = *config;
    framer->Guard = kLengthGuard;
    return true;
}

xnetframestatus tuzNetLengthNext(xnetlengthframer *framer, const xnetbuf *input, xnetframe *frame)
{
    if (!framer || !input || !frame) {
        tuzRaiseArgument();
        return XNET_FRAME_ERROR;
    }
    const xnetlengthconfig &c = framer->Config;
    if (framer->Guard != kLengthGuard || !lengthConfigValid(&c))
        return lengthFail(XERR_STATE, XNET_ERROR_FRAME_STATE, "invalid length framer state");
    *frame = xnetframe{};
    const uint64_t header = c.LengthOffset + c.LengthSize;
    if (input->Size < header)
        return XNET_FRAME_MORE;
    uint8_t field[8];
    if (tuzNetBufPeek(input, c.LengthOffset, field, c.LengthSize) != c.LengthSize)
        return lengthFail(XERR_STATE, XNET_ERROR_FRAME_STATE, "length field is outside the input");
    uint64_t declared = 0;
    for (size_t i = 0; i < c.LengthSize; i++) {
        size_t at = c.Order == XNET_FRAME_BIG_ENDIAN ? i : c.LengthSize - 1 - i;
        declared = declared << 8 | field[at];
    }
    uint64_t size;
    if (__builtin_add_overflow(header, declared, &size))
        return lengthFail(XERR_RANGE, XNET_ERROR_FRAME_LENGTH, "declared frame length overflows");
    if (c.Adjustment < 0) {
        uint64_t cut = (uint64_t)0 - (uint64_t)c.Adjustment;
        if (cut > size)
            return lengthFail(XERR_VALUE, XNET_ERROR_FRAME_LENGTH, "adjusted frame length is negative");
        size -= cut;
    } else if (__builtin_add_overflow(size, (uint64_t)c.Adjustment, &size)) {
        return lengthFail(XERR_RANGE, XNET_ERROR_FRAME_LENGTH, "adjusted frame length overflows");
    }
    if (size < header || size < c.Strip)
        return lengthFail(XERR_RANGE, XNET_ERROR_FRAME_LENGTH, "length frame boundaries are invalid");
    if (size > c.MaxFrame)
        return lengthFail(XERR_RANGE, XNET_ERROR_FRAME_LIMIT, "frame exceeds configured limit");
    if (input->Size < size)
        return XNET_FRAME_MORE;
    frame->PayloadOffset = c.Strip;
    frame->PayloadSize = size - c.Strip;
    frame->FrameSize = size;
    frame->Declared = declared;
    return XNET_FRAME_READY;
}

}  // extern "C"
