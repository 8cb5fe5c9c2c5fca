/* Strict UTF-8 checks and the UTF-16 path conversions of the file module.
 * Names pass to Linux as UTF-8 bytes unchanged; they are only checked here,
 * with the runtime's validator and its encoding error. The wide forms exist
 * for the interfaces that exchange UTF-16 paths. */
#include <tuz/charset.h>
#include <tuz/file.h>

#include <cstring>

#include "text/charset_internal.h"
#include "core/error_internal.h"
#include "files/file_utf8.h"

bool fileUtf8Valid(const char *text, size_t size, size_t *errorOffset)
{
    size_t bad = TUZ_NPOS;
    bool ok = tuzUtf8Valid({text, size}, &bad);
    if (errorOffset)
        *errorOffset = bad;
    return ok;
}

void fileRaiseUtf8(const char *operation, size_t offset) { tuzUnicodeRaiseEncoding(operation, offset); }

bool filePathUtf8(const char *path)
{
    size_t bad;
    if (fileUtf8Valid(path, strlen(path), &bad))
        return true;
    fileRaiseUtf8("utf8_to_utf16", bad);
    return false;
}

extern "C" uint16_t *tuzPathToWide(cstr path, size_t *length)
{
    if (length)
        *length = 0;
    if (!path) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzUtf8To16(path, length);
}

extern "C" str tuzPathFromWide(const uint16_t *wide, size_t count)
{
    if (!wide && count) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzUtf16ViewTo8(tuzUtf16View(wide, count), XUTF_STRICT, nullptr);
}
