/* Raw LZMA1 decoding of archive entries through liblzma: five property bytes
 * (lc + lp * 9 + pb * 45, then the dictionary size) followed by the stream,
 * decoded to an exact output length, with or without an end marker; and the
 * matching encoder. Shared by the archive provider and the host's archive
 * tools. */
#ifndef TUZ_LZMA1_H
#define TUZ_LZMA1_H

#include <cstddef>
#include <cstdint>

enum class Lzma1Result {
    Ok,
    Memory,   // the decoder could not allocate
    Corrupt,  // bad properties or stream, wrong decoded or consumed length
};

/* Decodes input (properties + stream) into exactly outputSize bytes. The
 * stream must fill the output and consume every input byte, ending with an
 * end marker or exactly at outputSize without one. Memory leaves the heap's
 * error current; Corrupt sets none. */
Lzma1Result tuzLzma1Decode(const uint8_t *input, size_t inputSize, uint8_t *output, size_t outputSize);

/* Encodes input as properties byte 93 (lc 3, lp 0, pb 2), a dictionary of
 * max(inputSize, 4096) bytes, preset 9, followed by the raw stream without
 * an end marker (the archive records the size). The result is a runtime-heap
 * buffer; NULL with MEMORY current when allocation fails, or with the
 * UNSUPPORTED preset when inputSize is 0 (empty entries are stored). */
uint8_t *tuzLzma1Encode(const uint8_t *input, size_t inputSize, size_t *outputSize);

#endif
