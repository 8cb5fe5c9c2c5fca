/* The archive provider: validates a ZOZAVER v1 or NVOPACK v1 archive in a byte
 * range of an open file (header, trailer, index, CRCs, exact data layout and
 * limits), then serves its entries through the namespace. Entries decode on
 * first open, one loader per entry while others wait, and decoded blobs stay
 * in a byte-bounded LRU cache. Lock order: cache mutex, then entry mutex. */
#include <tuz/crc32.h>
#include <tuz/memory.h>
#include <tuz/sync.h>

#include <cstring>

#include "core/bytes.h"
#include "files/lzma1.h"
#include "files/pack_format.h"
#include "files/vfs_internal.h"

using namespace tuzpack;
using tuz::core::loadLe16;
using tuz::core::loadLe32;
using tuz::core::loadLe64;

static_assert(sizeof(xvfspackoptions) == 48 && sizeof(xvfspackstats) == 48);

namespace {

enum class LoadState : uint8_t { Empty, Loading, Ready, Failed };

struct PackEntry {
    uint64_t DataOffset;
    uint64_t StoredSize;
    uint64_t UncompressedSize;
    uint32_t Crc;
    uint8_t Codec;
    xmutex Mutex;
    xcond Cond;
    LoadState State;
    bool Resident;  // written under both mutexes
    uint32_t Waiters;
    VfsBlob *Blob;
    xerror *Error;
    std::atomic<uint64_t> Stamp;
};

}  // namespace

struct xvfspack {
    std::atomic<int32_t> Count;
    VfsPackRange Range;
    xvfspackoptions Options;
    xvfspackformat Format;
    PackEntry *Entries;
    size_t EntryCount;
    VfsTree Tree;
    bool CaseCollision;
    xmutex CacheMutex;
    xvfspackstats Stats;
    std::atomic<uint64_t> Clock;
};

