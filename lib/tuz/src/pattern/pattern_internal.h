/* What the route-pattern sources share: the normalised configuration, the
 * scanner of the pattern language, the parsed form (one allocation per
 * pattern), the compiled block with its fixed record layouts, the compiler
 * and walk entry points, and the module's error raisers. */
#ifndef TUZ_PATTERN_INTERNAL_H
#define TUZ_PATTERN_INTERNAL_H

#include <tuz/memory.h>
#include <tuz/pattern.h>

#include "core/bytes.h"
#include "hash/mix_internal.h"
#include "text/string_internal.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tuz::pattern {

using core::loadLe64;

inline constexpr const char kDomain[] = TUZ_PATTERN_DOMAIN;
inline constexpr uint64_t kNoIndex = UINT64_MAX;  // error data without "pattern="
inline constexpr size_t kHeaderBytes = 152;

/* ---- errors ------------------------------------------------------------- */

/* Argument and state failures: code 0, no operation. */
void raiseContract(xerrkind kind, const char *message);
inline void raiseArgument() { raiseContract(XERR_ARGUMENT, "invalid argument"); }
inline void raiseState() { raiseContract(XERR_STATE, "invalid state"); }
inline void raiseOutOfRange() { raiseContract(XERR_RANGE, "value out of range"); }
/* A module error with data "pattern=P;offset=O", either part left out when
 * it is kNoIndex. */
void raise(xerrkind kind, int32_t code, const char *operation, const char *message, uint64_t pattern = kNoIndex,
           uint64_t offset = kNoIndex);

/* ---- configuration ------------------------------------------------------ */

enum SeparatorKind : uint8_t { kSepNone, kSepSlash, kSepOne, kSepTwo, kSepThree, kSepFour, kSepSet };

struct Config {
    ByteSet Set{xstrview{nullptr, 0}};
    uint8_t Bytes[256];  // distinct separator bytes, ascending
    uint32_t ByteCount = 0;
    uint8_t Kind = kSepNone;
    uint32_t MaxPatternBytes = 0;
    uint32_t MaxPatterns = 0;
    uint32_t MaxCaptures = 0;
    uint32_t MaxStates = 0;
    size_t MaxCompiledBytes = 0;
};

/* Checks and normalises a caller's configuration; errors name operation. */
bool configLoad(const xpatternconfig *source, Config *out, const char *operation);

/* ---- the pattern language ----------------------------------------------- */

enum ItemKind : uint8_t { kItemSeparator = 1, kItemLiteral = 2, kItemCapture = 3, kItemPrefixSuffix = 4, kItemTail = 5 };

/* A parsing failure: message, kind, code and byte offset in the pattern. */
struct Fault {
    const char *Message = nullptr;
    xerrkind Kind = XERR_NONE;
    int32_t Code = 0;
    uint32_t Offset = 0;
};

/* One item as the scanner reports it, in source offsets. Literal bytes keep
 * their doubled braces in the source; the sizes are the unescaped ones. */
struct Token {
    uint8_t Kind;
    uint8_t Byte;         // separator byte
    uint32_t Field;       // number of the field, separators not counted
    uint32_t Begin, End;  // the field (or the separator byte)
    uint32_t Open, Close; // the capture's "{" and "}"
    uint32_t Name, NameSize;
    uint32_t PrefixSize;  // literal size of a literal field
    uint32_t SuffixSize;
};

/* Scans a pattern item by item. With Check set, it also enforces the capture
 * limit and finds, in scan order, names that repeat one of the first
 * kNameTable captures (no allocation); other repeats are found afterwards by
 * lateDuplicate, once the rest of the pattern is known to be sound. */
class Scanner {
public:
    static constexpr uint32_t kNameTable = 256;

    Scanner(const char *source, uint32_t size, const Config &config, bool check)
        : Source(source), Size(size), Cfg(config), Check(check)
    {
    }
    /* 1 with an item, 0 at the end, -1 with *fault set. */
    int next(Token *token, Fault *fault);
    uint32_t fields() const { return FieldCount; }
    uint32_t captures() const { return CaptureCount; }

private:
    int fail(Fault *fault, const char *message, uint32_t offset, xerrkind kind = XERR_VALUE,
             int32_t code = XPATTERN_ERROR_PATTERN);

    const char *Source;
    uint32_t Size;
    const Config &Cfg;
    bool Check;
    uint32_t Pos = 0;
    uint32_t FieldCount = 0;
    uint32_t CaptureCount = 0;
    uint32_t Names[kNameTable][2];
};

/* Copies literal source bytes without the doubled braces; returns the end. */
uint8_t *unescape(const char *source, uint32_t begin, uint32_t end, uint8_t *out);
/* Whether the unescaped source range equals bytes (sizes already equal). */
bool escapedEqual(const char *source, uint32_t begin, uint32_t end, const uint8_t *bytes);
/* Sorts names (views into one source text) and returns the second
 * occurrence that comes first in the text, or null without repeats. */
