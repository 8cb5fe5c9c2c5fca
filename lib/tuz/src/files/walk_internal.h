/* Internal side of the file walk: the callback and error-callback calls and
 * the statistics counter, shared by the path walk and the tree removal that
 * walks below opened directories. */
#ifndef TUZ_WALK_INTERNAL_H
#define TUZ_WALK_INTERNAL_H

#include <tuz/file.h>

typedef struct tuzwalkstate tuzwalkstate;

TUZ_BEGIN_DECLS

/* Calls callback (CONTINUE without one) with the entry built from the
 * arguments. A callback's error stays current only with ERROR (an invalid
 * answer becomes ERROR with a VALUE error); otherwise the error current
 * before the call is current again. */
xwalkcontrol tuzWalkNotify(xwalkproc callback, ptr user, cstr path, const xfileinfo *info, xwalkevent event,
                           uint32_t flags, size_t depth);
/* Offers the current error met at path to options->OnError; ABORT leaves an
 * error current, SKIP and STOP leave none. */
xwalkerroraction tuzWalkOnError(const xwalkoptions *options, cstr path, ptr user);
/* Counts one object; false with the OVERFLOW error when a counter would wrap. */
bool tuzWalkCount(xwalkstats *stats, const xfileinfo *info, uint32_t entryFlags);
/* Pushes a directory frame (path taken over, freed on failure too). */
bool tuzWalkPush(tuzwalkstate *walk, str path, const xfileinfo *info, size_t depth, uint32_t entryFlags);

/* The tree copy's walk callback; context is the copy context of tree.cpp. */
xwalkcontrol tuzTreeCopyVisit(const xwalkentry *entry, ptr context);
/* One regular file of a copied tree; followed: reached through a link. */
bool tuzTreeCopyFile(cstr source, cstr target, uint32_t copyFlags, bool followed);
/* Times, then (not for links) the attribute word of entry onto target. */
bool tuzTreeCopyMetadata(cstr target, const xwalkentry *entry);
/* The removal's callback: entry->Path is the name inside the directory the
 * context holds open, and the object is unlinked relative to it. */
xwalkcontrol tuzTreeRemoveVisit(const xwalkentry *entry, ptr context);

TUZ_END_DECLS

#endif
