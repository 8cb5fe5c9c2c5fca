/* The regular-expression engine's internal interface: the compiled program
 * (64-bit instruction words in both directions with their entry points), the
 * allocator callback every engine allocation goes through, the compile,
 * capture and set-program operations and the execution context with its
 * search, full-match and set-match operations that the public module drives. */
#ifndef TUZ_REGEX_INTERNAL_H
#define TUZ_REGEX_INTERNAL_H

#include <tuz/error.h>
#include <tuz/regex.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tuz::regex {

inline constexpr const char kDomain[] = "tuz.regex";

/* Contract failures of the public calls: code 0 in the module's domain. */
void raiseContract(xerrkind kind, const char *message);
inline void raiseArgument() { raiseContract(XERR_ARGUMENT, "invalid argument"); }

/* (context, old block or null, old size, new size) -> new block or null; a
 * new size of 0 frees the old block and returns null. */
using ResizeProc = void *(*)(void *context, void *old, size_t oldSize, size_t newSize);

struct Allocator {
    ResizeProc Resize;
    void *Context;

    void *resize(void *old, size_t oldSize, size_t newSize) const
    {
        return Resize(Context, old, oldSize, newSize);
    }
    void release(void *block, size_t size) const
    {
        if (block)
            Resize(Context, block, size, 0);
    }
};

/* A growable array of trivially copyable T on the engine allocator, doubling. */
template <class T>
struct Buf {
    T *Data = nullptr;
    size_t Size = 0;
    size_t Capacity = 0;

    bool reserve(const Allocator &a, size_t need)
    {
        if (need <= Capacity)
            return true;
        size_t cap = Capacity ? Capacity : 16;
        while (cap < need) {
            if (cap > SIZE_MAX / 2 / sizeof(T))
                return false;
            cap *= 2;
        }
        void *p = a.resize(Data, Capacity * sizeof(T), cap * sizeof(T));
        if (!p)
            return false;
        Data = static_cast<T *>(p);
        Capacity = cap;
        return true;
    }
    bool push(const Allocator &a, const T &v)
    {
        if (Size == Capacity && !reserve(a, Size + 1))
            return false;
        Data[Size++] = v;
        return true;
    }
    void release(const Allocator &a)
    {
        a.release(Data, Capacity * sizeof(T));
        Data = nullptr;
        Size = Capacity = 0;
    }
    T &operator[](size_t i) { return Data[i]; }
    const T &operator[](size_t i) const { return Data[i]; }
};

/* Failure codes of compile and set compile. */
inline constexpr int kFailMemory = -1, kFailSyntax = -2, kFailLimit = -3;

/* Message and byte offset of a -2 or -3 failure (offset 0 for limits). */
struct CompileError {
    const char *Message = nullptr;
    size_t Offset = 0;
};

/* Compile flags (the public xregexflag bits) and the group-only bits. */
inline constexpr uint32_t kFlagIgnoreCase = 0x1;
inline constexpr uint32_t kFlagMultiline = 0x2;
inline constexpr uint32_t kFlagDotAll = 0x4;
inline constexpr uint32_t kFlagUngreedy = 0x8;
inline constexpr uint32_t kFlagMask = 0xF;
inline constexpr uint32_t kGroupNonCapturing = 0x10;
inline constexpr uint32_t kGroupExpression = 0x20;

/* Assertion bits shared by the parser, the compiler and the engine. */
inline constexpr uint32_t kAssertLineBegin = 0x1;
inline constexpr uint32_t kAssertLineEnd = 0x2;
inline constexpr uint32_t kAssertTextBegin = 0x4;
inline constexpr uint32_t kAssertTextEnd = 0x8;
inline constexpr uint32_t kAssertWord = 0x10;
inline constexpr uint32_t kAssertNotWord = 0x20;

/* Instruction word: opcode in bits 0-1, next pc in bits 2-31, parameter in
 * bits 32-63. pc 0 is an all-zero placeholder; next 0 means none. */
enum Opcode : uint32_t { OP_RANGE = 0, OP_SPLIT = 1, OP_MATCH = 2, OP_ASSERT = 3 };

inline constexpr uint32_t kProgramLimit = 100000;  // a program this large fails
inline constexpr uint32_t kNextLimit = 1u << 30;   // pcs the next field can hold

inline constexpr uint64_t makeInst(Opcode op, uint32_t next, uint32_t param)
{
    return uint64_t(op) | (uint64_t(next) << 2) | (uint64_t(param) << 32);
}
inline constexpr Opcode instOp(uint64_t w) { return Opcode(w & 3); }
inline constexpr uint32_t instNext(uint64_t w) { return uint32_t(w) >> 2; }
inline constexpr uint32_t instParam(uint64_t w) { return uint32_t(w >> 32); }
inline constexpr uint64_t withNext(uint64_t w, uint32_t next)
{
    return (w & ~uint64_t(0xFFFFFFFCu)) | (uint64_t(next) << 2);
}
inline constexpr uint64_t withParam(uint64_t w, uint32_t param)
{
    return (w & 0xFFFFFFFFu) | (uint64_t(param) << 32);
}
inline constexpr uint32_t rangeLow(uint64_t w) { return instParam(w) & 0xFF; }
inline constexpr uint32_t rangeHigh(uint64_t w) { return (instParam(w) >> 8) & 0xFF; }

