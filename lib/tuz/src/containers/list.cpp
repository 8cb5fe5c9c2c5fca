/* Intrusive doubly linked lists with owner-checked nodes. Each call checks
 * the links it is about to touch (the ends, a member's neighbours, a new
 * node, an insertion point) and reports a broken one with its own message
 * under the caller's operation tag; only Validate and Clear walk the list.
 * Iterators take the next node before returning one, so removing the
 * returned node through the iterator keeps the iteration going. */
#include <tuz/list.h>

#include "core/error_internal.h"

namespace {

constexpr cstr kDomain = "tuz.list";

void fail(xlisterror code, cstr operation, cstr message)
{
    const xerrkind kind = code == XLIST_ERROR_ARGUMENT ? XERR_ARGUMENT
                          : code == XLIST_ERROR_RANGE  ? XERR_RANGE
                                                       : XERR_STATE;
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

bool basicCheck(const xlist *l, cstr operation)
{
    if (!l) {
        fail(XLIST_ERROR_ARGUMENT, operation, "the list is null");
        return false;
    }
    if (l->State != 1) {
        fail(XLIST_ERROR_STATE, operation, "the list is not initialized");
        return false;
    }
    if (l->Count == 0) {
        if (l->First || l->Last) {
            fail(XLIST_ERROR_STATE, operation, "the empty list has non-empty endpoints");
            return false;
        }
        return true;
    }
    if (!l->First || !l->Last || l->First->Owner != l || l->Last->Owner != l || l->First->Prev || l->Last->Next) {
        fail(XLIST_ERROR_STATE, operation, "the list endpoints are inconsistent");
        return false;
    }
    return true;
}

bool fullCheck(const xlist *l, cstr operation)
{
    if (!basicCheck(l, operation))
        return false;
    const xlistnode *previous = nullptr;
    size_t walked = 0;
    for (const xlistnode *n = l->First; n; previous = n, n = n->Next, walked++) {
        if (walked == l->Count || n->Owner != l || n->Prev != previous) {
            fail(XLIST_ERROR_STATE, operation, "the list links are inconsistent");
            return false;
        }
    }
    if (walked != l->Count || previous != l->Last) {
        fail(XLIST_ERROR_STATE, operation, "the list count does not match its links");
        return false;
    }
    return true;
}

bool nodePresent(const xlistnode *node, cstr operation)
{
    if (!node) {
        fail(XLIST_ERROR_ARGUMENT, operation, "the node is null");
        return false;
    }
    return true;
}

// A linked member of l whose neighbours point back at it. Removal first
// names a member of a list that has no nodes at all.
bool memberCheck(const xlist *l, const xlistnode *node, cstr operation, bool removal = false)
{
    if (!basicCheck(l, operation) || !nodePresent(node, operation))
        return false;
    if (node->Owner != l) {
        fail(XLIST_ERROR_STATE, operation, "the node does not belong to the list");
        return false;
    }
    if (removal && l->Count == 0) {
        fail(XLIST_ERROR_STATE, operation, "the non-empty node has an empty owner list");
        return false;
    }
    const bool before = node->Prev ? node->Prev->Next == node : l->First == node;
    const bool after = node->Next ? node->Next->Prev == node : l->Last == node;
    if (!before || !after) {
        fail(XLIST_ERROR_STATE, operation, "the node links are inconsistent");
        return false;
    }
    return true;
}

bool newNodeCheck(const xlist *l, const xlistnode *node, cstr operation)
{
    if (!nodePresent(node, operation))
        return false;
    if (node->Prev || node->Next || node->Owner) {
        fail(XLIST_ERROR_STATE, operation, "the node is already linked or not initialized");
        return false;
    }
    if (l->Count == SIZE_MAX) {
        fail(XLIST_ERROR_RANGE, operation, "the list count would overflow");
        return false;
    }
    return true;
}

bool positionCheck(const xlist *l, const xlistnode *prev, const xlistnode *next, cstr operation)
{
    const bool left = prev ? prev->Owner == l && prev->Next == next : l->First == next;
    const bool right = next ? next->Owner == l && next->Prev == prev : l->Last == prev;
    if (!left || !right) {
        fail(XLIST_ERROR_STATE, operation, "the insertion position is inconsistent");
        return false;
    }
    return true;
}

void attach(xlist *l, xlistnode *prev, xlistnode *next, xlistnode *node)
{
    node->Prev = prev;
    node->Next = next;
    node->Owner = l;
    (prev ? prev->Next : l->First) = node;
    (next ? next->Prev : l->Last) = node;
}

void detachLinks(xlist *l, xlistnode *node)
{
    (node->Prev ? node->Prev->Next : l->First) = node->Next;
    (node->Next ? node->Next->Prev : l->Last) = node->Prev;
    node->Prev = node->Next = nullptr;
    node->Owner = nullptr;
}

void link(xlist *l, xlistnode *prev, xlistnode *next, xlistnode *node)
{
    attach(l, prev, next, node);
    l->Count++;
    l->Version++;
}

bool pushChecked(xlist *l, xlistnode *node, bool front, cstr operation)
{
    if (!basicCheck(l, operation) || !newNodeCheck(l, node, operation))
        return false;
    if (front)
        link(l, nullptr, l->First, node);
    else
        link(l, l->Last, nullptr, node);
    return true;
}

bool insertChecked(xlist *l, xlistnode *position, xlistnode *node, bool before, cstr operation)
{
    if (!memberCheck(l, position, operation) || !newNodeCheck(l, node, operation))
        return false;
    xlistnode *prev = before ? position->Prev : position;
    xlistnode *next = before ? position : position->Next;
    if (!positionCheck(l, prev, next, operation))
        return false;
    link(l, prev, next, node);
    return true;
}

xlistnode *popChecked(xlist *l, bool front, cstr operation)
{
    if (!basicCheck(l, operation) || l->Count == 0)
        return nullptr;
    xlistnode *node = front ? l->First : l->Last;
    return tuzListRemove(l, node) ? node : nullptr;
}

bool moveChecked(xlist *l, xlistnode *node, bool front, cstr operation)
{
    if (!memberCheck(l, node, operation))
        return false;
    if ((front ? l->First : l->Last) == node)
        return true;
    detachLinks(l, node);
    if (front)
        attach(l, nullptr, l->First, node);
    else
        attach(l, l->Last, nullptr, node);
    l->Version++;
    return true;
}

bool iterStart(xlist *l, xlistiter *it, bool reverse, cstr operation)
{
    if (!it) {
        fail(XLIST_ERROR_ARGUMENT, operation, "the iterator is null");
        return false;
    }
    *it = xlistiter{};
    if (!basicCheck(l, operation))
        return false;
    it->List = l;
    it->Next = reverse ? l->Last : l->First;
    it->Version = l->Version;
    it->Reverse = reverse;
    return true;
}

}  // namespace

extern "C" {

bool tuzListInit(xlist *pList)
{
    if (!pList) {
        fail(XLIST_ERROR_ARGUMENT, "init", "the list is null");
        return false;
    }
    *pList = xlist{};
    pList->State = 1;
    return true;
}

bool tuzListNodeInit(xlistnode *pNode)
{
    if (!nodePresent(pNode, "node-init"))
        return false;
    *pNode = xlistnode{};
    return true;
}

bool tuzListReady(const xlist *pList) { return pList && pList->State == 1; }

bool tuzListValidate(const xlist *pList) { return fullCheck(pList, "validate"); }

bool tuzListEmpty(const xlist *pList) { return !basicCheck(pList, "empty") || pList->Count == 0; }

size_t tuzListCount(const xlist *pList) { return basicCheck(pList, "count") ? pList->Count : 0; }

xlistnode *tuzListFirst(const xlist *pList) { return basicCheck(pList, "first") ? pList->First : nullptr; }

xlistnode *tuzListLast(const xlist *pList) { return basicCheck(pList, "last") ? pList->Last : nullptr; }

xlistnode *tuzListPrev(const xlistnode *pNode) { return nodePresent(pNode, "prev") ? pNode->Prev : nullptr; }

xlistnode *tuzListNext(const xlistnode *pNode) { return nodePresent(pNode, "next") ? pNode->Next : nullptr; }

xlist *tuzListOwner(const xlistnode *pNode) { return nodePresent(pNode, "owner") ? pNode->Owner : nullptr; }

bool tuzListContains(const xlist *pList, const xlistnode *pNode)
{
    return basicCheck(pList, "contains") && nodePresent(pNode, "contains") && pNode->Owner == pList;
}

bool tuzListLinked(const xlistnode *pNode) { return nodePresent(pNode, "linked") && pNode->Owner; }

bool tuzListPushFront(xlist *pList, xlistnode *pNode) { return pushChecked(pList, pNode, true, "push-front"); }

bool tuzListPushBack(xlist *pList, xlistnode *pNode) { return pushChecked(pList, pNode, false, "push-back"); }

bool tuzListInsertBefore(xlist *pList, xlistnode *pPosition, xlistnode *pNode)
{
    return insertChecked(pList, pPosition, pNode, true, "insert-before");
}

bool tuzListInsertAfter(xlist *pList, xlistnode *pPosition, xlistnode *pNode)
{
    return insertChecked(pList, pPosition, pNode, false, "insert-after");
}

bool tuzListRemove(xlist *pList, xlistnode *pNode)
{
    if (!memberCheck(pList, pNode, "remove", true))
        return false;
    detachLinks(pList, pNode);
    pList->Count--;
    pList->Version++;
    return true;
}

xlistnode *tuzListPopFront(xlist *pList) { return popChecked(pList, true, "pop-front"); }

xlistnode *tuzListPopBack(xlist *pList) { return popChecked(pList, false, "pop-back"); }

bool tuzListMoveFront(xlist *pList, xlistnode *pNode) { return moveChecked(pList, pNode, true, "move-front"); }

bool tuzListMoveBack(xlist *pList, xlistnode *pNode) { return moveChecked(pList, pNode, false, "move-back"); }

bool tuzListClear(xlist *pList)
{
    if (!fullCheck(pList, "clear"))
        return false;
    if (pList->Count == 0)
        return true;
    for (xlistnode *n = pList->First, *next; n; n = next) {
        next = n->Next;
        *n = xlistnode{};
    }
    pList->First = pList->Last = nullptr;
    pList->Count = 0;
    pList->Version++;
    return true;
}

bool tuzListIterBegin(xlist *pList, xlistiter *pIterator) { return iterStart(pList, pIterator, false, "iter-begin"); }

bool tuzListIterRBegin(xlist *pList, xlistiter *pIterator) { return iterStart(pList, pIterator, true, "iter-rbegin"); }

xlistnode *tuzListIterNext(xlistiter *pIterator)
{
    if (!pIterator) {
        fail(XLIST_ERROR_ARGUMENT, "iter-next", "the iterator is null");
        return nullptr;
    }
    xlist *l = pIterator->List;
    if (!l)
        return nullptr;
    if (pIterator->Version != l->Version) {
        *pIterator = xlistiter{};
        fail(XLIST_ERROR_MODIFIED, "iter-next", "the list was modified during iteration");
        return nullptr;
    }
    xlistnode *n = pIterator->Next;
    if (!n) {
        *pIterator = xlistiter{};
        return nullptr;
    }
    if (n->Owner != l) {
        *pIterator = xlistiter{};
        fail(XLIST_ERROR_STATE, "iter-next", "the next node does not belong to the list");
        return nullptr;
    }
    pIterator->Current = n;
    pIterator->Next = pIterator->Reverse ? n->Prev : n->Next;
    return n;
}

bool tuzListIterRemove(xlistiter *pIterator)
{
    if (!pIterator) {
        fail(XLIST_ERROR_ARGUMENT, "iter-remove", "the iterator is null");
        return false;
    }
    if (!pIterator->List || !pIterator->Current) {
        fail(XLIST_ERROR_STATE, "iter-remove", "the iterator has no current node");
        return false;
    }
    if (pIterator->Version != pIterator->List->Version) {
        *pIterator = xlistiter{};
        fail(XLIST_ERROR_MODIFIED, "iter-remove", "the list was modified during iteration");
        return false;
    }
    if (!tuzListRemove(pIterator->List, pIterator->Current)) {
        *pIterator = xlistiter{};
        return false;
    }
    pIterator->Current = nullptr;
    pIterator->Version = pIterator->List->Version;
    return true;
}

void tuzListIterEnd(xlistiter *pIterator)
{
    if (pIterator)
        *pIterator = xlistiter{};
}

}  // extern "C"
