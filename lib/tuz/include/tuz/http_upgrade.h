/* The Upgrade field: protocol offers (name with an optional "/version"),
 * read from one value or from every Upgrade field in wire order, each source
 * validated in full before the first offer comes out; and the writers. */
#ifndef TUZ_HTTP_UPGRADE_H
#define TUZ_HTTP_UPGRADE_H

#include <tuz/core.h>
#include <tuz/http.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP_UPGRADE
#define TUZ_FEATURE_HTTP_UPGRADE 1
#endif
#else
#if defined(TUZ_FEATURE_HTTP_UPGRADE) && !defined(TUZ_FEATURE_HTTP)
#error "TUZ_FEATURE_HTTP_UPGRADE requires http"
#endif
#endif

#ifdef TUZ_FEATURE_HTTP_UPGRADE

TUZ_BEGIN_DECLS

/* Version is empty when the wire has none; both views borrowed. */
typedef struct rimoupgradeitem {
    xstrview Protocol;
    xstrview Version;
} rimoupgradeitem;

/* Cursors: zeroed by their ...CursorInit, never edited by the caller. */
typedef struct rimoupgradecursor {
    size_t Offset;
    uint8 Validated;
} rimoupgradecursor;

typedef struct rimoupgradefieldcursor {
    size_t Field;
    size_t Offset;
    uint8 Validated;
} rimoupgradefieldcursor;

void tuzHttpUpgradeCursorInit(rimoupgradecursor *pCursor);
void tuzHttpUpgradeFieldCursorInit(rimoupgradefieldcursor *pCursor);
bool tuzHttpUpgradeParse(xstrview Text, rimoupgradeitem *pItem);
bool tuzHttpUpgradeValid(xstrview Value);
bool tuzHttpUpgradeCount(xstrview Value, size_t *pCount);
rimonext tuzHttpUpgradeNext(xstrview Value, rimoupgradecursor *pCursor, rimoupgradeitem *pItem);
rimonext tuzHttpUpgradeFieldNext(const rimofield *pFields, size_t iCount,
                                 rimoupgradefieldcursor *pCursor, rimoupgradeitem *pItem);
bool tuzHttpUpgradeWrite(const rimoupgradeitem *pItems, size_t iCount, void *pOutput,
                         size_t iCapacity, size_t *pSize);
bool tuzHttpUpgradeElementWrite(const rimoupgradeitem *pItem, void *pOutput, size_t iCapacity,
                                size_t *pSize);
str tuzHttpUpgradeBuild(const rimoupgradeitem *pItems, size_t iCount, size_t *pSize);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP_UPGRADE */

#endif
