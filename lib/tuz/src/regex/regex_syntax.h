/* The syntax tree the parser builds and the compiler reads, the parser entry
 * and the built-in class tables (Perl, POSIX, Unicode). Nodes are runs of
 * 32-bit cells: a kind cell, then its arguments; cell index 0 is the empty
 * node. */
#ifndef TUZ_REGEX_SYNTAX_H
#define TUZ_REGEX_SYNTAX_H

#include "regex/regex_internal.h"
#include "text/unicode_tables.h"

namespace tuz::regex {

enum NodeKind : uint32_t {
    N_EMPTY = 0,
    N_CHAR = 1,         // code point
    N_CONCAT = 2,       // left, right
    N_ALT = 3,          // left, right (left preferred)
    N_REPEAT = 4,       // child, min, max
    N_REPEAT_LAZY = 5,  // child, min, max
    N_GROUP = 6,        // child, flags set, flags cleared, capture number
    N_FLAGS_GROUP = 7,  // child, flags set, flags cleared
    N_CLASS_RANGE = 8,  // low, high
    N_CLASS_NAMED = 9,  // class id, range count
    N_CLASS_NOT = 10,   // child
    N_CLASS_OR = 11,    // left, right
    N_ANY_CHAR = 12,
    N_ANY_BYTE = 13,
    N_ASSERT = 14,      // assertion bits
};

inline constexpr uint32_t kRepeatMax = 100000;
inline constexpr uint32_t kRepeatUnbounded = kRepeatMax + 1;
inline constexpr uint32_t kTreeLimit = 1000000;       // cells
inline constexpr size_t kGroupNameLimit = 1000000;    // bytes

inline bool isClassKind(uint32_t kind) { return kind >= N_CLASS_RANGE && kind <= N_CLASS_OR; }

/* A parsed pattern: the tree with its root (the implicit group 0) and the
 * capture list. */
struct Syntax {
    Buf<uint32_t> Cells;
    uint32_t Root = 0;
    Buf<CaptureName> Captures;  // one per capturing group, group 0 excluded
    Buf<char> Names;            // every name followed by a NUL
};

/* 0, or -1 / -2 / -3 with *error filled; on failure the syntax is empty. */
int parse(const char *pattern, size_t length, uint32_t flags, const Allocator &alloc, Syntax *out,
          CompileError *error);
void syntaxFree(Syntax *syntax, const Allocator &alloc);

/* Built-in classes. A CLASS_NAMED node holds a class id: the Perl classes,
 * then the POSIX ones, then the Unicode properties. */
struct NamedClass {
    uint32_t Id;
    uint32_t RangeCount;
};

NamedClass perlClass(char letter);  // 'd', 's' or 'w'
bool posixClassFind(const char *name, size_t size, NamedClass *out);
/* The entries a \p name stands for (1, or up to 7 for a one-letter group),
 * in order; 0 when the name is unknown. */
size_t unicodeClassFind(const char *name, size_t size, NamedClass out[8]);

/* Reads the ranges of a class id in ascending order. */
class NamedRanges {
public:
    explicit NamedRanges(uint32_t id);
    bool next(uint32_t *low, uint32_t *high);

private:
    const uint32_t (*fixed_)[2] = nullptr;  // Perl and POSIX ranges
    uint32_t left_ = 0;
    unicode::RangeReader unicode_;
};

}  // namespace tuz::regex

#endif
