/* Shared objects carried inside the executable: written to an anonymous
 * memory file and loaded from there, so a copied executable needs no library
 * file beyond the C library's own. */
#ifndef TUZ_PLATFORM_DYNLOAD_H
#define TUZ_PLATFORM_DYNLOAD_H

#include <cstddef>
#include <cstdint>

/* The loader's handle, or null. name is the memory file's name only; the
 * object's own soname is what later objects find it by. Never unloaded. */
void *tuzPlatformLibraryLoadEmbedded(const char *name, const uint8_t *data, size_t size);
void *tuzPlatformLibrarySymbol(void *handle, const char *name);

#endif