namespace {

constexpr size_t kOptionsSize = 48;

void corrupt(cstr stage, cstr message) { vfsRaise(XERR_PROTOCOL, XVFS_ERROR_CORRUPT, stage, message); }
void checksum(cstr stage, cstr message) { vfsRaise(XERR_PROTOCOL, XVFS_ERROR_CHECKSUM, stage, message); }
void limit(cstr stage, cstr message) { vfsRaise(XERR_RANGE, XVFS_ERROR_LIMIT, stage, message); }

bool allZero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

/* ---- index records ---- */

struct Record {
    const char *Path;
    size_t PathSize;
    uint8_t Codec;
    uint64_t DataOffset;
    uint64_t Stored;
    uint64_t Uncompressed;
    uint32_t Crc;
};

// The per-format state of one index walk.
struct Walk {
    const uint8_t *Index;
    size_t Size;
    size_t Pos;
    uint64_t Expected;     // where the next record's data must start
    uint64_t IndexOffset;  // where the data region ends
    uint64_t Decoded;      // running uncompressed total
    const char *Previous;
    size_t PreviousSize;
};

// Checks shared by both formats once a record's fields are known.
bool entryChecks(const Record &r, Walk &w, const xvfspackoptions &o, cstr layoutMessage)
{
    cstr stage = "pack-index";
    if (r.DataOffset != w.Expected || r.Stored > w.IndexOffset - w.Expected) {
        corrupt(stage, layoutMessage);
        return false;
    }
    if (!vfsRelativePathValid(r.Path, r.PathSize)) {
        corrupt(stage, "the archive contains a non-canonical UTF-8 path");
        return false;
    }
    if (w.Previous && vfsCompareBytes(w.Previous, w.PreviousSize, r.Path, r.PathSize) >= 0) {
        corrupt(stage, "archive paths are duplicated or not strictly sorted");
        return false;
    }
    if (r.Codec >= 2) {
        corrupt(stage, "the archive uses an unsupported codec");
        return false;
    }
    if (r.Uncompressed > o.MaxEntryBytes) {
        limit(stage, "an archive entry exceeds the decoded size limit");
        return false;
    }
    if (r.Codec == kCodecStore && r.Stored != r.Uncompressed) {
        corrupt(stage, "a STORE entry has different stored and original sizes");
        return false;
    }
    if (r.Codec == kCodecLzma1 && (r.Stored < kLzma1PropsSize || r.Uncompressed == 0)) {
        corrupt(stage, "an LZMA1 entry has invalid lengths");
        return false;
    }
    if (r.Uncompressed > UINT64_MAX - w.Decoded || w.Decoded + r.Uncompressed > o.MaxDecodedBytes) {
        limit(stage, "the archive exceeds the total decoded size limit");
        return false;
    }
    w.Decoded += r.Uncompressed;
    w.Expected += r.Stored;
    w.Previous = r.Path;
    w.PreviousSize = r.PathSize;
    return true;
}

bool zozRecord(Walk &w, const xvfspackoptions &o, Record *out)
{
    cstr stage = "pack-index";
    if (w.Size - w.Pos < kZozRecordSize) {
        corrupt(stage, "the archive index record is truncated");
        return false;
    }
    const uint8_t *p = w.Index + w.Pos;
    size_t pathSize = loadLe16(p + kZozRPathSize);
    if (pathSize == 0 || p[kZozRReserved1] || loadLe32(p + kZozRReserved2) || loadLe32(p + kZozRReserved3) ||
        pathSize > w.Size - w.Pos - kZozRecordSize) {
        corrupt(stage, "the archive index record fields are invalid");
        return false;
    }
    *out = {reinterpret_cast<const char *>(p + kZozRecordSize), pathSize, p[kZozRCodec], loadLe64(p + kZozRDataOffset),
            loadLe64(p + kZozRStoredSize), loadLe64(p + kZozRUncompressedSize), loadLe32(p + kZozRCrc)};
    if (!entryChecks(*out, w, o, "the archive index does not exactly describe the data region"))
        return false;
    w.Pos += kZozRecordSize + pathSize;
    return true;
}

bool nvoRecord(Walk &w, const xvfspackoptions &o, Record *out)
{
    cstr stage = "pack-index";
    if (w.Size - w.Pos < 2) {
        corrupt(stage, "the NVOPACK index record is truncated");
        return false;
    }
    const uint8_t *p = w.Index + w.Pos;
    size_t pathSize = loadLe16(p);
    if (pathSize == 0 || w.Size - w.Pos < pathSize + kNvoRecordFixed) {
        corrupt(stage, "the NVOPACK path or record size is invalid");
        return false;
    }
    const uint8_t *f = p + 2 + pathSize;
    if (f[kNvoRFlags]) {
        corrupt(stage, "the NVOPACK entry flags are not zero");
        return false;
    }
    *out = {reinterpret_cast<const char *>(p + 2), pathSize, f[kNvoRCodec], loadLe64(f + kNvoRDataOffset),
            loadLe32(f + kNvoRStoredSize), loadLe64(f + kNvoRUncompressedSize), loadLe32(f + kNvoRCrc)};
    if (!entryChecks(*out, w, o, "the NVOPACK index does not exactly describe the data region"))
        return false;
    w.Pos += pathSize + kNvoRecordFixed;
    return true;
}

// What the format-specific header checks hand to the common build.
struct Parsed {
    xvfspackformat Format;
    uint8_t *Index;
    size_t IndexSize;
    uint64_t IndexOffset;
    uint64_t DataBase;
    uint32_t Count;
    uint64_t Decoded;  // ZOZAVER's declared total; unused for NVOPACK
};

bool readIndex(const VfsPackRange &range, Parsed &p, uint32_t declaredCrc, cstr crcMessage)
{
    p.Index = static_cast<uint8_t *>(tuzMallocAt(p.IndexSize ? p.IndexSize : 1, TUZ_HERE));
    if (!p.Index || !tuzVfsPackReadRange(&range, p.IndexOffset, p.Index, p.IndexSize, "pack-index"))
        return false;
    if (tuzCrc32(p.Index, p.IndexSize) != declaredCrc) {
        checksum("pack-index", crcMessage);
        return false;
    }
    return true;
}

bool parseZoz(const VfsPackRange &range, const uint8_t *h, const xvfspackoptions &o, Parsed &p)
{
    cstr stage = "pack-header";
    if (loadLe16(h + kZozHVersion) != kZozVersion || loadLe16(h + kZozHFlags) != 0 ||
        loadLe32(h + kZozHHeaderSize) != kZozHeaderSize || loadLe32(h + kZozHReserved1) != 0 ||
        loadLe32(h + kZozHReserved2) != 0) {
        corrupt(stage, "the TUZ pack header version, size, flags, or reserved fields are invalid");
        return false;
    }
    uint64_t dataOffset = loadLe64(h + kZozHDataOffset), dataSize = loadLe64(h + kZozHDataSize);
    uint64_t indexOffset = loadLe64(h + kZozHIndexOffset), indexSize = loadLe64(h + kZozHIndexSize);
    uint64_t total = loadLe64(h + kZozHTotalSize), decoded = loadLe64(h + kZozHDecodedSize);
    bool exact = dataOffset == kZozHeaderSize && dataSize < UINT64_MAX - kZozHeaderSize + 1 &&
                 indexOffset == dataSize + kZozHeaderSize && indexSize <= UINT64_MAX - indexOffset &&
                 indexOffset + indexSize <= UINT64_MAX - kZozTrailerSize &&
                 total == indexOffset + indexSize + kZozTrailerSize && total == range.Length;
    if (!exact) {
        corrupt(stage, "the TUZ pack physical layout is not exact");
        return false;
    }
    if (indexSize > o.MaxIndexBytes) {
        limit("pack-index", "the archive index exceeds the configured limit");
        return false;
    }
    if (decoded > o.MaxDecodedBytes) {
        limit(stage, "the archive decoded size exceeds the configured limit");
        return false;
    }
    uint8_t t[kZozTrailerSize];
    uint64_t indexEnd = indexOffset + indexSize;
    if (!tuzVfsPackReadRange(&range, indexEnd, t, sizeof t, "pack-trailer"))
        return false;
    if (memcmp(t + kZozTMagic, kZozTrailerMagic, 8) != 0 || loadLe64(t + kZozTTotalSize) != range.Length ||
        loadLe64(t + kZozTReserved1) != 0 || loadLe32(t + kZozTReserved2) != 0) {
        corrupt("pack-trailer", "the TUZ pack trailer is invalid");
        return false;
    }
    if (tuzCrc32Update(tuzCrc32(t, kZozTCrcSpan), h, kZozHeaderSize) != loadLe32(t + kZozTMetaCrc)) {
        checksum("pack-trailer", "the TUZ pack metadata checksum is invalid");
        return false;
    }
    uint32_t count = loadLe32(h + kZozHEntryCount);
    if (count > o.MaxEntries) {
        limit(stage, "the archive entry count exceeds the configured limit");
        return false;
    }
    p = {XVFS_PACK_TUZ_V1, nullptr, size_t(indexSize), indexOffset, kZozHeaderSize, count, decoded};
    return readIndex(range, p, loadLe32(h + kZozHIndexCrc), "the archive index checksum is invalid");
}

bool parseNvo(const VfsPackRange &range, const uint8_t *h, const xvfspackoptions &o, Parsed &p)
{
    cstr stage = "pack-header";
    if (loadLe16(h + kNvoHVersion) != kNvoVersion || loadLe16(h + kNvoHHeaderSize) != kNvoHeaderSize ||
        !allZero(h + kNvoHReserved1, kNvoHeaderSize - kNvoHReserved1)) {
        corrupt(stage, "the NVOPACK header version, size, flags, or reserved fields are invalid");
        return false;
    }
    uint32_t count = loadLe32(h + kNvoHEntryCount);
    uint64_t indexOffset = loadLe64(h + kNvoHIndexOffset), total = loadLe64(h + kNvoHTotalSize);
    if (loadLe64(h + kNvoHDataOffset) != kNvoHeaderSize || count < 1 || indexOffset < kNvoHeaderSize ||
        total <= kNvoSmallest - 1 || total != range.Length) {
        corrupt(stage, "the NVOPACK physical layout is invalid");
        return false;
    }
    uint64_t indexEnd = total - kNvoTrailerSize;
    if (indexEnd < indexOffset) {
        corrupt(stage, "the NVOPACK index lies outside the archive");
        return false;
    }
    if (indexEnd == indexOffset) {
        corrupt("pack-index", "the NVOPACK index is empty");
        return false;
    }
    if (indexEnd - indexOffset > o.MaxIndexBytes) {
        limit("pack-index", "the archive index exceeds the configured limit");
        return false;
    }
    uint8_t t[kNvoTrailerSize];
    if (!tuzVfsPackReadRange(&range, indexEnd, t, sizeof t, "pack-trailer"))
        return false;
    if (memcmp(t + kNvoTMagic, kNvoTrailerMagic, 8) != 0 || loadLe64(t + kNvoTStartOffset) != range.Offset ||
        loadLe32(t + kNvoTReserved) != 0) {
        corrupt("pack-trailer", "the NVOPACK trailer is invalid for the supplied range");
        return false;
    }
    if (tuzCrc32Update(tuzCrc32(t, kNvoTCrcSpan), h, kNvoHeaderSize) != loadLe32(t + kNvoTMetaCrc)) {
        checksum("pack-trailer", "the NVOPACK metadata checksum is invalid");
        return false;
    }
    if (count > o.MaxEntries) {
        limit(stage, "the archive entry count exceeds the configured limit");
        return false;
    }
    p = {XVFS_PACK_NVOPACK_V1, nullptr, size_t(indexEnd - indexOffset), indexOffset, kNvoHeaderSize, count, 0};
    return readIndex(range, p, loadLe32(h + kNvoHIndexCrc), "the NVOPACK index checksum is invalid");
}

// Walks every record; with records given, stores them too.
bool walkIndex(const Parsed &p, const xvfspackoptions &o, Record *records)
{
    Walk w{p.Index, p.IndexSize, 0, p.DataBase, p.IndexOffset, 0, nullptr, 0};
    bool zoz = p.Format == XVFS_PACK_TUZ_V1;
    for (uint32_t i = 0; i < p.Count; i++) {
        Record r;
        if (!(zoz ? zozRecord(w, o, &r) : nvoRecord(w, o, &r)))
            return false;
        if (records)
            records[i] = r;
    }
    if (w.Pos != w.Size || w.Expected != p.IndexOffset || (zoz && w.Decoded != p.Decoded)) {
        corrupt("pack-index", zoz ? "the archive index does not exactly describe the data region"
                                  : "the NVOPACK index does not exactly describe the data region");
        return false;
    }
    return true;
}

/* ---- the pack object ---- */

void entriesUnit(PackEntry *entries, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        PackEntry &e = entries[i];
        if (!tuzCondUnit(&e.Cond) || !tuzMutexUnit(&e.Mutex))
            abort();
        vfsBlobRelease(e.Blob);
        tuzErrorFree(e.Error);
    }
    tuzFree(entries);
}

