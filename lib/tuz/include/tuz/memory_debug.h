/* Memory debugging: live-block tracking with allocation and free sites, guard
 * checks, a quarantine for freed large blocks, counters, a ring of the last
 * events, per-thread failure injection and a text or JSON report. It rides on
 * the heap of memory.h. A runtime built for debugging (without NDEBUG) tracks
 * from the first allocation unless switched off before it; a release build
 * does not track unless tuzMemDebugEnable(true) runs before it. */
#ifndef TUZ_MEMORY_DEBUG_H
#define TUZ_MEMORY_DEBUG_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_MEMORY_DEBUG
#define TUZ_FEATURE_MEMORY_DEBUG 1
#endif
#endif

#ifdef TUZ_FEATURE_MEMORY_DEBUG

TUZ_BEGIN_DECLS

#define TUZ_MEMDEBUG_EVENT_LIMIT 512

typedef enum xmemdebugeventkind {
    XMEMDEBUG_ALLOC = 1,
    XMEMDEBUG_FREE = 2,
    XMEMDEBUG_REALLOC = 3,
    XMEMDEBUG_DOUBLE_FREE = 4,
    XMEMDEBUG_INVALID_FREE = 5,
    XMEMDEBUG_OVERFLOW = 6,
    XMEMDEBUG_UNDERFLOW = 7,
    XMEMDEBUG_USE_AFTER_FREE = 8,
    XMEMDEBUG_TEMP_ALLOC = 9,
    XMEMDEBUG_TEMP_REWIND = 10,
    XMEMDEBUG_TEMP_RESET = 11
} xmemdebugeventkind;

typedef struct xmemdebugevent {
    xmemdebugeventkind Kind;
    uint64_t Sequence;
    ptr Address;
    size_t Size;
    cstr File;
    uint32_t Line;
} xmemdebugevent;

typedef struct xmemdebugsnapshot {
    bool Enabled;
    size_t LiveCount;
    size_t LiveBytes;
    size_t PeakCount;
    size_t PeakBytes;
    size_t QuarantineCount;
    size_t QuarantineBytes;
    uint64_t AllocCount;
    uint64_t FreeCount;
    uint64_t ReallocCount;
    uint64_t DoubleFreeCount;
    uint64_t InvalidFreeCount;
    uint64_t OverflowCount;
    uint64_t UnderflowCount;
    uint64_t UseAfterFreeCount;
    size_t TempCurrentBytes;
    size_t TempPeakBytes;
    uint64_t TempResetCount;
    size_t EventCount;
} xmemdebugsnapshot;

typedef struct xmemdebugallocation {
    ptr Address;
    size_t Size;
    cstr File;
    uint32_t Line;
} xmemdebugallocation;

/* Visitors return false to stop. */
typedef bool (*xmemdebugvisitor)(const xmemdebugevent *event, ptr user);
typedef bool (*xmemdebugallocationvisitor)(const xmemdebugallocation *allocation, ptr user);

typedef enum xmemdebugreportformat {
    XMEMDEBUG_REPORT_TEXT = 1,
    XMEMDEBUG_REPORT_JSON = 2
} xmemdebugreportformat;

/* Returns true when it consumed all of data. */
typedef bool (*xmemdebugwriteproc)(xbytesview data, ptr user);

bool tuzMemDebugEnable(bool bEnable);
bool tuzMemDebugEnabled(void);
bool tuzMemDebugFailAfter(uint64_t n);
void tuzMemDebugFailClear(void);
bool tuzMemDebugFailTriggered(void);
bool tuzMemDebugReset(void);
void tuzMemDebugSnapshot(xmemdebugsnapshot *out);
size_t tuzMemDebugVisit(xmemdebugvisitor visitor, ptr user);
size_t tuzMemDebugVisitLive(xmemdebugallocationvisitor visitor, ptr user);
bool tuzMemDebugReport(xmemdebugreportformat format, xmemdebugwriteproc writer, ptr user);
cstr tuzMemDebugEventName(xmemdebugeventkind kind);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_MEMORY_DEBUG */

#endif
