/* What the two halves of the compiler share: the program under construction
 * with its instruction limit, and the lists of dangling arrows threaded
 * through the unfilled next and secondary fields (arrow pc*2 for a next
 * field, pc*2+1 for a secondary field; 0 ends a list). */
#ifndef TUZ_REGEX_COMPILER_H
#define TUZ_REGEX_COMPILER_H

#include "regex/regex_syntax.h"

namespace tuz::regex {

struct PatchList {
    uint32_t Head = 0;
    uint32_t Tail = 0;
};

struct Range {
    uint32_t Low;
    uint32_t High;
};

/* Scratch of the class compiler, kept for the whole compilation. */
struct ClassScratch {
    Buf<Range> Ranges;
    Buf<uint32_t> Pending;  // segment starts of open CLASS_NOT nodes
    Buf<uint64_t> Seen;     // per open segment: named classes already in it
    Buf<uint32_t> Walk;     // class subtree walk stack
    Buf<uint8_t> Bytes;     // one UTF-8 byte-range sequence under construction
    Buf<uint32_t> Trie;     // trie nodes, 5 words each
    Buf<uint32_t> Shared;   // canonical nodes, 5 words each
    Buf<uint32_t> Table;    // hash table of canonical nodes
    void release(const Allocator &a);
};

class Builder {
public:
    Builder(const Allocator &alloc, CompileError *error) : A(alloc), Err(error) {}

    /* Appends one instruction; 0 (with Fail set) at the limit or without memory. */
    uint32_t emit(uint64_t word)
    {
        if (Code.Size + 1 >= Limit)
            return failLimit();
        if (!Code.push(A, word) || !SetIndex.push(A, CurrentSet))
            return failMemory();
        return uint32_t(Code.Size - 1);
    }
    uint32_t field(uint32_t arrow) const
    {
        uint64_t w = Code[arrow >> 1];
        return arrow & 1 ? instParam(w) : instNext(w);
    }
    void setField(uint32_t arrow, uint32_t value)
    {
        uint64_t &w = Code[arrow >> 1];
        w = arrow & 1 ? withParam(w, value) : withNext(w, value);
    }
    void patch(PatchList list, uint32_t target)
    {
        for (uint32_t a = list.Head; a;) {
            uint32_t next = field(a);
            setField(a, target);
            a = next;
        }
    }
    PatchList append(PatchList a, PatchList b)
    {
        if (!a.Head)
            return b;
        if (!b.Head)
            return a;
        setField(a.Tail, b.Head);
        return {a.Head, b.Tail};
    }
    static PatchList one(uint32_t arrow) { return {arrow, arrow}; }

    uint32_t failLimit();
    uint32_t failMemory()
    {
        if (!Fail)
            Fail = kFailMemory;
        return 0;
    }

    Allocator A;
    CompileError *Err;
    Buf<uint64_t> Code;
    Buf<uint32_t> SetIndex;
    uint32_t CurrentSet = 0;
    uint32_t Limit = kProgramLimit;
    bool Reverse = false;
    int Fail = 0;
    ClassScratch Scratch;
};

/* Compiles the character set of node (a class subtree, CHAR or ANY_CHAR)
 * under flags as a UTF-8 automaton: patches in to its first instruction and
 * returns its dangling exits in *out. */
bool compileClass(Builder &b, const uint32_t *cells, uint32_t node, uint32_t flags, PatchList in,
                  PatchList *out);

}  // namespace tuz::regex

#endif
