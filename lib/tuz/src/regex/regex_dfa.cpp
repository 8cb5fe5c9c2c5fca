/* The lazy DFA: states are sets of pcs in priority order, built one
 * transition at a time as bytes are seen and kept in a cache of 256 states
 * (2048 for a set) that is flushed as a whole when full. It answers whether and where matches
 * end (forward) or begin (backward over the reverse program) and which
 * patterns of a set match, without captures. */
#include "regex/regex_exec.h"

#include <tuz/hash.h>

#include <immintrin.h>

#include <cassert>

namespace tuz::regex {

/* One state block. Transitions are tagged: kUnbuilt, or the target's address
 * with bit 0 set when the scan loop must look at the target (it has matches,
 * is dead, skips ahead with a byte search or has that still to decide). */
struct DState {
    uintptr_t Next[kEndMarker + 1];
    uint32_t Bytes;  // allocated size of the block
    uint32_t Flags;
    uint32_t PcCount;
    uint32_t MatchCount;
    // An accelerated state's escape bytes (those it does not loop on), and
    // the bytes after an escape that do not lead straight back to it.
    uint8_t FirstCount;
    uint8_t SecondCount;  // 0: no second-byte filter
    uint8_t First[3];
    uint8_t Second[8];

    uint32_t *items() { return reinterpret_cast<uint32_t *>(this + 1); }  // pcs, then matches
};

namespace {

constexpr uintptr_t kUnbuilt = 1;
constexpr uintptr_t kTag = 1;

// Flags outside the key. Only a state holding nothing but the unanchored
// entry (where the scan waits for a match to begin) may skip ahead.
constexpr uint32_t kAccelKnown = 0x20;
constexpr uint32_t kAccelOn = 0x40;
constexpr uint32_t kAccelCandidate = 0x80;

// Deciding costs 256 transitions and more: a state decides with this much
// text ahead, or once waiting states were entered this often (short texts).
constexpr size_t kAccelMinText = 64;
constexpr uint32_t kAccelMinWaits = 64;

// State blocks beyond this many bytes flush the cache and are released.
constexpr size_t kDfaBudget = size_t(8) << 20;

DState *untag(uintptr_t t) { return reinterpret_cast<DState *>(t & ~kTag); }

bool undecided(const DState *s) { return (s->Flags & (kAccelCandidate | kAccelKnown)) == kAccelCandidate; }

bool special(const DState *s) { return s->MatchCount || !s->PcCount || (s->Flags & kAccelOn) || undecided(s); }

uintptr_t tagged(DState *s) { return reinterpret_cast<uintptr_t>(s) | (special(s) ? kTag : 0); }

uint32_t keyHash(uint32_t flags, const uint32_t *pcs, uint32_t pcCount, const uint32_t *matches,
                 uint32_t matchCount)
{
    uint32_t h = tuzHash32Seed(pcs, pcCount * sizeof(uint32_t), flags * 0x9E3779B9u + pcCount);
    return matchCount ? tuzHash32Seed(matches, matchCount * sizeof(uint32_t), h) : h;
}

bool sameKey(DState *s, uint32_t flags, const uint32_t *pcs, uint32_t pcCount, const uint32_t *matches,
             uint32_t matchCount)
{
    if ((s->Flags & kKeyFlags) != flags || s->PcCount != pcCount || s->MatchCount != matchCount)
        return false;
    const uint32_t *items = s->items();
    return (!pcCount || memcmp(items, pcs, pcCount * sizeof(uint32_t)) == 0) &&
           (!matchCount || memcmp(items + pcCount, matches, matchCount * sizeof(uint32_t)) == 0);
}

/* Every state becomes dirty; blocks are reused as their slots are taken,
 * or released when they are over budget. */
void flush(Context &x, bool release)
{
    for (uint32_t i = 0; i < x.Slots; i++) {
        if (DState *s = x.Table[i]) {
            s->Flags |= kDirty;
            if (release) {
                x.Alloc.release(s, s->Bytes);
                x.Table[i] = nullptr;
            }
        }
    }
    if (release)
        x.BlockBytes = 0;
    x.Live = 0;
    memset(x.Starts, 0, sizeof x.Starts);
    x.Generation++;
}

/* The cached state with this key, or a new one; null without memory. */
DState *intern(Context &x, uint32_t flags, const uint32_t *pcs, uint32_t pcCount, const uint32_t *matches,
               uint32_t matchCount)
{
    if (!x.Table) {
        void *table = x.Alloc.resize(nullptr, 0, x.Slots * sizeof(DState *));
        if (!table)
            return nullptr;
        x.Table = static_cast<DState **>(table);
        memset(x.Table, 0, x.Slots * sizeof(DState *));
    }
    uint32_t home = keyHash(flags, pcs, pcCount, matches, matchCount) & (x.Slots - 1), slot = home;
    bool free = false;
    for (uint32_t probe = 0; probe < x.Slots; probe++, slot = (slot + 1) & (x.Slots - 1)) {
        DState *s = x.Table[slot];
        if (!s || (s->Flags & kDirty)) {
            free = true;
            break;
        }
        if (sameKey(s, flags, pcs, pcCount, matches, matchCount))
            return s;
    }
    if (!free) {
        assert(x.Live == x.Slots);
        flush(x, false);
        slot = home;
    }
    size_t need = sizeof(DState) + (size_t(pcCount) + matchCount) * sizeof(uint32_t), bytes = 2048;
    while (bytes < need)
        bytes *= 2;
    DState *s = x.Table[slot];
    if (!s || s->Bytes < bytes) {
        if (x.BlockBytes + bytes > kDfaBudget) {
            // Huge states (long repetitions): start over with fresh memory.
            flush(x, true);
            slot = home;
            s = nullptr;
        }
        if (s) {
            x.BlockBytes -= s->Bytes;
            x.Alloc.release(s, s->Bytes);
        }
        x.Table[slot] = nullptr;
        s = static_cast<DState *>(x.Alloc.resize(nullptr, 0, bytes));
        if (!s)
            return nullptr;
        x.Table[slot] = s;
        s->Bytes = uint32_t(bytes);
        x.BlockBytes += bytes;
    }
    for (uintptr_t &t : s->Next)
        t = kUnbuilt;
    bool waiting = pcCount == 1 && matchCount == 0 && pcs[0] == x.Code->Entries[ENTRY_UNANCHORED_FORWARD];
    s->Flags = flags | (waiting ? kAccelCandidate : 0);
    s->PcCount = pcCount;
    s->MatchCount = matchCount;
    s->FirstCount = s->SecondCount = 0;
    if (pcCount)
        memcpy(s->items(), pcs, pcCount * sizeof(uint32_t));
    if (matchCount)
        memcpy(s->items() + pcCount, matches, matchCount * sizeof(uint32_t));
    x.Live++;
    return s;
}

DState *startState(Context &x, Entry entry, uint32_t flags)
{
    DState *&cached = x.Starts[entry][flags];
    if (!cached) {
        uint32_t pc = x.Code->Entries[entry];
        cached = intern(x, flags, &pc, 1, nullptr, 0);
    }
    return cached;
}

/* Builds the transition of s on c (a byte or kEndMarker): expands s's pcs in
 * priority order under the assertion context, then keeps the RANGE targets
 * that take c and the patterns that matched (in priority mode, the first
 * match of a pattern cuts its lower-priority threads). */
DState *transition(Context &x, DState *s, uint32_t c)
{
    const Program &p = *x.Code;
    uint32_t ctx = assertionContext(s->Flags, c, x.Reverse);
    SparseSet &seen = x.Sets[0], &reached = x.Sets[1];
    seen.Size = reached.Size = 0;
    Buf<uint32_t> &stack = x.Pcs;
    stack.Size = 0;
    const uint32_t *pcs = s->items();
    for (uint32_t i = s->PcCount; i-- > 0;)
        if (!stack.push(x.Alloc, pcs[i]))
            return nullptr;
    while (stack.Size) {
        uint32_t pc = stack.Data[--stack.Size];
        // Follow preferred branches in place; secondaries wait on the stack.
        while (pc && !seen.contains(pc)) {
            seen.insert(pc, 0);
            uint64_t w = p.Code[pc];
            uint32_t next = instNext(w);
            switch (instOp(w)) {
            case OP_SPLIT:
                if (instParam(w) && !stack.push(x.Alloc, instParam(w)))
                    return nullptr;
                pc = next;
                break;
            case OP_MATCH:
                if (!next)
                    reached.insert(pc, 0);
                pc = next;
                break;
            case OP_ASSERT: pc = (instParam(w) & ~ctx) == 0 ? next : 0; break;
            case OP_RANGE:
                reached.insert(pc, 0);
                pc = 0;
                break;
            }
        }
    }

    bool priority = s->Flags & kPriority;
    uint32_t stamp = nextStamp(x);
    seen.Size = 0;  // now the new state's pcs, each once
    x.Matched.Size = 0;
    for (uint32_t i = 0; i < reached.Size; i++) {
        uint32_t pc = reached.Dense[i], pattern = p.SetIndex[pc];
        if (priority && x.Stamp[pattern] == stamp)
            continue;
        uint64_t w = p.Code[pc];
        if (instOp(w) == OP_MATCH) {
            assert(pattern > 0 && x.Matched.Size < x.Matched.Capacity);
            x.Matched.Data[x.Matched.Size++] = pattern - 1;
            if (priority)
                x.Stamp[pattern] = stamp;
        } else if (c >= rangeLow(w) && c <= rangeHigh(w)) {
            uint32_t next = instNext(w);
            if (next && !seen.contains(next))
                seen.insert(next, 0);
        }
    }
    uint32_t flags = (previousFlags(c, x.Reverse) & x.Mask) | (s->Flags & kPriority);
    uint32_t generation = x.Generation;
    DState *t = intern(x, flags, seen.Dense, seen.Size, x.Matched.Data, uint32_t(x.Matched.Size));
    // A flush may have reused s's block: then the transition is not kept.
    if (t && generation == x.Generation)
        s->Next[c] = tagged(t);
    return t;
}

inline DState *follow(Context &x, DState *s, uintptr_t t, uint32_t c)
{
    return t == kUnbuilt ? transition(x, s, c) : untag(t);
}

/* Adds b to set[0, *count) unless it is there; false when full. */
bool addByte(uint8_t *set, uint8_t *count, uint32_t capacity, uint8_t b)
{
    for (uint32_t i = 0; i < *count; i++)
        if (set[i] == b)
            return true;
    if (*count == capacity)
        return false;
    set[(*count)++] = b;
    return true;
}

/* A waiting state that loops on itself for all but at most three bytes lets
 * the forward scan jump to the next of those escape bytes; when few bytes
 * after an escape go anywhere but straight back, to the next such pair.
 * The escapes count among those second bytes, so an escape right after an
 * escape always stops the scan and skipped pairs leave the DFA exactly in
 * this state. Decided once per state. Returns the state (built anew when
 * deciding flushed the cache), or null without memory. */
DState *accelerate(Context &x, DState *s)
{
    s->Flags |= kAccelKnown;
    uint32_t generation = x.Generation, flags = s->Flags & kKeyFlags, entry = s->items()[0];
    // After a flush s is gone: the same state is built again, without a search.
    auto flushed = [&]() -> DState * {
        DState *again = intern(x, flags, &entry, 1, nullptr, 0);
        if (again)
            again->Flags |= kAccelKnown;
        return again;
    };
    uint8_t first[3], second[8], firstCount = 0, secondCount = 0;
    for (uint32_t b = 0; b < 256; b++) {
        DState *t = follow(x, s, s->Next[b], b);
        if (!t)
            return nullptr;
        if (generation != x.Generation)
            return flushed();
        if (t != s && !addByte(first, &firstCount, 3, uint8_t(b)))
            return s;
    }
    bool pairs = true;
    for (uint32_t i = 0; i < firstCount && pairs; i++)
        pairs = addByte(second, &secondCount, 8, first[i]);
    for (uint32_t i = 0; i < firstCount && pairs; i++) {
        DState *t = untag(s->Next[first[i]]);
        pairs = !t->MatchCount;
        for (uint32_t b = 0; b < 256 && pairs; b++) {
            DState *u = follow(x, t, t->Next[b], b);
            if (!u)
                return nullptr;
            if (generation != x.Generation)
                return flushed();
            if (u != s)
                pairs = addByte(second, &secondCount, 8, uint8_t(b));
        }
    }
    s->FirstCount = firstCount;
    memcpy(s->First, first, firstCount);
    s->SecondCount = pairs ? secondCount : 0;
    memcpy(s->Second, second, s->SecondCount);
    s->Flags |= kAccelOn;
    for (uintptr_t &t : s->Next)
        if (untag(t) == s)
            t |= kTag;
    return s;
}

/* Bit i set when byte i of v is one of set[0, count) (count 1 to 8). */
inline uint32_t matchMask(__m128i v, const uint8_t *set, uint32_t count)
{
    __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8(char(set[0])));
    for (uint32_t i = 1; i < count; i++)
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(char(set[i]))));
    return uint32_t(_mm_movemask_epi8(m));
}

