/* Core definitions shared by every public header of the runtime: base scalar
 * names, borrowed text and byte views, limits and progress records.
 * Plain C99 that TinyCC accepts: hosted applications compile against it. */
#ifndef TUZ_CORE_H
#define TUZ_CORE_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
#define TUZ_BEGIN_DECLS extern "C" {
#define TUZ_END_DECLS }
#else
#define TUZ_BEGIN_DECLS
#define TUZ_END_DECLS
#endif

#define TUZ_VERSION_MAJOR 2
#define TUZ_VERSION_MINOR 0
#define TUZ_VERSION_PATCH 0
#define TUZ_VERSION_TEXT "2.0.0-dev"

TUZ_BEGIN_DECLS

typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
typedef void *ptr;
typedef char *str;
typedef const char *cstr;
typedef uint8_t *bytes;
typedef const uint8_t *cbytes;

#define TUZ_NPOS ((size_t)-1)

/* Borrowed text: not owned, not necessarily NUL-terminated. */
typedef struct xstrview {
    const char *Data;
    size_t Size;
} xstrview;

/* Borrowed raw bytes. */
typedef struct xbytesview {
    const uint8_t *Data;
    size_t Size;
} xbytesview;

#define TUZ_STR_INIT(text) { (text), sizeof(text) - 1 }
#define TUZ_BYTES_INIT(data) { (const uint8_t *)(data), sizeof(data) - 1 }
#ifdef __cplusplus
#define TUZ_STR_LITERAL(text) (xstrview{ (text), sizeof(text) - 1 })
#define TUZ_BYTES_LITERAL(data) (xbytesview{ (const uint8_t *)(data), sizeof(data) - 1 })
#else
#define TUZ_STR_LITERAL(text) ((xstrview){ (text), sizeof(text) - 1 })
#define TUZ_BYTES_LITERAL(data) ((xbytesview){ (const uint8_t *)(data), sizeof(data) - 1 })
#endif

typedef enum xseek {
    XSEEK_START = 0,
    XSEEK_CURRENT = 1,
    XSEEK_END = 2
} xseek;

/* Signed UTC milliseconds from 0001-01-01T00:00:00Z. */
typedef int64_t xtime;

#define TUZ_RESOURCE_LIMITS_VERSION 1
#define TUZ_RESOURCE_ALLOW_SYMLINKS 0x1u
#define TUZ_RESOURCE_ALLOW_HARDLINKS 0x2u
#define TUZ_RESOURCE_ALLOW_DEVICE_FILES 0x4u
#define TUZ_RESOURCE_ALLOW_EXTERNAL_ENTITIES 0x8u

/* Bounds for parsers, compressors and archive readers; 0 means unlimited. */
typedef struct tuzresourcelimits {
    uint32_t iSize;
    uint32_t iVersion;
    uint64_t iMaxInputBytes;
    uint64_t iMaxOutputBytes;
    uint64_t iMaxItemBytes;
    uint64_t iMaxEntries;
    uint64_t iMaxNodes;
    uint32_t iMaxDepth;
    uint32_t iMaxCompressionRatio;
    uint32_t iFlags;
    uint32_t iReserved;
} tuzresourcelimits;

void tuzResourceLimitsInit(tuzresourcelimits *limits);

#define TUZ_PROGRESS_VERSION 1
#define TUZ_PROGRESS_TOTAL_KNOWN 1u
#define TUZ_PROGRESS_FINAL 2u

typedef struct tuzprogress {
    uint32_t iSize;
    uint32_t iVersion;
    uint32_t iFlags;
    uint32_t iReserved;
    uint64_t iInputBytes;
    uint64_t iTotalInputBytes;
    uint64_t iOutputBytes;
} tuzprogress;

/* Returns false to ask the running operation to cancel. */
typedef bool (*tuzprogressproc)(const tuzprogress *progress, ptr user);

static inline bool tuzProgressReport(tuzprogressproc proc, ptr user, uint64_t input,
                                     uint64_t total, uint64_t output, uint32_t flags)
{
    tuzprogress p;
    if (!proc)
        return true;
    p.iSize = (uint32_t)sizeof(p);
    p.iVersion = TUZ_PROGRESS_VERSION;
    p.iFlags = flags;
    p.iReserved = 0;
    p.iInputBytes = input;
    p.iTotalInputBytes = total;
    p.iOutputBytes = output;
    return proc(&p, user);
}

TUZ_END_DECLS

#endif
