/* Operations inside a root: each resolves its path from the anchor with
 * tuzRootWalk and applies one handle-relative call to the final component
 * (open, stat, list, create, remove, link, rename, FIFO, mode). Hard links
 * and renames resolve the second path inside the first walk, so both parent
 * directories are pinned by descriptors when the single system call runs. */
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>

#include <cstring>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "files/root_internal.h"
#include "platform/file.h"
#include "platform/root.h"
#include "platform/syserr.h"

namespace {

// Turns a path into one system call on an already opened directory. Each public operation checks
// its arguments, wraps its work in a lambda and gives it to walk(); the walk calls that lambda
// with the directory handle and the final name, and the lambda answers 0 when done, 1 with a link
// target to go on with, or -1 with an error raised. Results leave through captured variables,
// since the walk itself only reports success. The "With" forms take resolution flags from the
// caller, while the plain forms pass XROOT_RESOLVE_LINKS. Opening a file may skip the walk when a
// plain path can be opened in one call.
constexpr uint32_t kModeLimit = 4096;

// Tells the directory itself apart from an entry in it. Operations that need a new or removable
// name refuse "." through this test, because there is no entry behind it to create, remove or
// rename.
bool isSelf(cstr name) { return name[0] == '.' && name[1] == 0; }

// Walks path with a callable operation on the final component.
template <class Op>
bool walk(xroot *root, cstr path, uint32_t flags, bool createFinal, Op &op)
{
    // The lambda captures nothing, so it converts to the plain function pointer the walk expects;
    // op travels as the context pointer instead. It lives in the caller's frame, so it is only
    // valid until this call returns.
    return tuzRootWalk(
        root, path, flags, createFinal,
        [](intptr_t directory, cstr name, bool trailing, ptr context, str *target) {
            return (*static_cast<Op *>(context))(directory, name, trailing, target);
        },
        &op);
}

// An empty path is an argument error, just like a null one; the anchor itself has to be named as
// ".". The error is raised here, so callers return at once without raising another.
bool argsValid(const xroot *root, cstr path)
{
    if (root && path && *path)
        return true;
    tuzRaiseArgument();
    return false;
}

// Accepts 0 to 4095, which is octal 07777, the twelve permission bits. Mode 0755 is 493 and
// passes, while 010000 is 4096 and is refused before the path is walked.
bool modeValid(uint32_t mode)
{
    if (mode < kModeLimit)
        return true;
    tuzRaiseArgument();
    return false;
}

// Returns -1 so that a walk operation can raise and stop in one return statement.
int fail(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRootError(kind, code, operation, message);
    return -1;
}

// The counterpart of fail() for platform errors: err supplies the system code, and the answer is
// again -1 to end the walk.
int failSystem(int32_t code, cstr operation, cstr message, tuzsyserr err)
{
    tuzRootRaiseSystem(code, operation, message, err);
    return -1;
}

// The final object's own metadata must say regular file.
int regularSource(intptr_t directory, cstr name, int32_t code, cstr operation, cstr message)
{
    xfileinfo info;
    // Link resolution is off and there is no target slot, so a final link is judged as a link and
    // refused, not followed to the file behind it. A failed stat leaves its own error in place and
    // only the -1 is passed on.
    if (tuzRootStatAt(directory, name, true, false, &info, nullptr) < 0)
        return -1;
    return info.Type == XFILE_TYPE_FILE ? 0 : fail(XERR_TYPE, code, operation, message);
}

// Opens name inside directory into a new handle: one component, or with
// beneath a plain path resolved by the kernel with no link allowed anywhere.
// A beneath open that fails before anything was opened answers -2 with no
// error, for the walk to take over and judge the path component by component.
int openFile(intptr_t directory, cstr name, bool beneath, const xfileoptions *options, uint32_t flags, xfile **file,
             str *linkTarget)
{
    // The xfile and the platform's state share one block, with the state directly behind the
    // header. One tuzFree releases both, and state must never be freed separately.
    auto *f = static_cast<xfile *>(tuzCallocAt(1, sizeof(xfile) + tuzPlatformFileStateSize(), TUZ_HERE));
    if (!f)
        return -1;
    ptr state = f + 1;
    uint32_t o = options->Flags;
    // Only this function looks at the regular-file policy bit. It goes into the platform open, and
    // the type that comes back explains a refusal further down.
    bool regular = flags & XROOT_RESOLVE_REGULAR;
    uint32_t type;
    // XFILE_NOFOLLOW is added whatever the caller asked for, so a final link comes back as an
    // error instead of being opened. The caller's own choice stays in o and decides below whether
    // the link may be expanded.
    tuzsyserr err =
        tuzPlatformFileOpenAt(state, int(directory), name, o | XFILE_NOFOLLOW, options->Mode, regular, beneath, &type);
    if (err.Code) {
        tuzFree(f);
        // Must come before the other error cases: -2 promises that no error was raised, so the
        // walk can start afresh. Once the object is known to be a regular file, the failure is
        // final and is reported below.
        if (beneath && (type == XFILE_TYPE_NONE || type != XFILE_TYPE_FILE))
            return -2;
        bool exclusiveCreate = (o & XFILE_CREATE) && (o & XFILE_EXCLUSIVE);
        // A link is handed back to the walk only if the caller allows following and is not
        // creating exclusively. With XFILE_CREATE and XFILE_EXCLUSIVE together an existing link
        // counts as an existing object, so it falls through to the system error.
        if (err.Code == TUZ_SYSERR_CANT_RESOLVE_FILENAME && !(o & XFILE_NOFOLLOW) && !exclusiveCreate) {
            str target = tuzRootReadLinkAt(directory, name, true);
            if (!target) {
                tuzRootWrapError(XROOT_ERROR_FILE, "open-file", "failed to open the root-relative file");
                return -1;
            }
            *linkTarget = target;
            // The walk goes on with the target text, which now belongs to it; f has already been
            // released.
            return 1;
        }
        // Tested before the general failure so that a refusal by policy is reported as a type
        // error and not as whatever code the platform gave.
        if (regular && type != XFILE_TYPE_NONE && type != XFILE_TYPE_FILE)
            return fail(XERR_TYPE, XROOT_ERROR_FILE, "open-file", "the root policy only permits regular files");
        return failSystem(XROOT_ERROR_FILE, "open-file", "failed to open the root-relative file", err);
    }
    // Append handles need a second platform step after the open. If it fails the state is already
    // open, so it has to be closed before its memory is freed.
    if ((o & XFILE_APPEND) && (err = tuzPlatformFileOpenControl(state, o)).Code) {
        tuzPlatformFileClose(state);
        tuzFree(f);
        return failSystem(XROOT_ERROR_FILE, "open-file", "failed to restrict the root-relative append handle", err);
    }
    // The handle is filled in only after the last step that can fail, and f->Flags keeps the
    // caller's flags without the added XFILE_NOFOLLOW. On the error paths *file is left untouched.
    f->Ops = &tuzWinFileBackend;
    f->State = state;
    f->Flags = o;
    f->Caps = tuzWinFileBackend.Caps;
    *file = f;
    return 0;
}

// The diagnostic path of something reached from root.
str joined(const xroot *root, cstr path) { return tuzPathJoin(root->Path, path); }

// Opens the final component as a directory ("." reopens it).
struct DirStep {
    uint32_t Flags;
    // Set by tuzRootOpenDir during the walk. After a successful walk the handle belongs to the
    // function that declared the step, which must close it or hand it on.
    intptr_t Handle = -1;
    int operator()(intptr_t directory, cstr name, bool, str *target)
    {
        return tuzRootOpenDir(directory, name, Flags & XROOT_RESOLVE_EXACT, &Handle, target);
    }
};

}  // namespace

