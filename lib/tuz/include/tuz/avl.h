/* Balanced binary search trees. xavl is intrusive: callers embed an xavlnode
 * in their own records and the tree only links them. xavltree owns
 * fixed-size items, each in a pool slot right behind its node, so an item
 * keeps its address until it is removed. Every path is bounded by
 * TUZ_AVL_HEIGHT_MAX, so insertion, removal and iteration never allocate;
 * iterators check the tree's version on every step. Not thread-safe. */
#ifndef TUZ_AVL_H
#define TUZ_AVL_H

#include <tuz/pool.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_AVL
#define TUZ_FEATURE_AVL 1
#endif
#else
#if defined(TUZ_FEATURE_AVL) && !defined(TUZ_FEATURE_POOL)
#error "TUZ_FEATURE_AVL requires pool"
#endif
#endif

#ifdef TUZ_FEATURE_AVL

TUZ_BEGIN_DECLS

#define TUZ_AVL_HEIGHT_MAX 96
#define TUZ_AVL_ALIGNMENT_DEFAULT 16

#define TUZ_AVL_TREE_FLAG_INITIALISED 0x1u
#define TUZ_AVL_TREE_FLAG_CALLBACK 0x2u
#define TUZ_AVL_TREE_FLAG_VISIT 0x4u

/* Detached: both links NULL and Height 0; a linked leaf has Height 1. */
typedef struct xavlnode {
    struct xavlnode *Left;
    struct xavlnode *Right;
    uint8 Height;
} xavlnode;

typedef struct xavl {
    xavlnode *Root;
    size_t Count;
    uint64 Version;   /* changes with every insertion, removal and non-empty clear */
} xavl;

/* Negative when pKey orders before the node, 0 when equal, positive after. */
typedef int (*xavlcompare)(const void *pKey, const xavlnode *pNode, ptr pUserData);
/* Returns false to stop. */
typedef bool (*xavlvisitor)(xavlnode *pNode, ptr pUserData);

typedef struct xavliter {
    const xavl *Tree;
    xavlnode *Path[TUZ_AVL_HEIGHT_MAX];  /* nodes still to return, top last */
    size_t Depth;
    uint64 Version;
    bool Reverse;
    bool Active;
} xavliter;

typedef int (*xavltreecompare)(const void *pKey, const void *pItem, ptr pUserData);
typedef void (*xavltreedrop)(ptr pItem, ptr pUserData);
typedef bool (*xavltreevisitor)(ptr pItem, ptr pUserData);

typedef struct xavltree {
    xavl Base;
    xpool Pool;          /* one slot per item: the node, then the item at ItemOffset */
    size_t ItemSize;
    size_t ItemOffset;
    size_t Alignment;
    xavltreecompare Compare;
    xavltreedrop Drop;
    ptr UserData;        /* handed to Compare and Drop */
    uint32 Flags;
} xavltree;

typedef struct xavltreeiter {
    xavltree *Tree;      /* NULL once ended */
    xavliter Base;
} xavltreeiter;

void tuzAVLNodeInit(xavlnode *pNode);
bool tuzAVLInit(xavl *pTree);
void tuzAVLClear(xavl *pTree);
xavlnode *tuzAVLInsert(xavl *pTree, xavlnode *pNode, const void *pKey, xavlcompare pCompare, ptr pUserData,
                       bool *pNew);
xavlnode *tuzAVLRemove(xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData);
xavlnode *tuzAVLFind(const xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData);
xavlnode *tuzAVLLowerBound(const xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData);
xavlnode *tuzAVLUpperBound(const xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData);
xavlnode *tuzAVLFirst(const xavl *pTree);
xavlnode *tuzAVLLast(const xavl *pTree);
size_t tuzAVLVisit(xavl *pTree, xavlvisitor pVisitor, ptr pUserData);
bool tuzAVLIterBegin(const xavl *pTree, xavliter *pIterator);
bool tuzAVLIterRBegin(const xavl *pTree, xavliter *pIterator);
bool tuzAVLIterFrom(const xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData,
                    xavliter *pIterator);
bool tuzAVLIterRFrom(const xavl *pTree, const void *pKey, xavlcompare pCompare, ptr pUserData,
                     xavliter *pIterator);
xavlnode *tuzAVLIterNext(xavliter *pIterator);
void tuzAVLIterEnd(xavliter *pIterator);

bool tuzAVLTreeInit(xavltree *pTree, size_t iItemSize, xavltreecompare pCompare, ptr pUserData);
bool tuzAVLTreeInitAligned(xavltree *pTree, size_t iItemSize, size_t iAlignment, xavltreecompare pCompare,
                           ptr pUserData);
xavltree *tuzAVLTreeCreate(size_t iItemSize, xavltreecompare pCompare, ptr pUserData);
xavltree *tuzAVLTreeCreateAligned(size_t iItemSize, size_t iAlignment, xavltreecompare pCompare, ptr pUserData);
bool tuzAVLTreeSetDrop(xavltree *pTree, xavltreedrop pDrop);
void tuzAVLTreeUnit(xavltree *pTree);
void tuzAVLTreeDestroy(xavltree *pTree);
void tuzAVLTreeClear(xavltree *pTree);
size_t tuzAVLTreeCount(const xavltree *pTree);
ptr tuzAVLTreeAdd(xavltree *pTree, const void *pKey, const void *pItem, bool *pNew);
ptr tuzAVLTreeFind(xavltree *pTree, const void *pKey);
const void *tuzAVLTreeConstFind(const xavltree *pTree, const void *pKey);
bool tuzAVLTreeHas(const xavltree *pTree, const void *pKey);
ptr tuzAVLTreeFirst(xavltree *pTree);
ptr tuzAVLTreeLast(xavltree *pTree);
ptr tuzAVLTreeLowerBound(xavltree *pTree, const void *pKey);
ptr tuzAVLTreeUpperBound(xavltree *pTree, const void *pKey);
bool tuzAVLTreeRemove(xavltree *pTree, const void *pKey);
bool tuzAVLTreeTake(xavltree *pTree, const void *pKey, void *pItem);
size_t tuzAVLTreeVisit(xavltree *pTree, xavltreevisitor pVisitor, ptr pUserData);
bool tuzAVLTreeIterBegin(xavltree *pTree, xavltreeiter *pIterator);
bool tuzAVLTreeIterRBegin(xavltree *pTree, xavltreeiter *pIterator);
bool tuzAVLTreeIterFrom(xavltree *pTree, const void *pKey, xavltreeiter *pIterator);
bool tuzAVLTreeIterRFrom(xavltree *pTree, const void *pKey, xavltreeiter *pIterator);
ptr tuzAVLTreeIterNext(xavltreeiter *pIterator);
void tuzAVLTreeIterEnd(xavltreeiter *pIterator);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_AVL */

#endif
