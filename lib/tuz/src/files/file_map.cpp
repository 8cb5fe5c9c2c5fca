/* Memory maps of xfile handles: a view from the page boundary below the
 * requested offset, with the caller's data exactly at that offset; empty
 * ranges map nothing. A map is independent of its handle once made, so its
 * data outlives a close of the file. */
#include <tuz/file.h>
#include <tuz/memory.h>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "platform/file.h"

// One map's state. Data is Base plus Delta and is what callers see; Base and ViewSize describe the
// whole view and are what unmapping needs. In an empty map all of them stay zero.
struct xfilemap {
    void *Base;  // NULL for an empty map
    uint8_t *Data;
    size_t ViewSize;
    size_t Size;
    size_t Delta;
    bool Writable;
};

namespace {

constexpr uint64_t kMaxOffset = INT64_MAX;

void mapRaise(cstr operation, cstr message) { tuzFileRaise(XERR_RANGE, XFILE_ERROR_MAP, operation, message); }

}  // namespace

extern "C" {

xfilemap *tuzFileMap(xfile *file, uint64_t offset, size_t size, uint32_t flags)
{
    // Exactly three flag sets pass: read, read with write, and read with copy. Write and copy
    // together are refused, as is either one without read.
    if (!file || (flags != XFILE_MAP_READ && flags != (XFILE_MAP_READ | XFILE_MAP_WRITE) &&
                  flags != (XFILE_MAP_READ | XFILE_MAP_COPY))) {
        tuzRaiseArgument();
        return nullptr;
    }
    bool writable = flags & XFILE_MAP_WRITE;
    uint32_t f = file->Flags;
    // A writable map needs a handle opened for reading and writing without append. A copy map
    // needs read access only, and because Writable stays false for it, it cannot be flushed.
    if (!(f & XFILE_READ) || (writable && (!(f & XFILE_WRITE) || (f & XFILE_APPEND)))) {
        tuzRaiseState();
        return nullptr;
    }
    if (offset > kMaxOffset) {
        mapRaise("map-range", "the mapping offset is outside the supported range");
        return nullptr;
    }
    uint64_t fileSize;
    if (!tuzFileSize(file, &fileSize))
        return nullptr;
    if (offset > fileSize) {
        mapRaise("map-range", "the mapping offset is beyond the file");
        return nullptr;
    }
    uint64_t rest = fileSize - offset;
    // A size of 0 means the rest of the file, which may not fit size_t where that is 32 bits wide;
    // this test makes the cast below lossless.
    if ((size == 0 && rest > SIZE_MAX) || size > rest) {
        mapRaise("map-range", "the mapping range is beyond the file or address space");
        return nullptr;
    }
    if (size == 0)
        size = size_t(rest);
    auto *map = static_cast<xfilemap *>(tuzCallocAt(1, sizeof(xfilemap), TUZ_HERE));
    if (!map)
        return nullptr;
    map->Writable = writable;
    // Reached when the offset is exactly the end of the file. The zeroed record is a valid map
    // that tuzFileUnmap must still free.
    if (size == 0)
        return map;
    intptr_t fd = tuzFileNative(file);
    if (fd < 0) {
        tuzFree(map);
        return nullptr;
    }
    // The view has to start on a granularity boundary. With a granularity of 4096, offset 5000 and
    // size 100, delta is 904, the view starts at 4096 and spans 1004 bytes, and Data is Base +
    // 904.
    size_t delta = size_t(offset % tuzPlatformMapGranularity());
    size_t view = size;
    if (!tuzSizeAddChecked(&view, delta)) {
        tuzFree(map);
        return nullptr;
    }
    if (tuzsyserr err = tuzPlatformMap(fd, offset - delta, view, flags, &map->Base); err.Code) {
        tuzFree(map);
        tuzFileRaiseSystem(XFILE_ERROR_MAP, "map-view", "failed to map the file view", err);
        return nullptr;
    }
    map->Data = static_cast<uint8_t *>(map->Base) + delta;
    map->ViewSize = view;
    map->Size = size;
    map->Delta = delta;
    return map;
}

// An empty map also gives null, but without raising an error as a null map does.
ptr tuzFileMapData(const xfilemap *map)
{
    if (!map) {
        tuzRaiseArgument();
        return nullptr;
    }
    return map->Data;
}

size_t tuzFileMapSize(const xfilemap *map)
{
    if (!map) {
        tuzRaiseArgument();
        return 0;
    }
    return map->Size;
}

// offset counts from the caller's data, not from the file or the view. A size of 0 flushes from
// offset to the end.
bool tuzFileMapFlush(xfilemap *map, size_t offset, size_t size)
{
    if (!map) {
        tuzRaiseArgument();
        return false;
    }
    if (!map->Writable) {
        tuzRaiseState();
        return false;
    }
    if (offset > map->Size) {
        mapRaise("map-flush", "the flush offset is outside the mapping");
        return false;
    }
    size_t rest = map->Size - offset;
    if (size == 0)
        size = rest;
    if (size > rest) {
        mapRaise("map-flush", "the flush range is outside the mapping");
        return false;
    }
    // Still zero only when offset equals the map's size, so an empty map returns here before its
    // null Data is used.
    if (size == 0)
        return true;
    if (tuzsyserr err = tuzPlatformMapFlush(map->Data + offset, size); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_MAP, "map-flush", "failed to flush the mapped file range", err);
        return false;
    }
    return true;
}

bool tuzFileUnmap(xfilemap *map)
{
    if (!map) {
        tuzRaiseArgument();
        return false;
    }
    tuzsyserr err = map->Base ? tuzPlatformUnmap(map->Base, map->ViewSize) : tuzsyserr{};
    // The record is freed even if unmapping failed, so the caller must not use or unmap it again
    // after a false return.
    tuzFree(map);
    if (!err.Code)
        return true;
    tuzFileRaiseSystem(XFILE_ERROR_MAP, "unmap", "failed to unmap the file view", err);
    return false;
}

}  // extern "C"
