/* Plain descriptor calls for code that stands in for the C library's own
 * (the embedded compiler's file hook): open, read, seek and close with the
 * system's errno left as the call set it, and a reserved descriptor that
 * holds a real number without naming any file. */
#ifndef TUZ_PLATFORM_RAWFD_H
#define TUZ_PLATFORM_RAWFD_H

#include <cstddef>
#include <cstdint>

int tuzPlatformRawOpen(const char *path, int flags, unsigned mode);
/* Whether open flags ask for reading only (no write, create or truncate). */
bool tuzPlatformRawOpenReadOnly(int flags);
/* Whether the flags of open carry a mode argument. */
bool tuzPlatformRawOpenHasMode(int flags);
int64_t tuzPlatformRawRead(int fd, void *buffer, size_t size);
int64_t tuzPlatformRawSeek(int fd, int64_t offset, int origin);
int tuzPlatformRawClose(int fd);
/* All of size bytes, through interruptions and short transfers; false at
 * an error or an early end. */
bool tuzPlatformRawReadFull(int fd, void *buffer, size_t size);
bool tuzPlatformRawWriteFull(int fd, const void *data, size_t size);
/* A close-on-exec descriptor that names no file, or -1 with errno. */
int tuzPlatformReserveDescriptor();

#endif
