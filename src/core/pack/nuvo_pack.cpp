/* The pack sub-command: writes a site directory as a ZOZAVER archive after a
 * copy of the running executable (entries above 64 bytes raw LZMA1 when that
 * is smaller), validates the output by locating and mounting it, and lists,
 * extracts or strips the archive of an executable. Lines start "[pack] ";
 * exit codes 0 success, 1 failure, 2 misuse. */
#include "core/host_internal.h"

#include <tuz/crc32.h>
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>
#include <tuz_host.h>
#include <tuz_pack_layout.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace tuzpack;

namespace {

// nuvoPackWalkSite accepts exactly this many files and fails on the next one.
constexpr uint32_t kMaxEntries = 100000;
constexpr size_t kCopyStep = 65536;
// Limit of 1 GiB for one source file, since writeEntries holds a whole file in memory.
constexpr size_t kEntryLimit = size_t(1) << 30;
// Limit of 8 GiB on the sum of uncompressed sizes across all entries.
constexpr uint64_t kDecodedBudget = uint64_t(8) << 30;
constexpr uint64_t kIndexLimit = uint64_t(64) << 20;
constexpr size_t kLzmaThreshold = 64;
// Set on the temporary file so that the finished output can be run.
constexpr uint32_t kOutputMode = 0755;

// Writes the low byte first whatever the host's byte order, so 0x1234 becomes 34 12. The wider
// versions follow the same order, which the tuzLoadLe readers expect.
void store16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void store32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void store64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void usage()
{
    fputs("usage:\n"
          "  nuvo pack <site-dir> -o <out>              pack site onto nuvo\n"
          "  nuvo pack --list <executable>              list archive entries\n"
          "  nuvo pack --extract <executable> -d <dir>  extract archive\n"
          "  nuvo pack --strip <executable> -o <out>    restore base binary\n",
          stdout);
}

// Copies size bytes from the start of source to target.
bool copyPrefix(xfile *source, xfile *target, uint64_t size)
{
    // A failed allocation only clears ok, which skips the loop and returns false. A size of zero
    // copies nothing and succeeds.
    auto *buffer = static_cast<uint8_t *>(tuzMalloc(kCopyStep));
    bool ok = buffer != nullptr;
    for (uint64_t at = 0; ok && at < size;) {
        // The last step is cut to what remains: 150000 bytes go as 65536, 65536 and 18928. Reads
        // name their offset, while writes continue at the target's current position.
        size_t step = size - at < kCopyStep ? size_t(size - at) : kCopyStep, got = 0, put = 0;
        ok = tuzReadAtFull(source, at, buffer, step, &got) && got == step && tuzWriteFull(target, buffer, step, &put) &&
             put == step;
        at += step;
    }
    tuzFree(buffer);
    return ok;
}

// Frees the strings that nuvoPackWalkSite handed over, then resets the list so that it can be
// freed again or reused.
void listFree(nuvopacklist *list)
{
    for (uint32_t i = 0; i < list->Count; ++i) {
        tuzFree(list->Items[i].Relative);
        tuzFree(list->Items[i].Full);
    }
    tuzFree(list->Items);
    *list = {};
}

// Orders by plain byte value, so "B.txt" comes before "a.txt". This keeps the entry order
// independent of how the file system enumerates directories.
int compareEntries(const void *a, const void *b)
{
    return strcmp(static_cast<const nuvopackentry *>(a)->Relative, static_cast<const nuvopackentry *>(b)->Relative);
}

// The output file of one write: deleted unless the write is committed.
// An output file is written beside its target under a temporary name and
// takes the target's name in one rename once it is whole and checked: a
// failure part-way (a full disk, a file size limit) leaves the file that
// had the name as it was.
struct Output {
    // Borrowed, not copied: the caller's string must outlive this object.
    const char *Path;
    // Non-null for as long as a temporary file exists that abandon() must delete.
    str Temp = nullptr;
    xfile *File = nullptr;
    explicit Output(const char *path) : Path(path) {}
    // A copy would close the same handle and delete the same file a second time.
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() { abandon(); }
    bool create()
    {
        // The parent directory keeps the later rename within one file system. A bare name such as
        // "nuvo2" has no parent part and uses ".".
        str directory = tuzPathParent(Path);
        File = tuzFileTemp(directory && *directory ? directory : ".", ".nuvo-pack-", ".part", &Temp);
        tuzFree(directory);
        // If setting the mode fails, File and Temp stay set, and abandon() cleans them up.
        return File != nullptr && tuzPathSetMode(Temp, false, kOutputMode);
    }
    // Forgets the handle even when closing fails, so abandon() cannot close it twice. The result
    // matters because a write error may surface only at close.
    bool close()
    {
        bool ok = tuzClose(File);
        File = nullptr;
        return ok;
    }
    // Call after close(). On success Temp is cleared, which leaves the destructor nothing to
    // delete; on failure it stays set, so the temporary file is still removed.
    bool commit()
    {
        bool ok = Temp && tuzFileMove(Temp, Path, true);
        if (ok) {
            tuzFree(Temp);
            Temp = nullptr;
        }
        return ok;
    }
    // May be called repeatedly, and after a commit it touches no file. nuvoPackWrite calls it
    // explicitly and the destructor then runs it again.
    void abandon()
    {
        if (File)
            tuzClose(File);
        File = nullptr;
        if (Temp)
            tuzFileDelete(Temp);
        tuzFree(Temp);
        Temp = nullptr;
        tuzClearError();
    }
};

struct PackStats {
    uint32_t Lzma = 0, Store = 0;
};

// Writes entry data and fills the index; returns false after printing.
bool writeEntries(const nuvopacklist &list, xfile *out, uint8_t *index, uint64_t *dataSize, uint64_t *decoded,
                  PackStats *stats)
{
    // Offsets count from the start of the archive, not of the file, and the first data follows the
    // header. Two bodies of 100 and 50 bytes get kZozHeaderSize and kZozHeaderSize + 100, for a
    // data size of 150.
    uint64_t offset = kZozHeaderSize;
    size_t at = 0;
    for (uint32_t i = 0; i < list.Count; ++i) {
        const nuvopackentry &e = list.Items[i];
        size_t size = 0;
        uint8_t *data = tuzFileReadAllLimit(e.Full, kEntryLimit, &size);
        // The sum cannot overflow: the running total is at most 8 GiB and one file adds at most 1
        // GiB. Reaching the budget exactly is still allowed.
        if (!data || *decoded + size > kDecodedBudget) {
            tuzFree(data);
            printf("[pack] cannot read or entry budget exceeded: %s\n", e.Full);
            return false;
        }
        *decoded += size;
        uint8_t *packed = nullptr;
        size_t packedSize = 0;
        if (size > kLzmaThreshold) {
            packed = tuz::host::lzma1Encode(data, size, &packedSize);
            // Equal size counts as no gain, so a 1000-byte file that packs to 1000 is stored raw.
            // An encoder that returns null also falls back to raw storage instead of failing the
            // pack.
            if (packed && packedSize >= size) {
                tuzFree(packed);
                packed = nullptr;
            }
        }
        const uint8_t *body = packed ? packed : data;
        size_t bodySize = packed ? packedSize : size, put = 0;
        bool ok = tuzWriteFull(out, body, bodySize, &put) && put == bodySize;
        // Taken over the original bytes, not the packed ones, so it checks the decoded result. It
        // has to come before data is freed.
        uint32_t crc = tuzCrc32(data, size);
        tuzFree(packed);
        tuzFree(data);
        if (!ok) {
            printf("[pack] data write failed: %s\n", e.Relative);
            return false;
        }
        size_t pathSize = strlen(e.Relative);
        // Records vary in length: a fixed part, then the path without a terminator. There is no
        // bounds check here because nuvoPackWrite sized the buffer with the same sum, so the list
        // must not change in between.
        uint8_t *r = index + at;
        // The narrowing loses nothing, as nuvoPackWrite has already refused paths over 65535
        // bytes.
        store16(r + kZozRPathSize, uint16_t(pathSize));
        r[kZozRCodec] = packed ? kCodecLzma1 : kCodecStore;
        store64(r + kZozRDataOffset, offset);
        store64(r + kZozRStoredSize, bodySize);
        store64(r + kZozRUncompressedSize, size);
        store32(r + kZozRCrc, crc);
        memcpy(r + kZozRecordSize, e.Relative, pathSize);
        at += kZozRecordSize + pathSize;
        offset += bodySize;
        ++(packed ? stats->Lzma : stats->Store);
    }
    *dataSize = offset - kZozHeaderSize;
    return true;
}

// Expects the output to be positioned right after the last entry's data. Index and trailer are
// appended there; the header then goes back to base, over the placeholder written earlier.
bool writeMetadata(xfile *out, uint64_t base, uint32_t count, uint64_t dataSize, uint64_t decoded,
                   const uint8_t *index, size_t indexSize, uint64_t *archiveSize)
{
    uint8_t header[kZozHeaderSize] = {}, trailer[kZozTrailerSize] = {};
    // kZozSmallest has to cover the header and trailer together. nuvoAppPackLocate subtracts this
    // total from the file size, so a wrong sum would point it away from the header.
    uint64_t total = dataSize + indexSize + kZozSmallest;
    memcpy(header + kZozHMagic, kZozHeaderMagic, 8);
    store16(header + kZozHVersion, kZozVersion);
    store32(header + kZozHHeaderSize, kZozHeaderSize);
    store32(header + kZozHEntryCount, count);
    // This and the index offset are relative to the archive, so the length of the base executable
    // does not appear in them.
    store64(header + kZozHDataOffset, kZozHeaderSize);
    store64(header + kZozHDataSize, dataSize);
    store64(header + kZozHIndexOffset, kZozHeaderSize + dataSize);
    store64(header + kZozHIndexSize, indexSize);
    store64(header + kZozHTotalSize, total);
    store64(header + kZozHDecodedSize, decoded);
    store32(header + kZozHIndexCrc, tuzCrc32(index, indexSize));
    memcpy(trailer + kZozTMagic, kZozTrailerMagic, 8);
    store64(trailer + kZozTTotalSize, total);
    // One checksum runs over the start of the trailer and on through the whole header, so all
    // those fields must be filled in before this line.
    uint32_t crc = tuzCrc32Update(tuzCrc32(trailer, kZozTCrcSpan), header, kZozHeaderSize);
    store32(trailer + kZozTMetaCrc, crc);
    size_t put = 0, put2 = 0, put3 = 0;
    *archiveSize = total;
    // The chain stops at the first failure, so the header is written only after the index and
    // trailer are complete.
    return tuzWriteFull(out, index, indexSize, &put) && put == indexSize &&
           tuzWriteFull(out, trailer, kZozTrailerSize, &put2) && put2 == kZozTrailerSize &&
           tuzWriteAtFull(out, base, header, kZozHeaderSize, &put3) && put3 == kZozHeaderSize && tuzFlush(out);
}

// Finds the archive the same way the running program does, then mounts it in a throwaway file
// system to prove that it can be mounted.
bool validateOutput(const char *out, uint32_t count)
{
    char message[NUVO_MESSAGE_SIZE] = "";
    nuvoapppack record;
    int found = nuvoAppPackLocate(out, &record, message, sizeof message);
    bool ok = found == 1 && record.Format == XVFS_PACK_TUZ_V1 && record.EntryCount == count;
    if (ok) {
        xvfs *vfs = tuzVfsCreate();
        xvfsmount *mount =
            vfs ? tuzVfsPackMount(vfs, "/", 0, XVFS_CASE_ASCII_INSENSITIVE, record.Pack, 0) : nullptr;
        ok = mount != nullptr;
        // Takes the record along with the file system and mount, so this path does not call
        // nuvoAppPackClose. It also runs when creating either of them failed.
        nuvoPackVfsClose(&record, vfs, mount);
    } else {
        nuvoAppPackClose(&record);
    }
    // The message stays empty when the mount, format or entry count was the problem, and the colon
    // is then left out.
    if (!ok)
        printf("[pack] output validation failed%s%s\n", message[0] ? ": " : "", message);
    return ok;
}

// Applies at every depth and to directories too; the comparison is case-sensitive.
bool isSkipped(const char *name) { return strcmp(name, ".DS_Store") == 0 || strcmp(name, "Thumbs.db") == 0; }

struct ListState {
    uint32_t Files = 0;
    uint64_t Bytes = 0;
};

bool listVisit(const char *, const char *relative, const xfileinfo *info, void *user)
{
    // Returns true to keep the walk going, since false would end it. Directories are therefore
    // neither printed nor counted.
    if (info->Type != XFILE_TYPE_FILE)
        return true;
    auto *state = static_cast<ListState *>(user);
    printf("%12llu %s\n", (unsigned long long)info->Size, relative);
    state->Files++;
    state->Bytes += info->Size;
    return true;
}

struct ExtractState {
    xvfs *Vfs;
    const char *Dir;
    uint32_t Files = 0;
};

bool extractVisit(const char *virtualPath, const char *relative, const xfileinfo *info, void *user)
{
    auto *state = static_cast<ExtractState *>(user);
    char *target = tuzPathJoin(state->Dir, relative);
    bool ok = target != nullptr;
    // The walk visits a directory before its contents, so the folder exists by the time its files
    // are copied.
    if (ok && info->Type == XFILE_TYPE_DIRECTORY)
        ok = tuzPathExists(target) || tuzDirCreateAll(target);
    else if (ok && info->Type == XFILE_TYPE_FILE)
        ok = nuvoPackCopyOut(state->Vfs, virtualPath, target) && ++state->Files;
    else
        ok = false;
    tuzFree(target);
    return ok;
}

}  // namespace

