/* The matcher compiler: ranks the patterns in specificity order, builds the
 * logical trie, determinises it into interned sets of trie nodes (with a byte
 * automaton per state where prefix-suffix captures need one) and lays the
 * result out as one block. State and byte limits are checked as states are
 * created, and compile-time sets count against the byte limit too, so a
 * refused set stops early; every intermediate structure is freed on return. */
#include "pattern/pattern_internal.h"

#include <tuz/hash.h>

#include <algorithm>
#include <cassert>

namespace tuz::pattern {

namespace {

constexpr const char kTrieLimit[] = "logical pattern trie exceeds its state limit";
constexpr const char kStateLimit[] = "determinized matcher exceeds its state limit";
constexpr const char kCombinedLimit[] = "compiled matcher exceeds its combined state limit";
constexpr const char kByteLimit[] = "compiled matcher exceeds its byte limit";
constexpr const char kConflict[] = "indistinguishable patterns have the same priority";
constexpr uint32_t kLinearChildren = 8;
constexpr uint32_t kLinearLiterals = 4;

size_t alignUp(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

size_t pow2AtLeast(size_t n)
{
    size_t p = 16;
    while (p < n)
        p *= 2;
    return p;
}

int compareBytes(const uint8_t *a, size_t an, const uint8_t *b, size_t bn)
{
    int c = memcmp(a, b, std::min(an, bn));
    if (c != 0)
        return c;
    return an == bn ? 0 : (an < bn ? -1 : 1);
}

/* ---- specificity order ---------------------------------------------------- */

int itemClass(const Item &item)
{
    switch (item.Kind) {
    case kItemPrefixSuffix: return 2;
    case kItemCapture: return 3;
    case kItemTail: return 4;
    default: return 1;  // separator or literal field
    }
}

/* Negative when a is more specific; 0 when both match the same texts. */
int compareItems(const Parsed &a, const Parsed &b)
{
    uint32_t n = std::max(a.ItemCount, b.ItemCount);
    for (uint32_t i = 0; i < n; i++) {
        int ca = i < a.ItemCount ? itemClass(a.Items[i]) : 0;
        int cb = i < b.ItemCount ? itemClass(b.Items[i]) : 0;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        const Item &x = a.Items[i], &y = b.Items[i];
        if (ca == 1) {
            if (x.Kind != y.Kind)
                return x.Kind == kItemSeparator ? -1 : 1;
            if (x.Kind == kItemSeparator) {
                if (x.Byte != y.Byte)
                    return x.Byte < y.Byte ? -1 : 1;
                continue;
            }
            if (int c = compareBytes(a.Literals + x.Literal, x.Size, b.Literals + y.Literal, y.Size))
                return c;
        } else if (ca == 2) {
            uint64_t tx = uint64_t(x.Size) + x.SuffixSize, ty = uint64_t(y.Size) + y.SuffixSize;
            if (tx != ty)
                return tx > ty ? -1 : 1;
            if (x.Size != y.Size)
                return x.Size > y.Size ? -1 : 1;
            if (int c = memcmp(a.Literals + x.Literal, b.Literals + y.Literal, x.Size))
                return c;
            if (int c = memcmp(a.Literals + x.Literal + x.Size, b.Literals + y.Literal + y.Size, x.SuffixSize))
                return c;
        }
    }
    return 0;
}

/* ---- compile-time structures ---------------------------------------------- */

struct Edge {
    uint32_t Next;  // next edge of the same node + 1
    uint32_t Child;
    const uint8_t *Key;  // literal bytes, or prefix then suffix
    uint32_t Size;       // literal or prefix size
    uint32_t SuffixSize;
    uint64_t Hash;
    uint8_t Kind;
    uint8_t Byte;
};

struct Node {
    uint32_t First;  // first edge + 1
    uint32_t EdgeCount;
    uint32_t Capture;  // capture child + 1
    uint32_t End;      // pattern + 1
    uint32_t Tail;     // pattern + 1
    uint32_t IndexSize;
    uint32_t *Index;   // edge + 1 per slot, from the ninth child on
};

/* Interned sequences of T kept in one pool; ids are index + 1. The index is
 * an open-addressing table of 16 slots at first, doubled before it would
 * pass Load percent. */
template <class T>
class SetPool {
public:
    explicit SetPool(unsigned load) : Load(load) {}
    SetPool(const SetPool &) = delete;
    SetPool &operator=(const SetPool &) = delete;
    ~SetPool() { tuzFree(Slots); }

    uint32_t count() const { return uint32_t(Sets.Size); }
    size_t pooled() const { return Members.Size; }
    const T *members(uint32_t id) const { return Members.Data + Sets[id - 1].Start; }
    uint32_t start(uint32_t id) const { return Sets[id - 1].Start; }
    uint32_t size(uint32_t id) const { return Sets[id - 1].Size; }
    const T *data() const { return Members.Data; }

    /* The id of an equal sequence, or 0. */
    uint32_t find(const T *items, size_t n, uint64_t hash) const
    {
        for (size_t mask = Size - 1, j = hash & mask; Size && Slots[j]; j = (j + 1) & mask) {
            const Ref &r = Sets[Slots[j] - 1];
            if (r.Hash == hash && r.Size == n && memcmp(Members.Data + r.Start, items, n * sizeof(T)) == 0)
                return Slots[j];
        }
        return 0;
    }
    /* Adds a sequence find did not know; its id is count() afterwards. */
    bool add(const T *items, size_t n, uint64_t hash)
    {
        auto at = uint32_t(Members.Size);
        if (!room() || !Members.grow(n) || !Sets.push(Ref{at, uint32_t(n), hash}))
            return false;
        if (n)
            memcpy(Members.Data + at, items, n * sizeof(T));
        place(count());
        return true;
    }
    void clear()
    {
        Members.clear();
        Sets.clear();
        tuzFree(Slots);
        Slots = nullptr;
        Size = 0;
    }

private:
    struct Ref {
        uint32_t Start;
        uint32_t Size;
        uint64_t Hash;
    };

    void place(uint32_t id)
    {
        size_t j = Sets[id - 1].Hash & (Size - 1);
        while (Slots[j])
            j = (j + 1) & (Size - 1);
        Slots[j] = id;
    }
    bool room()
    {
        if (Size && (Sets.Size + 1) * 100 <= Size * Load)
            return true;
        size_t size = Size ? Size * 2 : 16;
        auto *slots = static_cast<uint32_t *>(tuzCalloc(size, sizeof(uint32_t)));
        if (!slots)
            return false;
        tuzFree(Slots);
        Slots = slots;
        Size = size;
        for (uint32_t id = 1; id <= count(); id++)
            place(id);
        return true;
    }

    Vec<T> Members;
    Vec<Ref> Sets;
    uint32_t *Slots = nullptr;
    size_t Size = 0;
    unsigned Load;
};

struct LiteralRef {
    uint32_t Text;  // offset in the literal text area
    uint32_t Size;
    uint32_t Target;
};

struct PositionEdge {
    uint32_t Next;  // + 1
    uint32_t Target;
    uint8_t Byte;
};

struct Position {
    uint32_t First;   // explicit edge + 1
    uint32_t Any;     // pivot reached by any byte + 1
    uint32_t Accept;  // first accept + 1
};

struct Accept {
    uint32_t Next;  // + 1
    uint32_t Child;
};

struct KeyedChild {
    const uint8_t *Key;
    uint32_t Size;
    uint32_t SuffixSize;
    uint32_t Child;
};

struct ByteTarget {
    uint8_t Byte;
    uint32_t Target;
};

uint64_t setHash(const uint32_t *set, size_t n) { return tuzHash64(set, n * sizeof(uint32_t)); }

void sortUnique(Vec<uint32_t> &v)
{
    std::sort(v.begin(), v.end());
    v.Size = size_t(std::unique(v.begin(), v.end()) - v.begin());
}

class Compiler {
public:
    Compiler(Parsed *const *patterns, uint32_t count, const Config &config, const char *operation)
        : Patterns(patterns), Count(count), Cfg(config), Operation(operation)
    {
    }
    ~Compiler()
    {
        for (Node &n : Nodes)
            tuzFree(n.Index);
        tuzFree(Ranks);
    }

    xpattern *run()
    {
        if (!rank() || !buildTrie() || !account(fixedBytes()) || !determinise())
            return nullptr;
        return layout();
    }

private:
    /* ---- limits ---- */

    bool account(size_t bytes)
    {
        Bound = bytes > SIZE_MAX - Bound ? SIZE_MAX : Bound + bytes;
        if (Bound <= Cfg.MaxCompiledBytes)
            return true;
        raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, Operation, kByteLimit);
        return false;
    }

    /* Compile-time sets are held to the byte limit as well. */
    bool workingRoom(size_t members)
    {
        size_t bytes = (States.pooled() + Autos.pooled() + members) * sizeof(uint32_t);
        if (bytes <= Cfg.MaxCompiledBytes)
            return true;
        raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, Operation, kByteLimit);
        return false;
    }

