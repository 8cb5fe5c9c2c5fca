/* Declarations shared by the host's sources: the parsed configuration, the
 * archive locator record, the VFS runtime and its snapshot, application
 * paths, the pack sub-command and the run state. Every function keeps C
 * linkage so the host's names stay stable for the host API tables. */
#ifndef NUVO_HOST_INTERNAL_H
#define NUVO_HOST_INTERNAL_H

#include <nuvo/nuvobase.h>
#include <nuvo/nuvoembed.h>
#include <tuz/core.h>
#include <tuz/file.h>
#include <tuz/sync.h>
#include <tuz/vfs.h>

#include <atomic>

/* Host operations that report to people write at most 255 characters. */
#define NUVO_MESSAGE_SIZE 256
/* The configuration path and the application directory fit these buffers. */
#define NUVO_PATH_BUFFER 4200
#define NUVO_APPDIR_BUFFER 4096
/* How long shutdown lets connections close before it aborts them (ms). */
#define NUVO_SHUTDOWN_TIMEOUT_DEFAULT 5000
#define NUVO_SHUTDOWN_TIMEOUT_MAX 3600000
/* How much longer shutdown waits, past that timeout, for what ends on its own
 * once connections are cut (aborted streams, requests holding leases). */
#define NUVO_SHUTDOWN_SLACK_MS 2000

/* Service states and controls as the service manager of the original
 * platform numbers them. */
#define NUVO_SERVICE_STOPPED 1u
#define NUVO_SERVICE_START_PENDING 2u
#define NUVO_SERVICE_STOP_PENDING 3u
#define NUVO_SERVICE_RUNNING 4u
#define NUVO_SERVICE_CONTROL_STOP 1u
#define NUVO_SERVICE_CONTROL_INTERROGATE 4u
#define NUVO_SERVICE_CONTROL_SHUTDOWN 5u

namespace tuz::host {
struct CrashEvent;
}

