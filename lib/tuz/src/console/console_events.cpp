/* Terminal session input: bytes of standard input decoded into events
 * (UTF-8 text, control keys, CSI and SS3 keys with xterm modifiers, SGR
 * mouse reports, bracketed paste), with the bytes of an unfinished sequence
 * kept in the session until the rest arrives. A lone ESC becomes the Escape
 * key once the input has been quiet for a moment; SIGWINCH wakes the wait
 * and gives a RESIZE event only when the window size really changed. */
#include <tuz/buffer.h>
#include <tuz/charset.h>
#include <tuz/console.h>
#include <tuz/memory.h>
#include <tuz/time.h>

#include <cmath>
#include <cstring>

#include "console/console_internal.h"
#include "core/error_internal.h"
#include "platform/terminal.h"

using namespace tuz::console;

namespace {

// How long input must stay quiet before a lone ESC counts as the Escape key.
constexpr double kEscapeQuiet = 0.05;
// A control sequence longer than this without its final byte is dropped.
constexpr size_t kSequenceLimit = 64;
constexpr uint8_t kEsc = 0x1B;
constexpr char kPasteEnd[] = "\033[201~";

// NeedMore: a sequence or character is cut off; Body: a paste waits for its
// end marker, however long the input stays quiet.
enum class Step { Event, NeedMore, Body, Skip, Invalid };

// One decoded event before it is built: its Text is a range of the input.
struct Parsed {
    xconsoleevent event;
    size_t textOffset, textSize;
    size_t used;
};

// An event of used bytes with the defaults every event starts from.
Step begin(Parsed *out, xconsoleeventkind kind, uint32_t key, size_t used)
{
    *out = {};
    out->event.Kind = kind;
    out->event.Key = key;
    out->event.Repeat = 1;
    out->event.Down = true;
    out->used = used;
    return Step::Event;
}

Step keyEvent(Parsed *out, uint32_t key, uint32_t modifiers, size_t used)
{
    begin(out, XCONSOLE_EVENT_KEY, key, used);
    out->event.Modifiers = modifiers;
    return Step::Event;
}

// One character at offset of the input.
Step textEvent(Parsed *out, uint32_t codepoint, size_t offset, size_t size, size_t used)
{
    begin(out, XCONSOLE_EVENT_TEXT, codepoint, used);
    out->textOffset = offset;
    out->textSize = size;
    return Step::Event;
}

Step skip(Parsed *out, size_t used)
{
    out->used = used;
    return Step::Skip;
}

// xterm's modifier parameter (1 + shift 1, alt 2, ctrl 4, meta 8) as event bits.
uint32_t xtermModifiers(uint32_t param)
{
    if (param < 2)
        return 0;
    uint32_t bits = param - 1;
    return (bits & 1 ? XCONSOLE_MOD_SHIFT : 0) | (bits & 4 ? XCONSOLE_MOD_CTRL : 0) |
           (bits & 10 ? XCONSOLE_MOD_ALT : 0);
}

// A control byte: Backspace, Tab, Enter and Escape keep their keys, the rest
// are the letter (or character) typed with Ctrl.
Step controlKey(Parsed *out, uint8_t byte)
{
    switch (byte) {
    case 0x7F:
        return keyEvent(out, XCONSOLE_KEY_BACKSPACE, 0, 1);
    case 0x08:
        return keyEvent(out, XCONSOLE_KEY_BACKSPACE, XCONSOLE_MOD_CTRL, 1);
    case '\t':
        return keyEvent(out, XCONSOLE_KEY_TAB, 0, 1);
    case '\r':
    case '\n':
        return keyEvent(out, XCONSOLE_KEY_ENTER, 0, 1);
    case kEsc:
        return keyEvent(out, XCONSOLE_KEY_ESCAPE, 0, 1);
    case 0:
        return keyEvent(out, ' ', XCONSOLE_MOD_CTRL, 1);
    default:
        return keyEvent(out, uint32_t(byte) + 0x40, XCONSOLE_MOD_CTRL, 1);
    }
}

// Length of a UTF-8 sequence whose prefix is valid so far: Event when whole,
// NeedMore when cut, Invalid (with the bytes to drop) on the first bad byte.
Step utf8Char(const uint8_t *p, size_t n, Parsed *out)
{
    uint8_t lead = p[0];
    size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (!length)
        return out->used = 1, Step::Invalid;
    // The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
    uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    uint32_t value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; i++) {
        if (i >= n)
            return Step::NeedMore;
        uint8_t b = p[i];
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF))
            return out->used = i, Step::Invalid;
        value = value << 6 | (b & 0x3F);
    }
    return textEvent(out, value, 0, length, length);
}

