/* Console streams: UTF-8 text to standard output and standard error, whole
 * lines and styled text (palette and true colours, text attributes) without
 * interleaving between writers of the runtime, terminal tests, window size and
 * colour mode, characters and lines read from standard input without
 * read-ahead, and terminal sessions: raw input decoded into key, text, mouse,
 * paste and resize events, and screen output queued until a flush. */
#ifndef TUZ_CONSOLE_H
#define TUZ_CONSOLE_H

#include <tuz/buffer.h>
#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_CONSOLE
#define TUZ_FEATURE_CONSOLE 1
#endif
#ifndef TUZ_FEATURE_CONSOLE_INPUT
#define TUZ_FEATURE_CONSOLE_INPUT 1
#endif
#ifndef TUZ_FEATURE_CONSOLE_SCREEN
#define TUZ_FEATURE_CONSOLE_SCREEN 1
#endif
#ifndef TUZ_FEATURE_CONSOLE_TERMINAL
#define TUZ_FEATURE_CONSOLE_TERMINAL 1
#endif
#else
#if defined(TUZ_FEATURE_CONSOLE_INPUT) && (!defined(TUZ_FEATURE_CONSOLE) || !defined(TUZ_FEATURE_BUFFER) || !defined(TUZ_FEATURE_IO_STANDARD))
#error "Console input requires console, buffer and standard IO"
#endif
#if defined(TUZ_FEATURE_CONSOLE_SCREEN) && !defined(TUZ_FEATURE_CONSOLE)
#error "Console screen requires console"
#endif
#if defined(TUZ_FEATURE_CONSOLE_TERMINAL) && (!defined(TUZ_FEATURE_CONSOLE_SCREEN) || !defined(TUZ_FEATURE_BUFFER) || !defined(TUZ_FEATURE_IO_STANDARD) || !defined(TUZ_FEATURE_THREAD))
#error "Console terminal requires console screen, buffer, standard IO and thread"
#endif
#endif

#ifdef TUZ_FEATURE_CONSOLE

TUZ_BEGIN_DECLS

typedef enum xconsolestream {
    XCONSOLE_STDOUT = 1,
    XCONSOLE_STDERR = 2
} xconsolestream;

/* Errors of the domain "tuz.console". */
typedef enum xconsoleerror {
    XCONSOLE_ERROR_STREAM = 1,
    XCONSOLE_ERROR_UTF8 = 2,
    XCONSOLE_ERROR_WRITE = 3,
    XCONSOLE_ERROR_FLUSH = 4,
    XCONSOLE_ERROR_READ = 5,
    XCONSOLE_ERROR_LIMIT = 6,
    XCONSOLE_ERROR_STATE = 7,
    XCONSOLE_ERROR_TERMINAL = 8
} xconsoleerror;

/* The text must be UTF-8; nothing is written otherwise. */
bool tuzConsoleWrite(xconsolestream stream, xstrview text);
/* The text and "\n" under one lock. */
bool tuzConsoleWriteLine(xconsolestream stream, xstrview text);
bool tuzConsoleFlush(xconsolestream stream);
/* False without an error when the stream is not a terminal. */
bool tuzConsoleIsTerminal(xconsolestream stream);

TUZ_END_DECLS

#ifdef TUZ_FEATURE_CONSOLE_SCREEN

TUZ_BEGIN_DECLS

/* Colours: -1 the terminal's default, 0..255 a palette index, or a true
 * colour XCONSOLE_RGB(r, g, b). */
#define XCONSOLE_COLOR_DEFAULT (-1)
#define XCONSOLE_RGB(r, g, b) \
    ((int32_t)(0x1000000 | (((uint32_t)(r) & 0xFF) << 16) | (((uint32_t)(g) & 0xFF) << 8) | ((uint32_t)(b) & 0xFF)))

/* Text attributes. */
#define XCONSOLE_BOLD 1u
#define XCONSOLE_DIM 2u
#define XCONSOLE_ITALIC 4u
#define XCONSOLE_UNDERLINE 8u
#define XCONSOLE_REVERSE 16u

/* 0 no colour (not a terminal, NO_COLOR set, TERM=dumb), 3 escape sequences;
 * -1 for an invalid stream. */
int tuzConsoleColorMode(xconsolestream stream);
/* The visible window; 0 x 0 (success) when the stream is not a terminal. */
bool tuzConsoleSize(xconsolestream stream, uint32_t *columns, uint32_t *rows);
/* The style, the text and a reset on a colour terminal; the plain text
 * otherwise. */
bool tuzConsoleWriteStyled(xconsolestream stream, xstrview text, int32_t foreground, int32_t background,
                           uint32_t attributes);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_CONSOLE_SCREEN */

#ifdef TUZ_FEATURE_CONSOLE_INPUT

TUZ_BEGIN_DECLS

/* One character from standard input: 1 read, 0 end of input, -1 error.
 * Exactly the bytes of the character are consumed. */
int tuzConsoleReadChar(uint32_t *codepoint);
/* One line without its LF (a CR before LF dropped too), at most maxBytes
 * bytes; NULL without an error at the end of input. */
xbuffer *tuzConsoleReadLine(size_t maxBytes);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_CONSOLE_INPUT */

