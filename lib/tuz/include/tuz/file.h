/* Files and directories: the xfile handle over a versioned backend table, open
 * options, capabilities and metadata records, path-level metadata calls,
 * whole-file operations, temporary files, links, byte-range locks and memory
 * maps, and the xdir iterator with the directory operations on paths. Both
 * handle types are shared by the operating-system backends and the virtual
 * file system. */
#ifndef TUZ_FILE_H
#define TUZ_FILE_H

#include <tuz/charset.h>
#include <tuz/core.h>
#include <tuz/error.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_FILE
#define TUZ_FEATURE_FILE 1
#endif
#ifndef TUZ_FEATURE_DIRECTORY
#define TUZ_FEATURE_DIRECTORY 1
#endif
#ifndef TUZ_FEATURE_FILE_TEXT
#define TUZ_FEATURE_FILE_TEXT 1
#endif
#ifndef TUZ_FEATURE_FILE_ROOT
#define TUZ_FEATURE_FILE_ROOT 1
#endif
#else
#if defined(TUZ_FEATURE_DIRECTORY) && !defined(TUZ_FEATURE_FILE)
#error "TUZ_FEATURE_DIRECTORY requires file"
#endif
#if defined(TUZ_FEATURE_FILE_TEXT) && (!defined(TUZ_FEATURE_FILE) || !defined(TUZ_FEATURE_UNICODE))
#error "TUZ_FEATURE_FILE_TEXT requires file and unicode"
#endif
#if defined(TUZ_FEATURE_FILE_ROOT) && (!defined(TUZ_FEATURE_FILE) || !defined(TUZ_FEATURE_DIRECTORY))
#error "TUZ_FEATURE_FILE_ROOT requires file and directory"
#endif
#endif

#ifdef TUZ_FEATURE_FILE

TUZ_BEGIN_DECLS

/* ---- open flags, share flags and options ---- */

#define XFILE_READ 0x001u
#define XFILE_WRITE 0x002u
#define XFILE_CREATE 0x004u
#define XFILE_TRUNCATE 0x008u
#define XFILE_APPEND 0x010u
#define XFILE_EXCLUSIVE 0x020u
#define XFILE_NOFOLLOW 0x040u
#define XFILE_SYNC 0x080u
#define XFILE_ASYNC 0x100u

#define XFILE_SHARE_READ 1u
#define XFILE_SHARE_WRITE 2u
#define XFILE_SHARE_DELETE 4u
#define XFILE_SHARE_ALL 7u

typedef struct xfileoptions {
    uint32_t Flags;
    uint32_t Mode;
    uint32_t Share;
} xfileoptions;

/* ---- capabilities: one bit per backend operation slot ---- */

#define XFILE_CAP_READ 0x001u
#define XFILE_CAP_WRITE 0x002u
#define XFILE_CAP_READ_AT 0x004u
#define XFILE_CAP_WRITE_AT 0x008u
#define XFILE_CAP_SEEK 0x010u
#define XFILE_CAP_STAT 0x020u
#define XFILE_CAP_RESIZE 0x040u
#define XFILE_CAP_FLUSH 0x080u
#define XFILE_CAP_NATIVE 0x100u
#define XFILE_CAP_NATIVE_CONTROL 0x200u
#define XFILE_CAP_ASYNC_BIND 0x400u
#define XFILE_CAP_ALL 0x7FFu

/* ---- metadata ---- */

typedef enum xfiletype {
    XFILE_TYPE_NONE = 0,
    XFILE_TYPE_FILE = 1,
    XFILE_TYPE_DIRECTORY = 2,
    XFILE_TYPE_LINK = 3,
    XFILE_TYPE_FIFO = 4,
    XFILE_TYPE_SOCKET = 5,
    XFILE_TYPE_DEVICE = 6,
    XFILE_TYPE_OTHER = 7
} xfiletype;

#define XFILE_INFO_SIZE 0x01u
#define XFILE_INFO_MODE 0x02u
#define XFILE_INFO_ACCESS_TIME 0x04u
#define XFILE_INFO_MODIFY_TIME 0x08u
#define XFILE_INFO_CREATE_TIME 0x10u
#define XFILE_INFO_CHANGE_TIME 0x20u
#define XFILE_INFO_IDENTITY 0x40u
#define XFILE_INFO_LINK_COUNT 0x80u

