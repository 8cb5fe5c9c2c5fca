/* The growable NUL-terminated builder (xstrbuf), the allocation-free split,
 * line and field iterators, the one-block string lists the one-shot splitters
 * return, and the safe formatter: printf rules, %n refused by the shared scan,
 * measured with vsnprintf before anything is written. */
#include <cstdio>
#include <cstring>

#include <tuz/memory.h>

#include "core/error_internal.h"
#include "text/format_internal.h"
#include "text/string_internal.h"

using namespace tuz;

namespace {

constexpr uint32_t kSplitTag = 0x53504C54;   // SPLT
constexpr uint32_t kLinesTag = 0x4C494E45;   // LINE
constexpr uint32_t kFieldsTag = 0x4649454C;  // FIEL
constexpr size_t kLocalFormat = 512;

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

void raiseFormat(cstr message)
{
    tuzRaiseErrorCause(XERR_VALUE, "tuz.string", XSTR_ERROR_FORMAT, "format", message, nullptr);
}

/* Steps 1-3 of the formatter: refuse %n, measure. -1 on failure. */
long long measureFormat(cstr format, va_list args)
{
    if (!format) {
        tuzRaiseArgument();
        return -1;
    }
    if (tuzFormatHasPercentN(format)) {
        raiseFormat("%n is not allowed by the safe string formatter");
        return -1;
    }
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        raiseFormat("invalid string format");
        return -1;
    }
    return n;
}

bool writeFormat(char *out, size_t length, cstr format, va_list args)
{
    int n = std::vsnprintf(out, length + 1, format, args);
    if (n < 0 || size_t(n) != length) {
        raiseFormat("string format result changed while writing");
        return false;
    }
    return true;
}

template <class Iter>
bool iterReady(Iter *it, xstrview *out, uint32_t tag)
{
    if (out)
        *out = {nullptr, 0};
    if (!it || !out) {
        tuzRaiseArgument();
        return false;
    }
    if (it->State != tag || !tuzStrViewValid(it->Text) || it->Position > it->Text.Size) {
        tuzRaiseState();
        return false;
    }
    return true;
}

/* Lines and fields: zero-filled first, so a refused text leaves a
 * tagless iterator that later Next calls report as a state error. */
template <class Iter>
bool initScan(Iter *it, xstrview text, uint32_t tag)
{
    if (!it) {
        tuzRaiseArgument();
        return false;
    }
    std::memset(it, 0, sizeof *it);
    if (!tuzStrViewCheck(text))
        return false;
    it->Text = text;
    it->State = tag;
    it->Done = text.Size == 0;
    return true;
}

xstrview piece(xstrview text, size_t from, size_t to)
{
    return {text.Data ? text.Data + from : nullptr, to - from};
}

