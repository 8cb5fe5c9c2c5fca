/* Character sets as UTF-8 automata. A class subtree is evaluated into code
 * point ranges (unions append, complements and case folding work on the
 * segment of their subtree), normalised, cut into the byte-range sequences of
 * its UTF-8 encodings and inserted into a trie of byte ranges. Equal subtrees
 * are then shared through hashing and emitted once, so the engine matches
 * bytes without ever decoding. */
#include "regex/regex_compiler.h"

#include "text/charset_internal.h"

#include <algorithm>
#include <cassert>

namespace tuz::regex {

void ClassScratch::release(const Allocator &a)
{
    Ranges.release(a);
    Pending.release(a);
    Seen.release(a);
    Walk.release(a);
    Bytes.release(a);
    Trie.release(a);
    Shared.release(a);
    Table.release(a);
}

namespace {

constexpr uint32_t kMaxScalar = 0x10FFFF;
constexpr uint32_t kPostOrder = 0x80000000u;
// Per open segment, one bit per class id (below 256) for a named class, its
// complement (\D, \P{Greek}, [:^alpha:]) and the complement of a one-letter
// group (\P{L}, keyed by the group's first member).
constexpr size_t kSeenWords = 12;
constexpr uint32_t kSeenComplement = 256, kSeenGroupComplement = 512;

class ClassCompiler {
public:
    ClassCompiler(Builder &b, const uint32_t *cells) : b_(b), s_(b.Scratch), cells_(cells) {}

    bool build(uint32_t node, uint32_t flags);
    bool emit(PatchList in, PatchList *out);

private:
    bool push(uint32_t low, uint32_t high)
    {
        if (!s_.Ranges.push(b_.A, Range{low, high}))
            return b_.failMemory();
        return true;
    }
    bool fold(size_t from);
    void normalise(size_t from);
    bool complement(size_t from);
    bool leafAdded(size_t from, bool ignoreCase);
    bool openSegment(size_t from);
    bool firstInSegment(uint32_t id);

    bool emitAscii(PatchList in, PatchList *out);
    bool emitScalar(uint32_t c, PatchList in, PatchList *out);
    bool sequences(uint32_t a, uint32_t b, uint32_t bits, uint8_t marker, int depth);
    bool insert(int length);

    // Trie node words: range (low | high << 8), first child, next sibling, last child, canonical child.
    uint32_t *trie(uint32_t n) { return s_.Trie.Data + size_t(n) * 5; }
    // Shared node words: range, child, next, pc, hash.
    uint32_t *shared(uint32_t n) { return s_.Shared.Data + size_t(n) * 5; }
    uint32_t newTrie(uint32_t range);
    uint32_t canon(uint32_t list);
    uint32_t intern(uint32_t range, uint32_t child, uint32_t next);
    uint32_t emitList(uint32_t id, PatchList *out);