/* The attribute word keeps the Windows bit values. */
#define XFILE_ATTRIBUTE_READONLY 0x0001u
#define XFILE_ATTRIBUTE_DIRECTORY 0x0010u
#define XFILE_ATTRIBUTE_NORMAL 0x0080u
#define XFILE_ATTRIBUTE_REPARSE_POINT 0x0400u

/* Times are xtime values (milliseconds since 0001-01-01T00:00:00Z); a time or
 * identity absent from Available is never faked with zero. */
typedef struct xfileinfo {
    xfiletype Type;
    uint32_t Available;
    uint32_t Mode;
    uint32_t Attributes;
    uint64_t Size;
    uint64_t Device;
    uint64_t Identity;
    uint64_t LinkCount;
    xtime Accessed;
    xtime Modified;
    xtime Created;
    xtime Changed;
} xfileinfo;

/* ---- errors of the domain "tuz.file" ---- */

typedef enum xfileerror {
    XFILE_ERROR_OPEN = 1,
    XFILE_ERROR_READ = 2,
    XFILE_ERROR_WRITE = 3,
    XFILE_ERROR_SEEK = 4,
    XFILE_ERROR_STAT = 5,
    XFILE_ERROR_RESIZE = 6,
    XFILE_ERROR_SYNC = 7,
    XFILE_ERROR_CLOSE = 8,
    XFILE_ERROR_EOF = 9,
    XFILE_ERROR_COPY = 10,
    XFILE_ERROR_MOVE = 11,
    XFILE_ERROR_DELETE = 12,
    XFILE_ERROR_TEMP = 13,
    XFILE_ERROR_METADATA = 14,
    XFILE_ERROR_TOUCH = 15,
    XFILE_ERROR_TEXT = 16,
    XFILE_ERROR_LIMIT = 17,
    XFILE_ERROR_LOCK = 18,
    XFILE_ERROR_MAP = 19
} xfileerror;

/* ---- the backend table (112 bytes, version 1) ---- */

#define XFILE_BACKEND_SIZE 112u
#define XFILE_BACKEND_VERSION 1u

typedef struct xfilebackendops {
    uint32_t Size;
    uint32_t Version;
    uint64_t Caps;
    bool (*Read)(ptr state, void *buffer, size_t size, size_t *read);
    bool (*Write)(ptr state, const void *data, size_t size, size_t *written);
    bool (*ReadAt)(ptr state, uint64_t offset, void *buffer, size_t size, size_t *read);
    bool (*WriteAt)(ptr state, uint64_t offset, const void *data, size_t size, size_t *written);
    bool (*Seek)(ptr state, int64_t offset, xseek origin, uint64_t *position);
    bool (*Stat)(ptr state, xfileinfo *info);
    bool (*Resize)(ptr state, uint64_t size);
    bool (*Flush)(ptr state);
    intptr_t (*Native)(ptr state);
    intptr_t (*NativeControl)(ptr state);
    bool (*AsyncBind)(ptr state, uint64_t key, ptr *marker);
    bool (*Close)(ptr state);
} xfilebackendops;

typedef struct xfile xfile;
typedef void (*xfileclosehook)(ptr user);

/* ---- path conversion for wide-character interfaces ---- */

uint16_t *tuzPathToWide(cstr path, size_t *length);
str tuzPathFromWide(const uint16_t *wide, size_t count);

/* ---- opening and closing ---- */

void tuzFileOptionsInit(xfileoptions *options);
xfile *tuzFileOpen(cstr path, const xfileoptions *options);
xfile *tuzOpen(cstr path, uint32_t flags);
bool tuzClose(xfile *file);
xfile *tuzFileFromVfs(const xfilebackendops *table, ptr state, uint32_t flags);
bool tuzFileSetCloseHook(xfile *file, ptr user, xfileclosehook proc);

/* ---- streaming and positional I/O ---- */