extern "C" {

/* ---- the handle-relative steps ---- */

int tuzRootOpenFileAt(intptr_t directory, cstr name, const xfileoptions *options, uint32_t flags, xfile **file,
                      str *linkTarget)
{
    return openFile(directory, name, false, options, flags, file, linkTarget);
}

bool tuzRootRemoveAt(intptr_t directory, cstr name, bool trailingSeparator)
{
    // trailingSeparator is passed through so the platform call can take "name/" differently from
    // "name"; no type check is made here.
    if (tuzsyserr err = tuzPlatformRootRemoveAt(directory, name, trailingSeparator); err.Code) {
        tuzRootRaiseSystem(XROOT_ERROR_REMOVE, "remove", "failed to remove the root-relative object", err);
        return false;
    }
    return true;
}

bool tuzRootLinkAt(intptr_t sourceDirectory, cstr source, intptr_t linkDirectory, cstr link)
{
    // The source is pinned by a descriptor of the object itself and checked
    // again there, so a name swapped since the first check is never linked.
    intptr_t handle;
    if (tuzsyserr err = tuzPlatformLinkOpenAt(int(sourceDirectory), source, &handle); err.Code) {
        tuzRootRaiseSystem(XROOT_ERROR_LINK, "hard-link", "failed to open the root-relative hard-link source", err);
        return false;
    }
    // The metadata comes from the open handle and not from the name, so the type test and the link
    // call below speak about the same object even if the name changes in between.
    tuz::platform::FileInfo info;
    tuzsyserr err = tuzFileInfoFromHandle(handle, &info);
    bool ok = false;
    if (err.Code)
        tuzRootRaiseSystem(XROOT_ERROR_LINK, "hard-link", "failed to open the root-relative hard-link source", err);
    else if (info.Type != XFILE_TYPE_FILE)
        tuzRootError(XERR_TYPE, XROOT_ERROR_LINK, "hard-link", "a hard-link source must be a regular file");
    else if ((err = tuzPlatformRootLinkHandle(handle, linkDirectory, link)).Code)
        tuzRootRaiseSystem(XROOT_ERROR_LINK, "hard-link", "failed to create the root-relative hard link", err);
    else
        ok = true;
    // Reached by success and by each failure after the open, so the handle is closed exactly once.
    // The failed open above returns early because there is nothing to close.
    tuzPlatformHandleClose(handle);
    return ok;
}

/* ---- forms with resolution flags ---- */

xfile *tuzRootFileOpenWith(xroot *root, cstr path, const xfileoptions *options, uint32_t flags)
{
    if (!argsValid(root, path))
        return nullptr;
    // Null options mean the defaults. Working on a local copy gives the check, the direct open and
    // the walk the same set.
    xfileoptions o;
    tuzFileOptionsInit(&o);
    if (options)
        o = *options;
    // Three flag bits are accepted here, values 0 to 7; the stat and directory forms stop at 3.
    if (flags >= 8) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!tuzFileOptionsCheck(&o))
        return nullptr;
    xfile *file = nullptr;
    // A plain path whose every component is a real directory and whose final
    // object is a regular file opens in one kernel call; anything else
    // (a link, "..", a missing name, another kind of object) takes the walk.
    if (tuzRootPathPlain(path) && openFile(root->Handle, path, true, &o, flags, &file, nullptr) != -2)
        return file;
    auto op = [&](intptr_t directory, cstr name, bool trailing, str *target) {
        // Both tests come before the open, so "notes.txt/" and "." give a type error and never
        // create anything, even with XFILE_CREATE set.
        if (trailing)
            return fail(XERR_TYPE, XROOT_ERROR_FILE, "open-file", "a file path cannot end with a directory separator");
        if (isSelf(name))
            return fail(XERR_TYPE, XROOT_ERROR_FILE, "open-file", "the root-relative path is a directory");
        return tuzRootOpenFileAt(directory, name, &o, flags, &file, target);
    };
    // The create flag also tells the walk that the final name may be missing. Without it a missing
    // name is not being created.
    return walk(root, path, flags, o.Flags & XFILE_CREATE, op) ? file : nullptr;
}

