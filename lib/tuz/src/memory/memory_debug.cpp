/* Memory debugging: counters, the ring of the last 512 events, the quarantine
 * of freed tracked direct blocks, scratch-arena accounting, the per-thread
 * failure injection and the text and JSON reports. The heap (heap.cpp) calls
 * the hooks here; everything is guarded by the single debug spin word, and
 * visitors and writers run outside it on copies. */
#define TUZ_MEMORY_DECLARATIONS_ONLY
#include "core/error_internal.h"
#include "memory/memory_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace tuz::mem;

namespace tuz::mem {
__thread HeapThread tHeapThread TUZ_HEAP_TLS;
}

namespace {

constexpr size_t kEventLimit = TUZ_MEMDEBUG_EVENT_LIMIT;
constexpr size_t kQuarantineLimit = 256;
/* A count bound alone would let 256 large freed blocks pin gigabytes. */
constexpr size_t kQuarantineByteLimit = size_t(64) << 20;
constexpr size_t kPieceLimit = 512;
/* Tracking puts every allocation and free of every thread through the one
 * debug spin word, so release builds start without it: it stays for debug
 * builds and for programs that switch it on before their first allocation. */
#ifdef NDEBUG
constexpr uint32_t kDebugModeFirstUse = 2;
#else
constexpr uint32_t kDebugModeFirstUse = 1;
#endif

/* What every allocation and free touches shares one cache line with the
 * debug spin word, so a tracked allocation moves that one line and the ring
 * entry between cores. The ring's write position and fill follow from the
 * sequence, which counts every event since the last reset. */
struct DebugState {
    uint64_t sequence;
    uint64_t liveCount, liveBytes, peakCount, peakBytes, allocCount, freeCount, reallocCount;
    uint64_t quarantineCount, quarantineBytes;
    uint64_t doubleFreeCount, invalidFreeCount;
    uint64_t overflowCount, underflowCount, useAfterFreeCount;
    size_t tempCurrent, tempPeak;
    uint64_t tempResets;
    tuzheapheader *quarantineFirst, *quarantineLast;
    xmemdebugevent ring[kEventLimit];
};

struct alignas(64) DebugBlock {
    volatile uint32_t spin = 0;
    DebugState state;
};
DebugBlock gDebugBlock;
DebugState &gDebug = gDebugBlock.state;
volatile uint32_t &gDebugSpin = gDebugBlock.spin;

size_t ringCount() { return gDebug.sequence < kEventLimit ? static_cast<size_t>(gDebug.sequence) : kEventLimit; }
/* Arenas holding scratch bytes, kept whether or not debugging is on. Only
 * "is anything outstanding" is ever asked, so arenas report their transitions
 * between empty and busy instead of every allocation touching a shared
 * counter. */
std::atomic<size_t> gTempBusyArenas{0};


size_t saturatingAdd(size_t a, size_t b) { return a + b < a ? SIZE_MAX : a + b; }

/* Caller holds the debug spin word. */
void pushEvent(xmemdebugeventkind kind, const void *address, size_t size, cstr file, uint32_t line)
{
    xmemdebugevent &e = gDebug.ring[gDebug.sequence % kEventLimit];
    e.Kind = kind;
    e.Sequence = ++gDebug.sequence;
    e.Address = const_cast<void *>(address);
    e.Size = size;
    e.File = file;
    e.Line = line;
}

void raisePeaks()
{
    if (gDebug.liveCount > gDebug.peakCount)
        gDebug.peakCount = gDebug.liveCount;
    if (gDebug.liveBytes > gDebug.peakBytes)
        gDebug.peakBytes = gDebug.liveBytes;
}

void guardEventsLocked(tuzheapheader *h, bool headOk, bool tailOk, cstr file, uint32_t line)
{
    if (!headOk) {
        ++gDebug.underflowCount;
        pushEvent(XMEMDEBUG_UNDERFLOW, userOf(h), static_cast<size_t>(h->size), file, line);
    }
    if (!tailOk) {
        ++gDebug.overflowCount;
        pushEvent(XMEMDEBUG_OVERFLOW, userOf(h), static_cast<size_t>(h->size), file, line);
    }
}

/* Direct blocks that left the quarantine, linked through next. */
void releaseEvicted(tuzheapheader *h)
{
    while (h) {
        tuzheapheader *next = h->next;
        directRelease(h);
        h = next;
    }
}

bool quiescentLocked() { return liveTableCount() == 0 && gTempBusyArenas.load(std::memory_order_relaxed) == 0; }

/* Copies the ring oldest first into a backend buffer of 512 events. */
xmemdebugevent *copyEvents(size_t *count)
{
    auto *buf = static_cast<xmemdebugevent *>(tuzBackendAlloc(kEventLimit * sizeof(xmemdebugevent)));
    if (!buf) {
        tuzRaiseMemory();
        return nullptr;
    }
    TuzSpinGuard g(&gDebugSpin);
    size_t n = ringCount();
    size_t start = static_cast<size_t>((gDebug.sequence - n) % kEventLimit);
    for (size_t i = 0; i < n; ++i)
        buf[i] = gDebug.ring[(start + i) % kEventLimit];
    *count = n;
    return buf;
}

/* Tracked live blocks at one locked point; *out is NULL when there are none. */
bool liveSnapshot(xmemdebugallocation **out, size_t *count)
{
    *out = nullptr;
    *count = 0;
    size_t capacity = liveTableCount();
    if (capacity == 0)
        return true;
    for (;;) {
        if (capacity > (size_t(1) << 59) - 1) {
            tuzRaiseSizeOverflow();
            return false;
        }
        auto *buf = static_cast<xmemdebugallocation *>(tuzBackendAlloc(capacity * sizeof(xmemdebugallocation)));
        if (!buf) {
            tuzRaiseMemory();
            return false;
        }
        size_t n = liveTableCopyTracked(buf, capacity);
        if (n <= capacity) {
            *out = buf;
            *count = n;
            return true;
        }
        tuzBackendFree(buf);
        capacity = n;
    }
}

/* Report output with a sticky failure flag. */
struct ReportWriter {
    xmemdebugwriteproc writer;
    ptr user;
    bool failed;