extern "C" {

// Expects argv[0] to be the sub-command's own name, so argv[1] is either a mode switch or the site
// directory.
int nuvoPackCommand(int argc, char **argv)
{
    if (argc < 2) {
        usage();
        return 2;
    }
    const char *mode = argv[1];
    bool packMode = mode[0] != '-';
    if (!packMode && strcmp(mode, "--list") != 0 && strcmp(mode, "--extract") != 0 && strcmp(mode, "--strip") != 0) {
        usage();
        return 2;
    }
    // In pack mode the site already fills the positional slot, so one more plain word is a usage
    // error. The other modes take the executable from the loop below.
    const char *positional = packMode ? mode : nullptr, *out = nullptr, *dir = nullptr;
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        // A repeated -o, or one with no value after it, fails this test and ends in the usage
        // branch. For "site -o out", i is 2 here and the value is taken from index 3.
        if (strcmp(a, "-o") == 0 && !out && i + 1 < argc) {
            out = argv[++i];
        } else if (strcmp(a, "-d") == 0 && !dir && i + 1 < argc) {
            dir = argv[++i];
        } else if (a[0] == '-' || positional) {
            usage();
            return 2;
        } else {
            positional = a;
        }
    }
    if (packMode && out)
        return nuvoPackWrite(positional, out);
    if (positional && strcmp(mode, "--list") == 0)
        return nuvoPackList(positional);
    if (positional && dir && strcmp(mode, "--extract") == 0)
        return nuvoPackExtract(positional, dir);
    if (positional && out && strcmp(mode, "--strip") == 0)
        return nuvoPackStrip(positional, out);
    // Reached when a mode lacks something it needs, for example a pack without -o or an extract
    // without -d.
    usage();
    return 2;
}

