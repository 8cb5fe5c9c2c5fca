/* Virtual file system: isolated namespaces of mounts, each binding a canonical
 * virtual prefix to a provider (a versioned callback table plus a context).
 * Lookups return ordinary xfile and xdir objects. The runtime ships a sealed
 * in-memory provider and the archive provider for ZOZAVER v1 and NVOPACK v1
 * archives; hosts implement further providers against the same contract. */
#ifndef TUZ_VFS_H
#define TUZ_VFS_H

#include <tuz/core.h>
#include <tuz/file.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_VFS
#define TUZ_FEATURE_VFS 1
#endif
#ifndef TUZ_FEATURE_VFS_MEMORY
#define TUZ_FEATURE_VFS_MEMORY 1
#endif
#ifndef TUZ_FEATURE_VFS_PACK
#define TUZ_FEATURE_VFS_PACK 1
#endif
#ifndef TUZ_FEATURE_VFS_DISK
#define TUZ_FEATURE_VFS_DISK 1
#endif
#else
#if defined(TUZ_FEATURE_VFS) && \
    (!defined(TUZ_FEATURE_DIRECTORY) || !defined(TUZ_FEATURE_MUTEX) || !defined(TUZ_FEATURE_UNICODE))
#error "TUZ_FEATURE_VFS requires directory, mutex and unicode"
#endif
#if defined(TUZ_FEATURE_VFS_PACK) && !defined(TUZ_FEATURE_COND)
#error "TUZ_FEATURE_VFS_PACK requires cond"
#endif
#if defined(TUZ_FEATURE_VFS_DISK) && (!defined(TUZ_FEATURE_VFS) || !defined(TUZ_FEATURE_FILE_ROOT))
#error "TUZ_FEATURE_VFS_DISK requires vfs and file_root"
#endif
#endif

#if (defined(TUZ_FEATURE_VFS_MEMORY) || defined(TUZ_FEATURE_VFS_PACK)) && !defined(TUZ_FEATURE_VFS)
#error "TUZ_FEATURE_VFS_MEMORY and TUZ_FEATURE_VFS_PACK require TUZ_FEATURE_VFS"
#endif

#ifdef TUZ_FEATURE_VFS

TUZ_BEGIN_DECLS

#define TUZ_VFS_PATH_MAX 32768
#define TUZ_VFS_PROVIDER_VERSION 1
#define TUZ_VFS_FILE_OPS_VERSION 1
#define TUZ_VFS_DIR_OPS_VERSION 1

typedef enum xvfslookup {
    XVFS_LOOKUP_ERROR = -1,
    XVFS_LOOKUP_MISS = 0,
    XVFS_LOOKUP_OPENED = 1
} xvfslookup;

typedef enum xvfscase {
    XVFS_CASE_SENSITIVE = 0,
    XVFS_CASE_ASCII_INSENSITIVE = 1
} xvfscase;

/* Codes of the domain "tuz.vfs". */
typedef enum xvfserror {
    XVFS_ERROR_CREATE = 1,
    XVFS_ERROR_PATH = 2,
    XVFS_ERROR_MOUNT = 3,
    XVFS_ERROR_UNMOUNT = 4,
    XVFS_ERROR_NOT_FOUND = 5,
    XVFS_ERROR_PROVIDER = 6,
    XVFS_ERROR_OPEN = 7,
    XVFS_ERROR_STAT = 8,
    XVFS_ERROR_DIRECTORY = 9,
    XVFS_ERROR_UNSUPPORTED = 10,
    XVFS_ERROR_LIMIT = 11,
    XVFS_ERROR_CORRUPT = 12,
    XVFS_ERROR_CHECKSUM = 13
} xvfserror;

/* ---- the provider contract ---- */

#define XVFS_PROVIDER_STAT 0x1u
#define XVFS_PROVIDER_DIRECTORY 0x2u
#define XVFS_PROVIDER_NATIVE_OPEN 0x4u
#define XVFS_PROVIDER_CAPABILITIES 0x7u

#define XVFS_FILE_READ 0x01u
#define XVFS_FILE_WRITE 0x02u
#define XVFS_FILE_READ_AT 0x04u
#define XVFS_FILE_WRITE_AT 0x08u
#define XVFS_FILE_SEEK 0x10u
#define XVFS_FILE_STAT 0x20u
#define XVFS_FILE_RESIZE 0x40u
#define XVFS_FILE_FLUSH 0x80u
#define XVFS_FILE_CAPABILITIES 0xffu