bool entriesInit(xvfspack *pack, const Record *records, size_t count)
{
    auto *entries = static_cast<PackEntry *>(tuzCallocAt(count ? count : 1, sizeof(PackEntry), TUZ_HERE));
    if (!entries)
        return false;
    for (size_t i = 0; i < count; i++) {
        PackEntry &e = entries[i];
        if (!tuzMutexInit(&e.Mutex)) {
            entriesUnit(entries, i);
            return false;
        }
        if (!tuzCondInit(&e.Cond)) {
            tuzMutexUnit(&e.Mutex);
            entriesUnit(entries, i);
            return false;
        }
        const Record &r = records[i];
        e.DataOffset = r.DataOffset;
        e.StoredSize = r.Stored;
        e.UncompressedSize = r.Uncompressed;
        e.Crc = r.Crc;
        e.Codec = r.Codec;
        new (&e.Stamp) std::atomic<uint64_t>(0);
    }
    pack->Entries = entries;
    pack->EntryCount = count;
    return true;
}

// Validates and builds everything but the ownership of the source.
bool packBuild(xvfspack *pack, const Parsed &p)
{
    // A first pass proves the count against the index bytes before anything
    // is sized by it; the second cannot fail.
    if (!walkIndex(p, pack->Options, nullptr))
        return false;
    auto *records = static_cast<Record *>(tuzMallocAt((p.Count ? p.Count : 1) * sizeof(Record), TUZ_HERE));
    auto *items = records ? static_cast<VfsTreeItem *>(tuzMallocAt((p.Count ? p.Count : 1) * sizeof(VfsTreeItem), TUZ_HERE))
                          : nullptr;
    bool ok = items && walkIndex(p, pack->Options, records);
    if (ok) {
        for (uint32_t i = 0; i < p.Count; i++)
            items[i] = {records[i].Path, records[i].PathSize, records[i].Uncompressed};
        ok = vfsTreeBuild(&pack->Tree, items, p.Count,
                          {XERR_PROTOCOL, XVFS_ERROR_CORRUPT, "pack-index", "an archive path is both a file and a directory"});
    }
    if (ok && !entriesInit(pack, records, p.Count)) {
        vfsTreeFree(&pack->Tree);
        ok = false;
    }
    tuzFree(items);
    tuzFree(records);
    return ok;
}