    Builder &b_;
    ClassScratch &s_;
    const uint32_t *cells_;
    size_t nextCheck_ = 4096;
    uint8_t seq_[4][2];
};

/* Adds every other member of the case class of each code point in the
 * ranges from `from` on, as one-point ranges. */
bool ClassCompiler::fold(size_t from)
{
    size_t end = s_.Ranges.Size;
    for (size_t i = from; i < end; i++) {
        uint32_t low = s_.Ranges[i].Low, high = s_.Ranges[i].High;
        for (size_t j = unicode::foldLowerBound(low);
             j < unicode::kFoldCount && unicode::kFoldPoints[j] <= high; j++) {
            uint32_t c = unicode::kFoldPoints[j];
            for (uint32_t m = unicode::kFoldNext[j] & ~unicode::kFoldTarget; m != c;
                 m = unicode::caseOrbitNext(m)) {
                if ((m < low || m > high) && !push(m, m))
                    return false;
            }
        }
    }
    return true;
}

/* Sorts the ranges from `from` on and merges those that overlap or touch. */
void ClassCompiler::normalise(size_t from)
{
    Range *r = s_.Ranges.Data + from;
    size_t n = s_.Ranges.Size - from;
    if (n < 2)
        return;
    std::sort(r, r + n, [](const Range &x, const Range &y) { return x.Low < y.Low; });
    size_t w = 0;
    for (size_t i = 1; i < n; i++) {
        if (r[i].Low <= r[w].High + 1) {
            if (r[i].High > r[w].High)
                r[w].High = r[i].High;
        } else {
            r[++w] = r[i];
        }
    }
    s_.Ranges.Size = from + w + 1;
}

/* Replaces the ranges from `from` on by their complement within 0-0x10FFFF. */
bool ClassCompiler::complement(size_t from)
{
    normalise(from);
    if (!s_.Ranges.reserve(b_.A, s_.Ranges.Size + 1))
        return b_.failMemory();
    size_t w = from;
    uint32_t next = 0;
    for (size_t i = from; i < s_.Ranges.Size; i++) {
        Range r = s_.Ranges[i];
        if (r.Low > next)
            s_.Ranges[w++] = {next, r.Low - 1};
        next = r.High + 1;
    }
    if (next <= kMaxScalar)
        s_.Ranges.Data[w++] = {next, kMaxScalar};
    s_.Ranges.Size = w;
    return true;
}

/* After a leaf's ranges: folds them, and keeps long unions from growing
 * without bound by normalising the open segment when it has doubled. */
bool ClassCompiler::leafAdded(size_t from, bool ignoreCase)
{
    if (ignoreCase && !fold(from))
        return false;
    if (s_.Ranges.Size >= nextCheck_) {
        normalise(s_.Pending.Size ? s_.Pending[s_.Pending.Size - 1] : 0);
        nextCheck_ = s_.Ranges.Size * 2 + 4096;
    }
    return true;
}

/* A union or complement segment starts; the root segment has no start. */
bool ClassCompiler::openSegment(size_t from)
{
    if ((s_.Seen.Size && !s_.Pending.push(b_.A, uint32_t(from))) ||
        !s_.Seen.reserve(b_.A, s_.Seen.Size + kSeenWords))
        return b_.failMemory();
    memset(s_.Seen.Data + s_.Seen.Size, 0, kSeenWords * sizeof(uint64_t));
    s_.Seen.Size += kSeenWords;
    return true;
}

/* A named class (or complement of one) already added to the open segment adds
 * nothing new; skipping it keeps unions such as [\P{L}\P{L}...] linear in
 * their distinct members. */
bool ClassCompiler::firstInSegment(uint32_t id)
{
    assert(id < kSeenWords * 64);
    uint64_t &word = s_.Seen[s_.Seen.Size - kSeenWords + id / 64];
    uint64_t bit = uint64_t(1) << (id % 64);
    if (word & bit)
        return false;
    word |= bit;
    return true;
}

bool ClassCompiler::build(uint32_t node, uint32_t flags)
{
    s_.Ranges.Size = 0;
    s_.Pending.Size = 0;
    s_.Seen.Size = 0;
    s_.Walk.Size = 0;
    if (!openSegment(0))
        return false;
    bool ignoreCase = flags & kFlagIgnoreCase;
    uint32_t kind = cells_[node];
    if (kind == N_CHAR) {
        if (!push(cells_[node + 1], cells_[node + 1]) || !leafAdded(0, ignoreCase))
            return false;
    } else if (kind == N_ANY_CHAR) {
        bool ok = flags & kFlagDotAll ? push(0, kMaxScalar)
                                      : push(0, 0x09) && push(0x0B, kMaxScalar);
        if (!ok)
            return false;
    } else if (!s_.Walk.push(b_.A, node)) {
        return b_.failMemory();
    }
    while (s_.Walk.Size) {
        uint32_t n = s_.Walk[--s_.Walk.Size];
        if (n & kPostOrder) {
            size_t from = s_.Pending[--s_.Pending.Size];
            s_.Seen.Size -= kSeenWords;
            if (!complement(from))
                return false;
            continue;
        }
        size_t from = s_.Ranges.Size;
        switch (cells_[n]) {
        case N_CLASS_RANGE:
            if (!push(cells_[n + 1], cells_[n + 2]) || !leafAdded(from, ignoreCase))
                return false;
            break;
        case N_CLASS_NAMED: {
            if (!firstInSegment(cells_[n + 1]))
                break;
            if (!s_.Ranges.reserve(b_.A, from + cells_[n + 2]))
                return b_.failMemory();
            NamedRanges reader(cells_[n + 1]);
            uint32_t low, high;
            while (reader.next(&low, &high)) {
                assert(high < kMaxScalar);
                s_.Ranges.Data[s_.Ranges.Size++] = {low, high};
            }
            if (!leafAdded(from, ignoreCase))
                return false;
            break;
        }
        case N_CLASS_NOT: {
            uint32_t child = cells_[n + 1];
            uint32_t key = cells_[child] == N_CLASS_NAMED ? kSeenComplement + cells_[child + 1]
                           : cells_[child] == N_CLASS_OR && cells_[cells_[child + 1]] == N_CLASS_NAMED
                               ? kSeenGroupComplement + cells_[cells_[child + 1] + 1]
                               : 0;
            if (key && !firstInSegment(key))
                break;
            if (!openSegment(from))
                return false;
            if (!s_.Walk.push(b_.A, n | kPostOrder) || !s_.Walk.push(b_.A, child))
                return b_.failMemory();
            break;
        }
        case N_CLASS_OR:
            if (!s_.Walk.push(b_.A, cells_[n + 2]) || !s_.Walk.push(b_.A, cells_[n + 1]))
                return b_.failMemory();
            break;
        default: assert(false && "not a class node");
        }
    }
    normalise(0);
    return true;
}

/* ASCII-only sets: a chain of SPLITs, each preferring its own range. */
bool ClassCompiler::emitAscii(PatchList in, PatchList *out)
{
    PatchList exits, pending = in;
    size_t n = s_.Ranges.Size;
    for (size_t i = 0; i < n; i++) {
        uint32_t param = s_.Ranges[i].Low | (s_.Ranges[i].High << 8);
        uint32_t split = 0;
        if (i + 1 < n && !(split = b_.emit(makeInst(OP_SPLIT, 0, 0))))
            return false;
        uint32_t range = b_.emit(makeInst(OP_RANGE, 0, param));
        if (!range)
            return false;
        if (split) {
            b_.patch(pending, split);
            b_.setField(split * 2, range);
            pending = Builder::one(split * 2 + 1);
        } else {
            b_.patch(pending, range);
        }
        exits = b_.append(exits, Builder::one(range * 2));
    }
    *out = exits;
    return true;
}

/* One code point: its bytes in a chain (last byte first in reverse). */
bool ClassCompiler::emitScalar(uint32_t c, PatchList in, PatchList *out)
{
    uint8_t bytes[4];
    size_t n = putUtf8(bytes, c);
    PatchList pending = in;
    for (size_t i = 0; i < n; i++) {
        uint8_t byte = bytes[b_.Reverse ? n - 1 - i : i];
        uint32_t pc = b_.emit(makeInst(OP_RANGE, 0, byte | (uint32_t(byte) << 8)));
        if (!pc)
            return false;
        b_.patch(pending, pc);
        pending = Builder::one(pc * 2);
    }
    *out = pending;
    return true;
}

uint32_t ClassCompiler::newTrie(uint32_t range)
{
    if (!s_.Trie.reserve(b_.A, s_.Trie.Size + 5)) {
        b_.failMemory();
        return 0;
    }
    uint32_t n = uint32_t(s_.Trie.Size / 5);
    uint32_t *t = s_.Trie.Data + s_.Trie.Size;
    t[0] = range;
    t[1] = t[2] = t[3] = t[4] = 0;
    s_.Trie.Size += 5;
    return n;
}

/* Inserts seq_[0, length) (lead byte first). Forward sequences arrive in
 * ascending order, so a shared prefix is always the parent's last child;
 * reversed ones look for an equal range among all children. */
bool ClassCompiler::insert(int length)
{
    uint32_t parent = 0;
    for (int i = 0; i < length; i++) {
        int k = b_.Reverse ? length - 1 - i : i;
        uint32_t range = seq_[k][0] | (uint32_t(seq_[k][1]) << 8);
        uint32_t found = 0;
        if (!b_.Reverse) {
            uint32_t last = trie(parent)[3];
            if (last && trie(last)[0] == range)
                found = last;
            assert(!last || trie(last)[0] == range ||
                   seq_[k][0] > (trie(last)[0] >> 8));
        } else {
            for (uint32_t c = trie(parent)[1]; c && !found; c = trie(c)[2])
                if (trie(c)[0] == range)
                    found = c;
        }
        if (!found) {
            if (!(found = newTrie(range)))
                return false;
            uint32_t *p = trie(parent);
            if (p[3])
                trie(p[3])[2] = found;
            else
                p[1] = found;
            p[3] = found;
        }
        parent = found;
    }
    return true;
}

/* Splits [a, b] (payload bits of the current byte and below) into byte-range
 * sequences; `bits` is the payload still below the current byte. */
bool ClassCompiler::sequences(uint32_t a, uint32_t b, uint32_t bits, uint8_t marker, int depth)
{
    uint32_t x = a >> bits, y = b >> bits;
    auto put = [&](uint32_t lo, uint32_t hi) {
        seq_[depth][0] = uint8_t(marker | lo);
        seq_[depth][1] = uint8_t(marker | hi);
    };
    if (bits == 0) {
        put(x, y);
        return insert(depth + 1);
    }
    uint32_t m = (1u << bits) - 1, a1 = a & m, b1 = b & m, below = bits - 6;
    if (x == y) {
        put(x, x);
        return sequences(a1, b1, below, 0x80, depth + 1);
    }
    if (a1 == 0 && b1 == m) {
        put(x, y);
        return sequences(0, m, below, 0x80, depth + 1);
    }
    if (a1 == 0) {
        put(x, y - 1);
        if (!sequences(0, m, below, 0x80, depth + 1))
            return false;
        put(y, y);
        return sequences(0, b1, below, 0x80, depth + 1);
    }
    put(x, x);
    if (!sequences(a1, m, below, 0x80, depth + 1))
        return false;
    if (b1 == m || y == x + 1) {
        put(x + 1, y);
        return sequences(0, b1, below, 0x80, depth + 1);
    }
    put(x + 1, y - 1);
    if (!sequences(0, m, below, 0x80, depth + 1))
        return false;
    put(y, y);
    return sequences(0, b1, below, 0x80, depth + 1);
}

uint32_t ClassCompiler::intern(uint32_t range, uint32_t child, uint32_t next)
{
    uint32_t h = range * 0x9E3779B1u;
    h = (h ^ (h >> 15) ^ child) * 0x85EBCA77u;
    h = (h ^ (h >> 13) ^ next) * 0xC2B2AE3Du;
    h ^= h >> 16;
    size_t mask = s_.Table.Size - 1;
    size_t j = h & mask;
    for (uint32_t id; (id = s_.Table[j]); j = (j + 1) & mask) {
        const uint32_t *s = shared(id);
        if (s[4] == h && s[0] == range && s[1] == child && s[2] == next)
            return id;
    }
    uint32_t id = uint32_t(s_.Shared.Size / 5);
    uint32_t *s = s_.Shared.Data + s_.Shared.Size;  // reserved for every trie node
    s[0] = range;
    s[1] = child;
    s[2] = next;
    s[3] = 0;
    s[4] = h;
    s_.Shared.Size += 5;
    s_.Table[j] = id;
    return id;
}

/* The canonical id of a sibling list: children first (the trie is at most
 * four deep), then adjacent siblings with equal subtrees merged, then the
 * list interned from its tail. */
uint32_t ClassCompiler::canon(uint32_t list)
{
    for (uint32_t s = list; s; s = trie(s)[2])
        trie(s)[4] = trie(s)[1] ? canon(trie(s)[1]) : 0;
    for (uint32_t s = list; s;) {
        uint32_t n = trie(s)[2];
        uint32_t *t = trie(s);
        if (n && trie(n)[4] == t[4]) {
            uint32_t lo = t[0] & 0xFF, hi = t[0] >> 8;
            uint32_t nlo = trie(n)[0] & 0xFF, nhi = trie(n)[0] >> 8;
            if (nlo <= hi + 1 && lo <= nhi + 1) {
                t[0] = std::min(lo, nlo) | (std::max(hi, nhi) << 8);
                t[2] = trie(n)[2];
                continue;
            }
        }
        s = n;
    }
    size_t base = s_.Walk.Size;
    for (uint32_t s = list; s; s = trie(s)[2])
        s_.Walk.Data[s_.Walk.Size++] = s;  // capacity reserved for every trie node
    uint32_t id = 0;
    while (s_.Walk.Size > base) {
        uint32_t s = s_.Walk[--s_.Walk.Size];
        id = intern(trie(s)[0], trie(s)[4], id);
    }
    return id;
}

/* Emits a canonical list once: a SPLIT per sibling but the last, each
 * preferring its RANGE; a RANGE without children joins the exits. */
uint32_t ClassCompiler::emitList(uint32_t id, PatchList *out)
{
    uint32_t first = 0, pending = 0;
    for (uint32_t cur = id; cur; cur = shared(cur)[2]) {
        uint32_t at = shared(cur)[3];
        if (!at) {
            uint32_t split = 0;
            if (shared(cur)[2] && !(split = b_.emit(makeInst(OP_SPLIT, 0, 0))))
                return 0;
            uint32_t range = b_.emit(makeInst(OP_RANGE, 0, shared(cur)[0]));
            if (!range)
                return 0;
            at = split ? split : range;
            shared(cur)[3] = at;
            if (split)
                b_.setField(split * 2, range);
            if (pending)
                b_.setField(pending, at);
            else
                first = at;
            pending = split ? split * 2 + 1 : 0;
            if (uint32_t child = shared(cur)[1]) {
                uint32_t target = emitList(child, out);
                if (!target)
                    return 0;
                b_.setField(range * 2, target);
            } else {
                *out = b_.append(*out, Builder::one(range * 2));
            }
            continue;
        }
        if (pending)
            b_.setField(pending, at);
        else
            first = at;
        break;
    }
    return first;
}

bool ClassCompiler::emit(PatchList in, PatchList *out)
{
    size_t n = s_.Ranges.Size;
    *out = {};
    if (n == 0) {
        uint32_t pc = b_.emit(makeInst(OP_ASSERT, 0, kAssertWord | kAssertNotWord));
        if (!pc)
            return false;
        b_.patch(in, pc);
        return true;
    }
    if (s_.Ranges[n - 1].High < 0x80)
        return emitAscii(in, out);
    if (n == 1 && s_.Ranges[0].Low == s_.Ranges[0].High)
        return emitScalar(s_.Ranges[0].Low, in, out);

    s_.Trie.Size = 0;
    if (!s_.Trie.reserve(b_.A, 5))
        return b_.failMemory();
    newTrie(0);  // the root, node 0
    static constexpr struct {
        uint32_t Low, High, Bits;
        uint8_t Marker;
    } kBands[] = {{0, 0x7F, 0, 0x00}, {0x80, 0x7FF, 6, 0xC0}, {0x800, 0xFFFF, 12, 0xE0},
                  {0x10000, kMaxScalar, 18, 0xF0}};
    for (size_t i = 0; i < n; i++) {
        Range r = s_.Ranges[i];
        for (const auto &band : kBands) {
            uint32_t lo = std::max(r.Low, band.Low), hi = std::min(r.High, band.High);
            if (lo <= hi && !sequences(lo, hi, band.Bits, band.Marker, 0))
                return false;
        }
    }
    size_t nodes = s_.Trie.Size / 5;
    size_t cap = 16;
    while (cap < nodes * 2)
        cap *= 2;
    if (!s_.Shared.reserve(b_.A, (nodes + 1) * 5) || !s_.Table.reserve(b_.A, cap) ||
        !s_.Walk.reserve(b_.A, nodes))
        return b_.failMemory();
    s_.Shared.Size = 5;  // id 0 is none
    s_.Table.Size = cap;
    memset(s_.Table.Data, 0, cap * sizeof(uint32_t));
    s_.Walk.Size = 0;
    uint32_t root = canon(trie(0)[1]);
    uint32_t entry = emitList(root, out);
    if (!entry)
        return false;
    b_.patch(in, entry);
    return true;
}

}  // namespace

bool compileClass(Builder &b, const uint32_t *cells, uint32_t node, uint32_t flags, PatchList in,
                  PatchList *out)
{
    ClassCompiler c(b, cells);
    return c.build(node, flags) && c.emit(in, out);
}

}  // namespace tuz::regex
