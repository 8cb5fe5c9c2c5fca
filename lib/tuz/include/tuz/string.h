/* Text as borrowed views: comparison, search, cutting, trimming and glob
 * matching (no allocation); the growable NUL-terminated builder, splitting
 * iterators and one-block string lists; the safe formatter (no %n); and the
 * transformations that return new heap strings freed with tuzFree. */
#ifndef TUZ_STRING_H
#define TUZ_STRING_H

#include <stdarg.h>
#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_STRING
#define TUZ_FEATURE_STRING 1
#endif
#endif

#ifdef TUZ_FEATURE_STRING

TUZ_BEGIN_DECLS

/* Codes of the domain "tuz.string". */
typedef enum xstrerror {
    XSTR_ERROR_FORMAT = 1,
    XSTR_ERROR_PATTERN = 2
} xstrerror;

typedef enum xstrglobflag {
    XSTR_GLOB_CASE_ASCII = 0x01
} xstrglobflag;

/* Views */
xstrview tuzStrView(cstr text);
xstrview tuzStrViewN(cstr data, size_t size);
bool tuzStrEmpty(xstrview text);
bool tuzStrBlank(xstrview text);
int tuzStrCompare(xstrview left, xstrview right);
int tuzStrCaseCompare(xstrview left, xstrview right);
bool tuzStrEqual(xstrview left, xstrview right);
bool tuzStrCaseEqual(xstrview left, xstrview right);
size_t tuzStrFind(xstrview text, xstrview part, size_t start);
size_t tuzStrCaseFind(xstrview text, xstrview part, size_t start);
size_t tuzStrFindByte(xstrview text, char byte, size_t start);
size_t tuzStrFindAny(xstrview text, xstrview set, size_t start);
size_t tuzStrRFind(xstrview text, xstrview part);
size_t tuzStrCaseRFind(xstrview text, xstrview part);
size_t tuzStrCount(xstrview text, xstrview part);
size_t tuzStrCaseCount(xstrview text, xstrview part);
bool tuzStrContains(xstrview text, xstrview part);
bool tuzStrCaseContains(xstrview text, xstrview part);
bool tuzStrContainsAny(xstrview text, xstrview set);
bool tuzStrStarts(xstrview text, xstrview part);
bool tuzStrCaseStarts(xstrview text, xstrview part);
bool tuzStrEnds(xstrview text, xstrview part);
bool tuzStrCaseEnds(xstrview text, xstrview part);
bool tuzStrCut(xstrview text, xstrview separator, xstrview *before, xstrview *after);
bool tuzStrRCut(xstrview text, xstrview separator, xstrview *before, xstrview *after);
bool tuzStrCutPrefix(xstrview text, xstrview prefix, xstrview *rest);
bool tuzStrCutSuffix(xstrview text, xstrview suffix, xstrview *rest);
xstrview tuzStrSlice(xstrview text, size_t start, size_t count);
xstrview tuzStrTrimLeft(xstrview text);
xstrview tuzStrTrimRight(xstrview text);
xstrview tuzStrTrim(xstrview text);
xstrview tuzStrTrimLeftSet(xstrview text, xstrview set);
xstrview tuzStrTrimRightSet(xstrview text, xstrview set);
xstrview tuzStrTrimSet(xstrview text, xstrview set);
bool tuzStrGlob(xstrview text, xstrview pattern, uint32_t flags);

/* Builder: Data is NULL (Size = Capacity = 0) or a block of Capacity + 1
 * bytes with Data[Size] = 0. A zero-filled builder is empty and valid. */
typedef struct xstrbuf {
    str Data;
    size_t Size;
    size_t Capacity;
} xstrbuf;

