/* Sinks: the reference-counted block over a user's write, flush and drop
 * callbacks, its threshold and statistics, and the delivery of one record
 * with the callback's error rules. Also the counting, retain and release
 * helpers the logger and the sink lists share. */
#include <tuz/memory.h>

#include <cstdlib>
#include <new>

#include "core/core_internal.h"
#include "log/log_internal.h"

namespace tuz::log {

// Runs user callbacks behind a sink that shares one heap block with its name. Submit and flush
// hold a temporary reference around the callback, so a concurrent tuzLogSinkFree cannot destroy
// the sink under it; whichever release brings the count to zero runs the drop callback and frees
// the block. sinkDeliver makes the write answer and the error slot agree: a failure leaves an
// error set, any other answer leaves none.
void Counters::count(xlogresult result)
{
    switch (result) {
    case XLOG_RESULT_WRITTEN:
        Written.fetch_add(1, std::memory_order_relaxed);
        break;
    case XLOG_RESULT_SKIPPED:
        Skipped.fetch_add(1, std::memory_order_relaxed);
        break;
    case XLOG_RESULT_DROPPED:
        Dropped.fetch_add(1, std::memory_order_relaxed);
        break;
    default:
        Failed.fetch_add(1, std::memory_order_relaxed);
        break;
    }
}

// Each counter is loaded on its own, so the values need not match one moment. A record whose
// callback is still running shows in Submitted but in no outcome.
void Counters::snapshot(xlogstats *stats) const
{
    stats->Submitted = Submitted.load(std::memory_order_relaxed);
    stats->Written = Written.load(std::memory_order_relaxed);
    stats->Skipped = Skipped.load(std::memory_order_relaxed);
    stats->Dropped = Dropped.load(std::memory_order_relaxed);
    stats->Failed = Failed.load(std::memory_order_relaxed);
}

// The refusal check and the increment share one TuzMutationScope, and the state error is raised
// after it ends. On false no reference was taken.
bool retain(volatile int32_t *refs, const Ownership &own)
{
    bool ok;
    {
        TuzMutationScope scope;
        ok = !own.refused() && tuzRefTryRetain(refs) > 0;
    }
    if (!ok)
        tuzRaiseState();
    return ok;
}

// True only for the caller that takes the count from 1 to 0, who must then destroy the object;
// going from 2 to 1 returns false.
bool releaseLast(volatile int32_t *refs)
{
    int32_t left;
    {
        TuzMutationScope scope;
        left = tuzRefTryRelease(refs);
    }
    if (left < 0)
        abort();  // a count released past zero cannot be repaired
    return left == 0;
}

void raiseLog(xerrkind kind, xlogerror code, cstr operation, cstr message)
{
    tuzRaiseErrorData(kind, TUZ_LOG_DOMAIN, code, 0, operation, message, nullptr);
}

xlogresult sinkDeliver(xlogsink *sink, const xlogrecord *record)
{
    sink->Stats.Submitted.fetch_add(1, std::memory_order_relaxed);
    const int32_t threshold = sink->Level.load(std::memory_order_relaxed);
    // A record at the threshold passes, one below it is skipped without calling Write. XLOG_OFF is
    // tested by itself so that it stops every level.
    if (threshold == XLOG_OFF || tuzEnumRaw(record->Level) < threshold) {
        sink->Stats.Skipped.fetch_add(1, std::memory_order_relaxed);
        return XLOG_RESULT_SKIPPED;
    }
    const xlogresult answer = sink->Write(record, sink->UserData);
    int32_t raw = tuzEnumRaw(answer);
    // The range is checked on the integer before the cast back to the enum; an unknown answer
    // turns into an error and is counted as Failed.
    if (raw < XLOG_RESULT_ERROR || raw > XLOG_RESULT_DROPPED) {
        tuzRaiseInternal();
        raw = XLOG_RESULT_ERROR;
    } else if (raw == XLOG_RESULT_ERROR) {
        // An error set by the callback is kept; the generic one only fills an empty slot.
        if (!tuzErrorSlotGet())
            raiseLog(XERR_IO, XLOG_ERROR_CALLBACK, "write", "log sink write callback failed");
    } else if (tuzErrorSlotGet()) {
        tuzErrorFree(tuzErrorSwap(nullptr));
    }
    const auto result = static_cast<xlogresult>(raw);
    sink->Stats.count(result);
    return result;
}

namespace {

void sinkDestroy(xlogsink *sink)
{
    // Swapping in null takes the callback out of the sink. It must run before the destructor,
    // because UserData is read from the sink.
    xlogsinkdropproc drop = sink->Drop.exchange(nullptr, std::memory_order_acq_rel);
    if (drop) {
        TuzErrorAside aside;
        drop(sink->UserData);
    }
    sink->~xlogsink();
    tuzFree(sink);
}

}  // namespace

}  // namespace tuz::log

