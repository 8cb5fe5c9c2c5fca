/* Console streams: UTF-8 text to standard output and standard error, whole
 * lines and styled text (palette and true colours, text attributes) without
 * interleaving between writers of the runtime, terminal tests, window size and
 * colour mode, and characters and lines read from standard input without
 * read-ahead. */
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
#else
#if defined(TUZ_FEATURE_CONSOLE_INPUT) && (!defined(TUZ_FEATURE_CONSOLE) || !defined(TUZ_FEATURE_BUFFER) || !defined(TUZ_FEATURE_IO_STANDARD))
#error "Console input requires console, buffer and standard IO"
#endif
#if defined(TUZ_FEATURE_CONSOLE_SCREEN) && !defined(TUZ_FEATURE_CONSOLE)
#error "Console screen requires console"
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

#endif /* TUZ_FEATURE_CONSOLE */

#endif
