/* The console's stream lock record and the locked stream operations, shared
 * by the console writers and the logger's console sink: lock a stream, write
 * and flush it any number of times, unlock. While a record holds the lock no
 * other writer of the runtime reaches that stream. Also the text check, the
 * style prefix and the trusted write that terminal sessions share with the
 * stream writers. */
#ifndef TUZ_CONSOLE_INTERNAL_H
#define TUZ_CONSOLE_INTERNAL_H

#include <tuz/console.h>
#include <tuz/error.h>

#include <atomic>

#include "platform/locks.h"

/* Caller storage; Stream is the locked stream (1 or 2), 0 when unbound. */
typedef struct tuzconsolestreamlock {
    int32_t Stream;
} tuzconsolestreamlock;

TUZ_BEGIN_DECLS

/* Validates the stream, takes its lock and flushes the C library's stream so
 * that earlier stdio output stays first. */
bool tuzConsoleStreamLock(xconsolestream stream, tuzconsolestreamlock *record);
/* Writes UTF-8 bytes, all of them or an error. */
bool tuzConsoleStreamWrite(tuzconsolestreamlock *record, const void *bytes, size_t size);
bool tuzConsoleStreamFlush(tuzconsolestreamlock *record);
void tuzConsoleStreamUnlock(tuzconsolestreamlock *record);

TUZ_END_DECLS

namespace tuz::console {

constexpr cstr kDomain = "tuz.console";

/* An argument-like terminal failure: code XCONSOLE_ERROR_TERMINAL, operation "terminal". */
void raiseTerminal(xerrkind kind, cstr message);
/* A failed terminal step: "terminal operation failed" under the step's tag. */
void raiseTerminalSystem(cstr operation, uint32_t code, cstr data);
/* Text a console write accepts (a view and UTF-8); raises otherwise. */
bool checkText(xstrview text);
/* The SGR prefix of a style and its length, or 0 after raising. */
size_t stylePrefix(char (&out)[128], int32_t foreground, int32_t background, uint32_t attributes);
/* Writes bytes already known to be UTF-8 to a stream under its lock. */
bool writeTrusted(xconsolestream stream, xbytesview bytes);

}  // namespace tuz::console


/* A terminal session: the opening thread (Destroy takes it over), the
 * output queue written only by a flush, and the input bytes of a sequence
 * not complete yet. Busy counts the owner's calls in progress; Destroy from
 * another thread sets Closing, wakes a blocked Read and waits on Left until
 * Busy is 0 before it frees anything. */
struct xconsolesession {
    std::atomic<uint64_t> Owner;
    tuzplatformmutex Lock;
    tuzplatformcond Left;
    uint32_t Busy;
    std::atomic<bool> Closing;
    uint32_t Flags;
    uint32_t Columns;
    uint32_t Rows;
    bool Open;
    bool CursorHidden;
    xbuffer Output;
    xbuffer Input;
    size_t InputUsed;    /* decoded bytes at the front of Input */
    size_t PasteScanned; /* Input.Size when a paste was last seen unfinished, else 0 */
    double LastInput; /* tuzTimer of the latest input bytes */
};

namespace tuz::console {

/* The most output a session queues, and the most input one unfinished
 * paste may hold. */
constexpr size_t kQueueLimit = 0x1000000;

/* The session check of every operation but Open, Closed, PasteSupported and
 * Destroy: open and called from its owner. */
bool sessionUsable(const xconsolesession *session);

/* One operation of the owner: counted in Busy for its whole length, so a
 * Destroy from another thread waits for it; usable() is the session check
 * (a session being destroyed is closed). */
class SessionUse {
public:
    explicit SessionUse(xconsolesession *session);
    ~SessionUse();
    SessionUse(const SessionUse &) = delete;
    SessionUse &operator=(const SessionUse &) = delete;
    bool usable() const { return usable_; }

private:
    xconsolesession *session_ = nullptr;
    bool usable_ = false;
};

/* Whether a Destroy from another thread is waiting for the owner's call to
 * end; that call then fails with "terminal session is closed". */
bool sessionClosing(xconsolesession *session);

}  // namespace tuz::console

#endif
