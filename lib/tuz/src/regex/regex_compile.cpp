/* The compiler: walks the syntax tree with an explicit stack, once forward
 * and once in reverse, into one program of 64-bit instructions, each
 * direction followed by its unanchored prefix. Every node takes the list of
 * dangling arrows that lead into it and returns the list that leads out.
 * Repetitions compile their child once and copy the block. Also the set
 * program builder and the capture readers. */
#include "regex/regex_compiler.h"

#include <cassert>

namespace tuz::regex {

uint32_t Builder::failLimit()
{
    if (!Fail) {
        Fail = kFailLimit;
        Err->Message = "maximum compiled program size exceeded";
        Err->Offset = 0;
    }
    return 0;
}

namespace {

struct Frame {
    uint32_t Node;
    uint32_t Flags;
    uint32_t Step;
    uint32_t Pc;     // a SPLIT or MATCH emitted by an earlier step
    uint32_t Block;  // start of a repetition's first copy
    PatchList In;
    PatchList Acc;
};

class Walker {
public:
    Walker(Builder &b, const uint32_t *cells) : b_(b), cells_(cells) {}
    ~Walker()
    {
        frames_.release(b_.A);
        holes_.release(b_.A);
    }
    /* Compiles the tree under root in the builder's direction. */
    bool run(uint32_t root);

private:
    bool push(uint32_t node, uint32_t flags, PatchList in)
    {
        if (!frames_.push(b_.A, Frame{node, flags, 0, 0, 0, in, {}}))
            return b_.failMemory();
        return true;
    }
    bool step(Frame &f);
    bool single(uint64_t word, PatchList in)
    {
        uint32_t pc = b_.emit(word);
        if (!pc)
            return false;
        b_.patch(in, pc);
        result_ = Builder::one(pc * 2);
        return true;
    }
    bool repeatStep(Frame &f);
    bool copyBlock(uint32_t start, uint32_t end, uint32_t *copy, PatchList *exits);
    uint32_t assertion(uint32_t bits, uint32_t flags) const;

