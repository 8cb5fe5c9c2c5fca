/* Identifier lists and the supported-version check. */
#include "tls/error_internal.h"
#include "tls/ids_internal.h"

namespace tuz::tls {

// Checks, parses and queries lists of big-endian 16-bit identifiers, and finds repeats in them and
// in typed items. Both repeat finders pass over the data twice: the first pass prepares the set
// for each value that occurs, the second tests and records them, so the order matters.
// wireDuplicate returns the index of the second occurrence, or count if there is none. idsValidate
// sits under idsParse, and the C functions read lists with looser checks of their own.
size_t wireDuplicate(const uint8_t *data, size_t count)
{
    ValueSet set;
    for (size_t i = 0; i < count; ++i)
        set.prepare(core::loadBe16(data + 2 * i));
    for (size_t i = 0; i < count; ++i)
        if (set.testAndSet(core::loadBe16(data + 2 * i)))
            return i;
    return count;
}

// Items are a 2-byte type, a 2-byte length and a body. Returns the offset of the first repeated
// item or of the first one that is cut short, and vector.Size if neither occurs: 00 05 00 01 AA 00
// 05 00 00 gives 5.
size_t itemRepeat(xbytesview vector)
{
    const uint8_t *data = vector.Data;
    size_t size = vector.Size;
    /* Both passes frame the same items, so every word read was cleared. */
    auto walk = [data, size](auto visit) {
        size_t at = 0;
        // The first test keeps size - at - 4 from wrapping.
        while (size - at >= 4 && core::loadBe16(data + at + 2) <= size - at - 4) {
            if (!visit(core::loadBe16(data + at)))
                return at;
            at += 4 + core::loadBe16(data + at + 2);
        }
        return at;
    };
    ValueSet set;
    walk([&set](uint16_t type) {
        set.prepare(type);
        return true;
    });
    return walk([&set](uint16_t type) { return !set.testAndSet(type); });
}

bool idsValidate(xtlsids list, cstr operation, xerrkind kind)
{
    if (!operation || !tuzBytesViewValid(list.Data))
        return argumentError(operation ? operation : "validate-tls-ids", "TLS identifier list is invalid");
    size_t size = list.Data.Size;
    if (size < 2 || size % 2)
        return raise(kind, XTLS_ERROR_EXTENSION, operation,
                     "TLS identifier list must contain complete 16-bit values", 0);
    // Lists from a peer are checked for framing only; duplicates are refused just for other kinds.
    if (kind == XERR_PROTOCOL)
        return true;
    size_t count = size / 2;
    size_t dup = wireDuplicate(list.Data.Data, count);
    // Reported as a byte offset: a repeat at index 2 gives 4.
    if (dup != count)
        return raise(kind, XTLS_ERROR_EXTENSION, operation, "TLS identifier list contains a duplicate",
                     2 * (uint64_t)dup);
    return true;
}

bool idsParse(xbytesview data, xtlsids *out, cstr operation)
{
    if (!out || !tuzBytesViewValid(data))
        return argumentError(operation, "TLS identifier list input or output is invalid");
    // The shortest valid input is 4 bytes: the length prefix and one identifier.
    if (data.Size <= 3)
        return extensionError(operation, "TLS identifier list is empty or truncated", data.Size);
    if (core::loadBe16(data.Data) != data.Size - 2)
        return extensionError(operation, "TLS identifier list length is inconsistent", 0);
    // The list borrows the caller's bytes, and out is set only after validation.
    xtlsids list{{data.Data + 2, data.Size - 2}};
    if (!idsValidate(list, operation, XERR_PROTOCOL))
        return false;
    *out = list;
    return true;
}

bool versionSupported(xtlsversion version, cstr operation)
{
    if (version == XTLS_VERSION_1_2 || version == XTLS_VERSION_1_3)
        return true;
    return raise(XERR_VALUE, XTLS_ERROR_VERSION, operation, "TLS message version is not supported");
}

}  // namespace tuz::tls

namespace {

// Accepts an empty list, unlike idsValidate, so a count of 0 can mean empty or invalid; only the
// latter raises an error.
bool idsReadable(const xtlsids *ids) { return ids && tuzBytesViewValid(ids->Data) && ids->Data.Size % 2 == 0; }

}  // namespace

extern "C" {

size_t tuzTlsIdsCount(const xtlsids *ids)
{
    if (!idsReadable(ids)) {
        tuz::tls::argumentError("count-tls-ids", "TLS identifier list is invalid");
        return 0;
    }
    return ids->Data.Size / 2;
}

bool tuzTlsIdsGet(const xtlsids *ids, size_t index, uint16_t *out)
{
    constexpr cstr op = "get-tls-id";
    if (!idsReadable(ids) || !out)
        return tuz::tls::argumentError(op, "TLS identifier list or output is invalid");
    // Checked before 2 * index is formed, which therefore stays inside the list.
    if (index >= ids->Data.Size / 2)
        return tuz::tls::raise(XERR_RANGE, XTLS_ERROR_EXTENSION, op, "TLS identifier index is out of range", index);
    *out = tuz::core::loadBe16(ids->Data.Data + 2 * index);
    return true;
}

bool tuzTlsIdsContain(const xtlsids *ids, uint16_t value)
{
    if (!idsReadable(ids))
        return tuz::tls::argumentError("contain-tls-id", "TLS identifier list is invalid");
    for (size_t at = 0; at < ids->Data.Size; at += 2)
        if (tuz::core::loadBe16(ids->Data.Data + at) == value)
            return true;
    return false;
}

}  // extern "C"
