/* The runtime's own thread-local and fiber-local slot tables (the TlsAlloc and
 * FlsAlloc of the Linux layer). Every thread has one thread table and one own
 * fiber table; a coroutine owns a fiber table in its own storage that the
 * coroutine switch installs with tuzPlatformFlsSwap on every resume. Fiber
 * slot destructors run in retirement order (0 first) at thread exit, when a
 * coroutine's table is unit and, for every table, when the slot is freed.
 * Only the slot registry of module core allocates slots. */
#ifndef TUZ_PLATFORM_SLOTS_H
#define TUZ_PLATFORM_SLOTS_H

#include <tuz/core.h>

#include <atomic>

#define TUZ_PLATFORM_FLS_CAPACITY 128
#define TUZ_PLATFORM_TLS_CAPACITY 1088

typedef void (*tuzslotdestructor)(ptr value);

/* A fiber's slot values. Caller storage; Init before first install, Unit at
 * fiber deletion (never while installed on another thread). */
struct tuzflstable {
    tuzflstable *Next;
    tuzflstable *Prev;
    uint32_t Flags;
    std::atomic<void *> Values[TUZ_PLATFORM_FLS_CAPACITY];
};

TUZ_BEGIN_DECLS

/* Thread slots: no destructor. Alloc returns -1 with last error 8 when the
 * table is full; Free/Set of an index not allocated fail with last error 87. */
int32_t tuzPlatformTlsAlloc(void);
bool tuzPlatformTlsFree(int32_t index);
ptr tuzPlatformTlsGet(int32_t index);
bool tuzPlatformTlsSet(int32_t index, ptr value);

/* Fiber slots, each with an optional destructor and a retirement order 0..3.
 * Free runs the destructor on every table's non-NULL value of the slot. */
int32_t tuzPlatformFlsAlloc(tuzslotdestructor destructor, int32_t order);
bool tuzPlatformFlsFree(int32_t index);
ptr tuzPlatformFlsGet(int32_t index);
bool tuzPlatformFlsSet(int32_t index, ptr value);

void tuzPlatformFlsTableInit(tuzflstable *table);
/* Runs the table's destructors (with the table installed meanwhile, so they
 * read their own fiber's slots) and forgets it. */
void tuzPlatformFlsTableUnit(tuzflstable *table);
/* Installs `table` (NULL = the thread's own table) as the calling thread's
 * current fiber table; returns the previous one (NULL = the own table). */
tuzflstable *tuzPlatformFlsSwap(tuzflstable *table);
/* The current fiber table (NULL = the thread's own table). */
tuzflstable *tuzPlatformFlsCurrent(void);

/* The calling thread's count of active ownership mutation scopes, kept in its
 * slot record so a freeze can see every live thread's count. Live is true
 * while the record is in the live list (false before the first call and after
 * the thread's exit teardown); only the owning thread reads it. */
struct tuzthreadscopes {
    std::atomic<uint64_t> Active;
    bool Live;
};

/* The calling thread's record (stable for the thread's life), registering
 * the thread first when it has not finished its exit teardown. */
tuzthreadscopes *tuzPlatformThreadScopes(void);
/* 1 when every live thread's scope count is 0, 0 when one is not, -1 when
 * the thread list is busy (the caller does not wait). */
int tuzPlatformThreadScopesIdle(void);

TUZ_END_DECLS

namespace tuz::platform {
/* The calling thread's installed fiber table (NULL = its own), for paths that
 * read it on every call and cannot afford a call. */
extern __thread tuzflstable *tFlsCurrent;
inline tuzflstable *flsCurrent() { return tFlsCurrent; }
}  // namespace tuz::platform

#endif
