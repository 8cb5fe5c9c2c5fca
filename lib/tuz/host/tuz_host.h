/* What the application host (src/core) takes from the runtime beyond the SDK:
 * the descriptor calls behind the embedded compiler's file hook, the
 * process's own id, free disk space, the borrowed-handle file send of the
 * static file server, the archive codec, the root rename with the host's own
 * rules, the preset failures the host raises, the service manager's
 * notification socket, the system proxy settings, the crash handler with
 * its dump writer, the credential key, the loading of embedded
 * libraries and the priming of the compiler's heap. Nothing here is exported to
 * applications or SDK libraries; only the host's include path holds this
 * directory. The archive byte layout the host writes is tuz_pack_layout.h. */
#ifndef TUZ_HOST_H
#define TUZ_HOST_H

#include <tuz/core.h>
#include <tuz/file.h>
#include <tuz/net.h>
#include <tuz/tcp.h>

#include <cstddef>
#include <cstdint>

namespace tuz::host {

/* ---- descriptors for the compiler's file hook ---- */

/* Plain descriptor calls standing in for the C library's own: errno is left
 * as the call set it. */
int rawOpen(const char *path, int flags, unsigned mode);
/* Whether open flags ask for reading only (no write, create or truncate). */
bool rawOpenReadOnly(int flags);
/* Whether the flags of open carry a mode argument. */
bool rawOpenHasMode(int flags);
int64_t rawRead(int fd, void *buffer, size_t size);
int64_t rawSeek(int fd, int64_t offset, int origin);
int rawClose(int fd);
/* A close-on-exec descriptor that names no file, or -1 with errno. */
int reserveDescriptor();

/* ---- the process and its disk ---- */

uint64_t processSelfId();

/* A failed system call: its code in the runtime's numbering (0: none) and
 * the platform's data text ("errno=N"). */
struct SystemFailure {
    uint32_t Code;
    char Data[28];
};

/* Bytes of the file system holding directory that the calling user may
 * still write. */
SystemFailure diskAvailable(cstr directory, uint64_t *bytes);

/* ---- failures ---- */

/* The runtime's preset argument and value failures, as its own calls raise
 * them. */
void raiseArgument();
void raiseValue();
/* A system failure as the current error, its kind from the code. */
void raiseSystem(cstr domain, int32_t code, cstr operation, const SystemFailure &failure, cstr message);

/* ---- static files ---- */

/* Sends a range on the file's own handle, borrowed instead of duplicated.
 * The caller vouches that the range lies in the file (a range past its end
 * fails the stream when sent) and keeps the file open until
 * release(context, NULL, size) has run. It runs exactly once whatever the
 * result: on the worker after the range left the queue or the stream dropped
 * it, or before the call returns when the range was never queued. */
xnetresult streamSendFileRef(xnetstream *stream, xfile *file, uint64_t offset, size_t size,
                             xnetreleaseproc release, ptr context);

/* ---- archives ---- */

enum class Lzma1Result {
    Ok,
    Memory,   // the decoder could not allocate
    Corrupt,  // bad properties or stream, wrong decoded or consumed length
};

/* Decodes input (five property bytes, then the raw stream) into exactly
 * outputSize bytes; Memory leaves the heap's error current, Corrupt sets
 * none. */
Lzma1Result lzma1Decode(const uint8_t *input, size_t inputSize, uint8_t *output, size_t outputSize);
/* Encodes input as the archive writer stores it (properties byte 93, a
 * dictionary of max(inputSize, 4096), no end marker) into a runtime-heap
 * buffer; NULL with a current error on failure or for empty input. */
uint8_t *lzma1Encode(const uint8_t *input, size_t inputSize, size_t *outputSize);

/* ---- roots ---- */

/* What a root rename checks before its single handle-relative call, and the
 * error code and messages it raises. A source of any kind moves without
 * replacement when AnySource is set; CheckTarget looks at an existing target
 * first (refused without replacement, a regular file required with it). */
struct RootRenameRules {
    int32_t Code;
    bool AnySource;
    bool CheckTarget;
    cstr SourceSelf;
    cstr SourceType;
    cstr TargetSelf;
    cstr TargetExists;
    cstr TargetType;
    cstr Failed;
};

bool rootRename(xroot *root, cstr source, cstr target, bool replace, const RootRenameRules &rules);

/* ---- service manager notifications ---- */

/* A datagram socket connected to the manager's notification address (a
 * path, or an abstract name written "@name"): its handle, or -1 with the
 * failure. */
int notifyConnect(cstr address, SystemFailure *failure);
/* One datagram, waiting a short while for room in the manager's queue. */
bool notifySend(int handle, const char *text, size_t size);
void notifyClose(int handle);

/* ---- system proxy ---- */

/* The platform's proxy list ("https=V;http=V;V", NULL when none) and bypass
 * list (patterns separated by ";", NULL when none), as runtime-heap copies
 * the caller wipes and frees. False when a copy failed, its error current. */
bool systemProxyLists(char **proxyList, char **bypassList);

/* ---- crash dumps ---- */

/* A fatal fault: the exception code it maps to (0xC0000005 access
 * violation, 0xC0000006 in-page error, 0xC000001D illegal and 0xC0000096
 * privileged instruction, 0xC0000094 integer division by zero, 0xC00000FD
 * stack overflow), the signal and its si_code, the faulting data address,
 * the instruction and stack pointers, and the signal's ucontext_t. */
struct CrashEvent {
    uint32_t Code;
    int32_t Signal;
    int32_t SigCode;
    uint32_t ProcessId;
    uint32_t ThreadId;
    uint64_t FaultAddress;
    uint64_t Ip;
    uint64_t Sp;
    const void *Context;
};

/* Runs inside the signal handler on an alternate stack: only the calls
 * below, no allocation, no lock. The signal's default action follows. */
typedef void (*CrashProc)(const CrashEvent *event);

/* Handles SIGSEGV, SIGBUS, SIGILL and SIGFPE from now on, on an alternate
 * stack for the calling thread and every thread the runtime starts later. */
bool crashInstall(CrashProc proc);

enum class DumpKind : uint32_t { Normal = 0, Full = 2 };

/* Async-signal-safe: a file created or emptied with mode 0600 (-1 on
 * failure), emptied again, written, closed; the monotonic clock in ms, a
 * pause, and the UTC time computed without the C library. */
int crashFileCreate(const char *path);
bool crashFileReset(int fd);
bool crashFileWrite(int fd, const void *data, size_t size);
void crashFileClose(int fd);
uint64_t crashClock();
void crashPause(uint32_t milliseconds);

struct UtcTime {
    uint32_t Year, Month, Day, Hour, Minute, Second;
};
void crashUtcNow(UtcTime *now);

/* Writes the dump (docs/crash-dump-format.md) into the empty file: the
 * faulting thread's stack for Normal, every readable private writable
 * mapping for Full, the registers when withContext. False on a failed
 * write or past deadline (crashClock). */
bool crashDumpWrite(int fd, const CrashEvent *event, DumpKind kind, bool withContext, uint64_t deadline);

/* ---- credential sealing ---- */

constexpr size_t kCredentialKeySize = 32;

/* The user's sealing key (tuz::platform's key file): read, or created once
 * when create is set; false, with the key wiped, when the file is refused or
 * missing. */
bool credentialKeyLoad(uint8_t *key, bool create);
/* Whether a key is there to use or can be made. */
bool credentialKeyUsable();

/* ---- embedded libraries ---- */

/* Loads a shared object from bytes built into the executable, so it needs
 * no file on the machine; its soname satisfies the later libraries that
 * need it. The handle, or null. */
void *libraryLoadEmbedded(cstr name, const uint8_t *data, size_t size);
void *librarySymbol(void *handle, cstr name);

/* ---- a start-up thread's heap ---- */

/* The embedded compiler allocates through the C library, and the engine's
 * start allocates its workers' tables on one thread. A fresh process pays a
 * page fault for each page they touch; this readies about bytes of the
 * calling thread's C heap in a few calls first. The token goes to
 * heapPrimeEnd once the allocations are done. */
void *heapPrime(size_t bytes);
void heapPrimeEnd(void *token);
/* Before the process starts threads: makes a later heapPrime of up to bytes
 * cheaper, on any thread. */
void heapPrimeAhead(size_t bytes);

}  // namespace tuz::host

#endif
