/* Linux layer of anchored directories: path descriptors (O_PATH) of roots and
 * of the directories a resolver steps through, one-component lookups that
 * never follow a link, the beneath-only multi-component open, and the
 * directory-relative create, remove, rename, FIFO, mode and hard-link calls
 * the root operations end in. Handles are descriptors; failures come back as
 * tuzsyserr. */
#ifndef TUZ_PLATFORM_ROOT_H
#define TUZ_PLATFORM_ROOT_H

#include <tuz/core.h>

#include "platform/file_types.h"
#include "platform/syserr.h"

TUZ_BEGIN_DECLS

/* What shows a directory's entries unchanged: creating, removing or renaming
 * an entry moves both of its times (nanoseconds since the Unix epoch). */
typedef struct tuzdirstamp {
    uint64_t Device;
    uint64_t Identity;
    int64_t Modified;
    int64_t Changed;
} tuzdirstamp;

/* The stamp of the directory at path below dir ("" for dir itself), the
 * final component never followed; another kind of object fails as a path
 * through a non-directory does. */
tuzsyserr tuzPlatformDirStampAt(intptr_t dir, cstr path, tuzdirstamp *stamp);

/* A path descriptor of path (links in it followed) and whether it is a
 * directory. */
tuzsyserr tuzPlatformRootOpen(cstr path, intptr_t *handle, bool *directory);
/* A path descriptor of the directory name inside dir, the final component
 * never followed. A link there comes back as a descriptor of the link itself
 * with *link set; any other non-directory fails with 267. */
tuzsyserr tuzPlatformRootOpenDir(intptr_t dir, cstr name, intptr_t *handle, bool *link);
/* The directory at a relative path of plain components below dir in one
 * call that refuses every link and every step out of dir; 50 where the
 * kernel lacks it. Callers fall back to single components on any failure. */
tuzsyserr tuzPlatformRootOpenBeneath(intptr_t dir, cstr path, intptr_t *handle);
tuzsyserr tuzPlatformRootDirCreateAt(intptr_t dir, cstr name, uint32_t mode);
/* Removes name itself: a non-directory, or an empty directory; only a
 * directory when directoryOnly. */
tuzsyserr tuzPlatformRootRemoveAt(intptr_t dir, cstr name, bool directoryOnly);
/* An existing target without replace is 183, refused atomically. */
tuzsyserr tuzPlatformRootRenameAt(intptr_t fromDir, cstr from, intptr_t toDir, cstr to, bool replace);
tuzsyserr tuzPlatformRootFifoCreateAt(intptr_t dir, cstr name, uint32_t mode);
/* Permission bits of the object a path descriptor holds (never a link). */
tuzsyserr tuzPlatformRootSetModeHandle(intptr_t handle, uint32_t mode);
/* A new name to in toDir for the object a path descriptor holds; an existing
 * name is 183. */
tuzsyserr tuzPlatformRootLinkHandle(intptr_t handle, intptr_t toDir, cstr to);

/* One open of name inside dir with the access, disposition, options and
 * attributes of tuzRootNtOpen (kRoot values); *reparse tells that the
 * failure is a link met where links are not followed. */
tuzsyserr tuzPlatformRootNtOpen(intptr_t dir, cstr name, uint32_t access, uint32_t disposition, uint32_t options,
                                uint32_t attributes, intptr_t *handle, bool *reparse);

TUZ_END_DECLS

namespace tuz {

/* openat2 of path below dir with RESOLVE_BENEATH and no links of any kind:
 * a descriptor, or -1 with errno (ENOSYS where the kernel lacks the call,
 * remembered after the first time). */
int openBeneath(int dir, const char *path, int flags, unsigned mode);

}  // namespace tuz

#endif
