/* Internals of the record, handshake framing and reassembly codecs: the
 * reader's state invariants, its buffer growth and message publication, and
 * the region overlap test every encoder uses to refuse inputs that overlap
 * its destination. */
#ifndef TUZ_TLS_RECORD_INTERNAL_H
#define TUZ_TLS_RECORD_INTERNAL_H

#include <tuz/tls_codec.h>

namespace tuz::tls {

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kRecordPayloadLimit = 18432;
inline constexpr size_t kHandshakeHeaderSize = 4;
inline constexpr size_t kHandshakeBodyLimit = 16777215;
inline constexpr size_t kHandshakeReaderLimit = 1048576;
inline constexpr size_t kHandshakeReaderRetain = 16384;

/* True when the `length` bytes at `output` and the view share a byte, or
 * when either range's end would wrap the address space; an empty view never
 * overlaps. */
bool regionsOverlap(const uint8_t *output, size_t length, xbytesview view);

bool handshakeReaderValid(const xtlshandshakereader *reader);
/* Makes the buffer hold at least `needed` bytes of a message whose encoded
 * size is `required`, by half steps from the current capacity (64 when
 * none), never past `required`. On failure the reader is unchanged. */
bool handshakeReaderGrow(xtlshandshakereader *reader, size_t needed, size_t required);
/* The completed message as a view of the reader's buffer or, for an empty
 * body that never reached the buffer, of its header bytes. */
void handshakeReaderPublish(const xtlshandshakereader *reader, xtlshandshake *message);

}  // namespace tuz::tls

#endif