enum Entry : uint32_t {
    ENTRY_ANCHORED_FORWARD = 0,
    ENTRY_ANCHORED_REVERSE = 1,
    ENTRY_UNANCHORED_FORWARD = 2,
    ENTRY_UNANCHORED_REVERSE = 3,
};

/* Group k's name: NameSize bytes at NameOffset of Names (NUL after them);
 * unnamed groups and group 0 have NameSize 0. */
struct CaptureName {
    size_t NameOffset;
    size_t NameSize;
};

/* Immutable after compilation; owned by the regex or set that built it. */
struct Program {
    Allocator Alloc;
    Buf<uint64_t> Code;          // instructions, placeholder included
    Buf<uint32_t> SetIndex;      // one pattern number per instruction
    uint32_t Entries[4];         // indexed by Entry
    uint32_t PatternCount;
    Buf<CaptureName> Captures;   // one per group, group 0 included
    Buf<char> Names;
};

/* Parses and compiles pattern[0, length) (valid or not: it is checked) with
 * the four flag bits. 0 with *out set, or a failure code with *error filled
 * for -2 and -3. Every partial allocation is freed on failure. */
int compile(const char *pattern, size_t length, uint32_t flags, const Allocator &alloc,
            Program **out, CompileError *error);
void programFree(Program *program);
size_t captureCount(const Program *program);
/* Name bytes of group index (NUL-terminated), or null with *length 0. */
const char *captureName(const Program *program, size_t index, size_t *length);
/* Joins the anchored forward code of programs[0, count) into one set
 * program (no reverse code): 0, -1 or -3. */
int setCompile(const Program *const *programs, size_t count, const Allocator &alloc, Program **out,
               CompileError *error);

/* Execution (regex_exec.cpp): one context per matcher or set matcher, on a
 * program that outlives it; one thread at a time. Results: 1 match, 0 none,
 * kExecMemory when an allocation failed (the context stays usable),
 * kExecFailed for a broken engine limit. A start beyond the length gives 0. */
struct Context;
inline constexpr int kExecMemory = -1, kExecFailed = -2;

/* 0, or kExecMemory. */
int contextCreate(const Program *program, const Allocator &alloc, Context **out);
void contextDestroy(Context *context);
/* The leftmost-first match beginning at or after start (exactly at start when
 * anchored). Fills spanCount spans and matched flags (group 0 first); with
 * spanCount 0 it only tells whether there is a match. */
int search(Context *context, const char *text, size_t length, size_t start, bool anchored, size_t spanCount,
           xregexspan *spans, uint32_t *matched);
/* A match covering the whole text, preferred path first. */
int fullMatch(Context *context, const char *text, size_t length, size_t spanCount, xregexspan *spans,
              uint32_t *matched);
/* On a set program: every pattern (0-based, ascending) matching at or after
 * start, up to capacity of them in indices, their number in *count. */
int setMatch(Context *context, const char *text, size_t length, size_t start, size_t capacity, uint32_t *indices,
             size_t *count);

/* Whether the anchored forward code can accept without consuming a byte
 * (assertions taken as holding); false without memory. */
bool programMatchesEmpty(const Program &program, const Allocator &alloc, bool *out);

/* The public module's shared pieces (regex.cpp). */
const Allocator &heapAllocator();
/* Checks a compile configuration, raising its "compile" errors. */
bool configValid(const xregexconfig *config);
void raiseCompile(xerrkind kind, int32_t code, const char *message);
/* Reads error data that is exactly key followed by a decimal number; false
 * without raising for other data or domains (a null value raises). */
bool errorNumber(const xerror *error, const char *key, size_t *value);
/* tuzRegexMatcherFind computing groups 0 to spans - 1 only, for callers
 * that read no other group (Next then keeps to them): a pattern's groups
 * cost nothing when only the whole match is wanted. */
xregexresult matcherFind(xregexmatcher *matcher, xstrview text, size_t start, size_t spans);
/* Raises the error of a negative engine result: MEMORY "out of memory" unless
 * the allocator already raised since before, else INTERNAL 1504 with the
 * operation. */
void raiseEngine(int rc, const char *operation, const xerror *before);

}  // namespace tuz::regex

/* The compiled regular expression, immutable after compilation. */
struct xregex {
    volatile int32_t Count;
    tuz::regex::Program *Code;
    char *Pattern;  // private copy, NUL-terminated
    size_t PatternSize;
    size_t CaptureCount;
    uint32_t Flags;
};

#endif
