/* The bounded line reader: lines ending in LF or CR LF (or the last one
 * without either) handed out as views into one buffer. The line handed out
 * last is dropped by moving the start forward; bytes move to the front only
 * when a read needs the room, and a line is searched for its LF only once. */
#include <tuz/memory.h>

#include <cstring>

#include "io/io_internal.h"

struct xlinereader {
    xreader *Reader;
    bool Owned;
    bool AtEof;
    bool Failed;
    uint8_t *Data;
    size_t Capacity;
    size_t Start;   // buffered bytes are [Start, End)
    size_t End;
    size_t Scanned; // bytes after Start known to hold no LF
    size_t Handed;  // the line handed out last, terminator included
    size_t MaxLine;
};

namespace {

using namespace tuz::io;

constexpr size_t kReadChunk = 4096;

xlinereader *lineReaderNew(xreader *reader, size_t maxLine, bool owned)
{
    if (!reader || maxLine == 0 || maxLine > SIZE_MAX - 2) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *lines = static_cast<xlinereader *>(tuzCallocAt(1, sizeof(xlinereader), TUZ_HERE));
    if (!lines)
        return nullptr;
    lines->Reader = reader;
    lines->Owned = owned;
    lines->MaxLine = maxLine;
    return lines;
}

xlinenext limitFailure(xlinereader *lines)
{
    lines->Failed = true;
    raiseIo(XERR_RANGE, XIO_ERROR_LIMIT, "read-line", "line content exceeds the configured byte limit");
    return XLINE_NEXT_ERROR;
}

xlinenext hand(xlinereader *lines, xlineview *line, size_t content, size_t consumed, xlineend end)
{
    if (content > lines->MaxLine)
        return limitFailure(lines);
    line->Text = {reinterpret_cast<const char *>(lines->Data + lines->Start), content};
    line->End = end;
    lines->Handed = consumed;
    lines->Scanned = 0;
    return XLINE_NEXT_LINE;
}

// Room for want more bytes after End: the buffered bytes move to the front
// first, and the block grows only when that is not enough.
bool makeRoom(xlinereader *lines, size_t want)
{
    if (lines->Capacity - lines->End >= want)
        return true;
    size_t buffered = lines->End - lines->Start;
    if (lines->Start) {
        memmove(lines->Data, lines->Data + lines->Start, buffered);
        lines->Start = 0;
        lines->End = buffered;
        if (lines->Capacity - buffered >= want)
            return true;
    }
    // Grows by half, never beyond the longest line plus CR LF (which needed never exceeds).
    size_t needed = buffered + want, ceiling = lines->MaxLine + 2, capacity;
    if (__builtin_add_overflow(lines->Capacity, lines->Capacity / 2 + 8, &capacity) || capacity > ceiling)
        capacity = ceiling;
    if (capacity < needed)
        capacity = needed;
    auto *data = static_cast<uint8_t *>(tuzReallocAt(lines->Data, capacity, TUZ_HERE));
    if (!data)
        return false;
    lines->Data = data;
    lines->Capacity = capacity;
    return true;
}

}  // namespace

extern "C" {

xlinereader *tuzLineReaderCreate(xreader *reader, size_t maxLine) { return lineReaderNew(reader, maxLine, false); }

xlinereader *tuzLineReaderTake(xreader **reader, size_t maxLine)
{
    if (!reader || (*reader && tuzMemRangesOverlap(reader, sizeof *reader, *reader, (*reader)->Bytes))) {
        tuzRaiseArgument();
        return nullptr;
    }
    xlinereader *lines = lineReaderNew(*reader, maxLine, true);
    if (lines)
        *reader = nullptr;
    return lines;
}

xlinenext tuzLineReaderNext(xlinereader *lines, xlineview *line)
{
    if (!lines || !line || tuzMemRangesOverlap(line, sizeof *line, lines, sizeof *lines) ||
        tuzMemRangesOverlap(line, sizeof *line, lines->Data, lines->Capacity)) {
        tuzRaiseArgument();
        return XLINE_NEXT_ERROR;
    }
    *line = {{nullptr, 0}, XLINE_END_NONE};
    if (lines->Failed) {
        tuzRaiseState();
        return XLINE_NEXT_ERROR;
    }
    lines->Start += lines->Handed;
    lines->Handed = 0;
    if (lines->Start == lines->End)
        lines->Start = lines->End = 0;
    for (;;) {
        size_t buffered = lines->End - lines->Start;
        const uint8_t *at = lines->Data + lines->Start;
        const void *lf = buffered > lines->Scanned ? memchr(at + lines->Scanned, '\n', buffered - lines->Scanned) : nullptr;
        if (lf) {
            size_t length = size_t(static_cast<const uint8_t *>(lf) - at);
            if (length && at[length - 1] == '\r')
                return hand(lines, line, length - 1, length + 1, XLINE_END_CRLF);
            return hand(lines, line, length, length + 1, XLINE_END_LF);
        }
        lines->Scanned = buffered;
        if (lines->AtEof)
            return buffered ? hand(lines, line, buffered, buffered, XLINE_END_NONE) : XLINE_NEXT_END;
        // A CR right after MaxLine bytes may still turn out to end the line.
        if (buffered > lines->MaxLine && !(buffered == lines->MaxLine + 1 && at[buffered - 1] == '\r'))
            return limitFailure(lines);
        size_t want = lines->MaxLine - buffered + 2;
        if (want > kReadChunk)
            want = kReadChunk;
        size_t n;
        if (!makeRoom(lines, want) || !tuzReaderRead(lines->Reader, lines->Data + lines->End, want, &n)) {
            lines->Failed = true;
            return XLINE_NEXT_ERROR;
        }
        if (n == 0)
            lines->AtEof = true;
        lines->End += n;
    }
}

bool tuzLineReaderDestroy(xlinereader *lines)
{
    if (!lines) {
        tuzRaiseArgument();
        return false;
    }
    bool ok = !lines->Owned || tuzReaderDestroy(lines->Reader);
    tuzFree(lines->Data);
    tuzFree(lines);
    return ok;
}

}  // extern "C"