bool tuzRead(xfile *file, void *buffer, size_t size, size_t *read);
bool tuzWrite(xfile *file, const void *data, size_t size, size_t *written);
bool tuzReadAt(xfile *file, uint64_t offset, void *buffer, size_t size, size_t *read);
bool tuzWriteAt(xfile *file, uint64_t offset, const void *data, size_t size, size_t *written);
bool tuzReadFull(xfile *file, void *buffer, size_t size, size_t *read);
bool tuzWriteFull(xfile *file, const void *data, size_t size, size_t *written);
bool tuzReadAtFull(xfile *file, uint64_t offset, void *buffer, size_t size, size_t *read);
bool tuzWriteAtFull(xfile *file, uint64_t offset, const void *data, size_t size, size_t *written);
bool tuzSeek(xfile *file, int64_t offset, xseek origin, uint64_t *position);
bool tuzTell(xfile *file, uint64_t *position);
bool tuzFlush(xfile *file);

/* ---- size and metadata of a handle ---- */

bool tuzFileStat(xfile *file, xfileinfo *info);
bool tuzFileSize(xfile *file, uint64_t *size);
bool tuzFileResize(xfile *file, uint64_t size);
bool tuzFileSetSize(cstr path, uint64_t size);
uint32_t tuzFileFlags(const xfile *file);
uint64_t tuzFileCapabilities(const xfile *file);
intptr_t tuzFileNative(xfile *file);
intptr_t tuzFileNativeControl(xfile *file);
bool tuzFileAsyncBind(xfile *file, uint64_t key, ptr *marker);

/* ---- file-time scale (100 ns ticks since 1601-01-01) ---- */

xtime tuzFileTimeToXtime(uint64_t filetime);
bool tuzXtimeToFileTime(xtime time, uint64_t *filetime);

/* ---- path-level metadata ---- */

bool tuzPathStat(cstr path, bool followLink, xfileinfo *info);
bool tuzPathExists(cstr path);
bool tuzPathSetTimes(cstr path, bool followLink, const xtime *accessed, const xtime *modified);
bool tuzPathSetMode(cstr path, bool followLink, uint32_t mode);
bool tuzPathSetAttributes(cstr path, uint32_t attributes);
bool tuzPathRename(cstr source, cstr target, bool replace);

/* ---- whole files ---- */

/* Read results carry one zero byte behind the reported size (freed with
 * tuzFree); an empty file gives a one-byte buffer. */
bytes tuzFileReadAll(cstr path, size_t *size);
bytes tuzFileReadAllLimit(cstr path, size_t limit, size_t *size);
bool tuzFileWriteAll(cstr path, xbytesview data);
bool tuzFileAppend(cstr path, xbytesview data);
/* Writes a hidden sibling, then renames it over the target: readers see the
 * old or the new content, never a mix. A replaced file keeps its mode. */
bool tuzFileWriteAtomic(cstr path, xbytesview data);
bool tuzFileCopy(cstr source, cstr target, bool replace);
/* The copy routine with its final-link switch (the tree copy follows links). */
bool tuzFileCopyImpl(cstr source, cstr target, bool replace, bool followLink);
bool tuzFileMove(cstr source, cstr target, bool replace);
bool tuzFileDelete(cstr path);
/* Unlinks path after checking that it still names the open file; the caller
 * keeps and closes the handle. */
bool tuzFileDeleteOpen(xfile *file, cstr path);
bool tuzFileExists(cstr path);
bool tuzFileTouch(cstr path);
/* A missing path succeeds with *exists false; info may be NULL. */
bool tuzFileStatQuiet(cstr path, bool followLink, bool *exists, xfileinfo *info);

typedef enum xfifoerror {
    XFIFO_ERROR_CREATE = 1
} xfifoerror;

/* Errors use the domain "tuz.fifo"; the mode is reduced by the umask. */
bool tuzFifoCreate(cstr path, uint32_t mode);

#ifdef TUZ_FEATURE_FILE_TEXT
str tuzFileReadText(cstr path, xencoding encoding, xutfpolicy policy, size_t *size);
str tuzFileReadTextLimit(cstr path, xencoding encoding, xutfpolicy policy, size_t limit, size_t *size);
bool tuzFileWriteText(cstr path, xstrview text, xencoding encoding, xutfpolicy policy, bool writeBom);
bool tuzFileWriteTextAtomic(cstr path, xstrview text, xencoding encoding, xutfpolicy policy, bool writeBom);
#endif

/* ---- temporary files ---- */

/* Candidate names: Prefix + 16 lower-case hexadecimal digits + Suffix inside
 * Directory. Directory, Prefix and Suffix are borrowed, except Directory when
 * it is Owned (the system temporary directory). */
