/* Temporary files and directories under names nobody else can have picked: a
 * prefix, 16 lower-case hexadecimal digits from the secure random source and
 * a suffix, created exclusively and retried on collision. Uniqueness rests on
 * the exclusive creation, not on the digits. The atomic write and the copy
 * create their hidden siblings through tuzFileCreateUnique. */
#include <tuz/file.h>
#include <tuz/hash.h>
#include <tuz/memory.h>
#include <tuz/path.h>

#include <cstring>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "hash/random_internal.h"

namespace {

constexpr int kAttempts = 128;
constexpr size_t kDigits = 16;

// A prefix or suffix: no control byte and none of the characters that names
// on either platform cannot hold; a suffix also ends with neither '.' nor ' '.
bool partValid(cstr text, bool suffix)
{
    for (const char *p = text; *p; p++)
        if (uint8_t(*p) < 32 || strchr("\"*/:<>?\\|", *p))
            return false;
    size_t n = strlen(text);
    return !suffix || n == 0 || (text[n - 1] != '.' && text[n - 1] != ' ');
}

// Runs create(candidate) on fresh names until one is created: true with the
// candidate handed out, false with the creation's error or, after
// kAttempts collisions, with *collided set and nothing raised.
template <class Create>
str createUnique(cstr directory, cstr prefix, cstr suffix, cstr defaultPrefix, cstr defaultSuffix, bool *collided,
                 Create create)
{
    *collided = false;
    xtempname names;
    if (!tuzTempNameInit(&names, directory, prefix, suffix, defaultPrefix, defaultSuffix))
        return nullptr;
    str made = nullptr;
    for (int i = 0; i < kAttempts && !made; i++) {
        str candidate = tuzTempNameNext(&names);
        if (!candidate)
            break;
        TuzErrorAside aside;
        if (create(candidate)) {
            made = candidate;
            break;
        }
        tuzFree(candidate);
        if (tuzErrorKind(tuzGetError()) != XERR_EXISTS) {
            aside.keepRaised();
            break;
        }
        *collided = i + 1 == kAttempts;
    }
    tuzTempNameFree(&names);
    return made;
}

}  // namespace

extern "C" {

bool tuzTempNameInit(xtempname *generator, cstr directory, cstr prefix, cstr suffix, cstr defaultPrefix,
                     cstr defaultSuffix)
{
    if (!generator) {
        tuzRaiseArgument();
        return false;
    }
    *generator = {};
    cstr p = prefix ? prefix : defaultPrefix ? defaultPrefix : "";
    cstr s = suffix ? suffix : defaultSuffix ? defaultSuffix : "";
    if (!partValid(p, false) || !partValid(s, true)) {
        tuzRaiseArgument();
        return false;
    }
    if (!directory && !(directory = generator->Owned = tuzPathTemp()))
        return false;
    generator->Directory = directory;
    generator->Prefix = p;
    generator->Suffix = s;
    return true;
}

str tuzTempNameNext(xtempname *generator)
{
    if (!generator || !generator->Directory || !generator->Prefix || !generator->Suffix) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t prefix = strlen(generator->Prefix), suffix = strlen(generator->Suffix);
    size_t total = prefix;
    if (!tuzSizeAddChecked(&total, kDigits) || !tuzSizeAddChecked(&total, suffix) || !tuzSizeAddChecked(&total, 1))
        return nullptr;
    uint8_t raw[8];
    if (!tuzSecureRandomFill(raw, sizeof raw))
        return nullptr;
    auto *name = static_cast<char *>(tuzMallocAt(total, TUZ_HERE));
    if (!name)
        return nullptr;
    uint64_t digits = tuzLoadLe64(raw);
    memcpy(name, generator->Prefix, prefix);
    for (size_t i = 0; i < kDigits; i++)
        name[prefix + i] = "0123456789abcdef"[(digits >> (60 - 4 * i)) & 15];
    memcpy(name + prefix + kDigits, generator->Suffix, suffix + 1);
    str path = tuzPathJoin(generator->Directory, name);
    tuzFree(name);
    return path;
}

void tuzTempNameFree(xtempname *generator)
{
    if (!generator)
        return;
    tuzFree(generator->Owned);
    *generator = {};
}

xfile *tuzFileCreateUnique(cstr directory, cstr prefix, cstr suffix, uint32_t mode, str *path)
{
    if (path)
        *path = nullptr;
    if (!path || mode > 07777) {
        tuzRaiseArgument();
        return nullptr;
    }
    xfile *file = nullptr;
    xfileoptions options = {XFILE_READ | XFILE_WRITE | XFILE_CREATE | XFILE_EXCLUSIVE, mode, XFILE_SHARE_ALL};
    bool collided;
    str made = createUnique(directory, prefix, suffix, ".tuz-", ".tmp", &collided,
                            [&](cstr candidate) { return (file = tuzFileOpen(candidate, &options)) != nullptr; });
    if (made) {
        *path = made;
        return file;
    }
    if (collided)
        tuzFileRaise(XERR_AGAIN, XFILE_ERROR_TEMP, "temp", "could not create a unique temporary file");
    return nullptr;
}

xfile *tuzFileTemp(cstr directory, cstr prefix, cstr suffix, str *path)
{
    if (path)
        *path = nullptr;
    if (directory && !*directory) {
        tuzRaiseArgument();
        return nullptr;
    }
    str made;
    xfile *file = tuzFileCreateUnique(directory, prefix, suffix, 0600, &made);
    if (path)
        *path = made;
    else
        tuzFree(made);
    return file;
}

str tuzDirTemp(cstr directory, cstr prefix, cstr suffix)
{
    if (directory && !*directory) {
        tuzRaiseArgument();
        return nullptr;
    }
    bool collided;
    str made = createUnique(directory, prefix, suffix, ".tuz-dir-", "", &collided,
                            [](cstr candidate) { return tuzDirCreateMode(candidate, 0700); });
    if (!made && collided)
        tuzRaiseErrorCause(XERR_AGAIN, "tuz.dir", XDIR_ERROR_TEMP, "temp", "could not create a unique temporary directory",
                           nullptr);
    return made;
}

}  // extern "C"