    bool write(const char *data, size_t size)
    {
        if (failed)
            return false;
        if (size == 0)
            return true;
        if (!writer(xbytesview{reinterpret_cast<const uint8_t *>(data), size}, user)) {
            failed = true;
            if (!tuzGetError())
                tuzRaiseState();
            return false;
        }
        return true;
    }

    bool text(const char *s) { return write(s, strlen(s)); }

    __attribute__((format(printf, 2, 3))) bool piece(const char *format, ...)
    {
        if (failed)
            return false;
        char buf[kPieceLimit];
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= kPieceLimit) {
            failed = true;
            tuzRaiseSizeOverflow();
            return false;
        }
        return write(buf, static_cast<size_t>(n));
    }

    bool fileString(cstr file)
    {
        if (!file)
            return text("null");
        char buf[kPieceLimit];
        size_t n = 0;
        buf[n++] = '"';
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(file); *p; ++p) {
            if (n > kPieceLimit - 8) {
                if (!write(buf, n))
                    return false;
                n = 0;
            }
            const char *esc = nullptr;
            switch (*p) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\f': esc = "\\f"; break;
            case '\r': esc = "\\r"; break;
            default: break;
            }
            if (esc) {
                buf[n++] = esc[0];
                buf[n++] = esc[1];
            } else if (*p < 0x20) {
                n += static_cast<size_t>(snprintf(buf + n, 7, "\\u%04x", *p));
            } else {
                buf[n++] = static_cast<char>(*p);
            }
        }
        buf[n++] = '"';
        return write(buf, n);
    }
};

using ull = unsigned long long;