#ifdef TUZ_FEATURE_CONSOLE_TERMINAL

TUZ_BEGIN_DECLS

/* Session flags. */
#define XCONSOLE_SESSION_RAW 1u              /* keys arrive one by one, unechoed */
#define XCONSOLE_SESSION_MOUSE 2u            /* mouse reports */
#define XCONSOLE_SESSION_PASTE 4u            /* bracketed paste as PASTE events */
#define XCONSOLE_SESSION_ALTERNATE_SCREEN 8u /* the alternate screen while open */

/* A terminal session of one thread over standard input and output. */
typedef struct xconsolesession xconsolesession;

typedef enum xconsoleeventkind {
    XCONSOLE_EVENT_TEXT = 1,
    XCONSOLE_EVENT_KEY = 2,
    XCONSOLE_EVENT_RESIZE = 3,
    XCONSOLE_EVENT_PASTE = 4,
    XCONSOLE_EVENT_MOUSE = 5,
    XCONSOLE_EVENT_CLOSED = 6
} xconsoleeventkind;

/* Keys without a character, above the Unicode range; Fn is
 * XCONSOLE_KEY_F1 + n - 1 up to F24. Other KEY events carry the upper-case
 * letter or character of a control key (Ctrl+A: 'A'). */
typedef enum xconsolekey {
    XCONSOLE_KEY_ESCAPE = 0x110000,
    XCONSOLE_KEY_ENTER,
    XCONSOLE_KEY_TAB,
    XCONSOLE_KEY_BACKSPACE,
    XCONSOLE_KEY_UP,
    XCONSOLE_KEY_DOWN,
    XCONSOLE_KEY_LEFT,
    XCONSOLE_KEY_RIGHT,
    XCONSOLE_KEY_HOME,
    XCONSOLE_KEY_END,
    XCONSOLE_KEY_INSERT,
    XCONSOLE_KEY_DELETE,
    XCONSOLE_KEY_PAGE_UP,
    XCONSOLE_KEY_PAGE_DOWN,
    XCONSOLE_KEY_F1
} xconsolekey;

/* Modifiers of key, text and mouse events. */
#define XCONSOLE_MOD_SHIFT 1u
#define XCONSOLE_MOD_CTRL 2u
#define XCONSOLE_MOD_ALT 4u

/* Mouse buttons in the Key of a MOUSE event. */
#define XCONSOLE_MOUSE_LEFT 1u
#define XCONSOLE_MOUSE_RIGHT 2u
#define XCONSOLE_MOUSE_MIDDLE 4u

/* One input event, owned by the caller (tuzConsoleEventDestroy). TEXT: Key
 * is the code point and Text its UTF-8; PASTE: Text is the pasted UTF-8;
 * MOUSE: zero-based X and Y, Key the button, Down false for a release or a
 * wheel step (Wheel +1 up, -1 down); RESIZE: Columns and Rows. */
typedef struct xconsoleevent {
    xconsoleeventkind Kind;
    uint32_t Key;
    uint32_t Modifiers;
    uint32_t Repeat;
    int32_t X;
    int32_t Y;
    int32_t Wheel;
    uint32_t Columns;
    uint32_t Rows;
    bool Down;
    xbuffer *Text;
} xconsoleevent;

/* Needs terminals on standard input and output; owns standard input until
 * closed. Flags are XCONSOLE_SESSION_... bits. */
xconsolesession *tuzConsoleSessionOpen(uint32_t flags);
/* Flushes the queue and puts every terminal mode back; true for NULL or a
 * closed session. */
bool tuzConsoleSessionClose(xconsolesession *session);
/* Closes (from any thread) and frees; NULL is allowed. A call of the owner
 * in progress ends first: a blocked Read returns NULL with "terminal session
 * is closed". No call may start once Destroy has begun. */
void tuzConsoleSessionDestroy(xconsolesession *session);
bool tuzConsoleSessionClosed(const xconsolesession *session);
bool tuzConsoleSessionPasteSupported(const xconsolesession *session);
/* Queues UTF-8 text; at most 16 MiB wait for a flush. */
bool tuzConsoleSessionWrite(xconsolesession *session, xstrview text);
bool tuzConsoleSessionFlush(xconsolesession *session);
/* Queues a move to the zero-based column x and row y. */
bool tuzConsoleSessionMove(xconsolesession *session, uint32_t x, uint32_t y);
/* 0 the screen (and home), 1 the line, 2 to the end of the screen. */
bool tuzConsoleSessionClear(xconsolesession *session, int mode);
bool tuzConsoleSessionCursor(xconsolesession *session, bool visible);
/* Queues the style prefix of tuzConsoleWriteStyled. */
bool tuzConsoleSessionStyle(xconsolesession *session, int32_t foreground, int32_t background, uint32_t attributes);
/* The next event; NULL without an error when timeoutMs (-1: none) passes. */
xconsoleevent *tuzConsoleSessionRead(xconsolesession *session, int timeoutMs);
void tuzConsoleEventDestroy(xconsoleevent *event);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_CONSOLE_TERMINAL */

#endif /* TUZ_FEATURE_CONSOLE */

#endif
