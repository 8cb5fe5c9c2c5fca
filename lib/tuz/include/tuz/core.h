/* Core definitions shared by every public header of the runtime: base scalar
 * names, borrowed text and byte views, limits and progress records, thread
 * storage retirement, and the ownership contract (reference counts, mutation
 * scopes and freezes, graph descriptors and the inspector).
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

/* Gives back every runtime thread/fiber slot in retirement order; later slot
 * requests are refused. Call only after all runtime work has stopped. */
bool tuzRuntimeRetireThreadStorage(void);

/* ---- Reference counts and the ownership contract ----------------------- */

/* 32-bit atomic reference counts. All return the new count or -1 when
 * refused (NULL, a dead count, or a count already at 2147483647). */
int32_t tuzRefTryRetain(volatile int32_t *count);
int32_t tuzRefTryRelease(volatile int32_t *count);
int32_t tuzRefRetain(volatile int32_t *count);
int32_t tuzRefRelease(volatile int32_t *count);
/* The same inside an ownership mutation scope of their own. */
int32_t tuzOwnershipRefRetain(volatile int32_t *count);
int32_t tuzOwnershipRefRelease(volatile int32_t *count);
/* Reads a count with a full barrier; true and *value when it is positive. */
bool tuzOwnershipCountRead(const volatile int32_t *count, size_t *value);

typedef struct tuzownershipops tuzownershipops;

/* Identity of one allocation or control block and its graph operations;
 * {NULL, NULL} is the empty reference. */
typedef struct tuzownershipref {
    const void *Data;
    const tuzownershipops *Ops;
} tuzownershipref;

typedef bool (*tuzownershipvisitor)(tuzownershipref ref, ptr context);
typedef bool (*tuzownershipcount)(const void *data, size_t *count);
typedef bool (*tuzownershiptrace)(const void *data, tuzownershipvisitor visitor, ptr context);
typedef bool (*tuzownershiprootproc)(tuzownershipref ref, ptr context);
typedef bool (*tuzownershipadmitproc)(tuzownershipref ref, ptr context);

struct tuzownershipops {
    tuzownershipcount Count; /* actual number of strong references */
    tuzownershiptrace Trace; /* each owned strong slot exactly once */
};

typedef struct tuzownershipadapterv1 {
    size_t size;
    bool (*Hold)(const void *data);
    void (*Drop)(const void *data);
    bool (*Claim)(const void *data, const void *token);
    void (*Restore)(const void *data, const void *token);
    bool (*Finalize)(const void *data, const void *token);
    void (*Clear)(const void *data, const void *token);
    bool (*Finish)(const void *data, const void *token);
} tuzownershipadapterv1;

typedef struct tuzownershipquiescencev1 {
    size_t size;
    const tuzownershipops *Ops;
    bool (*Busy)(const void *data);
} tuzownershipquiescencev1;

typedef enum tuzownershipprepareresult {
    TUZ_OWNERSHIP_PREPARE_FAILED = -1,
    TUZ_OWNERSHIP_PREPARE_BUSY = 0,
    TUZ_OWNERSHIP_PREPARE_READY = 1
} tuzownershipprepareresult;

typedef struct tuzownershippreparationv1 {
    size_t size;
    const tuzownershipadapterv1 *Adapter;
    bool (*Ready)(const void *data);
    tuzownershipprepareresult (*Prepare)(const void *data, const void *token);
} tuzownershippreparationv1;

/* "TUZOWNS1" and "TUZOWNF2" read as big-endian 64-bit numbers. */
#define TUZ_OWNERSHIP_FINALIZATION_V1_TAG 0x54555A4F574E5331ULL
#define TUZ_OWNERSHIP_FINISH_V2_TAG 0x54555A4F574E4632ULL

typedef struct tuzownershipfinalizationv1 {
    size_t size;
    uint64_t AbiTag;
    const tuzownershipadapterv1 *Adapter;
    bool (*CanStep)(const void *data, const void *token);
    bool (*Step)(const void *data, const void *token, bool *complete);
} tuzownershipfinalizationv1;

typedef enum tuzownershipfinishresult {
    TUZ_OWNERSHIP_FINISH_FAILED = -1,
    TUZ_OWNERSHIP_FINISH_BUSY = 0,
    TUZ_OWNERSHIP_FINISH_READY = 1
} tuzownershipfinishresult;

typedef struct tuzownershipfinishv1 {
    size_t size;
    const tuzownershipadapterv1 *Adapter;
    tuzownershipfinishresult (*Step)(const void *data, const void *token);
} tuzownershipfinishv1;

typedef struct tuzownershipfinishv2 {
    tuzownershipfinishv1 V1; /* V1.size is the V2 size */
    uint64_t AbiTag;
    bool (*DropChecked)(const void *data);
    bool (*DropReady)(const void *data);
} tuzownershipfinishv2;

typedef struct tuzownershipresult {
    size_t NodeCount;
    size_t EdgeCount;
    size_t ExternalRootCount;
    size_t ReachableAnchorCount;
} tuzownershipresult;

#define TUZ_OWNERSHIP_SCOPE_MUTATION 1u
#define TUZ_OWNERSHIP_SCOPE_FREEZE 2u
#define TUZ_OWNERSHIP_SCOPE_NESTED 3u

/* Stack only, zero-initialised, never copied, ended on the entering thread. */
typedef struct tuzownershipscope {
    struct tuzownershipscope *Self;
    struct tuzownershipscope *Parent;
    uint64_t Thread;
    size_t Children;
    uint32_t Mode;
} tuzownershipscope;

typedef struct tuzownershipnode {
    tuzownershipref Reference;
    size_t StrongCount;
    size_t InternalCount;
    bool Reachable;
} tuzownershipnode;

typedef struct tuzownershipsnapshot tuzownershipsnapshot;

bool tuzOwnershipMutationBegin(tuzownershipscope *scope);
bool tuzOwnershipFreezeTryBegin(tuzownershipscope *scope);
bool tuzOwnershipScopeEnd(tuzownershipscope *scope);

bool tuzOwnershipInspect(const tuzownershipref *anchors, size_t anchorCount,
                         const tuzownershipref *slots, size_t slotCount,
                         tuzownershipresult *result);
bool tuzOwnershipInspectReachable(const tuzownershipref *anchors, size_t anchorCount,
                                  const tuzownershipref *slots, size_t slotCount, bool *reachable,
                                  tuzownershipresult *result, tuzownershiprootproc rootPolicy,
                                  ptr rootContext);
bool tuzOwnershipSnapshotCreate(const tuzownershipref *anchors, size_t anchorCount,
                                const tuzownershipref *slots, size_t slotCount,
                                tuzownershipadmitproc admit, ptr admitContext,
                                tuzownershipsnapshot **ppSnapshot);
size_t tuzOwnershipSnapshotNodeCount(const tuzownershipsnapshot *snapshot);
bool tuzOwnershipSnapshotNode(const tuzownershipsnapshot *snapshot, size_t index,
                              tuzownershipnode *node);
void tuzOwnershipSnapshotDestroy(tuzownershipsnapshot *snapshot);

/* True when a and c are given and b is NULL (a visit-argument predicate). */
bool tuzOwnershipVisitArgsValid(const void *a, const void *b, const void *c);

TUZ_END_DECLS

#endif
