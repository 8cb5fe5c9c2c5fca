/* The execution context the engine's two machines share: the sparse pc sets,
 * the work stacks, the NFA's reference-counted save-slot rows and per-pattern
 * records, and the lazy DFA's state cache. regex_exec.cpp owns its life and
 * picks the strategy; regex_dfa.cpp and regex_nfa.cpp run the machines. */
#ifndef TUZ_REGEX_EXEC_H
#define TUZ_REGEX_EXEC_H

#include "regex/regex_internal.h"

namespace tuz::regex {

/* pcs with O(1) membership, insertion and clearing; the dense lists keep
 * insertion order, which is priority order, and one save-slot row per pc. */
struct SparseSet {
    uint32_t *Sparse;
    uint32_t *Dense;
    uint32_t *Rows;
    uint32_t Size;

    bool contains(uint32_t pc) const
    {
        uint32_t i = Sparse[pc];
        return i < Size && Dense[i] == pc;
    }
    void insert(uint32_t pc, uint32_t row)
    {
        Sparse[pc] = Size;
        Dense[Size] = pc;
        Rows[Size++] = row;
    }
};

struct Thread {
    uint32_t Pc;
    uint32_t Row;
};

struct DState;

/* State slots of a regex's DFA cache, and of a set's: a set's unanchored
 * DFA tracks partial matches of many patterns at once and needs thousands of
 * states where a regex needs tens; the block budget bounds both. */
inline constexpr uint32_t kDfaSlots = 256;
inline constexpr uint32_t kSetDfaSlots = 2048;
inline constexpr uint32_t kStartContexts = 32;

/* State flags: the previous character in reading order, the mode, and
 * bookkeeping that is not part of a state's key. kPrevSplit: the previous
 * byte and a continuation byte after it (in reading order) may be one
 * character. */
inline constexpr uint32_t kPrevNone = 0x1;
inline constexpr uint32_t kPrevLine = 0x2;
inline constexpr uint32_t kPrevWord = 0x4;
inline constexpr uint32_t kPriority = 0x8;
inline constexpr uint32_t kPrevSplit = 0x10;
inline constexpr uint32_t kDirty = 0x100;
inline constexpr uint32_t kKeyFlags = 0x1F;

inline constexpr uint32_t kEndMarker = 256;

inline bool wordByte(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

inline bool continuationByte(uint32_t c) { return c >= 0x80 && c <= 0xBF; }

/* A byte a continuation byte may follow within one character. */
inline bool leadingByte(uint32_t c) { return continuationByte(c) || (c >= 0xC2 && c <= 0xF4); }

/* Assertion bits that hold between a previous character described by flags
 * and the next character c (a byte or kEndMarker), both in reading order.
 * Between two bytes of one character neither \b nor \B holds: positions
 * are character boundaries. */
inline uint32_t assertionContext(uint32_t flags, uint32_t c, bool reverse)
{
    uint32_t ctx = 0;
    if (flags & kPrevLine)
        ctx |= kAssertLineBegin;
    if (flags & kPrevNone)
        ctx |= kAssertTextBegin;
    if (c == '\n' || c == kEndMarker)
        ctx |= kAssertLineEnd;
    if (c == kEndMarker)
        ctx |= kAssertTextEnd;
    if ((flags & kPrevSplit) && c != kEndMarker && (reverse ? leadingByte(c) : continuationByte(c)))
        return ctx;
    ctx |= bool(flags & kPrevWord) != (c != kEndMarker && wordByte(c)) ? kAssertWord : kAssertNotWord;
    return ctx;
}

/* Flags describing c (a byte, kEndMarker, or kEndMarker for "none" at the
 * start) as the previous character in reading order. */
inline uint32_t previousFlags(uint32_t c, bool reverse)
{
    if (c == kEndMarker)
        return kPrevNone | kPrevLine;
    return (c == '\n' ? kPrevLine : 0) | (wordByte(c) ? kPrevWord : 0) |
           ((reverse ? continuationByte(c) : leadingByte(c)) ? kPrevSplit : 0);
}

struct Context {
    SparseSet Sets[2];
    uint32_t SetCapacity;  // 0 until the sets are first needed
    Allocator Alloc;
    const Program *Code;
    Buf<Thread> Threads;  // NFA work stack
    Buf<uint32_t> Pcs;    // DFA work stack

    // NFA save slots: rows of RowCells cells, 2n positions (-1 unset) and a
    // reference count, which links free rows instead.
    Buf<int64_t> Cells;
    uint32_t RowCells;
    uint32_t Rows;
    uint32_t FreeRow;  // 0: none (row 0 is never freed)

    // Per set index (pattern number; 0 is a set's shared prefix).
    uint32_t *BestRow;
    size_t *BestEnd;
    uint32_t *Stamp;  // == StampNow: matched in this step or walk
    uint32_t StampNow;

    // Lazy DFA.
    DState **Table;  // Slots, allocated on first use
    uint32_t Slots;  // a power of two
    uint32_t Live;
    size_t BlockBytes;  // allocated bytes of the state blocks
    uint32_t Generation;  // bumped by every flush
    uint32_t Waits;       // entries into waiting states not yet decided
    DState *Starts[4][kStartContexts];
    Buf<uint32_t> Matched;  // matched patterns of the state being built
    uint64_t *Seen;         // set mode: patterns seen to match
    uint32_t SeenCount;
    // Previous-character flags some assertion of the forward and of the
    // reverse code reads; Mask is the one of the running direction.
    uint32_t FlagMask[2];
    uint32_t Mask;
    bool Reverse;  // the running direction reads the text backward
    bool MatchesEmpty;  // the pattern can match the empty string
};

/* Sizes both sparse sets to the program on first use: false without memory. */
bool reserveSets(Context &x);
/* Starts a new walk or step: a fresh stamp value. */
uint32_t nextStamp(Context &x);

enum DfaMode : uint32_t {
    kStopFirst = 0x1,   // return at the first state with a match
    kCollectAll = 0x2,  // add every matched pattern to Seen
    kPriorityMode = 0x4,
};

/* Forward from start over the rest of the text; backward from start down to
 * bound. 1 with *boundary the last match boundary, 0, or kExecMemory. */
int dfaForward(Context &x, const uint8_t *text, size_t length, size_t start, Entry entry, uint32_t mode,
               size_t *boundary);
int dfaBackward(Context &x, const uint8_t *text, size_t length, size_t start, size_t bound, Entry entry,
                size_t *boundary);
void dfaFree(Context &x);

/* Pike machine from entry at start, stopping after position stop (or when no
 * thread is left); matches count everywhere, or only at the end of the text
 * when endOnly. 1, 0, kExecMemory or kExecFailed. */
int nfaRun(Context &x, const uint8_t *text, size_t length, size_t start, size_t stop, Entry entry, bool endOnly,
           size_t spanCount, xregexspan *spans, uint32_t *matched);

}  // namespace tuz::regex

#endif
