/* Whole-file operations: reading a file under a limit (bytes or Unicode text),
 * writing, appending and atomically publishing it, copying and moving it.
 * The atomic write and the copy write a hidden sibling of the target and
 * rename it over the target once complete; every failure removes the sibling
 * and leaves the target untouched. */
#include <tuz/charset.h>
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>

#include <cstring>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "memory/memory_internal.h"
#include "platform/file.h"
#include "platform/syserr.h"

namespace {

constexpr size_t kCopyChunk = 65536;

bool dataValid(xbytesview data)
{
    if (data.Size && !data.Data) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

// Closes a handle on a failure path: the failure being reported stays current.
void closeAside(xfile *file)
{
    if (file) {
        TuzErrorAside aside;
        tuzClose(file);
    }
}

void raiseLimit() { tuzFileRaise(XERR_RANGE, XFILE_ERROR_LIMIT, "read-all", "the file exceeds the configured read limit"); }

bool setMode(xfile *file, uint32_t mode)
{
    intptr_t fd = tuzFileNative(file);
    if (fd < 0)
        return false;
    if (tuzsyserr err = tuzPlatformHandleSetMode(fd, mode); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_METADATA, "set-mode", "failed to update the path mode", err);
        return false;
    }
    return true;
}

// A hidden sibling of a target, created 0600 so that nobody reads the content
// before it gets its final mode. Unless published, it is closed and removed
// when the guard ends, with the first error kept.
class Sibling {
public:
    bool create(cstr target, cstr prefix)
    {
        parent_ = tuzPathParent(target);
        if (!parent_)
            return false;
        file_ = tuzFileCreateUnique(parent_, prefix, ".tmp", 0600, &path_);
        return file_ != nullptr;
    }
    xfile *file() const { return file_; }
    cstr path() const { return path_; }
    bool close()
    {
        xfile *f = file_;
        file_ = nullptr;
        return tuzClose(f);
    }
    void published() { published_ = true; }
    // After the rename: without the directory on disk, a crash could bring
    // back the old name. The content is already published, so a directory
    // that cannot be synced fails nothing.
    void syncParent()
    {
        if (parent_)
            tuzPlatformDirSync(parent_);
    }
    ~Sibling()
    {
        if (path_ && !published_) {
            TuzErrorAside aside;
            if (file_)
                tuzClose(file_);
            tuzPlatformUnlinkAt(TUZ_PLATFORM_CWD, path_);
        }
        tuzFree(path_);
        tuzFree(parent_);
    }

private:
    xfile *file_ = nullptr;
    str path_ = nullptr;
    str parent_ = nullptr;
    bool published_ = false;
};

// The content of `from` into `to`: the kernel's copy where it takes this pair,
// otherwise reads and writes of 64 KiB.
bool copyContent(xfile *from, xfile *to)
{
    intptr_t in = tuzFileNative(from), out = tuzFileNative(to);
    if (in < 0 || out < 0)
        return false;
    bool copied;
    if (tuzsyserr err = tuzPlatformHandleCopy(in, out, &copied); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_COPY, "copy", "failed to copy the file data", err);
        return false;
    }
    if (copied)
        return true;
    auto *buffer = static_cast<uint8_t *>(tuzMallocAt(kCopyChunk, TUZ_HERE));
    if (!buffer)
        return false;
    bool ok;
    for (;;) {
        size_t n;
        ok = tuzRead(from, buffer, kCopyChunk, &n) && (n == 0 || tuzWriteFull(to, buffer, n, nullptr));
        if (!ok || n == 0)
            break;
    }
    tuzFree(buffer);
    return ok;
}

bool writeWhole(cstr path, xbytesview data, uint32_t flags)
{
    if (!dataValid(data))
        return false;
    xfile *f = tuzOpen(path, flags);
    if (!f)
        return false;
    if (!tuzWriteFull(f, data.Data, data.Size, nullptr)) {
        closeAside(f);
        return false;
    }
    return tuzClose(f);
}