// True only when both files exist and report the same device and identity, so different spellings
// of one path still match. False also covers a missing file, the usual case for a new output, and
// a platform that gives no identity.
bool nuvoPackSameFile(const char *a, const char *b)
{
    xfileinfo x, y;
    bool existsX = false, existsY = false;
    if (!tuzFileStatQuiet(a, true, &existsX, &x) || !tuzFileStatQuiet(b, true, &existsY, &y) || !existsX ||
        !existsY)
        return false;
    return (x.Available & XFILE_INFO_IDENTITY) && (y.Available & XFILE_INFO_IDENTITY) && x.Device == y.Device &&
           x.Identity == y.Identity;
}

// Appends to the list depth first. Entries gathered before a failure stay in it, so the caller
// must free the list on either result.
bool nuvoPackWalkSite(nuvopacklist *list, const char *directory, const char *prefix, char *message)
{
    xdir *dir = tuzDirOpen(directory, XDIR_STAT);
    if (!dir) {
        snprintf(message, NUVO_MESSAGE_SIZE, "cannot open directory: %s", directory);
        return false;
    }
    bool ok = true;
    xdirentry entry;
    for (;;) {
        xdirnext next = tuzDirNext(dir, &entry);
        if (next == XDIR_NEXT_END)
            break;
        if (next == XDIR_NEXT_ERROR) {
            snprintf(message, NUVO_MESSAGE_SIZE, "cannot enumerate directory: %s", directory);
            ok = false;
            break;
        }
        const char *name = entry.Name.Data;
        if (isSkipped(name))
            continue;
        xfiletype type = entry.Info.Type;
        // Anything that is neither a directory nor a regular file is passed over without failing
        // the pack.
        if (type != XFILE_TYPE_DIRECTORY && type != XFILE_TYPE_FILE)
            continue;
        // The relative path is the name inside the archive and uses "/" throughout: "index.html"
        // at the top, "css/a.css" below. The full path is only for reading the file.
        char *relative = *prefix ? tuzFormat("%s/%s", prefix, name) : tuzStrDup(name);
        char *full = tuzPathJoin(directory, name);
        if (!relative || !full) {
            tuzFree(relative);
            tuzFree(full);
            nuvoSetMessage(message, NUVO_MESSAGE_SIZE, "out of memory");
            ok = false;
            break;
        }
        if (type == XFILE_TYPE_DIRECTORY) {
            // Directories get no entry of their own, so an empty one leaves no trace in the
            // archive. Both strings must live until the recursion returns.
            ok = nuvoPackWalkSite(list, full, relative, message);
            tuzFree(relative);
            tuzFree(full);
            if (!ok)
                break;
            continue;
        }
        if (list->Count == kMaxEntries) {
            nuvoSetMessage(message, NUVO_MESSAGE_SIZE, "site exceeds the pack entry limit");
            ok = false;
        } else if (list->Count == list->Capacity) {
            // Grows 64, 128, 256 and so on. With the entry limit tested first, capacity stops at
            // 131072 and the doubling cannot overflow.
            uint32_t grown = list->Capacity ? list->Capacity * 2 : 64;
            // Kept in a separate variable so that, if growing fails, the list still owns its old
            // array and can be freed.
            auto *items = static_cast<nuvopackentry *>(tuzRealloc(list->Items, grown * sizeof(nuvopackentry)));
            if (items) {
                list->Items = items;
                list->Capacity = grown;
            } else {
                nuvoSetMessage(message, NUVO_MESSAGE_SIZE, "out of memory");
                ok = false;
            }
        }
        // The strings are not in the list yet, so they have to be freed here.
        if (!ok) {
            tuzFree(relative);
            tuzFree(full);
            break;
        }
        // From here the list owns both strings, and listFree releases them.
        list->Items[list->Count++] = nuvopackentry{relative, full};
    }
    tuzDirClose(dir);
    return ok;
}