__attribute__((target("avx2"))) inline uint32_t matchMask256(__m256i v, const uint8_t *set, uint32_t count)
{
    __m256i m = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(set[0])));
    for (uint32_t i = 1; i < count; i++)
        m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(set[i]))));
    return uint32_t(_mm256_movemask_epi8(m));
}

/* The candidate loop 32 bytes at a time; returns where fewer than 33 bytes
 * are left, or the first candidate. */
__attribute__((target("avx2"))) const uint8_t *skipAvx2(const DState *s, const uint8_t *p, const uint8_t *end)
{
    uint32_t n1 = s->FirstCount, n2 = s->SecondCount;
    for (; end - p >= 33; p += 32) {
        uint32_t m = matchMask256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), s->First, n1);
        if (m && n2)
            m &= matchMask256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1)), s->Second, n2);
        if (m)
            return p + __builtin_ctz(m);
    }
    return p;
}

inline bool among(uint8_t b, const uint8_t *set, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        if (set[i] == b)
            return true;
    return false;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

/* Where an accelerated state's scan from p must stop: the first escape byte
 * (followed by a second byte, when s has that filter; the last byte of the
 * text always stops), or end. */
const uint8_t *skip(const DState *s, const uint8_t *p, const uint8_t *end)
{
    uint32_t n1 = s->FirstCount, n2 = s->SecondCount;
    if (n1 == 0)
        return end;
    if (n1 == 1 && n2 == 0) {
        const void *hit = memchr(p, s->First[0], size_t(end - p));
        return hit ? static_cast<const uint8_t *>(hit) : end;
    }
    if (kHaveAvx2) {
        p = skipAvx2(s, p, end);
        if (end - p >= 33)
            return p;
    }
    for (; end - p >= 17; p += 16) {
        uint32_t m = matchMask(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), s->First, n1);
        if (m && n2)
            m &= matchMask(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1)), s->Second, n2);
        if (m)
            return p + __builtin_ctz(m);
    }
    for (; p < end; p++)
        if (among(*p, s->First, n1) && (!n2 || p + 1 == end || among(p[1], s->Second, n2)))
            return p;
    return end;
}

