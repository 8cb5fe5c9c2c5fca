/* The growable NUL-terminated builder (xstrbuf): growth, appends that may
 * alias the builder's own bytes, and handing the text over. The formatter
 * that appends to it is in format.cpp. */
#include <cstring>

#include <tuz/memory.h>

#include "core/error_internal.h"
#include "text/string_internal.h"

using namespace tuz;

namespace {

bool consistent(const xstrbuf *b)
{
    if (!b->Data)
        return b->Size == 0 && b->Capacity == 0;
    return b->Size <= b->Capacity && b->Capacity < SIZE_MAX && b->Data[b->Size] == 0;
}

bool checkBuf(const xstrbuf *b)
{
    if (!b) {
        tuzRaiseArgument();
        return false;
    }
    if (!consistent(b)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

bool grow(xstrbuf *b, size_t request)
{
    if (b->Capacity >= request)
        return true;
    if (request == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return false;
    }
    size_t cap = b->Capacity > 64 ? b->Capacity : 64;
    while (cap < request) {
        size_t step = cap / 2 + 16;
        if (step >= SIZE_MAX - cap) {
            cap = request;
            break;
        }
        cap += step;
    }
    auto *data = static_cast<char *>(tuzReallocAt(b->Data, cap + 1, TUZ_HERE));
    if (!data)
        return false;
    b->Data = data;
    b->Capacity = cap;
    b->Data[b->Size] = 0;
    return true;
}

/* Where an appended view lives: inside the builder (offset) or outside. */
struct Source {
    bool Alias;
    size_t Offset;
};

bool locate(const xstrbuf *b, xstrview text, Source &src)
{
    return tuzStrBufAlias(b, text, &src.Alias, &src.Offset);
}

const char *resolve(const xstrbuf *b, xstrview text, const Source &src)
{
    return src.Alias ? b->Data + src.Offset : text.Data;
}

}  // namespace

extern "C" {

bool tuzStrBufInit(xstrbuf *buf)
{
    if (!buf) {
        tuzRaiseArgument();
        return false;
    }
    *buf = {nullptr, 0, 0};
    return true;
}

void tuzStrBufFree(xstrbuf *buf)
{
    if (!buf)
        return;
    tuzFreeAt(buf->Data, TUZ_HERE);
    *buf = {nullptr, 0, 0};
}

void tuzStrBufReset(xstrbuf *buf) { tuzStrBufFree(buf); }

bool tuzStrBufClear(xstrbuf *buf)
{
    if (!checkBuf(buf))
        return false;
    buf->Size = 0;
    if (buf->Data)
        buf->Data[0] = 0;
    return true;
}

xstrview tuzStrBufView(const xstrbuf *buf)
{
    if (!checkBuf(buf))
        return {nullptr, 0};
    return {buf->Data, buf->Size};
}

bool tuzStrBufValid(const xstrbuf *buf) { return checkBuf(buf); }

bool tuzStrBufAlias(const xstrbuf *buf, xstrview text, bool *alias, size_t *offset)
{
    if (!alias || !offset) {
        tuzRaiseArgument();
        return false;
    }
    *alias = false;
    *offset = 0;
    if (!checkBuf(buf) || !tuzStrViewCheck(text))
        return false;
    if (!text.Data || !buf->Data || text.Data < buf->Data)
        return true;
    size_t d = size_t(text.Data - buf->Data);
    if (d > buf->Capacity)
        return true;
    if (d <= buf->Size && buf->Size - d >= text.Size) {
        *alias = true;
        *offset = d;
        return true;
    }
    tuzRaiseArgument();
    return false;
}

bool tuzStrBufReserve(xstrbuf *buf, size_t capacity) { return checkBuf(buf) && grow(buf, capacity); }

bool tuzStrBufResize(xstrbuf *buf, size_t size)
{
    if (!checkBuf(buf))
        return false;
    if (size > buf->Size) {
        if (!grow(buf, size))
            return false;
        std::memset(buf->Data + buf->Size, 0, size - buf->Size);
    }
    buf->Size = size;
    if (buf->Data)
        buf->Data[size] = 0;
    return true;
}

bool tuzStrBufAppend(xstrbuf *buf, xstrview text)
{
    Source src;
    if (!checkBuf(buf) || !tuzStrViewCheck(text))
        return false;
    if (text.Size == 0)
        return true;
    if (!locate(buf, text, src))
        return false;
    size_t size = buf->Size;
    if (!tuzSizeAddChecked(&size, text.Size) || !grow(buf, size))
        return false;
    std::memmove(buf->Data + buf->Size, resolve(buf, text, src), text.Size);
    buf->Size = size;
    buf->Data[size] = 0;
    return true;
}

bool tuzStrBufAppendByte(xstrbuf *buf, char byte)
{
    if (!checkBuf(buf))
        return false;
    if (buf->Size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (!grow(buf, buf->Size + 1))
        return false;
    buf->Data[buf->Size++] = byte;
    buf->Data[buf->Size] = 0;
    return true;
}

bool tuzStrBufAppendRepeat(xstrbuf *buf, xstrview text, size_t count)
{
    Source src;
    if (!checkBuf(buf) || !tuzStrViewCheck(text))
        return false;
    if (count == 0 || text.Size == 0)
        return true;
    if (!locate(buf, text, src))
        return false;
    if (count > SIZE_MAX / text.Size) {
        tuzRaiseSizeOverflow();
        return false;
    }
    size_t total = count * text.Size, size = buf->Size;
    if (!tuzSizeAddChecked(&size, total) || !grow(buf, size))
        return false;
    char *dst = buf->Data + buf->Size;
    std::memmove(dst, resolve(buf, text, src), text.Size);
    for (size_t done = text.Size; done < total;) {
        size_t chunk = done < total - done ? done : total - done;
        std::memcpy(dst + done, dst, chunk);
        done += chunk;
    }
    buf->Size = size;
    buf->Data[size] = 0;
    return true;
}

str tuzStrBufTake(xstrbuf *buf)
{
    if (!checkBuf(buf))
        return nullptr;
    if (!buf->Data) {
        auto *empty = static_cast<char *>(tuzMallocAt(1, TUZ_HERE));
        if (empty)
            empty[0] = 0;
        return empty;
    }
    str data = buf->Data;
    *buf = {nullptr, 0, 0};
    return data;
}

}  // extern "C"
