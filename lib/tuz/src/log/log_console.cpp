/* The console sink: text lines to standard output and standard error under
 * the console's process-wide stream lock, optionally coloured by level and
 * split between the streams at a level. Colour is decided once per stream at
 * creation; a write re-entering the sink from its own thread is dropped. */
#include <tuz/console.h>
#include <tuz/memory.h>
#include <tuz/thread.h>

#include <new>

#include "console/console_internal.h"
#include "log/log_internal.h"
#include "platform/environment.h"

namespace tuz::log {

namespace {

// Formats log records as text lines and writes them to standard output or standard error.
// consoleWrite picks the stream, takes the sink's mutex and then the stream lock, and sends
// colour, line, reset and flush while holding both. lineWrite passes the formatted text through
// writeLinePiece, which keeps UTF-8 sequences whole across pieces. Pending carries the first
// failure past the remaining steps and the unlocking, then makes it the current error again.
struct ConsoleSink {
    xmutex Mutex;
    // Id of the thread holding Mutex inside a write or flush, 0 otherwise.
    std::atomic<uint64_t> Inside{0};
    xlogconsoleconfig Config;
    bool ColorOut;
    bool ColorErr;
};

// Indexed by the raw record level, so the order must follow the level values. The lengths count
// bytes, with the escape character as one: the first entry is 5.
constexpr xstrview kLevelColor[] = {
    {"\x1b[90m", 5}, {"\x1b[37;1m", 7}, {"\x1b[39m", 5}, {"\x1b[33m", 5}, {"\x1b[31m", 5}, {"\x1b[35m", 5},
};
constexpr xstrview kReset = {"\x1b[0m", 4};

bool colorOn(xlogconsolecolor color, xconsolestream stream)
{
    switch (tuzEnumRaw(color)) {
    case XLOG_CONSOLE_COLOR_ALWAYS:
        return true;  // a Linux terminal takes the sequences without a mode switch
    // Each stream is judged alone: with standard output sent to a file and standard error on a
    // terminal, only the latter is coloured. The aside keeps errors from these probes away from
    // the caller.
    case XLOG_CONSOLE_COLOR_AUTO: {
        TuzErrorAside aside;
        return !tuzPlatformEnvMatches("NO_COLOR", nullptr) && tuzConsoleIsTerminal(stream);
    }
    default:
        return false;
    }
}

/* Streams a formatted line into the locked console, holding back a UTF-8
 * sequence cut between two pieces until its rest arrives. */
struct LineWriter {
    tuzconsolestreamlock *Lock;
    uint8_t Carry[4];
    size_t CarryUsed = 0;
    size_t CarryNeed = 0;
};

size_t sequenceLength(uint8_t lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

// If a piece ends in E2 82, the first two bytes of a three-byte sequence, both go to Carry with
// CarryNeed 3. When the next piece starts with AC, the three bytes are written in one call.
bool writeLinePiece(xbytesview data, ptr user)
{
    auto *w = static_cast<LineWriter *>(user);
    const uint8_t *p = data.Data;
    size_t n = data.Size;
    // CarryNeed is at most 4; the second bound lets the optimiser see it.
    while (w->CarryUsed && w->CarryUsed < w->CarryNeed && w->CarryUsed < sizeof w->Carry && n && (*p & 0xC0) == 0x80) {
        w->Carry[w->CarryUsed++] = *p++;
        --n;
    }
    // Writes the carry once it is complete, or as it stands when a byte that cannot continue it
    // follows. If the piece ran out first, the carry waits for the next one.
    if (w->CarryUsed && (w->CarryUsed == w->CarryNeed || n)) {
        const size_t used = w->CarryUsed;
        w->CarryUsed = 0;
        if (!tuzConsoleStreamWrite(w->Lock, w->Carry, used))
            return false;
    }
    size_t tail = 0;
    // Looks back for the last lead byte. Three bytes are enough, since an unfinished sequence of
    // at most four has no more than three present. For a final C3 the length 2 exceeds back 1, so
    // one byte is held; a complete E2 82 AC gives 3 against 3 and holds none.
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const uint8_t byte = p[n - back];
        if ((byte & 0xC0) == 0x80)
            continue;
        if (byte >= 0xC0 && sequenceLength(byte) > back)
            tail = back;
        break;
    }
    if (n - tail && !tuzConsoleStreamWrite(w->Lock, p, n - tail))
        return false;
    if (tail) {
        // Carry is free at this point: a tail needs unread bytes, and with those the block above
        // has already emptied it.
        memcpy(w->Carry, p + n - tail, tail);
        w->CarryUsed = tail;
        w->CarryNeed = sequenceLength(p[n - tail]);
    }
    return true;
}

/* Keeps the first failure of a record, wrapping the console's error. */
struct Pending {
    xerror *First = nullptr;
    // Expects the failed call's error to be current. Later errors are taken and freed, so the slot
    // is left empty either way.
    void note(xlogerror code, cstr operation, cstr message)
    {
        if (First) {
            tuzErrorFree(tuzTakeError());
            return;
        }
        tuzRaiseWrapCurrent(XERR_IO, TUZ_LOG_DOMAIN, code, operation, message);
        First = tuzTakeError();
    }
    // Called after the locks are released, so that nothing done while unlocking can replace the
    // reported error.
    bool settle()
    {
        if (!First)
            return true;
        tuzErrorFree(tuzErrorSwap(First));
        First = nullptr;
        return false;
    }
};

bool lineWrite(const xlogrecord *record, const xlogtextconfig *text, tuzconsolestreamlock *lock)
{
    LineWriter w{lock, {}, 0, 0};
    bool ok = tuzLogTextWrite(record, text, writeLinePiece, &w, nullptr);
    // A record that ends inside a sequence still has bytes held back; they go out unchanged
    // instead of being lost.
    if (ok && w.CarryUsed)
        ok = tuzConsoleStreamWrite(lock, w.Carry, w.CarryUsed);
    return ok;
}

bool reentered(const ConsoleSink *s) { return insideNow(s->Inside, tuzThreadCurrentId()); }

xlogresult consoleWrite(const xlogrecord *record, ptr user)
{
    auto *s = static_cast<ConsoleSink *>(user);
    // Checked before locking, since this thread would otherwise lock a mutex it already holds.
    if (reentered(s))
        return XLOG_RESULT_DROPPED;
    if (!tuzMutexLock(&s->Mutex))
        return XLOG_RESULT_ERROR;
    // Set after locking and cleared before unlocking, so the id belongs to the current holder and
    // another thread simply waits its turn.
    s->Inside.store(tuzThreadCurrentId(), std::memory_order_release);
    const int32_t target = tuzEnumRaw(s->Config.Target);
    // In split mode a record exactly at ErrorLevel already goes to standard error.
    const bool toErr = target == XLOG_CONSOLE_STDERR ||
                       (target == XLOG_CONSOLE_SPLIT && tuzEnumRaw(record->Level) >= tuzEnumRaw(s->Config.ErrorLevel));
    const xconsolestream stream = toErr ? XCONSOLE_STDERR : XCONSOLE_STDOUT;
    const bool color = toErr ? s->ColorErr : s->ColorOut;
    Pending pending;
    tuzconsolestreamlock lock;
    if (!tuzConsoleStreamLock(stream, &lock)) {
        pending.note(XLOG_ERROR_CONSOLE_WRITE, "console-write", "failed to open log console");
    } else {
        const xstrview prefix = kLevelColor[tuzEnumRaw(record->Level)];
        if (!(color ? tuzConsoleStreamWrite(&lock, prefix.Data, prefix.Size) && lineWrite(record, &s->Config.Text, &lock)
                    : lineWrite(record, &s->Config.Text, &lock)))
            pending.note(XLOG_ERROR_CONSOLE_WRITE, "console-write", "failed to write log console");
        // Tried even when the prefix or line failed, so that a partly written record does not
        // leave the terminal coloured.
        if (color && !tuzConsoleStreamWrite(&lock, kReset.Data, kReset.Size))
            pending.note(XLOG_ERROR_CONSOLE_WRITE, "console-reset", "failed to reset log console color");
        if (s->Config.Flush && !tuzConsoleStreamFlush(&lock))
            pending.note(XLOG_ERROR_CONSOLE_FLUSH, "console-flush", "failed to flush log console");
        tuzConsoleStreamUnlock(&lock);
    }
    s->Inside.store(0, std::memory_order_release);
    const bool unlocked = tuzMutexUnlock(&s->Mutex);
    return pending.settle() && unlocked ? XLOG_RESULT_WRITTEN : XLOG_RESULT_ERROR;
}

bool consoleFlush(ptr user)
{
    auto *s = static_cast<ConsoleSink *>(user);
    // Reports success without flushing anything.
    if (reentered(s))
        return true;
    if (!tuzMutexLock(&s->Mutex))
        return false;
    s->Inside.store(tuzThreadCurrentId(), std::memory_order_release);
    const int32_t target = tuzEnumRaw(s->Config.Target);
    Pending pending;
    // Split mode flushes both streams, and a failure on standard output does not keep standard
    // error from its turn.
    for (xconsolestream stream : {XCONSOLE_STDOUT, XCONSOLE_STDERR}) {
        if ((stream == XCONSOLE_STDOUT && target == XLOG_CONSOLE_STDERR) ||
            (stream == XCONSOLE_STDERR && target == XLOG_CONSOLE_STDOUT))
            continue;
        tuzconsolestreamlock lock;
        if (!tuzConsoleStreamLock(stream, &lock)) {
            pending.note(XLOG_ERROR_CONSOLE_FLUSH, "console-flush", "failed to open log console for flush");
            continue;
        }
        if (!tuzConsoleStreamFlush(&lock))
            pending.note(XLOG_ERROR_CONSOLE_FLUSH, "console-flush", "failed to flush log console");
        tuzConsoleStreamUnlock(&lock);
    }
    s->Inside.store(0, std::memory_order_release);
    const bool unlocked = tuzMutexUnlock(&s->Mutex);
    return pending.settle() && unlocked;
}

// Frees the sink's state for good, so no write or flush may still be running. It needs an
// initialised mutex.
void consoleDrop(ptr user)
{
    auto *s = static_cast<ConsoleSink *>(user);
    tuzMutexUnit(&s->Mutex);
    s->~ConsoleSink();
    tuzFree(s);
}

bool configValid(const xlogconsoleconfig &c)
{
    if (!thresholdValid(c.Level) || (uint32_t)tuzEnumRaw(c.Target) > XLOG_CONSOLE_SPLIT ||
        (uint32_t)tuzEnumRaw(c.Color) > XLOG_CONSOLE_COLOR_ALWAYS || !thresholdValid(c.ErrorLevel))
        return false;
    // Hides the text validator's own error; the caller raises the configuration error instead.
    TuzErrorAside aside;
    return tuzLogTextConfigValidate(&c.Text);
}

}  // namespace

}  // namespace tuz::log

