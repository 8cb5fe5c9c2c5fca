/* Header lists and field blocks: strict parsing of "name: value" lines (CR LF
 * endings, one optional empty line at the very end) into a list, all or
 * nothing, and writing a list back as a block through the field writer of
 * tuz/http.h. */
#include "http/headers_internal.h"

namespace tuz::rimo::headers {

// Walks the block one line at a time with pos at the start of the current line. An empty block
// succeeds and adds nothing, and the last line may lack its CR LF: "A: 1" alone parses as one
// field. The CR LF tests come from here, while the syntax of a line is left to tuzHttpFieldParse.
bool parseBlock(rimoheaders *h, xstrview block, size_t &errorOffset)
{
    const char *s = block.Data;
    size_t n = block.Size, pos = 0;
    while (pos < n) {
        size_t end = pos;
        while (end < n && s[end] != '\r' && s[end] != '\n')
            ++end;
        // Without a line end the rest of the block is the line and next = n finishes the loop.
        size_t next = n;
        if (end < n) {
            // The end + 1 == n test has to come before s[end + 1] is read, or a CR as the last
            // byte would lead to a read past the block.
            if (s[end] != '\r' || end + 1 == n || s[end + 1] != '\n') {
                errorOffset = end; // a bare LF or a CR without its LF
                return valueError("headers-parse");
            }
            next = end + 2;
        }
        // An empty line is accepted only when nothing follows it. For "A: 1\r\n\r\nB" the empty
        // line starts at 6, next is 8 and the block has 9 bytes, so the parse fails with offset 8,
        // the first byte after the empty line.
        if (end == pos) {
            if (next == n)
                break;
            errorOffset = next; // the empty line ends the block
            return valueError("headers-parse");
        }
        rimofield f;
        if (!tuzHttpFieldParse(xstrview{s + pos, end - pos}, &f)) {
            errorOffset = pos;
            return valueError("headers-parse");
        }
        // Limits are checked against the list as it stands, fields of earlier lines included. No
        // error is raised here, so the one left by pairOk or append reaches the caller.
        if (!pairOk(h, f.Name, f.Value) || !append(h, f.Name, f.Value)) {
            errorOffset = pos;
            return false;
        }
        pos = next;
    }
    return true;
}

namespace {

/* An optional error-offset slot apart from the list and the block; cleared. */
bool offsetSlotOk(size_t *slot, const rimoheaders *h, xstrview block, cstr operation)
{
    // A null slot means the caller does not want the offset.
    if (!slot)
        return true;
    // The slot is written before the block is parsed, so an overlap would alter the list or the
    // input. memcpy is used so that the slot need not be aligned.
    if (!extentValid(slot, sizeof *slot) || (h && touchesList(h, slot, sizeof *slot)) ||
        overlaps(slot, sizeof *slot, block.Data, block.Size))
        return argumentError(operation);
    size_t zero = 0;
    memcpy(slot, &zero, sizeof zero);
    return true;
}

void reportOffset(size_t *slot, size_t offset)
{
    if (slot)
        memcpy(slot, &offset, sizeof offset);
}

// Measures with a null output of capacity 0; a failure of that call is reported as a size
// overflow.
bool blockSize(const rimoheaders *h, size_t &need)
{
    if (tuzHttpFieldBlockWrite(h->fields, h->count, nullptr, 0, &need))
        return true;
    return sizeOverflow("headers-write");
}

}  // namespace
}  // namespace tuz::rimo::headers

using namespace tuz::rimo;
using namespace tuz::rimo::headers;