typedef struct xtempname {
    cstr Directory;
    cstr Prefix;
    cstr Suffix;
    str Owned;
} xtempname;

bool tuzTempNameInit(xtempname *generator, cstr directory, cstr prefix, cstr suffix, cstr defaultPrefix,
                     cstr defaultSuffix);
str tuzTempNameNext(xtempname *generator);
void tuzTempNameFree(xtempname *generator);
/* A NULL directory is the system temporary directory; NULL prefix or suffix
 * take ".tuz-" and ".tmp". The file is created 0600 (less the umask). */
xfile *tuzFileTemp(cstr directory, cstr prefix, cstr suffix, str *path);
xfile *tuzFileCreateUnique(cstr directory, cstr prefix, cstr suffix, uint32_t mode, str *path);

/* ---- links (domain "tuz.link") ---- */

typedef enum xlinkerror {
    XLINK_ERROR_CREATE = 1,
    XLINK_ERROR_READ = 2,
    XLINK_ERROR_DELETE = 3,
    XLINK_ERROR_FORMAT = 4
} xlinkerror;

/* The directory hint is accepted and not needed here. */
bool tuzLinkCreate(cstr target, cstr link, bool directory);
bool tuzLinkHard(cstr existing, cstr link);
str tuzLinkRead(cstr link);
bool tuzLinkDelete(cstr link);
/* The target text of a link opened as a handle of the link itself; links
 * hold one name, so the switch changes nothing here. */
str tuzLinkReadHandle(intptr_t handle, bool preferSubstitute);
/* One UTF-16LE name of a Windows reparse buffer: bounds-checked, the NT
 * "\??\" form converted when asked, returned as UTF-8. */
str tuzLinkDecodeName(const void *buffer, size_t available, size_t offset, size_t length, bool convertNtForm);

/* ---- byte-range locks and memory maps ---- */

typedef enum xfilelock {
    XFILE_LOCK_SHARED = 1,
    XFILE_LOCK_EXCLUSIVE = 2
} xfilelock;

typedef enum xfilemapflag {
    XFILE_MAP_READ = 0x01,
    XFILE_MAP_WRITE = 0x02,
    XFILE_MAP_COPY = 0x04
} xfilemapflag;

typedef struct xfilemap xfilemap;

/* Locks belong to the handle: two handles conflict even in one process. A
 * size of 0 runs to the end of the file and any later growth. */
bool tuzFileLockRange(xfile *file, xfilelock mode, uint64_t offset, uint64_t size, bool wait);
bool tuzFileUnlockRange(xfile *file, uint64_t offset, uint64_t size);
bool tuzFileLock(xfile *file, xfilelock mode, bool wait);
bool tuzFileUnlock(xfile *file);
/* The data stays valid until tuzFileUnmap, also after the file is closed. */
xfilemap *tuzFileMap(xfile *file, uint64_t offset, size_t size, uint32_t flags);
ptr tuzFileMapData(const xfilemap *map);
size_t tuzFileMapSize(const xfilemap *map);
bool tuzFileMapFlush(xfilemap *map, size_t offset, size_t size);
bool tuzFileUnmap(xfilemap *map);

#ifdef TUZ_FEATURE_DIRECTORY

/* ---- directories ---- */

#define XDIR_STAT 0x01u
#define XDIR_FOLLOW_LINKS 0x02u
#define XDIR_INCLUDE_DOTS 0x04u

typedef enum xdirnext {
    XDIR_NEXT_ERROR = -1,
    XDIR_NEXT_END = 0,
    XDIR_NEXT_ITEM = 1
} xdirnext;

#define XDIR_ENTRY_UTF8 0x01u

/* Name is borrowed until the next step or close and is always followed by a
 * zero byte. */
typedef struct xdirentry {
    xstrview Name;
    xfileinfo Info;
    uint32_t Flags;
} xdirentry;

typedef struct xdirroots {
    str *Items;
    size_t Count;
} xdirroots;

typedef enum xdirerror {
    XDIR_ERROR_OPEN = 1,
    XDIR_ERROR_NEXT = 2,
    XDIR_ERROR_CLOSE = 3,
    XDIR_ERROR_CREATE = 4,
    XDIR_ERROR_REMOVE = 5,
    XDIR_ERROR_ROOTS = 6,
    XDIR_ERROR_ENTRY = 7,
    XDIR_ERROR_TEMP = 8
} xdirerror;