bool tuzStrBufInit(xstrbuf *buf);
void tuzStrBufFree(xstrbuf *buf);
void tuzStrBufReset(xstrbuf *buf);
bool tuzStrBufClear(xstrbuf *buf);
xstrview tuzStrBufView(const xstrbuf *buf);
bool tuzStrBufValid(const xstrbuf *buf);
bool tuzStrBufAlias(const xstrbuf *buf, xstrview text, bool *alias, size_t *offset);
bool tuzStrBufReserve(xstrbuf *buf, size_t capacity);
bool tuzStrBufResize(xstrbuf *buf, size_t size);
bool tuzStrBufAppend(xstrbuf *buf, xstrview text);
bool tuzStrBufAppendByte(xstrbuf *buf, char byte);
bool tuzStrBufAppendRepeat(xstrbuf *buf, xstrview text, size_t count);
bool tuzStrBufAppendFormat(xstrbuf *buf, cstr format, ...);
bool tuzStrBufAppendFormatV(xstrbuf *buf, cstr format, va_list args);
str tuzStrBufTake(xstrbuf *buf);

/* Splitting iterators: caller storage, borrow the text, allocate nothing. */
typedef struct xstrsplit {
    xstrview Text;
    xstrview Separator;
    size_t Position;
    uint32_t State;
    bool Done;
} xstrsplit;

typedef struct xstrlines {
    xstrview Text;
    size_t Position;
    uint32_t State;
    bool Done;
} xstrlines;

typedef struct xstrfields {
    xstrview Text;
    size_t Position;
    uint32_t State;
    bool Done;
} xstrfields;

/* One heap block: this header, Count + 1 views (the last {NULL, 0}), then
 * the NUL-terminated copies of the pieces. Freed with tuzStrListFree. */
typedef struct xstrlist {
    size_t Count;
    xstrview *Items;
    size_t DataSize;
} xstrlist;

bool tuzStrSplitInit(xstrsplit *iter, xstrview text, xstrview separator);
bool tuzStrSplitNext(xstrsplit *iter, xstrview *item);
bool tuzStrLinesInit(xstrlines *iter, xstrview text);
bool tuzStrLinesNext(xstrlines *iter, xstrview *line);
bool tuzStrFieldsInit(xstrfields *iter, xstrview text);
bool tuzStrFieldsNext(xstrfields *iter, xstrview *field);
xstrlist *tuzStrSplit(xstrview text, xstrview separator);
xstrlist *tuzStrSplitLines(xstrview text);
xstrlist *tuzStrFields(xstrview text);
xstrlist *tuzStrListAlloc(size_t count, size_t dataSize);
bool tuzStrListWrite(xstrlist *list, size_t index, xstrview item, size_t *offset);
void tuzStrListFree(xstrlist *list);

/* printf rules without %n; measures, then writes. */
str tuzFormat(cstr format, ...);
str tuzFormatV(cstr format, va_list args);

/* Transformations: fresh NUL-terminated heap strings, NULL on failure. */
str tuzStrDup(cstr text);
str tuzStrDupN(cstr text, size_t size);
str tuzStrDupView(xstrview text);
str tuzStrConcat(xstrview left, xstrview right);
str tuzStrJoin(xstrview separator, const xstrview *items, size_t count);
str tuzStrJoinSized(xstrview separator, const xstrview *items, size_t count, size_t *size);
str tuzStrRepeat(xstrview text, size_t count);
str tuzStrReplace(xstrview text, xstrview part, xstrview replacement);
str tuzStrReplaceSized(xstrview text, xstrview part, xstrview replacement, size_t *size);
str tuzStrInsert(xstrview text, size_t position, xstrview part);
str tuzStrRemove(xstrview text, size_t position, size_t count);
str tuzStrReverseBytes(xstrview text);
bool tuzStrReverseBytesTo(xstrview text, str output, size_t capacity);
str tuzStrLower(xstrview text);
str tuzStrUpper(xstrview text);
bool tuzStrLowerTo(xstrview text, str output, size_t capacity);
bool tuzStrUpperTo(xstrview text, str output, size_t capacity);
str tuzStrFilter(xstrview text, xstrview set);
bool tuzStrFilterTo(xstrview text, xstrview set, str output, size_t capacity, size_t *size);
str tuzStrPadLeft(xstrview text, size_t width, xstrview fill);
str tuzStrPadRight(xstrview text, size_t width, xstrview fill);
str tuzStrPadCenter(xstrview text, size_t width, xstrview fill);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_STRING */

#endif
