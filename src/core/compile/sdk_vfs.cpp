/* The SDK file system: a read-only VFS provider over the table of headers
 * and libraries generated at build time (stored as is, or raw LZMA1 with
 * its 5 property bytes). Mounted at "/" of the SDK namespace the compiler
 * reads: "include/X" finds the compiler's headers, "lib/X" its library,
 * "nuvo/…" the SDK headers. Every open decodes again; nothing is cached
 * but the order of the names. */
#include "core/compile/sdk_vfs.h"
#include "core/host_internal.h"

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/string.h>
#include <tuz_host.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern "C" const uint8_t nuvoSdkBlobData[];
#include "nuvo_sdk_table.inc"

namespace {

#define NUVO_SDK_RECORD(name, offset, stored, decoded, flags) {name, nuvoSdkBlobData + (offset), stored, decoded, flags},
const NuvoSdkRecord kRecords[] = {NUVO_SDK_RECORDS};
constexpr size_t kRecordCount = sizeof kRecords / sizeof *kRecords;
constexpr size_t kNameLimit = 4095;

struct SdkFile {
    const uint8_t *Data;
    uint8_t *Owned;
    uint64_t Size;
};

xvfslookup sdkOpen(ptr, xvfscase, xstrview relative, const xfileoptions *options, xvfsfile_v1 *file);
xvfslookup sdkStat(ptr, xvfscase, xstrview relative, bool, xfileinfo *info);

constexpr xvfsprovider_v1 kProvider = {64, 1, XVFS_PROVIDER_STAT, nullptr, nullptr, sdkOpen, sdkStat, nullptr, nullptr};
constexpr xvfsfileops_v1 kFileOps = {
    88,      1,       XVFS_FILE_READ_AT | XVFS_FILE_STAT, nullptr, nullptr, nuvoSdkFileReadAt, nullptr, nullptr,
    nuvoSdkFileStat, nullptr, nullptr, nuvoSdkFileClose};

// A name built on the stack, on the heap only when it is long.
struct NameBuffer {
    char Local[256];
    char *Text = Local;
    NameBuffer() = default;
    NameBuffer(const NameBuffer &) = delete;
    NameBuffer &operator=(const NameBuffer &) = delete;
    ~NameBuffer()
    {
        if (Text != Local)
            tuzFree(Text);
    }
    bool reserve(size_t size)
    {
        if (size <= sizeof Local)
            return true;
        Text = static_cast<char *>(tuzMalloc(size));
        if (!Text) {
            Text = Local;
            nuvoSdkError(ENOMEM, "open", "SDK VFS path allocation failed");
            return false;
        }
        return true;
    }
    bool join(const char *a, const char *b)
    {
        size_t na = strlen(a), nb = strlen(b);
        if (!reserve(na + nb + 1))
            return false;
        memcpy(Text, a, na);
        memcpy(Text + na, b, nb + 1);
        return true;
    }
};

// The records by name, sorted once: every include probes the table a few
// times, so a search beats a scan of every name.
const NuvoSdkRecord *const *sortedRecords()
{
    static const auto sorted = [] {
        std::array<const NuvoSdkRecord *, kRecordCount> out{};
        for (size_t i = 0; i < kRecordCount; ++i)
            out[i] = &kRecords[i];
        std::sort(out.begin(), out.end(),
                  [](const NuvoSdkRecord *a, const NuvoSdkRecord *b) { return strcmp(a->Name, b->Name) < 0; });
        return out;
    }();
    return sorted.data();
}

const NuvoSdkRecord *findSorted(const char *name)
{
    const NuvoSdkRecord *const *first = sortedRecords();
    const NuvoSdkRecord *const *last = first + kRecordCount;
    const NuvoSdkRecord *const *at = std::lower_bound(
        first, last, name, [](const NuvoSdkRecord *r, const char *key) { return strcmp(r->Name, key) < 0; });
    return at != last && strcmp((*at)->Name, name) == 0 ? *at : nullptr;
}

void fileInfo(xfileinfo *info, uint64_t size)
{
    memset(info, 0, sizeof *info);
    info->Type = XFILE_TYPE_FILE;
    info->Available = 1;
    info->Size = size;
}

// The table name a provider path maps to, or null for a miss; *error on failure.
char *mapPath(xstrview relative, const char *operation, bool *error)
{
    *error = false;
    if (relative.Size == 0)
        return nullptr;
    char *path = nuvoSdkPathNormalize(relative, operation);
    *error = path == nullptr;
    return path;
}

// The record of a normalised provider path, trying the compiler's Windows
// headers before its own for "include/"; null for a miss, *error on failure.
const NuvoSdkRecord *lookup(const char *path, bool *error)
{
    struct Prefix {
        const char *From;
        const char *To[2];
    };
    static constexpr Prefix kPrefixes[] = {{"include/", {"tcc/include_win/", "tcc/include/"}},
                                           {"lib/", {"tcc/lib/", nullptr}},
                                           {"nuvo/", {"nuvo/", nullptr}},
                                           {"nuvoroot/", {"nuvoroot/", nullptr}}};
    *error = false;
    for (const Prefix &p : kPrefixes) {
        size_t n = strlen(p.From);
        if (strncmp(path, p.From, n) != 0)
            continue;
        for (const char *to : p.To) {
            if (!to)
                break;
            NameBuffer name;
            if (!name.join(to, path + n)) {
                *error = true;
                return nullptr;
            }
            const NuvoSdkRecord *found = nuvoSdkBlobFind(name.Text, error);
            if (found || *error)
                return found;
        }
        return nullptr;
    }
    return nullptr;
}

xvfslookup sdkOpen(ptr, xvfscase, xstrview relative, const xfileoptions *options, xvfsfile_v1 *file)
{
    return nuvoSdkVfsOpen(nullptr, relative, options, file);
}

xvfslookup sdkStat(ptr, xvfscase, xstrview relative, bool, xfileinfo *info)
{
    return nuvoSdkVfsStat(nullptr, relative, info);
}

}  // namespace