using namespace tuz::log;

extern "C" {

xlogsink *tuzLogSinkCreate(const xlogsinkconfig *config)
{
    if (!config || !config->Write || !tuzStrViewValid(config->Name) || !thresholdValid(config->Level)) {
        tuzRaiseArgument();
        return nullptr;
    }
    const size_t size = config->Name.Size;
    // Written as a subtraction because the sum allocated below could itself wrap. A 3-byte name
    // needs sizeof(xlogsink) + 4 bytes, the last for the terminator.
    if (size > SIZE_MAX - sizeof(xlogsink) - 1) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *block = tuzMalloc(sizeof(xlogsink) + size + 1);
    if (!block)
        return nullptr;
    auto *sink = new (block) xlogsink;
    char *name = reinterpret_cast<char *>(sink + 1);
    if (size)
        memcpy(name, config->Name.Data, size);
    name[size] = 0;
    sink->Refs = 1;
    sink->Level.store(tuzEnumRaw(config->Level), std::memory_order_relaxed);
    sink->Policy.store(nullptr, std::memory_order_relaxed);
    sink->Write = config->Write;
    sink->Flush = config->Flush;
    sink->Drop.store(config->Drop, std::memory_order_relaxed);
    sink->UserData = config->UserData;
    sink->Name = xstrview{name, size};
    return sink;
}

xlogsink *tuzLogSinkRef(xlogsink *sink)
{
    if (!sink) {
        tuzRaiseArgument();
        return nullptr;
    }
    return retain(&sink->Refs, sink->Own) ? sink : nullptr;
}

void tuzLogSinkFree(xlogsink *sink)
{
    if (sink && releaseLast(&sink->Refs))
        sinkDestroy(sink);
}

// The view points into the sink's own block, so it is good only while the caller holds a
// reference.
xstrview tuzLogSinkName(const xlogsink *sink)
{
    if (!sink) {
        tuzRaiseArgument();
        return xstrview{"", 0};
    }
    return sink->Name;
}

// XLOG_OFF can also be a real threshold, so after a null sink only the error tells the two apart.
xloglevel tuzLogSinkLevel(const xlogsink *sink)
{
    if (!sink) {
        tuzRaiseArgument();
        return XLOG_OFF;
    }
    return static_cast<xloglevel>(sink->Level.load(std::memory_order_relaxed));
}

bool tuzLogSinkSetLevel(xlogsink *sink, xloglevel level)
{
    if (!sink || !thresholdValid(level)) {
        tuzRaiseArgument();
        return false;
    }
    sink->Level.store(tuzEnumRaw(level), std::memory_order_relaxed);
    return true;
}

xlogresult tuzLogSinkSubmit(xlogsink *sink, const xlogrecord *record)
{
    if (!tuzLogSinkRef(sink))
        return XLOG_RESULT_ERROR;
    xlogresult result = XLOG_RESULT_ERROR;
    if (tuzLogRecordValidate(record)) {
        TuzErrorAside aside;
        result = sinkDeliver(sink, record);
        // Skipped and dropped records settle as success; only XLOG_RESULT_ERROR is a failure.
        aside.settle(result != XLOG_RESULT_ERROR);
    }
    tuzLogSinkFree(sink);
    return result;
}

bool tuzLogSinkFlush(xlogsink *sink)
{
    if (!tuzLogSinkRef(sink))
        return false;
    bool ok = true;
    if (sink->Flush) {
        TuzErrorAside aside;
        ok = sink->Flush(sink->UserData);
        if (!ok && !tuzErrorSlotGet())
            raiseLog(XERR_IO, XLOG_ERROR_CALLBACK, "flush", "log sink flush callback failed");
        aside.settle(ok);
    }
    tuzLogSinkFree(sink);
    return ok;
}

bool tuzLogSinkStats(const xlogsink *sink, xlogstats *stats)
{
    if (!sink || !stats) {
        tuzRaiseArgument();
        return false;
    }
    sink->Stats.snapshot(stats);
    return true;
}

}  // extern "C"
