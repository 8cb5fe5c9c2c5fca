/* Internal pieces of the path toolkit that the file, directory and system-path
 * code share: the root scan, the in-place normaliser, the reserved device
 * name test and the "tuz.path" error raisers. */
#ifndef TUZ_PATH_INTERNAL_H
#define TUZ_PATH_INTERNAL_H

#include <tuz/path.h>

TUZ_BEGIN_DECLS

/* Root of a path: size in bytes, kind and the rooted and absolute flags.
 * The style must already be resolved (POSIX or WINDOWS). */
typedef struct tuzpathrootinfo {
    size_t Size;
    xpathroot Kind;
    bool Rooted;
    bool Absolute;
} tuzpathrootinfo;

void tuzPathRootScan(xstrview path, xpathstyle style, tuzpathrootinfo *out);

/* Cleans text[0, size) in place (the buffer holds at least max(size + 1, 2)
 * bytes), writes the terminating zero and returns the new length. */
size_t tuzPathNormalize(char *text, size_t size, xpathstyle style);

/* The reserved Windows device names (con, prn, aux, nul, conin$, conout$,
 * com1-9, lpt1-9 and the superscript-digit forms), ASCII case ignored. */
bool tuzPathIsDeviceName(const char *name, size_t size);

void tuzPathRaise(int kind, int32_t code, cstr operation, cstr message);

TUZ_END_DECLS

#endif
