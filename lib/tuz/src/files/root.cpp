/* Anchored directories: the root object over a path descriptor, the "tuz.root"
 * error builders, the path splitter with its refusals, and the resolver that
 * walks a split path from the anchor one component at a time, expands links
 * itself (at most 8, ".." restarting from the anchor) and hands the final
 * component to an operation callback. The handle-relative calls the resolver
 * and hosts share are here too; the operations are in root_ops.cpp. */
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>

#include <cstring>
#include <initializer_list>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "files/native_internal.h"
#include "files/root_internal.h"
#include "platform/file.h"
#include "platform/root.h"
#include "platform/syserr.h"

namespace {

constexpr cstr kDomain = "tuz.root";
constexpr int kStepBudget = 256;
constexpr int kLinkLimit = 8;
constexpr size_t kNameLimit = 0x7FFF;
constexpr int32_t kStoppedOnSymlink = int32_t(0x8000002D);
constexpr uint32_t kStatusFromWin32 = 0xE0000000u;  // error severity, customer bit: our own statuses
const char kDot[] = ".";

bool isSeparator(char c) { return c == '/' || c == '\\'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDotDot(cstr s) { return s[0] == '.' && s[1] == '.' && s[2] == 0; }

void pathRefuse(xerrkind kind, int32_t code, cstr message) { tuzRootError(kind, code, "resolve", message); }

// The device names the other platform reserves in every directory: the part
// before the first dot, when it is 1 to 7 bytes.
bool deviceName(cstr name, size_t size)
{
    size_t n = 0;
    while (n < size && name[n] != '.')
        n++;
    if (n == 0 || n > 7)
        return false;
    char up[8];
    for (size_t i = 0; i < n; i++)
        up[i] = (name[i] >= 'a' && name[i] <= 'z') ? char(name[i] - 32) : name[i];
    up[n] = 0;
    for (cstr d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (strcmp(up, d) == 0)
            return true;
    if (strncmp(up, "COM", 3) != 0 && strncmp(up, "LPT", 3) != 0)
        return false;
    if (n == 4)
        return up[3] >= '1' && up[3] <= '9';
    // Superscript one, two and three: C2 B9, C2 B2, C2 B3.
    return n == 5 && uint8_t(up[3]) == 0xC2 &&
           (uint8_t(up[4]) == 0xB9 || uint8_t(up[4]) == 0xB2 || uint8_t(up[4]) == 0xB3);
}

// What the splitter refuses in one component of n bytes, or NULL.
cstr componentFault(cstr name, size_t n)
{
    if (!fileUtf8Valid(name, n, nullptr))
        return "the Windows root path is not valid UTF-8";
    if (name[n - 1] == '.' || name[n - 1] == ' ' || deviceName(name, n))
        return "the Windows root path contains a reserved name";
    for (size_t i = 0; i < n; i++) {
        uint8_t c = uint8_t(name[i]);
        if (c < 32 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|')
            return "the Windows root path contains an invalid character";
    }
    return nullptr;
}

bool componentValid(cstr name)
{
    cstr fault = componentFault(name, strlen(name));
    if (fault)
        pathRefuse(XERR_ARGUMENT, XROOT_ERROR_RESOLVE, fault);
    return !fault;
}

// The path text after expanding the link at component `at`.
str expandedText(const tuzrootpath &p, size_t at, cstr target)
{
    size_t targetLength = strlen(target);
    size_t total = targetLength + 2;
    bool ok = true;
    for (size_t j = 0; j < p.Count && ok; j++)
        ok = j == at || tuzSizeAddChecked(&total, strlen(p.Items[j]) + 1);
    if (!ok) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *text = static_cast<char *>(tuzMallocAt(total, TUZ_HERE));
    if (!text)
        return nullptr;
    size_t n = 0;
    auto add = [&](cstr s, size_t len) {
        memcpy(text + n, s, len);
        n += len;
    };
    for (size_t j = 0; j < at; j++) {
        add(p.Items[j], strlen(p.Items[j]));
        text[n++] = '/';
    }
    add(target, targetLength);
    for (size_t j = at + 1; j < p.Count; j++) {
        if (!isSeparator(text[n - 1]))
            text[n++] = '/';
        add(p.Items[j], strlen(p.Items[j]));
    }
    bool last = at + 1 == p.Count;
    if ((p.Trailing || (last && isSeparator(target[targetLength - 1]))) && !isSeparator(text[n - 1]))
        text[n++] = '/';
    text[n] = 0;
    return text;
}

// The refusals of a link target before it is spliced in.
bool targetAccepted(cstr target)
{
    if (!*target) {
        tuzRootError(XERR_PROTOCOL, XROOT_ERROR_LINK, "resolve-link", "the link has an empty target");
        return false;
    }
    if (isSeparator(target[0])) {
        tuzRootError(XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve-link", "an absolute link target escapes the root");
        return false;
    }
    if (isLetter(target[0]) && target[1] == ':') {
        tuzRootError(XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve-link", "a volume link target escapes the root");
        return false;
    }
    return true;
}

// Components i .. Count-2 joined with '/' when all are plain names and they
// fit the buffer.
bool plainRun(const tuzrootpath &p, size_t i, char *buffer, size_t capacity)
{
    size_t n = 0;
    for (size_t j = i; j + 1 < p.Count; j++) {
        if (isDotDot(p.Items[j]))
            return false;
        size_t len = strlen(p.Items[j]);
        if (n + len + 2 > capacity)
            return false;
        if (n)
            buffer[n++] = '/';
        memcpy(buffer + n, p.Items[j], len);
        n += len;
    }
    buffer[n] = 0;
    return true;
}

// ".." removes the component before it wherever it stands, so a path whose
// ".." outnumber the names before them ends above the anchor whatever exists:
// refused before the first lookup.
bool climbsAbove(const tuzrootpath &p)
{
    size_t depth = 0;
    for (size_t i = 0; i < p.Count; i++) {
        if (!isDotDot(p.Items[i]))
            depth++;
        else if (depth-- == 0) {
            tuzRootError(XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", "the path escapes above the root directory");
            return true;
        }
    }
    return false;
}

void closeQuiet(intptr_t handle) { tuzPlatformHandleClose(handle); }

}  // namespace

extern "C" {

/* ---- errors ---- */

void tuzRootError(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

void tuzRootSystemError(int32_t code, cstr operation, cstr message, uint32_t win32)
{
    tuzRaiseSystem(kDomain, code, operation, win32, message);
}

void tuzRootRaiseSystem(int32_t code, cstr operation, cstr message, tuzsyserr err)
{
    tuzRaiseSystemData(kDomain, code, operation, err.Code, message, err.Data);
}

void tuzRootWrapError(int32_t code, cstr operation, cstr message)
{
    xerror *cause = tuzTakeError();
    xerrordesc desc{cause ? tuzErrorKind(cause) : XERR_INTERNAL,
                    code,
                    cause ? tuzErrorSystemCode(cause) : 0,
                    kDomain,
                    operation,
                    message,
                    nullptr,
                    cause};
    if (xerror *e = tuzErrorBuild(&desc))
        tuzErrorPublish(e);
    else if (cause && !tuzGetError())
        tuzErrorFree(tuzErrorSwap(tuzErrorRef(cause)));
    tuzErrorFree(cause);
}

/* ---- the root object ---- */

xroot *tuzRootOpen(cstr path)
{
    if (!path || !*path) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!filePathUtf8(path))
        return nullptr;
    intptr_t handle;
    bool directory;
    if (tuzsyserr err = tuzPlatformRootOpen(path, &handle, &directory); err.Code) {
        tuzRootRaiseSystem(XROOT_ERROR_OPEN, "open", "failed to open the root directory", err);
        return nullptr;
    }
    if (!directory) {
        closeQuiet(handle);
        tuzRootError(XERR_TYPE, XROOT_ERROR_OPEN, "open", "the root path is not a directory");
        return nullptr;
    }
    auto *root = static_cast<xroot *>(tuzMallocAt(sizeof(xroot), TUZ_HERE));
    char *copy = root ? static_cast<char *>(tuzMemDupAt(path, strlen(path) + 1, TUZ_HERE)) : nullptr;
    if (!copy) {
        tuzFree(root);
        closeQuiet(handle);
        return nullptr;
    }
    *root = {copy, handle};
    return root;
}

bool tuzRootClose(xroot *root)
{
    if (!root) {
        tuzRaiseArgument();
        return false;
    }
    tuzsyserr err = tuzPlatformHandleClose(root->Handle);
    tuzFree(root->Path);
    tuzFree(root);
    if (err.Code) {
        tuzRootRaiseSystem(XROOT_ERROR_CLOSE, "close", "failed to close the root directory", err);
        return false;
    }
    return true;
}

cstr tuzRootPath(const xroot *root)
{
    if (!root) {
        tuzRaiseArgument();
        return nullptr;
    }
    return root->Path;
}

intptr_t tuzRootNative(const xroot *root)
{
    if (!root) {
        tuzRaiseArgument();
        return -1;
    }
    return root->Handle;
}

/* ---- splitting ---- */

bool tuzRootPathSplit(cstr path, tuzrootpath *out)
{
    *out = {};
    if (!path || !*path) {
        tuzRaiseArgument();
        return false;
    }
    if (isSeparator(path[0])) {
        tuzRootError(XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", "an absolute path cannot be used inside a root");
        return false;
    }
    if (isLetter(path[0]) && path[1] == ':') {
        tuzRootError(XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", "a volume path cannot be used inside a root");
        return false;
    }
    size_t length = strlen(path), slots = 1;
    for (size_t i = 0; i < length; i++)
        slots += isSeparator(path[i]);
    char *copy = static_cast<char *>(tuzMemDupAt(path, length + 1, TUZ_HERE));
    auto *items = copy ? static_cast<const char **>(tuzMallocAt(slots * sizeof(char *), TUZ_HERE)) : nullptr;
    if (!items) {
        tuzFree(copy);
        return false;
    }
    size_t count = 0;
    for (char *at = copy; *at;) {
        char *end = at;
        while (*end && !isSeparator(*end))
            end++;
        bool more = *end != 0;
        *end = 0;
        if (*at && strcmp(at, ".") != 0) {
            if (!isDotDot(at) && !componentValid(at)) {
                tuzFree(items);
                tuzFree(copy);
                return false;
            }
            items[count++] = at;
        }
        at = more ? end + 1 : end;
    }
    if (count == 0)
        items[count++] = kDot;
    *out = {copy, items, count, isSeparator(path[length - 1])};
    return true;
}

bool tuzRootPathPlain(cstr path)
{
    if (!path || !*path || (isLetter(path[0]) && path[1] == ':'))
        return false;
    size_t count = 0;
    for (cstr at = path;; count++) {
        cstr end = at;
        while (*end && *end != '/' && *end != '\\')
            end++;
        size_t n = size_t(end - at);
        if (*end == '\\' || n == 0 || (at[0] == '.' && (n == 1 || (n == 2 && at[1] == '.'))) ||
            componentFault(at, n))
            return false;
        if (!*end)
            break;
        at = end + 1;
    }
    return count + 1 < size_t(kStepBudget);
}

void tuzRootPathFree(tuzrootpath *path)
{
    tuzFree(path->Items);
    tuzFree(path->Copy);
    *path = {};
}

/* ---- resolving ---- */

bool tuzRootWalk(xroot *root, cstr path, uint32_t flags, bool createFinal, xrootwalkproc proc, ptr context)
{
    if (!root) {
        tuzRaiseArgument();
        return false;
    }
    return tuzRootResolve(root, path, flags, createFinal, proc, context);
}

bool tuzRootResolve(xroot *root, cstr path, uint32_t flags, bool createFinal, xrootwalkproc proc, ptr context)
{
    // Lookups here are case-sensitive byte comparisons, so every component
    // that resolves is already spelled exactly and a name being created
    // cannot meet another spelling of itself: exact spelling needs no listing.
    (void)createFinal;
    if (!root || !proc || flags > 7) {
        tuzRaiseArgument();
        return false;
    }
    tuzrootpath p;
    if (!tuzRootPathSplit(path, &p))
        return false;
    if (climbsAbove(p)) {
        tuzRootPathFree(&p);
        return false;
    }
    intptr_t current = root->Handle;
    auto restart = [&] {
        if (current != root->Handle)
            closeQuiet(current);
        current = root->Handle;
    };
    int budget = kStepBudget, links = 0;
    size_t i = 0;
    bool ok = false;
    bool exact = flags & XROOT_RESOLVE_EXACT;
    bool beneath = true;  // until a beneath-only open fails on this text
    for (;;) {
        if (--budget == 0) {
            tuzRootError(XERR_RANGE, XROOT_ERROR_LIMIT, "resolve", "the root path requires too many resolution steps");
            break;
        }
        cstr name = p.Items[i];
        if (isDotDot(name)) {
            if (i == 0) {
                tuzRootError(XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", "the path escapes above the root directory");
                break;
            }
            memmove(&p.Items[i - 1], &p.Items[i + 1], (p.Count - i - 1) * sizeof(char *));
            p.Count -= 2;
            if (p.Count == 0)
                p.Items[p.Count++] = kDot;
            restart();
            i = 0;
            beneath = true;
            continue;
        }
        str target = nullptr;
        bool last = i + 1 == p.Count;
        int r;
        if (!last) {
            // Plain directories all the way to the final component: one
            // beneath-only open that refuses any link, when the budget covers
            // the steps. Any failure takes the single steps, which judge it.
            char run[1024];
            size_t steps = p.Count - 1 - i;
            intptr_t next;
            if (beneath && steps > 1 && size_t(budget) >= steps && plainRun(p, i, run, sizeof run) &&
                (beneath = tuzPlatformRootOpenBeneath(current, run, &next).Code == 0)) {
                restart();
                current = next;
                budget -= int(steps - 1);
                i = p.Count - 1;
                continue;
            }
            r = tuzRootOpenDir(current, name, exact, &next, &target);
            if (r == 0) {
                restart();
                current = next;
                i++;
                continue;
            }
        } else {
            r = proc(current, name, p.Trailing, context, &target);
            if (r == 0) {
                ok = true;
                break;
            }
        }
        if (r != 1 || !target) {
            tuzFree(target);
            if (!tuzGetError())
                tuzRaiseInternal();
            break;
        }
        if (!(flags & XROOT_RESOLVE_LINKS)) {
            tuzFree(target);
            tuzRootError(XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve-link", "the root policy rejects symbolic links");
            break;
        }
        if (++links > kLinkLimit) {
            tuzFree(target);
            tuzRootError(XERR_RANGE, XROOT_ERROR_LIMIT, "resolve-link", "the root path contains too many links");
            break;
        }
        str text = targetAccepted(target) ? expandedText(p, i, target) : nullptr;
        tuzFree(target);
        tuzrootpath next;
        bool split = text && tuzRootPathSplit(text, &next);
        tuzFree(text);
        if (!split)
            break;
        if (climbsAbove(next)) {
            tuzRootPathFree(&next);
            break;
        }
        tuzRootPathFree(&p);
        p = next;
        restart();
        i = 0;
        beneath = true;
    }
    restart();
    tuzRootPathFree(&p);
    return ok;
}

/* ---- handle-relative calls ---- */

int tuzRootOpenDir(intptr_t directory, cstr name, bool exact, intptr_t *handle, str *linkTarget)
{
    (void)exact;  // lookups are exact here
    bool link;
    tuzsyserr err = tuzPlatformRootOpenDir(directory, name, handle, &link);
    if (err.Code) {
        bool self = strcmp(name, kDot) == 0;
        tuzRootRaiseSystem(XROOT_ERROR_RESOLVE, "resolve",
                           self ? "failed to reopen the anchored directory" : "failed to open a root path directory",
                           err);
        return -1;
    }
    if (!link)
        return 0;
    str target = tuzLinkReadHandle(*handle, true);
    closeQuiet(*handle);
    *handle = -1;
    if (!target) {
        tuzRootWrapError(XROOT_ERROR_RESOLVE, "resolve", "failed to open a root path directory");
        return -1;
    }
    *linkTarget = target;
    return 1;
}

bool tuzRootNtOpen(intptr_t directory, cstr name, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t options, uint32_t attributes, bool caseSensitive, intptr_t *handle, int32_t *status)
{
    (void)share;
    (void)caseSensitive;  // lookups are case-sensitive here
    if (handle)
        *handle = -1;
    if (!name || !handle || !status || strpbrk(name, "/")) {
        tuzRaiseArgument();
        return false;
    }
    if (!filePathUtf8(name))
        return false;
    if (strlen(name) >= kNameLimit) {
        tuzRootError(XERR_RANGE, XROOT_ERROR_LIMIT, "native-open", "the Windows root path component is too long");
        return false;
    }
    bool reparse;
    tuzsyserr err = tuzPlatformRootNtOpen(directory, name, access, disposition, options, attributes, handle, &reparse);
    *status = err.Code == 0 ? 0 : reparse ? XROOT_STATUS_REPARSE : int32_t(kStatusFromWin32 | (err.Code & 0xFFFF));
    return true;
}

uint32_t tuzNtStatusToWin32(int32_t status)
{
    if (status >= 0)
        return 0;
    if (status == XROOT_STATUS_REPARSE || status == kStoppedOnSymlink)
        return TUZ_SYSERR_CANT_RESOLVE_FILENAME;
    uint32_t s = uint32_t(status);
    if ((s & 0xFFFF0000u) == kStatusFromWin32)
        return s & 0xFFFF;
    switch (s) {
    case 0xC0000034: return 2;    // object name not found
    case 0xC000003A: return 3;    // object path not found
    case 0xC0000022: return 5;    // access denied
    case 0xC0000035: return 183;  // object name collision
    case 0xC0000101: return 145;  // directory not empty
    case 0xC0000103: return 267;  // not a directory
    default: return TUZ_SYSERR_GENERAL_FAILURE;
    }
}

int tuzRootStatAt(intptr_t directory, cstr name, bool caseSensitive, bool resolveFinalLink, xfileinfo *info,
                  str *linkTarget)
{
    (void)caseSensitive;
    if (!name || !info || (resolveFinalLink && !linkTarget)) {
        tuzRaiseArgument();
        return -1;
    }
    tuz::platform::FileInfo plain;
    if (strcmp(name, kDot) == 0) {
        if (tuzsyserr err = tuzFileInfoFromHandle(directory, &plain); err.Code) {
            tuzRootRaiseSystem(XROOT_ERROR_STAT, "stat", "failed to query root directory metadata", err);
            return -1;
        }
        *info = tuz::files::fileInfo(plain);
        return 0;
    }
    if (tuzsyserr err = tuzPlatformStatAt(int(directory), name, false, &plain); err.Code) {
        tuzRootRaiseSystem(XROOT_ERROR_STAT, "stat", "failed to open root-relative metadata", err);
        return -1;
    }
    *info = tuz::files::fileInfo(plain);
    if (!resolveFinalLink || info->Type != XFILE_TYPE_LINK)
        return 0;
    str target = nullptr;
    size_t size = 0, bad;
    tuzsyserr err = tuzPlatformLinkReadAt(int(directory), name, &target, &size);
    if (err.Code)
        tuzRootRaiseSystem(XROOT_ERROR_STAT, "stat", "failed to query root-relative metadata", err);
    if (target && !fileUtf8Valid(target, size, &bad)) {
        tuzFree(target);
        target = nullptr;
        fileRaiseUtf8("read", bad);
    }
    if (!target) {
        tuzRootWrapError(XROOT_ERROR_STAT, "stat", "failed to resolve root-relative reparse metadata");
        return -1;
    }
    *linkTarget = target;
    return 1;
}

str tuzRootReadLinkAt(intptr_t directory, cstr name, bool caseSensitive)
{
    (void)caseSensitive;
    if (!name) {
        tuzRaiseArgument();
        return nullptr;
    }
    intptr_t handle;
    if (tuzsyserr err = tuzPlatformLinkOpenAt(int(directory), name, &handle); err.Code) {
        tuzRootRaiseSystem(XROOT_ERROR_LINK, "read-link", "failed to open the root-relative reparse point", err);
        return nullptr;
    }
    str target = tuzLinkReadHandle(handle, true);
    closeQuiet(handle);
    return target;
}

}  // extern "C"
