/* Strict UTF-8 checking of names the file and path code hands to or receives
 * from the system. Kept behind these two calls so the runtime's Unicode
 * validator can take over in one place. */
#ifndef TUZ_FILE_UTF8_H
#define TUZ_FILE_UTF8_H

#include <cstddef>
#include <cstdint>

// True when text[0, size) is well-formed UTF-8; otherwise the offset of the
// first ill-formed sequence goes to errorOffset (when given).
bool fileUtf8Valid(const char *text, size_t size, size_t *errorOffset);

// Raises the runtime's encoding error ("invalid Unicode encoding", data
// "offset=N") with the given operation.
void fileRaiseUtf8(const char *operation, size_t offset);

// Checks a NUL-terminated path before it goes to the system; false with the
// encoding error raised when it is not UTF-8.
bool filePathUtf8(const char *path);

#endif