    Builder &b_;
    const uint32_t *cells_;
    Buf<Frame> frames_;
    Buf<uint32_t> holes_;  // exits of the block being copied
    PatchList result_;
};

/* Reverse code swaps the line and text assertions; without multi-line mode
 * the line forms become the text forms. */
uint32_t Walker::assertion(uint32_t bits, uint32_t flags) const
{
    if (b_.Reverse) {
        uint32_t swapped = bits & (kAssertWord | kAssertNotWord);
        if (bits & kAssertLineBegin)
            swapped |= kAssertLineEnd;
        if (bits & kAssertLineEnd)
            swapped |= kAssertLineBegin;
        if (bits & kAssertTextBegin)
            swapped |= kAssertTextEnd;
        if (bits & kAssertTextEnd)
            swapped |= kAssertTextBegin;
        bits = swapped;
    }
    if (!(flags & kFlagMultiline)) {
        if (bits & kAssertLineBegin)
            bits = (bits & ~kAssertLineBegin) | kAssertTextBegin;
        if (bits & kAssertLineEnd)
            bits = (bits & ~kAssertLineEnd) | kAssertTextEnd;
    }
    return bits;
}

/* Appends a copy of [start, end): fields inside the block move with it, the
 * block's exits (holes_) become the copy's dangling list. */
bool Walker::copyBlock(uint32_t start, uint32_t end, uint32_t *copy, PatchList *exits)
{
    uint32_t len = end - start, at = uint32_t(b_.Code.Size);
    if (size_t(at) + len >= b_.Limit)
        return b_.failLimit();
    if (!b_.Code.reserve(b_.A, at + len) || !b_.SetIndex.reserve(b_.A, at + len))
        return b_.failMemory();
    uint32_t d = at - start;
    for (uint32_t pc = start; pc < end; pc++) {
        uint64_t w = b_.Code[pc];
        uint32_t next = instNext(w);
        if (next >= start && next < end)
            w = withNext(w, next + d);
        if (instOp(w) == OP_SPLIT) {
            uint32_t sec = instParam(w);
            if (sec >= start && sec < end)
                w = withParam(w, sec + d);
        }
        b_.Code.Data[b_.Code.Size++] = w;
        b_.SetIndex.Data[b_.SetIndex.Size++] = b_.SetIndex[pc];
    }
    PatchList list;
    for (size_t i = 0; i < holes_.Size; i++) {
        uint32_t arrow = holes_[i] + 2 * d;
        b_.setField(arrow, 0);
        list = b_.append(list, Builder::one(arrow));
    }
    *copy = at;
    *exits = list;
    return true;
}

/* Repetition after its child's first copy: further mandatory copies, then a
 * loop or the optional copies, each behind a SPLIT whose take branch is the
 * preferred one when greedy. */
bool Walker::repeatStep(Frame &f)
{
    uint32_t min = cells_[f.Node + 2], max = cells_[f.Node + 3];
    bool greedy = (cells_[f.Node] == N_REPEAT) == !(f.Flags & kFlagUngreedy);
    auto take = [greedy](uint32_t split) { return split * 2 + (greedy ? 0 : 1); };
    auto skip = [greedy](uint32_t split) { return split * 2 + (greedy ? 1 : 0); };
    uint32_t start = f.Block, end = uint32_t(b_.Code.Size);
    PatchList out = result_;
    if (start == end) {
        // A child without code matches only the empty string; so does any repetition of it.
        result_ = b_.append(f.Acc, out);
        return true;
    }
    holes_.Size = 0;
    for (uint32_t a = out.Head; a; a = b_.field(a))
        if (!holes_.push(b_.A, a))
            return b_.failMemory();
    uint32_t last = start;
    for (uint32_t i = 1; i < min; i++) {
        uint32_t copy;
        PatchList exits;
        if (!copyBlock(start, end, &copy, &exits))
            return false;
        b_.patch(out, copy);
        out = exits;
        last = copy;
    }
    if (max == kRepeatUnbounded) {
        uint32_t split = b_.emit(makeInst(OP_SPLIT, 0, 0));
        if (!split)
            return false;
        b_.patch(out, split);
        b_.setField(take(split), min == 0 ? f.Pc : last);
        result_ = b_.append(f.Acc, Builder::one(skip(split)));
        return true;
    }
    PatchList acc = f.Acc;
    for (uint32_t i = min == 0 ? 1 : min; i < max; i++) {
        uint32_t split = b_.emit(makeInst(OP_SPLIT, 0, 0));
        if (!split)
            return false;
        b_.patch(out, split);
        uint32_t copy;
        if (!copyBlock(start, end, &copy, &out))
            return false;
        b_.setField(take(split), copy);
        acc = b_.append(acc, Builder::one(skip(split)));
    }
    result_ = b_.append(acc, out);
    return true;
}

/* Advances the top frame by one step; pops it when its node is done. */
bool Walker::step(Frame &f)
{
    uint32_t n = f.Node, kind = cells_[n];
    switch (kind) {
    case N_EMPTY: result_ = f.In; break;
    case N_CHAR:
        if (cells_[n + 1] >= 0x80 || (f.Flags & kFlagIgnoreCase)) {
            if (!compileClass(b_, cells_, n, f.Flags, f.In, &result_))
                return false;
            break;
        }
        if (!single(makeInst(OP_RANGE, 0, cells_[n + 1] * 0x101u), f.In))
            return false;
        break;
    case N_ANY_BYTE:
        if (!single(makeInst(OP_RANGE, 0, 0xFF00), f.In))
            return false;
        break;
    case N_ASSERT:
        if (!single(makeInst(OP_ASSERT, 0, assertion(cells_[n + 1], f.Flags)), f.In))
            return false;
        break;
    case N_ANY_CHAR:
    case N_CLASS_RANGE:
    case N_CLASS_NAMED:
    case N_CLASS_NOT:
    case N_CLASS_OR:
        if (!compileClass(b_, cells_, n, f.Flags, f.In, &result_))
            return false;
        break;
    case N_CONCAT: {
        uint32_t first = cells_[n + (b_.Reverse ? 2 : 1)], second = cells_[n + (b_.Reverse ? 1 : 2)];
        if (f.Step == 0) {
            f.Step = 1;
            return push(first, f.Flags, f.In);
        }
        if (f.Step == 1) {
            f.Step = 2;
            return push(second, f.Flags, result_);
        }
        break;
    }
    case N_ALT:
        if (f.Step == 0) {
            uint32_t split = b_.emit(makeInst(OP_SPLIT, 0, 0));
            if (!split)
                return false;
            b_.patch(f.In, split);
            f.Pc = split;
            f.Step = 1;
            return push(cells_[n + 1], f.Flags, Builder::one(split * 2));
        }
        if (f.Step == 1) {
            f.Acc = result_;
            f.Step = 2;
            return push(cells_[n + 2], f.Flags, Builder::one(f.Pc * 2 + 1));
        }
        result_ = b_.append(f.Acc, result_);
        break;
    case N_GROUP:
    case N_FLAGS_GROUP: {
        uint32_t set = cells_[n + 2], cleared = cells_[n + 3];
        uint32_t flags = ((f.Flags | set) & ~cleared) & kFlagMask;
        bool capturing = kind == N_GROUP && !(set & kGroupNonCapturing);
        uint32_t slot = capturing ? cells_[n + 4] * 2 : 0;
        if (f.Step == 0) {
            PatchList in = f.In;
            if (capturing) {
                uint32_t pc = b_.emit(makeInst(OP_MATCH, 0, slot + (b_.Reverse ? 1 : 0)));
                if (!pc)
                    return false;
                b_.patch(in, pc);
                in = Builder::one(pc * 2);
            }
            f.Step = 1;
            return push(cells_[n + 1], flags, in);
        }
        if (capturing) {
            uint32_t pc = b_.emit(makeInst(OP_MATCH, 0, slot + (b_.Reverse ? 0 : 1)));
            if (!pc)
                return false;
            b_.patch(result_, pc);
            // Group 0's closing MATCH keeps next 0: it accepts.
            result_ = set & kGroupExpression ? PatchList{} : Builder::one(pc * 2);
        }
        break;
    }
    case N_REPEAT:
    case N_REPEAT_LAZY: {
        uint32_t min = cells_[n + 2], max = cells_[n + 3];
        if (f.Step == 0) {
            if (max == 0) {
                result_ = f.In;
                break;
            }
            PatchList in = f.In;
            if (min == 0) {
                bool greedy = (kind == N_REPEAT) == !(f.Flags & kFlagUngreedy);
                uint32_t split = b_.emit(makeInst(OP_SPLIT, 0, 0));
                if (!split)
                    return false;
                b_.patch(f.In, split);
                f.Pc = split;
                f.Acc = Builder::one(split * 2 + (greedy ? 1 : 0));
                in = Builder::one(split * 2 + (greedy ? 0 : 1));
            }
            f.Block = uint32_t(b_.Code.Size);
            f.Step = 1;
            return push(cells_[n + 1], f.Flags, in);
        }
        if (!repeatStep(f))
            return false;
        break;
    }
    default: assert(false && "unknown node kind"); return false;
    }
    frames_.Size--;
    return true;
}

bool Walker::run(uint32_t root)
{
    frames_.Size = 0;
    if (!push(root, 0, {}))
        return false;
    while (frames_.Size) {
        // The frame is copied: pushing a child may move the array.
        size_t at = frames_.Size - 1;
        Frame f = frames_[at];
        size_t before = frames_.Size;
        if (!step(f))
            return false;
        if (frames_.Size >= before)
            frames_[at] = f;
    }
    return true;
}

/* Two instructions: prefer the anchored entry here, else consume one byte
 * and try again one byte later. */
bool unanchoredPrefix(Builder &b, uint32_t entry, uint32_t *pc)
{
    uint32_t p = uint32_t(b.Code.Size);
    if (!b.emit(makeInst(OP_SPLIT, entry, p + 1)) || !b.emit(makeInst(OP_RANGE, p, 0xFF00)))
        return false;
    *pc = p;
    return true;
}

bool placeholder(Builder &b)
{
    if (!b.Code.push(b.A, 0) || !b.SetIndex.push(b.A, 0))
        return b.failMemory();
    return true;
}

template <class T>
void shrink(const Allocator &a, Buf<T> &buf)
{
    if (buf.Size == buf.Capacity || buf.Size == 0)
        return;
    if (void *p = a.resize(buf.Data, buf.Capacity * sizeof(T), buf.Size * sizeof(T))) {
        buf.Data = static_cast<T *>(p);
        buf.Capacity = buf.Size;
    }
}

/* Moves the builder's code into a new program. */
Program *finishProgram(Builder &b)
{
    auto *p = static_cast<Program *>(b.A.resize(nullptr, 0, sizeof(Program)));
    if (!p) {
        b.failMemory();
        return nullptr;
    }
    *p = Program{};
    p->Alloc = b.A;
    shrink(b.A, b.Code);
    shrink(b.A, b.SetIndex);
    p->Code = b.Code;
    p->SetIndex = b.SetIndex;
    b.Code = {};
    b.SetIndex = {};
    return p;
}

void builderFree(Builder &b)
{
    b.Code.release(b.A);
    b.SetIndex.release(b.A);
    b.Scratch.release(b.A);
}

}  // namespace

int compile(const char *pattern, size_t length, uint32_t flags, const Allocator &alloc,
            Program **out, CompileError *error)
{
    Syntax syntax;
    int rc = parse(pattern, length, flags & kFlagMask, alloc, &syntax, error);
    if (rc != 0)
        return rc;
    Builder b(alloc, error);
    uint32_t entries[4] = {1, 0, 0, 0};
    bool ok = placeholder(b);
    if (ok) {
        b.CurrentSet = 1;
        Walker walker(b, syntax.Cells.Data);
        ok = walker.run(syntax.Root) && unanchoredPrefix(b, 1, &entries[ENTRY_UNANCHORED_FORWARD]);
        if (ok) {
            entries[ENTRY_ANCHORED_REVERSE] = uint32_t(b.Code.Size);
            b.Reverse = true;
            ok = walker.run(syntax.Root) &&
                 unanchoredPrefix(b, entries[ENTRY_ANCHORED_REVERSE], &entries[ENTRY_UNANCHORED_REVERSE]);
        }
    }
    b.Scratch.release(alloc);
    Program *p = ok ? finishProgram(b) : nullptr;
    if (!p) {
        builderFree(b);
        syntaxFree(&syntax, alloc);
        return b.Fail ? b.Fail : kFailMemory;
    }
    memcpy(p->Entries, entries, sizeof entries);
    p->PatternCount = 1;
    // Group 0 first, then the parser's list.
    bool named = p->Captures.reserve(alloc, syntax.Captures.Size + 1);
    if (named) {
        p->Captures.Data[0] = {0, 0};
        if (syntax.Captures.Size)
            memcpy(p->Captures.Data + 1, syntax.Captures.Data, syntax.Captures.Size * sizeof(CaptureName));
        p->Captures.Size = syntax.Captures.Size + 1;
        shrink(alloc, syntax.Names);
        p->Names = syntax.Names;
        syntax.Names = {};
    }
    syntaxFree(&syntax, alloc);
    if (!named) {
        programFree(p);
        return kFailMemory;
    }
    *out = p;
    return 0;
}

void programFree(Program *program)
{
    if (!program)
        return;
    Allocator a = program->Alloc;
    program->Code.release(a);
    program->SetIndex.release(a);
    program->Captures.release(a);
    program->Names.release(a);
    a.release(program, sizeof(Program));
}

size_t captureCount(const Program *program) { return program->Captures.Size; }

const char *captureName(const Program *program, size_t index, size_t *length)
{
    const CaptureName &c = program->Captures[index];
    *length = c.NameSize;
    return c.NameSize ? program->Names.Data + c.NameOffset : nullptr;
}

int setCompile(const Program *const *programs, size_t count, const Allocator &alloc, Program **out,
               CompileError *error)
{
    Builder b(alloc, error);
    b.Limit = kNextLimit;
    bool ok = placeholder(b);
    uint32_t split = 0;
    for (size_t i = 0; ok && i < count; i++) {
        if (split)
            b.setField(split * 2 + 1, uint32_t(b.Code.Size));
        split = 0;
        if (i + 1 < count) {
            uint32_t at = uint32_t(b.Code.Size);
            ok = (split = b.emit(makeInst(OP_SPLIT, at + 1, 0))) != 0;
            if (!ok)
                break;
        }
        const Program &p = *programs[i];
        uint32_t from = p.Entries[ENTRY_ANCHORED_FORWARD], to = p.Entries[ENTRY_UNANCHORED_FORWARD];
        uint32_t at = uint32_t(b.Code.Size), len = to - from;
        if (uint64_t(at) + len >= b.Limit || uint64_t(i) + 1 > UINT32_MAX) {
            ok = b.failLimit();
            break;
        }
        if (!b.Code.reserve(alloc, at + len) || !b.SetIndex.reserve(alloc, at + len)) {
            ok = b.failMemory();
            break;
        }
        uint32_t d = at - from;
        for (uint32_t pc = from; pc < to; pc++) {
            uint64_t w = p.Code[pc];
            if (instNext(w))
                w = withNext(w, instNext(w) + d);
            if (instOp(w) == OP_SPLIT)
                w = withParam(w, instParam(w) + d);
            b.Code.Data[b.Code.Size++] = w;
            b.SetIndex.Data[b.SetIndex.Size++] = uint32_t(i + 1);
        }
    }
    if (ok && count == 0) {
        // No member: an entry that never holds.
        ok = b.emit(makeInst(OP_ASSERT, 0, kAssertWord | kAssertNotWord)) != 0;
    }
    uint32_t prefix = 0;
    ok = ok && unanchoredPrefix(b, 1, &prefix);
    Program *p = ok ? finishProgram(b) : nullptr;
    if (p) {
        p->Entries[ENTRY_ANCHORED_FORWARD] = 1;
        p->Entries[ENTRY_UNANCHORED_FORWARD] = prefix;
        p->PatternCount = uint32_t(count);
        if (p->Captures.push(alloc, CaptureName{0, 0})) {
            *out = p;
            return 0;
        }
        programFree(p);
        return kFailMemory;
    }
    builderFree(b);
    return b.Fail ? b.Fail : kFailMemory;
}

}  // namespace tuz::regex
