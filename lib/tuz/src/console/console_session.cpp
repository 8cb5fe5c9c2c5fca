/* Terminal sessions: opening switches standard input to raw (or keeps line)
 * mode and turns on the requested mouse, paste and alternate-screen modes;
 * screen output (text, moves, clears, cursor, styles) is queued and reaches
 * the terminal only on a flush; closing flushes, turns the modes off and
 * puts every saved terminal mode back, each step tried even after a failure. */
#include <tuz/console.h>
#include <tuz/io.h>
#include <tuz/memory.h>
#include <tuz/thread.h>

#include <cstdio>
#include <new>

#include "console/console_internal.h"
#include "core/error_internal.h"
#include "platform/console.h"
#include "platform/terminal.h"

using namespace tuz::console;

namespace {

constexpr uint32_t kFlagLimit = 16;

// Sequences that turn the session's terminal modes on, in this order, and off
// in the reverse order.
struct ModeSequence {
    uint32_t flag;
    const char *on;
    const char *off;
};
constexpr ModeSequence kModes[] = {
    {XCONSOLE_SESSION_ALTERNATE_SCREEN, "\033[?1049h", "\033[?1049l"},
    {XCONSOLE_SESSION_MOUSE, "\033[?1000h\033[?1006h", "\033[?1006l\033[?1000l"},
    {XCONSOLE_SESSION_PASTE, "\033[?2004h", "\033[?2004l"},
};
constexpr char kReset[] = "\033[0m";
constexpr char kShowCursor[] = "\033[?25h";

xbytesview bytesOf(const char *text, size_t size) { return {reinterpret_cast<const uint8_t *>(text), size}; }

// The on or off sequences of flags; leaving starts with a reset and, when
// the cursor may be hidden, shows it.
size_t modeBytes(char (&out)[96], uint32_t flags, bool on, bool showCursor)
{
    size_t n = 0;
    auto add = [&](const char *s) {
        for (; *s; s++)
            out[n++] = *s;
    };
    if (!on) {
        add(kReset);
        if (showCursor)
            add(kShowCursor);
    }
    constexpr size_t count = sizeof kModes / sizeof kModes[0];
    for (size_t i = 0; i < count; i++) {
        const ModeSequence &m = kModes[on ? i : count - 1 - i];
        if (flags & m.flag)
            add(on ? m.on : m.off);
    }
    return n;
}

bool writeOut(const char *text, size_t size)
{
    return writeTrusted(XCONSOLE_STDOUT, bytesOf(text, size)) && tuzConsoleFlush(XCONSOLE_STDOUT);
}

bool queue(xconsolesession *session, const char *bytes, size_t size)
{
    if (size > kQueueLimit - session->Output.Size) {
        raiseTerminal(XERR_RANGE, "terminal output queue limit exceeded");
        return false;
    }
    return tuzBufferAppend(&session->Output, bytesOf(bytes, size));
}

template <size_t N>
bool queueLiteral(xconsolesession *session, const char (&text)[N])
{
    return queue(session, text, N - 1);
}

bool flushQueue(xconsolesession *session)
{
    bool ok = writeTrusted(XCONSOLE_STDOUT, tuzBufferView(&session->Output));
    tuzBufferClear(&session->Output);
    return ok && tuzConsoleFlush(XCONSOLE_STDOUT);
}

void freeSession(xconsolesession *session)
{
    tuzBufferUnit(&session->Output);
    tuzBufferUnit(&session->Input);
    tuzPlatformCondDestroy(&session->Left);
    tuzPlatformMutexDestroy(&session->Lock);
    session->~xconsolesession();
    tuzFree(session);
}

// Every step runs; the first failure's error stays current.
struct Steps {
    bool ok = true;
    template <class Step>
    void attempt(Step step)
    {
        if (ok) {
            ok = step();
            return;
        }
        TuzErrorAside first;
        step();
    }
};

bool platformStep(cstr operation, tuzsyserr err)
{
    if (err.Code)
        raiseTerminalSystem(operation, err.Code, err.Data);
    return !err.Code;
}

// Algorithm of Close once the owner is checked; Open's own clean-up gives the
// standard input back itself.
bool closeSession(xconsolesession *session, bool releaseStdin = true)
{
    Steps steps;
    xerror *flushError = nullptr;
    if (!flushQueue(session)) {
        flushError = tuzTakeError();
        steps.ok = false;
    }
    char leave[96];
    size_t leaveSize = modeBytes(leave, session->Flags, false, session->CursorHidden);
    steps.attempt([&] { return writeOut(leave, leaveSize); });
    steps.attempt([&] { return platformStep("restore-input", tuzPlatformTerminalRestore(0)); });
    steps.attempt([&] { return platformStep("restore-output", tuzPlatformTerminalRestore(1)); });
    tuzPlatformTerminalRelease();
    session->Open = false;
    session->CursorHidden = false;
    if (releaseStdin)
        tuzConsoleStdinRelease(session);
    if (flushError)
        tuzSetErrorTake(flushError);
    return steps.ok;
}

// Open's steps after the session owns standard input; false after raising.
bool enterTerminal(xconsolesession *session)
{
    if (!tuzPlatformStdIsTerminal(0) || !tuzPlatformStdIsTerminal(1)) {
        raiseTerminal(XERR_UNSUPPORTED, "terminal session requires interactive stdin and stdout");
        return false;
    }
    char exitBytes[96];
    size_t exitSize = modeBytes(exitBytes, session->Flags, false, true);
    if (!platformStep("open", tuzPlatformTerminalSave(bytesOf(exitBytes, exitSize))))
        return false;
    if ((session->Flags & XCONSOLE_SESSION_RAW) && !platformStep("input-mode", tuzPlatformTerminalRaw())) {
        TuzErrorAside first;
        tuzPlatformTerminalRestore(0);
        tuzPlatformTerminalRelease();
        return false;
    }
    session->Open = true;
    char enter[96];
    size_t enterSize = modeBytes(enter, session->Flags, true, false);
    if (tuzConsoleSize(XCONSOLE_STDOUT, &session->Columns, &session->Rows) && writeOut(enter, enterSize))
        return true;
    TuzErrorAside first;
    closeSession(session, false);
    return false;
}

}  // namespace