bool tuzRootStatWith(xroot *root, cstr path, bool follow, xfileinfo *info, uint32_t flags)
{
    if (!argsValid(root, path))
        return false;
    if (!info || flags >= 4) {
        tuzRaiseArgument();
        return false;
    }
    // Without link expansion a final link is resolved so that the resolver
    // refuses it instead of describing it.
    bool resolve = follow || !(flags & XROOT_RESOLVE_LINKS);
    // The walk fills this local, so the caller's info is written only after success and stays as
    // it was on failure.
    xfileinfo found;
    auto op = [&](intptr_t directory, cstr name, bool trailing, str *target) {
        int r = tuzRootStatAt(directory, name, true, resolve, &found, target);
        // Only a finished stat (0) is judged; an answer of 1 means a link still has to be
        // expanded, and found does not describe the end of the path yet. "notes.txt/" naming a
        // regular file fails here.
        if (r == 0 && trailing && found.Type != XFILE_TYPE_DIRECTORY)
            return fail(XERR_TYPE, XROOT_ERROR_STAT, "stat", "a path ending with a separator is not a directory");
        return r;
    };
    if (!walk(root, path, flags, false, op))
        return false;
    *info = found;
    return true;
}

xdir *tuzRootDirOpenWith(xroot *root, cstr path, uint32_t dirFlags, uint32_t flags)
{
    if (!argsValid(root, path))
        return nullptr;
    // Entries for "." and ".." cannot be requested through a root; the request is an argument
    // error, raised before anything is opened.
    if ((dirFlags & XDIR_INCLUDE_DOTS) || flags >= 4) {
        tuzRaiseArgument();
        return nullptr;
    }
    DirStep step{flags};
    if (!walk(root, path, flags, false, step))
        return nullptr;
    // The joined text only labels the iterator; the listing itself works on the handle. If the
    // join fails, the handle is still ours and has to be closed here.
    str shown = joined(root, path);
    if (!shown) {
        tuzPlatformHandleClose(step.Handle);
        return nullptr;
    }
    // The handle is handed over with this call and is not touched here again, even when dir comes
    // back null.
    xdir *dir = tuzRootDirFromHandle(step.Handle, shown, dirFlags);
    tuzFree(shown);
    return dir;
}