// Up to four numeric parameters separated by ';' (empty ones are 0).
struct Params {
    uint32_t value[4];
    size_t count;
};

Params parseParams(const uint8_t *p, size_t n)
{
    Params params{};
    params.count = n ? 1 : 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] == ';') {
            if (params.count == 4)
                break;
            params.count++;
        } else if (p[i] >= '0' && p[i] <= '9') {
            uint32_t &v = params.value[params.count - 1];
            v = v > 100000000 ? v : v * 10 + (p[i] - '0');
        }
    }
    return params;
}

// "CSI n ~" keys by n.
uint32_t tildeKey(uint32_t n)
{
    switch (n) {
    case 1:
    case 7:
        return XCONSOLE_KEY_HOME;
    case 2:
        return XCONSOLE_KEY_INSERT;
    case 3:
        return XCONSOLE_KEY_DELETE;
    case 4:
    case 8:
        return XCONSOLE_KEY_END;
    case 5:
        return XCONSOLE_KEY_PAGE_UP;
    case 6:
        return XCONSOLE_KEY_PAGE_DOWN;
    }
    // F1-F5 11-15, F6-F10 17-21, F11-F14 23-26, F15-F16 28-29, F17-F20 31-34,
    // the gaps being the keys the VT220 never had.
    static constexpr uint8_t kFunction[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21,
                                            23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
    for (uint32_t i = 0; i < sizeof kFunction; i++)
        if (kFunction[i] == n)
            return XCONSOLE_KEY_F1 + i;
    return 0;
}

// The final byte of "CSI 1;m X" and "SS3 X" keys.
uint32_t letterKey(uint8_t final)
{
    switch (final) {
    case 'A':
        return XCONSOLE_KEY_UP;
    case 'B':
        return XCONSOLE_KEY_DOWN;
    case 'C':
        return XCONSOLE_KEY_RIGHT;
    case 'D':
        return XCONSOLE_KEY_LEFT;
    case 'H':
        return XCONSOLE_KEY_HOME;
    case 'F':
        return XCONSOLE_KEY_END;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        return XCONSOLE_KEY_F1 + (final - 'P');
    case 'M':
        return XCONSOLE_KEY_ENTER;
    }
    return 0;
}

// "CSI < b ; x ; y M" (press, motion, wheel) or "... m" (release).
Step mouseReport(const Params &params, bool release, size_t used, Parsed *out)
{
    if (params.count != 3 || !params.value[1] || !params.value[2])
        return skip(out, used);
    uint32_t b = params.value[0];
    static constexpr uint32_t kButtons[4] = {XCONSOLE_MOUSE_LEFT, XCONSOLE_MOUSE_MIDDLE, XCONSOLE_MOUSE_RIGHT, 0};
    bool wheel = b & 64;
    begin(out, XCONSOLE_EVENT_MOUSE, wheel ? 0 : kButtons[b & 3], used);
    xconsoleevent &e = out->event;
    e.X = int32_t(params.value[1] - 1);
    e.Y = int32_t(params.value[2] - 1);
    e.Modifiers = (b & 4 ? XCONSOLE_MOD_SHIFT : 0) | (b & 8 ? XCONSOLE_MOD_ALT : 0) | (b & 16 ? XCONSOLE_MOD_CTRL : 0);
    // Vertical wheel steps only; horizontal ones arrive with Wheel 0.
    e.Wheel = !wheel ? 0 : (b & 3) == 0 ? 1 : (b & 3) == 1 ? -1 : 0;
    e.Down = !wheel && !release && e.Key != 0;
    return Step::Event;
}

// A bracketed paste after its "CSI 200 ~"; the event waits for the end marker.
Step paste(const uint8_t *p, size_t n, size_t start, Parsed *out)
{
    const size_t markerSize = sizeof kPasteEnd - 1;
    for (size_t i = start; i + markerSize <= n; i++) {
        const void *hit = memchr(p + i, kEsc, n - i);
        if (!hit)
            break;
        i = size_t(static_cast<const uint8_t *>(hit) - p);
        if (i + markerSize > n)
            break;
        if (memcmp(p + i, kPasteEnd, markerSize) == 0) {
            size_t used = i + markerSize;
            if (!tuzUtf8Valid({reinterpret_cast<const char *>(p + start), i - start}, nullptr))
                return out->used = used, Step::Invalid;
            begin(out, XCONSOLE_EVENT_PASTE, 0, used);
            out->textOffset = start;
            out->textSize = i - start;
            return Step::Event;
        }
    }
    return Step::Body;
}

// A control sequence after "ESC [".
Step csi(const uint8_t *p, size_t n, Parsed *out)
{
    size_t i = 2;
    if (i < n && p[i] == '[') {  // the Linux console's F1-F5: "ESC [ [ A".."E"
        if (i + 1 >= n)
            return Step::NeedMore;
        uint8_t c = p[i + 1];
        return c >= 'A' && c <= 'E' ? keyEvent(out, XCONSOLE_KEY_F1 + (c - 'A'), 0, i + 2) : skip(out, i + 2);
    }
    size_t paramStart = i;
    while (i < n && p[i] >= 0x30 && p[i] <= 0x3F)
        i++;
    size_t paramEnd = i;
    while (i < n && p[i] >= 0x20 && p[i] <= 0x2F)
        i++;
    if (i >= n)
        return i > kSequenceLimit ? skip(out, i) : Step::NeedMore;
    uint8_t final = p[i];
    size_t used = i + 1;
    if (final < 0x40 || final > 0x7E)  // broken off: the stray byte starts anew
        return skip(out, i);
    if (paramEnd != i)
        return skip(out, used);
    uint8_t marker = paramEnd > paramStart && p[paramStart] >= '<' ? p[paramStart] : 0;
    Params params = parseParams(p + paramStart + (marker ? 1 : 0), paramEnd - paramStart - (marker ? 1 : 0));
    if (marker == '<' && (final == 'M' || final == 'm'))
        return mouseReport(params, final == 'm', used, out);
    if (marker)
        return skip(out, used);
    uint32_t modifiers = params.count >= 2 ? xtermModifiers(params.value[1]) : 0;
    if (final == '~') {
        if (params.value[0] == 200)
            return paste(p, n, used, out);
        uint32_t key = tildeKey(params.value[0]);
        return key ? keyEvent(out, key, modifiers, used) : skip(out, used);
    }
    if (final == 'Z')
        return keyEvent(out, XCONSOLE_KEY_TAB, XCONSOLE_MOD_SHIFT | modifiers, used);
    uint32_t key = final == 'M' ? 0 : letterKey(final);
    return key ? keyEvent(out, key, modifiers, used) : skip(out, used);
}

Step decode(const uint8_t *p, size_t n, bool quiet, Parsed *out);

// ESC and what follows: a CSI or SS3 sequence, or an Alt-modified key. When
// the input went quiet before a sequence completed, the ESC was a key of its
// own (alone) or Alt on the next byte.
Step escape(const uint8_t *p, size_t n, bool quiet, Parsed *out)
{
    if (n == 1)
        return quiet ? keyEvent(out, XCONSOLE_KEY_ESCAPE, 0, 1) : Step::NeedMore;
    Step step = Step::NeedMore;
    if (p[1] == '[')
        step = csi(p, n, out);
    else if (p[1] == 'O') {
        if (n > 2) {
            uint32_t key = letterKey(p[2]);
            return key ? keyEvent(out, key, 0, 3) : skip(out, 3);
        }
    } else {
        step = decode(p + 1, n - 1, quiet, out);
        if (step == Step::Event || step == Step::Invalid) {
            out->used++;
            out->textOffset++;
            if (step == Step::Event)
                out->event.Modifiers |= XCONSOLE_MOD_ALT;
        } else if (step == Step::Skip)
            out->used++;
        return step;
    }
    if (step != Step::NeedMore || !quiet)
        return step;
    // Alt with '[' or 'O'.
    textEvent(out, p[1], 1, 1, 2);
    out->event.Modifiers = XCONSOLE_MOD_ALT;
    return Step::Event;
}

Step decode(const uint8_t *p, size_t n, bool quiet, Parsed *out)
{
    if (!n)
        return Step::NeedMore;
    uint8_t b = p[0];
    if (b == kEsc)
        return escape(p, n, quiet, out);
    if (b < 0x20 || b == 0x7F)
        return controlKey(out, b);
    if (b < 0x80)
        return textEvent(out, b, 0, 1, 1);
    return utf8Char(p, n, out);
}

xconsoleevent *newEvent(xconsoleeventkind kind)
{
    auto *event = static_cast<xconsoleevent *>(tuzCalloc(1, sizeof(xconsoleevent)));
    if (event) {
        event->Kind = kind;
        event->Repeat = 1;
        event->Down = true;
    }
    return event;
}

xconsoleevent *buildEvent(const Parsed &parsed, const uint8_t *input)
{
    auto *event = static_cast<xconsoleevent *>(tuzMalloc(sizeof(xconsoleevent)));
    if (!event)
        return nullptr;
    *event = parsed.event;
    if (event->Kind == XCONSOLE_EVENT_TEXT || event->Kind == XCONSOLE_EVENT_PASTE) {
        event->Text = tuzBufferFrom({input + parsed.textOffset, parsed.textSize});
        if (!event->Text) {
            tuzFree(event);
            return nullptr;
        }
    }
    return event;
}

// Milliseconds until an absolute tuzTimer time, rounded up; -1 for none.
int waitMs(double until, double now)
{
    if (std::isinf(until))
        return -1;
    if (until <= now)
        return 0;
    double ms = std::ceil((until - now) * 1000.0);
    return ms > 2147483647.0 ? 2147483647 : int(ms);
}

// The RESIZE event of a changed window, NULL (no error) for the same size.
xconsoleevent *resizeEvent(xconsolesession *session, bool *failed)
{
    uint32_t columns, rows;
    if (!tuzConsoleSize(XCONSOLE_STDOUT, &columns, &rows)) {
        *failed = true;
        return nullptr;
    }
    if (columns == session->Columns && rows == session->Rows)
        return nullptr;
    session->Columns = columns;
    session->Rows = rows;
    xconsoleevent *event = newEvent(XCONSOLE_EVENT_RESIZE);
    if (event) {
        event->Columns = columns;
        event->Rows = rows;
    } else
        *failed = true;
    return event;
}

// Whether the end of an unfinished paste came with the bytes read since it
// was last seen, so a long paste is searched once, not once per read.
bool pasteEndArrived(const xconsolesession *session)
{
    const size_t markerSize = sizeof kPasteEnd - 1;
    size_t from = session->PasteScanned - session->InputUsed >= markerSize
                      ? session->PasteScanned - (markerSize - 1)
                      : session->InputUsed;
    return memmem(session->Input.Data + from, session->Input.Size - from, kPasteEnd, markerSize) != nullptr;
}

// Decodes what is pending: Event, NeedMore or Body (nothing to take now), or
// Invalid after raising.
Step takePending(xconsolesession *session, bool quiet, xconsoleevent **event)
{
    for (;;) {
        if (session->PasteScanned && !pasteEndArrived(session)) {
            session->PasteScanned = session->Input.Size;
            return Step::Body;
        }
        Parsed parsed{};
        const uint8_t *pending = session->Input.Data + session->InputUsed;
        Step step = decode(pending, session->Input.Size - session->InputUsed, quiet, &parsed);
        session->PasteScanned = step == Step::Body ? session->Input.Size : 0;
        if (step == Step::NeedMore || step == Step::Body)
            return step;
        if (step == Step::Event) {
            *event = buildEvent(parsed, pending);
            if (!*event)
                return Step::Invalid;
        }
        session->InputUsed += parsed.used;
        if (step == Step::Invalid)
            raiseTerminal(XERR_IO, "invalid UTF-8 input");
        if (step != Step::Skip)
            return step;
    }
}

void dropInput(xconsolesession *session)
{
    tuzBufferClear(&session->Input);
    session->InputUsed = 0;
    session->PasteScanned = 0;
}

}  // namespace

