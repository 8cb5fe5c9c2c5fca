/* The file forms every notation shares: a whole file read under the
 * reader's input limit, and a complete text published atomically, each with
 * the file error wrapped as the notation's own (its kind kept). */
#include <tuz/file.h>
#include <tuz/memory.h>

#include "core/error_internal.h"
#include "json/json_internal.h"

namespace tuz::json {

bytes loadFile(cstr path, size_t limit, const FileErrors &errors, size_t *size)
{
    bytes data = tuzFileReadAllLimit(path, limit, size);
    if (!data)
        tuzRaiseWrapCurrent(XERR_IO, errors.Domain, errors.Code, "read_file", errors.Read);
    return data;
}

bool saveFile(cstr path, str text, size_t size, const FileErrors &errors)
{
    if (!text)
        return false;
    const bool ok = tuzFileWriteAtomic(path, {reinterpret_cast<const uint8_t *>(text), size});
    tuzFreeAt(text, TUZ_HERE);
    if (!ok)
        tuzRaiseWrapCurrent(XERR_IO, errors.Domain, errors.Code, "write_file", errors.Write);
    return ok;
}

}  // namespace tuz::json