#define XDIR_BACKEND_SIZE 32u
#define XDIR_BACKEND_VERSION 1u

typedef struct xdirbackendops {
    uint32_t Size;
    uint32_t Version;
    uint64_t Virtual;
    xdirnext (*Next)(ptr state, cstr path, uint32_t flags, xdirentry *entry);
    bool (*Close)(ptr state);
} xdirbackendops;

typedef struct xdir xdir;

xdir *tuzDirFromBackend(const xdirbackendops *table, ptr state, cstr path, uint32_t flags);
xdir *tuzDirOpen(cstr path, uint32_t flags);
xdirnext tuzDirNext(xdir *dir, xdirentry *entry);
bool tuzDirClose(xdir *dir);
cstr tuzDirPath(const xdir *dir);
str tuzDirEntryPath(const xdir *dir, const xdirentry *entry);
bool tuzDirCreate(cstr path);
bool tuzDirCreateMode(cstr path, uint32_t mode);
bool tuzDirCreateAll(cstr path);
bool tuzDirCreateAllMode(cstr path, uint32_t mode);
bool tuzDirRemove(cstr path);
bool tuzDirEmpty(cstr path, bool *empty);
bool tuzDirExists(cstr path);
bool tuzDirRoots(xdirroots *roots);
void tuzDirRootsFree(xdirroots *roots);
/* A new directory (mode 0700 less the umask) named like tuzFileTemp's files,
 * with ".tuz-dir-" and no suffix as defaults. */
str tuzDirTemp(cstr directory, cstr prefix, cstr suffix);

/* ---- walking a tree (domain "tuz.walk") ---- */

typedef enum xwalkflag {
    XWALK_FOLLOW_LINKS = 0x01,
    XWALK_ONE_FILESYSTEM = 0x02
} xwalkflag;

typedef enum xwalkevent {
    XWALK_ENTER = 1,
    XWALK_ITEM = 2,
    XWALK_LEAVE = 3
} xwalkevent;

#define XWALK_ENTRY_UTF8 0x01u
#define XWALK_ENTRY_LINK 0x02u
#define XWALK_ENTRY_CYCLE 0x04u
#define XWALK_ENTRY_CROSS_FILESYSTEM 0x08u

typedef enum xwalkcontrol {
    XWALK_CONTINUE = 0,
    XWALK_SKIP = 1,
    XWALK_STOP = 2,
    XWALK_ERROR = 3
} xwalkcontrol;

typedef enum xwalkerroraction {
    XWALK_ERROR_ABORT = 0,
    XWALK_ERROR_SKIP = 1,
    XWALK_ERROR_STOP = 2
} xwalkerroraction;

typedef enum xwalkerror {
    XWALK_ERROR_OPTIONS = 1,
    XWALK_ERROR_CALLBACK = 2,
    XWALK_ERROR_IDENTITY = 3,
    XWALK_ERROR_OVERFLOW = 4
} xwalkerror;

/* Everything is borrowed for the duration of the callback; Info describes a
 * link's target when links are followed (Flags then still carry LINK). */
typedef struct xwalkentry {
    cstr Path;
    xstrview Parent;
    xstrview Name;
    xfileinfo Info;
    xwalkevent Event;
    uint32_t Flags;
    size_t Depth;
} xwalkentry;

typedef xwalkcontrol (*xwalkproc)(const xwalkentry *entry, ptr user);
typedef xwalkerroraction (*xwalkerrorproc)(cstr path, const xerror *error, ptr user);

/* Directories at MaxDepth or deeper are entered and left but not listed.
 * OnError sees only file-system failures (TYPE, IO, NOT_FOUND, PERMISSION,
 * AGAIN, UNSUPPORTED); everything else aborts. */
typedef struct xwalkoptions {
    uint32_t Flags;
    size_t MaxDepth;
    xwalkerrorproc OnError;
} xwalkoptions;

/* Objects are counted once, directories when entered; Bytes sums regular
 * files. Written only by a walk that succeeds (a stop is success). */
typedef struct xwalkstats {
    uint64_t Items;
    uint64_t Files;
    uint64_t Directories;
    uint64_t Links;
    uint64_t Others;
    uint64_t Bytes;
    bool Stopped;
} xwalkstats;

