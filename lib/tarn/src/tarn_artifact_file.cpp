/* The file steps every publication of the runtime shares (artifacts,
 * receipts, request records): private directories opened component by
 * component below an anchor, a temporary file created exclusively, the
 * hard link that never replaces, and hashing an open file. Everything goes
 * through anchored handles, so a link swapped into the tree can never
 * redirect a create outside it. */
#include "tarn_internal.h"

#include <tuz/crypto.h>
#include <tuz/error.h>
#include <tuz/random.h>

#include <errno.h>

namespace tarn {

namespace {

constexpr int kTemporaryAttempts = 16;
constexpr size_t kHashPiece = 4096;

/* The current error says the name was taken; it is cleared then. */
bool takeExists()
{
    const xerror *e = tuzGetError();
    bool exists = e && (tuzErrorKind(e) == XERR_EXISTS || tuzErrorSystemCode(e) == EEXIST);
    if (exists)
        tuzClearError();
    return exists;
}

/* One component below dir, created 0700 when missing; a link is refused
 * so that only real directories make up the tree. */
xroot *componentOpen(xroot *dir, const char *name)
{
    xfileinfo info;
    if (!tuzRootStat(dir, name, false, &info)) {
        tuzClearError();
        if (!tuzRootDirCreate(dir, name, kPrivateDirectoryMode) && !takeExists())
            return nullptr;
        if (!tuzRootStat(dir, name, false, &info))
            return nullptr;
    }
    if (info.Type != XFILE_TYPE_DIRECTORY)
        return nullptr;
    return tuzRootOpenIn(dir, name);
}

}  // namespace

void hexLower(const uint8_t *bytes, size_t size, char *out)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; i++) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * size] = '\0';
}

xroot *privateDirectoryOpen(xroot *root, const char *relative)
{
    Owned<char> path(copyString(relative));
    if (!path.p)
        return nullptr;
    xroot *current = nullptr;
    char *next = nullptr;
    for (char *name = strtok_r(path.p, "/", &next); name; name = strtok_r(nullptr, "/", &next)) {
        if (!strcmp(name, "."))
            continue;
        if (!strcmp(name, "..")) {
            if (current)
                tuzRootClose(current);
            return nullptr;
        }
        xroot *opened = componentOpen(current ? current : root, name);
        if (current)
            tuzRootClose(current);
        current = opened;
        if (!current)
            return nullptr;
    }
    return current ? current : tuzRootOpenIn(root, ".");
}

bool temporaryWrite(xroot *dir, const void *bytes, size_t size, char (&name)[48], bool (*beforeFlush)(void *),
                    void *context, uint32_t mode)
{
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_WRITE | XFILE_CREATE | XFILE_EXCLUSIVE | XFILE_NOFOLLOW;
    options.Mode = mode;
    options.Share = XFILE_SHARE_READ;
    for (int attempt = 0; attempt < kTemporaryAttempts; attempt++) {
        uint8_t random[16];
        if (!tuzSecureRandom(random, sizeof random))
            return false;
        char hex[33];
        hexLower(random, sizeof random, hex);
        snprintf(name, sizeof name, ".tarn-%s.tmp", hex);
        xfile *file = tuzRootFileOpen(dir, name, &options);
        if (!file) {
            if (takeExists())
                continue;
            return false;
        }
        size_t written = 0;
        bool ok = !size || tuzWriteFull(file, bytes, size, &written);
        if (ok && beforeFlush)
            ok = beforeFlush(context);
        ok = ok && tuzFlush(file);
        ok = tuzClose(file) && ok;
        if (!ok) {
            tuzRootRemove(dir, name);
            return false;
        }
        return true;
    }
    return false;
}

bool linkNoReplace(xroot *dir, const char *temporary, const char *name, bool *exists)
{
    *exists = false;
    if (tuzRootLinkHard(dir, temporary, name))
        return true;
    *exists = takeExists();
    return false;
}

bool fileHash(xfile *file, uint64_t limit, uint64_t *size, char (&hex)[TARN_SHA256_HEX_CAPACITY])
{
    xsha256 state;
    tuzSha256Init(&state);
    uint8_t piece[kHashPiece];
    uint64_t total = 0;
    for (;;) {
        size_t read = 0;
        if (!tuzRead(file, piece, sizeof piece, &read))
            return false;
        if (!read)
            break;
        total += read;
        if (total > limit || !tuzSha256Update(&state, piece, read))
            return false;
    }
    uint8_t digest[32];
    if (!tuzSha256Final(&state, digest))
        return false;
    hexLower(digest, sizeof digest, hex);
    *size = total;
    return true;
}

}  // namespace tarn