const char *lateDuplicate(xstrview *names, size_t count);

/* Shape of a sound pattern, from a checking scan. */
struct Shape {
    uint32_t Items = 0;
    uint32_t Captures = 0;
    uint32_t Fields = 0;
    uint32_t LiteralBytes = 0;
};
bool measure(const char *source, uint32_t size, const Config &config, Shape *shape, Fault *fault);

/* The parsed form. */
struct Item {
    uint8_t Kind;
    uint8_t Byte;         // separator
    uint32_t Capture;     // capture number
    uint32_t Literal;     // offset of the unescaped bytes in Literals
    uint32_t Size;        // literal size or prefix size; the suffix follows the prefix
    uint32_t SuffixSize;
};

struct CaptureInfo {
    uint32_t Name;  // offset in Source
    uint32_t NameSize;
    uint32_t Field;
    uint32_t Prefix;
    uint32_t Suffix;
    uint8_t Kind;
};

struct Parsed {
    xpatternid Id;
    uint64_t Sequence;
    ptr Value;
    int32_t Priority;
    uint32_t Flags;
    uint32_t SourceSize;
    uint32_t ItemCount;
    uint32_t CaptureCount;
    uint32_t LiteralSize;
    const char *Source;  // NUL-terminated copy
    const Item *Items;
    const CaptureInfo *Captures;
    const uint8_t *Literals;
};

/* Parses one entry into one allocation (freed with tuzFree). Errors
 * carry operation and, unless kNoIndex, the pattern index. */
Parsed *parse(const xpatternspec *spec, const Config &config, const char *operation, uint64_t index);

/* ---- the compiled block ------------------------------------------------- */

enum Table : uint32_t {
    kRows, kPlans, kStates, kAutomatonStarts, kLiterals, kSeparatorEdges, kAutomatonStates, kAutomatonEdges,
    kItemCodes, kCaptureRecords, kStrings, kTableCount
};

struct Row {
    uint64_t Id;
    ptr Value;
    uint32_t Rank;
    uint32_t CaptureCount;
};

struct CaptureRecord {
    const char *Name;
    uint64_t NameSize;
    uint32_t Field;
    uint32_t Prefix;
    uint32_t Suffix;
    uint8_t Kind;
};

struct Plan {
    const char *Source;
    uint64_t SourceSize;
    const uint8_t *Items;
    const CaptureRecord *Captures;
    uint32_t ItemCount;
};

enum LiteralKind : uint8_t { kLiteralNone, kLiteralLinear, kLiteralHashed };

/* Targets and accepts are index + 1; 0 is dead or none. */
struct StateRecord {
    uint32_t LiteralStart;
    uint32_t LiteralCount;
    uint32_t LiteralSize;
    uint32_t SeparatorStart;
    uint32_t DefaultTarget;
    uint32_t EndAccept;
    uint32_t TailAccept;
    uint16_t SeparatorCount;
    uint8_t LiteralKind;
};

struct LiteralEntry {
    const char *Text;
    uint32_t Size;
    uint32_t Target;
};

struct SeparatorEdge {
    uint32_t Target;
    uint8_t Byte;
};

struct AutomatonState {
    uint32_t EdgeStart;
    uint32_t DefaultEdge;
    uint32_t ClassTarget;
    uint16_t EdgeCount;
};

struct AutomatonEdge {
    uint32_t Target;
    uint8_t Byte;
};

static_assert(sizeof(Row) == 24 && alignof(Row) == 8);
static_assert(sizeof(Plan) == 40 && alignof(Plan) == 8);
static_assert(sizeof(StateRecord) == 32 && alignof(StateRecord) == 4);
static_assert(sizeof(LiteralEntry) == 16 && alignof(LiteralEntry) == 8);
static_assert(sizeof(SeparatorEdge) == 8 && alignof(SeparatorEdge) == 4);
static_assert(sizeof(AutomatonState) == 16 && alignof(AutomatonState) == 4);
static_assert(sizeof(AutomatonEdge) == 8 && alignof(AutomatonEdge) == 4);
static_assert(sizeof(CaptureRecord) == 32 && alignof(CaptureRecord) == 8);

}  // namespace tuz::pattern

/* The matcher: this header, then its tables in one block. Table offsets are
 * from the block start; 0 marks the absent automaton-start table. */
