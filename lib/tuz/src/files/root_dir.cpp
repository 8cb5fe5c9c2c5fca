/* The anchored directory iterator: an xdir over a directory handle a root
 * operation reached, never "." or "..", with per-entry metadata taken
 * relative to the listed directory (links followed only inside it). */
#include <tuz/file.h>
#include <tuz/memory.h>

#include "core/error_internal.h"
#include "files/file_utf8.h"
#include "files/native_internal.h"
#include "files/root_internal.h"
#include "platform/dir.h"
#include "platform/file.h"

namespace {

// Wraps a platform directory stream, built over an already opened handle, in two ways.
// tuzRootDirFromHandle returns an xdir whose steps run through the kAnchoredBackend table, with
// the stream as its state. tuzRootDirScan drives a stream itself from open to close and passes
// bare names to a callback. Read, open and close failures of the stream are raised under one
// domain, while stamp failures go through the root's raiser.
constexpr cstr kDirDomain = "tuz.dir";

tuzplatformdir *streamOf(ptr state) { return static_cast<tuzplatformdir *>(state); }

void dirRaiseSystem(int32_t code, cstr operation, cstr message, tuzsyserr err)
{
    tuzRaiseSystemData(kDirDomain, code, operation, err.Code, message, err.Data);
}

xdirnext anchoredNext(ptr state, cstr path, uint32_t flags, xdirentry *entry)
{
    const char *name;
    size_t size;
    tuz::platform::FileInfo plain;
    tuzsyserr err;
    int r = tuzPlatformDirRead(streamOf(state), false, &name, &size, &plain, &err);
    if (r < 0) {
        dirRaiseSystem(XDIR_ERROR_NEXT, "root-next", "failed while reading an anchored Windows directory", err);
        return XDIR_NEXT_ERROR;
    }
    if (r == 0)
        return XDIR_NEXT_END;
    xfileinfo info = tuz::files::fileInfo(plain);
    if (flags & XDIR_STAT) {
        intptr_t handle = tuzPlatformDirHandle(streamOf(state));
        bool ok;
        if (flags & XDIR_FOLLOW_LINKS) {
            // A link is followed the way the root follows it: inside the
            // listed directory only.
            xroot listed{const_cast<char *>(path), handle};
            ok = tuzRootStatWith(&listed, name, true, &info, XROOT_RESOLVE_LINKS);
        } else {
            ok = tuzRootStatAt(handle, name, true, false, &info, nullptr) == 0;
        }
        // An entry whose metadata cannot be read ends the step with an error instead of being
        // skipped, and the caller's entry stays unwritten.
        if (!ok)
            return XDIR_NEXT_ERROR;
    }
    entry->Name = {name, size};
    entry->Info = info;
    // A name that is not valid UTF-8 is still delivered, only without the flag; listingFill relies
    // on this to skip it.
    entry->Flags = fileUtf8Valid(name, size, nullptr) ? XDIR_ENTRY_UTF8 : 0;
    return XDIR_NEXT_ITEM;
}

bool anchoredClose(ptr state)
{
    if (tuzsyserr err = tuzPlatformDirClose(streamOf(state)); err.Code) {
        dirRaiseSystem(XDIR_ERROR_CLOSE, "root-close", "failed to close the anchored directory iterator", err);
        return false;
    }
    return true;
}

const xdirbackendops kAnchoredBackend = {
    .Size = XDIR_BACKEND_SIZE,
    .Version = XDIR_BACKEND_VERSION,
    .Virtual = 0,
    .Next = anchoredNext,
    .Close = anchoredClose,
};

}  // namespace

extern "C" {

// Takes over directory: bad path or flags close it before the argument error is raised. Only a
// negative value returns with nothing to close.
xdir *tuzRootDirFromHandle(intptr_t directory, cstr path, uint32_t flags)
{
    if (directory < 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    // Flags of 4 or more are refused, and so is following links without asking for metadata, since
    // anchoredNext looks at links only under XDIR_STAT.
    if (!path || !*path || flags > 3 || ((flags & XDIR_FOLLOW_LINKS) && !(flags & XDIR_STAT))) {
        tuzPlatformHandleClose(directory);
        tuzRaiseArgument();
        return nullptr;
    }
    tuzplatformdir *stream;
    if (tuzsyserr err = tuzPlatformDirFromHandle(directory, &stream); err.Code) {
        dirRaiseSystem(XDIR_ERROR_OPEN, "root-open", "failed to open the anchored directory iterator", err);
        return nullptr;
    }
    return tuzDirFromBackend(&kAnchoredBackend, stream, path, flags);
}

// Returns true when visit stops the scan early, so a callback that stops on failure must record
// that itself, as namesVisit does in Failed.
bool tuzRootDirScan(xroot *root, bool (*visit)(ptr context, const char *name, size_t size), ptr context,
                    tuzdirstamp *stamp)
{
    intptr_t handle;
    str none = nullptr;
    if (tuzRootOpenDir(root->Handle, ".", true, &handle, &none) != 0)
        return false;
    tuzplatformdir *stream;
    if (tuzsyserr err = tuzPlatformDirFromHandle(handle, &stream); err.Code) {
        dirRaiseSystem(XDIR_ERROR_OPEN, "root-open", "failed to open the anchored directory iterator", err);
        return false;
    }
    const char *name;
    size_t size;
    tuzsyserr err;
    // Stamping before the first read means a change made during the listing shows up as a newer
    // stamp later. Stamped afterwards, an incomplete name list could pass as current.
    if (stamp && (err = tuzPlatformDirStampAt(tuzPlatformDirHandle(stream), "", stamp)).Code) {
        tuzRootRaiseSystem(XROOT_ERROR_STAT, "stat", "failed to query root directory metadata", err);
        tuzPlatformDirClose(stream);
        return false;
    }
    int r;
    // A stop by visit leaves r above 0, the end gives 0 and a failed read gives a negative value.
    while ((r = tuzPlatformDirReadName(stream, &name, &size, &err)) > 0 && visit(context, name, size)) {
    }
    if (r < 0)
        dirRaiseSystem(XDIR_ERROR_NEXT, "root-next", "failed while reading an anchored Windows directory", err);
    // After a failed read the close result is dropped, so the read error stays the one reported.
    bool closed = r < 0 ? (tuzPlatformDirClose(stream), false) : anchoredClose(stream);
    return r >= 0 && closed;
}

// Uses the same platform query as the scan, so the two stamps can be compared field by field.
bool tuzRootDirStamp(xroot *root, cstr path, tuzdirstamp *stamp)
{
    if (tuzsyserr err = tuzPlatformDirStampAt(root->Handle, path, stamp); err.Code) {
        tuzRootRaiseSystem(XROOT_ERROR_STAT, "stat", "failed to query root directory metadata", err);
        return false;
    }
    return true;
}

}  // extern "C"
