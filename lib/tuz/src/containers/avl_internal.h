/* The balanced-tree core under the intrusive tree, the owning tree and the
 * integer map. Descents are templates over the comparison so the integer map
 * compares keys inline while the public trees call their comparators; every
 * path is bounded by TUZ_AVL_HEIGHT_MAX and recorded on the stack, so nothing
 * here allocates. The owning-tree helpers work on a record already checked. */
#ifndef TUZ_AVL_INTERNAL_H
#define TUZ_AVL_INTERNAL_H

#include <tuz/avl.h>

#include <cstring>

#include "core/error_internal.h"
#include "memory/pool_internal.h"

TUZ_BEGIN_DECLS

typedef bool (*xavltreeinit)(ptr pItem, const void *pKey, ptr pUserData);
typedef void (*xavltreecleanup)(ptr pItem, ptr pUserData);

/* Returns the item equal to pKey, creating it when absent: a zeroed slot is
 * handed to pInit; an item that does not then compare equal to pKey, or that
 * cannot be linked, goes to pCleanup (optional) before its slot is freed. */
ptr tuzAVLTreeGetOrInit(xavltree *pTree, const void *pKey, xavltreeinit pInit, ptr pInitData,
                        xavltreecleanup pCleanup, ptr pCleanupData, bool *pNew);
/* Copies iSize bytes at iOffset of the item equal to pKey, then frees its
 * slot without the drop callback. */
bool tuzAVLTreeTakeRange(xavltree *pTree, const void *pKey, size_t iOffset, size_t iSize, void *pOut);

TUZ_END_DECLS

