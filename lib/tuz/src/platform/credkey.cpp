/* The credential key file. Every open is relative to the key's directory
 * and refuses links, so a file swapped in between the checks and the read
 * is never followed. */
#include "platform/credkey.h"

#include <tuz/memory.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/environment.h"
#include "platform/random.h"
#include "platform/rawfd.h"

namespace {

constexpr char kKeyName[] = "credential.key";

enum class Read { Ok, Missing, Refused };

// $XDG_DATA_HOME/nuvo when that is absolute (the base directory rules ignore
// a relative one), else $HOME/.local/share/nuvo.
bool keyDirectory(char (&out)[PATH_MAX])
{
    bool present = false;
    const char *suffix = "/nuvo";
    str base = tuzPlatformEnvCopy("XDG_DATA_HOME", &present);
    if (!base || base[0] != '/') {
        tuzFree(base);
        base = tuzPlatformEnvCopy("HOME", &present);
        suffix = "/.local/share/nuvo";
    }
    int n = base && base[0] == '/' ? snprintf(out, sizeof out, "%s%s", base, suffix) : -1;
    tuzFree(base);
    return n > 0 && size_t(n) < sizeof out;
}

int openDirectory(const char *path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// mkdir -p, each missing level owner-only.
bool makeDirectories(char (&path)[PATH_MAX])
{
    for (char *p = path + 1;; ++p) {
        if (*p != '/' && *p != '\0')
            continue;
        char c = *p;
        *p = '\0';
        bool ok = mkdir(path, 0700) == 0 || errno == EEXIST;
        *p = c;
        if (!ok)
            return false;
        if (c == '\0')
            return true;
    }
}

Read readKey(int dir, uint8_t *key)
{
    // Non-blocking: a FIFO planted under the name must not stall the caller.
    int fd = openat(dir, kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Read::Missing : Read::Refused;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
              st.st_size == off_t(kTuzCredentialKeySize) && tuzPlatformRawReadFull(fd, key, kTuzCredentialKeySize);
    close(fd);
    if (!ok)
        tuzSecureZeroRaw(key, kTuzCredentialKeySize);
    return ok ? Read::Ok : Read::Refused;
}

// Writes a new key to a private file and links it under the key's name
// without replacing: false when the file could not be made, else *won tells
// whether this key is the one published.
bool publishKey(int dir, uint8_t *key, bool *won)
{
    uint8_t suffix[8];
    if (tuzPlatformRandomFill(suffix, sizeof suffix).Code || tuzPlatformRandomFill(key, kTuzCredentialKeySize).Code)
        return false;
    char temp[64];
    int n = snprintf(temp, sizeof temp, ".%s.", kKeyName);
    for (uint8_t b : suffix)
        n += snprintf(temp + n, sizeof temp - size_t(n), "%02x", b);
    int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0600) == 0 && tuzPlatformRawWriteFull(fd, key, kTuzCredentialKeySize) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    int linked = ok ? linkat(dir, temp, dir, kKeyName, 0) : -1;
    int err = errno;
    unlinkat(dir, temp, 0);
    *won = linked == 0;
    return linked == 0 || err == EEXIST;
}

}  // namespace

bool tuzPlatformCredentialKeyLoad(uint8_t *key, bool create)
{
    char path[PATH_MAX];
    if (!keyDirectory(path))
        return false;
    int dir = openDirectory(path);
    if (dir < 0 && errno == ENOENT && create && makeDirectories(path))
        dir = openDirectory(path);
    if (dir < 0)
        return false;
    Read r = readKey(dir, key);
    bool won = false;
    if (r == Read::Missing && create && publishKey(dir, key, &won))
        r = won ? Read::Ok : readKey(dir, key);
    close(dir);
    if (r != Read::Ok)
        tuzSecureZeroRaw(key, kTuzCredentialKeySize);
    return r == Read::Ok;
}

bool tuzPlatformCredentialKeyUsable()
{
    char path[PATH_MAX];
    if (!keyDirectory(path))
        return false;
    int dir = openDirectory(path);
    if (dir >= 0) {
        uint8_t key[kTuzCredentialKeySize];
        Read r = readKey(dir, key);
        tuzSecureZeroRaw(key, sizeof key);
        bool ok = r == Read::Ok || (r == Read::Missing && faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0);
        close(dir);
        return ok;
    }
    // The nearest existing level must let the user create the rest.
    for (char *slash; errno == ENOENT && (slash = strrchr(path, '/')) != nullptr;) {
        slash[slash == path ? 1 : 0] = '\0';
        struct stat st;
        if (stat(path, &st) == 0)
            return S_ISDIR(st.st_mode) && faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
        if (slash == path)
            break;
    }
    return false;
}
