/* The file walk: depth first over a growable array of directory frames, so
 * depth never touches the call stack; only directories on the current path
 * hold open iterators. Children are queried relative to the open directory
 * while it is listed (one query each, names of any bytes). The callback steers, the error callback decides about
 * file-system failures, and statistics are written only on success. The
 * directory statistics and size queries are walks without a callback. */
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>

#include <cstring>

#include "core/error_internal.h"
#include "files/file_utf8.h"
#include "files/file_internal.h"
#include "files/walk_internal.h"

namespace {

constexpr cstr kDomain = "tuz.walk";
constexpr uint64_t kEntered = 1ull << 32;
constexpr uint64_t kNoListing = 1ull << 33;

struct Frame {
    str Path;
    xfileinfo Info;
    xdir *Iter;
    size_t Depth;
    uint64_t Flags;
};

enum class Step { Go, Skip, Stop, Fail };

void walkRaise(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

Step stepOfAction(xwalkerroraction action)
{
    switch (action) {
    case XWALK_ERROR_SKIP: return Step::Skip;
    case XWALK_ERROR_STOP: return Step::Stop;
    default: return Step::Fail;
    }
}

Step stepOfControl(xwalkcontrol control)
{
    switch (control) {
    case XWALK_CONTINUE: return Step::Go;
    case XWALK_SKIP: return Step::Skip;
    case XWALK_STOP: return Step::Stop;
    default: return Step::Fail;
    }
}

bool fileSystemKind(xerrkind kind)
{
    return kind == XERR_TYPE || kind == XERR_IO || kind == XERR_NOT_FOUND || kind == XERR_PERMISSION ||
           kind == XERR_AGAIN || kind == XERR_UNSUPPORTED;
}

}  // namespace

struct tuzwalkstate {
    const xwalkoptions *Options;
    xwalkproc Proc;
    ptr User;
    xwalkstats Stats;
    Frame *Frames;
    size_t Count;
    size_t Capacity;
    uint64_t Device;

    Step onError(cstr path) { return stepOfAction(tuzWalkOnError(Options, path, User)); }

    Step notify(cstr path, const xfileinfo &info, xwalkevent event, uint32_t flags, size_t depth)
    {
        return stepOfControl(tuzWalkNotify(Proc, User, path, &info, event, flags, depth));
    }

    // Metadata of path without following, then of a link's target when
    // links are followed.
    Step query(cstr path, xfileinfo *info, uint32_t *flags)
    {
        if (!tuzPathStat(path, false, info))
            return onError(path);
        if (info->Type == XFILE_TYPE_LINK) {
            *flags |= XWALK_ENTRY_LINK;
            if ((Options->Flags & XWALK_FOLLOW_LINKS) && !tuzPathStat(path, true, info))
                return onError(path);
        }
        return Step::Go;
    }

    // Closes every iterator and frees the frames; the first close error
    // fails a stopped walk, a failing walk drops them.
    bool unwind(bool failing)
    {
        bool ok = true;
        for (size_t i = Count; i-- > 0;) {
            if (Frames[i].Iter && (failing || !ok)) {
                TuzErrorAside aside;
                tuzDirClose(Frames[i].Iter);
            } else if (Frames[i].Iter) {
                ok = tuzDirClose(Frames[i].Iter);
            }
            tuzFree(Frames[i].Path);
        }
        tuzFree(Frames);
        Frames = nullptr;
        Count = Capacity = 0;
        return ok;
    }

