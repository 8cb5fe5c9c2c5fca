/* Internal half of module value: the shell and backing layouts, the mutation
 * scope every count change runs in, the busy guard, and the cores shared by
 * the scalar, container, iteration, comparison and lifecycle sources. A shell
 * is one heap block sized for its type; a container shell points to a counted
 * backing that clones share until a mutation copies it. */
#ifndef TUZ_VALUE_INTERNAL_H
#define TUZ_VALUE_INTERNAL_H

#include <tuz/array.h>
#include <tuz/map.h>
#include <tuz/memory.h>
#include <tuz/set.h>
#include <tuz/value.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "containers/arena_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "hash/mix_internal.h"

/* Shell fields in order; the payload holds only what the type needs, so
 * a shell is allocated with payloadOffset + the size of its member. */
struct xvalue {
    int32_t Strong;   /* owning references */
    int32_t Storage;  /* 1 for the strong side + 1 per weak reference */
    uint16_t Type;
    uint16_t Flags;
    uint32_t Domain;  /* scalar domain, 0 = none */
    uint64_t TypeId;
    const void *Claim; /* a collector's claim token */
    union {
        union {
            uint8_t Bool;
            int64_t Int;
            uint64_t UInt;
            uint32_t Char;
            double Float;
            xtime Time;
            ptr Pointer;
        } Scalar;
        struct {
            const uint8_t *Data; /* inline bytes behind the payload unless owned */
            size_t Size;
        } Text;
        struct {
            ptr Handle;
            const xvaluehandleops *Ops;
            ptr User;
            xvalueownershiptrace Trace;
        } Handle;
        struct {
            xvaluebacking *Backing;
            xvalueidentityhash Hash;
            xvalueidentityequal Equal;
            ptr User;
        } Box;
    } P;
};

namespace tuz::value {

/* Shell flags. */
constexpr uint16_t kStatic = 0x1;
constexpr uint16_t kOwned = 0x2;
constexpr uint16_t kBusy = 0x4;
constexpr uint16_t kFinalizing = 0x8;
constexpr uint16_t kCleared = 0x10;
constexpr uint16_t kPhased = 0x20;
/* The shell has been stored in a backing at least once: only then can an
 * item's graph contain it, so insertions into a shell never stored need no
 * cycle search. */
constexpr uint16_t kStored = 0x40;
/* The shell was carved from a document arena (see Arena). */
constexpr uint16_t kArena = 0x80;

/* Backing flags. */
constexpr uint16_t kBackingFinalizing = 0x1;
constexpr uint16_t kBackingCleared = 0x2;
/* 0x4 is taken by the teardown. The backing was carved from an arena. */
constexpr uint16_t kBackingArena = 0x8;
/* An array's item storage was carved from an arena: it moves to the heap
 * before the first change (an object's map carries its own mark). */
constexpr uint16_t kBackingCarvedItems = 0x10;

/* Object lifecycle flags. */
constexpr uint32_t kFinalizerBound = 0x1;
constexpr uint32_t kConstructionPending = 0x2;
constexpr uint32_t kListed = 0x4; /* on the discovery list of certified objects */

constexpr int32_t kPinnedCount = 0x7FFFFFFF;
constexpr int32_t kCountMax = 0x7FFFFFFE;
constexpr size_t kDepthMax = TUZ_VALUE_DEPTH_MAX;

constexpr size_t kPayloadOffset = offsetof(xvalue, P);
constexpr size_t kScalarShell = kPayloadOffset + sizeof(xvalue::P.Scalar);
constexpr size_t kTextShell = kPayloadOffset + sizeof(xvalue::P.Text);
constexpr size_t kHandleShell = kPayloadOffset + sizeof(xvalue::P.Handle);
constexpr size_t kBoxShell = kPayloadOffset + sizeof(xvalue::P.Box);

/* Shared context of a lifetime node: every backing copied from the one it
 * was bound to holds one reference. */
struct Lifetime {
    int32_t Count;
    int32_t Holds; /* references a collector took with Hold */
    bool Cleared;
    ptr Context;
    tuzownershiptrace Trace;
    xvalueobjectfinalizerrelease Release;
    const xvalueobjectownershipv1 *Policy; /* certified lifecycle policy */
    const void *Claim;
};

/* Lifecycle fields behind an OBJECT backing. */
struct ObjectLife {
    xvalueobjectfinalizer Finalizer;
    ptr Context;
    tuzownershiptrace ContextTrace;
    xvalueobjectfinalizerrelease Release;
    uint32_t Flags;
    Lifetime *Node;
    /* Certification by a collector policy and its bookkeeping. */
    const xvalueobjectownershipv1 *Policy;
    xvalue *ClaimedShell;
    const void *ShellClaim;
    xvalueidentityhash IdentityHash;
    xvalueidentityequal IdentityEqual;
    xvaluebacking *DiscoveryPrev;
    xvaluebacking *DiscoveryNext;
};

}  // namespace tuz::value

