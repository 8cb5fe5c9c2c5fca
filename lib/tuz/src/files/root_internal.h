/* Internal side of anchored directories: the root object, the component list
 * of a split path, the "tuz.root" raiser of platform failures, and the
 * handle-relative steps and flag-taking operations the disk provider of the
 * virtual file system calls with exact spelling and regular files only. */
#ifndef TUZ_ROOT_INTERNAL_H
#define TUZ_ROOT_INTERNAL_H

#include <tuz/file.h>

#include "platform/root.h"
#include "platform/syserr.h"

/* The diagnostic path is never used for a decision. */
struct xroot {
    char *Path;
    intptr_t Handle;
};

/* A path cut into components: Items point into Copy (or at a shared ".").
 * ".." stays in the list for the resolver. */
typedef struct tuzrootpath {
    char *Copy;
    const char **Items;
    size_t Count;
    bool Trailing;
} tuzrootpath;

TUZ_BEGIN_DECLS

bool tuzRootPathSplit(cstr path, tuzrootpath *out);
void tuzRootPathFree(tuzrootpath *path);
/* True when path is relative, made of '/'-separated components the splitter
 * accepts, none of them empty, "." or "..", and short of the step budget:
 * a path the resolver would walk straight down. */
bool tuzRootPathPlain(cstr path);

void tuzRootRaiseSystem(int32_t code, cstr operation, cstr message, tuzsyserr err);

/* The resolver's steps, answering like a walk callback (0, 1 with a link
 * target, -1). */
int tuzRootOpenDir(intptr_t directory, cstr name, bool exact, intptr_t *handle, str *linkTarget);
int tuzRootOpenFileAt(intptr_t directory, cstr name, const xfileoptions *options, uint32_t flags, xfile **file,
                      str *linkTarget);
bool tuzRootRemoveAt(intptr_t directory, cstr name, bool trailingSeparator);
bool tuzRootLinkAt(intptr_t sourceDirectory, cstr source, intptr_t linkDirectory, cstr link);

/* Calls visit with every name of the directory the root anchors (never "."
 * or ".."), without metadata; visit answers false to stop. A stamp, when
 * asked for, is taken from the listed directory before its first name. */
bool tuzRootDirScan(xroot *root, bool (*visit)(ptr context, const char *name, size_t size), ptr context,
                    tuzdirstamp *stamp);
/* The stamp of the directory at path below the anchor ("" for the anchor),
 * its final component never followed. */
bool tuzRootDirStamp(xroot *root, cstr path, tuzdirstamp *stamp);

/* What a rename checks before the single handle-relative call, and the
 * error code and messages it raises. A source of any kind moves without
 * replacement when AnySource is set; CheckTarget looks at an existing target
 * first (refused without replacement, a regular file required with it). */
typedef struct tuzrootrenamerules {
    int32_t Code;
    bool AnySource;
    bool CheckTarget;
    cstr SourceSelf;
    cstr SourceType;
    cstr TargetSelf;
    cstr TargetExists;
    cstr TargetType;
    cstr Failed;
} tuzrootrenamerules;

bool tuzRootRenameWith(xroot *root, cstr source, cstr target, bool replace, const tuzrootrenamerules *rules);

xfile *tuzRootFileOpenWith(xroot *root, cstr path, const xfileoptions *options, uint32_t flags);
bool tuzRootStatWith(xroot *root, cstr path, bool follow, xfileinfo *info, uint32_t flags);
xdir *tuzRootDirOpenWith(xroot *root, cstr path, uint32_t dirFlags, uint32_t flags);
xroot *tuzRootOpenInWith(xroot *root, cstr path, uint32_t flags);

TUZ_END_DECLS

#endif