// Works on a temporary file up to the final rename: copy the base, write the entries, add the
// metadata, close, validate, commit. Each failure goes through the cleanup at the end.
int nuvoPackWrite(const char *site, const char *out)
{
    char *marker = tuzPathJoin(site, "nuvo.json");
    bool hasConfig = marker && tuzFileExists(marker);
    tuzFree(marker);
    if (!hasConfig) {
        printf("[pack] site directory must contain nuvo.json: %s\n", site);
        return 1;
    }
    char *self = tuzPathExecutable();
    if (!self) {
        printf("[pack] cannot locate self executable\n");
        return 1;
    }
    // Stays at failure until the rename has succeeded, so the jumps to done need not set it.
    int code = 1;
    // Declared before the first goto because C++ forbids jumping forward past an initialisation
    // into its scope. Later variables sit in an inner block for the same reason.
    nuvopacklist list{};
    uint8_t *index = nullptr;
    xfile *exe = nullptr;
    Output output(out);
    char message[NUVO_MESSAGE_SIZE] = "";
    nuvoapppack located;
    uint64_t base = 0;
    int found = 0;
    if (nuvoPackSameFile(self, out)) {
        printf("[pack] output must differ from the running executable\n");
        goto done;
    }
    found = nuvoAppPackLocate(self, &located, message, sizeof message);
    if (found < 0) {
        printf("[pack] %s\n", message);
        goto done;
    }
    if (found > 0)
        printf("[pack] base already packed, stripping previous archive\n");
    // Packing again replaces the old archive instead of stacking a second one: for a 5000-byte
    // executable whose archive starts at 4000, only the first 4000 bytes are the base.
    base = found > 0 ? located.Offset : 0;
    if (found == 0) {
        xfileinfo info;
        bool exists = false;
        // If this query fails, base stays 0 and is refused below.
        if (tuzFileStatQuiet(self, true, &exists, &info) && exists)
            base = info.Size;
    }
    // Closing zeroes the record, so the offset had to be read first.
    nuvoAppPackClose(&located);
    if (base == 0) {
        printf("[pack] empty base executable\n");
        goto done;
    }
    // Cleared so that text from the lookup cannot be printed as the reason for a failed walk.
    message[0] = 0;
    if (!nuvoPackWalkSite(&list, site, "", message)) {
        printf("[pack] %s\n", message[0] ? message : "walk failed");
        goto done;
    }
    if (list.Count == 0) {
        printf("[pack] site directory is empty\n");
        goto done;
    }
    qsort(list.Items, list.Count, sizeof(nuvopackentry), compareEntries);
    {
        uint64_t indexSize = 0;
        for (uint32_t i = 0; i < list.Count; ++i) {
            size_t pathSize = strlen(list.Items[i].Relative);
            // Must match how far writeEntries advances per record, since the buffer is allocated
            // to exactly this sum. The limit is tested at each step, so the total stops growing
            // early.
            indexSize += kZozRecordSize + pathSize;
            if (pathSize < 1 || pathSize > 65535 || indexSize > kIndexLimit) {
                printf("[pack] path or index limit exceeded: %s\n", list.Items[i].Relative);
                goto done;
            }
        }
        index = static_cast<uint8_t *>(tuzCalloc(1, size_t(indexSize)));
        if (!index) {
            printf("[pack] out of memory\n");
            goto done;
        }
        exe = tuzOpen(self, XFILE_READ);
        if (!exe || !output.create()) {
            printf("[pack] cannot create output: %s\n", out);
            goto done;
        }
        static const uint8_t placeholder[kZozHeaderSize] = {};
        size_t put = 0;
        // The placeholder reserves the header's space, because its sizes and checksums are known
        // only after the entries are written.
        if (!copyPrefix(exe, output.File, base) || !tuzWriteFull(output.File, placeholder, kZozHeaderSize, &put) ||
            put != kZozHeaderSize) {
            printf("[pack] cannot write output: %s\n", out);
            goto done;
        }
        printf("[pack] base %llu bytes + %u files, compressing...\n", (unsigned long long)base, list.Count);
        uint64_t dataSize = 0, decoded = 0, archiveSize = 0;
        PackStats stats;
        if (!writeEntries(list, output.File, index, &dataSize, &decoded, &stats))
            goto done;
        if (!writeMetadata(output.File, base, list.Count, dataSize, decoded, index, size_t(indexSize), &archiveSize)) {
            printf("[pack] metadata write failed\n");
            goto done;
        }
        // Validation reopens the file by name, so everything must be written out and the handle
        // closed first.
        if (!output.close()) {
            printf("[pack] metadata write failed\n");
            goto done;
        }
        tuzClose(exe);
        exe = nullptr;
        // Checks the temporary file, so a bad archive never takes the target's name.
        if (!validateOutput(output.Temp, list.Count))
            goto done;
        if (!output.commit()) {
            printf("[pack] cannot replace output: %s\n", out);
            goto done;
        }
        printf("[pack] %s: %u entries (lzma %u, store %u), archive %llu bytes\n", out, list.Count, stats.Lzma,
               stats.Store, (unsigned long long)archiveSize);
        code = 0;
    }
done:
    // After a commit there is no file left to remove; on any other route this deletes the partial
    // output.
    output.abandon();
    if (exe)
        tuzClose(exe);
    tuzFree(index);
    listFree(&list);
    tuzFree(self);
    return code;
}

