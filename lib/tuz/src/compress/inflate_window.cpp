/* The small-window DEFLATE decoder behind the inflate object: a resumable
 * state machine over block headers and code tables, and for the bulk of the
 * data a loop with a 64-bit bit buffer refilled eight bytes at a time,
 * two-level lookup tables and match copies in 8- or 16-byte words. Output is
 * decoded into a buffer that keeps exactly the window behind the write point
 * and goes to the sink whenever the buffer fills and before every return. */
#include "compress/inflate_internal.h"

#include "compress/compress_internal.h"

#include <algorithm>

using namespace tuz::compress;

namespace {

/* A table entry: bits 0-7 the code bits to drop, 8-11 the extra bits that
 * follow (or a subtable's index bits), 12-15 the kind, 16-31 the literal,
 * base length, base distance or subtable offset. */
constexpr uint32_t kLiteral = 0x1000, kEndOfBlock = 0x2000, kSubtable = 0x4000, kInvalid = 0x8000;

constexpr uint32_t kLitRoot = 10, kDistRoot = 8, kLenRoot = 7;
// Root tables plus the most their subtables can take (1334 and 402 entries).
constexpr size_t kLitSize = 2048, kDistSize = 512;

// Room the fast loop needs: two literals, a longest match and a word of overshoot.
constexpr size_t kFastRoom = 2 + 258 + 16 + 16;
// Input the fast loop needs: two 8-byte refills, each advancing at most 7 bytes.
constexpr size_t kFastInput = 16;
constexpr size_t kOutput = 32 * 1024;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Code : uint8_t { Lengths, Literals, Distances };

enum class State : uint8_t { ZlibHeader, Header, StoredLength, Stored, Counts, LengthCode, Lengths, Data, Trailer, Done };

inline uint64_t lowBits(uint32_t k) { return (uint64_t(1) << k) - 1; }

uint32_t entryFor(Code kind, uint32_t sym, uint32_t drop)
{
    switch (kind) {
    case Code::Lengths:
        return sym << 16 | drop;
    case Code::Literals:
        if (sym < 256)
            return sym << 16 | kLiteral | drop;
        if (sym == 256)
            return kEndOfBlock | drop;
        if (sym < 286)
            return uint32_t(kLengthBase[sym - 257]) << 16 | uint32_t(kLengthExtra[sym - 257]) << 8 | drop;
        return kInvalid | drop;
    case Code::Distances:
        if (sym < 30)
            return uint32_t(kDistBase[sym]) << 16 | uint32_t(kDistExtra[sym]) << 8 | drop;
        return kInvalid | drop;
    }
    return kInvalid | drop;
}

/* Builds the lookup table of a canonical code from its lengths: codes up to
 * `root` bits fill the root table, longer ones subtables sized to the codes
 * under their prefix. Refuses over-subscribed codes and incomplete ones but
 * for a single one-bit code (a table with no code at all decodes nothing but
 * errors); code-length codes must be complete. */
bool buildTable(uint32_t *table, size_t capacity, uint32_t root, const uint8_t *lens, uint32_t symbols, Code kind)
{
    uint16_t count[16] = {}, next[16] = {}, start[16] = {}, sorted[288];
    for (uint32_t s = 0; s < symbols; ++s)
        ++count[lens[s]];
    count[0] = 0;
    uint32_t max = 15;
    while (max && !count[max])
        --max;
    const size_t rootSize = size_t(1) << root;
    if (!max) {
        std::fill(table, table + rootSize, kInvalid | 1);
        return kind != Code::Lengths;
    }
    int32_t left = 1;
    for (uint32_t len = 1; len <= 15; ++len) {
        left = 2 * left - count[len];
        if (left < 0)
            return false;
    }
    if (left > 0) {
        if (kind == Code::Lengths || max != 1)
            return false;
        std::fill(table, table + rootSize, kInvalid | 1);
    }
    for (uint32_t len = 1; len < 15; ++len) {
        start[len + 1] = uint16_t(start[len] + count[len]);
        next[len + 1] = uint16_t((next[len] + count[len]) << 1);
    }
    for (uint32_t s = 0; s < symbols; ++s)
        if (lens[s])
            sorted[start[lens[s]]++] = uint16_t(s);
    uint16_t remain[16];
    memcpy(remain, count, sizeof remain);
    size_t used = rootSize, sub = 0;
    uint32_t prefix = UINT32_MAX, subBits = 0;
    const uint32_t total = start[15];
    for (uint32_t i = 0; i < total; ++i) {
        const uint32_t sym = sorted[i], len = lens[sym];
        uint32_t code = next[len]++, rev = 0;
        for (uint32_t b = 0; b < len; ++b, code >>= 1)
            rev = rev << 1 | (code & 1);
        if (len <= root) {
            const uint32_t e = entryFor(kind, sym, len);
            for (size_t j = rev; j < rootSize; j += size_t(1) << len)
                table[j] = e;
        } else {
            const uint32_t low = rev & uint32_t(rootSize - 1);
            if (low != prefix) {
                prefix = low;
                subBits = len - root;
                int32_t room = 1 << subBits;
                while (subBits + root < max) {
                    room -= remain[subBits + root];
                    if (room <= 0)
                        break;
                    ++subBits;
                    room <<= 1;
                }
                if (used + (size_t(1) << subBits) > capacity)
                    return false;
                sub = used;
                used += size_t(1) << subBits;
                table[low] = uint32_t(sub) << 16 | kSubtable | subBits << 8 | root;
            }
            const uint32_t e = entryFor(kind, sym, len - root);
            for (size_t j = rev >> root; j < (size_t(1) << subBits); j += size_t(1) << (len - root))
                table[sub + j] = e;
        }
        --remain[len];
    }
    return true;
}

struct FixedTables {
    uint32_t lit[kLitSize];
    uint32_t dist[kDistSize];
};

const FixedTables &fixedTables()
{
    static const FixedTables tables = [] {
        FixedTables t;
        uint8_t lens[288];
        std::fill(lens, lens + 144, 8);
        std::fill(lens + 144, lens + 256, 9);
        std::fill(lens + 256, lens + 280, 7);
        std::fill(lens + 280, lens + 288, 8);
        buildTable(t.lit, kLitSize, kLitRoot, lens, 288, Code::Literals);
        std::fill(lens, lens + 32, 5);
        buildTable(t.dist, kDistSize, kDistRoot, lens, 32, Code::Distances);
        return t;
    }();
    return tables;
}

/* Peeks one code from `bits` without taking it: the entry and, in `need`,
 * how many bits the code has. Bits beyond those held read as zero, so an
 * entry whose code fits the held bits is the right one. */
inline uint32_t peek(const uint32_t *table, uint32_t root, uint64_t bits, uint32_t &need)
{
    uint32_t e = table[bits & lowBits(root)];
    if (!(e & kSubtable)) {
        need = e & 0xFF;
        return e;
    }
    const uint32_t sub = table[(e >> 16) + ((bits >> root) & lowBits((e >> 8) & 15))];
    need = root + (sub & 0xFF);
    return sub;
}

/* Copies a match of `length` bytes from `distance` back. May write up to 15
 * bytes past the match, which the caller's room allows. */
inline void copyMatch(uint8_t *out, size_t distance, uint32_t length)
{
    const uint8_t *src = out - distance;
    uint8_t *end = out + length;
    if (distance >= 16) {
        do {
            memcpy(out, src, 16);
            out += 16;
            src += 16;
        } while (out < end);
    } else if (distance >= 8) {
        do {
            memcpy(out, src, 8);
            out += 8;
            src += 8;
        } while (out < end);
    } else if (distance == 1) {
        memset(out, *src, length);
    } else {
        do
            *out++ = *src++;
        while (out < end);
    }
}

inline uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v; // little-endian host
}

}  // namespace

