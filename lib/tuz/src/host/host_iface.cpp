/* The host's interface (tuz_host.h) over the runtime's internal calls. Thin
 * on purpose: the host sees these names and types only, so the calls and
 * records behind them can change without touching the host. */
#include <tuz_host.h>

#include <atomic>
#include <cstring>

#include "core/error_internal.h"
#include "files/lzma1.h"
#include "files/root_internal.h"
#include "net/stream_file_ref.h"
#include "platform/crash.h"
#include "platform/credkey.h"
#include "platform/dynload.h"
#include "platform/file.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/proxy_env.h"
#include "platform/rawfd.h"
#include "platform/vmem.h"

namespace tuz::host {

static_assert(sizeof(SystemFailure::Data) == sizeof(tuzsyserr::Data), "system failure data");

int rawOpen(const char *path, int flags, unsigned mode) { return tuzPlatformRawOpen(path, flags, mode); }
bool rawOpenReadOnly(int flags) { return tuzPlatformRawOpenReadOnly(flags); }
bool rawOpenHasMode(int flags) { return tuzPlatformRawOpenHasMode(flags); }
int64_t rawRead(int fd, void *buffer, size_t size) { return tuzPlatformRawRead(fd, buffer, size); }
int64_t rawSeek(int fd, int64_t offset, int origin) { return tuzPlatformRawSeek(fd, offset, origin); }
int rawClose(int fd) { return tuzPlatformRawClose(fd); }
int reserveDescriptor() { return tuzPlatformReserveDescriptor(); }

uint64_t processSelfId() { return tuzPlatformProcessSelfId(); }

SystemFailure diskAvailable(cstr directory, uint64_t *bytes)
{
    tuzsyserr err = tuzPlatformDiskAvailable(directory, bytes);
    SystemFailure out = {err.Code, {}};
    memcpy(out.Data, err.Data, sizeof out.Data);
    return out;
}

void raiseArgument() { tuzRaiseArgument(); }
void raiseValue() { tuzRaiseValue(); }

void raiseSystem(cstr domain, int32_t code, cstr operation, const SystemFailure &failure, cstr message)
{
    tuzRaiseSystemData(domain, code, operation, failure.Code, message, failure.Data);
}

xnetresult streamSendFileRef(xnetstream *stream, xfile *file, uint64_t offset, size_t size,
                             xnetreleaseproc release, ptr context)
{
    return tuzNetStreamSendFileRef(stream, file, offset, size, release, context);
}

Lzma1Result lzma1Decode(const uint8_t *input, size_t inputSize, uint8_t *output, size_t outputSize)
{
    switch (tuzLzma1Decode(input, inputSize, output, outputSize)) {
    case ::Lzma1Result::Ok: return Lzma1Result::Ok;
    case ::Lzma1Result::Memory: return Lzma1Result::Memory;
    default: return Lzma1Result::Corrupt;
    }
}

uint8_t *lzma1Encode(const uint8_t *input, size_t inputSize, size_t *outputSize)
{
    return tuzLzma1Encode(input, inputSize, outputSize);
}

bool rootRename(xroot *root, cstr source, cstr target, bool replace, const RootRenameRules &rules)
{
    const tuzrootrenamerules internal = {.Code = rules.Code,
                                         .AnySource = rules.AnySource,
                                         .CheckTarget = rules.CheckTarget,
                                         .SourceSelf = rules.SourceSelf,
                                         .SourceType = rules.SourceType,
                                         .TargetSelf = rules.TargetSelf,
                                         .TargetExists = rules.TargetExists,
                                         .TargetType = rules.TargetType,
                                         .Failed = rules.Failed};
    return tuzRootRenameWith(root, source, target, replace, &internal);
}

int notifyConnect(cstr address, SystemFailure *failure)
{
    int handle = -1;
    tuzsyserr err = tuzPlatformNotifyConnect(address, &handle);
    *failure = {err.Code, {}};
    memcpy(failure->Data, err.Data, sizeof failure->Data);
    return handle;
}

bool notifySend(int handle, const char *text, size_t size)
{
    // The manager reads at once; a full queue is a manager that hangs.
    return tuzPlatformNotifySend(handle, text, size, 1000).Code == 0;
}

void notifyClose(int handle) { tuzPlatformNotifyClose(handle); }

bool systemProxyLists(char **proxyList, char **bypassList)
{
    return tuzPlatformProxyEnvRead(proxyList, bypassList);
}

namespace {

std::atomic<CrashProc> g_crashProc;

// The host's record and the platform's hold the same fields.
template <typename To, typename From>
To crashCopy(const From &from)
{
    return {.Code = from.Code,
            .Signal = from.Signal,
            .SigCode = from.SigCode,
            .ProcessId = from.ProcessId,
            .ThreadId = from.ThreadId,
            .FaultAddress = from.FaultAddress,
            .Ip = from.Ip,
            .Sp = from.Sp,
            .Context = from.Context};
}

void crashThunk(const tuzplatformcrash *crash)
{
    const CrashEvent event = crashCopy<CrashEvent>(*crash);
    if (CrashProc proc = g_crashProc.load())
        proc(&event);
}

}  // namespace

bool crashInstall(CrashProc proc)
{
    g_crashProc.store(proc);
    return tuzPlatformCrashInstall(crashThunk).Code == 0;
}

int crashFileCreate(const char *path) { return tuzPlatformCrashFileCreate(path); }
bool crashFileReset(int fd) { return tuzPlatformCrashFileReset(fd); }
bool crashFileWrite(int fd, const void *data, size_t size) { return tuzPlatformCrashFileWrite(fd, data, size); }
void crashFileClose(int fd) { tuzPlatformCrashFileClose(fd); }
uint64_t crashClock() { return tuzPlatformCrashClock(); }
void crashPause(uint32_t milliseconds) { tuzPlatformCrashPause(milliseconds); }

void crashUtcNow(UtcTime *now)
{
    tuzplatformutc utc;
    tuzPlatformCrashUtcNow(&utc);
    *now = {utc.Year, utc.Month, utc.Day, utc.Hour, utc.Minute, utc.Second};
}

bool crashDumpWrite(int fd, const CrashEvent *event, DumpKind kind, bool withContext, uint64_t deadline)
{
    const tuzplatformcrash crash = crashCopy<tuzplatformcrash>(*event);
    return tuzPlatformCrashDumpWrite(fd, &crash, kind == DumpKind::Full ? TUZ_DUMP_FULL : TUZ_DUMP_NORMAL,
                                     withContext, deadline);
}

static_assert(kCredentialKeySize == kTuzCredentialKeySize, "credential key size");
bool credentialKeyLoad(uint8_t *key, bool create) { return tuzPlatformCredentialKeyLoad(key, create); }
bool credentialKeyUsable() { return tuzPlatformCredentialKeyUsable(); }

void *libraryLoadEmbedded(cstr name, const uint8_t *data, size_t size)
{
    return tuzPlatformLibraryLoadEmbedded(name, data, size);
}
void *librarySymbol(void *handle, cstr name) { return tuzPlatformLibrarySymbol(handle, name); }

void *heapPrime(size_t bytes) { return tuz::platform::cHeapPrime(bytes); }
void heapPrimeEnd(void *token) { tuz::platform::cHeapPrimeEnd(token); }
void heapPrimeAhead(size_t bytes) { tuz::platform::cHeapPrimeAhead(bytes); }

}  // namespace tuz::host
