/* The raw reflected CRC-32 update, without pre- or post-inversion: archive,
 * gzip and journal code keep a running state (start 0xFFFFFFFF, complement
 * at the end) and call this directly. Never feed its state to tuzCrc32Update. */
#ifndef TUZ_CRC32_INTERNAL_H
#define TUZ_CRC32_INTERNAL_H

#include <tuz/core.h>

TUZ_BEGIN_DECLS

uint32_t tuzCrc32Core(uint32_t state, const void *data, size_t size);

TUZ_END_DECLS

#endif