struct tuz::compress::WindowInflater {
    uint32_t litTable[kLitSize];
    uint32_t distTable[kDistSize];
    uint32_t lenTable[1 << kLenRoot];
    const uint32_t *lit, *dist;
    uint8_t lens[286 + 30];
    uint8_t lenLens[19];
    State state;
    bool last, zlib;
    uint8_t windowBits;
    uint32_t nlen, ndist, ncode, have, storedLeft, adler;
    uint64_t bits;
    uint32_t count;
    // The decode buffer: `window` bytes of history, then room for output.
    uint8_t *buf;
    size_t capacity, pos, mark, window;
};

namespace {

/* One run over an input piece: the bit reader's state in locals, put back
 * by the caller's store. */
struct Pass {
    WindowInflater &w;
    const uint8_t *in, *end, *begin;
    uint64_t bits;
    uint32_t count;
    WindowSink sink;
    ptr ctx;

    bool pull()
    {
        if (in == end)
            return false;
        bits |= uint64_t(*in++) << count;
        count += 8;
        return true;
    }
    // Takes whole bytes until `k` bits are held: never more than needed, so
    // nothing past a stream's end is read.
    bool need(uint32_t k)
    {
        while (count < k)
            if (!pull())
                return false;
        return true;
    }
    void drop(uint32_t k)
    {
        bits >>= k;
        count -= k;
    }
    // Returns whole bytes the bit buffer holds beyond what was taken.
    void giveBack()
    {
        const size_t k = std::min<size_t>(count >> 3, size_t(in - begin));
        in -= k;
        count -= uint32_t(k * 8);
        bits &= lowBits(count);
    }
    bool flush(bool slide)
    {
        const size_t n = w.pos - w.mark;
        if (n) {
            if (w.zlib)
                w.adler = uint32_t(adler32(w.adler, w.buf + w.mark, uInt(n)));
            if (!sink(ctx, w.buf + w.mark, n))
                return false;
        }
        w.mark = w.pos;
        if (slide) {
            const size_t keep = std::min(w.pos, w.window);
            memmove(w.buf, w.buf + w.pos - keep, keep);
            w.pos = w.mark = keep;
        }
        return true;
    }
    State blockEnd() const { return !w.last ? State::Header : w.zlib ? State::Trailer : State::Done; }