extern "C" {

/* ---- configuration ---- */

typedef struct nuvoconfig {
    char Error[512];
    xvalue *Root;
    uint32_t EngineWorkers;
    uint32_t ShutdownTimeout; /* ms, as parsed; nuvoShutdownTimeoutSet makes it the running value */
    uint32_t ServerCount;
    NUVO_ServerInfo **Servers;
    xnetengine *Engine;
    xmutex *FetchMutex;
    void *FetchClients[2];
    uint32_t OwnedCount;
    xvalue **Owned;
    uint32_t OwnedCapacity;
} nuvoconfig;

typedef struct nuvoconfigowner {
    int32_t Count;
    nuvoconfig Config;
} nuvoconfigowner;

bool nuvoConfigLoad(const char *path, nuvoconfig *config);
bool nuvoConfigParse(const char *source, xvalue *root, nuvoconfig *config);
void nuvoConfigFree(nuvoconfig *config);
void nuvoConfigServerFree(NUVO_ServerInfo *server);
void nuvoConfigHostFree(NUVO_HostInfo *host);
bool nuvoConfigOwnerRetain(nuvoconfigowner *owner);
void nuvoConfigOwnerRelease(nuvoconfigowner *owner);
bool nuvoConfigCustomInt(const xvalue *custom, const char *key, int64_t *out, char *message);
bool nuvoStrEqualOrNull(const char *a, const char *b);
bool nuvoHostConfigEqual(const NUVO_HostInfo *a, const NUVO_HostInfo *b);
bool nuvoIpEqual(const char *a, const char *b);
bool nuvoClassIsApp(const NUVO_ServerInfo *server);
bool nuvoHostHasScript(const NUVO_HostInfo *host);
void nuvoConfigPrintCustom(const char *label, const xvalue *value);
/* Prints one line for every key of a parsed configuration that the host
 * does not read (they stay for the application): a warning naming the
 * nearest known key when it looks like a typo, or the object the host reads
 * it in. text is the source's bytes for positions; null reads the source
 * through the application file system when a key needs one. Returns the
 * number of lines. */
uint32_t nuvoConfigCheckKeys(const char *source, const nuvoconfig *config, const uint8_t *text, size_t size);

/* ---- archive locator ---- */

typedef struct nuvoapppack {
    xvfspack *Pack;
    uint64_t FileSize;
    uint64_t Offset;
    uint64_t Size;
    uint32_t EntryCount;
    uint32_t Format;
} nuvoapppack;

void nuvoSetMessage(char *message, size_t messageSize, const char *text);
int nuvoAppPackLocate(const char *path, nuvoapppack *result, char *message, size_t messageSize);
int nuvoAppPackMountFile(const char *path, char *message, size_t messageSize);
int nuvoAppPackMountSelf(char *message, size_t messageSize);
void nuvoAppPackClose(nuvoapppack *record);

/* ---- VFS runtime ---- */

typedef struct nuvovfssnapshot {
    xvfs *Vfs;
    char *Root;
} nuvovfssnapshot;

bool nuvoVfsRuntimeInit(void);
void nuvoVfsRuntimeShutdown(void);
bool nuvoVfsMountConfigDir(const char *directory);
bool nuvoVfsMountPack(xvfspack *pack, uint32_t entryCount, uint32_t format);
bool nuvoVfsMountMemory(xvfsmemory *memory);
bool nuvoVfsPackMounted(void);
uint32_t nuvoVfsPackEntryCount(void);
uint32_t nuvoVfsPackFormat(void);
/* A namespace of its own over the current providers, for a generation. */
bool nuvoVfsSnapshotTake(nuvovfssnapshot *snapshot);
void nuvoVfsSnapshotFree(nuvovfssnapshot *snapshot);
xvfs *nuvoSdkVfs(void);
xvfs *nuvoProcessVfs(void);
const char *nuvoProcessRoot(void);

/* ---- application paths and files ---- */

const char *nuvoAppDir(void);
xvfs *nuvoApplicationVfs(void);
const char *nuvoApplicationRoot(void);
char *nuvoAppPathMap(const char *root, const char *path);
xfile *nuvoVfsOpenMapped(xvfs *vfs, const char *root, const char *path, const xfileoptions *options);
uint8_t *nuvoVfsReadMapped(xvfs *vfs, const char *root, const char *path, size_t *size);
bool nuvoVfsStatMapped(xvfs *vfs, const char *root, const char *path, bool followLink, xfileinfo *info);
void nuvoPackVfsClose(nuvoapppack *record, xvfs *vfs, xvfsmount *mount);
/* Files the host keeps to itself and never serves: the configuration, every
 * application file the compiler opened and an archive's own file. Paths are
 * canonical /app paths; false only when one could not be recorded. The set
 * only grows, and lookups take no lock. */
bool nuvoAppPrivateAdd(const char *virtualPath);
/* Whether a canonical /app path is private: listed, a crash dump's name
 * (crash_<pid>_<date>_<time>.dmp or .txt) or below the dump directory. */
bool nuvoAppPrivate(const char *virtualPath);
/* The same by device and inode, so no other name of a private file (a hard
 * or symbolic link) serves it; a stamp without an identity adds nothing. */
bool nuvoAppPrivateAddIdentity(const xfileinfo *info);
bool nuvoAppPrivateIdentity(const xfileinfo *info);
/* A file the host reads because the configuration names it, or the file
 * an archive was mounted from (a host or application path, inside the
 * application directory or not): private by its name and by what it is on
 * disk. */
bool nuvoAppPrivateAddFile(const char *path);
/* Everything below the crash-dump directory is private when that directory
 * lies under the application directory. */
void nuvoAppPrivateDumpDirectory(const char *directory);
void nuvoAppPrivateClear(void);
/* Moves on with every change of the set, for those who remember answers
 * that depend on it. */
uint64_t nuvoAppPrivateEpoch(void);

/* ---- pack sub-command ---- */

typedef struct nuvopackentry {
    char *Relative;
    char *Full;
} nuvopackentry;

typedef struct nuvopacklist {
    nuvopackentry *Items;
    uint32_t Count;
    uint32_t Capacity;
} nuvopacklist;

int nuvoPackCommand(int argc, char **argv);
int nuvoPackWrite(const char *site, const char *out);
int nuvoPackList(const char *exe);
int nuvoPackExtract(const char *exe, const char *dir);
int nuvoPackStrip(const char *exe, const char *out);
bool nuvoPackSameFile(const char *a, const char *b);
bool nuvoPackWalkSite(nuvopacklist *list, const char *directory, const char *prefix, char *message);
bool nuvoPackOpenArchive(const char *exe, nuvoapppack *record, xvfs **vfs, xvfsmount **mount, char *message);
bool nuvoPackCopyOut(xvfs *vfs, const char *virtualPath, const char *target);
/* Calls visit for every entry below virtualDir, depth first; relative is the
 * entry's path from the archive root. A false visit ends the walk. */
typedef bool (*nuvopackvisit)(const char *virtualPath, const char *relative, const xfileinfo *info, void *user);
bool nuvoPackWalkArchive(xvfs *vfs, const char *virtualDir, const char *relative, nuvopackvisit visit, void *user);

/* ---- run ---- */

inline uint8_t nuvoStopFlag;
inline int32_t nuvoEmbedState;

int nuvoHostRun(int argc, char **argv);
uint8_t nuvoRequestStop(void);
bool nuvoConsoleControl(uint32_t event);
void nuvoSignalStop(int signal);
/* False when engine objects stayed open past the shutdown deadline and the
 * aborts: the engine is left running then. */
bool nuvoEngineShutdown(nuvoconfig *config);
/* The shutdown clock: started once the stop begins. Remaining is the time
 * left for connections to close (ms, 0 once over), -1 before the start. */
void nuvoShutdownBegin(void);
int64_t nuvoShutdownRemaining(void);
/* The running configuration's "shutdown_timeout" (start-up and reloads set it). */
void nuvoShutdownTimeoutSet(uint32_t timeoutMs);
int nuvoHostExit(char **argv, int count);
void nuvoArgvFree(char **argv, int count);
void nuvoPrintBanner(void);
void nuvoUsage(void);

/* ---- outbound fetch ---- */

/* The fetch service follows the engine: started once the engine and the
 * fetch mutex exist, stopped (its shared clients released) before the
 * engine drains. */
void nuvoFetchServiceStart(nuvoconfig *config);
void nuvoFetchServiceStop(nuvoconfig *config);
/* The resolver lookup of public-only fetches: the system lookup, keeping
 * public addresses only (nuvoFetchFilterPublic) in their order. */
xnetaddrlist *nuvoFetchCheckPublic(const char *host, xnetfamily family, void *data);
/* A new list of the public entries of list; NULL with a "nuvo.fetch" error
 * when none is public. */
xnetaddrlist *nuvoFetchFilterPublic(const xnetaddrlist *list);

/* ---- service mode ---- */

/* "--service" first: runs the host as a service of the manager whose
 * notification socket $NOTIFY_SOCKET names. False when there is none to
 * report to; otherwise true once the host ended, *exitCode its result. */
bool nuvoServiceDispatch(int argc, char **argv, int *exitCode);
/* Reports START_PENDING, runs the host with the saved arguments, keeps its
 * exit code as the service result and reports STOPPED. */
void nuvoServiceMain(uint32_t argc, char **argv);
/* STOP and SHUTDOWN raise the stop flag and report STOP_PENDING (0);
 * INTERROGATE answers 0; anything else 120. */
uint32_t nuvoServiceControl(uint32_t control);
/* Sends one report for state (RUNNING goes out as STOP_PENDING once a stop
 * was requested); nothing outside service mode. */
void nuvoServiceSetStatus(uint32_t state, uint32_t exitCode);
bool nuvoServiceActive(void);

/* ---- crash dumps ---- */

/* Reads the dump directory and installs the fault handler (a standalone
 * run only). */
bool nuvoCrashInstall(void);
/* Once the application's file systems are up: the dumps of earlier runs
 * become private and the oldest go (a few are kept), and so does all of the
 * dump directory when it lies under the application directory. Nothing
 * without an install. */
void nuvoCrashDumpsGuard(void);
/* Always 0 (the fault goes on to its default action); writes the dump for
 * the first dumped fault of the process, and holds a later one on another
 * thread until that dump is written. */
int32_t nuvoCrashFilter(const tuz::host::CrashEvent *event);
void nuvoCrashDumpWrite(const tuz::host::CrashEvent *event);

/* ---- embedding and front-end lines ---- */

const nuvoembed *nuvoEmbedCurrent(void);
void nuvoFrontendFailed(const char *text);
void nuvoAppUrl(const NUVO_ServerInfo *server, char *out);
void nuvoWindowFieldsCheck(const xvalue *previousCustom, const NUVO_ServerInfo *server);
}

/* The stop byte and the embedded state are only touched atomically. */
inline std::atomic_ref<uint8_t> nuvoStopByte() { return std::atomic_ref<uint8_t>(nuvoStopFlag); }
inline std::atomic_ref<int32_t> nuvoEmbedStateRef() { return std::atomic_ref<int32_t>(nuvoEmbedState); }

#endif
