/* errno / getaddrinfo to Win32 / Winsock translation and the failure values
 * built on it. Every platform call reports OS failures through these, so each
 * code and data text is produced in one place. */
#include "platform/syserr.h"

#include <cerrno>
#include <cstdio>
#include <netdb.h>

namespace {

// Each thread has its own slot, which starts at 0 and needs no lock. The translation functions
// below don't write it: a caller that wants a failure kept here must pass its code to
// tuzPlatformSetLastError.
thread_local uint32_t tLastError;

// Returns 0 for an errno value without a socket number, which means "not in this table", not
// success. tuzSysErrFromErrno then asks generalCode: ENOMEM on a socket gives 0 here and 8 there.
uint32_t socketCode(int err)
{
    switch (err) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    // Linux defines EWOULDBLOCK as the same value, so a separate case for it would not compile.
    // This number and the next two form the contiguous range 10035 to 10037 that wouldBlock()
    // tests.
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    // ENOTSUP has the same value on Linux, so it reads 10045 on a socket but 50 through
    // generalCode.
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    /* A write after the peer reset the connection: Winsock reports the reset. */
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 0;
    }
}

// Only err 0 gives 0 here. An unlisted value becomes 31, so a real failure can't pass for success
// in callers that test Code.
uint32_t generalCode(int err)
{
    switch (err) {
    case 0: return 0;
    case EPERM: case EACCES: case EISDIR: return 5;
    case ENOENT: case ENXIO: return 2;
    case ENOTDIR: return 3;
    case EMFILE: case ENFILE: return 4;
    case EBADF: return 6;
    case ENOMEM: return 8;
    case EXDEV: return 17;
    case EROFS: return 19;
    case EBUSY: case ETXTBSY: return 32;
    case ENOSYS: case ENOTSUP: return 50;
    case EEXIST: return 80;
    case EINVAL: return 87;
    case EPIPE: return 109;
    case ENOSPC: return 112;
    case ESPIPE: return 132;
    case ENOTEMPTY: return 145;
    case ENOEXEC: return 193;
    case ENAMETOOLONG: return 206;
    case EFBIG: return 223;
    case EOVERFLOW: return 534;
    case ECANCELED: return 995;
    case EFAULT: return 998;
    case EIO: return 1117;
    case EMLINK: return 1142;
    case EAGAIN: return 1237; /* "retry the operation": kind AGAIN */
    case EDQUOT: return 1295;
    case ETIMEDOUT: return 1460;
    case ELOOP: return 1921;
    default: return 31;
    }
}

}  // namespace

extern "C" {

// The context's exceptions come first and generalCode settles the rest. EEXIST, for example, gives
// 183 for TUZ_SYSERR_DIR but 80 for TUZ_SYSERR_FILE.
uint32_t tuzSysErrFromErrno(int err, tuzsyserrcontext context)
{
    switch (context) {
    case TUZ_SYSERR_SOCKET:
        if (uint32_t s = socketCode(err))
            return s;
        break;
    case TUZ_SYSERR_DIR:
        if (err == EEXIST)
            return 183;
        break;
    case TUZ_SYSERR_LOCK:
        // POSIX lets a conflicting fcntl lock fail with either value. Without this case they would
        // come out as 1237 and 5, and a held lock would look like two unrelated failures.
        if (err == EAGAIN || err == EACCES)
            return 33;
        break;
    case TUZ_SYSERR_FILE:
        break;
    }
    return generalCode(err);
}

// The texts are string literals, so callers must not free or change them. Codes such as 31 have
// none, so the result needs a null check before printing.
const char *tuzSysErrText(uint32_t code)
{
    switch (code) {
    case 2: return "file not found";
    case 3: return "path not found";
    case 5: return "access denied";
    case 8: return "out of memory";
    case 112: return "disk full";
    case 1460: return "timed out";
    case 10024: return "too many open sockets";
    case 10048: return "address already in use";
    case 10049: return "address not available";
    case 10050: return "network is down";
    case 10051: return "network unreachable";
    case 10052: return "network dropped the connection";
    case 10053: return "connection aborted";
    case 10054: return "connection reset by peer";
    case 10055: return "no buffer space";
    case 10057: return "socket not connected";
    case 10058: return "connection shut down";
    case 10060: return "connection timed out";
    case 10061: return "connection refused";
    case 10064: return "host is down";
    case 10065: return "host unreachable";
    case 11001: return "host name not found";
    case 11002: return "temporary failure in name resolution";
    case 11003: return "name resolution failed";
    case 11004: return "host name has no address";
    default: return nullptr;
    }
}

// err counts only for EAI_SYSTEM, so the caller must save errno before another call can overwrite
// it.
uint32_t tuzSysErrFromGai(int gai, int err)
{
    switch (gai) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    // glibc declares these two names only under _GNU_SOURCE, which g++ defines by default.
    case EAI_NODATA: case EAI_ADDRFAMILY: return 11004;
    case EAI_FAMILY: return 10047;
    case EAI_SOCKTYPE: return 10044;
    case EAI_SERVICE: return 10109;
    case EAI_BADFLAGS: return 10022;
    case EAI_MEMORY: return 8;
    case EAI_SYSTEM: return tuzSysErrFromErrno(err, TUZ_SYSERR_SOCKET);
    default: return 11003;
    }
}

// Takes the errno value as an argument, so a helper that returns 0 or an errno can be passed
// straight in; 0 yields an all-zero result with empty Data.
tuzsyserr tuzSysErrOf(int err, tuzsyserrcontext context)
{
    tuzsyserr out = {};
    if (err != 0) {
        out.Code = tuzSysErrFromErrno(err, context);
        snprintf(out.Data, sizeof out.Data, "errno=%d", err);
    }
    return out;
}

tuzsyserr tuzSysErrOfGai(int gai, int err)
{
    tuzsyserr out = {};
    if (gai == 0)
        return out;
    out.Code = tuzSysErrFromGai(gai, err);
    // EAI_SYSTEM is -11 in glibc, so even an eleven-character errno makes 25 characters plus the
    // terminator, within the 28 bytes of Data.
    if (gai == EAI_SYSTEM)
        snprintf(out.Data, sizeof out.Data, "gai=%d;errno=%d", gai, err);
    else
        snprintf(out.Data, sizeof out.Data, "gai=%d", gai);
    return out;
}

// Data stays empty because no system value lies behind the code, as when tuzPlatformTerminalSave
// rejects oversized exit bytes with 122.
tuzsyserr tuzSysErrCode(uint32_t code)
{
    tuzsyserr out = {};
    out.Code = code;
    return out;
}

uint32_t tuzPlatformGetLastError(void) { return tLastError; }
void tuzPlatformSetLastError(uint32_t code) { tLastError = code; }

}  // extern "C"