/* Adds s's matched patterns to the set of patterns seen. */
void collect(Context &x, DState *s)
{
    const uint32_t *m = s->items() + s->PcCount;
    for (uint32_t i = 0; i < s->MatchCount; i++) {
        uint64_t bit = uint64_t(1) << (m[i] & 63);
        if (!(x.Seen[m[i] >> 6] & bit)) {
            x.Seen[m[i] >> 6] |= bit;
            x.SeenCount++;
        }
    }
}

}  // namespace

int dfaForward(Context &x, const uint8_t *text, size_t length, size_t start, Entry entry, uint32_t mode,
               size_t *boundary)
{
    if (!reserveSets(x))
        return kExecMemory;
    x.Mask = x.FlagMask[0];
    x.Reverse = false;
    uint32_t flags = (previousFlags(start ? text[start - 1] : kEndMarker, false) & x.Mask) |
                     (mode & kPriorityMode ? kPriority : 0);
    DState *s = startState(x, entry, flags);
    if (!s)
        return kExecMemory;
    const uint8_t *p = text + start, *end = text + length;
    bool found = false;
    size_t last = 0;
    uint32_t patterns = x.Code->PatternCount;
    for (;;) {
        // At a boundary in state s.
        if (undecided(s) && (end - p >= ptrdiff_t(kAccelMinText) || ++x.Waits >= kAccelMinWaits) &&
            !(s = accelerate(x, s)))
            return kExecMemory;
        if (s->Flags & kAccelOn)
            p = skip(s, p, end);
        uintptr_t t = 0;
        while (p != end) {
            t = s->Next[*p];
            if (t & kTag)
                break;
            s = reinterpret_cast<DState *>(t);
            ++p;
        }
        if (p == end) {
            DState *n = follow(x, s, s->Next[kEndMarker], kEndMarker);
            if (!n)
                return kExecMemory;
            if (n->MatchCount) {
                found = true;
                last = length;
                if (mode & kCollectAll)
                    collect(x, n);
            }
            break;
        }
        DState *n = follow(x, s, t, *p);
        if (!n)
            return kExecMemory;
        // A tag set before the target was decided heals on first use (no
        // transition was built, so s is still live).
        if (t != kUnbuilt && !special(n))
            s->Next[*p] = reinterpret_cast<uintptr_t>(n);
        s = n;
        ++p;
        if (s->MatchCount) {
            found = true;
            last = size_t(p - text) - 1;
            if (mode & kStopFirst)
                break;
            if (mode & kCollectAll) {
                collect(x, s);
                if (x.SeenCount == patterns)
                    break;
            }
        }
        if (!s->PcCount)
            break;
    }
    *boundary = last;
    return found ? 1 : 0;
}

