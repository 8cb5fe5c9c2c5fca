/* Thread and fiber slot tables on Linux. Values are read lock-free from the
 * calling thread's tables; slot allocation, release and the list of live
 * tables (needed to clear a slot everywhere when it is freed) sit under one
 * process mutex. A pthread key with a destructor notices thread exit. */
#include "platform/slots.h"

#include <pthread.h>

#include "platform/syserr.h"

// Gives the runtime numbered slots whose values are separate for each thread or fiber. A get or
// set goes without the lock to the calling thread's record or, for fiber slots, to the table
// installed in tFlsCurrent if there is one. Storing a non-NULL value in a thread's own tables
// first links its record into gThreads under gLock, so that allocating an index can clear it there
// and freeing a fiber slot can find its values. At thread exit the pthread key sweeps the
// destructors and then unlinks the record; a fiber table goes through Init, swaps and Unit
// instead.
__thread tuzflstable *tuz::platform::tFlsCurrent;
using tuz::platform::tFlsCurrent;

namespace {

constexpr uint32_t kThreadTable = 1u;

// One thread's record, held in its thread-local storage. Registered means that it is linked into
// gThreads. Exited is set after the exit teardown, or when no exit hook could be set up, and keeps
// the record from being linked again.
struct ThreadSlots {
    tuzflstable Own;
    std::atomic<void *> Tls[TUZ_PLATFORM_TLS_CAPACITY];
    ThreadSlots *Next;
    ThreadSlots *Prev;
    tuzthreadscopes Scopes;
    bool Registered;
    bool Exited;
};

struct FlsInfo {
    std::atomic<bool> Used;
    std::atomic<tuzslotdestructor> Destructor;
    std::atomic<int32_t> Order;
};

// Guards both table lists and slot allocation. It is not recursive, so destructors, which may come
// back through the slot calls, must run with it released.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t gExitKey;
bool gKeyReady;
ThreadSlots *gThreads;
tuzflstable *gFibers;
FlsInfo gFls[TUZ_PLATFORM_FLS_CAPACITY];
std::atomic<bool> gTlsUsed[TUZ_PLATFORM_TLS_CAPACITY];

thread_local ThreadSlots tSlots;

struct Lock {
    Lock() { pthread_mutex_lock(&gLock); }
    ~Lock() { pthread_mutex_unlock(&gLock); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

tuzflstable *current() { return tFlsCurrent ? tFlsCurrent : &tSlots.Own; }

void onThreadExit(void *);
void unregisterThread(ThreadSlots &s);

void createKey() { gKeyReady = pthread_key_create(&gExitKey, onThreadExit) == 0; }

/* Links the thread's tables into the live list the first time it stores. */
void registerThread()
{
    ThreadSlots &s = tSlots;
    if (s.Registered || s.Exited)
        return;
    pthread_once(&gKeyOnce, createKey);
    if (!gKeyReady) {
        /* Without an exit hook the record could outlive the thread in the
         * list: keep this thread out of it for good. */
        s.Exited = true;
        return;
    }
    {
        Lock lock;
        s.Own.Flags = kThreadTable;
        s.Next = gThreads;
        s.Prev = nullptr;
        if (gThreads)
            gThreads->Prev = &s;
        gThreads = &s;
        s.Registered = true;
        s.Scopes.Live = true;
    }
    // The key's destructor runs only for a thread whose key value is non-NULL, so the record may
    // stay listed only if this store succeeds.
    if (pthread_setspecific(gExitKey, &s) != 0) {
        unregisterThread(s);
        s.Exited = true;
    }
}

void unregisterThread(ThreadSlots &s)
{
    Lock lock;
    // A re-armed exit pass finds the record already out of the list; its old links must not be
    // followed again.
    if (!s.Registered)
        return;
    if (s.Prev)
        s.Prev->Next = s.Next;
    else
        gThreads = s.Next;
    if (s.Next)
        s.Next->Prev = s.Prev;
    s.Registered = false;
    s.Scopes.Live = false;
}

/* Runs destructors in retirement order; a destructor may store again, so up
 * to four sweeps, as thread-exit destructors do elsewhere. */
void sweep(tuzflstable *table)
{
    for (int pass = 0; pass < 4; pass++) {
        // A pass that called no destructor cannot have caused new stores, so the sweep ends there
        // instead of using all four passes.
        bool called = false;
        for (int32_t order = 0; order <= 3; order++) {
            for (int32_t i = 0; i < TUZ_PLATFORM_FLS_CAPACITY; i++) {
                if (!gFls[i].Used.load(std::memory_order_acquire) || gFls[i].Order.load(std::memory_order_relaxed) != order)
                    continue;
                tuzslotdestructor d = gFls[i].Destructor.load(std::memory_order_acquire);
                if (!d)
                    continue;
                // The exchange claims the value before its destructor runs, so a slot free on
                // another thread at the same moment cannot hand out the same value a second time.
                void *v = table->Values[i].exchange(nullptr, std::memory_order_acq_rel);
                if (v) {
                    d(v);
                    called = true;
                }
            }
        }
        if (!called)
            break;
    }
    // Values without a destructor, and whatever was stored again during the fourth pass, are
    // dropped here without a call.
    for (auto &v : table->Values)
        v.store(nullptr, std::memory_order_relaxed);
}

void onThreadExit(void *arg)
{
    auto *s = static_cast<ThreadSlots *>(arg);
    tuzflstable *saved = tFlsCurrent;
    // Slot calls made by the destructors must reach this thread's own table, not a fiber table
    // that is still installed.
    tFlsCurrent = nullptr;
    sweep(&s->Own);
    tFlsCurrent = saved;
    // Unlinked only after the sweep, so that stores made by destructors still land in a listed
    // table. It has to happen before the thread ends, because the record's storage goes with it.
    unregisterThread(*s);
    s->Exited = true;
}

/* Takes one non-NULL value of fiber slot `index` from any live table. */
void *takeAnyValue(int32_t index)
{
    Lock lock;
    for (ThreadSlots *t = gThreads; t; t = t->Next)
        if (void *v = t->Own.Values[index].exchange(nullptr, std::memory_order_acq_rel))
            return v;
    for (tuzflstable *f = gFibers; f; f = f->Next)
        if (void *v = f->Values[index].exchange(nullptr, std::memory_order_acq_rel))
            return v;
    return nullptr;
}

bool validFls(int32_t index)
{
    return index >= 0 && index < TUZ_PLATFORM_FLS_CAPACITY &&
           gFls[index].Used.load(std::memory_order_acquire);
}

bool validTls(int32_t index)
{
    return index >= 0 && index < TUZ_PLATFORM_TLS_CAPACITY &&
           gTlsUsed[index].load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

int32_t tuzPlatformTlsAlloc(void)
{
    Lock lock;
    for (int32_t i = 0; i < TUZ_PLATFORM_TLS_CAPACITY; i++) {
        if (gTlsUsed[i].load(std::memory_order_relaxed))
            continue;
        /* A fresh index reads NULL on every thread. */
        for (ThreadSlots *t = gThreads; t; t = t->Next)
            t->Tls[i].store(nullptr, std::memory_order_relaxed);
        // The loop misses the calling thread while its record is not in the list, so its entry is
        // cleared directly.
        if (!tSlots.Registered)
            tSlots.Tls[i].store(nullptr, std::memory_order_relaxed);
        // Published last and with release order: a thread that sees the index as used through
        // validTls also sees the cleared entries.
        gTlsUsed[i].store(true, std::memory_order_release);
        return i;
    }
    tuzPlatformSetLastError(8);
    return -1;
}

bool tuzPlatformTlsFree(int32_t index)
{
    Lock lock;
    if (!validTls(index)) {
        tuzPlatformSetLastError(87);
        return false;
    }
    // The stored values stay where they are, as thread slots have no destructor; the next
    // allocation of this index clears them.
    gTlsUsed[index].store(false, std::memory_order_release);
    return true;
}

// Checks the range but not whether the index is allocated, which keeps a read down to one load.
ptr tuzPlatformTlsGet(int32_t index)
{
    if (index < 0 || index >= TUZ_PLATFORM_TLS_CAPACITY)
        return nullptr;
    return tSlots.Tls[index].load(std::memory_order_relaxed);
}

bool tuzPlatformTlsSet(int32_t index, ptr value)
{
    if (!validTls(index)) {
        tuzPlatformSetLastError(87);
        return false;
    }
    // Storing NULL needs no list entry, since it leaves nothing to clear or destroy later.
    if (value)
        registerThread();
    tSlots.Tls[index].store(value, std::memory_order_relaxed);
    return true;
}

int32_t tuzPlatformFlsAlloc(tuzslotdestructor destructor, int32_t order)
{
    if (order < 0 || order > 3) {
        tuzPlatformSetLastError(87);
        return -1;
    }
    Lock lock;
    for (int32_t i = 0; i < TUZ_PLATFORM_FLS_CAPACITY; i++) {
        if (gFls[i].Used.load(std::memory_order_relaxed))
            continue;
        for (ThreadSlots *t = gThreads; t; t = t->Next)
            t->Own.Values[i].store(nullptr, std::memory_order_relaxed);
        for (tuzflstable *f = gFibers; f; f = f->Next)
            f->Values[i].store(nullptr, std::memory_order_relaxed);
        if (!tSlots.Registered)
            tSlots.Own.Values[i].store(nullptr, std::memory_order_relaxed);
        gFls[i].Destructor.store(destructor, std::memory_order_relaxed);
        gFls[i].Order.store(order, std::memory_order_relaxed);
        gFls[i].Used.store(true, std::memory_order_release);
        return i;
    }
    tuzPlatformSetLastError(8);
    return -1;
}

bool tuzPlatformFlsFree(int32_t index)
{
    tuzslotdestructor destructor;
    {
        Lock lock;
        if (!validFls(index)) {
            tuzPlatformSetLastError(87);
            return false;
        }
        destructor = gFls[index].Destructor.load(std::memory_order_relaxed);
        gFls[index].Used.store(false, std::memory_order_release);
    }
    /* The index is closed to new values; hand every stored one to its
     * destructor outside the lock (a destructor may touch other slots). */
    while (void *v = takeAnyValue(index))
        if (destructor)
            destructor(v);
    if (!tSlots.Registered)
        tSlots.Own.Values[index].store(nullptr, std::memory_order_relaxed);
    return true;
}

ptr tuzPlatformFlsGet(int32_t index)
{
    if (index < 0 || index >= TUZ_PLATFORM_FLS_CAPACITY)
        return nullptr;
    return current()->Values[index].load(std::memory_order_relaxed);
}

bool tuzPlatformFlsSet(int32_t index, ptr value)
{
    if (!validFls(index)) {
        tuzPlatformSetLastError(87);
        return false;
    }
    tuzflstable *t = current();
    // A fiber table is listed from its Init on, so only a store into the thread's own table has to
    // register.
    if (value && t == &tSlots.Own) {
        registerThread();
        /* A later thread-exit destructor stored after our teardown: arm the
         * exit hook again so the next destructor pass sweeps this value. */
        if (tSlots.Exited && gKeyReady)
            pthread_setspecific(gExitKey, &tSlots);
    }
    t->Values[index].store(value, std::memory_order_relaxed);
    return true;
}

void tuzPlatformFlsTableInit(tuzflstable *table)
{
    table->Flags = 0;
    for (auto &v : table->Values)
        v.store(nullptr, std::memory_order_relaxed);
    Lock lock;
    table->Prev = nullptr;
    table->Next = gFibers;
    if (gFibers)
        gFibers->Prev = table;
    gFibers = table;
}

void tuzPlatformFlsTableUnit(tuzflstable *table)
{
    tuzflstable *saved = tuzPlatformFlsSwap(table);
    sweep(table);
    // If the retired table was the current one, the thread falls back to its own table instead of
    // keeping a pointer to storage that may soon be gone.
    tuzPlatformFlsSwap(saved == table ? nullptr : saved);
    Lock lock;
    // A table without Prev is unlinked as the head only when gFibers really points to it, so a
    // repeated Unit, which finds both links NULL, leaves the list alone.
    if (table->Prev)
        table->Prev->Next = table->Next;
    else if (gFibers == table)
        gFibers = table->Next;
    if (table->Next)
        table->Next->Prev = table->Prev;
    table->Next = table->Prev = nullptr;
}

tuzflstable *tuzPlatformFlsSwap(tuzflstable *table)
{
    tuzflstable *previous = tFlsCurrent;
    tFlsCurrent = table;
    return previous;
}

tuzflstable *tuzPlatformFlsCurrent(void) { return tFlsCurrent; }

tuzthreadscopes *tuzPlatformThreadScopes(void)
{
    ThreadSlots &s = tSlots;
    // After the exit teardown this links nothing: the record comes back with Live false, and
    // tuzPlatformThreadScopesIdle does not see its count.
    if (!s.Registered)
        registerThread();
    return &s.Scopes;
}

int tuzPlatformThreadScopesIdle(void)
{
    if (pthread_mutex_trylock(&gLock) != 0)
        return -1;
    int idle = 1;
    // Holding the lock keeps each record in place during the walk, since an exiting thread needs
    // the same lock to unlink itself.
    for (ThreadSlots *t = gThreads; t && idle; t = t->Next)
        if (t->Scopes.Active.load(std::memory_order_acquire) != 0)
            idle = 0;
    pthread_mutex_unlock(&gLock);
    return idle;
}

}  // extern "C"