void reportText(ReportWriter &w, const xmemdebugsnapshot &s, const xmemdebugevent *events, size_t eventCount,
                const xmemdebugallocation *live, size_t liveCount)
{
    w.text("TUZ memory debug report\n");
    w.piece("enabled=%s\nlive_count=%llu\nlive_bytes=%llu\npeak_count=%llu\npeak_bytes=%llu\n"
            "quarantine_count=%llu\nquarantine_bytes=%llu\n",
            s.Enabled ? "true" : "false", ull(s.LiveCount), ull(s.LiveBytes), ull(s.PeakCount), ull(s.PeakBytes),
            ull(s.QuarantineCount), ull(s.QuarantineBytes));
    w.piece("alloc_count=%llu\nfree_count=%llu\nrealloc_count=%llu\ndouble_free_count=%llu\n"
            "invalid_free_count=%llu\noverflow_count=%llu\nunderflow_count=%llu\nuse_after_free_count=%llu\n",
            ull(s.AllocCount), ull(s.FreeCount), ull(s.ReallocCount), ull(s.DoubleFreeCount),
            ull(s.InvalidFreeCount), ull(s.OverflowCount), ull(s.UnderflowCount), ull(s.UseAfterFreeCount));
    w.piece("temp_current_bytes=%llu\ntemp_peak_bytes=%llu\ntemp_reset_count=%llu\nevent_count=%llu\n",
            ull(s.TempCurrentBytes), ull(s.TempPeakBytes), ull(s.TempResetCount), ull(eventCount));
    w.text("\n[live_allocations]\n");
    for (size_t i = 0; i < liveCount && !w.failed; ++i) {
        w.piece("address=%p size=%llu", live[i].Address, ull(live[i].Size));
        w.text(" site=");
        w.fileString(live[i].File);
        w.piece(":%u\n", live[i].Line);
    }
    w.text("\n[events]\n");
    for (size_t i = 0; i < eventCount && !w.failed; ++i) {
        const xmemdebugevent &e = events[i];
        w.piece("sequence=%llu kind=%s address=%p size=%llu", ull(e.Sequence), tuzMemDebugEventName(e.Kind),
                e.Address, ull(e.Size));
        w.text(" site=");
        w.fileString(e.File);
        w.piece(":%u\n", e.Line);
    }
}

void reportJson(ReportWriter &w, const xmemdebugsnapshot &s, const xmemdebugevent *events, size_t eventCount,
                const xmemdebugallocation *live, size_t liveCount)
{
    w.text("{\"stats\":{");
    w.piece("\"enabled\":%s,\"live_count\":%llu,\"live_bytes\":%llu,\"peak_count\":%llu,\"peak_bytes\":%llu,"
            "\"quarantine_count\":%llu,\"quarantine_bytes\":%llu,\"alloc_count\":%llu,\"free_count\":%llu,"
            "\"realloc_count\":%llu",
            s.Enabled ? "true" : "false", ull(s.LiveCount), ull(s.LiveBytes), ull(s.PeakCount), ull(s.PeakBytes),
            ull(s.QuarantineCount), ull(s.QuarantineBytes), ull(s.AllocCount), ull(s.FreeCount),
            ull(s.ReallocCount));
    w.piece(",\"double_free_count\":%llu,\"invalid_free_count\":%llu,\"overflow_count\":%llu,"
            "\"underflow_count\":%llu,\"use_after_free_count\":%llu,\"temp_current_bytes\":%llu,"
            "\"temp_peak_bytes\":%llu,\"temp_reset_count\":%llu",
            ull(s.DoubleFreeCount), ull(s.InvalidFreeCount), ull(s.OverflowCount), ull(s.UnderflowCount),
            ull(s.UseAfterFreeCount), ull(s.TempCurrentBytes), ull(s.TempPeakBytes), ull(s.TempResetCount));
    w.text("},\"live_allocations\":[");
    for (size_t i = 0; i < liveCount && !w.failed; ++i) {
        if (i)
            w.text(",");
        w.piece("{\"address\":\"%p\",\"size\":%llu,\"file\":", live[i].Address, ull(live[i].Size));
        w.fileString(live[i].File);
        w.piece(",\"line\":%u}", live[i].Line);
    }
    w.text("],\"events\":[");
    for (size_t i = 0; i < eventCount && !w.failed; ++i) {
        const xmemdebugevent &e = events[i];
        if (i)
            w.text(",");
        w.piece("{\"sequence\":%llu,\"kind\":\"%s\",\"address\":\"%p\",\"size\":%llu,\"file\":", ull(e.Sequence),
                tuzMemDebugEventName(e.Kind), e.Address, ull(e.Size));
        w.fileString(e.File);
        w.piece(",\"line\":%u}", e.Line);
    }
    w.text("]}\n");
}

}  // namespace