/* The shared element store of a container. */
struct xvaluebacking {
    int32_t Count;
    uint16_t Type;
    uint16_t Flags;
    const void *Claim;
    int32_t Pins;     /* references held by ownership plans: not sharing */
    uint32_t Height;  /* container levels below, as of each insertion (0: none) */
    size_t Nested;    /* elements that are containers: the cycle search skips 0 */
    uint64_t Mark;    /* epoch of the last cycle search that explored it */
    xvaluebacking *Deferred; /* teardown queue link once dead */
    union {
        xptrarray Array;
        xintmap *IntMap;
        xset *Set;
        xmap Map;
    } C;
};

/* A shared, counted iteration. */
struct xvaluecursor {
    int32_t Count;
    int32_t Holds; /* references a collector took with Hold */
    uint8_t Advancing;
    uint8_t Finished;
    xvalueiter Iter;
    xvalueiter Saved; /* the iteration a collector's Clear moved aside */
    const void *Claim;
};

namespace tuz::value {

inline uint16_t flagsOf(const xvalue *v) { return __atomic_load_n(&v->Flags, __ATOMIC_RELAXED); }
inline void flagsSet(const xvalue *v, uint16_t f)
{
    __atomic_fetch_or(&const_cast<xvalue *>(v)->Flags, f, __ATOMIC_RELAXED);
}
inline void flagsClear(const xvalue *v, uint16_t f)
{
    __atomic_fetch_and(&const_cast<xvalue *>(v)->Flags, (uint16_t)~f, __ATOMIC_RELAXED);
}
inline int32_t strongOf(const xvalue *v) { return __atomic_load_n(&v->Strong, __ATOMIC_ACQUIRE); }
inline int32_t refsOf(const xvaluebacking *b) { return __atomic_load_n(&b->Count, __ATOMIC_ACQUIRE); }
/* References of a backing beyond its pins: more than 1 means shared. */
inline int32_t sharersOf(const xvaluebacking *b) { return refsOf(b) - __atomic_load_n(&b->Pins, __ATOMIC_ACQUIRE); }

inline bool isContainerType(int type) { return type >= XVALUE_ARRAY && type <= XVALUE_OBJECT; }
inline bool isContainer(const xvalue *v) { return isContainerType(v->Type); }
inline bool isNumberType(int type)
{
    return type == XVALUE_INT || type == XVALUE_FLOAT || type == XVALUE_UINT || type == XVALUE_CHAR;
}
inline xvalue *mut(const xvalue *v) { return const_cast<xvalue *>(v); }

/* An object backing's lifecycle fields live in a block of their own, made
 * by the first binding that needs them: a parsed or built object mostly
 * never does. The pointer follows the backing record. */
inline constexpr ObjectLife kNoLife = {};
inline ObjectLife *lifeIf(const xvaluebacking *b)
{
    ObjectLife *life;
    memcpy(&life, b + 1, sizeof life);
    return life;
}
/* The fields to read: all zero while the object has none. */
inline const ObjectLife *lifeOf(const xvaluebacking *b)
{
    const ObjectLife *life = lifeIf(b);
    return life ? life : &kNoLife;
}
/* The backing's own fields, made zeroed when it has none; NULL with MEMORY. */
ObjectLife *lifeMake(xvaluebacking *b);
constexpr size_t kObjectBacking = sizeof(xvaluebacking) + sizeof(ObjectLife *);
/* Number of elements in a backing. */
inline size_t elementCount(const xvaluebacking *b)
{
    switch (b->Type) {
    case XVALUE_ARRAY:
        return b->C.Array.Count;
    case XVALUE_INT_MAP:
        return b->C.IntMap->Tree.Base.Count;
    case XVALUE_SET:
        return b->C.Set->Count;
    default:
        return b->C.Map.Count;
    }
}

/* Any lifecycle at all: finalizer duty, context, trace, release or lifetime. */
bool hasLifecycle(const xvaluebacking *b);

/* A HANDLE whose policy is the runtime's weak-reference table. */
bool isWeakRef(const xvalue *v);

/* The shell's block size (payload bytes of a copied text included). */
size_t shellBytes(const xvalue *v);

/* ---- document arenas ---------------------------------------------------- */

/* The shells, backings and container storage of one tree being built (a
 * parse, a deep clone) are carved from the builder's arena; a node kept
 * after its document, or moved into another tree, keeps only its own chunk. */
using containers::Arena;
using containers::arenaAlloc;
using containers::arenaDone;
using containers::arenaFree;
/* Shells larger than this come from the heap. */
constexpr size_t kArenaBlockMax = 2048;

/* Gives a shell's or a backing's block back to where it came from. */
void shellFree(xvalue *v);
void backingFree(xvaluebacking *b);

/* ---- building fresh trees ----------------------------------------------- */

/* Constructors into an arena (NULL: the heap) for builders that own every
 * node they make until the tree is handed out. */
xvalue *newScalar(Arena *a, uint16_t type, uint64_t bits);
xvalue *newText(Arena *a, uint16_t type, const void *data, size_t size);
xvalue *newContainer(Arena *a, int type);

/* Fills a fresh, empty array with items in one block sized for them, carved
 * from a when given; their references move in. False (nothing stored) when
 * the block cannot be had. */
bool buildArrayFill(xvalue *array, xvalue *const *items, size_t count, Arena *a = nullptr);
/* Stores item under key in a fresh object. Exists: the name is taken and,
 * unless replace, nothing changed; with replace the former value was
 * released and the item stored. Failed: nothing stored, error raised. */
enum class Put { Failed, Stored, Exists };
Put buildObjectPut(xvalue *object, xstrview key, xvalue *item, bool replace, Arena *a = nullptr);
/* Room for count elements in a fresh, empty backing, carved from a (array
 * items, object pairs) where the type allows. */
bool buildReserve(xvaluebacking *b, size_t count, Arena *a);
/* Appends to an array being built: carved storage that is full moves to the
 * heap first. */
bool buildArrayPush(xvaluebacking *b, xvalue *item);
/* Carved container storage moves to heap blocks before a change; false
 * with MEMORY (nothing changed). */
bool uncarve(xvaluebacking *b);
/* A child stored while empty was filled since: the parent's height follows. */
void buildChildGrew(xvalue *parent, const xvalue *child);

/* ---- mutation scopes ---------------------------------------------------- */

/* The ownership mutation scope of one public call. Paths that run user code
 * which may re-enter leave it for the call and enter it again. */
class Mutation {
public:
    Mutation() { enter(); }
    ~Mutation()
    {
        if (on_)
            tuzOwnershipMutationLeave(&scope_);
    }
    Mutation(const Mutation &) = delete;
    Mutation &operator=(const Mutation &) = delete;
    void enter()
    {
        tuzOwnershipMutationEnter(&scope_);
        on_ = true;
    }
    void leave()
    {
        tuzOwnershipMutationLeave(&scope_);
        on_ = false;
    }

private:
    tuzownershipscope scope_ = {};
    bool on_ = false;
};

/* Leaves a scope for a block of user code. */
class Outside {
public:
    explicit Outside(Mutation &m, bool really = true) : m_(really ? &m : nullptr)
    {
        if (m_)
            m_->leave();
    }
    ~Outside()
    {
        if (m_)
            m_->enter();
    }
    Outside(const Outside &) = delete;
    Outside &operator=(const Outside &) = delete;

private:
    Mutation *m_;
};

/* Dead backings whose teardown waits because the nesting got deep: the
 * outermost teardown of the thread works them off. */
struct TeardownQueue {
    size_t Depth;
    xvaluebacking *Head;
    xvaluebacking *Tail;
};

/* Around user code reached from a release: the teardown queue of this thread
 * is set aside so that releases inside the callback finish their own work
 * (a coroutine may even switch inside it). */
class UserCall {
public:
    UserCall();
    ~UserCall();
    UserCall(const UserCall &) = delete;
    UserCall &operator=(const UserCall &) = delete;

private:
    TeardownQueue saved_;
};

/* Growable stack with inline room; T is trivially copyable. */
template <class T, size_t N>
class SmallStack {
public:
    SmallStack() = default;
    ~SmallStack()
    {
        if (items_ != inline_)
            tuzFreeAt(items_, TUZ_HERE);
    }
    SmallStack(const SmallStack &) = delete;
    SmallStack &operator=(const SmallStack &) = delete;
    bool push(const T &item)
    {
        if (count_ == capacity_ && !grow())
            return false;
        items_[count_++] = item;
        return true;
    }
    /* A new top entry left for the caller to fill (a large T need not be
     * cleared and copied); NULL when it cannot grow. */
    T *pushUnset()
    {
        if (count_ == capacity_ && !grow())
            return nullptr;
        return &items_[count_++];
    }
    T &top() { return items_[count_ - 1]; }
    void pop() { count_--; }
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    T &operator[](size_t i) { return items_[i]; }

private:
    bool grow()
    {
        size_t next = capacity_ * 2;
        auto *grown = static_cast<T *>(tuzMallocAt(next * sizeof(T), TUZ_HERE));
        if (!grown)
            return false;
        memcpy(static_cast<void *>(grown), items_, count_ * sizeof(T));
        if (items_ != inline_)
            tuzFreeAt(items_, TUZ_HERE);
        items_ = grown;
        capacity_ = next;
        return true;
    }
    T inline_[N];
    T *items_ = inline_;
    size_t count_ = 0;
    size_t capacity_ = N;
};


/* Entries found by a key of one or two shells (members A and B of a
 * trivially copyable Entry), in the order they were added: the first 32
 * are searched in place, beyond that an open-addressing index kept at most
 * half full finds them. */
template <class Entry>
class ShellMemo {
public:
    static constexpr size_t kNone = SIZE_MAX;
    ShellMemo() = default;
    ~ShellMemo() { tuzFreeAt(index_, TUZ_HERE); }
    ShellMemo(const ShellMemo &) = delete;
    ShellMemo &operator=(const ShellMemo &) = delete;

