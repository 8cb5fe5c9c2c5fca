/* The rule that finds a ZOZAVER or NVOPACK archive appended to a larger
 * file; the byte layouts are tuz_pack_layout.h, shared with the host's
 * archive writer. */
#ifndef TUZ_PACK_FORMAT_H
#define TUZ_PACK_FORMAT_H

#include <tuz/core.h>
#include <tuz/file.h>

#include <tuz_pack_layout.h>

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
