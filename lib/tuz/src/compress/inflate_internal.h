/* The DEFLATE decoder of windows below 32 KiB. zlib lets a back-reference
 * reach into everything the current call has written, so it cannot refuse a
 * distance beyond a small window without being fed one byte at a time; this
 * decoder checks every distance against the window itself and keeps zlib's
 * speed with a table-driven loop. Raw streams or zlib's wrapper. */
#ifndef TUZ_INFLATE_INTERNAL_H
#define TUZ_INFLATE_INTERNAL_H

#include <tuz/compress.h>

namespace tuz::compress {

struct WindowInflater;

enum class WindowResult : uint8_t {
    More,    // every input byte taken, the stream goes on
    Done,    // the stream ended; the input is left at its first byte after it
    Corrupt, // invalid data, a distance beyond the window, or a bad check value
    Stopped  // the sink refused output (it raised its own error)
};

/* Receives every decoded run in order; false stops decoding. */
using WindowSink = bool (*)(ptr ctx, const uint8_t *p, size_t n);

/* Null with the memory error raised. */
WindowInflater *windowInflaterCreate();
void windowInflaterDestroy(WindowInflater *w);

/* Starts a stream with a 2^bits window (8..14), raw or with zlib's header
 * and Adler-32 trailer; keeps the buffers of an earlier stream when large
 * enough. False with the memory error raised. */
bool windowInflaterStart(WindowInflater *w, uint8_t bits, bool zlibWrapper);

/* Decodes what (p, n) holds, handing output to the sink; all output made is
 * delivered before it returns. */
WindowResult windowInflaterRun(WindowInflater *w, const uint8_t *&p, size_t &n, WindowSink sink, ptr ctx);

}  // namespace tuz::compress

#endif