    size_t find(const xvalue *a, const xvalue *b = nullptr)
    {
        if (!index_) {
            for (size_t i = 0; i < entries_.size(); i++)
                if (entries_[i].A == a && entries_[i].B == b)
                    return i;
            return kNone;
        }
        for (size_t h = hash(a, b) & mask_;; h = (h + 1) & mask_) {
            const uint32_t at = index_[h];
            if (!at)
                return kNone;
            if (entries_[at - 1].A == a && entries_[at - 1].B == b)
                return at - 1;
        }
    }
    /* A new entry, last in order; false on allocation failure. */
    bool add(const Entry &entry)
    {
        if (entries_.size() >= UINT32_MAX - 1) {
            tuzRaiseSizeOverflow();
            return false;
        }
        if (!entries_.push(entry))
            return false;
        if (entries_.size() > kInline && !grown())
            return false;
        return true;
    }
    Entry &operator[](size_t i) { return entries_[i]; }
    size_t size() const { return entries_.size(); }

private:
    static constexpr size_t kInline = 32;

    static size_t hash(const xvalue *a, const xvalue *b)
    {
        return (size_t)mix64((uintptr_t)a * 0x9E3779B97F4A7C15ull ^ (uintptr_t)b);
    }
    void place(size_t i)
    {
        size_t h = hash(entries_[i].A, entries_[i].B) & mask_;
        while (index_[h])
            h = (h + 1) & mask_;
        index_[h] = (uint32_t)(i + 1);
    }
    // Keeps the index at most half full; the newest entry is placed too.
    bool grown()
    {
        const size_t n = entries_.size();
        if (index_ && n * 2 <= mask_ + 1) {
            place(n - 1);
            return true;
        }
        size_t slots = index_ ? (mask_ + 1) * 2 : 128;
        auto *fresh = static_cast<uint32_t *>(tuzCallocAt(slots, sizeof(uint32_t), TUZ_HERE));
        if (!fresh) {
            entries_.pop();
            return false;
        }
        tuzFreeAt(index_, TUZ_HERE);
        index_ = fresh;
        mask_ = slots - 1;
        for (size_t i = 0; i < n; i++)
            place(i);
        return true;
    }

