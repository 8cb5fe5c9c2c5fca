/* Whole trees: copying (staged in a private sibling and published with one
 * rename when the target is new), moving, removing and emptying. Copying
 * rides on the file walk; removal walks below opened directories and unlinks
 * relative to them, never following a link, so a directory swapped for a
 * link while it runs cannot send it outside the tree. */
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/random.h>
#include <tuz/string.h>

#include <cstdio>
#include <cstring>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/native_internal.h"
#include "files/walk_internal.h"
#include "platform/dir.h"

namespace {

// Copies, moves, empties and removes directory trees. A copy checks both roots, then lets
// tuzFileWalk call tuzTreeCopyVisit for each entry with a shared CopyContext, which maps the
// source path to its target and creates directories on entry, files and links as items, and
// directory metadata and mode on leaving. Removal keeps its own stack of open directories in
// Remover and passes its decisions through tuzTreeRemoveVisit, so a directory goes only after its
// contents. A move tries a rename first and falls back to copy and then remove, in that order, so
// the source survives a failed copy.
constexpr cstr kDomain = "tuz.tree";
// Limits which source attribute bits tuzTreeCopyMetadata carries over to the copy; the others are
// dropped.
constexpr uint32_t kAttributeMask = 0x3127;
// Compared in tuzDirMove with the system code of a failed rename. A match means the move can still
// be done by copying and removing.
constexpr int32_t kNotSameDevice = 17;

void treeRaise(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

// Owns one heap string and frees it at the end of the scope, which keeps the many early returns
// short. To hand the string on, take Text and set it to null first. Copying is deleted because two
// owners would free the same text.
struct Owned {
    str Text = nullptr;
    Owned() = default;
    explicit Owned(str text) : Text(text) {}
    ~Owned() { tuzFree(Text); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    // Takes over text and releases the old string first, so it must not be given the object's own
    // Text.
    void reset(str text)
    {
        tuzFree(Text);
        Text = text;
    }
    explicit operator bool() const { return Text != nullptr; }
};

// What the copy visitor needs for each entry. The strings are borrowed from tuzFileTreeCopy and
// must outlive the walk; CopyRoot is the staging directory for a new target and the target itself
// otherwise.
struct CopyContext {
    cstr SourceRoot;
    cstr CopyRoot;
    uint32_t Flags;
};

// Clears whatever occupies a target path, a directory with its whole contents. The info must come
// from a stat that does not follow links, so that a link is deleted as a link and what it points
// to is left alone.
bool removeByType(cstr path, const xfileinfo &info)
{
    switch (info.Type) {
    case XFILE_TYPE_DIRECTORY: return tuzDirRemoveAll(path);
    case XFILE_TYPE_LINK: return tuzLinkDelete(path);
    default: return tuzFileDelete(path);
    }
}

// Linux names are compared byte for byte: a target equal to the source or
// continuing it after a separator lies inside it.
bool insideSource(cstr source, cstr target)
{
    // Source "/a/b/" is cut to "/a/b", n = 4. Target "/a/b/c" has '/' at index 4 and is inside;
    // "/a/bc" has 'c' there and is not.
    size_t n = strlen(source);
    while (n > 1 && source[n - 1] == '/')
        --n;
    if (strncmp(source, target, n) != 0)
        return false;
    // target[n] can be read because the first n bytes matched, so target is at least that long.
    // The last clause is for source "/": there the separator is already part of the match, and
    // target[1] is an ordinary letter.
    return target[n] == 0 || target[n] == '/' || (n == 1 && source[0] == '/');
}

// The physical form of a target that may not exist yet: the real path of
// its deepest existing ancestor with the missing tail joined back on.
str physicalTarget(cstr target)
{
    // Worked case: target "/data/new/x", where only "/data" exists and links to "/mnt/d". The loop
    // moves "new" from the parent to the tail, giving "/data" and "new/x", and the result is
    // "/mnt/d/new/x".
    xfileinfo info;
    bool exists;
    if (!tuzFileStatQuiet(target, true, &exists, &info))
        return nullptr;
    // A directory target is resolved directly. Another existing object keeps its own name and only
    // its parent is resolved, as for a missing target.
    if (exists && info.Type == XFILE_TYPE_DIRECTORY)
        return tuzPathReal(target);
    Owned parent(tuzPathParent(target));
    Owned tail(tuzPathName(target));
    if (!parent || !tail)
        return nullptr;
    for (;;) {
        if (!*parent.Text) {
            treeRaise(XERR_NOT_FOUND, XTREE_ERROR_TARGET, "copy", "the tree copy target has no existing parent");
            return nullptr;
        }
        if (!tuzFileStatQuiet(parent.Text, true, &exists, nullptr))
            return nullptr;
        if (exists)
            break;
        Owned name(tuzPathName(parent.Text));
        Owned up(tuzPathParent(parent.Text));
        if (!name || !up)
            return nullptr;
        // Stops the climb when there is no name left to move or the parent no longer changes.
        // Without this test the loop would not end at the top of the path.
        if (!*name.Text || strcmp(up.Text, parent.Text) == 0) {
            treeRaise(XERR_NOT_FOUND, XTREE_ERROR_TARGET, "copy", "the tree copy target has no existing parent");
            return nullptr;
        }
        Owned joined(tuzPathJoin(name.Text, tail.Text));
        if (!joined)
            return nullptr;
        // tail takes the string over, and Text is nulled next so that joined does not free it as
        // well. The same hand-over follows for up and parent.
        tail.reset(joined.Text);
        joined.Text = nullptr;
        parent.reset(up.Text);
        up.Text = nullptr;
    }
    Owned real(tuzPathReal(parent.Text));
    return real ? tuzPathJoin(real.Text, tail.Text) : nullptr;
}

// A fresh ".tuz-tree-….tmp" directory beside target.
str reserveStaging(cstr target)
{
    // The staging directory is a sibling of the target, so publishing it later is a rename within
    // one parent directory.
    Owned parent(tuzPathParent(target));
    if (!parent)
        return nullptr;
    // Only a name that already exists is worth another try; other creation errors end the loop at
    // once. After 128 collisions the caller gets XERR_AGAIN.
    for (int attempt = 0; attempt < 128; ++attempt) {
        uint64_t bits;
        if (!tuzSecureRandom(&bits, sizeof bits))
            return nullptr;
        char name[48];
        // Sixteen padded hex digits with prefix and suffix make 30 characters, so the 48-byte
        // buffer has room for the name and its terminator.
        snprintf(name, sizeof name, ".tuz-tree-%016llx.tmp", static_cast<unsigned long long>(bits));
        Owned staging(tuzPathJoin(parent.Text, name));
        if (!staging)
            return nullptr;
        // Creating the directory is the reservation itself: success means the name was free.
        // Testing for existence first would leave a gap in which someone else could take it.
        if (tuzDirCreateMode(staging.Text, 0777)) {
            str out = staging.Text;
            staging.Text = nullptr;
            return out;
        }
        if (tuzErrorKind(tuzGetError()) != XERR_EXISTS)
            return nullptr;
        // The collision was expected, so its error must not remain set when a later attempt
        // succeeds.
        tuzClearError();
    }
    treeRaise(XERR_AGAIN, XTREE_ERROR_TARGET, "copy", "failed to reserve a private tree staging directory");
    return nullptr;
}

// Exact permission bits of the source, applied once a directory's contents
// are in place (a read-only source directory must stay writable until then).
bool copyMode(cstr target, const xwalkentry *entry)
{
    // Counts as success with nothing done: a link has no mode to copy here, and without
    // XFILE_INFO_MODE the Mode field holds nothing usable.
    if (entry->Info.Type == XFILE_TYPE_LINK || !(entry->Info.Available & XFILE_INFO_MODE))
        return true;
    // The mask keeps permission and special bits only, so a value such as 040755 would be applied
    // as 0755.
    return tuzPathSetMode(target, true, entry->Info.Mode & 07777);
}

bool enterDirectory(const CopyContext &copy, const xwalkentry *entry, cstr target)
{
    bool exists;
    xfileinfo info;
    // Does not follow a link at the target. A link to a directory is therefore an occupying
    // object, not a directory to merge into, and the copy does not write through it.
    if (!tuzFileStatQuiet(target, false, &exists, &info))
        return false;
    if (!exists)
        return tuzDirCreate(target);
    if (info.Type == XFILE_TYPE_DIRECTORY) {
        // Below the root, existing directories are always merged into. Only the root needs
        // XTREE_COPY_MERGE, so a copy without it stops at depth 0 before anything is written.
        if (entry->Depth > 0 || (copy.Flags & XTREE_COPY_MERGE))
            return true;
        tuzRaiseErrorCause(XERR_EXISTS, kDomain, XTREE_ERROR_TARGET, "copy", "the target directory already exists",
                           nullptr);
        return false;
    }
    if (!(copy.Flags & XTREE_COPY_REPLACE)) {
        treeRaise(XERR_EXISTS, XTREE_ERROR_TARGET, "copy", "a non-directory object occupies the target directory path");
        return false;
    }
    // The create runs only if the removal succeeded; if the create then fails, the old object is
    // already gone.
    return removeByType(target, info) && tuzDirCreate(target);
}

bool copyLink(const CopyContext &copy, const xwalkentry *entry, cstr target)
{
    bool exists;
    xfileinfo info;
    if (!tuzFileStatQuiet(target, false, &exists, &info))
        return false;
    if (exists && !(copy.Flags & XTREE_COPY_REPLACE)) {
        treeRaise(XERR_EXISTS, XTREE_ERROR_TARGET, "copy-link", "the symbolic link target path already exists");
        return false;
    }
    // The old object has to go first, because the new link is created under the same name.
    if (exists && !removeByType(target, info))
        return false;
    // The link text is copied as it stands and not adjusted to the new place, so a relative link
    // is resolved from the copy's directory.
    Owned text(tuzLinkRead(entry->Path));
    if (!text || !tuzLinkCreate(text.Text, target, (entry->Info.Attributes & XFILE_ATTRIBUTE_DIRECTORY) != 0))
        return false;
    if (!(copy.Flags & XTREE_COPY_METADATA))
        return true;
    const xtime *accessed = entry->Info.Available & XFILE_INFO_ACCESS_TIME ? &entry->Info.Accessed : nullptr;
    const xtime *modified = entry->Info.Available & XFILE_INFO_MODIFY_TIME ? &entry->Info.Modified : nullptr;
    // Missing times are passed as null, and with neither present there is nothing to set, which
    // counts as success. The false argument aims at the link itself and not at its target.
    return (!accessed && !modified) || tuzPathSetTimes(target, false, accessed, modified);
}

bool copyItem(const CopyContext &copy, const xwalkentry *entry, cstr target)
{
    // The order of the tests matters: skipped links leave first, links copied as links next, and
    // what remains is a real object or a followed link whose Info.Type describes its target.
    bool link = (entry->Flags & XWALK_ENTRY_LINK) != 0;
    if (link && (copy.Flags & XTREE_COPY_SKIP_LINKS))
        return true;
    if (link && !(copy.Flags & XTREE_COPY_FOLLOW_LINKS))
        return copyLink(copy, entry, target);
    if (entry->Info.Type != XFILE_TYPE_FILE) {
        // Skipping is reported as success so that the walk continues; without the flag one special
        // object ends the whole copy.
        if (copy.Flags & XTREE_COPY_SKIP_SPECIAL)
            return true;
        treeRaise(XERR_UNSUPPORTED, XTREE_ERROR_SPECIAL, "copy",
                  link ? "the followed link targets an unsupported special object"
                       : "the source tree contains an unsupported special object");
        return false;
    }
    if (!tuzTreeCopyFile(entry->Path, target, copy.Flags, link))
        return false;
    // Metadata comes after the contents, since writing the file would change its modification time
    // again.
    return !(copy.Flags & XTREE_COPY_METADATA) || tuzTreeCopyMetadata(target, entry);
}

// Post-order removal below opened directories. Each frame holds its
// directory open; names are looked up and unlinked relative to it.
struct RemoveFrame {
    // Set to null once step() has closed it, so the destructor does not close it a second time.
    tuzplatformdir *Dir;
    // Owned by the frame and freed when the frame is popped; Name points into it and is lost with
    // it.
    str Path;
    cstr Name;  // inside Path: the name within the parent frame's directory
    size_t Depth;
};

struct RemoveContext {
    // When set, Name is looked up in this open directory and not through a full path.
    tuzplatformdir *Parent;  // null: Name is a path (the starting directory)
    cstr Name;
    // Matters only when the starting directory is left; directories below it are removed
    // regardless.
    bool KeepRoot;
};

// Replaces recursion with an explicit stack, one frame for each directory between the start and
// the current one. Each frame holds an open directory, so a deep tree uses as many handles as it
// has levels. Stats counts entries as they are found.
struct Remover {
    RemoveFrame *Frames = nullptr;
    size_t Count = 0;
    size_t Capacity = 0;
    xwalkstats Stats = {};
    bool KeepRoot = false;

    // After a normal run the stack is already empty. After a failure this closes and frees the
    // frames still left, and the error is put aside first so that the cleanup does not disturb it.
    ~Remover()
    {
        TuzErrorAside aside;
        while (Count > 0) {
            --Count;
            if (Frames[Count].Dir)
                tuzPlatformDirClose(Frames[Count].Dir);
            tuzFree(Frames[Count].Path);
        }
        tuzFree(Frames);
    }

    // Takes over dir and path in every case: on failure it releases both, so the caller must not
    // clean them up again.
    bool push(tuzplatformdir *dir, str path, size_t nameSize, size_t depth)
    {
        if (Count == Capacity) {
            // Capacity grows 16, 32, 64 and so on, with the byte count checked for overflow before
            // the reallocation.
            size_t capacity = Capacity ? Capacity * 2 : 16;
            size_t bytes;
            RemoveFrame *frames = nullptr;
            if (__builtin_mul_overflow(capacity, sizeof(RemoveFrame), &bytes))
                tuzRaiseSizeOverflow();
            else
                frames = static_cast<RemoveFrame *>(tuzRealloc(Frames, bytes));
            // Frames is replaced only after success. The old array is still valid here, and the
            // destructor goes on to free it with its contents.
            if (!frames) {
                TuzErrorAside aside;
                tuzPlatformDirClose(dir);
                tuzFree(path);
                return false;
            }
            Frames = frames;
            Capacity = capacity;
        }
        // Name is the tail of path: "/t/sub" with nameSize 3 gives 6 - 3 = 3 and points at "sub".
        // It points into the string and not into the array, so growing Frames does not disturb it.
        Frames[Count++] = RemoveFrame{dir, path, path + strlen(path) - nameSize, depth};
        return true;
    }

    // Builds a walk entry so that the removal rule lives in one place, tuzTreeRemoveVisit. Path
    // carries only the name to remove, to be read relative to parent, or a path when parent is
    // null.
    bool visit(tuzplatformdir *parent, cstr name, const xfileinfo &info, xwalkevent event, uint32_t flags,
               size_t depth)
    {
        xwalkentry entry = {};
        entry.Path = name;
        entry.Info = info;
        entry.Event = event;
        entry.Flags = flags;
        entry.Depth = depth;
        RemoveContext context = {parent, name, KeepRoot};
        return tuzTreeRemoveVisit(&entry, &context) == XWALK_CONTINUE;
    }

    // One step on the top frame: the next entry, or the frame's end.
    bool step()
    {
        // This reference is valid only until push() reallocates the array, so push() comes last
        // and nothing uses top after it.
        RemoveFrame &top = Frames[Count - 1];
        const char *name;
        size_t size;
        tuzsyserr err;
        // Below 0 is a read error, 0 is the end of the directory, and above 0 an entry has been
        // read into name and size.
        int got = tuzPlatformDirReadName(top.Dir, &name, &size, &err);
        if (got < 0) {
            tuzRaiseSystemData("tuz.dir", XDIR_ERROR_NEXT, "next", err.Code, "failed while reading the directory",
                               err.Data);
            return false;
        }
        if (got == 0) {
            xfileinfo info = {};
            info.Type = XFILE_TYPE_DIRECTORY;
            err = tuzPlatformDirClose(top.Dir);
            // Nulled before the error check: the frame is still on the stack, and the destructor
            // would otherwise close it again.
            top.Dir = nullptr;
            if (err.Code) {
                tuzRaiseSystemData("tuz.dir", XDIR_ERROR_CLOSE, "close", err.Code,
                                   "failed to close the directory iterator", err.Data);
                return false;
            }
            // The parent's handle is one frame down. The starting directory has none, so it is
            // removed by its path instead.
            tuzplatformdir *parent = Count > 1 ? Frames[Count - 2].Dir : nullptr;
            bool ok = visit(parent, top.Depth == 0 ? top.Path : top.Name, info, XWALK_LEAVE, 0, top.Depth);
            // Only now, because visit() still used Name, which points into this string. The frame
            // is popped even if the removal failed.
            tuzFree(top.Path);
            --Count;
            return ok;
        }
        tuz::platform::FileInfo plain;
        err = tuzPlatformDirStatEntry(top.Dir, name, false, &plain);
        if (err.Code) {
            tuzFileRaiseSystem(XFILE_ERROR_STAT, "stat", "failed to query the path metadata", err);
            // An entry may vanish between being listed and being examined. As it was to be removed
            // anyway, that counts as done and the loop moves on; other errors stop the removal.
            if (tuzErrorKind(tuzGetError()) != XERR_NOT_FOUND)
                return false;
            tuzClearError();  // gone already
            return true;
        }
        xfileinfo info = tuz::files::fileInfo(plain);
        uint32_t flags = info.Type == XFILE_TYPE_LINK ? XWALK_ENTRY_LINK : 0;
        if (!tuzWalkCount(&Stats, &info, flags))
            return false;
        // Files, links and special objects are removed at once from the open directory. Only real
        // directories need a frame, and a link to a directory has type link and so never gets one.
        if (info.Type != XFILE_TYPE_DIRECTORY)
            return visit(top.Dir, name, info, XWALK_ITEM, flags, top.Depth + 1);
        tuzplatformdir *child;
        // Opened relative to the frame's handle, so renaming a directory higher up does not lead
        // to a different place.
        err = tuzPlatformDirOpenAt(top.Dir, name, true, &child);
        if (err.Code) {
            tuzRaiseSystemData("tuz.dir", XDIR_ERROR_OPEN, "open", err.Code, "failed to open the directory iterator",
                               err.Data);
            return false;
        }
        str path = tuzPathJoin(top.Path, name);
        if (!path) {
            TuzErrorAside aside;
            tuzPlatformDirClose(child);
            return false;
        }
        // The directory is not removed yet; that happens when its own frame reaches the end of its
        // entries.
        return push(child, path, size, top.Depth + 1);
    }
};

}  // namespace

extern "C" {

void tuzTreeCopyOptionsInit(xtreecopyoptions *options)
{
    if (options)
        options->Flags = 0;
}

bool tuzTreeCopyMetadata(cstr target, const xwalkentry *entry)
{
    const xfileinfo &info = entry->Info;
    // A link gets its times set on itself and then stops, since attributes are not copied for
    // links. Other objects get times first and attributes second.
    bool link = info.Type == XFILE_TYPE_LINK;
    const xtime *accessed = info.Available & XFILE_INFO_ACCESS_TIME ? &info.Accessed : nullptr;
    const xtime *modified = info.Available & XFILE_INFO_MODIFY_TIME ? &info.Modified : nullptr;
    if ((accessed || modified) && !tuzPathSetTimes(target, !link, accessed, modified))
        return false;
    if (link)
        return true;
    uint32_t attributes = info.Attributes & kAttributeMask;
    // If the mask leaves nothing, XFILE_ATTRIBUTE_NORMAL is passed, so the call never receives 0.
    return tuzPathSetAttributes(target, attributes ? attributes : XFILE_ATTRIBUTE_NORMAL);
}

bool tuzTreeCopyFile(cstr source, cstr target, uint32_t copyFlags, bool followed)
{
    bool exists;
    xfileinfo info;
    if (!tuzFileStatQuiet(target, false, &exists, &info))
        return false;
    bool replace = (copyFlags & XTREE_COPY_REPLACE) != 0;
    if (exists && info.Type != XFILE_TYPE_FILE) {
        if (!replace) {
            treeRaise(XERR_EXISTS, XTREE_ERROR_TARGET, "copy-file", "a non-file object occupies the target file path");
            return false;
        }
        if (!removeByType(target, info))
            return false;
        // The path is free now, so tuzFileCopyImpl must be told there is nothing to replace. It
        // gets true only if a regular file was there and replacing is allowed.
        exists = false;
    }
    return tuzFileCopyImpl(source, target, replace && exists, followed);
}

xwalkcontrol tuzTreeCopyVisit(const xwalkentry *entry, ptr context)
{
    const auto &copy = *static_cast<const CopyContext *>(context);
    Owned target;
    if (entry->Depth > 0) {
        // With source root "/src" and entry "/src/a/b", the relative part is "a/b", and it is
        // joined to CopyRoot. The root entry skips this and uses CopyRoot directly.
        Owned rel(tuzPathRel(copy.SourceRoot, entry->Path));
        if (!rel)
            return XWALK_ERROR;
        target.reset(tuzPathJoin(copy.CopyRoot, rel.Text));
        if (!target)
            return XWALK_ERROR;
    }
    cstr path = entry->Depth > 0 ? target.Text : copy.CopyRoot;
    // Checked before the event is handled, so a cycle stops the copy without creating a directory
    // for it.
    if (entry->Flags & XWALK_ENTRY_CYCLE) {
        treeRaise(XERR_VALUE, XTREE_ERROR_LINK_CYCLE, "copy", "following symbolic links encountered a directory cycle");
        return XWALK_ERROR;
    }
    bool ok;
    switch (entry->Event) {
    case XWALK_ENTER: ok = enterDirectory(copy, entry, path); break;
    case XWALK_LEAVE:
        // Done on leaving because adding children changes a directory's times. The mode comes
        // last, for it may take away the write permission the earlier steps need.
        ok = (!(copy.Flags & XTREE_COPY_METADATA) || tuzTreeCopyMetadata(path, entry)) && copyMode(path, entry);
        break;
    default: ok = copyItem(copy, entry, path); break;
    }
    return ok ? XWALK_CONTINUE : XWALK_ERROR;
}

xwalkcontrol tuzTreeRemoveVisit(const xwalkentry *entry, ptr context)
{
    const auto &remove = *static_cast<const RemoveContext *>(context);
    // Entering removes nothing, since the directory still has contents. Leaving the root with
    // KeepRoot set is the difference between emptying a tree and removing it.
    if (entry->Event == XWALK_ENTER || (entry->Event == XWALK_LEAVE && entry->Depth == 0 && remove.KeepRoot))
        return XWALK_CONTINUE;
    bool directory = entry->Event == XWALK_LEAVE;
    // The directory flag follows from the event: leaving means an emptied directory, an item means
    // anything else.
    tuzsyserr err = tuzPlatformDirRemoveAt(remove.Parent, remove.Name, directory);
    if (!err.Code)
        return XWALK_CONTINUE;
    if (directory)
        tuzRaiseSystemData("tuz.dir", XDIR_ERROR_REMOVE, "remove", err.Code, "failed to remove the directory",
                           err.Data);
    else if (entry->Flags & XWALK_ENTRY_LINK)
        tuzRaiseSystemData("tuz.link", XLINK_ERROR_DELETE, "delete", err.Code, "failed to delete the link", err.Data);
    else
        tuzFileRaiseSystem(XFILE_ERROR_DELETE, "delete", "failed to delete the file", err);
    return XWALK_ERROR;
}

bool tuzFileTreeCopy(cstr source, cstr target, const xtreecopyoptions *options, xwalkstats *stats)
{
    uint32_t flags = options ? options->Flags : 0;
    bool follow = (flags & XTREE_COPY_FOLLOW_LINKS) != 0;
    // Rejects unknown bits and two contradictions: following and skipping links at once, and
    // replacing without merging. A caller who wants replacement must set both flags, as tuzDirCopy
    // does.
    if (!source || !*source || !target || !*target || flags > 0x7F || (follow && (flags & XTREE_COPY_SKIP_LINKS)) ||
        ((flags & XTREE_COPY_REPLACE) && !(flags & XTREE_COPY_MERGE))) {
        tuzRaiseArgument();
        return false;
    }
    xfileinfo info;
    if (!tuzPathStat(source, false, &info))
        return false;
    // A source that is itself a link is looked through only when links are followed; otherwise it
    // fails the directory test below.
    if (info.Type == XFILE_TYPE_LINK && follow && !tuzPathStat(source, true, &info))
        tuzClearError();
    if (info.Type != XFILE_TYPE_DIRECTORY) {
        treeRaise(XERR_TYPE, XTREE_ERROR_SOURCE, "copy", "the tree copy source is not a directory");
        return false;
    }
    Owned absSource(tuzPathAbs(source));
    Owned absTarget(tuzPathAbs(target));
    if (!absSource || !absTarget)
        return false;
    // Containment is tested on real paths, because two different spellings through links can lead
    // to the same place. The copy itself goes on with the absolute forms.
    Owned realSource(tuzPathReal(absSource.Text));
    Owned realTarget(realSource ? physicalTarget(absTarget.Text) : nullptr);
    if (!realTarget)
        return false;
    // Must be refused before anything is created: a copy placed inside its own source would be met
    // by the walk as part of that source.
    if (insideSource(realSource.Text, realTarget.Text)) {
        treeRaise(XERR_ARGUMENT, XTREE_ERROR_DESCENDANT, "copy", "the tree copy target is the source or its descendant");
        return false;
    }
    bool exists;
    xfileinfo existing;
    if (!tuzFileStatQuiet(absTarget.Text, false, &exists, &existing))
        return false;
    Owned staging;
    if (!exists) {
        staging.reset(reserveStaging(absTarget.Text));
        if (!staging)
            return false;
        // The staging directory already exists when the walk enters the root, so without this flag
        // enterDirectory would refuse it.
        flags |= XTREE_COPY_MERGE;
    } else if (existing.Type == XFILE_TYPE_DIRECTORY) {
        xfileinfo sourceInfo;
        if (!tuzPathStat(absSource.Text, true, &sourceInfo))
            return false;
        // Compares the objects themselves, which catches one directory reached by two paths that
        // differ as text.
        if (tuz::fileSameObject(sourceInfo, existing)) {
            treeRaise(XERR_ARGUMENT, XTREE_ERROR_DESCENDANT, "copy", "the source and target refer to the same directory");
            return false;
        }
    }
    CopyContext copy = {absSource.Text, staging ? staging.Text : absTarget.Text, flags};
    xwalkoptions walk;
    tuzWalkOptionsInit(&walk);
    walk.Flags = (follow ? XWALK_FOLLOW_LINKS : 0) | (flags & XTREE_COPY_ONE_FILESYSTEM ? XWALK_ONE_FILESYSTEM : 0);
    bool ok = tuzFileWalk(absSource.Text, &walk, tuzTreeCopyVisit, &copy, stats);
    // Publishes the finished tree in one step and without replacement. If something has appeared
    // at the target meanwhile, the rename fails and the staging copy is removed below.
    if (ok && staging)
        ok = tuzPathRename(staging.Text, absTarget.Text, false);
    // Only a staged copy is undone. When copying into an existing directory, what was written
    // before the failure stays there.
    if (!ok && staging) {
        TuzErrorAside aside;
        tuzDirRemoveAll(staging.Text);
    }
    return ok;
}

bool tuzDirCopy(cstr source, cstr target, bool replace)
{
    // Without replace no flag is set, so an existing target directory is an error. With it the
    // trees are merged, and files found only in the target remain.
    xtreecopyoptions options = {replace ? uint32_t(XTREE_COPY_MERGE | XTREE_COPY_REPLACE) : 0u};
    return tuzFileTreeCopy(source, target, &options, nullptr);
}

bool tuzFileTreeRemove(cstr path, bool keepRoot, xwalkstats *stats)
{
    if (!path || !*path) {
        tuzRaiseArgument();
        return false;
    }
    // Needed only to recognise a filesystem root given in relative form; the removal below uses
    // path as the caller wrote it.
    Owned absolute(tuzPathAbs(path));
    if (!absolute)
        return false;
    if (tuzPathIsRoot(absolute.Text)) {
        treeRaise(XERR_PERMISSION, XTREE_ERROR_ROOT, "remove", "recursive removal of a filesystem root is forbidden");
        return false;
    }
    xfileinfo info;
    if (!tuzPathStat(path, false, &info))
        return false;
    if (info.Type != XFILE_TYPE_DIRECTORY) {
        treeRaise(XERR_TYPE, XTREE_ERROR_SOURCE, "remove", "the recursive removal path is not a directory");
        return false;
    }
    Remover remover;
    // Must be set before the loop, because visit() copies it into each context. From here on an
    // early return leaves the cleanup of the frames to the destructor.
    remover.KeepRoot = keepRoot;
    tuzplatformdir *dir;
    tuzsyserr err = tuzPlatformDirOpenAt(nullptr, path, true, &dir);
    if (err.Code) {
        tuzRaiseSystemData("tuz.dir", XDIR_ERROR_OPEN, "open", err.Code, "failed to open the directory iterator",
                           err.Data);
        return false;
    }
    str copy = tuzStrDup(path);
    if (!copy) {
        TuzErrorAside aside;
        tuzPlatformDirClose(dir);
        return false;
    }
    // The whole path counts as the name, so Name equals Path in frame 0. push() releases dir and
    // copy if it fails; if the counting fails, the destructor does.
    if (!remover.push(dir, copy, strlen(copy), 0) || !tuzWalkCount(&remover.Stats, &info, 0))
        return false;
    // Each step handles one entry, opens one directory or finishes one, and the stack is empty
    // once the starting directory has been left.
    while (remover.Count > 0)
        if (!remover.step())
            return false;
    // Written only after full success; a failed removal leaves the caller's counters unchanged.
    if (stats)
        *stats = remover.Stats;
    return true;
}

bool tuzDirRemoveAll(cstr path) { return tuzFileTreeRemove(path, false, nullptr); }

bool tuzDirClean(cstr path) { return tuzFileTreeRemove(path, true, nullptr); }

bool tuzDirMove(cstr source, cstr target, bool replace)
{
    if (!source || !*source || !target || !*target) {
        tuzRaiseArgument();
        return false;
    }
    xfileinfo info;
    if (!tuzPathStat(source, false, &info))
        return false;
    if (info.Type != XFILE_TYPE_DIRECTORY) {
        treeRaise(XERR_TYPE, XTREE_ERROR_SOURCE, "move", "the directory move source is not a directory");
        return false;
    }
    bool exists;
    xfileinfo existing;
    if (!tuzFileStatQuiet(target, false, &exists, &existing))
        return false;
    if (exists) {
        if (existing.Type == XFILE_TYPE_DIRECTORY && tuz::fileSameObject(info, existing)) {
            treeRaise(XERR_ARGUMENT, XTREE_ERROR_DESCENDANT, "move", "the source and target refer to the same directory");
            return false;
        }
        if (!replace) {
            treeRaise(XERR_EXISTS, XTREE_ERROR_TARGET, "move", "the directory move target already exists");
            return false;
        }
        // Here the move is a merge: the target keeps files the source lacks. The source is removed
        // only if the whole copy succeeded.
        return tuzDirCopy(source, target, true) && tuzDirRemoveAll(source);
    }
    if (tuzPathRename(source, target, false))
        return true;
    const xerror *error = tuzGetError();
    // Only a rename across devices or one that is not supported can be made good by copying. Other
    // failures, such as missing permission, are returned with the rename's error.
    if (tuzErrorSystemCode(error) != kNotSameDevice && tuzErrorKind(error) != XERR_UNSUPPORTED)
        return false;
    tuzClearError();
    // The target did not exist, so the copy is staged and appears complete or not at all. If
    // removing the source then fails, the result is false although the new tree is in place.
    return tuzDirCopy(source, target, false) && tuzDirRemoveAll(source);
}

bool tuzDirEnsureEmpty(cstr path)
{
    if (!path || !*path) {
        tuzRaiseArgument();
        return false;
    }
    bool exists;
    xfileinfo info;
    if (!tuzFileStatQuiet(path, false, &exists, &info))
        return false;
    // A missing path is created and an existing directory is emptied but kept. A link to a
    // directory is not followed, so it ends in the type error below.
    if (!exists)
        return tuzDirCreateAll(path);
    if (info.Type == XFILE_TYPE_DIRECTORY)
        return tuzDirClean(path);
    treeRaise(XERR_TYPE, XTREE_ERROR_TARGET, "ensure-empty", "a non-directory object occupies the requested directory path");
    return false;
}

}  // extern "C"
