// Test support for the compiled program: compiling on a tracking allocator,
// a printer of instruction words, and a reference runner that follows the
// program's priorities depth-first (the first accepting path wins, as in
// leftmost-first matching) to check what the compiled code accepts.
#ifndef TUZ_TESTS_REGEX_PROGRAM_SUPPORT_H
#define TUZ_TESTS_REGEX_PROGRAM_SUPPORT_H

#include "regex/regex_internal.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace regex_test {

using namespace tuz::regex;

/* malloc-backed allocator that counts live blocks and bytes and can fail
 * the n-th request. */
struct TrackingAllocator {
    long Live = 0;
    long Requests = 0;
    long FailAt = -1;
    size_t Bytes = 0;
    size_t PeakBytes = 0;

    static void *resize(void *ctx, void *old, size_t oldSize, size_t size)
    {
        auto *self = static_cast<TrackingAllocator *>(ctx);
        if (size == 0) {
            if (old) {
                self->Live--;
                self->Bytes -= oldSize;
            }
            free(old);
            return nullptr;
        }
        if (self->Requests++ == self->FailAt)
            return nullptr;
        void *p = realloc(old, size);
        if (p) {
            self->Live += !old;
            self->Bytes += size - (old ? oldSize : 0);
            self->PeakBytes = std::max(self->PeakBytes, self->Bytes);
        }
        return p;
    }
    Allocator get() { return Allocator{resize, this}; }
};

struct Compiled {
    TrackingAllocator Heap;
    Program *Code = nullptr;
    int Rc = 0;
    CompileError Error;

    explicit Compiled(const std::string &pattern, uint32_t flags = 0)
    {
        Rc = compile(pattern.data(), pattern.size(), flags, Heap.get(), &Code, &Error);
    }
    ~Compiled() { programFree(Code); }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
    uint32_t size() const { return uint32_t(Code->Code.Size); }
};

inline std::string describe(uint64_t w)
{
    char buf[96];
    uint32_t next = instNext(w), param = instParam(w);
    switch (instOp(w)) {
    case OP_RANGE: snprintf(buf, sizeof buf, "RANGE %02X-%02X -> %u", rangeLow(w), rangeHigh(w), next); break;
    case OP_SPLIT: snprintf(buf, sizeof buf, "SPLIT -> %u, %u", next, param); break;
    case OP_MATCH: snprintf(buf, sizeof buf, "MATCH %u -> %u", param, next); break;
    case OP_ASSERT: snprintf(buf, sizeof buf, "ASSERT %02X -> %u", param, next); break;
    }
    return buf;
}

inline std::vector<std::string> listing(const Program &p)
{
    std::vector<std::string> out;
    for (size_t pc = 0; pc < p.Code.Size; pc++)
        out.push_back(pc == 0 ? (p.Code[0] == 0 ? "placeholder" : "?") : describe(p.Code[pc]));
    return out;
}

/* Runs from an entry over bytes (already reversed, with reverse set, for
 * reverse code). With full set, only a path that accepts at the end of the
 * bytes counts. */
class Runner {
public:
    Runner(const Program &p, const std::string &bytes, bool full, bool reverse = false)
        : p_(p), s_(bytes), full_(full), reverse_(reverse), slots_(2 * p.Captures.Size + 2, -1)
    {
    }
    /* Assertions still see the bytes before start. */
    bool run(uint32_t entry, size_t start = 0) { return dfs(entry, start); }
    long slot(size_t k) const { return slots_[k]; }
    long end() const { return end_; }

private:
    static bool word(int c)
    {
        return c >= 0 && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_');
    }
    bool holds(uint32_t bits, size_t pos) const
    {
        int prev = pos > 0 ? (unsigned char)s_[pos - 1] : -1;
        int next = pos < s_.size() ? (unsigned char)s_[pos] : -2;
        uint32_t ctx = 0;
        if (prev == -1 || prev == '\n')
            ctx |= kAssertLineBegin;
        if (prev == -1)
            ctx |= kAssertTextBegin;
        if (next == -2 || next == '\n')
            ctx |= kAssertLineEnd;
        if (next == -2)
            ctx |= kAssertTextEnd;
        // Between a lead or continuation byte and a continuation byte (in
        // text order) neither word assertion holds.
        auto continuation = [](int c) { return c >= 0x80 && c <= 0xBF; };
        auto leading = [&](int c) { return continuation(c) || (c >= 0xC2 && c <= 0xF4); };
        int before = reverse_ ? next : prev, after = reverse_ ? prev : next;
        if (leading(before) && continuation(after))
            return (bits & ~ctx) == 0;
        ctx |= word(prev) != word(next) ? kAssertWord : kAssertNotWord;
        return (bits & ~ctx) == 0;
    }
    bool dfs(uint32_t pc, size_t pos)
    {
        if (!seen_.insert({pc, pos}).second)
            return false;
        uint64_t w = p_.Code[pc];
        uint32_t next = instNext(w), param = instParam(w);
        switch (instOp(w)) {
        case OP_RANGE: {
            if (pos >= s_.size())
                return false;
            unsigned b = (unsigned char)s_[pos];
            return b >= rangeLow(w) && b <= rangeHigh(w) && next && dfs(next, pos + 1);
        }
        case OP_SPLIT: return (next && dfs(next, pos)) || (param && dfs(param, pos));
        case OP_ASSERT: return next && holds(param, pos) && dfs(next, pos);
        case OP_MATCH: {
            if (next == 0) {
                if (full_ && pos != s_.size())
                    return false;
                slots_[param] = long(pos);
                end_ = long(pos);
                return true;
            }
            long old = slots_[param];
            slots_[param] = long(pos);
            if (dfs(next, pos))
                return true;
            slots_[param] = old;
            return false;
        }
        }
        return false;
    }

    const Program &p_;
    std::string s_;
    bool full_;
    bool reverse_;
    std::vector<long> slots_;
    std::set<std::pair<uint32_t, size_t>> seen_;
    long end_ = -1;
};

inline std::string utf8(uint32_t c)
{
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | (c >> 18));
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

/* Whether the anchored code of one direction accepts exactly these bytes. */
inline bool accepts(const Program &p, const std::string &bytes, bool reverse = false)
{
    std::string s = reverse ? std::string(bytes.rbegin(), bytes.rend()) : bytes;
    Runner r(p, s, true, reverse);
    return r.run(p.Entries[reverse ? ENTRY_ANCHORED_REVERSE : ENTRY_ANCHORED_FORWARD]);
}

}  // namespace regex_test

#endif
