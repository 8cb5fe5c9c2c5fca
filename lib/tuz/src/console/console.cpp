/* Console output: UTF-8 checked before anything is written, then the raw
 * bytes to descriptor 1 or 2 under that stream's lock, after the C library's
 * buffered output of the same stream. Terminals take UTF-8 and escape
 * sequences directly, so a styled write is the SGR prefix, the text and a
 * reset in one locked write. Also the terminal test, size and colour mode. */
#include <tuz/charset.h>
#include <tuz/console.h>

#include <cstdio>

#include "console/console_internal.h"
#include "core/error_internal.h"
#include "platform/console.h"
#include "platform/environment.h"

using tuz::console::checkText;
using tuz::console::kDomain;

namespace {

constexpr char kReset[] = "\033[0m";
constexpr uint32_t kAttributeMask = 31;
constexpr int32_t kTrueColor = 0x1000000;

void raiseConsole(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorData(kind, kDomain, code, 0, operation, message, nullptr);
}

void raiseSystem(int32_t code, cstr operation, cstr message, const tuzsyserr &err)
{
    tuzRaiseSystemData(kDomain, code, operation, err.Code, message, err.Data);
}

int streamIndex(xconsolestream stream)
{
    int32_t raw = tuzEnumRaw(stream);
    return raw == XCONSOLE_STDOUT || raw == XCONSOLE_STDERR ? raw : 0;
}

int checkStream(xconsolestream stream)
{
    int index = streamIndex(stream);
    if (!index)
        raiseConsole(XERR_ARGUMENT, XCONSOLE_ERROR_STREAM, "stream", "invalid console stream");
    return index;
}

xbytesview bytesOf(const void *data, size_t size) { return {static_cast<const uint8_t *>(data), size}; }

bool writeParts(int stream, const xbytesview *parts, size_t count)
{
    if (tuzsyserr err = tuzPlatformStdWriteAll(stream, parts, count); err.Code) {
        raiseSystem(XCONSOLE_ERROR_WRITE, "write",
                    tuzPlatformStdIsTerminal(stream) ? "failed to write console"
                                                     : "failed to write redirected console stream",
                    err);
        return false;
    }
    return true;
}

// Holds a stream's lock for one public call.
struct StreamLock {
    tuzconsolestreamlock record{};
    bool locked;
    explicit StreamLock(xconsolestream stream) : locked(tuzConsoleStreamLock(stream, &record)) {}
    ~StreamLock()
    {
        if (locked)
            tuzConsoleStreamUnlock(&record);
    }
};

bool writeLocked(xconsolestream stream, xstrview text, bool newline)
{
    if (!checkText(text))
        return false;
    StreamLock lock(stream);
    if (!lock.locked)
        return false;
    xbytesview parts[2] = {bytesOf(text.Data, text.Size), bytesOf("\n", newline ? 1 : 0)};
    return writeParts(lock.record.Stream, parts, 2);
}

bool colorValid(int32_t color)
{
    return color >= -1 && (color <= 255 || (color >= kTrueColor && color <= (kTrueColor | 0xFFFFFF)));
}

// ";30".."37", ";90".."97", ";38;5;n" or ";38;2;r;g;b" (48 and +10 for the background).
int colorField(char *out, size_t room, int32_t color, bool background)
{
    int base = background ? 10 : 0;
    if (color < 8)
        return snprintf(out, room, ";%d", 30 + base + color);
    if (color < 16)
        return snprintf(out, room, ";%d", color + 82 + base);
    if (color < 256)
        return snprintf(out, room, ";%d;5;%d", 38 + base, color);
    return snprintf(out, room, ";%d;2;%d;%d;%d", 38 + base, (color >> 16) & 0xFF, (color >> 8) & 0xFF,
                    color & 0xFF);
}

// 0 or 3 for a valid stream index.
int colorMode(int index)
{
    if (!tuzPlatformStdIsTerminal(index) || tuzPlatformEnvMatches("NO_COLOR", nullptr) ||
        tuzPlatformEnvMatches("TERM", "dumb"))
        return 0;
    return 3;
}

}  // namespace

namespace tuz::console {

void raiseTerminal(xerrkind kind, cstr message) { raiseConsole(kind, XCONSOLE_ERROR_TERMINAL, "terminal", message); }

void raiseTerminalSystem(cstr operation, uint32_t code, cstr data)
{
    tuzRaiseSystemData(kDomain, XCONSOLE_ERROR_TERMINAL, operation, code, "terminal operation failed", data);
}

bool checkText(xstrview text)
{
    if (!text.Data && text.Size) {
        tuzRaiseArgument();
        return false;
    }
    if (!tuzUtf8Valid(text, nullptr)) {
        raiseConsole(XERR_VALUE, XCONSOLE_ERROR_UTF8, "write", "console text is not valid UTF-8");
        return false;
    }
    return true;
}

size_t stylePrefix(char (&out)[128], int32_t foreground, int32_t background, uint32_t attributes)
{
    if (attributes > kAttributeMask) {
        raiseTerminal(XERR_RANGE, "invalid text attributes");
        return 0;
    }
    if (!colorValid(foreground) || !colorValid(background)) {
        raiseTerminal(XERR_RANGE, "invalid terminal color");
        return 0;
    }
    int n = snprintf(out, sizeof out, "\33[0%s%s%s%s%s", attributes & 1 ? ";1" : "", attributes & 2 ? ";2" : "",
                     attributes & 4 ? ";3" : "", attributes & 8 ? ";4" : "", attributes & 16 ? ";7" : "");
    const int32_t colors[2] = {foreground, background};
    for (int i = 0; i < 2 && n > 0 && size_t(n) < sizeof out; i++)
        if (colors[i] != -1)
            n += colorField(out + n, sizeof out - size_t(n), colors[i], i == 1);
    if (n > 0 && size_t(n) + 1 < sizeof out) {
        out[n] = 'm';
        out[n + 1] = 0;
        return size_t(n) + 1;
    }
    raiseTerminal(XERR_INTERNAL, "style buffer overflow");
    return 0;
}

bool writeTrusted(xconsolestream stream, xbytesview bytes)
{
    StreamLock lock(stream);
    return lock.locked && writeParts(lock.record.Stream, &bytes, 1);
}

}  // namespace tuz::console