    Step run();
    Step enter(Frame &top);
    Step next(Frame &top);
};

extern "C" {

void tuzWalkOptionsInit(xwalkoptions *options)
{
    if (!options)
        return;
    options->Flags = 0;
    options->MaxDepth = SIZE_MAX;
    options->OnError = nullptr;
}

bool tuzWalkCount(xwalkstats *stats, const xfileinfo *info, uint32_t entryFlags)
{
    uint64_t *bump[3] = {&stats->Items, nullptr, nullptr};
    if (entryFlags & XWALK_ENTRY_LINK)
        bump[1] = &stats->Links;
    uint64_t bytes = 0;
    switch (info->Type) {
    case XFILE_TYPE_DIRECTORY: bump[2] = &stats->Directories; break;
    case XFILE_TYPE_FILE:
        bump[2] = &stats->Files;
        if (info->Available & XFILE_INFO_SIZE)
            bytes = info->Size;
        break;
    case XFILE_TYPE_LINK: break;
    default: bump[2] = &stats->Others; break;
    }
    bool fits = stats->Bytes <= UINT64_MAX - bytes;
    for (uint64_t *counter : bump)
        fits = fits && (!counter || *counter < UINT64_MAX);
    if (!fits) {
        walkRaise(XERR_RANGE, XWALK_ERROR_OVERFLOW, "stats", "file walk statistics overflowed");
        return false;
    }
    for (uint64_t *counter : bump)
        if (counter)
            ++*counter;
    stats->Bytes += bytes;
    return true;
}

xwalkcontrol tuzWalkNotify(xwalkproc callback, ptr user, cstr path, const xfileinfo *info, xwalkevent event,
                           uint32_t flags, size_t depth)
{
    if (!callback)
        return XWALK_CONTINUE;
    xwalkentry entry;
    memset(&entry, 0, sizeof entry);
    entry.Path = path;
    xpathparts parts;
    if (tuzPathParse(xstrview{path, strlen(path)}, XPATH_NATIVE, &parts)) {
        entry.Parent = parts.Parent;
        entry.Name = parts.Name;
    }
    entry.Info = *info;
    entry.Event = event;
    entry.Flags = flags;
    entry.Depth = depth;

    xerror *before = tuzErrorSwap(nullptr);
    xwalkcontrol answer = callback(&entry, user);
    int32_t raw = tuzEnumRaw(answer);
    if (raw < XWALK_CONTINUE || raw > XWALK_ERROR || (raw == XWALK_SKIP && event != XWALK_ENTER)) {
        tuzClearError();
        walkRaise(XERR_VALUE, XWALK_ERROR_CALLBACK, "callback",
                  "the file walk callback returned an invalid control value");
        tuzErrorFree(before);
        return XWALK_ERROR;
    }
    if (raw == XWALK_ERROR) {
        if (!tuzGetError())
            walkRaise(XERR_INTERNAL, XWALK_ERROR_CALLBACK, "callback",
                      "the file walk callback failed without setting an error");
        tuzErrorFree(before);
        return XWALK_ERROR;
    }
    tuzErrorFree(tuzErrorSwap(before));
    return xwalkcontrol(raw);
}

xwalkerroraction tuzWalkOnError(const xwalkoptions *options, cstr path, ptr user)
{
    xerror *error = tuzErrorSwap(nullptr);
    if (!error) {
        walkRaise(XERR_INTERNAL, XWALK_ERROR_CALLBACK, "on-error", "a file walk operation failed without setting an error");
        error = tuzErrorSwap(nullptr);
    }
    if (!options || !options->OnError || !fileSystemKind(tuzErrorKind(error))) {
        tuzSetErrorTake(error);
        return XWALK_ERROR_ABORT;
    }
    int32_t raw = tuzEnumRaw(options->OnError(path, error, user));
    xerror *own = tuzErrorSwap(nullptr);
    if (raw == XWALK_ERROR_ABORT) {
        if (own) {
            tuzErrorFree(error);
            tuzSetErrorTake(own);
        } else {
            tuzSetErrorTake(error);
        }
        return XWALK_ERROR_ABORT;
    }
    tuzErrorFree(own);
    tuzErrorFree(error);
    if (raw == XWALK_ERROR_SKIP || raw == XWALK_ERROR_STOP)
        return xwalkerroraction(raw);
    walkRaise(XERR_VALUE, XWALK_ERROR_CALLBACK, "on-error", "the file walk error callback returned an invalid action");
    return XWALK_ERROR_ABORT;
}

bool tuzWalkPush(tuzwalkstate *walk, str path, const xfileinfo *info, size_t depth, uint32_t entryFlags)
{
    bool guarded = (walk->Options->Flags & (XWALK_FOLLOW_LINKS | XWALK_ONE_FILESYSTEM)) != 0;
    bool identity = (info->Available & XFILE_INFO_IDENTITY) != 0;
    if (guarded && !identity) {
        tuzFree(path);
        walkRaise(XERR_UNSUPPORTED, XWALK_ERROR_IDENTITY, "identity",
                  "safe link or filesystem traversal requires directory identity");
        return false;
    }
    uint64_t flags = entryFlags;
    if (identity)
        for (size_t i = 0; i < walk->Count; ++i)
            if (tuz::fileSameObject(walk->Frames[i].Info, *info)) {
                flags |= XWALK_ENTRY_CYCLE | kNoListing;
                break;
            }
    if ((walk->Options->Flags & XWALK_ONE_FILESYSTEM) && info->Device != walk->Device)
        flags |= XWALK_ENTRY_CROSS_FILESYSTEM | kNoListing;
    if (walk->Count == walk->Capacity) {
        size_t capacity = walk->Capacity ? walk->Capacity * 2 : 16;
        size_t bytes;
        if (capacity < walk->Capacity || __builtin_mul_overflow(capacity, sizeof(Frame), &bytes)) {
            tuzFree(path);
            tuzRaiseSizeOverflow();
            return false;
        }
        auto *frames = static_cast<Frame *>(tuzRealloc(walk->Frames, bytes));
        if (!frames) {
            tuzFree(path);
            return false;
        }
        walk->Frames = frames;
        walk->Capacity = capacity;
    }
    walk->Frames[walk->Count++] = Frame{path, *info, nullptr, depth, flags};
    return true;
}

}  // extern "C"

Step tuzwalkstate::enter(Frame &top)
{
    top.Flags |= kEntered;
    if (!tuzWalkCount(&Stats, &top.Info, uint32_t(top.Flags)))
        return Step::Fail;
    Step step = notify(top.Path, top.Info, XWALK_ENTER, uint32_t(top.Flags), top.Depth);
    if (step == Step::Fail || step == Step::Stop)
        return step;
    if (step == Step::Skip || top.Depth >= Options->MaxDepth)
        top.Flags |= kNoListing;
    if (top.Flags & kNoListing)
        return Step::Go;
    top.Iter = tuzDirOpen(top.Path, XDIR_STAT);
    if (top.Iter)
        return Step::Go;
    step = onError(top.Path);
    if (step == Step::Skip)
        top.Flags |= kNoListing;
    return step == Step::Skip ? Step::Go : step;
}

// One entry of the top directory: Go after an item or a push, Skip at the
// end of the listing (the frame is to be left).
Step tuzwalkstate::next(Frame &top)
{
    xdirentry entry;
    switch (tuzDirNext(top.Iter, &entry)) {
    case XDIR_NEXT_END: return Step::Skip;
    case XDIR_NEXT_ERROR: {
        // A child's metadata query failing leaves the listing usable: a
        // skip moves on to the next entry; a failed read ends the listing.
        bool child = tuzErrorFind(tuzGetError(), "tuz.file", XFILE_ERROR_STAT) != nullptr;
        Step step = onError(top.Path);
        return step == Step::Skip && child ? Step::Go : step;
    }
    default: break;
    }
    if (top.Depth == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return Step::Fail;
    }
    size_t depth = top.Depth + 1;
    str child = tuzDirEntryPath(top.Iter, &entry);
    if (!child)
        return Step::Fail;
    uint32_t flags = entry.Flags & XDIR_ENTRY_UTF8 ? XWALK_ENTRY_UTF8 : 0;
    xfileinfo info = entry.Info;
    Step step = Step::Go;
    if (info.Type == XFILE_TYPE_LINK) {
        flags |= XWALK_ENTRY_LINK;
        if ((Options->Flags & XWALK_FOLLOW_LINKS) && !tuzPathStat(child, true, &info))
            step = onError(child);
    }
    if (step != Step::Go) {
        tuzFree(child);
        return step == Step::Skip ? Step::Go : step;
    }
    if (info.Type == XFILE_TYPE_DIRECTORY)
        return tuzWalkPush(this, child, &info, depth, flags) ? Step::Go : Step::Fail;
    step = tuzWalkCount(&Stats, &info, flags) ? notify(child, info, XWALK_ITEM, flags, depth) : Step::Fail;
    tuzFree(child);
    return step == Step::Skip ? Step::Go : step;
}

Step tuzwalkstate::run()
{
    while (Count > 0) {
        Frame &top = Frames[Count - 1];
        Step step = Step::Go;
        if (!(top.Flags & kEntered)) {
            step = enter(top);
        } else if (top.Iter) {
            step = next(top);
            if (step == Step::Skip) {
                xdir *iter = top.Iter;
                top.Iter = nullptr;
                step = tuzDirClose(iter) ? Step::Go : onError(top.Path);
                if (step == Step::Skip)
                    step = Step::Go;
                if (step == Step::Go)
                    top.Flags |= kNoListing;
            }
        } else {
            step = notify(top.Path, top.Info, XWALK_LEAVE, uint32_t(top.Flags), top.Depth);
            if (step == Step::Go) {
                tuzFree(top.Path);
                --Count;
            }
        }
        if (step == Step::Fail || step == Step::Stop)
            return step;
    }
    return Step::Go;
}

extern "C" bool tuzFileWalk(cstr path, const xwalkoptions *options, xwalkproc callback, ptr user, xwalkstats *stats)
{
    xwalkoptions defaults;
    tuzWalkOptionsInit(&defaults);
    if (!options)
        options = &defaults;
    if (!path || !*path || options->Flags > 3) {
        tuzRaiseArgument();
        return false;
    }
    TuzErrorAside aside;
    tuzwalkstate walk = {options, callback, user, {}, nullptr, 0, 0, 0};
    uint32_t flags = fileUtf8Valid(path, strlen(path), nullptr) ? XWALK_ENTRY_UTF8 : 0;
    xfileinfo info;
    Step step = walk.query(path, &info, &flags);
    if (step == Step::Go && (options->Flags & XWALK_ONE_FILESYSTEM)) {
        if (!(info.Available & XFILE_INFO_IDENTITY)) {
            walkRaise(XERR_UNSUPPORTED, XWALK_ERROR_IDENTITY, "identity",
                      "one-filesystem traversal requires root identity");
            step = Step::Fail;
        }
        walk.Device = info.Device;
    }
    if (step == Step::Go && info.Type != XFILE_TYPE_DIRECTORY) {
        step = tuzWalkCount(&walk.Stats, &info, flags) ? walk.notify(path, info, XWALK_ITEM, flags, 0) : Step::Fail;
    } else if (step == Step::Go) {
        str copy = tuzStrDup(path);
        step = copy && tuzWalkPush(&walk, copy, &info, 0, flags) ? walk.run() : Step::Fail;
    }
    if (!walk.unwind(step == Step::Fail))
        step = Step::Fail;
    if (step == Step::Fail)
        return aside.settle(false);
    walk.Stats.Stopped = step == Step::Stop;
    if (stats)
        *stats = walk.Stats;
    return aside.settle(true);
}

extern "C" bool tuzDirStats(cstr path, bool recursive, xwalkstats *stats)
{
    if (!stats) {
        tuzRaiseArgument();
        return false;
    }
    xfileinfo info;
    if (!tuzPathStat(path, false, &info))
        return false;
    if (info.Type != XFILE_TYPE_DIRECTORY) {
        tuzRaiseErrorCause(XERR_TYPE, "tuz.tree", XTREE_ERROR_SOURCE, "stats",
                           "the directory statistics path is not a directory", nullptr);
        return false;
    }
    xwalkoptions options;
    tuzWalkOptionsInit(&options);
    options.MaxDepth = recursive ? SIZE_MAX : 1;
    return tuzFileWalk(path, &options, nullptr, nullptr, stats);
}

extern "C" bool tuzDirSize(cstr path, bool recursive, uint64_t *size)
{
    if (!size) {
        tuzRaiseArgument();
        return false;
    }
    xwalkstats stats;
    if (!tuzDirStats(path, recursive, &stats))
        return false;
    *size = stats.Bytes;
    return true;
}