xroot *tuzRootOpenInWith(xroot *root, cstr path, uint32_t flags)
{
    if (!argsValid(root, path))
        return nullptr;
    if (flags >= 4) {
        tuzRaiseArgument();
        return nullptr;
    }
    DirStep step{flags};
    if (!walk(root, path, flags, false, step))
        return nullptr;
    auto *inner = static_cast<xroot *>(tuzMallocAt(sizeof(xroot), TUZ_HERE));
    // Both allocations share one failure branch: if inner is null, shown stays null too. The
    // branch may therefore free a null inner, and it closes the handle the walk has opened.
    str shown = inner ? joined(root, path) : nullptr;
    if (!shown) {
        tuzFree(inner);
        tuzPlatformHandleClose(step.Handle);
        return nullptr;
    }
    *inner = {shown, step.Handle};
    // The new root owns its path text and its own directory handle, so it does not borrow from the
    // outer root.
    return inner;
}

/* ---- the public operations ---- */

xroot *tuzRootOpenIn(xroot *root, cstr path) { return tuzRootOpenInWith(root, path, XROOT_RESOLVE_LINKS); }

xfile *tuzRootFileOpen(xroot *root, cstr path, const xfileoptions *options)
{
    return tuzRootFileOpenWith(root, path, options, XROOT_RESOLVE_LINKS);
}