extern "C" {

void nuvoSdkError(int code, const char *operation, const char *message)
{
    if (code == 0)
        code = EIO;
    xerrordesc desc{};
    desc.Kind = code == ENOMEM ? XERR_MEMORY : code == EACCES ? XERR_PERMISSION : XERR_IO;
    desc.Code = code;
    desc.SystemCode = code;
    desc.Domain = "nuvo.tcc-sdk";
    desc.Operation = operation;
    desc.Message = message;
    xerror *error = tuzErrorBuild(&desc);
    if (error)
        tuzSetErrorTake(error);
}

char *nuvoSdkPathNormalize(xstrview relative, const char *operation)
{
    if (relative.Size == 0)
        return nullptr;
    if (memchr(relative.Data, '\0', relative.Size)) {
        nuvoSdkError(EINVAL, "path", "SDK VFS path contains NUL");
        return nullptr;
    }
    char *path = static_cast<char *>(tuzMalloc(relative.Size + 1));
    if (!path) {
        nuvoSdkError(ENOMEM, operation, "SDK VFS path allocation failed");
        return nullptr;
    }
    for (size_t i = 0; i < relative.Size; ++i) {
        char c = relative.Data[i];
        path[i] = c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    path[relative.Size] = '\0';
    return path;
}

const NuvoSdkRecord *nuvoSdkBlobFind(const char *name, bool *failed)
{
    bool ignored;
    if (!failed)
        failed = &ignored;
    *failed = true;
    // Segments of the cleaned name, written over a copy as they are kept.
    size_t size = strlen(name);
    NameBuffer buffer;
    if (!buffer.reserve(size + 1))
        return nullptr;
    char *clean = buffer.Text;
    size_t out = 0;
    for (size_t i = 0; i <= size;) {
        size_t j = i;
        while (j < size && name[j] != '/' && name[j] != '\\')
            ++j;
        size_t n = j - i;
        if (n >= kNameLimit) {
            nuvoSdkError(ENAMETOOLONG, "open", "SDK VFS path too long");
            return nullptr;
        }
        const char *seg = name + i;
        if (n == 2 && seg[0] == '.' && seg[1] == '.' && out > 0 &&
            !(out == 2 && clean[0] == '.' && clean[1] == '.') &&
            !(out > 2 && strcmp(clean + out - 3, "/..") == 0)) {
            while (out > 0 && clean[out - 1] != '/')
                --out;
            if (out > 0)
                --out;
        } else if (n > 0 && !(n == 1 && seg[0] == '.')) {
            if (out > 0)
                clean[out++] = '/';
            for (size_t k = 0; k < n; ++k)
                clean[out++] = (seg[k] >= 'A' && seg[k] <= 'Z') ? char(seg[k] - 'A' + 'a') : seg[k];
        }
        i = j + 1;
    }
    clean[out] = '\0';
    if (out >= kNameLimit) {
        nuvoSdkError(ENAMETOOLONG, "open", "SDK VFS path too long");
        return nullptr;
    }
    *failed = false;
    return findSorted(clean);
}

uint8_t *nuvoSdkBlobLoad(const NuvoSdkRecord *record, const uint8_t **data)
{
    *data = nullptr;
    const NuvoSdkRecord *r = record;
    const uint8_t *stored = r ? r->Data : nullptr;
    if (stored && r->Flags == 0) {
        *data = stored;
        return nullptr;
    }
    if (stored && r->Flags == 1 && r->Stored > 5) {
        auto *buffer = static_cast<uint8_t *>(tuzMalloc(r->Decoded ? r->Decoded : 1));
        if (!buffer) {
            nuvoSdkError(ENOMEM, "open", "SDK resource materialization failed");
            return nullptr;
        }
        tuz::host::Lzma1Result result = tuz::host::lzma1Decode(stored, r->Stored, buffer, r->Decoded);
        if (result == tuz::host::Lzma1Result::Ok) {
            *data = buffer;
            return buffer;
        }
        tuzFree(buffer);
        if (result == tuz::host::Lzma1Result::Memory) {
            nuvoSdkError(ENOMEM, "open", "SDK resource materialization failed");
            return nullptr;
        }
    }
    nuvoSdkError(EIO, "open", "SDK resource materialization failed");
    return nullptr;
}

xvfslookup nuvoSdkVfsOpen(ptr, xstrview relative, const xfileoptions *options, xvfsfile_v1 *file)
{
    bool error;
    char *path = mapPath(relative, "open", &error);
    if (!path)
        return error ? XVFS_LOOKUP_ERROR : XVFS_LOOKUP_MISS;
    if (!options || options->Flags != XFILE_READ) {
        tuzFree(path);
        nuvoSdkError(EACCES, "open", "SDK VFS is read-only");
        return XVFS_LOOKUP_ERROR;
    }
    const NuvoSdkRecord *record = lookup(path, &error);
    tuzFree(path);
    if (!record)
        return error ? XVFS_LOOKUP_ERROR : XVFS_LOOKUP_MISS;
    auto *state = static_cast<SdkFile *>(tuzCalloc(1, sizeof(SdkFile)));
    if (!state) {
        nuvoSdkError(ENOMEM, "open", "SDK resource materialization failed");
        return XVFS_LOOKUP_ERROR;
    }
    state->Owned = nuvoSdkBlobLoad(record, &state->Data);
    if (!state->Data) {
        tuzFree(state);
        return XVFS_LOOKUP_ERROR;
    }
    state->Size = record->Decoded;
    file->Ops = &kFileOps;
    file->State = state;
    file->Flags = XFILE_READ;
    return XVFS_LOOKUP_OPENED;
}

xvfslookup nuvoSdkVfsStat(ptr, xstrview relative, xfileinfo *info)
{
    bool error;
    char *path = mapPath(relative, "stat", &error);
    if (!path)
        return error ? XVFS_LOOKUP_ERROR : XVFS_LOOKUP_MISS;
    const NuvoSdkRecord *record = lookup(path, &error);
    tuzFree(path);
    if (!record)
        return error ? XVFS_LOOKUP_ERROR : XVFS_LOOKUP_MISS;
    if (!info || record->Flags > 1) {
        nuvoSdkError(EIO, "stat", "SDK resource stat failed");
        return XVFS_LOOKUP_ERROR;
    }
    fileInfo(info, record->Decoded);
    return XVFS_LOOKUP_OPENED;
}

bool nuvoSdkFileReadAt(ptr state, uint64_t offset, void *buffer, size_t request, size_t *read)
{
    auto *f = static_cast<SdkFile *>(state);
    if (!f || !read || (!buffer && request)) {
        nuvoSdkError(EINVAL, "read", "SDK resource read failed");
        return false;
    }
    *read = 0;
    if (offset >= f->Size)
        return true;
    size_t n = size_t(f->Size - offset < request ? f->Size - offset : request);
    memcpy(buffer, f->Data + offset, n);
    *read = n;
    return true;
}

bool nuvoSdkFileStat(ptr state, xfileinfo *info)
{
    auto *f = static_cast<SdkFile *>(state);
    if (!f || !info) {
        nuvoSdkError(EINVAL, "stat", "SDK resource stat failed");
        return false;
    }
    fileInfo(info, f->Size);
    return true;
}

void nuvoSdkFileClose(ptr state)
{
    auto *f = static_cast<SdkFile *>(state);
    if (!f)
        return;
    tuzFree(f->Owned);
    tuzFree(f);
}

const xvfsprovider_v1 *nuvoSdkProvider(void) { return &kProvider; }

size_t nuvoSdkRecordCount(void) { return kRecordCount; }

const NuvoSdkRecord *nuvoSdkRecordAt(size_t index) { return index < kRecordCount ? &kRecords[index] : nullptr; }

}  // extern "C"