    size_t fixedBytes()
    {
        size_t n = kHeaderBytes + size_t(Count) * (sizeof(Row) + sizeof(Plan)) + Cfg.ByteCount;
        for (uint32_t i = 0; i < Count; i++) {
            const Parsed &p = *Patterns[i];
            n += p.ItemCount + size_t(p.CaptureCount) * sizeof(CaptureRecord) + p.SourceSize + 1;
            for (uint32_t k = 0; k < p.CaptureCount; k++)
                n += p.Captures[k].NameSize;
        }
        return n;
    }

    /* ---- rank ---- */

    bool rank()
    {
        Ranks = static_cast<uint32_t *>(tuzMalloc((Count ? Count : 1) * sizeof(uint32_t)));
        Vec<uint32_t> order;
        if (!Ranks || !order.grow(Count))
            return false;
        for (uint32_t i = 0; i < Count; i++)
            order[i] = i;
        std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
            int c = compareItems(*Patterns[a], *Patterns[b]);
            if (c != 0)
                return c < 0;
            if (Patterns[a]->Priority != Patterns[b]->Priority)
                return Patterns[a]->Priority > Patterns[b]->Priority;
            return a < b;
        });
        // Twins of equal priority sit next to each other, the earlier first.
        // Every such pair is refused, also when a higher-priority twin would
        // hide both; the error names the earliest pattern that has an earlier twin.
        uint32_t conflict = UINT32_MAX;
        for (uint32_t r = 0; r < Count; r++) {
            Ranks[order[r]] = r;
            if (r && Patterns[order[r]]->Priority == Patterns[order[r - 1]]->Priority &&
                compareItems(*Patterns[order[r]], *Patterns[order[r - 1]]) == 0 &&
                (r < 2 || Patterns[order[r - 2]]->Priority != Patterns[order[r]]->Priority ||
                 compareItems(*Patterns[order[r - 2]], *Patterns[order[r]]) != 0))
                conflict = std::min(conflict, order[r]);
        }
        if (conflict != UINT32_MAX) {
            raise(XERR_EXISTS, XPATTERN_ERROR_CONFLICT, Operation, kConflict, conflict);
            return false;
        }
        return true;
    }

    bool better(uint32_t a, uint32_t b) const { return !b || (a && Ranks[a - 1] < Ranks[b - 1]); }

    /* ---- trie ---- */

    static uint64_t keyHash(uint8_t kind, uint8_t byte, const uint8_t *key, uint32_t size, uint32_t suffix)
    {
        uint64_t seed = uint64_t(kind) << 56 | uint64_t(byte) << 48 | uint64_t(size);
        return tuzHash64Seed(key, size_t(size) + suffix, seed);
    }

    static bool sameKey(const Edge &e, uint8_t kind, uint8_t byte, const uint8_t *key, uint32_t size, uint32_t suffix)
    {
        return e.Kind == kind && e.Byte == byte && e.Size == size && e.SuffixSize == suffix &&
               memcmp(e.Key, key, size_t(size) + suffix) == 0;
    }

    bool newNode(uint32_t *out)
    {
        if (Nodes.Size >= Cfg.MaxStates) {
            raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, Operation, kTrieLimit);
            return false;
        }
        *out = uint32_t(Nodes.Size);
        return Nodes.grow(1);
    }

    bool indexEdge(Node &node, uint32_t edge)
    {
        size_t mask = node.IndexSize - 1, j = Edges[edge].Hash & mask;
        while (node.Index[j])
            j = (j + 1) & mask;
        node.Index[j] = edge + 1;
        return true;
    }

    /* The child under a keyed edge, made when missing. */
    bool keyedChild(uint32_t parent, uint8_t kind, uint8_t byte, const uint8_t *key, uint32_t size, uint32_t suffix,
                    uint32_t *out)
    {
        static const uint8_t kNone = 0;
        if (!key)
            key = &kNone;
        uint64_t hash = keyHash(kind, byte, key, size, suffix);
        Node *node = &Nodes[parent];
        if (node->Index) {
            size_t mask = node->IndexSize - 1;
            for (size_t j = hash & mask; node->Index[j]; j = (j + 1) & mask) {
                const Edge &e = Edges[node->Index[j] - 1];
                if (e.Hash == hash && sameKey(e, kind, byte, key, size, suffix)) {
                    *out = e.Child;
                    return true;
                }
            }
        } else {
            for (uint32_t k = node->First; k; k = Edges[k - 1].Next) {
                if (sameKey(Edges[k - 1], kind, byte, key, size, suffix)) {
                    *out = Edges[k - 1].Child;
                    return true;
                }
            }
        }
        uint32_t child;
        if (!newNode(&child) || !Edges.push(Edge{0, child, key, size, suffix, hash, kind, byte}))
            return false;
        node = &Nodes[parent];
        auto edge = uint32_t(Edges.Size - 1);
        Edges[edge].Next = node->First;
        node->First = edge + 1;
        node->EdgeCount++;
        if (node->EdgeCount > kLinearChildren) {
            if (node->EdgeCount * 2 > node->IndexSize) {
                size_t size = pow2AtLeast(size_t(node->EdgeCount) * 2);
                auto *index = static_cast<uint32_t *>(tuzCalloc(size, sizeof(uint32_t)));
                if (!index)
                    return false;
                tuzFree(node->Index);
                node->Index = index;
                node->IndexSize = uint32_t(size);
                for (uint32_t k = node->First; k; k = Edges[k - 1].Next)
                    indexEdge(*node, k - 1);
            } else {
                indexEdge(*node, edge);
            }
        }
        *out = child;
        return true;
    }

    /* The higher priority keeps a slot; rank() refused equal ones. */
    void place(uint32_t *slot, uint32_t pattern)
    {
        assert(!*slot || Patterns[*slot - 1]->Priority != Patterns[pattern]->Priority);
        if (!*slot || Patterns[pattern]->Priority > Patterns[*slot - 1]->Priority)
            *slot = pattern + 1;
    }

    bool buildTrie()
    {
        uint32_t root;
        if (!newNode(&root))
            return false;
        for (uint32_t i = 0; i < Count; i++) {
            const Parsed &p = *Patterns[i];
            uint32_t node = root;
            bool tail = false;
            for (uint32_t k = 0; k < p.ItemCount && !tail; k++) {
                const Item &it = p.Items[k];
                const uint8_t *key = p.Literals + it.Literal;
                bool ok = true;
                switch (it.Kind) {
                case kItemSeparator: ok = keyedChild(node, it.Kind, it.Byte, nullptr, 0, 0, &node); break;
                case kItemLiteral: ok = keyedChild(node, it.Kind, 0, key, it.Size, 0, &node); break;
                case kItemPrefixSuffix: ok = keyedChild(node, it.Kind, 0, key, it.Size, it.SuffixSize, &node); break;
                case kItemCapture:
                    if (!Nodes[node].Capture) {
                        uint32_t child;
                        if (!newNode(&child))
                            return false;
                        Nodes[node].Capture = child + 1;
                    }
                    node = Nodes[node].Capture - 1;
                    break;
                default:
                    place(&Nodes[node].Tail, i);
                    tail = true;
                    break;
                }
                if (!ok)
                    return false;
            }
            if (!tail)
                place(&Nodes[node].End, i);
        }
        return true;
    }

    /* ---- deterministic states ---- */

    const uint32_t *stateSet(uint32_t state) const { return States.members(state + 1); }

    /* Interns a sorted set of trie nodes: state + 1, or 0 for the empty set. */
    bool internState(const Vec<uint32_t> &set, uint32_t *out)
    {
        *out = 0;
        if (!set.Size)
            return true;
        uint64_t hash = setHash(set.Data, set.Size);
        if ((*out = States.find(set.Data, set.Size, hash)))
            return true;
        if (States.count() + AutoStates.Size >= Cfg.MaxStates) {
            raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, Operation, kStateLimit);
            return false;
        }
        if (!workingRoom(set.Size) || !account(sizeof(StateRecord) + (AnyAutomaton ? sizeof(uint32_t) : 0)) ||
            !States.add(set.Data, set.Size, hash) || !Records.grow(1) || !AutoStarts.grow(1))
            return false;
        *out = States.count();
        return true;
    }

    bool determinise()
    {
        Vec<uint32_t> start;
        uint32_t id;
        if (!start.push(0) || !internState(start, &id))
            return false;
        for (uint32_t s = 0; s < States.count(); s++) {
            if (!processState(s))
                return false;
        }
        return true;
    }

    bool processState(uint32_t s)
    {
        Current.clear();
        uint32_t size = States.size(s + 1);
        if (!Current.grow(size))
            return false;
        memcpy(Current.Data, stateSet(s), size * sizeof(uint32_t));

        StateRecord rec{};
        Captures.clear();
        PrefixSuffix.clear();
        LiteralChildren.clear();
        SeparatorChildren.clear();
        for (uint32_t n : Current) {
            const Node &node = Nodes[n];
            if (better(node.End, rec.EndAccept))
                rec.EndAccept = node.End;
            if (better(node.Tail, rec.TailAccept))
                rec.TailAccept = node.Tail;
            if (node.Capture && !Captures.push(node.Capture - 1))
                return false;
            for (uint32_t k = node.First; k; k = Edges[k - 1].Next) {
                const Edge &e = Edges[k - 1];
                bool ok = e.Kind == kItemSeparator ? SeparatorChildren.push(ByteTarget{e.Byte, e.Child})
                                                   : (e.Kind == kItemLiteral ? LiteralChildren : PrefixSuffix)
                                                         .push(KeyedChild{e.Key, e.Size, e.SuffixSize, e.Child});
                if (!ok)
                    return false;
            }
        }
        sortUnique(Captures);
        if (!internState(Captures, &rec.DefaultTarget))
            return false;
        if (PrefixSuffix.Size && !buildAutomaton(s))
            return false;
        if (!literalTable(s, &rec) || !separatorEdges(&rec))
            return false;
        Records[s] = rec;
        return true;
    }

    /* ---- segment automaton ---- */

    bool positionChild(uint32_t from, uint8_t byte, uint32_t *out)
    {
        for (uint32_t k = Positions[from].First; k; k = PositionEdges[k - 1].Next) {
            if (PositionEdges[k - 1].Byte == byte) {
                *out = PositionEdges[k - 1].Target;
                return true;
            }
        }
        auto to = uint32_t(Positions.Size);
        if (!Positions.grow(1) || !PositionEdges.push(PositionEdge{Positions[from].First, to, byte}))
            return false;
        Positions[from].First = uint32_t(PositionEdges.Size);
        *out = to;
        return true;
    }

    /* Positions of the union of P (one or more bytes) S over the children. */
    bool buildPositions()
    {
        Positions.clear();
        PositionEdges.clear();
        Accepts.clear();
        if (!Positions.grow(1))
            return false;
        for (const KeyedChild &c : PrefixSuffix) {
            uint32_t p = 0;
            for (uint32_t i = 0; i < c.Size; i++) {
                if (!positionChild(p, c.Key[i], &p))
                    return false;
            }
            if (!Positions[p].Any) {
                auto pivot = uint32_t(Positions.Size);
                if (!Positions.grow(1))
                    return false;
                Positions[p].Any = pivot + 1;
                Positions[pivot].Any = pivot + 1;
            }
            uint32_t q = Positions[p].Any - 1;
            for (uint32_t i = 0; i < c.SuffixSize; i++) {
                if (!positionChild(q, c.Key[c.Size + i], &q))
                    return false;
            }
            if (!Accepts.push(Accept{Positions[q].Accept, c.Child}))
                return false;
            Positions[q].Accept = uint32_t(Accepts.Size);
        }
        return true;
    }

    /* Interns a sorted position set: global automaton state + 1, or 0. */
    bool internAuto(const Vec<uint32_t> &set, uint32_t *out)
    {
        *out = 0;
        if (!set.Size)
            return true;
        uint64_t hash = setHash(set.Data, set.Size);
        if (uint32_t known = Autos.find(set.Data, set.Size, hash)) {
            *out = AutoFirst + known;
            return true;
        }
        if (States.count() + AutoStates.Size >= Cfg.MaxStates) {
            raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, Operation, kCombinedLimit);
            return false;
        }
        if (!workingRoom(set.Size) || !account(sizeof(AutomatonState)) || !Autos.add(set.Data, set.Size, hash) ||
            !AutoStates.grow(1))
            return false;
        *out = uint32_t(AutoStates.Size);
        return true;
    }

    bool buildAutomaton(uint32_t s)
    {
        if (!buildPositions())
            return false;
        if (!AnyAutomaton) {
            AnyAutomaton = true;
            if (!account(States.count() * sizeof(uint32_t)))
                return false;
        }
        Autos.clear();
        AutoFirst = uint32_t(AutoStates.Size);
        Vec<uint32_t> set;
        uint32_t first;
        if (!set.push(0) || !internAuto(set, &first))
            return false;
        AutoStarts[s] = first;
        for (uint32_t a = 0; a < Autos.count(); a++) {
            if (!processAutoState(a))
                return false;
        }
        return true;
    }

    bool processAutoState(uint32_t local)
    {
        Vec<uint32_t> members, defaults, target, classSet;
        Vec<ByteTarget> explicitEdges;
        uint32_t size = Autos.size(local + 1);
        if (!members.grow(size))
            return false;
        memcpy(members.Data, Autos.members(local + 1), size * sizeof(uint32_t));
        for (uint32_t p : Captures) {
            if (!classSet.push(p))
                return false;
        }
        for (uint32_t p : members) {
            const Position &pos = Positions[p];
            if (pos.Any && !defaults.push(pos.Any - 1))
                return false;
            for (uint32_t k = pos.First; k; k = PositionEdges[k - 1].Next) {
                if (!explicitEdges.push(ByteTarget{PositionEdges[k - 1].Byte, PositionEdges[k - 1].Target}))
                    return false;
            }
            for (uint32_t k = pos.Accept; k; k = Accepts[k - 1].Next) {
                if (!classSet.push(Accepts[k - 1].Child))
                    return false;
            }
        }
        sortUnique(defaults);
        sortUnique(classSet);
        AutomatonState rec{};
        if (!internState(classSet, &rec.ClassTarget) || !internAuto(defaults, &rec.DefaultEdge))
            return false;
        std::sort(explicitEdges.begin(), explicitEdges.end(),
                  [](const ByteTarget &a, const ByteTarget &b) { return a.Byte < b.Byte; });
        rec.EdgeStart = uint32_t(AutoEdges.Size);
        for (size_t i = 0; i < explicitEdges.Size;) {
            uint8_t byte = explicitEdges[i].Byte;
            target.clear();
            for (uint32_t p : defaults) {
                if (!target.push(p))
                    return false;
            }
            for (; i < explicitEdges.Size && explicitEdges[i].Byte == byte; i++) {
                if (!target.push(explicitEdges[i].Target))
                    return false;
            }
            sortUnique(target);
            uint32_t to;
            if (!internAuto(target, &to))
                return false;
            if (to == rec.DefaultEdge)
                continue;
            if (!account(sizeof(AutomatonEdge)) || !AutoEdges.push(AutomatonEdge{to, byte}))
                return false;
            rec.EdgeCount++;
        }
        AutoStates[AutoFirst + local] = rec;
        return true;
    }

    /* The automaton state reached over bytes (global + 1), or 0 once dead. */
    uint32_t runAutomaton(uint32_t first, const uint8_t *bytes, size_t size) const
    {
        uint32_t a = first;
        for (size_t i = 0; i < size && a; i++) {
            const AutomatonState &st = AutoStates[a - 1];
            uint32_t next = st.DefaultEdge;
            for (uint32_t k = 0; k < st.EdgeCount; k++) {
                if (AutoEdges[st.EdgeStart + k].Byte == bytes[i]) {
                    next = AutoEdges[st.EdgeStart + k].Target;
                    break;
                }
            }
            a = next;
        }
        return a;
    }

    /* ---- literal tables ---- */

    /* Interns a literal text: its offset in the text area. */
    bool literalText(const uint8_t *bytes, uint32_t size, uint32_t *out)
    {
        uint64_t hash = tuzHash64(bytes, size);
        uint32_t id = Texts.find(bytes, size, hash);
        if (!id) {
            if (!account(size) || !Texts.add(bytes, size, hash))
                return false;
            id = Texts.count();
        }
        *out = Texts.start(id);
        return true;
    }

    bool literalTable(uint32_t s, StateRecord *rec)
    {
        std::sort(LiteralChildren.begin(), LiteralChildren.end(), [](const KeyedChild &a, const KeyedChild &b) {
            int c = compareBytes(a.Key, a.Size, b.Key, b.Size);
            return c != 0 ? c < 0 : a.Child < b.Child;
        });
        Vec<LiteralRef> found;
        Vec<uint32_t> target;
        for (size_t i = 0; i < LiteralChildren.Size;) {
            const KeyedChild &lit = LiteralChildren[i];
            target.clear();
            for (; i < LiteralChildren.Size && compareBytes(LiteralChildren[i].Key, LiteralChildren[i].Size, lit.Key,
                                                            lit.Size) == 0;
                 i++) {
                if (!target.push(LiteralChildren[i].Child))
                    return false;
            }
            uint32_t reached = AutoStarts[s] ? runAutomaton(AutoStarts[s], lit.Key, lit.Size) : 0;
            if (reached) {
                uint32_t cls = AutoStates[reached - 1].ClassTarget;
                for (uint32_t k = 0; cls && k < States.size(cls); k++) {
                    if (!target.push(stateSet(cls - 1)[k]))
                        return false;
                }
            } else {
                for (uint32_t p : Captures) {
                    if (!target.push(p))
                        return false;
                }
            }
            sortUnique(target);
            LiteralRef ref{0, lit.Size, 0};
            if (!internState(target, &ref.Target) || !literalText(lit.Key, lit.Size, &ref.Text) || !found.push(ref))
                return false;
        }
        rec->LiteralStart = uint32_t(Literals.Size);
        rec->LiteralCount = uint32_t(found.Size);
        if (!found.Size)
            return true;
        if (found.Size <= kLinearLiterals) {
            rec->LiteralKind = kLiteralLinear;
            rec->LiteralSize = rec->LiteralCount;
            size_t at = Literals.Size;
            if (!account(found.Size * sizeof(LiteralEntry)) || !Literals.grow(found.Size))
                return false;
            memcpy(Literals.Data + at, found.Data, found.Size * sizeof(LiteralRef));
            return true;
        }
        size_t size = pow2AtLeast(found.Size * 2);
        rec->LiteralKind = kLiteralHashed;
        rec->LiteralSize = uint32_t(size);
        if (!account(size * sizeof(LiteralEntry)))
            return false;
        size_t at = Literals.Size;
        if (!Literals.grow(size))
            return false;
        LiteralRef *slots = Literals.Data + at;
        for (const LiteralRef &ref : found) {
            size_t j = literalHash(Texts.data() + ref.Text, ref.Size, s) & (size - 1);
            while (slots[j].Target)
                j = (j + 1) & (size - 1);
            slots[j] = ref;
        }
        return true;
    }

    bool separatorEdges(StateRecord *rec)
    {
        std::sort(SeparatorChildren.begin(), SeparatorChildren.end(), [](const ByteTarget &a, const ByteTarget &b) {
            return a.Byte != b.Byte ? a.Byte < b.Byte : a.Target < b.Target;
        });
        rec->SeparatorStart = uint32_t(SepEdges.Size);
        Vec<uint32_t> target;
        for (size_t i = 0; i < SeparatorChildren.Size;) {
            uint8_t byte = SeparatorChildren[i].Byte;
            target.clear();
            for (; i < SeparatorChildren.Size && SeparatorChildren[i].Byte == byte; i++) {
                if (!target.push(SeparatorChildren[i].Target))
                    return false;
            }
            sortUnique(target);
            uint32_t to;
            if (!internState(target, &to) || !account(sizeof(SeparatorEdge)) || !SepEdges.push(SeparatorEdge{to, byte}))
                return false;
            rec->SeparatorCount++;
        }
        return true;
    }

    /* ---- layout ---- */

    xpattern *layout();

    Parsed *const *Patterns;
    uint32_t Count;
    const Config &Cfg;
    const char *Operation;
    uint32_t *Ranks = nullptr;
    size_t Bound = 0;

    Vec<Node> Nodes;
    Vec<Edge> Edges;

    SetPool<uint32_t> States{70};  // trie-node sets of the deterministic states
    Vec<StateRecord> Records;
    Vec<uint32_t> AutoStarts;  // first automaton state + 1
    bool AnyAutomaton = false;

    Vec<uint32_t> Current, Captures;
    Vec<KeyedChild> PrefixSuffix, LiteralChildren;
    Vec<ByteTarget> SeparatorChildren;

    Vec<Position> Positions;
    Vec<PositionEdge> PositionEdges;
    Vec<Accept> Accepts;
    SetPool<uint32_t> Autos{75};  // position sets of the automaton being built
    uint32_t AutoFirst = 0;
    Vec<AutomatonState> AutoStates;
    Vec<AutomatonEdge> AutoEdges;

    Vec<LiteralRef> Literals;
    Vec<SeparatorEdge> SepEdges;
    SetPool<uint8_t> Texts{70};  // the literal texts, each once
};