namespace tuz::console {

bool sessionUsable(const xconsolesession *session)
{
    if (!session || !session->Open) {
        raiseTerminal(XERR_CLOSED, "terminal session is closed");
        return false;
    }
    if (session->Owner.load(std::memory_order_relaxed) != tuzThreadCurrentId()) {
        raiseTerminal(XERR_STATE, "terminal session belongs to another thread");
        return false;
    }
    return true;
}

SessionUse::SessionUse(xconsolesession *session)
{
    if (session) {
        TuzPlatformLockGuard guard(&session->Lock);
        if (!session->Closing.load()) {
            session->Busy++;
            session_ = session;
        }
    }
    usable_ = sessionUsable(session_);
}

SessionUse::~SessionUse()
{
    if (!session_)
        return;
    TuzPlatformLockGuard guard(&session_->Lock);
    if (--session_->Busy == 0 && session_->Closing.load())
        tuzPlatformCondBroadcast(&session_->Left);
}

bool sessionClosing(xconsolesession *session)
{
    if (!session->Closing.load())
        return false;
    raiseTerminal(XERR_CLOSED, "terminal session is closed");
    return true;
}

}  // namespace tuz::console

extern "C" {

xconsolesession *tuzConsoleSessionOpen(uint32_t flags)
{
    if (flags >= kFlagLimit) {
        raiseTerminal(XERR_RANGE, "invalid terminal session flags");
        return nullptr;
    }
    void *block = tuzCalloc(1, sizeof(xconsolesession));
    if (!block)
        return nullptr;
    auto *session = new (block) xconsolesession{};
    if (tuzsyserr err = tuzPlatformCondInit(&session->Left); err.Code) {
        raiseTerminalSystem("open", err.Code, err.Data);
        session->~xconsolesession();
        tuzFree(session);
        return nullptr;
    }
    if (!tuzConsoleStdinAcquire(session)) {
        freeSession(session);
        return nullptr;
    }
    session->Owner.store(tuzThreadCurrentId(), std::memory_order_relaxed);
    session->Flags = flags;
    tuzBufferInit(&session->Output);
    tuzBufferInit(&session->Input);
    if (enterTerminal(session))
        return session;
    tuzConsoleStdinRelease(session);
    freeSession(session);
    return nullptr;
}

bool tuzConsoleSessionClose(xconsolesession *session)
{
    if (!session || !session->Open)
        return true;
    SessionUse use(session);
    return use.usable() && closeSession(session);
}

void tuzConsoleSessionDestroy(xconsolesession *session)
{
    if (!session)
        return;
    {
        // The owner may be blocked in Read on its own thread: wake it and
        // let it leave before anything it uses goes away.
        TuzPlatformLockGuard guard(&session->Lock);
        session->Closing.store(true);
        if (session->Busy) {
            tuzPlatformTerminalWake();
            tuzsyserr err;
            while (session->Busy)
                tuzPlatformCondWait(&session->Left, &session->Lock, kTuzPlatformInfinite, &err);
        }
    }
    session->Owner.store(tuzThreadCurrentId(), std::memory_order_relaxed);
    if (session->Open) {
        TuzErrorAside keep;
        closeSession(session);
    }
    freeSession(session);
}

bool tuzConsoleSessionClosed(const xconsolesession *session) { return !session || !session->Open; }

bool tuzConsoleSessionPasteSupported(const xconsolesession *session)
{
    return session && session->Open && (session->Flags & XCONSOLE_SESSION_PASTE);
}

bool tuzConsoleSessionWrite(xconsolesession *session, xstrview text)
{
    SessionUse use(session);
    return use.usable() && checkText(text) && queue(session, text.Data, text.Size);
}

bool tuzConsoleSessionFlush(xconsolesession *session)
{
    SessionUse use(session);
    return use.usable() && flushQueue(session);
}

bool tuzConsoleSessionMove(xconsolesession *session, uint32_t x, uint32_t y)
{
    SessionUse use(session);
    if (!use.usable())
        return false;
    if (x == UINT32_MAX || y == UINT32_MAX) {
        raiseTerminal(XERR_RANGE, "cursor position overflow");
        return false;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "\33[%u;%uH", y + 1, x + 1);
    return queue(session, text, size_t(n));
}

bool tuzConsoleSessionClear(xconsolesession *session, int mode)
{
    SessionUse use(session);
    if (!use.usable())
        return false;
    switch (mode) {
    case 0:
        return queueLiteral(session, "\033[2J\033[H");
    case 1:
        return queueLiteral(session, "\033[2K");
    case 2:
        return queueLiteral(session, "\033[J");
    default:
        raiseTerminal(XERR_RANGE, "invalid clear mode");
        return false;
    }
}

bool tuzConsoleSessionCursor(xconsolesession *session, bool visible)
{
    SessionUse use(session);
    if (!use.usable() || !(visible ? queueLiteral(session, "\033[?25h") : queueLiteral(session, "\033[?25l")))
        return false;
    session->CursorHidden = !visible;
    return true;
}

bool tuzConsoleSessionStyle(xconsolesession *session, int32_t foreground, int32_t background, uint32_t attributes)
{
    SessionUse use(session);
    if (!use.usable())
        return false;
    char prefix[128];
    size_t size = stylePrefix(prefix, foreground, background, attributes);
    return size && queue(session, prefix, size);
}

void tuzConsoleEventDestroy(xconsoleevent *event)
{
    if (!event)
        return;
    tuzBufferDestroy(event->Text);
    tuzFree(event);
}

}  // extern "C"