bool optionsValid(const xvfspackoptions &o)
{
    return o.Size >= kOptionsSize && o.Version == TUZ_VFS_PACK_OPTIONS_VERSION && uint32_t(tuzEnumRaw(o.Format)) <= 2 &&
           o.MaxEntries && o.MaxIndexBytes && o.MaxEntryBytes && o.MaxDecodedBytes;
}

/* ---- loading and the cache ---- */

void countStats(xvfspack *pack, uint64_t hits, uint64_t misses, uint64_t loads, uint64_t failures)
{
    vfsLock(&pack->CacheMutex);
    pack->Stats.Hits += hits;
    pack->Stats.Misses += misses;
    pack->Stats.Loads += loads;
    pack->Stats.Failures += failures;
    vfsUnlock(&pack->CacheMutex);
}

// Reads and decodes one entry; the result is a blob with count 1.
VfsBlob *decodeEntry(xvfspack *pack, const PackEntry &e)
{
    size_t stored = size_t(e.StoredSize), size = size_t(e.UncompressedSize);
    auto *raw = static_cast<uint8_t *>(tuzMallocAt(stored ? stored : 1, TUZ_HERE));
    if (!raw || !tuzVfsPackReadRange(&pack->Range, e.DataOffset, raw, stored, "pack-entry-read")) {
        tuzFree(raw);
        return nullptr;
    }
    uint8_t *data = raw;
    if (e.Codec == kCodecLzma1) {
        data = static_cast<uint8_t *>(tuzMallocAt(size, TUZ_HERE));
        Lzma1Result r = data ? tuzLzma1Decode(raw, stored, data, size) : Lzma1Result::Memory;
        tuzFree(raw);
        if (r != Lzma1Result::Ok) {
            tuzFree(data);
            if (r == Lzma1Result::Memory)
                tuzRaiseMemory();
            else
                corrupt("pack-entry-decode", "the LZMA1 entry stream is invalid or incomplete");
            return nullptr;
        }
    }
    if (tuzCrc32(data, size) != e.Crc) {
        tuzFree(data);
        checksum("pack-entry-checksum", "the decoded entry checksum is invalid");
        return nullptr;
    }
    VfsBlob *blob = vfsBlobCreate(size ? data : nullptr, size);
    if (!blob || !size)
        tuzFree(data);
    return blob;
}