/* Counts and sums the pieces of a fresh iterator, then writes them. */
template <class Iter, class Next>
xstrlist *collect(const Iter &start, Next next)
{
    Iter it = start;
    size_t count = 0, data = 0;
    xstrview item;
    while (next(&it, &item)) {
        count++;
        if (!tuzSizeAddChecked(&data, item.Size) || !tuzSizeAddChecked(&data, 1))
            return nullptr;
    }
    xstrlist *list = tuzStrListAlloc(count, data);
    if (!list)
        return nullptr;
    it = start;
    size_t offset = 0;
    for (size_t i = 0; i < count && next(&it, &item); i++) {
        if (!tuzStrListWrite(list, i, item, &offset)) {
            tuzStrListFree(list);
            return nullptr;
        }
    }
    return list;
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

bool tuzStrBufAppendFormat(xstrbuf *buf, cstr format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = tuzStrBufAppendFormatV(buf, format, args);
    va_end(args);
    return ok;
}

bool tuzStrBufAppendFormatV(xstrbuf *buf, cstr format, va_list args)
{
    if (!checkBuf(buf))
        return false;
    long long n = measureFormat(format, args);
    if (n < 0)
        return false;
    if (n == 0)
        return true;
    size_t length = size_t(n);
    char local[kLocalFormat];
    char *out = local;
    if (length + 1 > kLocalFormat) {
        out = static_cast<char *>(tuzMallocAt(length + 1, TUZ_HERE));
        if (!out)
            return false;
    }
    bool ok = writeFormat(out, length, format, args) && tuzStrBufAppend(buf, {out, length});
    if (out != local)
        tuzFreeAt(out, TUZ_HERE);
    return ok;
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

str tuzFormat(cstr format, ...)
{
    va_list args;
    va_start(args, format);
    str out = tuzFormatV(format, args);
    va_end(args);
    return out;
}

str tuzFormatV(cstr format, va_list args)
{
    long long n = measureFormat(format, args);
    if (n < 0)
        return nullptr;
    size_t length = size_t(n);
    auto *out = static_cast<char *>(tuzMallocAt(length + 1, TUZ_HERE));
    if (!out)
        return nullptr;
    if (!writeFormat(out, length, format, args)) {
        tuzFreeAt(out, TUZ_HERE);
        return nullptr;
    }
    return out;
}

bool tuzStrSplitInit(xstrsplit *iter, xstrview text, xstrview separator)
{
    if (!iter) {
        tuzRaiseArgument();
        return false;
    }
    std::memset(iter, 0, sizeof *iter);
    if (!tuzStrViewCheck(text) || !tuzStrViewCheck(separator))
        return false;
    iter->Text = text;
    iter->Separator = separator;
    iter->State = kSplitTag;
    return true;
}

bool tuzStrSplitNext(xstrsplit *iter, xstrview *item)
{
    if (!iterReady(iter, item, kSplitTag))
        return false;
    if (!tuzStrViewValid(iter->Separator)) {
        tuzRaiseState();
        return false;
    }
    if (iter->Done)
        return false;
    xstrview text = iter->Text;
    if (iter->Separator.Size == 0) {
        *item = text;
        iter->Done = true;
        return true;
    }
    size_t at = tuzStrFind(text, iter->Separator, iter->Position);
    if (at == TUZ_NPOS) {
        *item = piece(text, iter->Position, text.Size);
        iter->Position = text.Size;
        iter->Done = true;
        return true;
    }
    *item = piece(text, iter->Position, at);
    iter->Position = at + iter->Separator.Size;
    return true;
}

bool tuzStrLinesInit(xstrlines *iter, xstrview text) { return initScan(iter, text, kLinesTag); }

bool tuzStrLinesNext(xstrlines *iter, xstrview *line)
{
    if (!iterReady(iter, line, kLinesTag) || iter->Done)
        return false;
    xstrview text = iter->Text;
    size_t i = iter->Position;
    while (i < text.Size && text.Data[i] != '\r' && text.Data[i] != '\n')
        i++;
    *line = piece(text, iter->Position, i);
    if (i == text.Size) {
        iter->Position = i;
        iter->Done = true;
        return true;
    }
    i += (text.Data[i] == '\r' && i + 1 < text.Size && text.Data[i + 1] == '\n') ? 2 : 1;
    iter->Position = i;
    iter->Done = i == text.Size;
    return true;
}

bool tuzStrFieldsInit(xstrfields *iter, xstrview text) { return initScan(iter, text, kFieldsTag); }

bool tuzStrFieldsNext(xstrfields *iter, xstrview *field)
{
    if (!iterReady(iter, field, kFieldsTag) || iter->Done)
        return false;
    xstrview text = iter->Text;
    size_t i = iter->Position;
    while (i < text.Size && isSpaceByte(uint8_t(text.Data[i])))
        i++;
    if (i == text.Size) {
        iter->Position = i;
        iter->Done = true;
        return false;
    }
    size_t start = i;
    while (i < text.Size && !isSpaceByte(uint8_t(text.Data[i])))
        i++;
    *field = piece(text, start, i);
    iter->Position = i;
    iter->Done = i == text.Size;
    return true;
}

xstrlist *tuzStrSplit(xstrview text, xstrview separator)
{
    xstrsplit it;
    if (!tuzStrSplitInit(&it, text, separator))
        return nullptr;
    return collect(it, tuzStrSplitNext);
}

xstrlist *tuzStrSplitLines(xstrview text)
{
    xstrlines it;
    if (!tuzStrLinesInit(&it, text))
        return nullptr;
    return collect(it, tuzStrLinesNext);
}

xstrlist *tuzStrFields(xstrview text)
{
    xstrfields it;
    if (!tuzStrFieldsInit(&it, text))
        return nullptr;
    return collect(it, tuzStrFieldsNext);
}

xstrlist *tuzStrListAlloc(size_t count, size_t dataSize)
{
    if (count == SIZE_MAX || count + 1 > (SIZE_MAX - sizeof(xstrlist)) / sizeof(xstrview)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    size_t block = sizeof(xstrlist) + (count + 1) * sizeof(xstrview);
    if (!tuzSizeAddChecked(&block, dataSize))
        return nullptr;
    auto *list = static_cast<xstrlist *>(tuzCallocAt(1, block, TUZ_HERE));
    if (!list)
        return nullptr;
    list->Count = count;
    list->Items = reinterpret_cast<xstrview *>(list + 1);
    list->DataSize = dataSize;
    return list;
}

bool tuzStrListWrite(xstrlist *list, size_t index, xstrview item, size_t *offset)
{
    if (!list || !offset || !tuzStrViewCheck(item)) {
        if (!list || !offset)
            tuzRaiseArgument();
        return false;
    }
    if (list->Count >= (SIZE_MAX - sizeof(xstrlist)) / sizeof(xstrview) ||
        list->Items != reinterpret_cast<xstrview *>(list + 1)) {
        tuzRaiseState();
        return false;
    }
    if (index >= list->Count || *offset > list->DataSize || list->DataSize - *offset <= item.Size) {
        tuzRaiseRange();
        return false;
    }
    char *data = reinterpret_cast<char *>(list->Items + list->Count + 1) + *offset;
    if (item.Size)
        std::memcpy(data, item.Data, item.Size);
    data[item.Size] = 0;
    list->Items[index] = {data, item.Size};
    *offset += item.Size + 1;
    return true;
}

void tuzStrListFree(xstrlist *list) { tuzFreeAt(list, TUZ_HERE); }

}  // extern "C"