/* 88 bytes. A capability bit is set exactly when its callback is present;
 * reading zero bytes successfully means end of file. */
typedef struct xvfsfileops_v1 {
    uint32_t Size;
    uint32_t Version;
    uint64_t Capabilities;
    bool (*Read)(ptr state, void *buffer, size_t request, size_t *read);
    bool (*Write)(ptr state, const void *buffer, size_t request, size_t *written);
    bool (*ReadAt)(ptr state, uint64_t offset, void *buffer, size_t request, size_t *read);
    bool (*WriteAt)(ptr state, uint64_t offset, const void *buffer, size_t request, size_t *written);
    bool (*Seek)(ptr state, int64_t offset, xseek origin, uint64_t *position);
    bool (*Stat)(ptr state, xfileinfo *info);
    bool (*Resize)(ptr state, uint64_t size);
    bool (*Flush)(ptr state);
    void (*Close)(ptr state);
} xvfsfileops_v1;

/* OPENED hands State to the namespace; after MISS or ERROR the record must
 * still be all zero. */
typedef struct xvfsfile_v1 {
    const xvfsfileops_v1 *Ops;
    ptr State;
    uint32_t Flags;
    uint32_t Reserved;
} xvfsfile_v1;

/* 24 bytes. */
typedef struct xvfsdirops_v1 {
    uint32_t Size;
    uint32_t Version;
    bool (*Next)(ptr state, xdirentry *entry, bool *end);
    void (*Close)(ptr state);
} xvfsdirops_v1;

typedef struct xvfsdir_v1 {
    const xvfsdirops_v1 *Ops;
    ptr State;
} xvfsdir_v1;

/* 56 bytes, 64 with the trailing OpenNative (read only when Size >= 64). */
typedef struct xvfsprovider_v1 {
    uint32_t Size;
    uint32_t Version;
    uint64_t Capabilities;
    void (*ContextRetain)(ptr context);
    void (*ContextRelease)(ptr context);
    xvfslookup (*Open)(ptr context, xvfscase caseMode, xstrview relative, const xfileoptions *options,
                       xvfsfile_v1 *file);
    xvfslookup (*Stat)(ptr context, xvfscase caseMode, xstrview relative, bool followLink, xfileinfo *info);
    xvfslookup (*DirOpen)(ptr context, xvfscase caseMode, xstrview relative, uint32_t flags, xvfsdir_v1 *dir);
    xvfslookup (*OpenNative)(ptr context, xvfscase caseMode, xstrview relative, const xfileoptions *options,
                             xfile **file);
} xvfsprovider_v1;

/* ---- namespaces and mounts ---- */

typedef struct xvfs xvfs;
typedef struct xvfsmount xvfsmount;

xvfs *tuzVfsCreate(void);
void tuzVfsRef(xvfs *vfs);
void tuzVfsDestroy(xvfs *vfs);

xvfsmount *tuzVfsMount(xvfs *vfs, cstr virtualPrefix, int32_t priority, xvfscase caseMode,
                       const xvfsprovider_v1 *provider, ptr context, uint32_t flags);
void tuzVfsMountRef(xvfsmount *mount);
void tuzVfsMountDestroy(xvfsmount *mount);
bool tuzVfsUnmount(xvfsmount *mount);
uint64_t tuzVfsMountId(const xvfsmount *mount);

xfile *tuzVfsOpen(xvfs *vfs, cstr virtualPath, const xfileoptions *options);
bool tuzVfsStat(xvfs *vfs, cstr virtualPath, bool followLink, xfileinfo *info);
bytes tuzVfsReadAll(xvfs *vfs, cstr virtualPath, size_t *size);
bytes tuzVfsReadAllLimit(xvfs *vfs, cstr virtualPath, size_t limit, size_t *size);
xdir *tuzVfsDirOpen(xvfs *vfs, cstr virtualPath, uint32_t flags);

/* Canonical paths: an absolute virtual path, and a provider-relative path of
 * length bytes (data may be NULL only with length 0). */
bool tuzVfsPathCheck(cstr virtualPath);
bool tuzVfsRelativePathCheck(const char *relative, size_t length, bool allowEmpty);

#ifdef TUZ_FEATURE_VFS_MEMORY