// Evicts least recently stamped resident entries without waiters until
// need more bytes fit. Called with the cache mutex held.
bool makeRoom(xvfspack *pack, PackEntry *self, uint64_t need)
{
    uint64_t cap = pack->Options.CacheBytes;
    while (pack->Stats.ResidentBytes > cap - need) {
        PackEntry *victim = nullptr;
        uint64_t oldest = UINT64_MAX;
        for (size_t i = 0; i < pack->EntryCount; i++) {
            PackEntry &e = pack->Entries[i];
            if (!e.Resident || &e == self)
                continue;
            vfsLock(&e.Mutex);
            bool free = e.Waiters == 0;
            vfsUnlock(&e.Mutex);
            uint64_t stamp = e.Stamp.load(std::memory_order_relaxed);
            if (free && stamp < oldest) {
                oldest = stamp;
                victim = &e;
            }
        }
        if (!victim)
            return false;
        vfsLock(&victim->Mutex);
        VfsBlob *blob = victim->Blob;
        pack->Stats.ResidentBytes -= blob->Size;
        pack->Stats.Evictions++;
        victim->Blob = nullptr;
        victim->Resident = false;
        victim->State = LoadState::Empty;
        vfsUnlock(&victim->Mutex);
        vfsBlobRelease(blob);
    }
    return true;
}