    enum class Fast : uint8_t { Margin, EndOfBlock, Corrupt };
    Fast fast();
    WindowResult data();
    WindowResult run();
};

/* The bulk loop, while the input holds kFastInput bytes and the buffer
 * kFastRoom. Bits above `count` may hold bytes read ahead; giveBack returns
 * them on the way out. */
Pass::Fast Pass::fast()
{
    const uint32_t *lt = w.lit, *dt = w.dist;
    uint8_t *const base = w.buf;
    uint8_t *out = base + w.pos, *const outLimit = base + w.capacity - kFastRoom;
    const uint8_t *const inLimit = end - kFastInput;
    const size_t window = w.window;
    uint64_t b = bits;
    uint32_t c = count;
    const uint8_t *i = in;
    Fast result = Fast::Margin;
    auto refill = [&] {
        b |= load64(i) << c;
        i += (63 - c) >> 3;
        c |= 56;
    };
    auto decode = [&](const uint32_t *t, uint32_t root) {
        uint32_t e = t[b & lowBits(root)];
        if (e & kSubtable) {
            b >>= root;
            c -= root;
            e = t[(e >> 16) + (b & lowBits((e >> 8) & 15))];
        }
        b >>= e & 0xFF;
        c -= e & 0xFF;
        return e;
    };
    auto extra = [&](uint32_t e) {
        const uint32_t k = (e >> 8) & 15;
        const uint32_t v = uint32_t(b & lowBits(k));
        b >>= k;
        c -= k;
        return (e >> 16) + v;
    };
    while (i <= inLimit && out <= outLimit) {
        refill();
        // 56 bits: up to three codes of 15 bits before the next refill.
        uint32_t e = decode(lt, kLitRoot);
        if (e & kLiteral) {
            *out++ = uint8_t(e >> 16);
            e = decode(lt, kLitRoot);
            if (e & kLiteral) {
                *out++ = uint8_t(e >> 16);
                e = decode(lt, kLitRoot);
                if (e & kLiteral) {
                    *out++ = uint8_t(e >> 16);
                    continue;
                }
            }
        }
        if (e & (kEndOfBlock | kInvalid)) {
            result = e & kEndOfBlock ? Fast::EndOfBlock : Fast::Corrupt;
            break;
        }
        if (c < 33) // 5 length extra bits, a 15-bit distance code and 13 extra bits
            refill();
        const uint32_t length = extra(e);
        const uint32_t d = decode(dt, kDistRoot);
        if (d & kInvalid) {
            result = Fast::Corrupt;
            break;
        }
        const size_t distance = extra(d);
        if (distance > window || distance > size_t(out - base)) {
            result = Fast::Corrupt;
            break;
        }
        copyMatch(out, distance, length);
        out += length;
    }
    w.pos = size_t(out - base);
    bits = b;
    count = c;
    in = i;
    giveBack();
    return result;
}

/* Decodes the current block's codes: the fast loop where it may run, else one
 * literal or one whole match at a time, taking nothing until all its bits
 * are held. */
WindowResult Pass::data()
{
    for (;;) {
        if (w.capacity - w.pos < kFastRoom && !flush(true))
            return WindowResult::Stopped;
        if (size_t(end - in) >= kFastInput) {
            switch (fast()) {
            case Fast::Margin:
                continue;
            case Fast::EndOfBlock:
                w.state = blockEnd();
                return WindowResult::More;
            case Fast::Corrupt:
                return WindowResult::Corrupt;
            }
        }
        uint32_t need;
        const uint32_t e = peek(w.lit, kLitRoot, bits, need);
        if (need > count) {
            if (!pull())
                return WindowResult::More;
            continue;
        }
        if (e & kLiteral) {
            w.buf[w.pos++] = uint8_t(e >> 16);
            drop(need);
            continue;
        }
        if (e & kEndOfBlock) {
            drop(need);
            w.state = blockEnd();
            return WindowResult::More;
        }
        if (e & kInvalid)
            return WindowResult::Corrupt;
        uint32_t total = need + ((e >> 8) & 15);
        uint32_t distNeed = 0;
        const uint32_t d = total <= count ? peek(w.dist, kDistRoot, bits >> total, distNeed) : 0;
        if (total + distNeed > count || (!(d & kInvalid) && total + distNeed + ((d >> 8) & 15) > count)) {
            if (!pull())
                return WindowResult::More;
            continue;
        }
        if (d & kInvalid)
            return WindowResult::Corrupt;
        const uint32_t length = (e >> 16) + uint32_t((bits >> need) & lowBits((e >> 8) & 15));
        total += distNeed;
        const size_t distance = (d >> 16) + size_t((bits >> total) & lowBits((d >> 8) & 15));
        drop(total + ((d >> 8) & 15));
        if (distance > w.window || distance > w.pos)
            return WindowResult::Corrupt;
        copyMatch(w.buf + w.pos, distance, length);
        w.pos += length;
    }
}

WindowResult Pass::run()
{
    for (;;) {
        switch (w.state) {
        case State::ZlibHeader: {
            if (!need(16))
                return WindowResult::More;
            const uint32_t h0 = bits & 0xFF, h1 = (bits >> 8) & 0xFF;
            // Method 8, a window the decoder covers, the check, no preset dictionary.
            if ((h0 & 0x0F) != 8 || (h0 >> 4) + 8 > w.windowBits || (h0 << 8 | h1) % 31 || (h1 & 0x20))
                return WindowResult::Corrupt;
            drop(16);
            w.state = State::Header;
            break;
        }
        case State::Header: {
            if (!need(3))
                return WindowResult::More;
            w.last = bits & 1;
            const uint32_t type = (bits >> 1) & 3;
            drop(3);
            if (type == 0) {
                w.state = State::StoredLength;
            } else if (type == 1) {
                w.lit = fixedTables().lit;
                w.dist = fixedTables().dist;
                w.state = State::Data;
            } else if (type == 2) {
                w.state = State::Counts;
            } else {
                return WindowResult::Corrupt;
            }
            break;
        }
        case State::StoredLength: {
            drop(count & 7);
            if (!need(32))
                return WindowResult::More;
            const uint32_t len = bits & 0xFFFF;
            if (((bits >> 16) & 0xFFFF) != (~len & 0xFFFF))
                return WindowResult::Corrupt;
            drop(32);
            w.storedLeft = len;
            w.state = State::Stored;
            [[fallthrough]];
        }
        case State::Stored:
            while (w.storedLeft) {
                if (w.pos == w.capacity && !flush(true))
                    return WindowResult::Stopped;
                if (count >= 8) {
                    w.buf[w.pos++] = uint8_t(bits);
                    drop(8);
                    --w.storedLeft;
                    continue;
                }
                if (in == end)
                    return WindowResult::More;
                const size_t k = std::min({size_t(w.storedLeft), size_t(end - in), w.capacity - w.pos});
                memcpy(w.buf + w.pos, in, k);
                w.pos += k;
                in += k;
                w.storedLeft -= uint32_t(k);
            }
            w.state = blockEnd();
            break;
        case State::Counts:
            if (!need(14))
                return WindowResult::More;
            w.nlen = 257 + uint32_t(bits & 31);
            w.ndist = 1 + uint32_t((bits >> 5) & 31);
            w.ncode = 4 + uint32_t((bits >> 10) & 15);
            drop(14);
            if (w.nlen > 286 || w.ndist > 30)
                return WindowResult::Corrupt;
            w.have = 0;
            memset(w.lenLens, 0, sizeof w.lenLens);
            w.state = State::LengthCode;
            [[fallthrough]];
        case State::LengthCode:
            for (; w.have < w.ncode; ++w.have) {
                if (!need(3))
                    return WindowResult::More;
                w.lenLens[kLenOrder[w.have]] = uint8_t(bits & 7);
                drop(3);
            }
            if (!buildTable(w.lenTable, 1 << kLenRoot, kLenRoot, w.lenLens, 19, Code::Lengths))
                return WindowResult::Corrupt;
            w.have = 0;
            w.state = State::Lengths;
            [[fallthrough]];
        case State::Lengths: {
            const uint32_t all = w.nlen + w.ndist;
            while (w.have < all) {
                const uint32_t e = w.lenTable[bits & lowBits(kLenRoot)], len = e & 0xFF, sym = e >> 16;
                const uint32_t extraBits = sym < 16 ? 0 : sym == 16 ? 2 : sym == 17 ? 3 : 7;
                if (len + extraBits > count) {
                    if (!pull())
                        return WindowResult::More;
                    continue;
                }
                if (sym < 16) {
                    w.lens[w.have++] = uint8_t(sym);
                    drop(len);
                    continue;
                }
                uint32_t repeat = uint32_t((bits >> len) & lowBits(extraBits)) + (sym == 18 ? 11 : 3);
                if (sym == 16 && !w.have)
                    return WindowResult::Corrupt;
                if (repeat > all - w.have)
                    return WindowResult::Corrupt;
                memset(w.lens + w.have, sym == 16 ? w.lens[w.have - 1] : 0, repeat);
                w.have += repeat;
                drop(len + extraBits);
            }
            if (!w.lens[256] || !buildTable(w.litTable, kLitSize, kLitRoot, w.lens, w.nlen, Code::Literals) ||
                !buildTable(w.distTable, kDistSize, kDistRoot, w.lens + w.nlen, w.ndist, Code::Distances))
                return WindowResult::Corrupt;
            w.lit = w.litTable;
            w.dist = w.distTable;
            w.state = State::Data;
            break;
        }
        case State::Data: {
            const WindowResult r = data();
            if (w.state == State::Data)
                return r;
            break;
        }
        case State::Trailer: {
            drop(count & 7);
            if (!need(32))
                return WindowResult::More;
            if (!flush(false))
                return WindowResult::Stopped;
            if (__builtin_bswap32(uint32_t(bits)) != w.adler)
                return WindowResult::Corrupt;
            drop(32);
            w.state = State::Done;
            break;
        }
        case State::Done:
            giveBack();
            return WindowResult::Done;
        }
    }
}

}  // namespace