extern "C" {

xconsoleevent *tuzConsoleSessionRead(xconsolesession *session, int timeoutMs)
{
    SessionUse use(session);
    if (!use.usable())
        return nullptr;
    if (timeoutMs < -1) {
        raiseTerminal(XERR_RANGE, "invalid event timeout");
        return nullptr;
    }
    double start = tuzTimer();
    if (!std::isfinite(start))
        return nullptr;
    double deadline = timeoutMs < 0 ? INFINITY : start + timeoutMs / 1000.0;
    // drained: the last wait found no input, so a cut-off sequence is not
    // merely sitting unread in the terminal.
    bool waited = false, ended = false, drained = false;
    for (;;) {
        double now = tuzTimer();
        if (!std::isfinite(now))
            return nullptr;
        bool quiet = ended || (drained && now - session->LastInput >= kEscapeQuiet);
        xconsoleevent *event = nullptr;
        Step step = takePending(session, quiet, &event);
        if (step == Step::Event)
            return event;
        if (step == Step::Invalid)
            return nullptr;
        if (ended) {
            // Bytes cut off by the end of input can never complete.
            dropInput(session);
            return newEvent(XCONSOLE_EVENT_CLOSED);
        }
        if (waited && now >= deadline)
            return nullptr;
        double until = deadline;
        // A cut-off sequence after ESC is decided once the input goes quiet.
        if (step == Step::NeedMore && session->Input.Size > session->InputUsed &&
            session->Input.Data[session->InputUsed] == kEsc && session->LastInput + kEscapeQuiet < until)
            until = session->LastInput + kEscapeQuiet;
        uint32_t ready;
        if (tuzsyserr err = tuzPlatformTerminalWait(waitMs(until, now), &ready); err.Code) {
            raiseTerminalSystem("read-event", err.Code, err.Data);
            return nullptr;
        }
        if (sessionClosing(session))
            return nullptr;
        waited = true;
        drained = !(ready & TUZ_TERMINAL_INPUT);
        if (ready & TUZ_TERMINAL_INPUT) {
            // Consumed bytes leave once per read, not once per event.
            if (session->InputUsed) {
                tuzBufferRemove(&session->Input, 0, session->InputUsed);
                if (session->PasteScanned)
                    session->PasteScanned -= session->InputUsed;
                session->InputUsed = 0;
            }
            if (session->Input.Size >= kQueueLimit) {  // an unending paste
                dropInput(session);
                raiseTerminal(XERR_RANGE, "terminal input limit exceeded");
                return nullptr;
            }
            bytes room = tuzBufferAdd(&session->Input, 4096);
            if (!room)
                return nullptr;
            size_t got = 0;
            tuzsyserr err = tuzPlatformTerminalRead(room, 4096, &got);
            tuzBufferResize(&session->Input, session->Input.Size - 4096 + got);
            if (err.Code) {
                raiseTerminalSystem("read-event", err.Code, err.Data);
                return nullptr;
            }
            session->LastInput = tuzTimer();
            ended = got == 0;
        }
        if (ready & TUZ_TERMINAL_RESIZED) {
            bool failed = false;
            if (xconsoleevent *resized = resizeEvent(session, &failed); resized || failed)
                return resized;
        }
    }
}

}  // extern "C"
