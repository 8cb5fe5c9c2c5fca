/* Loggers: levels, fields and record validation, the logger block with its
 * copy-on-write sink list, submission with the result merge across sinks,
 * flushing, the printf forms and the process default logger. The logger's
 * mutex guards only the list pointer: sinks always run without it, so a sink
 * may log to, attach to or detach from the logger that called it. */
#include <tuz/memory.h>
#include <tuz/string.h>
#include <tuz/time.h>

#include <cstdlib>
#include <new>

#include "concurrency/cancel_internal.h"
#include "core/core_internal.h"
#include "core/spin_internal.h"
#include "log/log_internal.h"

namespace tuz::log {

bool listRetain(SinkList *list) { return retain(&list->Refs, list->Own); }

void listRelease(SinkList *list)
{
    if (list && releaseLast(&list->Refs))
        listDestroy(list);
}

void listDestroy(SinkList *list)
{
    TuzErrorAside aside;
    const size_t count = list->Count;
    for (size_t i = 0; i < count; ++i)
        tuzLogSinkFree(list->sinks()[i]);
    list->~SinkList();
    tuzFree(list);
}

namespace {

constexpr cstr kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};

volatile uint32_t gDefaultSpin;
xlogger *gDefault;

bool viewValid(xstrview v) { return v.Data || !v.Size; }

/* A list of count sinks whose references are still to be filled in. */
SinkList *listCreate(size_t count)
{
    if (count > (SIZE_MAX - sizeof(SinkList)) / sizeof(xlogsink *)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *block = tuzMalloc(sizeof(SinkList) + count * sizeof(xlogsink *));
    if (!block)
        return nullptr;
    auto *list = new (block) SinkList;
    list->Refs = 1;
    list->Count = 0;
    return list;
}

/* Appends a new reference to sink; on failure the partial list is released. */
bool listPush(SinkList *list, xlogsink *sink)
{
    if (!tuzLogSinkRef(sink)) {
        listRelease(list);
        return false;
    }
    list->sinks()[list->Count++] = sink;
    return true;
}

/* The logger's current list (NULL for none) with a new reference, inside
 * the caller's mutation scope: scope before mutex, as everywhere, so that an
 * inspector tracing the logger never waits on a thread that waits for it.
 * False with STATE while the list is claimed, cleared or exhausted. */
bool listTakeInScope(xlogger *logger, SinkList **out)
{
    SinkList *list;
    bool refused;
    {
        TuzMutexGuard lock(&logger->Mutex);
        list = logger->List;
        refused = list && (list->Own.refused() || tuzRefTryRetain(&list->Refs) < 0);
    }
    if (refused) {
        tuzRaiseState();
        return false;
    }
    *out = list;
    return true;
}

bool listTake(xlogger *logger, SinkList **out)
{
    TuzMutationScope scope;
    return listTakeInScope(logger, out);
}

/* Replaces the list by the successor build makes from the current one, and
 * releases the old list once the lock is gone. build answers false with the
 * error current, or sets *unchanged to leave the list as it is. */
template <class Build>
bool listChange(xlogger *logger, Build &&build)
{
    SinkList *old = nullptr;
    {
        TuzMutationScope scope;
        if (logger->Own.refused()) {
            tuzRaiseState();
            return false;
        }
        TuzMutexGuard lock(&logger->Mutex);
        SinkList *next = nullptr;
        bool unchanged = false;
        if (!build(logger->List, &next, &unchanged))
            return false;
        if (unchanged)
            return true;
        old = logger->List;
        logger->List = next;
    }
    listRelease(old);
    return true;
}

int mergeRank(xlogresult r) { return r == XLOG_RESULT_WRITTEN ? 2 : r == XLOG_RESULT_DROPPED ? 1 : 0; }

/* The steps of a submission before any sink runs, inside the caller's
 * mutation scope: validation, counting, the logger's filter and a reference
 * to the current list. Answers true when the record goes on to the sinks of
 * *taken; otherwise *result is final. */
bool admit(xlogger *logger, const xlogrecord *record, SinkList **taken, xlogresult *result)
{
    *result = XLOG_RESULT_ERROR;
    if (!tuzLogRecordValidate(record))
        return false;
    logger->Stats.Submitted.fetch_add(1, std::memory_order_relaxed);
    const int32_t threshold = logger->Level.load(std::memory_order_relaxed);
    *result = XLOG_RESULT_SKIPPED;
    if (threshold == XLOG_OFF || tuzEnumRaw(record->Level) < threshold) {
        logger->Stats.Skipped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    SinkList *list;
    if (!listTakeInScope(logger, &list)) {
        logger->Stats.Failed.fetch_add(1, std::memory_order_relaxed);
        *result = XLOG_RESULT_ERROR;
        return false;
    }
    if (!list) {
        logger->Stats.Skipped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    *taken = list;
    return true;
}

/* Hands the record to every sink of the list and merges their results. */
xlogresult deliver(xlogger *logger, const xlogrecord *record, SinkList *list)
{
    xlogrecord named = *record;
    named.Logger = logger->Name;
    // Every sink starts from a clear error; the caller's comes back at the end
    // unless a sink failed, in which case the first failure stays current.
    ErrorAside aside;
    xerror *failure = nullptr;
    xlogresult merged = XLOG_RESULT_SKIPPED;
    for (size_t i = 0; i < list->Count; ++i) {
        // The list's reference keeps the sink alive; a sink the collector
        // has claimed is refused as its own submission would be.
        xlogsink *sink = list->sinks()[i];
        xlogresult r = XLOG_RESULT_ERROR;
        if (sink->Own.refused())
            tuzRaiseState();
        else
            r = sinkDeliver(sink, &named);
        if (r == XLOG_RESULT_ERROR) {
            xerror *raised = tuzErrorSwap(nullptr);
            if (failure)
                tuzErrorFree(raised);
            else
                failure = raised;
            merged = XLOG_RESULT_ERROR;
        } else if (merged != XLOG_RESULT_ERROR && mergeRank(r) > mergeRank(merged)) {
            merged = r;
        }
    }
    if (merged == XLOG_RESULT_ERROR) {
        aside.drop();
        tuzErrorFree(tuzErrorSwap(failure));
    } else {
        aside.restoreOverClear();  // sinks that did not fail left no error
    }
    logger->Stats.count(merged);
    return merged;
}

xlogrecord makeRecord(int32_t level, xstrview message, const xlogfield *fields, size_t count, xstrview file,
                      xstrview function, uint32_t line, uint64_t threadId)
{
    xlogrecord r;
    r.Time = tuzNow();
    memcpy(&r.Level, &level, sizeof level);  // a C caller's level, checked later
    r.Logger = xstrview{nullptr, 0};
    r.Message = message;
    r.Fields = fields;
    r.FieldCount = count;
    r.File = file;
    r.Function = function;
    r.Line = line;
    r.ThreadId = threadId;
    return r;
}

xlogresult submitNew(xlogger *logger, int32_t level, xstrview message, const xlogfield *fields, size_t count,
                     xstrview file, xstrview function, uint32_t line, uint64_t threadId)
{
    const xlogrecord record = makeRecord(level, message, fields, count, file, function, line, threadId);
    return tuzLogSubmit(logger, &record);
}

xlogresult printfSubmit(xlogger *logger, int32_t level, const xlogfield *fields, size_t count, xstrview file,
                        xstrview function, uint32_t line, uint64_t threadId, cstr format, va_list args)
{
    xstrbuf message;
    if (!tuzStrBufInit(&message))
        return XLOG_RESULT_ERROR;
    xlogresult r = XLOG_RESULT_ERROR;
    if (!format)
        tuzRaiseArgument();
    else if (tuzStrBufAppendFormatV(&message, format, args))
        r = submitNew(logger, level, tuzStrBufView(&message), fields, count, file, function, line, threadId);
    {
        TuzErrorAside aside;
        tuzStrBufFree(&message);
    }
    return r;
}

xlogger *defaultSwap(xlogger *next)
{
    tuzSpinAcquireInline(&gDefaultSpin);
    xlogger *old = gDefault;
    gDefault = next;
    tuzSpinRelease(&gDefaultSpin);
    return old;
}

void loggerDestroy(xlogger *logger)
{
    TuzErrorAside aside;
    SinkList *list = logger->List;
    tuzMutexUnit(&logger->Mutex);
    logger->~xlogger();
    tuzFree(logger);
    listRelease(list);
}

constexpr xstrview kNone = {nullptr, 0};

xlogfield fieldOf(xstrview name, xlogfieldtype type)
{
    xlogfield f;
    memset(&f, 0, sizeof f);
    f.Name = name;
    f.Type = type;
    return f;
}

using FieldValue = decltype(xlogfield::Value);

template <auto Member, class T>
xlogfield fieldWith(xstrview name, xlogfieldtype type, T value)
{
    xlogfield f = fieldOf(name, type);
    f.Value.*Member = value;
    return f;
}

}  // namespace

}  // namespace tuz::log

using namespace tuz::log;

extern "C" {

cstr tuzLogLevelName(xloglevel level)
{
    const uint32_t raw = (uint32_t)tuzEnumRaw(level);
    if (raw > XLOG_OFF) {
        tuzRaiseArgument();
        return "";
    }
    return kLevelNames[raw];
}

bool tuzLogRecordValidate(const xlogrecord *record)
{
    bool ok = record && recordLevelValid(record->Level) && viewValid(record->Logger) &&
              viewValid(record->Message) && viewValid(record->File) && viewValid(record->Function) &&
              (record->Fields || !record->FieldCount);
    for (size_t i = 0; ok && i < record->FieldCount; ++i) {
        const xlogfield &f = record->Fields[i];
        const uint32_t type = (uint32_t)tuzEnumRaw(f.Type);
        ok = viewValid(f.Name) && type <= XLOG_FIELD_ERROR &&
             (type != XLOG_FIELD_STRING || viewValid(f.Value.String));
    }
    if (!ok)
        tuzRaiseArgument();
    return ok;
}

xlogfield tuzLogFieldNull(xstrview name) { return fieldOf(name, XLOG_FIELD_NULL); }

xlogfield tuzLogFieldBool(xstrview name, bool value)
{
    return fieldWith<&FieldValue::Boolean>(name, XLOG_FIELD_BOOL, value);
}

xlogfield tuzLogFieldInt(xstrview name, int64_t value)
{
    return fieldWith<&FieldValue::Integer>(name, XLOG_FIELD_INT, value);
}

xlogfield tuzLogFieldUInt(xstrview name, uint64_t value)
{
    return fieldWith<&FieldValue::Unsigned>(name, XLOG_FIELD_UINT, value);
}

xlogfield tuzLogFieldFloat(xstrview name, double value)
{
    return fieldWith<&FieldValue::Float>(name, XLOG_FIELD_FLOAT, value);
}

xlogfield tuzLogFieldString(xstrview name, xstrview value)
{
    return fieldWith<&FieldValue::String>(name, XLOG_FIELD_STRING, value);
}

xlogfield tuzLogFieldTime(xstrview name, xtime value)
{
    return fieldWith<&FieldValue::Time>(name, XLOG_FIELD_TIME, value);
}

xlogfield tuzLogFieldError(xstrview name, const xerror *value)
{
    return fieldWith<&FieldValue::Error>(name, XLOG_FIELD_ERROR, value);
}

xlogger *tuzLogCreate(xstrview name, xloglevel level)
{
    if (!tuzStrViewValid(name) || !thresholdValid(level)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (name.Size > SIZE_MAX - sizeof(xlogger) - 1) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *block = tuzMalloc(sizeof(xlogger) + name.Size + 1);
    if (!block)
        return nullptr;
    auto *logger = new (block) xlogger;
    if (!tuzMutexInit(&logger->Mutex)) {
        logger->~xlogger();
        tuzFree(block);
        return nullptr;
    }
    char *copy = reinterpret_cast<char *>(logger + 1);
    if (name.Size)
        memcpy(copy, name.Data, name.Size);
    copy[name.Size] = 0;
    logger->Refs = 1;
    logger->Level.store(tuzEnumRaw(level), std::memory_order_relaxed);
    logger->List = nullptr;
    logger->Name = xstrview{copy, name.Size};
    return logger;
}

xlogger *tuzLogRef(xlogger *logger)
{
    if (!logger) {
        tuzRaiseArgument();
        return nullptr;
    }
    return retain(&logger->Refs, logger->Own) ? logger : nullptr;
}

void tuzLogFree(xlogger *logger)
{
    if (logger && releaseLast(&logger->Refs))
        loggerDestroy(logger);
}

xstrview tuzLogName(const xlogger *logger)
{
    if (!logger) {
        tuzRaiseArgument();
        return xstrview{"", 0};
    }
    return logger->Name;
}

xloglevel tuzLogLevel(const xlogger *logger)
{
    if (!logger) {
        tuzRaiseArgument();
        return XLOG_OFF;
    }
    return static_cast<xloglevel>(logger->Level.load(std::memory_order_relaxed));
}

bool tuzLogSetLevel(xlogger *logger, xloglevel level)
{
    if (!logger || !thresholdValid(level)) {
        tuzRaiseArgument();
        return false;
    }
    logger->Level.store(tuzEnumRaw(level), std::memory_order_relaxed);
    return true;
}

bool tuzLogStats(const xlogger *logger, xlogstats *stats)
{
    if (!logger || !stats) {
        tuzRaiseArgument();
        return false;
    }
    logger->Stats.snapshot(stats);
    return true;
}

bool tuzLogAttach(xlogger *logger, xlogsink *sink)
{
    if (!logger || !sink) {
        tuzRaiseArgument();
        return false;
    }
    return listChange(logger, [sink](SinkList *cur, SinkList **next, bool *) {
        const size_t count = cur ? cur->Count : 0;
        for (size_t i = 0; i < count; ++i) {
            if (cur->sinks()[i] == sink) {
                tuzRaiseExists();
                return false;
            }
        }
        SinkList *list = listCreate(count + 1);
        if (!list)
            return false;
        for (size_t i = 0; i < count; ++i)
            if (!listPush(list, cur->sinks()[i]))
                return false;
        if (!listPush(list, sink))
            return false;
        *next = list;
        return true;
    });
}

bool tuzLogDetach(xlogger *logger, xlogsink *sink)
{
    if (!logger || !sink) {
        tuzRaiseArgument();
        return false;
    }
    bool found = false;
    const bool ok = listChange(logger, [sink, &found](SinkList *cur, SinkList **next, bool *unchanged) {
        const size_t count = cur ? cur->Count : 0;
        size_t at = 0;
        while (at < count && cur->sinks()[at] != sink)
            ++at;
        if (at == count) {
            *unchanged = true;
            return true;
        }
        found = true;
        if (count == 1)
            return true;  // the last sink leaves no list
        SinkList *list = listCreate(count - 1);
        if (!list)
            return false;
        for (size_t i = 0; i < count; ++i)
            if (i != at && !listPush(list, cur->sinks()[i]))
                return false;
        *next = list;
        return true;
    });
    return ok && found;
}

size_t tuzLogDetachAll(xlogger *logger)
{
    if (!logger) {
        tuzRaiseArgument();
        return 0;
    }
    size_t removed = 0;
    const bool ok = listChange(logger, [&removed](SinkList *cur, SinkList **, bool *) {
        removed = cur ? cur->Count : 0;
        return true;
    });
    return ok ? removed : 0;
}

size_t tuzLogSinkCount(const xlogger *logger)
{
    if (!logger) {
        tuzRaiseArgument();
        return 0;
    }
    auto *l = const_cast<xlogger *>(logger);
    TuzMutexGuard lock(&l->Mutex);
    return l->List ? l->List->Count : 0;
}

xlogresult tuzLogSubmit(xlogger *logger, const xlogrecord *record)
{
    if (!logger) {
        tuzRaiseArgument();
        return XLOG_RESULT_ERROR;
    }
    SinkList *list = nullptr;
    xlogresult r;
    bool admitted;
    {
        // One scope covers the references to the logger and to its list.
        TuzMutationScope scope;
        if (logger->Own.refused() || tuzRefTryRetain(&logger->Refs) < 0) {
            tuzRaiseState();
            return XLOG_RESULT_ERROR;
        }
        admitted = admit(logger, record, &list, &r);
    }
    if (admitted)
        r = deliver(logger, record, list);
    // Both references go in one mutation scope; whatever reached zero is
    // destroyed after it.
    int32_t listLeft = 1, loggerLeft;
    {
        TuzMutationScope scope;
        if (list)
            listLeft = tuzRefTryRelease(&list->Refs);
        loggerLeft = tuzRefTryRelease(&logger->Refs);
    }
    if (listLeft < 0 || loggerLeft < 0)
        abort();  // a count released past zero cannot be repaired
    if (!listLeft)
        listDestroy(list);
    if (!loggerLeft)
        loggerDestroy(logger);
    return r;
}

xlogresult tuzLog(xlogger *logger, xloglevel level, xstrview message)
{
    return submitNew(logger, tuzEnumRaw(level), message, nullptr, 0, kNone, kNone, 0, 0);
}

xlogresult tuzLogFields(xlogger *logger, xloglevel level, xstrview message, const xlogfield *fields, size_t count)
{
    return submitNew(logger, tuzEnumRaw(level), message, fields, count, kNone, kNone, 0, 0);
}

xlogresult tuzLogSource(xlogger *logger, xloglevel level, xstrview message, const xlogfield *fields,
                        size_t count, xstrview file, xstrview function, uint32_t line, uint64_t threadId)
{
    return submitNew(logger, tuzEnumRaw(level), message, fields, count, file, function, line, threadId);
}

xlogresult tuzLogPrintf(xlogger *logger, xloglevel level, cstr format, ...)
{
    va_list args;
    va_start(args, format);
    const xlogresult r = printfSubmit(logger, tuzEnumRaw(level), nullptr, 0, kNone, kNone, 0, 0, format, args);
    va_end(args);
    return r;
}

xlogresult tuzLogPrintfV(xlogger *logger, xloglevel level, cstr format, va_list args)
{
    return printfSubmit(logger, tuzEnumRaw(level), nullptr, 0, kNone, kNone, 0, 0, format, args);
}

xlogresult tuzLogFieldsPrintf(xlogger *logger, xloglevel level, const xlogfield *fields, size_t count,
                              cstr format, ...)
{
    va_list args;
    va_start(args, format);
    const xlogresult r = printfSubmit(logger, tuzEnumRaw(level), fields, count, kNone, kNone, 0, 0, format, args);
    va_end(args);
    return r;
}

xlogresult tuzLogFieldsPrintfV(xlogger *logger, xloglevel level, const xlogfield *fields, size_t count,
                               cstr format, va_list args)
{
    return printfSubmit(logger, tuzEnumRaw(level), fields, count, kNone, kNone, 0, 0, format, args);
}

xlogresult tuzLogSourcePrintf(xlogger *logger, xloglevel level, const xlogfield *fields, size_t count,
                              xstrview file, xstrview function, uint32_t line, uint64_t threadId,
                              cstr format, ...)
{
    va_list args;
    va_start(args, format);
    const xlogresult r =
        printfSubmit(logger, tuzEnumRaw(level), fields, count, file, function, line, threadId, format, args);
    va_end(args);
    return r;
}

xlogresult tuzLogSourcePrintfV(xlogger *logger, xloglevel level, const xlogfield *fields, size_t count,
                               xstrview file, xstrview function, uint32_t line, uint64_t threadId,
                               cstr format, va_list args)
{
    return printfSubmit(logger, tuzEnumRaw(level), fields, count, file, function, line, threadId, format, args);
}

bool tuzLogFlush(xlogger *logger)
{
    if (!tuzLogRef(logger))
        return false;
    SinkList *list;
    if (!listTake(logger, &list)) {
        tuzLogFree(logger);
        return false;
    }
    bool ok = true;
    if (list) {
        xerror *saved = tuzErrorSwap(nullptr);
        xerror *failure = nullptr;
        for (size_t i = 0; i < list->Count; ++i) {
            if (tuzLogSinkFlush(list->sinks()[i]))
                continue;
            ok = false;
            xerror *raised = tuzErrorSwap(nullptr);
            if (failure)
                tuzErrorFree(raised);
            else
                failure = raised;
        }
        listRelease(list);
        if (ok) {
            tuzErrorFree(tuzErrorSwap(saved));
        } else {
            tuzErrorFree(saved);
            tuzErrorFree(tuzErrorSwap(failure));
        }
    }
    tuzLogFree(logger);
    return ok;
}

xlogger *tuzLogDefault(void)
{
    xlogger *logger;
    bool refused = false;
    {
        TuzMutationScope scope;
        tuzSpinAcquireInline(&gDefaultSpin);
        logger = gDefault;
        if (logger && (logger->Own.refused() || tuzRefTryRetain(&logger->Refs) < 0)) {
            refused = true;
            logger = nullptr;
        }
        tuzSpinRelease(&gDefaultSpin);
    }
    if (refused)
        tuzRaiseState();
    return logger;
}

bool tuzLogSetDefault(xlogger *logger)
{
    if (logger && !tuzLogRef(logger))
        return false;
    tuzLogFree(defaultSwap(logger));
    return true;
}

xlogger *tuzLogTakeDefaultIf(const xlogger *expected)
{
    tuzSpinAcquireInline(&gDefaultSpin);
    xlogger *taken = nullptr;
    if (!expected || expected == gDefault) {
        taken = gDefault;
        gDefault = nullptr;
    }
    tuzSpinRelease(&gDefaultSpin);
    return taken;
}

}  // extern "C"