bool tuzRootStat(xroot *root, cstr path, bool follow, xfileinfo *info)
{
    return tuzRootStatWith(root, path, follow, info, XROOT_RESOLVE_LINKS);
}

xdir *tuzRootDirOpen(xroot *root, cstr path, uint32_t flags)
{
    return tuzRootDirOpenWith(root, path, flags, XROOT_RESOLVE_LINKS);
}

bool tuzRootDirCreate(xroot *root, cstr path, uint32_t mode)
{
    if (!argsValid(root, path) || !modeValid(mode))
        return false;
    // The trailing separator is ignored on purpose: "logs/" is a fair name for a new directory,
    // whereas links and FIFOs refuse it.
    auto op = [&](intptr_t directory, cstr name, bool, str *) {
        tuzsyserr err = tuzPlatformRootDirCreateAt(directory, name, mode);
        return err.Code ? failSystem(XROOT_ERROR_CREATE, "create-dir", "failed to create the root-relative directory", err)
                        : 0;
    };
    return walk(root, path, XROOT_RESOLVE_LINKS, true, op);
}

bool tuzRootRemove(xroot *root, cstr path)
{
    if (!argsValid(root, path))
        return false;
    auto op = [&](intptr_t directory, cstr name, bool trailing, str *) {
        // A path that ends at "." would mean removing an anchored directory through itself, so it
        // is refused before the platform call.
        if (isSelf(name))
            return fail(XERR_PERMISSION, XROOT_ERROR_ESCAPE, "remove", "the root directory itself cannot be removed");
        return tuzRootRemoveAt(directory, name, trailing) ? 0 : -1;
    };
    return walk(root, path, XROOT_RESOLVE_LINKS, false, op);
}

str tuzRootLinkRead(xroot *root, cstr path)
{
    if (!argsValid(root, path))
        return nullptr;
    // The walk returns only a bool, so the text leaves through this captured variable. The caller
    // receives ownership of the string.
    str result = nullptr;
    auto op = [&](intptr_t directory, cstr name, bool trailing, str *) {
        if (trailing)
            return fail(XERR_TYPE, XROOT_ERROR_LINK, "read-link", "a link path cannot end with a directory separator");
        result = tuzRootReadLinkAt(directory, name, false);
        if (result)
            return 0;
        // Wraps the reader's error rather than replacing it, so the code and message of this
        // operation are put around the original failure.
        tuzRootWrapError(XROOT_ERROR_LINK, "read-link", "failed to read the root-relative reparse link");
        return -1;
    };
    return walk(root, path, XROOT_RESOLVE_LINKS, false, op) ? result : nullptr;
}

bool tuzRootLinkCreate(xroot *root, cstr target, cstr link, bool directory)
{
    (void)directory;
    if (!argsValid(root, link) || !target || !*target) {
        // argsValid has already raised for a bad root or link, so this raises only when target is
        // at fault. With a good root and link and an empty target, exactly one argument error
        // results.
        if (root && link && *link)
            tuzRaiseArgument();
        return false;
    }
    // The target is stored as text and is not walked, so it may name something that does not
    // exist. Only its encoding is checked; the link path alone is resolved from the root.
    if (!filePathUtf8(target))
        return false;
    auto op = [&](intptr_t dir, cstr name, bool trailing, str *) {
        if (trailing || isSelf(name))
            return fail(XERR_ARGUMENT, XROOT_ERROR_LINK, "create-link", "a link path must name a new root-relative object");
        tuzsyserr err = tuzPlatformLinkCreateAt(target, int(dir), name);
        return err.Code ? failSystem(XROOT_ERROR_LINK, "create-link", "failed to create the root-relative symbolic link", err)
                        : 0;
    };
    return walk(root, link, XROOT_RESOLVE_LINKS, true, op);
}

