/* What the template sources share: the compiled form (flat record arrays
 * addressed by 32-bit indices, the literal buffer, the definition map, the
 * registry reference), the registry's entries, the growable record array and
 * the module's error raisers with their source locations. */
#ifndef TUZ_TEMPLATE_INTERNAL_H
#define TUZ_TEMPLATE_INTERNAL_H

#include <tuz/map.h>
#include <tuz/memory.h>
#include <tuz/template.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace tuz::templ {

inline constexpr const char kDomain[] = TUZ_TEMPLATE_DOMAIN;
inline constexpr uint32_t kNone = UINT32_MAX;

/* ---- records ------------------------------------------------------------ */

struct Node {
    uint16_t Type;
    uint16_t Output;
    uint32_t Offset, Size;
    union {
        struct { uint32_t Offset, Size; } Text;  // TEXT, RAW
        struct { uint32_t PathOffset, PathSize, FirstSegment, SegmentCount, FormatOffset, FormatSize; } Out;
        struct { uint32_t CondOffset, CondSize, Expr, TrueOffset, TrueSize, FalseOffset, FalseSize; } Inline;
        struct { uint32_t FirstBranch, BranchCount, Next; } If;
        struct { uint32_t Start, End, Step, BodyFirst, BodyEnd, Next; } For;
        struct { uint32_t Expr, ExprOffset, ExprSize, BodyFirst, BodyEnd, Next; } Foreach;
        struct { uint32_t NameOffset, NameSize, BodyFirst, BodyEnd, Next; } Define;
        struct { uint32_t Expr, ExprOffset, ExprSize; } Include;
        struct {
            uint32_t Entry, NameOffset, NameSize, FirstArg, ArgCount, BodyFirst, BodyEnd, RawOffset, RawSize, Next;
        } Ext;
    } U;
};

enum ExprKind : uint16_t {
    kExNull = 1, kExBool, kExInt, kExFloat, kExString, kExPath, kExNot,
    kExEq, kExNe, kExApprox, kExGt, kExLt, kExGe, kExLe, kExAnd, kExOr
};

struct Expr {
    uint16_t Kind;
    uint32_t Offset, Size;
    uint32_t Left, Right;
    uint32_t FirstSegment, SegmentCount;
    uint32_t LitOffset, LitSize;
    union {
        bool Bool;
        int64_t Int;
        double Float;
    } Lit;
};

enum SegmentKind : uint8_t { kSegKey = 1, kSegIndex = 2 };

struct Segment {
    uint8_t Kind;
    uint32_t Offset, Size;
    int64_t Index;
};

struct Branch {
    uint32_t Cond;  // kNone for else
    uint32_t Offset, Size;
    uint32_t BodyFirst, BodyEnd;
    uint32_t Next;
};

struct Arg {
    uint32_t NameOffset, NameSize;  // in the source; size 0 when positional
    uint32_t Offset, Size;
    uint32_t Expr;
};

/* A growable array of records in runtime memory. */
template <class T>
struct Records {
    T *Data = nullptr;
    uint32_t Count = 0, Capacity = 0;

    ~Records() { tuzFree(Data); }
    /* Index of a new zeroed record, or kNone after a MEMORY error. */
    uint32_t add()
    {
        if (Count == Capacity) {
            if (Capacity >= kNone - 1)
                return kNone;  // indices stay below kNone
            uint32_t grown = Capacity < 16 ? 16 : (Capacity > UINT32_MAX / 2 ? UINT32_MAX - 1 : Capacity * 2);
            T *p = static_cast<T *>(tuzRealloc(Data, size_t(grown) * sizeof(T)));
            if (!p)
                return kNone;
            Data = p;
            Capacity = grown;
        }
        memset(static_cast<void *>(&Data[Count]), 0, sizeof(T));
        return Count++;
    }
    T &operator[](uint32_t i) { return Data[i]; }
    const T &operator[](uint32_t i) const { return Data[i]; }
};

/* ---- registry ----------------------------------------------------------- */

struct Entry {
    xtemplateextensiontype Type;
    size_t MinArguments, MaxArguments;
    xtemplatecallfn Call;
    ptr Data;
    xtemplatedropfn Drop;
};

bool isIdentifier(xstrview name);

}  // namespace tuz::templ

struct xtemplateregistry {
    std::atomic<int32_t> Count;
    bool OwnsData;
    tuz::templ::Entry *Entries;
    size_t EntryCount;
    xmap Functions;   // name -> uint32 entry index
    xmap Statements;  // statements, blocks and raw blocks
};

struct xtemplate {
    std::atomic<int32_t> Count;
    char *Source;
    uint32_t SourceSize;
    xstrbuf Literals;
    tuz::templ::Records<tuz::templ::Node> Nodes;
    tuz::templ::Records<tuz::templ::Segment> Segments;
    tuz::templ::Records<tuz::templ::Expr> Exprs;
    tuz::templ::Records<tuz::templ::Branch> Branches;
    tuz::templ::Records<tuz::templ::Arg> Args;
    xmap *Definitions;  // name -> uint32 DEFINE node index; NULL until the first
    xtemplateregistry *Registry;
};

namespace tuz::templ {

inline xstrview sourceView(const xtemplate *t, uint32_t offset, uint32_t size) { return {t->Source + offset, size}; }
inline xstrview literalView(const xtemplate *t, uint32_t offset, uint32_t size)
{
    return {size ? t->Literals.Data + offset : "", size};
}

/* Location of a span of the source: clamped, 1-based line and byte column. */
xtemplatelocation locate(xstrview source, size_t offset, size_t size);

/* A module error; with a source, its location goes into the data text; with
 * wrapCurrent the current error becomes the cause and gives its kind (or
 * INTERNAL when there is none). */
void raise(xerrkind kind, int32_t code, const char *operation, const char *message);
void raiseAt(xerrkind kind, int32_t code, const char *operation, const char *message, xstrview source,
             size_t offset, size_t size, bool wrapCurrent = false);
void raiseWrap(int32_t code, const char *operation, const char *message);

/* Reference counts outside 1 to 2,147,483,646 cannot grow. */
inline bool countRetain(std::atomic<int32_t> &count)
{
    int32_t v = count.load(std::memory_order_relaxed);
    do {
        if (v < 1 || v > 0x7FFFFFFE)
            return false;
    } while (!count.compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
    return true;
}

}  // namespace tuz::templ

#endif