namespace tuz::avl {

inline constexpr size_t kHeightMax = TUZ_AVL_HEIGHT_MAX;
inline constexpr uint32 kTreeInitialised = TUZ_AVL_TREE_FLAG_INITIALISED;
inline constexpr uint32 kTreeCallback = TUZ_AVL_TREE_FLAG_CALLBACK;
inline constexpr uint32 kTreeVisit = TUZ_AVL_TREE_FLAG_VISIT;

/* ---- Links and rebalancing ------------------------------------------------ */

// The child links passed from the root (Root's address first) down to the
// position of a key.
struct Path {
    xavlnode **link[kHeightMax];
    size_t depth = 0;
};

inline int heightOf(const xavlnode *n) { return n ? n->Height : 0; }

inline void bumpVersion(xavl *t) { t->Version = t->Version == UINT64_MAX ? 1 : t->Version + 1; }

// Restores the heights and balance on the path from link[start] up to the
// root. Above the start a subtree whose height came out as before leaves its
// ancestors as they were, so the walk ends there.
void rebalance(Path &path, size_t start);

// Rebalancing after a change near the bottom reads the heights of the
// siblings along the last few links; descents towards a change fetch them
// early, while the path is still being walked.
inline constexpr int kPrefetchHeight = 4;

inline void prefetchSibling(const xavlnode *n, const xavlnode *next)
{
    if (n->Height <= kPrefetchHeight) {
        const xavlnode *sibling = next == n->Left ? n->Right : n->Left;
        if (sibling)
            __builtin_prefetch(sibling);
    }
}

// Walks from the root to the key: true with *found the equal node, or NULL
// and the path ending at the empty link where the key belongs; false with
// STATE when the path would need more than TUZ_AVL_HEIGHT_MAX links.
template <class Cmp>
bool descend(xavl *t, Cmp cmp, Path &path, xavlnode **found)
{
    xavlnode **link = &t->Root;
    path.depth = 0;
    for (;;) {
        if (path.depth == kHeightMax) {
            tuzRaiseState();
            return false;
        }
        path.link[path.depth++] = link;
        xavlnode *n = *link;
        if (!n) {
            *found = nullptr;
            return true;
        }
        const int c = cmp(n);
        if (c == 0) {
            *found = n;
            return true;
        }
        link = c < 0 ? &n->Left : &n->Right;
        prefetchSibling(n, *link);
    }
}

// Links a detached node at the empty link that ends the path.
void linkAt(xavl *t, Path &path, xavlnode *node);
// Unlinks the node the path ends at; false with STATE (nothing changed) when
// its predecessor lies deeper than the path allows.
bool unlinkAt(xavl *t, Path &path);

template <class Cmp>
xavlnode *find(const xavl *t, Cmp cmp)
{
    xavlnode *n = t->Root;
    for (size_t depth = 0; n; depth++) {
        if (depth == kHeightMax) {
            tuzRaiseState();
            return nullptr;
        }
        const int c = cmp(n);
        if (c == 0)
            return n;
        n = c < 0 ? n->Left : n->Right;
    }
    return nullptr;
}

// First node with cmp <= 0 (Strict: cmp < 0), or NULL.
template <bool Strict, class Cmp>
xavlnode *bound(const xavl *t, Cmp cmp)
{
    xavlnode *n = t->Root, *candidate = nullptr;
    for (size_t depth = 0; n; depth++) {
        if (depth == kHeightMax) {
            tuzRaiseState();
            return nullptr;
        }
        const int c = cmp(n);
        if (Strict ? c < 0 : c <= 0) {
            candidate = n;
            n = n->Left;
        } else {
            n = n->Right;
        }
    }
    return candidate;
}

xavlnode *extreme(const xavl *t, bool last);

/* ---- Iteration ------------------------------------------------------------ */

bool iterStart(const xavl *t, xavliter *it, bool reverse);
xavlnode *iterNext(xavliter *it);
bool iterPush(xavliter *it, xavlnode *n);

// Ascending: the path holds every node on the way down that does not order
// before the key; descending: every node that does not order after it.
template <class Cmp>
bool iterFrom(const xavl *t, xavliter *it, bool reverse, Cmp cmp)
{
    *it = xavliter{};
    it->Tree = t;
    it->Version = t->Version;
    it->Reverse = reverse;
    it->Active = true;
    xavlnode *n = t->Root;
    for (size_t depth = 0; n; depth++) {
        if (depth == kHeightMax) {
            *it = xavliter{};
            tuzRaiseState();
            return false;
        }
        const int c = cmp(n);
        if (reverse ? c >= 0 : c <= 0) {
            if (!iterPush(it, n))
                return false;
            n = reverse ? n->Right : n->Left;
        } else {
            n = reverse ? n->Left : n->Right;
        }
    }
    return true;
}

// In-order walk calling fn(node) until it returns false; a change of the
// tree's version made by fn ends the walk with STATE. Returns the calls made.
template <class Fn>
size_t visit(xavl *t, Fn fn)
{
    xavliter it;
    if (!iterStart(t, &it, false))
        return 0;
    size_t calls = 0;
    while (it.Depth) {
        xavlnode *n = it.Path[--it.Depth];
        calls++;
        if (!fn(n))
            break;
        if (t->Version != it.Version) {
            tuzRaiseState();
            break;
        }
        for (xavlnode *c = n->Right; c; c = c->Left)
            if (!iterPush(&it, c))
                return calls;
    }
    return calls;
}

/* ---- Owning trees --------------------------------------------------------- */

inline bytes itemOf(const xavltree *t, const xavlnode *n) { return (bytes)n + t->ItemOffset; }

// Read-valid (write: also no Visit running); ARGUMENT for NULL, else STATE.
bool treeCheck(const xavltree *t, bool write);
// True when [p, p + size) wraps or touches the record or its pool's storage;
// the record is the tree, or the structure embedding it when given.
bool treeStorageOverlaps(const xavltree *t, const void *p, size_t size, const void *record, size_t recordSize);
// The pool page of a node's slot, with its record already on its way into
// the cache: freeing the slot reads and writes several of its lines.
xpoolpage *treeSlotPage(xavltree *t, const xavlnode *n);
// Frees a node's slot; page is its pool page when already known.
void treeFreeSlot(xavltree *t, xavlnode *n, xpoolpage *page = nullptr);

// Marks a callback of the tree as running: the tree refuses every call
// meanwhile, and its pool every change, so a callback cannot free slots
// behind the tree's back either.
struct CallbackScope {
    xavltree *tree;
    explicit CallbackScope(xavltree *t) : tree(t)
    {
        tree->Flags |= kTreeCallback;
        tree->Pool.Flags |= tuz::pool::kVisiting;
    }
    ~CallbackScope()
    {
        tree->Flags &= ~kTreeCallback;
        tree->Pool.Flags &= ~tuz::pool::kVisiting;
    }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
};

inline void treeDrop(xavltree *t, xavlnode *n)
{
    if (t->Drop) {
        CallbackScope scope(t);
        t->Drop(itemOf(t, n), t->UserData);
    }
}

// The item equal to the key, or a new one: fill(item) prepares a fresh slot
// (false: its own error, the slot is freed); an item that fill left
// comparing unequal goes to cleanup(item) and fails with STATE. isNew is set
// for a new item. The tree must be write-valid.
template <class Cmp, class Fill, class Cleanup>
ptr treeGetOrCreate(xavltree *t, Cmp cmp, Fill fill, Cleanup cleanup, bool *isNew)
{
    Path path;
    xavlnode *found = nullptr;
    if (!descend(&t->Base, cmp, path, &found))
        return nullptr;
    if (found)
        return itemOf(t, found);
    if (t->Base.Count == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    xpoolpage *created = nullptr;
    auto *n = (xavlnode *)tuz::pool::poolAlloc(&t->Pool, &created);
    if (!n)
        return nullptr;
    n->Left = n->Right = nullptr;
    n->Height = 0;
    if (!fill(itemOf(t, n))) {
        treeFreeSlot(t, n);
        return nullptr;
    }
    if (cmp(n) != 0) {
        cleanup(itemOf(t, n));
        treeFreeSlot(t, n);
        tuzRaiseState();
        return nullptr;
    }
    linkAt(&t->Base, path, n);
    *isNew = true;
    return itemOf(t, n);
}

// Unlinks the item equal to the key; NULL when absent or on error (STATE).
// *page receives the pool page of its slot for treeFreeSlot.
template <class Cmp>
xavlnode *treeUnlink(xavltree *t, Cmp cmp, xpoolpage **page)
{
    Path path;
    xavlnode *found = nullptr;
    if (!descend(&t->Base, cmp, path, &found) || !found)
        return nullptr;
    *page = treeSlotPage(t, found);
    return unlinkAt(&t->Base, path) ? found : nullptr;
}

// Runs a user callback that reports failure by returning false: without an
// error of its own it gets STATE; an error current before the call is kept
// aside and restored when the callback succeeds.
template <class Fn>
bool runFallible(Fn fn)
{
    TuzErrorAside aside;
    if (fn())
        return true;
    if (aside.keepRaised())
        tuzRaiseState();
    return false;
}

}  // namespace tuz::avl

#endif