xpattern *Compiler::layout()
{
    size_t items = 0, captures = 0, strings = Cfg.ByteCount + Texts.pooled(), maxCaptures = 0;
    for (uint32_t i = 0; i < Count; i++) {
        const Parsed &p = *Patterns[i];
        items += p.ItemCount;
        captures += p.CaptureCount;
        strings += p.SourceSize + size_t(1);
        maxCaptures = std::max<size_t>(maxCaptures, p.CaptureCount);
        for (uint32_t k = 0; k < p.CaptureCount; k++)
            strings += p.Captures[k].NameSize;
    }
    const size_t counts[kTableCount] = {Count,         Count,         States.count(),  AnyAutomaton ? States.count() : 0,
                                        Literals.Size, SepEdges.Size, AutoStates.Size, AutoEdges.Size,
                                        items,         captures,      strings};
    static constexpr size_t kRecord[kTableCount] = {sizeof(Row), sizeof(Plan), sizeof(StateRecord), sizeof(uint32_t),
                                                    sizeof(LiteralEntry), sizeof(SeparatorEdge),
                                                    sizeof(AutomatonState), sizeof(AutomatonEdge), 1,
                                                    sizeof(CaptureRecord), 1};
    static constexpr size_t kAlign[kTableCount] = {8, 8, 4, 4, 8, 4, 4, 4, 1, 8, 1};
    uint32_t offsets[kTableCount] = {};
    size_t size = kHeaderBytes;
    for (unsigned t = 0; t < kTableCount; t++) {
        if (t == kAutomatonStarts && !AnyAutomaton)
            continue;
        if (counts[t] > UINT32_MAX || counts[t] * kRecord[t] > UINT32_MAX) {
            raiseContract(XERR_RANGE, "size overflow");
            return nullptr;
        }
        size = alignUp(size, kAlign[t]);
        if (size > UINT32_MAX) {
            raiseContract(XERR_RANGE, "size overflow");
            return nullptr;
        }
        offsets[t] = uint32_t(size);
        size += counts[t] * kRecord[t];
    }
    if (size > Cfg.MaxCompiledBytes) {
        raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, Operation, kByteLimit);
        return nullptr;
    }
    auto *block = static_cast<xpattern *>(tuzCalloc(1, size));
    if (!block)
        return nullptr;
    char *base = reinterpret_cast<char *>(block);
    block->Count = 1;
    block->StateCount = States.count();
    block->Size = size;
    block->PatternCount = Count;
    block->MaxCaptureCount = maxCaptures;
    memcpy(block->SeparatorSet, Cfg.Set.Bits, sizeof block->SeparatorSet);
    memcpy(block->Offsets, offsets, sizeof offsets);
    block->SeparatorKind = Cfg.Kind;
    block->LiteralCount = uint32_t(Literals.Size);
    block->SeparatorEdgeCount = uint32_t(SepEdges.Size);
    block->AutomatonStateCount = uint32_t(AutoStates.Size);
    block->AutomatonEdgeCount = uint32_t(AutoEdges.Size);
    block->ItemCount = uint32_t(items);
    block->CaptureCount = uint32_t(captures);

    auto *rows = reinterpret_cast<Row *>(base + offsets[kRows]);
    auto *plans = reinterpret_cast<Plan *>(base + offsets[kPlans]);
    auto *codes = reinterpret_cast<uint8_t *>(base + offsets[kItemCodes]);
    auto *records = reinterpret_cast<CaptureRecord *>(base + offsets[kCaptureRecords]);
    char *strs = base + offsets[kStrings];
    size_t filled[kTableCount] = {};

    memcpy(strs, Cfg.Bytes, Cfg.ByteCount);
    block->Separators = xstrview{strs, Cfg.ByteCount};
    filled[kStrings] = Cfg.ByteCount;
    size_t firstCapture = 0;
    for (uint32_t i = 0; i < Count; i++) {
        const Parsed &p = *Patterns[i];
        rows[filled[kRows]++] = Row{p.Id, p.Value, Ranks[i], p.CaptureCount};
        char *source = strs + filled[kStrings];
        memcpy(source, p.Source, size_t(p.SourceSize) + 1);
        filled[kStrings] += size_t(p.SourceSize) + 1;
        uint8_t *itemCodes = codes + filled[kItemCodes];
        for (uint32_t k = 0; k < p.ItemCount; k++)
            codes[filled[kItemCodes]++] = p.Items[k].Kind;
        plans[filled[kPlans]++] = Plan{source, p.SourceSize, itemCodes, records + firstCapture, p.ItemCount};
        firstCapture += p.CaptureCount;
    }
    for (uint32_t i = 0; i < Count; i++) {
        const Parsed &p = *Patterns[i];
        for (uint32_t k = 0; k < p.CaptureCount; k++) {
            const CaptureInfo &c = p.Captures[k];
            char *name = strs + filled[kStrings];
            memcpy(name, p.Source + c.Name, c.NameSize);
            filled[kStrings] += c.NameSize;
            records[filled[kCaptureRecords]++] = CaptureRecord{name, c.NameSize, c.Field, c.Prefix, c.Suffix, c.Kind};
        }
    }
    char *texts = strs + filled[kStrings];
    if (Texts.pooled())
        memcpy(texts, Texts.data(), Texts.pooled());
    filled[kStrings] += Texts.pooled();

    memcpy(base + offsets[kStates], Records.Data, Records.Size * sizeof(StateRecord));
    filled[kStates] = Records.Size;
    if (AnyAutomaton) {
        memcpy(base + offsets[kAutomatonStarts], AutoStarts.Data, AutoStarts.Size * sizeof(uint32_t));
        filled[kAutomatonStarts] = AutoStarts.Size;
    }
    auto *entries = reinterpret_cast<LiteralEntry *>(base + offsets[kLiterals]);
    for (const LiteralRef &ref : Literals)
        entries[filled[kLiterals]++] = LiteralEntry{ref.Target ? texts + ref.Text : nullptr, ref.Size, ref.Target};
    if (SepEdges.Size)
        memcpy(base + offsets[kSeparatorEdges], SepEdges.Data, SepEdges.Size * sizeof(SeparatorEdge));
    filled[kSeparatorEdges] = SepEdges.Size;
    if (AutoStates.Size)
        memcpy(base + offsets[kAutomatonStates], AutoStates.Data, AutoStates.Size * sizeof(AutomatonState));
    filled[kAutomatonStates] = AutoStates.Size;
    if (AutoEdges.Size)
        memcpy(base + offsets[kAutomatonEdges], AutoEdges.Data, AutoEdges.Size * sizeof(AutomatonEdge));
    filled[kAutomatonEdges] = AutoEdges.Size;

    for (unsigned t = 0; t < kTableCount; t++) {
        if (filled[t] != counts[t]) {
            tuzFree(block);
            raiseContract(XERR_INTERNAL, "internal error");
            return nullptr;
        }
    }
    return block;
}

}  // namespace

xpattern *compile(Parsed *const *patterns, size_t count, const Config &config, const char *operation)
{
    if (count > UINT32_MAX) {
        raiseContract(XERR_RANGE, "size overflow");
        return nullptr;
    }
    Compiler compiler(patterns, uint32_t(count), config, operation);
    return compiler.run();
}

}  // namespace tuz::pattern
