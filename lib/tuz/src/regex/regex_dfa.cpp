/* The lazy DFA: states are sets of pcs in priority order, built one
 * transition at a time as bytes are seen and kept in a cache of 256 states
 * that is flushed as a whole when full. It answers whether and where matches
 * end (forward) or begin (backward over the reverse program) and which
 * patterns of a set match, without captures. */
#include "regex/regex_exec.h"

#include <emmintrin.h>

#include <cassert>

namespace tuz::regex {

/* One state block. Transitions are tagged: kUnbuilt, or the target's address
 * with bit 0 set when the scan loop must look at the target (it has matches,
 * is dead, or skips ahead with a byte search). */
struct DState {
    uintptr_t Next[kEndMarker + 1];
    uint32_t Bytes;  // allocated size of the block
    uint32_t Flags;
    uint32_t PcCount;
    uint32_t MatchCount;
    uint32_t AccelCount;  // escape bytes of an accelerated state
    uint8_t Accel[4];

    uint32_t *items() { return reinterpret_cast<uint32_t *>(this + 1); }  // pcs, then matches
};

namespace {

constexpr uintptr_t kUnbuilt = 1;
constexpr uintptr_t kTag = 1;

// Flags outside the key.
constexpr uint32_t kAccelKnown = 0x20;
constexpr uint32_t kAccelOn = 0x40;

// A start state is given a byte search only when this much text is ahead,
// since deciding costs up to 256 transitions.
constexpr size_t kAccelMinText = 64;

DState *untag(uintptr_t t) { return reinterpret_cast<DState *>(t & ~kTag); }

uintptr_t tagged(DState *s)
{
    bool special = s->MatchCount || !s->PcCount || (s->Flags & kAccelOn);
    return reinterpret_cast<uintptr_t>(s) | (special ? kTag : 0);
}

uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

uint32_t keyHash(uint32_t flags, const uint32_t *pcs, uint32_t pcCount, const uint32_t *matches,
                 uint32_t matchCount)
{
    uint32_t h = mix(flags + 0x9E3779B9u);
    h = mix(h ^ pcCount);
    h = mix(h ^ matchCount);
    for (uint32_t i = 0; i < pcCount; i++)
        h = mix(h ^ pcs[i]);
    for (uint32_t i = 0; i < matchCount; i++)
        h = mix(h ^ matches[i]);
    return h;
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

/* Every state becomes dirty; blocks are reused as their slots are taken. */
void flush(Context &x)
{
    for (uint32_t i = 0; i < kDfaSlots; i++)
        if (x.Table[i])
            x.Table[i]->Flags |= kDirty;
    x.Live = 0;
    memset(x.Starts, 0, sizeof x.Starts);
    x.Generation++;
}

/* The cached state with this key, or a new one; null without memory. */
DState *intern(Context &x, uint32_t flags, const uint32_t *pcs, uint32_t pcCount, const uint32_t *matches,
               uint32_t matchCount)
{
    if (!x.Table) {
        void *table = x.Alloc.resize(nullptr, 0, kDfaSlots * sizeof(DState *));
        if (!table)
            return nullptr;
        x.Table = static_cast<DState **>(table);
        memset(x.Table, 0, kDfaSlots * sizeof(DState *));
    }
    uint32_t home = keyHash(flags, pcs, pcCount, matches, matchCount) % kDfaSlots, slot = home;
    bool free = false;
    for (uint32_t probe = 0; probe < kDfaSlots; probe++, slot = (slot + 1) % kDfaSlots) {
        DState *s = x.Table[slot];
        if (!s || (s->Flags & kDirty)) {
            free = true;
            break;
        }
        if (sameKey(s, flags, pcs, pcCount, matches, matchCount))
            return s;
    }
    if (!free) {
        assert(x.Live == kDfaSlots);
        flush(x);
        slot = home;
    }
    size_t need = sizeof(DState) + (size_t(pcCount) + matchCount) * sizeof(uint32_t), bytes = 2048;
    while (bytes < need)
        bytes *= 2;
    DState *s = x.Table[slot];
    if (!s || s->Bytes < bytes) {
        if (s)
            x.Alloc.release(s, s->Bytes);
        x.Table[slot] = nullptr;
        s = static_cast<DState *>(x.Alloc.resize(nullptr, 0, bytes));
        if (!s)
            return nullptr;
        x.Table[slot] = s;
        s->Bytes = uint32_t(bytes);
    }
    for (uintptr_t &t : s->Next)
        t = kUnbuilt;
    s->Flags = flags;
    s->PcCount = pcCount;
    s->MatchCount = matchCount;
    s->AccelCount = 0;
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
    uint32_t ctx = assertionContext(s->Flags, c);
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
    uint32_t flags = (previousFlags(c) & x.FlagMask) | (s->Flags & kPriority);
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

/* A start state that loops on itself for all but at most three bytes lets
 * the forward scan jump to the next of those bytes. Decided once per state;
 * false only without memory. */
bool accelerate(Context &x, DState *s)
{
    s->Flags |= kAccelKnown;
    uint32_t generation = x.Generation, count = 0;
    uint8_t escapes[4];
    for (uint32_t b = 0; b < 256; b++) {
        DState *t = follow(x, s, s->Next[b], b);
        if (!t)
            return false;
        if (generation != x.Generation)
            return true;  // flushed meanwhile: s is gone
        if (t != s) {
            if (count == 3)
                return true;
            escapes[count++] = uint8_t(b);
        }
    }
    s->AccelCount = count;
    memcpy(s->Accel, escapes, count);
    s->Flags |= kAccelOn;
    for (uintptr_t &t : s->Next)
        if (untag(t) == s)
            t |= kTag;
    return true;
}

/* The first byte in [p, end) equal to one of set[0, count), or end. */
const uint8_t *findAny(const uint8_t *p, const uint8_t *end, const uint8_t *set, uint32_t count)
{
    if (count == 0)
        return end;
    if (count == 1) {
        const void *hit = memchr(p, set[0], size_t(end - p));
        return hit ? static_cast<const uint8_t *>(hit) : end;
    }
    uint8_t a = set[0], b = set[1], c = set[count - 1];
    __m128i va = _mm_set1_epi8(char(a)), vb = _mm_set1_epi8(char(b)), vc = _mm_set1_epi8(char(c));
    auto hits = [&](const uint8_t *q) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc));
        return uint32_t(_mm_movemask_epi8(m));
    };
    for (; end - p >= 32; p += 32) {
        uint32_t m = hits(p) | (hits(p + 16) << 16);
        if (m)
            return p + __builtin_ctz(m);
    }
    for (; end - p >= 16; p += 16)
        if (uint32_t m = hits(p))
            return p + __builtin_ctz(m);
    for (; p < end; p++)
        if (*p == a || *p == b || *p == c)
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
    uint32_t flags = (previousFlags(start ? text[start - 1] : kEndMarker) & x.FlagMask) |
                     (mode & kPriorityMode ? kPriority : 0);
    DState *s = startState(x, entry, flags);
    if (!s)
        return kExecMemory;
    if (!(s->Flags & kAccelKnown) && length - start >= kAccelMinText &&
        (entry == ENTRY_UNANCHORED_FORWARD) && !accelerate(x, s))
        return kExecMemory;
    // The decision may have flushed the cache.
    if (!(s = startState(x, entry, flags)))
        return kExecMemory;

    const uint8_t *p = text + start, *end = text + length;
    if (s->Flags & kAccelOn)
        p = findAny(p, end, s->Accel, s->AccelCount);
    bool found = false;
    size_t last = 0;
    uint32_t patterns = x.Code->PatternCount;
    for (;;) {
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
        if (s->Flags & kAccelOn)
            p = findAny(p, end, s->Accel, s->AccelCount);
    }
    *boundary = last;
    return found ? 1 : 0;
}

int dfaBackward(Context &x, const uint8_t *text, size_t length, size_t start, size_t bound, Entry entry,
                size_t *boundary)
{
    if (!reserveSets(x))
        return kExecMemory;
    uint32_t flags = previousFlags(start < length ? text[start] : kEndMarker) & x.FlagMask;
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
    for (uint32_t i = 0; i < kDfaSlots; i++)
        if (x.Table[i])
            x.Alloc.release(x.Table[i], x.Table[i]->Bytes);
    x.Alloc.release(x.Table, kDfaSlots * sizeof(DState *));
    x.Table = nullptr;
}

}  // namespace tuz::regex
