/* CRC-32/ISO-HDLC (the ZIP and gzip checksum: reflected polynomial
 * 0xEDB88320, check value 0xCBF43926 for "123456789"). tuzCrc32Update
 * extends a finished CRC, so tuzCrc32Update(tuzCrc32(a), b) equals the CRC
 * of a followed by b. */
#ifndef TUZ_CRC32_H
#define TUZ_CRC32_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_CRC32
#define TUZ_FEATURE_CRC32 1
#endif
#endif

#ifdef TUZ_FEATURE_CRC32

TUZ_BEGIN_DECLS

uint32_t tuzCrc32(const void *data, size_t size);
uint32_t tuzCrc32Update(uint32_t crc, const void *data, size_t size);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_CRC32 */

#endif