/* ---- the sealed in-memory provider ---- */

typedef struct xvfsmemory xvfsmemory;

xvfsmemory *tuzVfsMemoryCreate(void);
void tuzVfsMemoryRef(xvfsmemory *memory);
void tuzVfsMemoryDestroy(xvfsmemory *memory);
bool tuzVfsMemoryPutCopy(xvfsmemory *memory, cstr relativePath, const void *data, size_t size);
bool tuzVfsMemoryPutOwned(xvfsmemory *memory, cstr relativePath, bytes data, size_t size);
bool tuzVfsMemorySeal(xvfsmemory *memory);
xvfsmount *tuzVfsMemoryMount(xvfs *vfs, cstr prefix, int32_t priority, xvfscase caseMode, xvfsmemory *memory,
                             uint32_t flags);

#endif

#ifdef TUZ_FEATURE_VFS_PACK

/* ---- ZOZAVER v1 and NVOPACK v1 archives ---- */

typedef enum xvfspackformat {
    XVFS_PACK_AUTO = 0,
    XVFS_PACK_TUZ_V1 = 1,
    XVFS_PACK_NVOPACK_V1 = 2
} xvfspackformat;

typedef enum xvfspackcodec {
    XVFS_PACK_STORE = 0,
    XVFS_PACK_LZMA1 = 1
} xvfspackcodec;

#define TUZ_VFS_PACK_OPTIONS_VERSION 1
#define TUZ_VFS_PACK_MAX_ENTRIES_DEFAULT 100000u
#define TUZ_VFS_PACK_MAX_INDEX_BYTES_DEFAULT 67108864ull
#define TUZ_VFS_PACK_MAX_ENTRY_BYTES_DEFAULT 1073741824ull
#define TUZ_VFS_PACK_MAX_DECODED_BYTES_DEFAULT 8589934592ull
#define TUZ_VFS_PACK_CACHE_BYTES_DEFAULT 67108864ull

/* 48 bytes. The four limits are hard bounds and must be non-zero; CacheBytes 0
 * keeps no decoded entry beyond the opens that need it. */
typedef struct xvfspackoptions {
    uint32_t Size;
    uint32_t Version;
    xvfspackformat Format;
    uint32_t MaxEntries;
    uint64_t MaxIndexBytes;
    uint64_t MaxEntryBytes;
    uint64_t MaxDecodedBytes;
    uint64_t CacheBytes;
} xvfspackoptions;

typedef struct xvfspackstats {
    uint64_t Hits;
    uint64_t Misses;
    uint64_t Loads;
    uint64_t Failures;
    uint64_t ResidentBytes;
    uint64_t Evictions;
} xvfspackstats;

typedef struct xvfspack xvfspack;

void tuzVfsPackOptionsInit(xvfspackoptions *options);
xvfspack *tuzVfsPackCreate(xfile *source, uint64_t offset, uint64_t length, const xvfspackoptions *options);
void tuzVfsPackRef(xvfspack *pack);
void tuzVfsPackDestroy(xvfspack *pack);
xvfspackformat tuzVfsPackFormat(const xvfspack *pack);
bool tuzVfsPackStats(xvfspack *pack, xvfspackstats *stats);
xvfsmount *tuzVfsPackMount(xvfs *vfs, cstr prefix, int32_t priority, xvfscase caseMode, xvfspack *pack,
                           uint32_t flags);

#endif

#ifdef TUZ_FEATURE_VFS_DISK

/* ---- the disk provider ---- */

/* A physical directory anchored once as a root: no virtual path leaves it,
 * links are refused everywhere below it, opens return the real file. The
 * access bits are fixed at creation. */
typedef struct xvfsdisk xvfsdisk;

#define XVFS_DISK_READ 0x01u
#define XVFS_DISK_WRITE 0x02u
#define XVFS_DISK_ACCESS 0x03u

xvfsdisk *tuzVfsDiskCreate(cstr physicalRoot, uint32_t access);
void tuzVfsDiskRef(xvfsdisk *disk);
void tuzVfsDiskDestroy(xvfsdisk *disk);
xvfsmount *tuzVfsDiskMount(xvfs *vfs, cstr prefix, int32_t priority, xvfscase caseMode, xvfsdisk *disk,
                           uint32_t flags);

#endif

TUZ_END_DECLS

#endif /* TUZ_FEATURE_VFS */

#endif
