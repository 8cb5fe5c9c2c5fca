/* Finds the application archive appended to a file: a ZOZAVER trailer at the
 * very end, else a legacy NVOPACK trailer; checks the range before any read
 * so a forged size cannot wrap, then lets the archive provider validate the
 * whole archive. The byte layout is the archive reader's own definition. */
#include "core/host_internal.h"

#include <tuz/file.h>
#include <tuz/hash.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz_pack_layout.h>

#include <cstdio>
#include <cstring>

using namespace tuzpack;

namespace {

// Treats a short read as a failure, so callers never compare or decode bytes left over from a
// partly filled buffer.
bool readExact(xfile *file, uint64_t offset, void *buffer, size_t size)
{
    size_t got = 0;
    return tuzReadAtFull(file, offset, buffer, size, &got) && got == size;
}

// Lets each error exit close the handle, set the message and return -1 in one expression. Pass
// nullptr while no file is open, and do not use it once a pack has been created, because the pack
// is then what gets destroyed.
int fail(xfile *file, char *message, size_t messageSize, const char *text)
{
    if (file)
        tuzClose(file);
    nuvoSetMessage(message, messageSize, text);
    return -1;
}

}  // namespace

extern "C" {

void nuvoSetMessage(char *message, size_t messageSize, const char *text)
{
    if (message && messageSize)
        snprintf(message, messageSize, "%s", text ? text : "");
}

// Returns 1 with the record filled, 0 when neither trailer is present, and -1 with a message on
// error. The caller releases a found record with nuvoAppPackClose.
int nuvoAppPackLocate(const char *path, nuvoapppack *result, char *message, size_t messageSize)
{
    // Cleared before the arguments are checked, so after a 0 or -1 return the record has a null
    // Pack and closing it does nothing.
    if (result)
        memset(result, 0, sizeof *result);
    if (!path || !*path || !result)
        return fail(nullptr, message, messageSize, "invalid application pack path");
    xfile *file = tuzOpen(path, XFILE_READ);
    if (!file)
        return fail(nullptr, message, messageSize, "cannot open application pack source");
    uint64_t fileSize = 0;
    if (!tuzFileSize(file, &fileSize))
        return fail(file, message, messageSize, "cannot query executable size");
    // The legacy branch reuses both buffers, so kNvoTrailerSize and kNvoHeaderSize must not exceed
    // the sizes given here.
    uint8_t tail[kZozTrailerSize], header[kZozHeaderSize];
    uint64_t offset = 0, size = 0;
    uint32_t count = 0, format = 0;
    if (fileSize >= kZozTrailerSize) {
        if (!readExact(file, fileSize - kZozTrailerSize, tail, kZozTrailerSize))
            return fail(file, message, messageSize, "cannot read executable trailer");
        // A different magic is no error and falls through to the legacy check. Once it matches,
        // each further mismatch is final and the legacy format is not tried.
        if (memcmp(tail, kZozTrailerMagic, 8) == 0) {
            size = tuzLoadLe64(tail + kZozTTotalSize);
            // The trailer stores the archive's total size, so the start is counted back from the
            // end: a 1000-byte file with size 300 gives offset 700. The upper bound keeps that
            // subtraction from wrapping.
            if (size < kZozSmallest || size > fileSize)
                return fail(file, message, messageSize, "invalid TUZ pack range in executable trailer");
            offset = fileSize - size;
            if (!readExact(file, offset, header, kZozHeaderSize) || memcmp(header, kZozHeaderMagic, 8) != 0)
                return fail(file, message, messageSize, "TUZ pack trailer does not reference an TUZ pack header");
            count = tuzLoadLe32(header + kZozHEntryCount);
            format = XVFS_PACK_TUZ_V1;
        }
    }
    if (format == 0) {
        if (fileSize < kNvoTrailerSize) {
            tuzClose(file);
            return 0;
        }
        if (!readExact(file, fileSize - kNvoTrailerSize, tail, kNvoTrailerSize))
            return fail(file, message, messageSize, "cannot read executable trailer");
        if (memcmp(tail, kNvoTrailerMagic, 8) != 0) {
            tuzClose(file);
            return 0;
        }
        offset = tuzLoadLe64(tail + kNvoTStartOffset);
        // The legacy trailer stores the start instead of the size. Offset is tested first so the
        // subtraction cannot wrap: with a 1000-byte file, offset 1200 stops at the first test,
        // while 990 leaves 10 bytes to compare with kNvoSmallest.
        if (offset > fileSize || fileSize - offset < kNvoSmallest)
            return fail(file, message, messageSize, "invalid legacy pack range in executable trailer");
        size = fileSize - offset;
        if (!readExact(file, offset, header, kNvoHeaderSize) || memcmp(header, kNvoHeaderMagic, 8) != 0)
            return fail(file, message, messageSize, "legacy pack trailer does not reference a legacy header");
        count = tuzLoadLe32(header + kNvoHEntryCount);
        format = XVFS_PACK_NVOPACK_V1;
    }
    xvfspackoptions options;
    tuzVfsPackOptionsInit(&options);
    xvfspack *pack = tuzVfsPackCreate(file, offset, size, &options);
    if (!pack)
        return fail(file, message, messageSize, "application pack validation failed");
    // The format found above came from separate reads, so it must agree with what the provider
    // detected. From here on the cleanup is destroying the pack, not closing the file.
    if (uint32_t(tuzVfsPackFormat(pack)) != format) {
        tuzVfsPackDestroy(pack);
        nuvoSetMessage(message, messageSize, "application pack format changed during validation");
        return -1;
    }
    *result = nuvoapppack{pack, fileSize, offset, size, count, format};
    return 1;
}

// Accepts a null or zeroed record, and zeroes it afterwards so that a second close has no effect.
void nuvoAppPackClose(nuvoapppack *record)
{
    if (!record)
        return;
    if (record->Pack)
        tuzVfsPackDestroy(record->Pack);
    memset(record, 0, sizeof *record);
}

int nuvoAppPackMountFile(const char *path, char *message, size_t messageSize)
{
    nuvoapppack record;
    int found = nuvoAppPackLocate(path, &record, message, messageSize);
    // Nothing needs closing here, as the record owns a pack only when the result is 1.
    if (found != 1)
        return found;
    // The archive's own file holds every packed source: never served either.
    bool mounted = nuvoAppPrivateAddFile(path) &&
                   nuvoVfsMountPack(record.Pack, record.EntryCount, record.Format);
    // Runs whether or not the mount worked, so the mounted pack cannot rely on this local record
    // staying open.
    nuvoAppPackClose(&record);
    if (!mounted) {
        nuvoSetMessage(message, messageSize, "cannot mount application pack");
        return -1;
    }
    return 1;
}

// Passes on the three-way result of nuvoAppPackMountFile: 1 mounted, 0 no archive, -1 error with a
// message.
int nuvoAppPackMountSelf(char *message, size_t messageSize)
{
    char *exe = tuzPathExecutable();
    if (!exe) {
        nuvoSetMessage(message, messageSize, "cannot locate executable path");
        return -1;
    }
    int found = nuvoAppPackMountFile(exe, message, messageSize);
    tuzFree(exe);
    return found;
}

}  // extern "C"