bool tuzRootLinkHard(xroot *root, cstr existing, cstr link)
{
    // Both paths are checked before the first walk, so a bad link path fails before the source is
    // looked at.
    if (!argsValid(root, existing) || !argsValid(root, link))
        return false;
    auto source = [&](intptr_t sourceDir, cstr sourceName, bool trailing, str *) {
        if (trailing)
            return fail(XERR_TYPE, XROOT_ERROR_LINK, "hard-link", "a hard-link source cannot end with a separator");
        // Gives an early, clear refusal before the second path is resolved. tuzRootLinkAt repeats
        // the test on an opened handle, and that second test is the one that counts.
        if (regularSource(sourceDir, sourceName, XROOT_ERROR_LINK, "hard-link",
                          "a hard-link source must be a regular file") < 0)
            return -1;
        // Captures sourceDir and sourceName by reference. That holds because the inner walk
        // finishes before the outer callback returns; the inner operation must not be kept for
        // later.
        auto target = [&](intptr_t linkDir, cstr linkName, bool linkTrailing, str *) {
            if (linkTrailing || isSelf(linkName))
                return fail(XERR_ARGUMENT, XROOT_ERROR_LINK, "hard-link", "a hard-link path must name a new file");
            return tuzRootLinkAt(sourceDir, sourceName, linkDir, linkName) ? 0 : -1;
        };
        // Translates between two conventions: walk() says true for success, while a walk operation
        // must answer 0.
        return walk(root, link, XROOT_RESOLVE_LINKS, true, target) ? 0 : -1;
    };
    return walk(root, existing, XROOT_RESOLVE_LINKS, false, source);
}

bool tuzRootRenameWith(xroot *root, cstr source, cstr target, bool replace, const tuzrootrenamerules *rules)
{
    if (!argsValid(root, source) || !argsValid(root, target))
        return false;
    // rules is used without a null check, so callers must always pass one. Its strings may be null
    // only where the chosen settings never reach them.
    const tuzrootrenamerules &r = *rules;
    auto from = [&](intptr_t sourceDir, cstr sourceName, bool trailing, str *) {
        if (trailing || isSelf(sourceName))
            return fail(XERR_ARGUMENT, r.Code, "rename", r.SourceSelf);
        // A replacing rename needs a regular source whatever the rules say. Only replace false
        // together with AnySource true skips the test and lets a directory or link move.
        if ((replace || !r.AnySource) && regularSource(sourceDir, sourceName, r.Code, "rename", r.SourceType) < 0)
            return -1;
        auto to = [&](intptr_t targetDir, cstr targetName, bool targetTrailing, str *) {
            if (targetTrailing || isSelf(targetName))
                return fail(XERR_ARGUMENT, r.Code, "rename", r.TargetSelf);
            xfileinfo info;
            if (r.CheckTarget) {
                // The target is looked at without following it, so an existing link counts as a
                // link and not as the file behind it.
                if (tuzRootStatAt(targetDir, targetName, true, false, &info, nullptr) == 0) {
                    if (!replace)
                        return fail(XERR_EXISTS, r.Code, "rename", r.TargetExists);
                    if (info.Type != XFILE_TYPE_FILE)
                        return fail(XERR_TYPE, r.Code, "rename", r.TargetType);
                } else if (tuzErrorKind(tuzGetError()) == XERR_NOT_FOUND) {
                    // A missing target is the normal case here, so the error the stat raised is
                    // cleared before the rename goes on.
                    tuzClearError();
                } else {
                    // Other stat failures stop the rename with the stat's own error still raised.
                    return -1;
                }
            }
            // Without replacement the kernel refuses an existing target, so a
            // racing creation still never gets overwritten.
            tuzsyserr err = tuzPlatformRootRenameAt(sourceDir, sourceName, targetDir, targetName, replace);
            return err.Code ? failSystem(r.Code, "rename", r.Failed, err) : 0;
        };
        return walk(root, target, XROOT_RESOLVE_LINKS, true, to) ? 0 : -1;
    };
    return walk(root, source, XROOT_RESOLVE_LINKS, false, from);
}