extern "C" {

// Adds every field of the block or none: parsing goes into a clone, which is swapped in only after
// the whole block was accepted.
bool tuzHttpHeadersAddBlock(rimoheaders *pHeaders, xstrview Block, size_t *pErrorOffset)
{
    if (!listOk(pHeaders))
        return false;
    if (!viewValid(Block))
        return argumentError("headers-add-block");
    if (!offsetSlotOk(pErrorOffset, pHeaders, Block, "headers-add-block"))
        return false;
    rimoheaders *work = tuzHttpHeadersClone(pHeaders);
    if (!work)
        return false;
    size_t offset = 0;
    bool ok = parseBlock(work, Block, offset);
    if (ok)
        tuzHttpHeadersSwap(pHeaders, work); // the clone now holds the old state
    else
        reportOffset(pErrorOffset, offset);
    // Frees the old contents after a swap, or the half-filled clone after a failure. After a
    // success, fields borrowed from the list earlier are therefore dangling.
    tuzHttpHeadersDestroy(work);
    return ok;
}

rimoheaders *tuzHttpHeadersParse(xstrview Block, const rimoheadersconfig *pConfig, size_t *pErrorOffset)
{
    if (!viewValid(Block)) {
        argumentError("headers-parse");
        return nullptr;
    }
    if (!offsetSlotOk(pErrorOffset, nullptr, Block, "headers-parse"))
        return nullptr;
    rimoheaders *h = tuzHttpHeadersCreate(pConfig);
    if (!h)
        return nullptr;
    size_t offset = 0;
    if (!parseBlock(h, Block, offset)) {
        reportOffset(pErrorOffset, offset);
        tuzHttpHeadersDestroy(h);
        return nullptr;
    }
    return h;
}

// Null output with capacity 0 only asks for the size.
bool tuzHttpHeadersWrite(const rimoheaders *pHeaders, void *pOutput, size_t iCapacity, size_t *pSize)
{
    if (!listOk(pHeaders))
        return false;
    if (!pSize || !extentValid(pSize, sizeof *pSize) || touchesList(pHeaders, pSize, sizeof *pSize) ||
        (!pOutput && iCapacity) || !extentValid(pOutput, iCapacity))
        return argumentError("headers-write");
    size_t need = 0;
    if (!blockSize(pHeaders, need))
        return false;
    // Only the need bytes that would be written are tested for overlap, and before pSize is
    // stored, so this rejection leaves the caller's size untouched.
    if (pOutput && iCapacity >= need &&
        (touchesList(pHeaders, pOutput, need) || overlaps(pOutput, need, pSize, sizeof *pSize)))
        return argumentError("headers-write");
    // Stored before the capacity test, so a short buffer still learns its size: need 20 with
    // capacity 10 stores 20 and fails as out of range.
    memcpy(pSize, &need, sizeof need);
    if (!pOutput && !iCapacity)
        return true;
    if (iCapacity < need)
        return outOfRange("headers-write");
    size_t written = 0;
    return tuzHttpFieldBlockWrite(pHeaders->fields, pHeaders->count, pOutput, iCapacity, &written);
}

str tuzHttpHeadersBuild(const rimoheaders *pHeaders, size_t *pSize)
{
    if (!listOk(pHeaders))
        return nullptr;
    if (pSize && (!extentValid(pSize, sizeof *pSize) || touchesList(pHeaders, pSize, sizeof *pSize))) {
        argumentError("headers-build");
        return nullptr;
    }
    size_t need = 0;
    if (!blockSize(pHeaders, need))
        return nullptr;
    // need + 1 would wrap to 0 here.
    if (need == SIZE_MAX) {
        sizeOverflow("headers-build");
        return nullptr;
    }
    auto *text = static_cast<char *>(tuzMalloc(need + 1));
    if (!text)
        return nullptr;
    size_t written = 0;
    // The writer gets need bytes, not need + 1, which keeps the last byte for the NUL. The caller
    // owns the returned text, and pSize leaves the NUL out.
    if (!tuzHttpFieldBlockWrite(pHeaders->fields, pHeaders->count, text, need, &written)) {
        tuzFree(text);
        return nullptr;
    }
    text[need] = 0;
    if (pSize)
        memcpy(pSize, &need, sizeof need);
    return text;
}

}  // extern "C"