// On true the caller owns the record, file system and mount and releases them together with
// nuvoPackVfsClose. On false there is nothing left to release.
bool nuvoPackOpenArchive(const char *exe, nuvoapppack *record, xvfs **vfs, xvfsmount **mount, char *message)
{
    *vfs = nullptr;
    *mount = nullptr;
    int found = nuvoAppPackLocate(exe, record, message, NUVO_MESSAGE_SIZE);
    // A result of 0 is not an error for the lookup and carries no text, so the message is supplied
    // here.
    if (found == 0)
        nuvoSetMessage(message, NUVO_MESSAGE_SIZE, "no app pack appended");
    if (found != 1)
        return false;
    *vfs = tuzVfsCreate();
    *mount = *vfs ? tuzVfsPackMount(*vfs, "/", 0, XVFS_CASE_SENSITIVE, record->Pack, 0) : nullptr;
    // Also covers a file system that could not be created, as the mount is null then too.
    if (!*mount) {
        nuvoPackVfsClose(record, *vfs, nullptr);
        *vfs = nullptr;
        nuvoSetMessage(message, NUVO_MESSAGE_SIZE, "cannot mount application pack");
        return false;
    }
    return true;
}

// Calls visit for a directory before descending into it. A false from visit ends the whole walk,
// and every level above returns false as well.
bool nuvoPackWalkArchive(xvfs *vfs, const char *virtualDir, const char *relative, nuvopackvisit visit, void *user)
{
    xdir *dir = tuzVfsDirOpen(vfs, virtualDir, XDIR_STAT);
    if (!dir)
        return false;
    bool ok = true;
    xdirentry entry;
    for (;;) {
        xdirnext next = tuzDirNext(dir, &entry);
        if (next != XDIR_NEXT_ITEM) {
            // Reaching the end is success; any other result here is an enumeration error.
            ok = next == XDIR_NEXT_END;
            break;
        }
        const char *name = entry.Name.Data;
        // The root is handled apart to avoid "//name". An entry b in folder a gets path "/a/b" and
        // rel "a/b".
        char *path = strcmp(virtualDir, "/") == 0 ? tuzFormat("/%s", name) : tuzFormat("%s/%s", virtualDir, name);
        char *rel = *relative ? tuzFormat("%s/%s", relative, name) : tuzStrDup(name);
        ok = path && rel && visit(path, rel, &entry.Info, user);
        if (ok && entry.Info.Type == XFILE_TYPE_DIRECTORY)
            ok = nuvoPackWalkArchive(vfs, path, rel, visit, user);
        // Freed right after the visit and the recursion, so a visitor must not keep either
        // pointer.
        tuzFree(path);
        tuzFree(rel);
        if (!ok)
            break;
    }
    tuzDirClose(dir);
    return ok;
}