namespace tuz::compress {

WindowInflater *windowInflaterCreate()
{
    auto *w = static_cast<WindowInflater *>(tuzCallocAt(1, sizeof(WindowInflater), TUZ_HERE));
    if (w)
        w->state = State::Done;
    return w;
}

void windowInflaterDestroy(WindowInflater *w)
{
    if (!w)
        return;
    tuzFreeAt(w->buf, TUZ_HERE);
    tuzFreeAt(w, TUZ_HERE);
}

bool windowInflaterStart(WindowInflater *w, uint8_t bits, bool zlibWrapper)
{
    const size_t window = size_t(1) << bits, capacity = window + kOutput;
    if (w->capacity < capacity) {
        auto *buf = static_cast<uint8_t *>(tuzMallocAt(capacity, TUZ_HERE));
        if (!buf)
            return false;
        tuzFreeAt(w->buf, TUZ_HERE);
        w->buf = buf;
        w->capacity = capacity;
    }
    w->window = window;
    w->windowBits = bits;
    w->zlib = zlibWrapper;
    w->state = zlibWrapper ? State::ZlibHeader : State::Header;
    w->last = false;
    w->lit = w->dist = nullptr;
    w->adler = 1;
    w->bits = 0;
    w->count = 0;
    w->pos = w->mark = 0;
    return true;
}

WindowResult windowInflaterRun(WindowInflater *w, const uint8_t *&p, size_t &n, WindowSink sink, ptr ctx)
{
    Pass pass{*w, p, p + n, p, w->bits, w->count, sink, ctx};
    WindowResult r = pass.run();
    if (r != WindowResult::Stopped && !pass.flush(false))
        r = WindowResult::Stopped;
    w->bits = pass.bits;
    w->count = pass.count;
    n -= size_t(pass.in - p);
    p = pass.in;
    return r;
}

}  // namespace tuz::compress
