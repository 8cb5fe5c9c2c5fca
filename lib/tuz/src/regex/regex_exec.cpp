/* The execution context's life and the search strategy. Capture-free
 * searches are two DFA passes: forward to where the leftmost-first match
 * ends, backward over the reverse program to where it begins. Searches with
 * captures then run the Pike machine over that span only, anchored at its
 * begin, so the slow machine never scans text that holds no match. */
#include "regex/regex_exec.h"

#include <tuz/charset.h>

#include <cassert>

namespace tuz::regex {
namespace {

const uint8_t *bytes(const char *text) { return reinterpret_cast<const uint8_t *>(text ? text : ""); }

/* Previous-character flags some ASSERT in [from, to) reads. */
uint32_t flagMask(const Program &p, size_t from, size_t to)
{
    uint32_t bits = 0;
    for (size_t pc = from; pc < to; pc++)
        if (instOp(p.Code[pc]) == OP_ASSERT)
            bits |= instParam(p.Code[pc]);
    // Only \B can hold between two bytes, so only it needs to know whether
    // they may be one character.
    return (bits & kAssertTextBegin ? kPrevNone : 0) | (bits & kAssertLineBegin ? kPrevLine : 0) |
           (bits & (kAssertWord | kAssertNotWord) ? kPrevWord : 0) | (bits & kAssertNotWord ? kPrevSplit : 0);
}

/* Whether offset i lies strictly inside a well-formed UTF-8 sequence. */
bool splitsCharacter(const uint8_t *t, size_t length, size_t i)
{
    if (i == 0 || i >= length || (t[i] & 0xC0) != 0x80)
        return false;
    for (size_t back = 1; back <= 3 && back <= i; back++) {
        if ((t[i - back] & 0xC0) == 0x80)
            continue;
        uint32_t scalar;
        size_t size = 0;
        return tuzUtf8DecodeOne(t + i - back, length - (i - back), &scalar, &size) == XUTF_OK && size > back;
    }
    return false;
}

}  // namespace

bool programMatchesEmpty(const Program &p, const Allocator &a, bool *out)
{
    Buf<uint32_t> stack;
    Buf<uint8_t> seen;
    bool ok = seen.reserve(a, p.Code.Size) && stack.push(a, p.Entries[ENTRY_ANCHORED_FORWARD]);
    if (ok)
        memset(seen.Data, 0, p.Code.Size);
    *out = false;
    while (ok && stack.Size && !*out) {
        uint32_t pc = stack.Data[--stack.Size];
        if (!pc || seen.Data[pc])
            continue;
        seen.Data[pc] = 1;
        uint64_t w = p.Code[pc];
        switch (instOp(w)) {
        case OP_SPLIT: ok = stack.push(a, instParam(w)) && stack.push(a, instNext(w)); break;
        case OP_MATCH: *out = instNext(w) == 0; ok = *out || stack.push(a, instNext(w)); break;
        case OP_ASSERT: ok = stack.push(a, instNext(w)); break;
        case OP_RANGE: break;
        }
    }
    stack.release(a);
    seen.release(a);
    return ok;
}

bool reserveSets(Context &x)
{
    if (x.SetCapacity)
        return true;
    size_t n = x.Code->Code.Size, bytes = n * 3 * sizeof(uint32_t);
    uint32_t *blocks[2] = {};
    for (uint32_t *&block : blocks) {
        block = static_cast<uint32_t *>(x.Alloc.resize(nullptr, 0, bytes));
        if (!block) {
            x.Alloc.release(blocks[0], bytes);
            return false;
        }
        // Zeroed so no cell is ever read uninitialised.
        memset(block, 0, bytes);
    }
    for (int i = 0; i < 2; i++)
        x.Sets[i] = SparseSet{blocks[i], blocks[i] + n, blocks[i] + 2 * n, 0};
    x.SetCapacity = uint32_t(n);
    return true;
}

uint32_t nextStamp(Context &x)
{
    if (++x.StampNow == 0) {
        memset(x.Stamp, 0, (size_t(x.Code->PatternCount) + 1) * sizeof(uint32_t));
        x.StampNow = 1;
    }
    return x.StampNow;
}

int contextCreate(const Program *program, const Allocator &alloc, Context **out)
{
    auto *x = static_cast<Context *>(alloc.resize(nullptr, 0, sizeof(Context)));
    if (!x)
        return kExecMemory;
    *x = Context{};
    x->Alloc = alloc;
    x->Code = program;
    // The reverse code follows the forward code; a set program has none.
    bool set = program->Entries[ENTRY_ANCHORED_REVERSE] == 0;
    size_t reverse = set ? program->Code.Size : program->Entries[ENTRY_ANCHORED_REVERSE];
    x->Slots = set ? kSetDfaSlots : kDfaSlots;
    x->FlagMask[0] = flagMask(*program, 1, reverse);
    x->FlagMask[1] = flagMask(*program, reverse, program->Code.Size);
    if (!programMatchesEmpty(*program, alloc, &x->MatchesEmpty)) {
        alloc.release(x, sizeof(Context));
        return kExecMemory;
    }
    // Per pattern number (0 is a set's prefix): best row, stamp, best end;
    // then the bitmap of patterns seen.
    size_t patterns = size_t(program->PatternCount) + 1, words = (program->PatternCount + 63) / 64;
    size_t size = patterns * (2 * sizeof(uint32_t) + sizeof(size_t)) + words * sizeof(uint64_t);
    void *block = alloc.resize(nullptr, 0, size);
    if (!block || !x->Matched.reserve(alloc, patterns)) {
        alloc.release(block, size);
        alloc.release(x, sizeof(Context));
        return kExecMemory;
    }
    memset(block, 0, size);
    x->BestEnd = static_cast<size_t *>(block);
    x->Seen = reinterpret_cast<uint64_t *>(x->BestEnd + patterns);
    x->BestRow = reinterpret_cast<uint32_t *>(x->Seen + words);
    x->Stamp = x->BestRow + patterns;
    *out = x;
    return 0;
}

void contextDestroy(Context *x)
{
    if (!x)
        return;
    const Allocator a = x->Alloc;
    dfaFree(*x);
    if (x->SetCapacity)
        for (SparseSet &set : x->Sets)
            a.release(set.Sparse, size_t(x->SetCapacity) * 3 * sizeof(uint32_t));
    x->Threads.release(a);
    x->Pcs.release(a);
    x->Cells.release(a);
    x->Matched.release(a);
    size_t patterns = size_t(x->Code->PatternCount) + 1, words = (x->Code->PatternCount + 63) / 64;
    a.release(x->BestEnd, patterns * (2 * sizeof(uint32_t) + sizeof(size_t)) + words * sizeof(uint64_t));
    a.release(x, sizeof(Context));
}

int search(Context *x, const char *text, size_t length, size_t start, bool anchored, size_t spanCount,
           xregexspan *spans, uint32_t *matched)
{
    if (start > length)
        return 0;
    const uint8_t *t = bytes(text);
    // An empty match is wanted only between characters, so its begin matters
    // even for a verdict.
    uint32_t mode = spanCount || (x->MatchesEmpty && !anchored) ? kPriorityMode : kPriorityMode | kStopFirst;
    Entry entry = anchored ? ENTRY_ANCHORED_FORWARD : ENTRY_UNANCHORED_FORWARD;
    size_t begin, end;
    for (size_t from = start;; from = begin + 1) {
        int rc = dfaForward(*x, t, length, from, entry, mode, &end);
        if (rc <= 0 || mode & kStopFirst)
            return rc;
        // The leftmost start from which the text up to end matches is where
        // the leftmost-first match begins; an empty match at from begins there.
        begin = from;
        if (!anchored && end > from) {
            rc = dfaBackward(*x, t, length, end, from, ENTRY_ANCHORED_REVERSE, &begin);
            if (rc <= 0)
                return rc < 0 ? rc : kExecFailed;
        }
        // An empty match inside a character (\B between its bytes) would split
        // it; only a start the caller chose may lie there.
        if (begin < end || begin == start || !splitsCharacter(t, length, begin))
            break;
    }
    if (spanCount == 0)
        return 1;
    if (spanCount == 1) {
        spans[0] = xregexspan{begin, end};
        matched[0] = 1;
        return 1;
    }
    int rc = nfaRun(*x, t, length, begin, end, ENTRY_ANCHORED_FORWARD, false, spanCount, spans, matched);
    if (rc == 0 || (rc > 0 && (spans[0].Begin != begin || spans[0].End != end)))
        return kExecFailed;
    return rc;
}

int fullMatch(Context *x, const char *text, size_t length, size_t spanCount, xregexspan *spans, uint32_t *matched)
{
    const uint8_t *t = bytes(text);
    size_t end = 0;
    // Without priority every path counts, so a match at the end is seen.
    int rc = dfaForward(*x, t, length, 0, ENTRY_ANCHORED_FORWARD, 0, &end);
    if (rc < 0)
        return rc;
    if (rc == 0 || end != length)
        return 0;
    if (spanCount == 0)
        return 1;
    if (spanCount == 1) {
        spans[0] = xregexspan{0, length};
        matched[0] = 1;
        return 1;
    }
    rc = nfaRun(*x, t, length, 0, length, ENTRY_ANCHORED_FORWARD, true, spanCount, spans, matched);
    return rc == 0 ? kExecFailed : rc;
}

int setMatch(Context *x, const char *text, size_t length, size_t start, size_t capacity, uint32_t *indices,
             size_t *count)
{
    *count = 0;
    if (start > length)
        return 0;
    const uint8_t *t = bytes(text);
    size_t end;
    if (capacity == 0)
        return dfaForward(*x, t, length, start, ENTRY_UNANCHORED_FORWARD, kPriorityMode | kStopFirst, &end);
    uint32_t patterns = x->Code->PatternCount;
    memset(x->Seen, 0, (patterns + 63) / 64 * sizeof(uint64_t));
    x->SeenCount = 0;
    int rc = dfaForward(*x, t, length, start, ENTRY_UNANCHORED_FORWARD, kPriorityMode | kCollectAll, &end);
    if (rc < 0)
        return rc;
    size_t n = 0;
    for (uint32_t i = 0; i < patterns && n < capacity; i++)
        if (x->Seen[i >> 6] & (uint64_t(1) << (i & 63)))
            indices[n++] = i;
    *count = n;
    return n ? 1 : 0;
}

}  // namespace tuz::regex