int nuvoPackList(const char *exe)
{
    nuvoapppack record;
    xvfs *vfs;
    xvfsmount *mount;
    char message[NUVO_MESSAGE_SIZE] = "";
    if (!nuvoPackOpenArchive(exe, &record, &vfs, &mount, message)) {
        printf("[pack] %s\n", message);
        return 1;
    }
    printf("%12s %s\n", "size", "path");
    ListState state;
    bool ok = nuvoPackWalkArchive(vfs, "/", "", listVisit, &state);
    // The totals appear only after a complete walk, though rows already printed remain.
    if (ok)
        printf("-- %u entries, %llu bytes (%s)\n", state.Files, (unsigned long long)state.Bytes,
               record.Format == XVFS_PACK_TUZ_V1 ? "tuz-v1" : "nvopack-v1");
    nuvoPackVfsClose(&record, vfs, mount);
    return ok ? 0 : 1;
}

// Writes straight to the target, without the temporary name that Output uses, so an existing file
// is truncated as soon as it is opened.
bool nuvoPackCopyOut(xvfs *vfs, const char *virtualPath, const char *target)
{
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_READ;
    xfile *in = tuzVfsOpen(vfs, virtualPath, &options);
    if (!in)
        return false;
    // Reset so that no read setting carries over into the write options.
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_WRITE | XFILE_CREATE | XFILE_TRUNCATE;
    options.Mode = 0666;
    options.Share = XFILE_SHARE_READ;
    xfile *out = tuzFileOpen(target, &options);
    auto *buffer = out ? static_cast<uint8_t *>(tuzMalloc(kCopyStep)) : nullptr;
    bool ok = buffer != nullptr;
    while (ok) {
        size_t got = 0, put = 0;
        ok = tuzRead(in, buffer, kCopyStep, &got);
        // A successful read of zero bytes is the end of the file and leaves ok true; a failed read
        // leaves it false.
        if (!ok || got == 0)
            break;
        ok = tuzWriteFull(out, buffer, got, &put) && put == got;
    }
    ok = ok && tuzFlush(out);
    tuzFree(buffer);
    tuzClose(in);
    // A failed close counts as a failed copy. It comes before the delete, so the partial file is
    // no longer open when it is removed.
    if (out && !tuzClose(out))
        ok = false;
    if (!ok && out)
        tuzFileDelete(target);
    return ok;
}