namespace tuz::mem {

bool debugActivateSlow()
{
    uint32_t mode = 0;
    gDebugMode.compare_exchange_strong(mode, kDebugModeFirstUse, std::memory_order_acq_rel);
    return gDebugMode.load(std::memory_order_acquire) == 1;
}

void debugLock() { tuzSpinAcquireInline(&gDebugSpin); }
void debugUnlock() { tuzSpinRelease(&gDebugSpin); }

void debugOnRegister(tuzheapheader *h, uint32_t publishState)
{
    TuzSpinGuard g(&gDebugSpin);
    if (publishState)
        __atomic_store_n(&h->state, publishState, __ATOMIC_RELEASE);
    ++gDebug.liveCount;
    gDebug.liveBytes += h->size;
    ++gDebug.allocCount;
    raisePeaks();
    pushEvent(XMEMDEBUG_ALLOC, userOf(h), static_cast<size_t>(h->size), h->allocFile, h->allocLine);
    setLiveSerial(h, gDebug.sequence);
}

bool debugOnFree(tuzheapheader *h, bool headOk, bool tailOk)
{
    TuzSpinGuard g(&gDebugSpin);
    guardEventsLocked(h, headOk, tailOk, h->freeFile, h->freeLine);
    if (gDebug.liveCount)
        --gDebug.liveCount;
    ++gDebug.freeCount;
    gDebug.liveBytes = gDebug.liveBytes > h->size ? gDebug.liveBytes - h->size : 0;
    pushEvent(XMEMDEBUG_FREE, userOf(h), static_cast<size_t>(h->size), h->freeFile, h->freeLine);
    return headOk && tailOk;
}

bool debugClaimTracked(tuzheapheader *h, cstr file, uint32_t line, bool *headOk, bool *tailOk)
{
    TuzSpinGuard g(&gDebugSpin);
    // A tracked pooled block leaves the live state only here and enters it
    // only in debugOnRegister, both under the spin word, and untracked frees
    // never claim the tracked state: no second locked instruction is needed.
    if (__atomic_load_n(&h->state, __ATOMIC_ACQUIRE) != (kStateLive | kStateTracked))
        return false;
    __atomic_store_n(&h->state, kStateFreed | kStateTracked, __ATOMIC_RELEASE);
    *headOk = headGuardIntact(h);
    *tailOk = tailGuardIntact(h);
    h->freeFile = file;
    h->freeLine = line;
    guardEventsLocked(h, *headOk, *tailOk, file, line);
    if (gDebug.liveCount)
        --gDebug.liveCount;
    ++gDebug.freeCount;
    gDebug.liveBytes = gDebug.liveBytes > h->size ? gDebug.liveBytes - h->size : 0;
    pushEvent(XMEMDEBUG_FREE, userOf(h), static_cast<size_t>(h->size), file, line);
    return true;
}

bool debugQuarantineContains(const tuzheapheader *h)
{
    TuzSpinGuard g(&gDebugSpin);
    for (tuzheapheader *q = gDebug.quarantineFirst; q; q = q->next)
        if (q == h)
            return true;
    return false;
}

void debugQuarantinePut(tuzheapheader *h)
{
    tuzheapheader *evicted = nullptr, *evictedLast = nullptr;
    {
        TuzSpinGuard g(&gDebugSpin);
        h->next = nullptr;
        h->prev = gDebug.quarantineLast;
        if (gDebug.quarantineLast)
            gDebug.quarantineLast->next = h;
        else
            gDebug.quarantineFirst = h;
        gDebug.quarantineLast = h;
        ++gDebug.quarantineCount;
        gDebug.quarantineBytes += h->size;
        while (gDebug.quarantineFirst &&
               (gDebug.quarantineCount > kQuarantineLimit || gDebug.quarantineBytes > kQuarantineByteLimit)) {
            tuzheapheader *old = gDebug.quarantineFirst;
            gDebug.quarantineFirst = old->next;
            if (gDebug.quarantineFirst)
                gDebug.quarantineFirst->prev = nullptr;
            else
                gDebug.quarantineLast = nullptr;
            --gDebug.quarantineCount;
            gDebug.quarantineBytes -= old->size;
            old->next = nullptr;
            old->prev = nullptr;
            if (evictedLast)
                evictedLast->next = old;
            else
                evicted = old;
            evictedLast = old;
        }
    }
    releaseEvicted(evicted);
}

void debugRecordEvent(xmemdebugeventkind kind, const void *address, size_t size, cstr file, uint32_t line)
{
    TuzSpinGuard g(&gDebugSpin);
    pushEvent(kind, address, size, file, line);
}

void debugRecordMisuse(xmemdebugeventkind kind, const void *address, size_t size, cstr file, uint32_t line)
{
    TuzSpinGuard g(&gDebugSpin);
    switch (kind) {
    case XMEMDEBUG_DOUBLE_FREE: ++gDebug.doubleFreeCount; break;
    case XMEMDEBUG_INVALID_FREE: ++gDebug.invalidFreeCount; break;
    case XMEMDEBUG_USE_AFTER_FREE: ++gDebug.useAfterFreeCount; break;
    case XMEMDEBUG_OVERFLOW: ++gDebug.overflowCount; break;
    case XMEMDEBUG_UNDERFLOW: ++gDebug.underflowCount; break;
    default: break;
    }
    pushEvent(kind, address, size, file, line);
}

void debugOnResizeInPlace(tuzheapheader *h, uint64_t newSize, cstr file, uint32_t line)
{
    TuzSpinGuard g(&gDebugSpin);
    const uint64_t oldSize = h->size;
    h->size = newSize;
    writeGuards(h);
    h->allocFile = file;
    h->allocLine = line;
    gDebug.liveBytes = gDebug.liveBytes < oldSize ? newSize : gDebug.liveBytes - oldSize + newSize;
    raisePeaks();
    ++gDebug.reallocCount;
    pushEvent(XMEMDEBUG_REALLOC, userOf(h), static_cast<size_t>(newSize), file, line);
}

void debugOnResizeMoved(const void *address, size_t size, cstr file, uint32_t line)
{
    TuzSpinGuard g(&gDebugSpin);
    ++gDebug.reallocCount;
    pushEvent(XMEMDEBUG_REALLOC, address, size, file, line);
}

void tempArenaBusy(bool busy)
{
    if (busy)
        gTempBusyArenas.fetch_add(1, std::memory_order_relaxed);
    else
        gTempBusyArenas.fetch_sub(1, std::memory_order_relaxed);
}

void debugGuardEvents(tuzheapheader *h, bool headOk, bool tailOk, cstr file, uint32_t line)
{
    TuzSpinGuard g(&gDebugSpin);
    guardEventsLocked(h, headOk, tailOk, file, line);
}

}  // namespace tuz::mem

