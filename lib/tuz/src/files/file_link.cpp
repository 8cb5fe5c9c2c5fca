/* Symbolic and hard links: creating them, reading a link's target text by
 * path or from a descriptor of the link itself (what the root resolver
 * expands), deleting a link and never its target, and the bounds-checked
 * decoder of one UTF-16 name of a Windows reparse buffer. Errors use the
 * domain "tuz.link". */
#include <tuz/file.h>
#include <tuz/memory.h>

#include <climits>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "platform/file.h"

namespace {

constexpr cstr kDomain = "tuz.link";

void linkRaise(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

// Returns true on failure, after raising it, so callers can chain it after a check with && or ||
// and stop at the first error. A zero code raises nothing.
bool linkFailed(tuzsyserr err, int32_t code, cstr operation, cstr message)
{
    if (!err.Code)
        return false;
    tuzRaiseSystemData(kDomain, code, operation, err.Code, message, err.Data);
    return true;
}

// Both texts of a link call: present, non-empty, UTF-8.
bool namesValid(cstr first, cstr second)
{
    if (!first || !*first || !second || !*second) {
        tuzRaiseArgument();
        return false;
    }
    return filePathUtf8(first) && filePathUtf8(second);
}

// The path must name a link itself (metadata without following).
bool isLink(cstr link, int32_t code)
{
    xfileinfo info;
    if (!tuzFilePathCheck(link) || !tuzPathStat(link, false, &info))
        return false;
    if (info.Type == XFILE_TYPE_LINK)
        return true;
    // The code also picks the operation name in the error: XLINK_ERROR_READ gives "read", and any
    // other code is reported as "delete".
    linkRaise(XERR_TYPE, code, code == XLINK_ERROR_READ ? "read" : "delete", "the path is not a symbolic link");
    return false;
}

bool unit(const uint16_t *u, size_t i, char c) { return u[i] == uint16_t(c); }

// upper must be an ASCII capital letter, since adding 32 gives its small form: 'U' is 85 and 'u'
// is 117.
bool unitFolded(const uint16_t *u, size_t i, char upper) { return u[i] == uint16_t(upper) || u[i] == uint16_t(upper + 32); }

}  // namespace

extern "C" {

// The directory argument has no effect here. The target text is checked only for being non-empty
// UTF-8 and is then passed on unchanged.
bool tuzLinkCreate(cstr target, cstr link, bool directory)
{
    (void)directory;
    return namesValid(target, link) &&
           !linkFailed(tuzPlatformLinkCreateAt(target, TUZ_PLATFORM_CWD, link), XLINK_ERROR_CREATE, "create",
                       "failed to create the symbolic link");
}

bool tuzLinkHard(cstr existing, cstr link)
{
    return namesValid(existing, link) &&
           !linkFailed(tuzPlatformLinkHardAt(TUZ_PLATFORM_CWD, existing, TUZ_PLATFORM_CWD, link), XLINK_ERROR_CREATE,
                       "hard-link", "failed to create the hard link");
}

str tuzLinkRead(cstr link)
{
    intptr_t handle;
    if (!isLink(link, XLINK_ERROR_READ) ||
        linkFailed(tuzPlatformLinkOpenAt(TUZ_PLATFORM_CWD, link, &handle), XLINK_ERROR_READ, "read",
                   "failed to open the symbolic link"))
        return nullptr;
    // The type is tested again on the opened handle, because the path may have come to name
    // something else since isLink looked at it. The handle stays owned by this function and is
    // closed whether or not the read succeeded.
    str target = tuzLinkReadHandle(handle, false);
    tuzPlatformHandleClose(handle);  // a path descriptor: nothing to flush
    return target;
}

bool tuzLinkDelete(cstr link)
{
    return isLink(link, XLINK_ERROR_DELETE) &&
           !linkFailed(tuzPlatformUnlinkAt(TUZ_PLATFORM_CWD, link), XLINK_ERROR_DELETE, "delete",
                       "failed to delete the symbolic link");
}

str tuzLinkReadHandle(intptr_t handle, bool preferSubstitute)
{
    (void)preferSubstitute;
    // Descriptors are ints, so a value above INT_MAX would be cut to a different descriptor if
    // narrowed.
    if (handle < 0 || handle > INT_MAX) {
        tuzRaiseArgument();
        return nullptr;
    }
    tuz::platform::FileInfo info;
    if (linkFailed(tuzFileInfoFromHandle(handle, &info), XLINK_ERROR_READ, "read",
                   "failed to read the symbolic link data"))
        return nullptr;
    if (info.Type != XFILE_TYPE_LINK) {
        linkRaise(XERR_TYPE, XLINK_ERROR_FORMAT, "read", "the path is not a supported symbolic link");
        return nullptr;
    }
    str target;
    size_t size, bad;
    if (linkFailed(tuzPlatformLinkReadHandle(handle, &target, &size), XLINK_ERROR_READ, "read",
                   "failed to read the symbolic link data") ||
        !target)
        return nullptr;
    // On success the caller owns the returned text. Invalid text is freed first, which is possible
    // because the error needs only the position in bad.
    if (!fileUtf8Valid(target, size, &bad)) {
        tuzFree(target);
        fileRaiseUtf8("read", bad);
        return nullptr;
    }
    return target;
}

str tuzLinkDecodeName(const void *buffer, size_t available, size_t offset, size_t length, bool convertNtForm)
{
    if (!buffer && available) {
        tuzRaiseArgument();
        return nullptr;
    }
    // The first test keeps the subtraction from wrapping. With 20 bytes available and offset 8,
    // length may be at most 12. The OR is odd if either value is odd, so one test demands whole
    // two-byte units for both.
    if (offset > available || length > available - offset || (offset | length) % 2) {
        linkRaise(XERR_PROTOCOL, XLINK_ERROR_FORMAT, "read", "the Windows reparse path has invalid bounds");
        return nullptr;
    }
    size_t count = length / 2;
    // An empty name still asks for one unit, so a null result means failure and not a zero-sized
    // request.
    auto *units = static_cast<uint16_t *>(tuzMallocAt((count ? count : 1) * sizeof(uint16_t), TUZ_HERE));
    if (!units)
        return nullptr;
    const auto *bytes = static_cast<const uint8_t *>(buffer) + offset;
    // Joins the bytes low one first, which works at any alignment and on any host byte order: 5C
    // 00 becomes 0x005C, a backslash.
    for (size_t i = 0; i < count; i++)
        units[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    size_t start = 0;
    if (convertNtForm && count >= 4 && unit(units, 0, '\\') && unit(units, 1, '?') && unit(units, 2, '?') &&
        unit(units, 3, '\\')) {
        // Index 5 is the colon after a drive letter at index 4. The count is tested before the
        // units, so a short name is never read past its end.
        if (count >= 6 && unit(units, 5, ':')) {
            start = 4;  // \??\C:\dir -> C:\dir
        } else if (count >= 8 && unitFolded(units, 4, 'U') && unitFolded(units, 5, 'N') && unitFolded(units, 6, 'C') &&
                   unit(units, 7, '\\')) {
            // Overwrites the C and keeps the backslash after it, then starts at index 6, so the
            // two leading backslashes need no extra room.
            units[6] = units[7] = '\\';  // \??\UNC\server\share -> \\server\share
            start = 6;
        } else {
            units[1] = '\\';  // the long-path form \\?\...
        }
    }
    str name = tuzPathFromWide(units + start, count - start);
    tuzFree(units);
    return name;
}

}  // extern "C"