    SmallStack<Entry, kInline> entries_;
    uint32_t *index_ = nullptr;
    size_t mask_ = 0;
};

/* ---- busy guard --------------------------------------------------------- */

/* Marks one shell busy; false (nothing marked, STATE raised) when it already
 * was. Static shells are never marked. */
bool busyMark(const xvalue *v);
void busyClear(const xvalue *v);

/* Lends a POINTER or HANDLE shell to user code: the original is marked busy
 * (read-only; false with STATE when it already is) and copy receives a
 * static snapshot of it whose counts are pinned, so the user code can read
 * it but neither keep, release nor change the original. lendEnd unmarks. */
bool lendBegin(const xvalue *v, xvalue *copy);
void lendEnd(const xvalue *v);

/* Marks every distinct non-static shell of a list busy, or none. */
bool busyMarkAll(const xvalue *const *shells, size_t count);
void busyClearAll(const xvalue *const *shells, size_t count);

/* A shell marked busy for a scope; ok() tells whether the mark was taken. */
class BusyGuard {
public:
    explicit BusyGuard(const xvalue *v) : v_(busyMark(v) ? v : nullptr), ok_(v_ != nullptr || (flagsOf(v) & kStatic)) {}
    ~BusyGuard()
    {
        if (v_)
            busyClear(v_);
    }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;
    bool ok() const { return ok_; }

private:
    const xvalue *v_;
    bool ok_;
};

/* ---- checks ------------------------------------------------------------- */

/* NULL is ARGUMENT, busy is STATE. */
bool readable(const xvalue *v);
/* A container shell of the given type (-1: any) with a live backing. */
xvaluebacking *containerOf(const xvalue *v, int type);
/* Alive check of an item about to be stored. */
bool alive(const xvalue *item);
/* Take-form slot rules against the receiver. */
bool takeSlotValid(const xvalue *receiver, xvalue *const *slot);
/* An output that must not overlap the shell or its payload. */
bool outputValid(const xvalue *v, const void *out, size_t size);

/* ---- counts ------------------------------------------------------------- */

/* Strong retain of a live shell (count 1..kCountMax); static shells pass. */
bool retainRaw(xvalue *v);
/* Retain with the public checks (busy, finalizing: STATE). */
bool retainChecked(xvalue *v);
/* Drops one strong reference; busy or finalizing shells are refused. */
bool releaseShell(xvalue *v, Mutation &m);
/* Releases an item consumed by a failed New form, keeping the first error. */
void consume(xvalue *item, Mutation &m);

bool backingRetain(xvaluebacking *b);
/* Drops one backing reference; lender is the dying shell whose release got
 * here (the object finalizer borrows it), or NULL. */
void backingRelease(xvaluebacking *b, xvalue *lender, Mutation &m);

/* ---- backings ----------------------------------------------------------- */

xvaluebacking *backingCreate(int type, bool lifo, Arena *arena = nullptr);
/* A new backing with its own reference to every element of b. */
xvaluebacking *backingCopy(const xvaluebacking *b, Mutation &m);
/* An empty backing of b's type, flags and lifecycle, as a split would make. */
xvaluebacking *backingCreateLike(const xvaluebacking *b, Arena *arena = nullptr);
/* Grows the element store to capacity (an int map has none to grow). */
bool backingReserve(xvaluebacking *b, size_t capacity);
/* Makes the receiver's backing its own before a change (copy on write). */
xvaluebacking *detach(xvalue *v, Mutation &m);
/* Gives v the contents of a prepared backing whose reference it takes over:
 * the backings are exchanged, except that an object bound to a finalizer
 * keeps its own and exchanges only the fields (STATE while shared). */
bool backingReplace(xvalue *v, xvaluebacking *fresh, Mutation &m);
/* Exchanges the fields of two OBJECT backings; lifecycles stay put. */
inline void swapContents(xvaluebacking *a, xvaluebacking *b)
{
    std::swap(a->C.Map, b->C.Map);
    std::swap(a->Nested, b->Nested);
    std::swap(a->Height, b->Height);
}
/* A new container shell over a backing whose reference it takes over. */
xvalue *shellForBacking(xvaluebacking *b, const xvalue *identityFrom, Arena *arena = nullptr);

/* Cycle check: false with VALUE when one of the items (NULL entries skipped)
 * contains target (a shell) or the backing targetBacking, or nests deeper than
 * the limit; STATE for busy shells met on the way. backingOf, when given,
 * names the backing the search follows below a container shell (a planned
 * exchange of backings); NULL stops the search there. */
using BackingOf = const xvaluebacking *(*)(const xvalue *shell, const void *context);
bool acyclic(xvalue *const *items, size_t count, const xvalue *target, const xvaluebacking *targetBacking,
             BackingOf backingOf = nullptr, const void *context = nullptr);
inline bool acyclicOne(const xvalue *item, const xvalue *target, const xvaluebacking *targetBacking)
{
    if (!isContainer(item))
        return true;
    xvalue *one = mut(item);
    return acyclic(&one, 1, target, targetBacking);
}

/* Calls fn(member) over a set in insertion order (or reversed) until fn
 * answers false; false when it was stopped. */
template <class Fn>
bool eachMember(const xset *s, Fn fn, bool reverse = false)
{
    xsetiter it;
    if (!(reverse ? tuzSetIterRBegin : tuzSetIterBegin)(const_cast<xset *>(s), &it))
        return true;
    while (const void *slot = tuzSetIterNext(&it))
        if (!fn(*static_cast<xvalue *const *>(slot))) {
            tuzSetIterEnd(&it);
            return false;
        }
    return true;
}

/* The keyed backings behind one interface: int64 keys in an xintmap, and
 * byte-string names in an xmap kept in first-insertion order. each() calls
 * fn(key, value) until it answers false. */
struct IntKeys {
    using Key = int64;
    static constexpr int kType = XVALUE_INT_MAP;
    static bool valid(Key) { return true; }
    static xvalue **find(const xvaluebacking *b, Key key)
    {
        return static_cast<xvalue **>(tuzIntMapGet(b->C.IntMap, key));
    }
    static xvalue **add(xvaluebacking *b, Key key, bool *isNew)
    {
        return static_cast<xvalue **>(tuzIntMapGetOrAdd(b->C.IntMap, key, isNew));
    }
    static void remove(xvaluebacking *b, Key key) { tuzIntMapRemove(b->C.IntMap, key); }
    static bool reserve(xvaluebacking *, size_t) { return true; }
    template <class Fn>
    static bool each(const xvaluebacking *b, Fn fn, bool reverse = false)
    {
        xintmapiter it;
        if (!(reverse ? tuzIntMapIterRBegin : tuzIntMapIterBegin)(b->C.IntMap, &it))
            return true;
        int64 key = 0;
        while (ptr slot = tuzIntMapIterNext(&it, &key))
            if (!fn(key, *static_cast<xvalue **>(slot))) {
                tuzIntMapIterEnd(&it);
                return false;
            }
        return true;
    }
};

struct NameKeys {
    using Key = xstrview;
    static constexpr int kType = XVALUE_OBJECT;
    static xbytesview bytesOf(Key key) { return {reinterpret_cast<const uint8_t *>(key.Data), key.Size}; }
    static bool valid(Key key)
    {
        if (!key.Data && key.Size) {
            tuzRaiseArgument();
            return false;
        }
        return true;
    }
    static xvalue **find(const xvaluebacking *b, Key key)
    {
        return static_cast<xvalue **>(tuzMapGet(&const_cast<xvaluebacking *>(b)->C.Map, bytesOf(key)));
    }
    static xvalue **add(xvaluebacking *b, Key key, bool *isNew)
    {
        return static_cast<xvalue **>(tuzMapGetOrAdd(&b->C.Map, bytesOf(key), isNew));
    }
    static void remove(xvaluebacking *b, Key key) { tuzMapRemove(&b->C.Map, bytesOf(key)); }
    static bool reserve(xvaluebacking *b, size_t count) { return tuzMapReserve(&b->C.Map, count); }
    template <class Fn>
    static bool each(const xvaluebacking *b, Fn fn, bool reverse = false)
    {
        xmapiter it;
        if (!(reverse ? tuzMapIterRBegin : tuzMapIterBegin)(&const_cast<xvaluebacking *>(b)->C.Map, &it))
            return true;
        xbytesview key;
        while (ptr slot = tuzMapIterNext(&it, &key))
            if (!fn(xstrview{reinterpret_cast<const char *>(key.Data), key.Size}, *static_cast<xvalue **>(slot))) {
                tuzMapIterEnd(&it);
                return false;
            }
        return true;
    }
};

/* Calls fn(element) in the container's order, or the other way round, until
 * fn answers false; false when it was stopped. */
template <class Fn>
bool eachElement(const xvaluebacking *b, Fn fn, bool reverse = false)
{
    auto value = [&](auto, xvalue *v) { return fn(v); };
    switch (b->Type) {
    case XVALUE_ARRAY: {
        auto *items = reinterpret_cast<xvalue *const *>(b->C.Array.Data);
        const size_t n = b->C.Array.Count;
        for (size_t i = 0; i < n; i++)
            if (!fn(items[reverse ? n - 1 - i : i]))
                return false;
        return true;
    }
    case XVALUE_INT_MAP:
        return IntKeys::each(b, value, reverse);
    case XVALUE_SET:
        return eachMember(b->C.Set, fn, reverse);
    case XVALUE_OBJECT:
        return NameKeys::each(b, value, reverse);
    default:
        return true;
    }
}

/* Levels of containers below a container item (0 for a scalar or a leaf). */
inline uint32_t heightOf(const xvalue *item)
{
    return isContainer(item) && item->P.Box.Backing ? item->P.Box.Backing->Height : 0;
}

inline void noteIn(xvaluebacking *b, const xvalue *item)
{
    if (isContainer(item)) {
        b->Nested++;
        const uint32_t h = heightOf(item) + 1;
        if (h > b->Height)
            b->Height = h;
    }
}
inline void noteOut(xvaluebacking *b, const xvalue *item)
{
    if (isContainer(item))
        b->Nested--;
}

/* ---- insertion forms ---------------------------------------------------- */

enum class Form { Plain, Take, New };
/* What an insertion did: failed, stored the item, or kept what was there
 * (the same pointer, or a set member equal to the item). */
enum class Stored { Failed, Yes, Kept };

/* Runs one insertion in the given form. op(item, m, retain) validates,
 * detaches and stores the item, taking a reference of its own first when
 * retain is set (the plain form); otherwise the caller's reference moves in. */
template <class Op>
bool insertWith(Form form, const xvalue *receiver, xvalue **slot, xvalue *item, Op op)
{
    if (form == Form::Take) {
        if (!takeSlotValid(receiver, slot))
            return false;
        item = *slot;
    } else if (form == Form::New && !item) {
        return false;  // the failed constructor's error stays current
    }
    Mutation m;
    const Stored stored = op(item, m, form == Form::Plain);
    if (stored == Stored::Failed) {
        if (form == Form::New)
            consume(item, m);
        return false;
    }
    if (form == Form::Take)
        *slot = nullptr;
    if (stored == Stored::Kept && form != Form::Plain)
        releaseShell(item, m);
    return true;
}

/* The checks every insertion runs once the receiver and its indexes passed:
 * the item's alive check, detach, the acyclic check; then the plain form's
 * own reference. Returns the receiver's (own) backing or NULL. */
xvaluebacking *prepareStore(xvalue *receiver, xvalue *item, bool retain, Mutation &m);
/* Undoes prepareStore's reference when storing failed afterwards. */
void unadopt(xvalue *item, bool retain);
/* Releases what a replacement or removal took out, the receiver marked busy. */
void releaseReplaced(xvalue *receiver, xvalue *old, Mutation &m);
/* A container of the same type sharing b's backing, with src's identity. */
xvalue *cloneShell(const xvalue *src, Mutation &m);

/* Edit: makes the container child of one of the receiver's slots safe to
 * change (a clone of it when shared) and returns it borrowed. slotOf(b) finds
 * the slot again in the receiver's own backing after the detach. */
template <class SlotOf>
xvalue *editChild(xvalue *receiver, xvalue *child, SlotOf slotOf)
{
    if (!isContainer(child)) {
        tuzRaiseType();
        return nullptr;
    }
    if (!containerOf(child, -1))
        return nullptr;
    Mutation m;
    xvaluebacking *b = detach(receiver, m);
    if (!b)
        return nullptr;
    if (strongOf(child) == 1)
        return child;
    xvalue *clone = cloneShell(child, m);
    if (!clone)
        return nullptr;
    clone->Flags |= kStored;
    *slotOf(b) = clone;
    releaseReplaced(receiver, child, m);
    return clone;
}

/* ---- sets and comparison ------------------------------------------------- */

/* Hashable per the membership rules: TYPE otherwise. */
bool hashable(const xvalue *v);
/* Value hash and scalar equality as the SET backing uses them. */
bool hashValue(const xvalue *v, uint64_t *out);
bool scalarEqual(const xvalue *l, const xvalue *r, bool *out);
/* The value set's xset callbacks; a new empty value set. */
xset *valueSetCreate();

/* Retains every element of a set built without retaining, or none; notes
 * the container members in b's Nested and Height. */
bool setRetainAll(xset *s, xvaluebacking *b);

/* ---- object lifecycles --------------------------------------------------- */

/* Copies the lifecycle fields a split or copy carries (never the finalizer)
 * into a new object backing, which joins the discovery list when certified;
 * STATE when the lifetime node cannot take another reference. */
bool lifeCopy(xvaluebacking *to, const xvaluebacking *from);
/* Runs the finalizer of a dying object backing; false when the backing must
 * stay (no shell to lend, or something took a new reference). */
bool objectFinalize(xvaluebacking *b, xvalue *lender, Mutation &m, bool outside);
/* Context release and lifetime node of a torn-down object. */
void objectLifeEnd(xvaluebacking *b, Mutation &m, bool outside);
void lifetimeRelease(Lifetime *node, Mutation &m);

/* Certified objects whose callbacks are the policy's run them with the
 * mutation scope ended (their policy promises they may re-enter). */
bool certifiedCallbacks(const xvaluebacking *b);
bool lifetimeCallbacksCertified(const Lifetime *node);

/* The process-wide list of certified object backings, newest first. */
void discoveryAdd(xvaluebacking *b);
void discoveryRemove(xvaluebacking *b);

}  // namespace tuz::value

#endif