bool encodingValid(int32_t encoding, int32_t policy, int32_t lowest)
{
    if (encoding < lowest || encoding > XENCODING_UTF32_BE || (policy != XUTF_STRICT && policy != XUTF_REPLACE)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

// The Unicode error at offset, wrapped as the file module's text error.
void raiseInvalidUtf8(cstr operation, size_t offset)
{
    fileRaiseUtf8(operation, offset);
    tuzFileRaiseWrap(operation, "invalid UTF-8 text");
}

bool writeText(cstr path, xstrview text, xencoding encoding, xutfpolicy policy, bool writeBom, bool atomic)
{
    cstr operation = atomic ? "write-text-atomic" : "write-text";
    int32_t e = tuzEnumRaw(encoding), p = tuzEnumRaw(policy);
    if (!encodingValid(e, p, XENCODING_UTF8))
        return false;
    if (!tuzStrViewValid(text)) {
        tuzRaiseArgument();
        return false;
    }
    auto write = [&](xbytesview data) { return atomic ? tuzFileWriteAtomic(path, data) : tuzFileWriteAll(path, data); };
    if (e == XENCODING_UTF8 && !writeBom) {
        size_t bad;
        if (tuzUtf8Valid(text, &bad))
            return write({reinterpret_cast<cbytes>(text.Data), text.Size});
        if (p == XUTF_STRICT) {
            raiseInvalidUtf8(operation, bad);
            return false;
        }
    }
    size_t size;
    bytes encoded = tuzTranscode({reinterpret_cast<cbytes>(text.Data), text.Size}, XENCODING_UTF8, encoding, policy,
                                 writeBom, &size);
    if (!encoded) {
        tuzFileRaiseWrap(operation, "failed to encode the UTF-8 text");
        return false;
    }
    bool ok = write({encoded, size});
    tuzFree(encoded);
    return ok;
}

}  // namespace

extern "C" {

bytes tuzFileReadAll(cstr path, size_t *size) { return tuzFileReadAllLimit(path, SIZE_MAX - 1, size); }

bytes tuzFileReadAllLimit(cstr path, size_t limit, size_t *size)
{
    if (size)
        *size = 0;
    if (limit > SIZE_MAX - 1)
        limit = SIZE_MAX - 1;  // one byte always goes to the terminating zero
    xfile *f = tuzOpen(path, XFILE_READ);
    if (!f)
        return nullptr;
    uint64_t known;
    if (!tuzFileSize(f, &known)) {
        closeAside(f);
        return nullptr;
    }
    if (known > limit) {
        raiseLimit();
        closeAside(f);
        return nullptr;
    }
    size_t capacity = size_t(known), position = 0;
    // The read writes the block whole; only what it leaves gets the new fill.
    auto *buffer = static_cast<uint8_t *>(tuz::mem::allocForOverwrite(capacity + 1, TUZ_HERE));
    bool ok = buffer != nullptr;
    while (ok) {
        size_t n = 1;
        while (position < capacity && n) {
            if (!(ok = tuzRead(f, buffer + position, capacity - position, &n)))
                break;
            position += n;
        }
        if (!ok || position < capacity)
            break;  // failed, or the file shrank
        // Full: a probe byte tells whether the file grew while it was read.
        uint8_t probe;
        if (!(ok = tuzRead(f, &probe, 1, &n)) || n == 0)
            break;
        if (position + 1 > limit) {
            raiseLimit();
            ok = false;
            break;
        }
        size_t grown = capacity == 0 ? 1 : limit / 2 < capacity ? limit : capacity * 2;
        auto *larger = static_cast<uint8_t *>(tuzReallocAt(buffer, grown + 1, TUZ_HERE));
        if (!(ok = larger != nullptr))
            break;
        buffer = larger;
        buffer[position++] = probe;
        capacity = grown;
    }
    if (!ok) {
        closeAside(f);
        tuzFree(buffer);
        return nullptr;
    }
    if (!tuzClose(f)) {
        tuzFree(buffer);
        return nullptr;
    }
    buffer[position] = 0;
    if (position < capacity)
        memset(buffer + position + 1, tuz::mem::kFillNew, capacity - position);
    if (size)
        *size = position;
    return buffer;
}

str tuzFileReadText(cstr path, xencoding encoding, xutfpolicy policy, size_t *size)
{
    return tuzFileReadTextLimit(path, encoding, policy, SIZE_MAX - 1, size);
}

str tuzFileReadTextLimit(cstr path, xencoding encoding, xutfpolicy policy, size_t limit, size_t *size)
{
    if (size)
        *size = 0;
    int32_t e = tuzEnumRaw(encoding), p = tuzEnumRaw(policy);
    if (!encodingValid(e, p, XENCODING_UNKNOWN))
        return nullptr;
    size_t n;
    bytes raw = tuzFileReadAllLimit(path, limit, &n);
    if (!raw)
        return nullptr;
    size_t bom = 0;
    xencoding mark = tuzEncodingBom({raw, n}, &bom);
    xencoding from = encoding;
    if (e != XENCODING_UNKNOWN && mark != XENCODING_UNKNOWN && mark != encoding) {
        tuzFileRaise(XERR_VALUE, XFILE_ERROR_TEXT, "read-text", "the file BOM conflicts with the requested encoding");
        from = XENCODING_UNKNOWN;
    } else if (e == XENCODING_UNKNOWN) {
        from = mark != XENCODING_UNKNOWN ? mark : n == 0 ? XENCODING_UTF8 : tuzEncodingGuess({raw, n}).Encoding;
        if (from == XENCODING_UNKNOWN)
            tuzFileRaise(XERR_VALUE, XFILE_ERROR_TEXT, "read-text", "the file is not valid detectable Unicode text");
    }
    if (from == XENCODING_UNKNOWN) {
        tuzFree(raw);
        return nullptr;
    }
    xbytesview text = {raw + bom, n - bom};
    if (from == XENCODING_UTF8) {
        size_t bad;
        if (tuzUtf8Valid({reinterpret_cast<cstr>(text.Data), text.Size}, &bad)) {
            memmove(raw, text.Data, text.Size);
            raw[text.Size] = 0;
            if (size)
                *size = text.Size;
            return reinterpret_cast<str>(raw);
        }
        if (p == XUTF_STRICT) {
            tuzFree(raw);
            raiseInvalidUtf8("read-text", bom + bad);  // the offset in the file
            return nullptr;
        }
    }
    size_t converted;
    bytes out = tuzTranscode(text, from, XENCODING_UTF8, policy, false, &converted);
    tuzFree(raw);
    if (!out) {
        tuzFileRaiseWrap("read-text", "failed to decode the file as Unicode text");
        return nullptr;
    }
    if (size)
        *size = converted;
    return reinterpret_cast<str>(out);
}

bool tuzFileWriteAll(cstr path, xbytesview data) { return writeWhole(path, data, XFILE_WRITE | XFILE_CREATE | XFILE_TRUNCATE); }

bool tuzFileAppend(cstr path, xbytesview data) { return writeWhole(path, data, XFILE_WRITE | XFILE_CREATE | XFILE_APPEND); }

bool tuzFileWriteText(cstr path, xstrview text, xencoding encoding, xutfpolicy policy, bool writeBom)
{
    return writeText(path, text, encoding, policy, writeBom, false);
}

bool tuzFileWriteTextAtomic(cstr path, xstrview text, xencoding encoding, xutfpolicy policy, bool writeBom)
{
    return writeText(path, text, encoding, policy, writeBom, true);
}

bool tuzFileWriteAtomic(cstr path, xbytesview data)
{
    if (!tuzFilePathCheck(path) || !dataValid(data))
        return false;
    bool exists;
    xfileinfo target;
    if (!tuzFileStatQuiet(path, false, &exists, &target))
        return false;
    if (exists && target.Type != XFILE_TYPE_FILE) {
        tuzFileRaise(XERR_TYPE, XFILE_ERROR_MOVE, "publish", "the atomic write target is not a regular file");
        return false;
    }
    // The published file has the mode of the one it replaces, or that of a
    // newly created file.
    uint32_t mode = exists ? target.Mode & 0777 : 0666 & ~tuzPlatformUmask();
    Sibling sibling;
    if (!sibling.create(path, ".tuz-write-") || !tuzWriteFull(sibling.file(), data.Data, data.Size, nullptr) ||
        !setMode(sibling.file(), mode) || !tuzFlush(sibling.file()) || !sibling.close())
        return false;
    if (!exists) {
        if (!tuzPathRename(sibling.path(), path, true))
            return false;
    } else if (tuzsyserr err = tuzPlatformPathRename(sibling.path(), path, true); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_MOVE, "publish", "failed to atomically replace the target file", err);
        return false;
    }
    sibling.published();
    sibling.syncParent();
    return true;
}

bool tuzFileCopy(cstr source, cstr target, bool replace) { return tuzFileCopyImpl(source, target, replace, false); }

bool tuzFileCopyImpl(cstr source, cstr target, bool replace, bool followLink)
{
    if (!tuzFilePathCheck(source) || !tuzFilePathCheck(target))
        return false;
    xfileinfo named;
    if (!tuzPathStat(source, followLink, &named))
        return false;
    if (named.Type != XFILE_TYPE_FILE) {
        tuzFileRaise(XERR_TYPE, XFILE_ERROR_COPY, "copy", "the copy source path is not a regular file");
        return false;
    }
    xfile *from = tuzOpen(source, XFILE_READ | (followLink ? 0 : XFILE_NOFOLLOW));
    if (!from)
        return false;
    xfileinfo opened, existing;
    bool exists = false, ok = tuzFileStat(from, &opened) && tuzFileStatQuiet(target, false, &exists, &existing);
    if (ok) {
        struct Refusal {
            bool When;
            xerrkind Kind;
            cstr Message;
        } refusals[] = {
            {opened.Type != XFILE_TYPE_FILE, XERR_TYPE, "the copy source is not a regular file"},
            {exists && existing.Type != XFILE_TYPE_FILE, XERR_TYPE, "the copy target is not a regular file"},
            {exists && tuz::fileSameObject(opened, existing), XERR_ARGUMENT, "source and target refer to the same file"},
            {exists && !replace, XERR_EXISTS, "the copy target already exists"},
        };
        for (const Refusal &r : refusals)
            if (ok && r.When) {
                tuzFileRaise(r.Kind, XFILE_ERROR_COPY, "copy", r.Message);
                ok = false;
            }
    }
    Sibling sibling;
    ok = ok && sibling.create(target, ".tuz-copy-") && copyContent(from, sibling.file()) &&
         setMode(sibling.file(), opened.Mode & 0777);
    if (!ok) {
        closeAside(from);
        return false;
    }
    if (!tuzClose(from) || !sibling.close() || !tuzPathRename(sibling.path(), target, replace))
        return false;
    sibling.published();
    return true;
}

bool tuzFileMove(cstr source, cstr target, bool replace)
{
    if (!tuzFilePathCheck(source) || !tuzFilePathCheck(target))
        return false;
    xfileinfo named, existing;
    bool exists;
    if (!tuzPathStat(source, false, &named))
        return false;
    if (named.Type != XFILE_TYPE_FILE) {
        tuzFileRaise(XERR_TYPE, XFILE_ERROR_MOVE, "move", "the move source path is not a regular file");
        return false;
    }
    if (!tuzFileStatQuiet(target, false, &exists, &existing))
        return false;
    if (exists) {
        xerrkind kind = XERR_NONE;
        cstr message = nullptr;
        if (existing.Type != XFILE_TYPE_FILE) {
            kind = XERR_TYPE;
            message = "the move target path is not a regular file";
        } else if (tuz::fileSameObject(named, existing)) {
            kind = XERR_ARGUMENT;
            message = "source and target refer to the same file";
        } else if (!replace) {
            kind = XERR_EXISTS;
            message = "the move target already exists";
        }
        if (message) {
            tuzFileRaise(kind, XFILE_ERROR_MOVE, "move", message);
            return false;
        }
    }
    {
        TuzErrorAside aside;
        if (tuzPathRename(source, target, replace))
            return true;
        if (tuzErrorSystemCode(tuzGetError()) != int32_t(TUZ_SYSERR_NOT_SAME_DEVICE))
            return aside.keepRaised();
    }
    // Another volume: copy, then delete the source (a failed delete leaves both).
    return tuzFileCopy(source, target, replace) && tuzFileDelete(source);
}

}  // extern "C"
