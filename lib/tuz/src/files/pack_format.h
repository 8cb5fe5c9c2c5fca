/* Byte layouts of the ZOZAVER v1 and NVOPACK v1 archives (all integers
 * little-endian, offsets relative to the archive's first byte) and the rule
 * that finds an archive appended to a larger file. The archive provider reads
 * with these definitions; the host's archive writer builds with them. */
#ifndef TUZ_PACK_FORMAT_H
#define TUZ_PACK_FORMAT_H

#include <tuz/core.h>
#include <tuz/file.h>

namespace tuzpack {

/* ---- ZOZAVER v1 ---- */

inline constexpr char kZozHeaderMagic[8] = {'Z', 'O', 'Z', 'A', 'V', 'E', 'R', 0};
inline constexpr char kZozTrailerMagic[8] = {'T', 'U', 'Z', 'P', 'E', 'N', 'D', 0};
constexpr uint16_t kZozVersion = 1;
constexpr size_t kZozHeaderSize = 80;
constexpr size_t kZozRecordSize = 40;
constexpr size_t kZozTrailerSize = 32;
constexpr size_t kZozSmallest = kZozHeaderSize + kZozTrailerSize;

// Header fields.
constexpr size_t kZozHMagic = 0, kZozHVersion = 8, kZozHFlags = 10, kZozHHeaderSize = 12, kZozHReserved1 = 16,
                 kZozHEntryCount = 20, kZozHDataOffset = 24, kZozHDataSize = 32, kZozHIndexOffset = 40,
                 kZozHIndexSize = 48, kZozHTotalSize = 56, kZozHDecodedSize = 64, kZozHIndexCrc = 72,
                 kZozHReserved2 = 76;
// Index record fields; the path follows the fixed part.
constexpr size_t kZozRPathSize = 0, kZozRCodec = 2, kZozRReserved1 = 3, kZozRReserved2 = 4, kZozRDataOffset = 8,
                 kZozRStoredSize = 16, kZozRUncompressedSize = 24, kZozRCrc = 32, kZozRReserved3 = 36;
// Trailer fields; the metadata CRC runs over trailer[0, 24) then the header.
constexpr size_t kZozTMagic = 0, kZozTTotalSize = 8, kZozTReserved1 = 16, kZozTMetaCrc = 24, kZozTReserved2 = 28;
constexpr size_t kZozTCrcSpan = 24;

/* ---- NVOPACK v1 ---- */

inline constexpr char kNvoHeaderMagic[8] = {'N', 'V', 'O', 'F', 'H', 'D', 'R', 0};
inline constexpr char kNvoTrailerMagic[8] = {'N', 'V', 'O', 'P', 'A', 'C', 'K', 0};
constexpr uint16_t kNvoVersion = 1;
constexpr size_t kNvoHeaderSize = 64;
constexpr size_t kNvoRecordFixed = 28;  // path size (2) + codec..CRC (26)
constexpr size_t kNvoTrailerSize = 24;
constexpr size_t kNvoSmallest = kNvoHeaderSize + kNvoTrailerSize;

constexpr size_t kNvoHMagic = 0, kNvoHVersion = 8, kNvoHHeaderSize = 10, kNvoHEntryCount = 12, kNvoHDataOffset = 16,
                 kNvoHIndexOffset = 24, kNvoHTotalSize = 32, kNvoHIndexCrc = 40, kNvoHReserved1 = 44,
                 kNvoHReserved2 = 48, kNvoHReserved3 = 56;
// Record fields after the 2-byte path size and the path (offsets from the
// byte after the path).
constexpr size_t kNvoRCodec = 0, kNvoRFlags = 1, kNvoRDataOffset = 2, kNvoRStoredSize = 10,
                 kNvoRUncompressedSize = 14, kNvoRCrc = 22;
constexpr size_t kNvoTMagic = 0, kNvoTStartOffset = 8, kNvoTMetaCrc = 16, kNvoTReserved = 20;
constexpr size_t kNvoTCrcSpan = 16;

/* ---- codecs ---- */

constexpr uint8_t kCodecStore = 0;
constexpr uint8_t kCodecLzma1 = 1;
constexpr size_t kLzma1PropsSize = 5;
constexpr uint8_t kLzma1WriterProps = 93;  // lc 3, lp 0, pb 2
constexpr uint32_t kLzma1MinDictionary = 4096;

}  // namespace tuzpack

/* Where an appended archive sits inside a file of fileSize bytes. */
typedef enum tuzpacklocate {
    TUZ_PACK_LOCATE_ERROR = -1,
    TUZ_PACK_LOCATE_NONE = 0,
    TUZ_PACK_LOCATE_FOUND = 1
} tuzpacklocate;

TUZ_BEGIN_DECLS

/* Reads the trailer at the end of the file: FOUND with the archive's offset,
 * length and format (1 ZOZAVER, 2 NVOPACK), NONE when no trailer or header
 * magic fits the rule, ERROR (current error set) when a read fails. */
tuzpacklocate tuzVfsPackLocate(xfile *file, uint64_t fileSize, uint64_t *offset, uint64_t *length, int32_t *format);

TUZ_END_DECLS

#endif
