/* Intrusive doubly linked lists (xlist). Callers embed an xlistnode in their
 * own records (one record may sit in several lists through several nodes);
 * the list links them and never allocates or frees. Every node records the
 * list that owns it and every call checks the links it touches, so a node in
 * two lists, a stale node or a list changed under an iterator is reported as
 * an error of the domain "tuz.list" instead of corrupting memory. */
#ifndef TUZ_LIST_H
#define TUZ_LIST_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_LIST
#define TUZ_FEATURE_LIST 1
#endif
#endif

#ifdef TUZ_FEATURE_LIST

TUZ_BEGIN_DECLS

/* The enclosing Type of a pointer to its Member field; pMember is evaluated once. */
#define TUZ_CONTAINER_OF(pMember, Type, Member) ((Type *)(void *)((char *)(pMember) - offsetof(Type, Member)))

/* Codes of the domain "tuz.list". */
typedef enum xlisterror {
    XLIST_ERROR_ARGUMENT = 1,
    XLIST_ERROR_STATE = 2,
    XLIST_ERROR_RANGE = 3,
    XLIST_ERROR_MODIFIED = 4
} xlisterror;

struct xlist;

/* All NULL when detached. */
typedef struct xlistnode {
    struct xlistnode *Prev;
    struct xlistnode *Next;
    struct xlist *Owner;
} xlistnode;

/* Fields are for reading; changes go through the functions. */
typedef struct xlist {
    xlistnode *First;
    xlistnode *Last;
    size_t Count;
    uint64 Version;   /* every insertion, removal, effective move and non-empty clear */
    uint32 State;     /* 1 when initialised */
} xlist;

#define TUZ_LIST_NODE_INIT { NULL, NULL, NULL }
#define TUZ_LIST_INIT { NULL, NULL, 0, 0, 1 }

typedef struct xlistiter {
    xlist *List;        /* NULL once ended */
    xlistnode *Next;    /* node to return next */
    xlistnode *Current; /* node returned last, for tuzListIterRemove */
    uint64 Version;
    bool Reverse;
} xlistiter;

bool tuzListInit(xlist *pList);
bool tuzListNodeInit(xlistnode *pNode);
bool tuzListReady(const xlist *pList);
bool tuzListValidate(const xlist *pList);
bool tuzListEmpty(const xlist *pList);
size_t tuzListCount(const xlist *pList);
xlistnode *tuzListFirst(const xlist *pList);
xlistnode *tuzListLast(const xlist *pList);
xlistnode *tuzListPrev(const xlistnode *pNode);
xlistnode *tuzListNext(const xlistnode *pNode);
xlist *tuzListOwner(const xlistnode *pNode);
bool tuzListContains(const xlist *pList, const xlistnode *pNode);
bool tuzListLinked(const xlistnode *pNode);
bool tuzListPushFront(xlist *pList, xlistnode *pNode);
bool tuzListPushBack(xlist *pList, xlistnode *pNode);
bool tuzListInsertBefore(xlist *pList, xlistnode *pPosition, xlistnode *pNode);
bool tuzListInsertAfter(xlist *pList, xlistnode *pPosition, xlistnode *pNode);
bool tuzListRemove(xlist *pList, xlistnode *pNode);
xlistnode *tuzListPopFront(xlist *pList);
xlistnode *tuzListPopBack(xlist *pList);
bool tuzListMoveFront(xlist *pList, xlistnode *pNode);
bool tuzListMoveBack(xlist *pList, xlistnode *pNode);
bool tuzListClear(xlist *pList);
bool tuzListIterBegin(xlist *pList, xlistiter *pIterator);
bool tuzListIterRBegin(xlist *pList, xlistiter *pIterator);
xlistnode *tuzListIterNext(xlistiter *pIterator);
bool tuzListIterRemove(xlistiter *pIterator);
void tuzListIterEnd(xlistiter *pIterator);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_LIST */

#endif