extern "C" {

bool tuzConsoleStreamLock(xconsolestream stream, tuzconsolestreamlock *record)
{
    if (!record) {
        tuzRaiseArgument();
        return false;
    }
    *record = {};
    int index = checkStream(stream);
    if (!index)
        return false;
    tuzPlatformConsoleLock(index);
    if (tuzsyserr err = tuzPlatformStdFlush(index); err.Code) {
        tuzPlatformConsoleUnlock(index);
        raiseSystem(XCONSOLE_ERROR_FLUSH, "open", "failed to flush console before direct write", err);
        return false;
    }
    record->Stream = index;
    return true;
}

bool tuzConsoleStreamWrite(tuzconsolestreamlock *record, const void *bytes, size_t size)
{
    if (!record || !record->Stream) {
        tuzRaiseArgument();
        return false;
    }
    if (!checkText({static_cast<const char *>(bytes), size}))
        return false;
    xbytesview part = bytesOf(bytes, size);
    return writeParts(record->Stream, &part, 1);
}

bool tuzConsoleStreamFlush(tuzconsolestreamlock *record)
{
    if (!record || !record->Stream) {
        tuzRaiseArgument();
        return false;
    }
    if (tuzsyserr err = tuzPlatformStdFlush(record->Stream); err.Code) {
        raiseSystem(XCONSOLE_ERROR_FLUSH, "flush", "failed to flush console", err);
        return false;
    }
    return true;
}

void tuzConsoleStreamUnlock(tuzconsolestreamlock *record)
{
    if (!record || !record->Stream) {
        tuzRaiseArgument();
        return;
    }
    int index = record->Stream;
    record->Stream = 0;
    tuzPlatformConsoleUnlock(index);
}

bool tuzConsoleWrite(xconsolestream stream, xstrview text) { return writeLocked(stream, text, false); }

bool tuzConsoleWriteLine(xconsolestream stream, xstrview text) { return writeLocked(stream, text, true); }

bool tuzConsoleFlush(xconsolestream stream)
{
    int index = checkStream(stream);
    if (!index)
        return false;
    tuzPlatformConsoleLock(index);
    tuzsyserr err = tuzPlatformStdFlush(index);
    tuzPlatformConsoleUnlock(index);
    if (err.Code) {
        raiseSystem(XCONSOLE_ERROR_FLUSH, "flush", "failed to flush console", err);
        return false;
    }
    return true;
}

bool tuzConsoleIsTerminal(xconsolestream stream)
{
    int index = checkStream(stream);
    return index && tuzPlatformStdIsTerminal(index);
}

int tuzConsoleColorMode(xconsolestream stream)
{
    int index = streamIndex(stream);
    if (!index) {
        raiseConsole(XERR_ARGUMENT, XCONSOLE_ERROR_TERMINAL, "terminal", "invalid console stream");
        return -1;
    }
    return colorMode(index);
}

bool tuzConsoleSize(xconsolestream stream, uint32_t *columns, uint32_t *rows)
{
    if (columns)
        *columns = 0;
    if (rows)
        *rows = 0;
    int index = streamIndex(stream);
    if (!columns || !rows || !index) {
        raiseConsole(XERR_ARGUMENT, XCONSOLE_ERROR_TERMINAL, "terminal", "invalid terminal size argument");
        return false;
    }
    if (!tuzPlatformStdIsTerminal(index))
        return true;
    uint32_t c = 0, r = 0;
    if (tuzsyserr err = tuzPlatformStdTerminalSize(index, &c, &r); err.Code) {
        raiseSystem(XCONSOLE_ERROR_TERMINAL, "size", "terminal operation failed", err);
        return false;
    }
    *columns = c;
    *rows = r;
    return true;
}

bool tuzConsoleWriteStyled(xconsolestream stream, xstrview text, int32_t foreground, int32_t background,
                           uint32_t attributes)
{
    if (!text.Data && text.Size) {
        tuzRaiseArgument();
        return false;
    }
    char prefix[128];
    size_t prefixSize = tuz::console::stylePrefix(prefix, foreground, background, attributes);
    if (!prefixSize || !checkText(text))
        return false;
    int index = checkStream(stream);
    if (!index)
        return false;
    bool styled = colorMode(index) != 0;
    StreamLock lock(stream);
    if (!lock.locked)
        return false;
    const xbytesview parts[3] = {bytesOf(prefix, prefixSize), bytesOf(text.Data, text.Size),
                                 bytesOf(kReset, sizeof kReset - 1)};
    if (!styled)
        return writeParts(index, &parts[1], 1);
    if (writeParts(index, parts, 3))
        return true;
    // The terminal must not stay styled: the reset is tried again on its own,
    // and the first failure stays the error.
    TuzErrorAside first;
    writeParts(index, &parts[2], 1);
    return false;
}

}  // extern "C"