void tuzWalkOptionsInit(xwalkoptions *options);
/* Depth first with an explicit stack; links are followed only when asked,
 * then guarded against cycles by identity. A successful walk leaves the
 * caller's current error as it was. */
bool tuzFileWalk(cstr path, const xwalkoptions *options, xwalkproc callback, ptr user, xwalkstats *stats);
bool tuzDirStats(cstr path, bool recursive, xwalkstats *stats);
bool tuzDirSize(cstr path, bool recursive, uint64_t *size);

/* ---- copying, moving and removing trees (domain "tuz.tree") ---- */

typedef enum xtreecopyflag {
    XTREE_COPY_MERGE = 0x01,
    XTREE_COPY_REPLACE = 0x02,
    XTREE_COPY_FOLLOW_LINKS = 0x04,
    XTREE_COPY_SKIP_LINKS = 0x08,
    XTREE_COPY_ONE_FILESYSTEM = 0x10,
    XTREE_COPY_SKIP_SPECIAL = 0x20,
    XTREE_COPY_METADATA = 0x40
} xtreecopyflag;

typedef struct xtreecopyoptions {
    uint32_t Flags;
} xtreecopyoptions;

typedef enum xtreeerror {
    XTREE_ERROR_OPTIONS = 1,
    XTREE_ERROR_SOURCE = 2,
    XTREE_ERROR_TARGET = 3,
    XTREE_ERROR_DESCENDANT = 4,
    XTREE_ERROR_LINK_CYCLE = 5,
    XTREE_ERROR_SPECIAL = 6,
    XTREE_ERROR_ROOT = 7
} xtreeerror;

void tuzTreeCopyOptionsInit(xtreecopyoptions *options);
/* A missing target is built in a private sibling and renamed into place, so
 * it appears complete or not at all. Copies keep the source's mode bits. */
bool tuzFileTreeCopy(cstr source, cstr target, const xtreecopyoptions *options, xwalkstats *stats);
bool tuzDirCopy(cstr source, cstr target, bool replace);
/* Removal works below opened directories and never follows a link, so a
 * link swapped in while it runs cannot lead it outside the tree. */
bool tuzFileTreeRemove(cstr path, bool keepRoot, xwalkstats *stats);
bool tuzDirRemoveAll(cstr path);
bool tuzDirClean(cstr path);
bool tuzDirMove(cstr source, cstr target, bool replace);
bool tuzDirEnsureEmpty(cstr path);

#endif /* TUZ_FEATURE_DIRECTORY */

#ifdef TUZ_FEATURE_FILE_ROOT

/* ---- anchored directories (domain "tuz.root") ---- */

/* Every path used with a root is resolved below its directory one component
 * at a time: the system never follows a link on its own, links are expanded
 * by the resolver inside the root (at most 8, within 255 steps), ".." never
 * climbs above the anchor, absolute and volume paths are refused. */
typedef struct xroot xroot;

typedef enum xrooterror {
    XROOT_ERROR_OPEN = 1,
    XROOT_ERROR_CLOSE = 2,
    XROOT_ERROR_RESOLVE = 3,
    XROOT_ERROR_ESCAPE = 4,
    XROOT_ERROR_LIMIT = 5,
    XROOT_ERROR_FILE = 6,
    XROOT_ERROR_STAT = 7,
    XROOT_ERROR_CREATE = 8,
    XROOT_ERROR_REMOVE = 9,
    XROOT_ERROR_LINK = 10,
    XROOT_ERROR_RENAME = 11
} xrooterror;

/* Resolution flags: links inside the root are expanded (else refused);
 * exact spelling; file opens take regular files only. */
#define XROOT_RESOLVE_LINKS 0x1u
#define XROOT_RESOLVE_EXACT 0x2u
#define XROOT_RESOLVE_REGULAR 0x4u

/* The resolver's operation on the final component, relative to its
 * directory ("." when the path names the directory the walk started from):
 * 0 done, 1 the final component is a link whose target (an owned string) it
 * stored in *linkTarget for the resolver to expand, -1 failed (error set). */
typedef int (*xrootwalkproc)(intptr_t directory, cstr name, bool trailingSeparator, ptr context,
                             str *linkTarget);

