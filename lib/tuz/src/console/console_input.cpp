/* Console input: characters and lines from standard input, read one byte at
 * a time so that nothing beyond the character (or the line's LF) is taken
 * from the stream, and decoded as strict UTF-8. Each call holds the
 * process-wide standard-input ownership, so a second reader fails at once
 * instead of stealing bytes. */
#include <tuz/buffer.h>
#include <tuz/charset.h>
#include <tuz/console.h>
#include <tuz/io.h>

#include "core/error_internal.h"
#include "platform/console.h"

namespace {

constexpr cstr kDomain = "tuz.console";
constexpr int kStdin = 0;

void raiseInput(xerrkind kind, int32_t code, cstr message)
{
    tuzRaiseErrorData(kind, kDomain, code, 0, "read", message, nullptr);
}

void raiseUtf8(cstr message) { raiseInput(XERR_IO, XCONSOLE_ERROR_UTF8, message); }

// 1 a byte, 0 the end of input, -1 an error.
int readByte(uint8_t *byte)
{
    size_t n;
    tuzsyserr err = tuzPlatformStdRead(kStdin, byte, 1, &n);
    if (!err.Code)
        return n ? 1 : 0;
    if (err.Code == TUZ_SYSERR_BROKEN_PIPE || err.Code == TUZ_SYSERR_HANDLE_EOF)
        return 0;
    tuzRaiseSystemData(kDomain, XCONSOLE_ERROR_READ, "read", err.Code, "stdin read failed", err.Data);
    return -1;
}

// One character with the ownership already held.
int readChar(uint32_t *codepoint)
{
    uint8_t lead;
    int got = readByte(&lead);
    if (got <= 0)
        return got;
    if (lead < 0x80) {
        *codepoint = lead;
        return 1;
    }
    int length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (!length) {
        raiseUtf8("invalid UTF-8 input");
        return -1;
    }
    uint32_t value = lead & (0x7F >> length);
    for (int i = 1; i < length; i++) {
        uint8_t next;
        got = readByte(&next);
        if (got < 0)
            return -1;
        if (got == 0 || (next & 0xC0) != 0x80) {
            raiseUtf8("truncated or invalid UTF-8 input");
            return -1;
        }
        value = value << 6 | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || !tuzUnicodeScalar(value)) {
        raiseUtf8("invalid Unicode scalar input");
        return -1;
    }
    *codepoint = value;
    return 1;
}

// The standard-input ownership for the length of one call.
struct StdinOwnership {
    char token;
    bool held;
    StdinOwnership() : held(tuzConsoleStdinAcquire(&token)) {}
    ~StdinOwnership()
    {
        if (held)
            tuzConsoleStdinRelease(&token);
    }
};

bool appendWithin(xbuffer *line, size_t maxBytes, const char *bytes, size_t size)
{
    if (size > maxBytes - line->Size) {
        raiseInput(XERR_RANGE, XCONSOLE_ERROR_LIMIT, "console line limit exceeded");
        return false;
    }
    return tuzBufferAppend(line, {reinterpret_cast<const uint8_t *>(bytes), size});
}

// The line after its first character; false after raising.
bool readRest(xbuffer *line, size_t maxBytes, uint32_t c)
{
    bool heldCr = false;
    for (;;) {
        if (c == '\n')
            return true;
        if (heldCr && !appendWithin(line, maxBytes, "\r", 1))
            return false;
        heldCr = c == '\r';
        if (!heldCr) {
            char utf8[4];
            if (!appendWithin(line, maxBytes, utf8, tuzUtf8Encode(c, utf8)))
                return false;
        }
        int got = readChar(&c);
        if (got < 0)
            return false;
        if (got == 0)
            return !heldCr || appendWithin(line, maxBytes, "\r", 1);
    }
}

}  // namespace

extern "C" {

int tuzConsoleReadChar(uint32_t *codepoint)
{
    if (!codepoint) {
        raiseInput(XERR_ARGUMENT, XCONSOLE_ERROR_READ, "null codepoint output");
        return -1;
    }
    StdinOwnership owner;
    return owner.held ? readChar(codepoint) : -1;
}

xbuffer *tuzConsoleReadLine(size_t maxBytes)
{
    StdinOwnership owner;
    if (!owner.held)
        return nullptr;
    uint32_t c;
    int got = readChar(&c);
    if (got <= 0)
        return nullptr;
    xbuffer *line = tuzBufferCreate();
    if (line && !readRest(line, maxBytes, c)) {
        tuzBufferDestroy(line);
        return nullptr;
    }
    return line;
}

}  // extern "C"
