/* Splitting without allocation: the separator, line and field iterators over
 * a view, and the one-shot splitters that collect an iterator's pieces into
 * one-block string lists. */
#include <cstring>

#include <tuz/memory.h>

#include "core/error_internal.h"
#include "text/string_internal.h"

using namespace tuz;

namespace {

constexpr uint32_t kSplitTag = 0x53504C54;   // SPLT
constexpr uint32_t kLinesTag = 0x4C494E45;   // LINE
constexpr uint32_t kFieldsTag = 0x4649454C;  // FIEL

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
    while (i < text.Size && tuz::core::isAsciiSpace(uint8_t(text.Data[i])))
        i++;
    if (i == text.Size) {
        iter->Position = i;
        iter->Done = true;
        return false;
    }
    size_t start = i;
    while (i < text.Size && !tuz::core::isAsciiSpace(uint8_t(text.Data[i])))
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