extern "C" {

bool tuzMemDebugFailCheck(void)
{
    HeapThread &f = tHeapThread;
    if (!f.failArmed)
        return true;
    if (f.failRemaining > 0) {
        --f.failRemaining;
        return true;
    }
    f.failArmed = 0;
    f.failTriggered = 1;
    tuzRaiseMemory();
    return false;
}

bool tuzMemDebugFailAfter(uint64_t n)
{
    tHeapThread.failRemaining = n;
    tHeapThread.failArmed = 1;
    tHeapThread.failTriggered = 0;
    return true;
}

void tuzMemDebugFailClear(void)
{
    tHeapThread.failArmed = 0;
    tHeapThread.failTriggered = 0;
    tHeapThread.failRemaining = 0;
}

bool tuzMemDebugFailTriggered(void) { return tHeapThread.failTriggered != 0; }

void tuzMemDebugTempAlloc(size_t bytes, cstr file, uint32_t line)
{
    if (!debugActive())
        return;
    TuzSpinGuard g(&gDebugSpin);
    gDebug.tempCurrent = saturatingAdd(gDebug.tempCurrent, bytes);
    if (gDebug.tempCurrent > gDebug.tempPeak)
        gDebug.tempPeak = gDebug.tempCurrent;
    pushEvent(XMEMDEBUG_TEMP_ALLOC, nullptr, bytes, file, line);
}

void tuzMemDebugTempRelease(size_t bytes, xmemdebugeventkind kind, cstr file, uint32_t line)
{
    if (!debugActive())
        return;
    TuzSpinGuard g(&gDebugSpin);
    gDebug.tempCurrent = gDebug.tempCurrent > bytes ? gDebug.tempCurrent - bytes : 0;
    if (kind == XMEMDEBUG_TEMP_RESET)
        ++gDebug.tempResets;
    pushEvent(kind, nullptr, bytes, file, line);
}

bool tuzMemDebugEnable(bool bEnable)
{
    debugActive();
    {
        TuzSpinGuard g(&gDebugSpin);
        if (quiescentLocked()) {
            gDebugMode.store(bEnable ? 1 : 2, std::memory_order_release);
            return true;
        }
    }
    tuzRaiseState();
    return false;
}

bool tuzMemDebugEnabled(void) { return debugActive(); }

bool tuzMemDebugReset(void)
{
    debugActive();
    tuzheapheader *quarantined = nullptr;
    bool quiet;
    {
        TuzSpinGuard g(&gDebugSpin);
        quiet = quiescentLocked();
        if (quiet) {
            quarantined = gDebug.quarantineFirst;
            memset(&gDebug, 0, sizeof gDebug);
        }
    }
    if (!quiet) {
        tuzRaiseState();
        return false;
    }
    releaseEvicted(quarantined);
    return true;
}

void tuzMemDebugSnapshot(xmemdebugsnapshot *out)
{
    if (!out) {
        tuzRaiseArgument();
        return;
    }
    bool enabled = debugActive();
    TuzSpinGuard g(&gDebugSpin);
    *out = xmemdebugsnapshot{};
    out->Enabled = enabled;
    out->LiveCount = static_cast<size_t>(gDebug.liveCount);
    out->LiveBytes = static_cast<size_t>(gDebug.liveBytes);
    out->PeakCount = static_cast<size_t>(gDebug.peakCount);
    out->PeakBytes = static_cast<size_t>(gDebug.peakBytes);
    out->QuarantineCount = static_cast<size_t>(gDebug.quarantineCount);
    out->QuarantineBytes = static_cast<size_t>(gDebug.quarantineBytes);
    out->AllocCount = gDebug.allocCount;
    out->FreeCount = gDebug.freeCount;
    out->ReallocCount = gDebug.reallocCount;
    out->DoubleFreeCount = gDebug.doubleFreeCount;
    out->InvalidFreeCount = gDebug.invalidFreeCount;
    out->OverflowCount = gDebug.overflowCount;
    out->UnderflowCount = gDebug.underflowCount;
    out->UseAfterFreeCount = gDebug.useAfterFreeCount;
    out->TempCurrentBytes = gDebug.tempCurrent;
    out->TempPeakBytes = gDebug.tempPeak;
    out->TempResetCount = gDebug.tempResets;
    out->EventCount = ringCount();
}

size_t tuzMemDebugVisit(xmemdebugvisitor visitor, ptr user)
{
    if (!visitor) {
        tuzRaiseArgument();
        return 0;
    }
    debugActive();
    size_t n = 0;
    xmemdebugevent *events = copyEvents(&n);
    if (!events)
        return 0;
    size_t calls = 0;
    for (size_t i = 0; i < n;) {
        ++calls;
        if (!visitor(&events[i++], user))
            break;
    }
    tuzBackendFree(events);
    return calls;
}

size_t tuzMemDebugVisitLive(xmemdebugallocationvisitor visitor, ptr user)
{
    if (!visitor) {
        tuzRaiseArgument();
        return 0;
    }
    debugActive();
    xmemdebugallocation *live;
    size_t n;
    if (!liveSnapshot(&live, &n))
        return 0;
    size_t calls = 0;
    for (size_t i = 0; i < n;) {
        ++calls;
        if (!visitor(&live[i++], user))
            break;
    }
    if (live)
        tuzBackendFree(live);
    return calls;
}

bool tuzMemDebugReport(xmemdebugreportformat format, xmemdebugwriteproc writer, ptr user)
{
    if ((format != XMEMDEBUG_REPORT_TEXT && format != XMEMDEBUG_REPORT_JSON) || !writer) {
        tuzRaiseArgument();
        return false;
    }
    xmemdebugsnapshot snap;
    tuzMemDebugSnapshot(&snap);
    size_t eventCount = 0;
    xmemdebugevent *events = copyEvents(&eventCount);
    if (!events)
        return false;
    xmemdebugallocation *live;
    size_t liveCount;
    if (!liveSnapshot(&live, &liveCount)) {
        tuzBackendFree(events);
        return false;
    }
    ReportWriter w{writer, user, false};
    if (format == XMEMDEBUG_REPORT_TEXT)
        reportText(w, snap, events, eventCount, live, liveCount);
    else
        reportJson(w, snap, events, eventCount, live, liveCount);
    tuzBackendFree(events);
    if (live)
        tuzBackendFree(live);
    return !w.failed;
}

cstr tuzMemDebugEventName(xmemdebugeventkind kind)
{
    switch (kind) {
    case XMEMDEBUG_ALLOC: return "alloc";
    case XMEMDEBUG_FREE: return "free";
    case XMEMDEBUG_REALLOC: return "realloc";
    case XMEMDEBUG_DOUBLE_FREE: return "double_free";
    case XMEMDEBUG_INVALID_FREE: return "invalid_free";
    case XMEMDEBUG_OVERFLOW: return "overflow";
    case XMEMDEBUG_UNDERFLOW: return "underflow";
    case XMEMDEBUG_USE_AFTER_FREE: return "use_after_free";
    case XMEMDEBUG_TEMP_ALLOC: return "temp_alloc";
    case XMEMDEBUG_TEMP_REWIND: return "temp_rewind";
    case XMEMDEBUG_TEMP_RESET: return "temp_reset";
    }
    return "unknown";
}

}  // extern "C"