struct xpattern {
    volatile int32_t Count;
    uint32_t StateCount;
    uint64_t Size;
    uint64_t PatternCount;
    uint64_t MaxCaptureCount;
    xstrview Separators;
    uint64_t SeparatorSet[4];
    uint32_t Offsets[tuz::pattern::kTableCount];
    uint8_t SeparatorKind;
    uint8_t Reserved[3];
    uint32_t LiteralCount;
    uint32_t SeparatorEdgeCount;
    uint32_t AutomatonStateCount;
    uint32_t AutomatonEdgeCount;
    uint32_t ItemCount;
    uint32_t CaptureCount;
};
static_assert(sizeof(xpattern) == tuz::pattern::kHeaderBytes);

namespace tuz::pattern {

template <class T>
inline const T *table(const xpattern *block, Table which)
{
    return reinterpret_cast<const T *>(reinterpret_cast<const char *>(block) + block->Offsets[which]);
}

/* Compiles parsed patterns in compile order (their Ids set by the caller). */
xpattern *compile(Parsed *const *patterns, size_t count, const Config &config, const char *operation);

/* The literal hash of the literal tables, seeded with the state number; it
 * is part of the block format. */
inline uint64_t literalHash(const uint8_t *data, size_t size, uint64_t state)
{
    uint64_t h = state * 0xD6E8FEB86659FD93ull ^ uint64_t(size) * 0xA0761D6478BD642Full ^ 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        h = std::rotl(h ^ mix64(uint64_t(i) + loadLe64(data + i)), 27) * 0x3C79AC492BA7B653ull;
    }
    for (; i < size; i++)
        h = (h ^ data[i]) * 0x100000001B3ull;
    return mix64(h);
}

/* First 16 segments of a walk, as (start, length). */
struct Segments {
    static constexpr size_t kMax = 16;
    size_t Count = 0;
    size_t Start[kMax];
    size_t Length[kMax];
};

/* Best pattern + 1, or 0; records segments when given. */
uint32_t walk(const xpattern *block, xstrview text, Segments *segments);
/* Fills the winner's captures; false with "internal error" raised. */
bool extractCaptures(const xpattern *block, uint32_t pattern, xstrview text, const Segments &segments,
                     xstrview *captures);

/* ---- builders and edits --------------------------------------------------- */

struct Slot {
    Parsed *Pattern;
    uint32_t Generation;  // starts at 1, only grows
    uint32_t NextFree;    // slot + 1, 0 ends the free list
};

enum EditKind : uint8_t { kEditAdd, kEditSet, kEditRemove, kEditClear };

struct EditEntry {
    xpatternid Id;
    Parsed *Pattern;  // owned by the edit until the commit
};

}  // namespace tuz::pattern

struct xpatternbuilder {
    tuz::pattern::Config Cfg;
    tuz::pattern::Slot *Slots;
    uint32_t Used;  // slots ever used
    uint32_t Capacity;
    uint32_t Active;
    uint32_t FreeHead;  // most recently freed slot + 1
    uint32_t FreeCount;
    uint64_t NextSequence;
    uint64_t Version;
    xpattern *Snapshot;
    uint64_t SnapshotVersion;
    xpatternedit *Pending;
};

struct xpatternedit {
    xpatternbuilder *Builder;  // null once committed or detached
    tuz::pattern::EditKind Kind;
    size_t Count;
    tuz::pattern::EditEntry *Entries;
};

namespace tuz::pattern {

/* Growable array of trivially copyable T on the runtime heap. */
template <class T>
struct Vec {
    T *Data = nullptr;
    size_t Size = 0;
    size_t Capacity = 0;

    Vec() = default;
    Vec(const Vec &) = delete;
    Vec &operator=(const Vec &) = delete;
    ~Vec() { tuzFree(Data); }

    bool reserve(size_t need)
    {
        if (need <= Capacity)
            return true;
        size_t cap = Capacity ? Capacity : 8;
        while (cap < need) {
            if (cap > SIZE_MAX / 2 / sizeof(T)) {
                raiseContract(XERR_RANGE, "size overflow");
                return false;
            }
            cap *= 2;
        }
        void *p = tuzRealloc(Data, cap * sizeof(T));
        if (!p)
            return false;
        Data = static_cast<T *>(p);
        Capacity = cap;
        return true;
    }
    bool push(const T &v)
    {
        if (Size == Capacity && !reserve(Size + 1))
            return false;
        Data[Size++] = v;
        return true;
    }
    /* Appends n zeroed elements. */
    bool grow(size_t n)
    {
        if (n > SIZE_MAX - Size) {
            raiseContract(XERR_RANGE, "size overflow");
            return false;
        }
        if (!n)
            return true;
        if (!reserve(Size + n))
            return false;
        memset(static_cast<void *>(Data + Size), 0, n * sizeof(T));
        Size += n;
        return true;
    }
    void clear() { Size = 0; }
    T &operator[](size_t i) { return Data[i]; }
    const T &operator[](size_t i) const { return Data[i]; }
    T *begin() { return Data; }
    T *end() { return Data + Size; }
};

}  // namespace tuz::pattern

#endif
