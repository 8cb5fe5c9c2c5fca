/* Intrusive AVL trees: the linking, unlinking, rebalancing and iteration
 * core, and the public xavl functions over it. Removal puts the in-order
 * predecessor in the removed node's place. Iterators keep the nodes still to
 * return on a fixed path array and give up with STATE once the tree's
 * version moves. */
#include "containers/avl_internal.h"

namespace tuz::avl {

namespace {

inline void updateHeight(xavlnode *n)
{
    const int l = heightOf(n->Left), r = heightOf(n->Right);
    n->Height = (uint8)(1 + (l > r ? l : r));
}

xavlnode *rotateRight(xavlnode *n)
{
    xavlnode *l = n->Left;
    n->Left = l->Right;
    l->Right = n;
    updateHeight(n);
    updateHeight(l);
    return l;
}

xavlnode *rotateLeft(xavlnode *n)
{
    xavlnode *r = n->Right;
    n->Right = r->Left;
    r->Left = n;
    updateHeight(n);
    updateHeight(r);
    return r;
}

// Balances the subtree at one link; returns the height it ends with.
int fix(xavlnode **link)
{
    xavlnode *n = *link;
    const int l = heightOf(n->Left), r = heightOf(n->Right);
    if (l - r > 1) {
        if (heightOf(n->Left->Left) < heightOf(n->Left->Right))
            n->Left = rotateLeft(n->Left);
        n = rotateRight(n);
    } else if (r - l > 1) {
        if (heightOf(n->Right->Right) < heightOf(n->Right->Left))
            n->Right = rotateRight(n->Right);
        n = rotateLeft(n);
    } else {
        // Stores only what changed: most nodes on a path keep their height.
        const uint8 height = (uint8)(1 + (l > r ? l : r));
        if (n->Height != height)
            n->Height = height;
        return height;
    }
    *link = n;
    return n->Height;
}

void detach(xavlnode *n)
{
    n->Left = n->Right = nullptr;
    n->Height = 0;
}

bool treeValid(const xavl *t)
{
    if (!t) {
        tuzRaiseArgument();
        return false;
    }
    if ((t->Root == nullptr) != (t->Count == 0)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

bool argumentsValid(const xavl *t, const void *compare)
{
    if (!treeValid(t))
        return false;
    if (!compare) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

struct CallbackCompare {
    const void *key;
    xavlcompare compare;
    ptr user;
    int operator()(const xavlnode *n) const { return compare(key, n, user); }
};

bool iterFromChecked(const xavl *t, const void *key, xavlcompare compare, ptr user, xavliter *it, bool reverse)
{
    if (!it) {
        tuzRaiseArgument();
        return false;
    }
    *it = xavliter{};
    if (!argumentsValid(t, (const void *)compare))
        return false;
    return iterFrom(t, it, reverse, CallbackCompare{key, compare, user});
}

bool iterBeginChecked(const xavl *t, xavliter *it, bool reverse)
{
    if (!it) {
        tuzRaiseArgument();
        return false;
    }
    *it = xavliter{};
    return treeValid(t) && iterStart(t, it, reverse);
}

}  // namespace

void rebalance(Path &path, size_t start)
{
    for (size_t i = start + 1; i-- > 0;) {
        xavlnode *n = *path.link[i];
        if (!n)
            continue;
        const int before = n->Height;
        if (fix(path.link[i]) == before && i < start)
            break;
    }
}

void linkAt(xavl *t, Path &path, xavlnode *node)
{
    node->Left = node->Right = nullptr;
    node->Height = 1;
    *path.link[path.depth - 1] = node;
    rebalance(path, path.depth - 1);
    t->Count++;
    bumpVersion(t);
}

bool unlinkAt(xavl *t, Path &path)
{
    const size_t at = path.depth - 1;
    xavlnode **targetLink = path.link[at];
    xavlnode *target = *targetLink;
    size_t start = at;
    if (!target->Left) {
        *targetLink = target->Right;
    } else {
        // Find the predecessor first: a path too deep must fail before anything moves.
        size_t depth = at + 1;
        xavlnode **link = &target->Left;
        for (;;) {
            if (depth == kHeightMax) {
                tuzRaiseState();
                return false;
            }
            path.link[depth++] = link;
            if (!(*link)->Right)
                break;
            prefetchSibling(*link, (*link)->Right);
            link = &(*link)->Right;
        }
        xavlnode *pred = *link;
        *link = pred->Left;
        pred->Left = target->Left;
        pred->Right = target->Right;
        pred->Height = target->Height;
        *targetLink = pred;
        path.link[at + 1] = &pred->Left;
        start = depth - 1;
    }
    rebalance(path, start);
    detach(target);
    t->Count--;
    bumpVersion(t);
    return true;
}

xavlnode *extreme(const xavl *t, bool last)
{
    xavlnode *n = t->Root;
    for (size_t depth = 0; n; depth++) {
        xavlnode *next = last ? n->Right : n->Left;
        if (!next)
            return n;
        if (depth == kHeightMax) {
            tuzRaiseState();
            return nullptr;
        }
        n = next;
    }
    return nullptr;
}

bool iterPush(xavliter *it, xavlnode *n)
{
    if (it->Depth == kHeightMax) {
        *it = xavliter{};
        tuzRaiseState();
        return false;
    }
    it->Path[it->Depth++] = n;
    return true;
}

bool iterStart(const xavl *t, xavliter *it, bool reverse)
{
    *it = xavliter{};
    it->Tree = t;
    it->Version = t->Version;
    it->Reverse = reverse;
    it->Active = true;
    for (xavlnode *n = t->Root; n; n = reverse ? n->Right : n->Left)
        if (!iterPush(it, n))
            return false;
    return true;
}

xavlnode *iterNext(xavliter *it)
{
    if (!it->Active || !it->Tree)
        return nullptr;
    if (it->Version != it->Tree->Version) {
        *it = xavliter{};
        tuzRaiseState();
        return nullptr;
    }
    if (it->Depth == 0) {
        *it = xavliter{};
        return nullptr;
    }
    xavlnode *n = it->Path[--it->Depth];
    for (xavlnode *c = it->Reverse ? n->Left : n->Right; c; c = it->Reverse ? c->Right : c->Left)
        if (!iterPush(it, c))
            return nullptr;
    return n;
}

}  // namespace tuz::avl

using namespace tuz::avl;

extern "C" {

void tuzAVLNodeInit(xavlnode *pNode)
{
    if (pNode) {
        pNode->Left = pNode->Right = nullptr;
        pNode->Height = 0;
    }
}

bool tuzAVLInit(xavl *pTree)
{
    if (!pTree) {
        tuzRaiseArgument();
        return false;
    }
    *pTree = xavl{};
    return true;
}

void tuzAVLClear(xavl *pTree)
{
    if (!treeValid(pTree) || pTree->Count == 0)
        return;
    pTree->Root = nullptr;
    pTree->Count = 0;
    bumpVersion(pTree);
}

xavlnode *tuzAVLInsert(xavl *pTree, xavlnode *pNode, const void *pKey, xavlcompare pCompare, ptr pUserData,
                       bool *pNew)
{
    if (pNew)
        *pNew = false;
    if (!treeValid(pTree))
        return nullptr;
    if (!pNode || !pCompare) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (pTree->Count == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    Path path;
    xavlnode *found = nullptr;
    if (!descend(pTree, CallbackCompare{pKey, pCompare, pUserData}, path, &found))
        return nullptr;
    if (found)
        return found;
    if (pNode->Left || pNode->Right || pNode->Height) {
        tuzRaiseState();
        return nullptr;
    }
    linkAt(pTree, path, pNode);
    if (pNew)
        *pNew = true;
    return pNode;
}

xavlnode *tuzAVLRemove(xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData)
{
    if (!argumentsValid(pTree, (const void *)pCompare))
        return nullptr;
    Path path;
    xavlnode *found = nullptr;
    if (!descend(pTree, CallbackCompare{pKey, pCompare, pUserData}, path, &found) || !found ||
        !unlinkAt(pTree, path))
        return nullptr;
    return found;
}

xavlnode *tuzAVLFind(const xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData)
{
    return argumentsValid(pTree, (const void *)pCompare) ? find(pTree, CallbackCompare{pKey, pCompare, pUserData})
                                                         : nullptr;
}

xavlnode *tuzAVLLowerBound(const xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData)
{
    return argumentsValid(pTree, (const void *)pCompare)
               ? bound<false>(pTree, CallbackCompare{pKey, pCompare, pUserData})
               : nullptr;
}

xavlnode *tuzAVLUpperBound(const xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData)
{
    return argumentsValid(pTree, (const void *)pCompare)
               ? bound<true>(pTree, CallbackCompare{pKey, pCompare, pUserData})
               : nullptr;
}

xavlnode *tuzAVLFirst(const xavl *pTree) { return treeValid(pTree) ? extreme(pTree, false) : nullptr; }

xavlnode *tuzAVLLast(const xavl *pTree) { return treeValid(pTree) ? extreme(pTree, true) : nullptr; }

size_t tuzAVLVisit(xavl *pTree, xavlvisitor pVisitor, ptr pUserData)
{
    if (!argumentsValid(pTree, (const void *)pVisitor))
        return 0;
    return visit(pTree, [&](xavlnode *n) { return pVisitor(n, pUserData); });
}

bool tuzAVLIterBegin(const xavl *pTree, xavliter *pIterator) { return iterBeginChecked(pTree, pIterator, false); }

bool tuzAVLIterRBegin(const xavl *pTree, xavliter *pIterator) { return iterBeginChecked(pTree, pIterator, true); }

bool tuzAVLIterFrom(const xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData, xavliter *pIterator)
{
    return iterFromChecked(pTree, pKey, pCompare, pUserData, pIterator, false);
}

bool tuzAVLIterRFrom(const xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData, xavliter *pIterator)
{
    return iterFromChecked(pTree, pKey, pCompare, pUserData, pIterator, true);
}

xavlnode *tuzAVLIterNext(xavliter *pIterator)
{
    if (!pIterator) {
        tuzRaiseArgument();
        return nullptr;
    }
    return iterNext(pIterator);
}

void tuzAVLIterEnd(xavliter *pIterator)
{
    if (pIterator)
        *pIterator = xavliter{};
}

}  // extern "C"