int dfaBackward(Context &x, const uint8_t *text, size_t length, size_t start, size_t bound, Entry entry,
                size_t *boundary)
{
    if (!reserveSets(x))
        return kExecMemory;
    x.Mask = x.FlagMask[1];
    x.Reverse = true;
    uint32_t flags = previousFlags(start < length ? text[start] : kEndMarker, true) & x.Mask;
    DState *s = startState(x, entry, flags);
    if (!s)
        return kExecMemory;
    const uint8_t *p = text + start, *low = text + bound;
    bool found = false;
    size_t last = 0;
    for (;;) {
        uintptr_t t = 0;
        while (p != low) {
            t = s->Next[p[-1]];
            if (t & kTag)
                break;
            s = reinterpret_cast<DState *>(t);
            --p;
        }
        if (p == low) {
            // One look past the bound, only to learn whether a match begins on it.
            uint32_t c = bound ? text[bound - 1] : kEndMarker;
            DState *n = follow(x, s, s->Next[c], c);
            if (!n)
                return kExecMemory;
            if (n->MatchCount) {
                found = true;
                last = bound;
            }
            break;
        }
        DState *n = follow(x, s, t, p[-1]);
        if (!n)
            return kExecMemory;
        s = n;
        --p;
        if (s->MatchCount) {
            found = true;
            last = size_t(p - text) + 1;
        }
        if (!s->PcCount)
            break;
    }
    *boundary = last;
    return found ? 1 : 0;
}

void dfaFree(Context &x)
{
    if (!x.Table)
        return;
    for (uint32_t i = 0; i < x.Slots; i++)
        if (x.Table[i])
            x.Alloc.release(x.Table[i], x.Table[i]->Bytes);
    x.Alloc.release(x.Table, x.Slots * sizeof(DState *));
    x.Table = nullptr;
}

}  // namespace tuz::regex