using namespace tuz::log;

extern "C" {

bool tuzLogConsoleConfigInit(xlogconsoleconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    // Clears everything first, so that fields not set below start at zero.
    memset(static_cast<void *>(config), 0, sizeof *config);
    config->Level = XLOG_INFO;
    config->Target = XLOG_CONSOLE_SPLIT;
    config->Color = XLOG_CONSOLE_COLOR_AUTO;
    config->ErrorLevel = XLOG_ERROR;
    config->Flush = true;
    return tuzLogTextConfigInit(&config->Text, XLOG_TEXT_FULL);
}

xlogsink *tuzLogConsole(const xlogconsoleconfig *config)
{
    xlogconsoleconfig defaults;
    if (!config) {
        tuzLogConsoleConfigInit(&defaults);
        config = &defaults;
    }
    if (!configValid(*config)) {
        raiseLog(XERR_ARGUMENT, XLOG_ERROR_CONSOLE_CONFIG, "console-create", "invalid log console configuration");
        return nullptr;
    }
    void *block = tuzMalloc(sizeof(ConsoleSink));
    if (!block)
        return nullptr;
    auto *s = new (block) ConsoleSink;
    s->Config = *config;
    s->ColorOut = colorOn(config->Color, XCONSOLE_STDOUT);
    s->ColorErr = colorOn(config->Color, XCONSOLE_STDERR);
    // consoleDrop cannot be used here, as it would tear down a mutex that was not initialised.
    if (!tuzMutexInit(&s->Mutex)) {
        s->~ConsoleSink();
        tuzFree(s);
        return nullptr;
    }
    xlogsinkconfig sc{xstrview{"console", 7}, config->Level, consoleWrite, consoleFlush, consoleDrop, s};
    xlogsink *sink = tuzLogSinkCreate(&sc);
    if (!sink) {
        // No sink exists to drop the state, so it is freed here, with the creation error kept for
        // the caller.
        TuzErrorAside aside(true);
        consoleDrop(s);
    }
    return sink;
}

}  // extern "C"