// Hands a fresh blob to the entry: resident when the cache can hold it, else
// kept only for threads already waiting.
void publishLoaded(xvfspack *pack, PackEntry &e, VfsBlob *blob)
{
    uint64_t size = blob->Size, cap = pack->Options.CacheBytes;
    vfsLock(&pack->CacheMutex);
    bool cached = cap != 0 && cap >= size && makeRoom(pack, &e, size);
    vfsLock(&e.Mutex);
    if (cached) {
        vfsBlobRetain(blob);
        e.Blob = blob;
        e.Resident = true;
        e.State = LoadState::Ready;
        e.Stamp.store(pack->Clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        pack->Stats.ResidentBytes += size;
    } else if (e.Waiters) {
        vfsBlobRetain(blob);
        e.Blob = blob;
        e.State = LoadState::Ready;
    } else {
        e.State = LoadState::Empty;
    }
    tuzCondBroadcast(&e.Cond);
    vfsUnlock(&e.Mutex);
    vfsUnlock(&pack->CacheMutex);
}

void publishFailed(xvfspack *pack, PackEntry &e)
{
    if (!tuzGetError())
        corrupt("pack-entry-load", "the archive entry load failed without an error");
    vfsLock(&e.Mutex);
    e.Error = tuzErrorRef(tuzGetError());
    e.State = LoadState::Failed;
    tuzCondBroadcast(&e.Cond);
    vfsUnlock(&e.Mutex);
    countStats(pack, 0, 0, 0, 1);
}

// A new reference to the entry's decoded blob, loading it when needed.
VfsBlob *acquire(xvfspack *pack, PackEntry &e)
{
    bool waited = false;
    vfsLock(&e.Mutex);
    for (;;) {
        if (e.State == LoadState::Ready && e.Blob) {
            VfsBlob *blob = e.Blob;
            vfsBlobRetain(blob);
            VfsBlob *dropped = nullptr;
            if (e.Resident) {
                e.Stamp.store(pack->Clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            } else if (e.Waiters == 0) {
                dropped = e.Blob;
                e.Blob = nullptr;
                e.State = LoadState::Empty;
            }
            vfsUnlock(&e.Mutex);
            vfsBlobRelease(dropped);
            countStats(pack, waited ? 0 : 1, waited ? 1 : 0, 0, 0);
            return blob;
        }
        if (e.State == LoadState::Loading) {
            e.Waiters++;
            if (tuzCondWait(&e.Cond, &e.Mutex) != XWAIT_OK)
                abort();
            e.Waiters--;
            waited = true;
            continue;
        }
        if (e.State == LoadState::Failed) {
            if (e.Resident)
                e.Stamp.store(pack->Clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            xerror *error = tuzErrorRef(e.Error);
            vfsUnlock(&e.Mutex);
            countStats(pack, 0, 1, 0, 0);
            tuzSetErrorTake(error);
            return nullptr;
        }
        e.State = LoadState::Loading;
        vfsUnlock(&e.Mutex);
        break;
    }
    countStats(pack, 0, 1, 1, 0);
    tuzClearError();
    VfsBlob *blob = decodeEntry(pack, e);
    if (!blob) {
        publishFailed(pack, e);
        return nullptr;
    }
    publishLoaded(pack, e, blob);
    return blob;
}

/* ---- provider callbacks ---- */

xvfspack *packOf(ptr context) { return static_cast<xvfspack *>(context); }
void contextRetain(ptr context) { tuzVfsPackRef(packOf(context)); }
void contextRelease(ptr context) { tuzVfsPackDestroy(packOf(context)); }

xvfslookup packStat(ptr context, xvfscase caseMode, xstrview relative, bool, xfileinfo *info)
{
    return vfsTreeStat(&packOf(context)->Tree, caseMode, relative, info);
}

xvfslookup packOpen(ptr context, xvfscase caseMode, xstrview relative, const xfileoptions *options, xvfsfile_v1 *file)
{
    xvfspack *pack = packOf(context);
    const VfsNode *n = vfsTreeFind(&pack->Tree, caseMode, relative);
    if (!n || n->Directory)
        return XVFS_LOOKUP_MISS;
    if (options->Flags & kVfsWriteFlags) {
        vfsRaise(XERR_UNSUPPORTED, XVFS_ERROR_UNSUPPORTED, "pack-open", "the pack provider is read-only");
        return XVFS_LOOKUP_ERROR;
    }
    VfsBlob *blob = acquire(pack, pack->Entries[n->Item]);
    if (!blob)
        return XVFS_LOOKUP_ERROR;
    return vfsBlobFileOpen(blob, options->Flags, "pack-seek", file) ? XVFS_LOOKUP_OPENED : XVFS_LOOKUP_ERROR;
}

xvfslookup packDirOpen(ptr context, xvfscase caseMode, xstrview relative, uint32_t, xvfsdir_v1 *dir)
{
    xvfspack *pack = packOf(context);
    return vfsTreeDirOpen(&pack->Tree, caseMode, relative, pack, contextRetain, contextRelease, dir);
}

const xvfsprovider_v1 kPackProvider = {
    .Size = 64,
    .Version = TUZ_VFS_PROVIDER_VERSION,
    .Capabilities = XVFS_PROVIDER_STAT | XVFS_PROVIDER_DIRECTORY,
    .ContextRetain = contextRetain,
    .ContextRelease = contextRelease,
    .Open = packOpen,
    .Stat = packStat,
    .DirOpen = packDirOpen,
    .OpenNative = nullptr,
};

bool readAtExact(xfile *file, uint64_t offset, void *buffer, size_t size)
{
    size_t n = 0;
    return tuzReadAtFull(file, offset, buffer, size, &n);
}

}  // namespace

extern "C" {

bool tuzVfsPackReadRange(const VfsPackRange *range, uint64_t offset, void *buffer, size_t size, cstr stage)
{
    if (offset > range->Length || size > range->Length - offset || offset > UINT64_MAX - range->Offset ||
        size > UINT64_MAX - range->Offset - offset) {
        corrupt(stage, "the archive range is truncated or overflows");
        return false;
    }
    uint64_t at = range->Offset + offset;
    size_t done = 0;
    while (done < size) {
        size_t n = 0;
        if (!tuzReadAt(range->Source, at + done, static_cast<uint8_t *>(buffer) + done, size - done, &n))
            return false;
        if (n == 0) {
            corrupt(stage, "the archive source ended before the declared range");
            return false;
        }
        done += n;
    }
    return true;
}

tuzpacklocate tuzVfsPackLocate(xfile *file, uint64_t fileSize, uint64_t *offset, uint64_t *length, int32_t *format)
{
    if (!file || !offset || !length || !format) {
        tuzRaiseArgument();
        return TUZ_PACK_LOCATE_ERROR;
    }
    uint8_t tail[kZozTrailerSize], magic[8];
    if (fileSize >= kZozTrailerSize) {
        if (!readAtExact(file, fileSize - kZozTrailerSize, tail, kZozTrailerSize))
            return TUZ_PACK_LOCATE_ERROR;
        if (memcmp(tail, kZozTrailerMagic, 8) == 0) {
            uint64_t total = loadLe64(tail + kZozTTotalSize);
            if (total < kZozSmallest || total > fileSize)
                return TUZ_PACK_LOCATE_NONE;
            if (!readAtExact(file, fileSize - total, magic, 8))
                return TUZ_PACK_LOCATE_ERROR;
            if (memcmp(magic, kZozHeaderMagic, 8) != 0)
                return TUZ_PACK_LOCATE_NONE;
            *offset = fileSize - total;
            *length = total;
            *format = XVFS_PACK_TUZ_V1;
            return TUZ_PACK_LOCATE_FOUND;
        }
    }
    if (fileSize < kNvoTrailerSize)
        return TUZ_PACK_LOCATE_NONE;
    if (!readAtExact(file, fileSize - kNvoTrailerSize, tail, kNvoTrailerSize))
        return TUZ_PACK_LOCATE_ERROR;
    if (memcmp(tail, kNvoTrailerMagic, 8) != 0)
        return TUZ_PACK_LOCATE_NONE;
    uint64_t start = loadLe64(tail + kNvoTStartOffset);
    if (start > fileSize || fileSize - start <= kNvoSmallest - 1)
        return TUZ_PACK_LOCATE_NONE;
    if (!readAtExact(file, start, magic, 8))
        return TUZ_PACK_LOCATE_ERROR;
    if (memcmp(magic, kNvoHeaderMagic, 8) != 0)
        return TUZ_PACK_LOCATE_NONE;
    *offset = start;
    *length = fileSize - start;
    *format = XVFS_PACK_NVOPACK_V1;
    return TUZ_PACK_LOCATE_FOUND;
}

void tuzVfsPackOptionsInit(xvfspackoptions *options)
{
    if (!options) {
        tuzRaiseArgument();
        return;
    }
    *options = {kOptionsSize,
                TUZ_VFS_PACK_OPTIONS_VERSION,
                XVFS_PACK_AUTO,
                TUZ_VFS_PACK_MAX_ENTRIES_DEFAULT,
                TUZ_VFS_PACK_MAX_INDEX_BYTES_DEFAULT,
                TUZ_VFS_PACK_MAX_ENTRY_BYTES_DEFAULT,
                TUZ_VFS_PACK_MAX_DECODED_BYTES_DEFAULT,
                TUZ_VFS_PACK_CACHE_BYTES_DEFAULT};
}

xvfspack *tuzVfsPackCreate(xfile *source, uint64_t offset, uint64_t length, const xvfspackoptions *options)
{
    xvfspackoptions o;
    tuzVfsPackOptionsInit(&o);
    if (options) {
        if (options->Size < kOptionsSize) {
            tuzRaiseArgument();
            return nullptr;
        }
        memcpy(&o, options, kOptionsSize);
        o.Size = kOptionsSize;
    }
    uint32_t flags = source ? tuzFileFlags(source) : 0;
    if (!source || !(flags & XFILE_READ) || (flags & XFILE_ASYNC) || length < kNvoSmallest || !optionsValid(o)) {
        tuzRaiseArgument();
        return nullptr;
    }
    VfsPackRange range{source, offset, length};
    uint8_t header[kZozHeaderSize];
    if (!tuzVfsPackReadRange(&range, 0, header, sizeof header, "pack-header"))
        return nullptr;
    bool zoz = memcmp(header, kZozHeaderMagic, 8) == 0, nvo = memcmp(header, kNvoHeaderMagic, 8) == 0;
    int32_t want = tuzEnumRaw(o.Format);
    if (want == XVFS_PACK_TUZ_V1 && !zoz) {
        corrupt("pack-header", "the source does not contain the requested TUZ pack format");
        return nullptr;
    }
    if (want == XVFS_PACK_NVOPACK_V1 && !nvo) {
        corrupt("pack-header", "the source does not contain the requested NVOPACK format");
        return nullptr;
    }
    if (!zoz && !nvo) {
        corrupt("pack-header", "the archive header magic is unknown");
        return nullptr;
    }
    Parsed p{};
    bool ok = zoz ? parseZoz(range, header, o, p) : parseNvo(range, header, o, p);
    auto *pack = ok ? static_cast<xvfspack *>(tuzCallocAt(1, sizeof(xvfspack), TUZ_HERE)) : nullptr;
    if (pack) {
        pack->Range = range;
        pack->Options = o;
        pack->Format = p.Format;
        if (!packBuild(pack, p)) {
            tuzFree(pack);
            pack = nullptr;
        } else if (!tuzMutexInit(&pack->CacheMutex)) {
            entriesUnit(pack->Entries, pack->EntryCount);
            vfsTreeFree(&pack->Tree);
            tuzFree(pack);
            pack = nullptr;
        }
    }
    tuzFree(p.Index);
    if (!pack)
        return nullptr;
    pack->CaseCollision = pack->Tree.CaseCollision;
    new (&pack->Count) std::atomic<int32_t>(1);
    new (&pack->Clock) std::atomic<uint64_t>(0);
    return pack;
}

void tuzVfsPackRef(xvfspack *pack) { vfsRefChecked(pack); }

void tuzVfsPackDestroy(xvfspack *pack)
{
    if (!pack || !vfsRelease(pack->Count))
        return;
    entriesUnit(pack->Entries, pack->EntryCount);
    vfsTreeFree(&pack->Tree);
    if (!tuzMutexUnit(&pack->CacheMutex))
        abort();
    {
        TuzErrorAside aside;
        tuzClose(pack->Range.Source);
    }
    tuzFree(pack);
}

xvfspackformat tuzVfsPackFormat(const xvfspack *pack)
{
    if (!pack) {
        tuzRaiseArgument();
        return XVFS_PACK_AUTO;
    }
    return pack->Format;
}

bool tuzVfsPackStats(xvfspack *pack, xvfspackstats *stats)
{
    if (!pack || !stats) {
        tuzRaiseArgument();
        return false;
    }
    vfsLock(&pack->CacheMutex);
    *stats = pack->Stats;
    vfsUnlock(&pack->CacheMutex);
    return true;
}

xvfsmount *tuzVfsPackMount(xvfs *vfs, cstr prefix, int32_t priority, xvfscase caseMode, xvfspack *pack, uint32_t flags)
{
    if (!vfs || !pack) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (tuzEnumRaw(caseMode) == XVFS_CASE_ASCII_INSENSITIVE && pack->CaseCollision) {
        vfsRaise(XERR_EXISTS, XVFS_ERROR_MOUNT, "pack-mount", "the pack contains paths that collide under ASCII folding");
        return nullptr;
    }
    return tuzVfsMount(vfs, prefix, priority, caseMode, &kPackProvider, pack, flags);
}

}  // extern "C"
