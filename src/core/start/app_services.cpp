/* The host API's small services: the built-in extension table, the process
 * and disk queries, opening a URL in the desktop's browser, the renames
 * inside an anchored root (the root module's rename with the host's
 * messages), and the fixed answers of services other platforms offer. */
#include "core/host_internal.h"

#include <tuz/charset.h>
#include <tuz/process.h>
#include <tuz_host.h>

#include <cstring>


namespace {

// Answers small host queries, keeping no state of its own between calls. The extension functions
// read one constant table, the disk and URL calls check their arguments before reaching the
// runtime, and both renames share a helper and differ only in the replace flag. Disk failures
// raise an error, while a refused URL just returns false.
constexpr const char *const kExtensions[] = {"pova", "pova-session", "tarn", "md4c",
                                             "plov", "webview", "image", "dasko"};
constexpr uint32_t kExtensionCount = sizeof kExtensions / sizeof *kExtensions;
constexpr size_t kUrlLimit = 16384;
// UTF-16 units of a path, terminator included, the other platform accepts.
constexpr size_t kPathUnitLimit = 32768;
constexpr int32_t kRenameCode = 30001;

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalIgnoringCase(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        unsigned x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        // Unsigned wrap makes one comparison test both ends of the range: 'Q' gives 16 and is
        // folded, '[' gives 26 and is not, and '@' wraps to a huge value.
        if (x - 'A' < 26u)
            x += 32;
        if (y - 'A' < 26u)
            y += 32;
        if (x != y)
            return false;
    }
    // Equal only if both strings ended together: "pova" against "pova-session" compares the
    // terminator with '-' and fails.
    return *a == *b;
}

// A valid UTF-8 path short enough for the other platform's wide calls.
bool pathWithinUnits(const char *path, size_t size)
{
    // Validity comes first because the count below trusts lead bytes alone.
    if (!tuzUtf8Valid(xstrview{path, size}, nullptr))
        return false;
    size_t units = 1;
    for (size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        // Continuation bytes add nothing, and a four-byte character adds two for its surrogate
        // pair. A one-byte, a two-byte and a four-byte character give 1 + 1 + 1 + 2 = 5 units with
        // the terminator.
        units += (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1;
    }
    return units <= kPathUnitLimit;
}

bool renameInRoot(xroot *root, const char *source, const char *target, bool replace)
{
    static constexpr tuz::host::RootRenameRules kRules{
        kRenameCode,
        true,
        true,
        "the source must name a root-relative object",
        "replacement source must be a regular file",
        "the target must name a root-relative object",
        "the rename target already exists",
        "replacement target must be a regular file",
        "failed to rename the root-relative object without replacement"};
    return tuz::host::rootRename(root, source, target, replace, kRules);
}

}  // namespace

extern "C" {

bool nuvoAppRequestRestart(void) { return false; }
bool nuvoAppConfirm(const char *) { return false; }
bool nuvoAppInstallPackage(const char *, const char *) { return false; }
bool nuvoAppPackageInstallPending(void) { return false; }
// Zero stands for no lease; renewing any id fails and releasing one does nothing, so a caller may
// run the whole sequence.
uint64_t nuvoBackgroundLeaseAcquire(uint32_t) { return 0; }
bool nuvoBackgroundLeaseRenew(uint64_t, uint32_t) { return false; }
void nuvoBackgroundLeaseRelease(uint64_t) {}
int nuvoWebviewAvailable(void) { return 0; }
int nuvoWebviewVersion(void) { return 0; }

uint64_t nuvoCurrentProcessId(void) { return tuz::host::processSelfId(); }

uint32_t nuvoExtensionCount(void) { return kExtensionCount; }

// With eight entries index 7 is the last name and 8 gives null, so a caller can also walk until
// null.
const char *nuvoExtensionName(uint32_t index) { return index < kExtensionCount ? kExtensions[index] : nullptr; }

bool nuvoExtensionEnabled(const char *name)
{
    if (!name || !*name)
        return false;
    for (const char *entry : kExtensions)
        if (equalIgnoringCase(name, entry))
            return true;
    return false;
}

bool nuvoDiskAvailableBytes(const char *directory, uint64_t *bytes)
{
    if (!bytes) {
        tuz::host::raiseArgument();
        return false;
    }
    *bytes = 0;
    if (!directory || !*directory) {
        tuz::host::raiseArgument();
        return false;
    }
    if (!pathWithinUnits(directory, strlen(directory))) {
        tuz::host::raiseValue();
        return false;
    }
    uint64_t available = 0;
    // The result goes to a local first, so on failure the caller's value stays at the zero set
    // above.
    if (tuz::host::SystemFailure err = tuz::host::diskAvailable(directory, &available); err.Code) {
        tuz::host::raiseSystem("nuvo", 1, "disk-available", err, "failed to query the free disk space");
        return false;
    }
    *bytes = available;
    return true;
}

bool nuvoOpenExternalUrl(const char *url)
{
    if (!url)
        return false;
    // The scan stops one byte past the limit: a longer URL measures 16385 and is refused without
    // being read to its end.
    size_t size = strnlen(url, kUrlLimit + 1);
    if (size > kUrlLimit || (strncmp(url, "https://", 8) != 0 && strncmp(url, "http://", 7) != 0) ||
        strpbrk(url, "\r\n\\"))
        return false;
    return tuzProcessOpen(url);
}

bool nuvoRootRenameNoReplace(xroot *root, const char *source, const char *target)
{
    return renameInRoot(root, source, target, false);
}

bool nuvoRootReplaceFile(xroot *root, const char *source, const char *target)
{
    return renameInRoot(root, source, target, true);
}

}  // extern "C"