bool tuzRootFileRename(xroot *root, cstr source, cstr target, bool replace)
{
    // AnySource and CheckTarget are both false: the source must be regular, and an existing target
    // is left to the rename call. That is why TargetExists and TargetType can be null.
    static constexpr tuzrootrenamerules kRules{XROOT_ERROR_RENAME,           false,
                                               false,                        "the source must name a file",
                                               "the source must be a regular file", "the target must name a file",
                                               nullptr,                      nullptr,
                                               "failed to rename the root-relative file"};
    return tuzRootRenameWith(root, source, target, replace, &kRules);
}

bool tuzRootFifoCreate(xroot *root, cstr path, uint32_t mode)
{
    if (!argsValid(root, path) || !modeValid(mode))
        return false;
    auto op = [&](intptr_t directory, cstr name, bool trailing, str *) {
        // Refused before the platform call: a FIFO is not a directory, so "pipe/" cannot name one,
        // and "." already exists.
        if (trailing || isSelf(name))
            return fail(XERR_ARGUMENT, XROOT_ERROR_CREATE, "create-fifo", "a FIFO path must name a new root-relative object");
        tuzsyserr err = tuzPlatformRootFifoCreateAt(directory, name, mode);
        return err.Code ? failSystem(XROOT_ERROR_CREATE, "create-fifo", "failed to create the root-relative FIFO", err)
                        : 0;
    };
    return walk(root, path, XROOT_RESOLVE_LINKS, true, op);
}

bool tuzRootSetMode(xroot *root, cstr path, bool follow, uint32_t mode)
{
    if (!argsValid(root, path) || !modeValid(mode))
        return false;
    auto op = [&](intptr_t directory, cstr name, bool trailing, str *target) {
        // The object is pinned first; the mode goes to what was judged.
        intptr_t handle;
        // Opens the object itself, even if it is a link, so that the type can be judged before a
        // mode is applied.
        tuzsyserr err = tuzPlatformLinkOpenAt(int(directory), name, &handle);
        if (err.Code)
            return failSystem(XROOT_ERROR_STAT, "set-mode", "failed to open the root-relative object", err);
        tuz::platform::FileInfo info;
        // Starts as failure, so the branches that only raise need not set it; just link expansion
        // and success change it.
        int r = -1;
        if ((err = tuzFileInfoFromHandle(handle, &info)).Code) {
            failSystem(XROOT_ERROR_STAT, "set-mode", "failed to open the root-relative object", err);
        } else if (info.Type == XFILE_TYPE_LINK && follow) {
            *target = tuzLinkReadHandle(handle, true);
            // With a target the walk continues and this operation runs again on the object it
            // reaches. If reading the link failed, the error stands and -1 ends the walk.
            r = *target ? 1 : -1;
        } else if (info.Type == XFILE_TYPE_LINK) {
            fail(XERR_UNSUPPORTED, XROOT_ERROR_STAT, "set-mode", "a symbolic link has no permission mode of its own");
        } else if (trailing && info.Type != XFILE_TYPE_DIRECTORY) {
            // Comes after the link branches, so the directory test is made on a real object and
            // not on a link that still has to be expanded.
            fail(XERR_TYPE, XROOT_ERROR_STAT, "set-mode", "a path ending with a separator is not a directory");
        } else if ((err = tuzPlatformRootSetModeHandle(handle, mode)).Code) {
            failSystem(XROOT_ERROR_STAT, "set-mode", "failed to set the root-relative mode", err);
        } else {
            r = 0;
        }
        // Each branch above ends here, so the handle is closed once, also before the walk moves on
        // to a link's target.
        tuzPlatformHandleClose(handle);
        return r;
    };
    return walk(root, path, XROOT_RESOLVE_LINKS, false, op);
}

}  // extern "C"