int nuvoPackExtract(const char *exe, const char *dir)
{
    nuvoapppack record;
    xvfs *vfs;
    xvfsmount *mount;
    char message[NUVO_MESSAGE_SIZE] = "";
    if (!nuvoPackOpenArchive(exe, &record, &vfs, &mount, message)) {
        printf("[pack] %s\n", message);
        return 1;
    }
    ExtractState state{vfs, dir};
    // Creates the directory when it is absent. If the walk stops early, files already extracted
    // stay in place.
    bool ok = (tuzPathExists(dir) || tuzDirCreateAll(dir)) && nuvoPackWalkArchive(vfs, "/", "", extractVisit, &state);
    nuvoPackVfsClose(&record, vfs, mount);
    if (!ok) {
        printf("[pack] extract failed\n");
        return 1;
    }
    printf("[pack] extracted %u entries to %s\n", state.Files, dir);
    return 0;
}

int nuvoPackStrip(const char *exe, const char *out)
{
    char message[NUVO_MESSAGE_SIZE] = "";
    nuvoapppack record;
    int found = nuvoAppPackLocate(exe, &record, message, sizeof message);
    if (found != 1) {
        printf("[pack] %s\n", found == 0 ? "no app pack appended" : message);
        return 1;
    }
    // Saved before the close, which zeroes the record.
    uint64_t base = record.Offset, archive = record.Size;
    nuvoAppPackClose(&record);
    if (nuvoPackSameFile(exe, out)) {
        printf("[pack] write failed: %s\n", out);
        return 1;
    }
    xfile *in = tuzOpen(exe, XFILE_READ);
    Output output(out);
    // The archive sits at the end, so the bytes before its offset are the base. With 5000 bytes
    // and an archive of 1000, 4000 are copied. The chain stops at the first failure, so the
    // target's name is taken only after a complete copy and a clean close.
    bool ok = in && output.create() && copyPrefix(in, output.File, base) && tuzFlush(output.File) &&
              output.close() && output.commit();
    if (in)
        tuzClose(in);
    if (!ok) {
        output.abandon();
        printf("[pack] write failed: %s\n", out);
        return 1;
    }
    printf("[pack] stripped %llu bytes -> %s\n", (unsigned long long)archive, out);
    return 0;
}

}  // extern "C"