xroot *tuzRootOpen(cstr path);
xroot *tuzRootOpenIn(xroot *root, cstr path);
bool tuzRootClose(xroot *root);
cstr tuzRootPath(const xroot *root);
intptr_t tuzRootNative(const xroot *root);

xfile *tuzRootFileOpen(xroot *root, cstr path, const xfileoptions *options);
bool tuzRootStat(xroot *root, cstr path, bool follow, xfileinfo *info);
xdir *tuzRootDirOpen(xroot *root, cstr path, uint32_t flags);
bool tuzRootDirCreate(xroot *root, cstr path, uint32_t mode);
bool tuzRootRemove(xroot *root, cstr path);
str tuzRootLinkRead(xroot *root, cstr path);
/* The directory hint is accepted and not needed here. */
bool tuzRootLinkCreate(xroot *root, cstr target, cstr link, bool directory);
bool tuzRootLinkHard(xroot *root, cstr existing, cstr link);
bool tuzRootFileRename(xroot *root, cstr source, cstr target, bool replace);
bool tuzRootFifoCreate(xroot *root, cstr path, uint32_t mode);
bool tuzRootSetMode(xroot *root, cstr path, bool follow, uint32_t mode);

/* ---- the resolver and its handle-relative calls, shared with hosts ---- */

bool tuzRootWalk(xroot *root, cstr path, uint32_t flags, bool createFinal, xrootwalkproc proc, ptr context);
bool tuzRootResolve(xroot *root, cstr path, uint32_t flags, bool createFinal, xrootwalkproc proc, ptr context);

/* Values of tuzRootNtOpen: access, disposition, options and attributes keep
 * their native numbers; sharing is accepted and has no effect here. */
#define XROOT_ACCESS_READ 0x80000000u
#define XROOT_ACCESS_WRITE 0x40000000u
#define XROOT_ACCESS_DELETE 0x00010000u
#define XROOT_OPEN 1u
#define XROOT_CREATE 2u
#define XROOT_OPEN_IF 3u
#define XROOT_OVERWRITE 4u
#define XROOT_OVERWRITE_IF 5u
#define XROOT_OPTION_DIRECTORY 0x00000001u
#define XROOT_OPTION_WRITE_THROUGH 0x00000002u
#define XROOT_OPTION_NON_DIRECTORY 0x00000040u
#define XROOT_OPTION_OPEN_REPARSE_POINT 0x00200000u
#define XROOT_ATTRIBUTE_DONT_REPARSE 0x00001000u
/* Statuses: 0 success, negative failure; a final link met without following
 * reports XROOT_STATUS_REPARSE. */
#define XROOT_STATUS_REPARSE ((int32_t)0xC000050B)

/* One open of name relative to a directory handle (no separators; "" reopens
 * the directory). False only when the call could not be made (error set);
 * otherwise true with the status, and the handle (-1 until a success). */
bool tuzRootNtOpen(intptr_t directory, cstr name, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t options, uint32_t attributes, bool caseSensitive, intptr_t *handle, int32_t *status);
/* The Win32 number of a tuzRootNtOpen status (31 when it has none). */
uint32_t tuzNtStatusToWin32(int32_t status);
/* Metadata of name relative to a directory ("." is the directory): 0 with
 * info, 1 with the owned target text of a final link when resolveFinalLink,
 * -1 on failure. */
int tuzRootStatAt(intptr_t directory, cstr name, bool caseSensitive, bool resolveFinalLink, xfileinfo *info,
                  str *linkTarget);
str tuzRootReadLinkAt(intptr_t directory, cstr name, bool caseSensitive);
/* An iterator over an open directory handle, which it owns from then on
 * (also when it fails); never returns "." or "..". */
xdir *tuzRootDirFromHandle(intptr_t directory, cstr path, uint32_t flags);

void tuzRootError(xerrkind kind, int32_t code, cstr operation, cstr message);
void tuzRootSystemError(int32_t code, cstr operation, cstr message, uint32_t win32);
/* Takes the current error as cause with its kind and system code (INTERNAL
 * when none is current). */
void tuzRootWrapError(int32_t code, cstr operation, cstr message);

#endif /* TUZ_FEATURE_FILE_ROOT */

TUZ_END_DECLS

#endif /* TUZ_FEATURE_FILE */

#endif
