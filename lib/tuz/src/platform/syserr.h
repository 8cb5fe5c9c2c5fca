/* System error translation of the Linux layer: errno and resolver codes become
 * the Win32/Winsock numbers every module compares and reports, in one table.
 * Platform calls hand failures up as a tuzsyserr (the translated number and
 * the error data naming the system's own value), so modules raise them
 * without knowing errno. */
#ifndef TUZ_PLATFORM_SYSERR_H
#define TUZ_PLATFORM_SYSERR_H

#include <tuz/core.h>

TUZ_BEGIN_DECLS

/* A failed system call in the runtime's terms: Code is the Win32/Winsock
 * number (0: no failure), Data the error data text ("errno=2", "gai=-2"). */
typedef struct tuzsyserr {
    uint32_t Code;
    char Data[28];
} tuzsyserr;

/* Where a failure happened; a few errno values translate differently there. */
typedef enum tuzsyserrcontext {
    TUZ_SYSERR_FILE = 0,   /* files and everything else: EEXIST -> 80 */
    TUZ_SYSERR_DIR = 1,    /* directory create, rename: EEXIST -> 183 */
    TUZ_SYSERR_SOCKET = 2, /* sockets: the Winsock numbers (EAGAIN -> 10035) */
    TUZ_SYSERR_LOCK = 3    /* byte-range locks: EAGAIN/EACCES conflicts -> 33 */
} tuzsyserrcontext;

/* Win32 codes the platform reports without a failing system call. */
#define TUZ_SYSERR_INSUFFICIENT_BUFFER 122u /* a result longer than the layer accepts */
#define TUZ_SYSERR_ARITHMETIC_OVERFLOW 534u /* a value outside the system's range */

/* The Win32 and Winsock numbers modules above this layer test or report by
 * name; the translation tables map errno values onto them. */
#define TUZ_SYSERR_FILE_NOT_FOUND 2u
#define TUZ_SYSERR_PATH_NOT_FOUND 3u
#define TUZ_SYSERR_NOT_ENOUGH_MEMORY 8u
#define TUZ_SYSERR_NOT_SAME_DEVICE 17u
#define TUZ_SYSERR_GENERAL_FAILURE 31u
#define TUZ_SYSERR_LOCK_VIOLATION 33u
#define TUZ_SYSERR_NOT_SUPPORTED 50u
#define TUZ_SYSERR_INVALID_PARAMETER 87u
#define TUZ_SYSERR_NOT_LOCKED 158u
#define TUZ_SYSERR_ALREADY_EXISTS 183u
#define TUZ_SYSERR_ENVVAR_NOT_FOUND 203u
#define TUZ_SYSERR_FILENAME_TOO_LONG 206u
#define TUZ_SYSERR_OPERATION_ABORTED 995u
#define TUZ_SYSERR_CANT_RESOLVE_FILENAME 1921u /* a link the call may not follow */
#define TUZ_SYSERR_WSA_FAULT 10014u
#define TUZ_SYSERR_WSA_TOO_MANY_SOCKETS 10024u
#define TUZ_SYSERR_WSA_WOULD_BLOCK 10035u
#define TUZ_SYSERR_WSA_IN_PROGRESS 10036u
#define TUZ_SYSERR_WSA_ALREADY 10037u
#define TUZ_SYSERR_WSA_FAMILY_NOT_SUPPORTED 10047u
#define TUZ_SYSERR_WSA_CONNECTION_ABORTED 10053u
#define TUZ_SYSERR_WSA_CONNECTION_RESET 10054u
#define TUZ_SYSERR_WSA_NO_BUFFERS 10055u
#define TUZ_SYSERR_WSA_IS_CONNECTED 10056u
#define TUZ_SYSERR_WSA_CONNECTION_REFUSED 10061u

/* Win32 number of an errno value; 0 for 0; 31 (general failure) when unknown. */
uint32_t tuzSysErrFromErrno(int err, tuzsyserrcontext context);
/* Winsock number of a getaddrinfo result; EAI_SYSTEM translates `err` (errno). */
uint32_t tuzSysErrFromGai(int gai, int err);

/* The failure of errno value err (none for 0), data "errno=N". */
tuzsyserr tuzSysErrOf(int err, tuzsyserrcontext context);
/* The failure of a resolver result, data "gai=N" (and ";errno=N" for EAI_SYSTEM). */
tuzsyserr tuzSysErrOfGai(int gai, int err);
/* A failure the layer reports with a Win32 code of its own and no data. */
tuzsyserr tuzSysErrCode(uint32_t code);

/* A few lower-case words naming the failure a Win32/Winsock number stands
 * for ("connection refused"), for messages; NULL for a number without one. */
const char *tuzSysErrText(uint32_t code);

/* The thread's last system error in Win32 numbering (the SetLastError slot). */
uint32_t tuzPlatformGetLastError(void);
void tuzPlatformSetLastError(uint32_t code);

TUZ_END_DECLS

#ifdef __cplusplus
namespace tuz::platform {

/* A non-blocking call that would have waited, or an operation still under way. */
constexpr bool wouldBlock(uint32_t code)
{
    return code >= TUZ_SYSERR_WSA_WOULD_BLOCK && code <= TUZ_SYSERR_WSA_ALREADY;
}

/* Out of descriptors or of the memory behind them: accepting again later may work. */
constexpr bool descriptorShortage(uint32_t code)
{
    return code == TUZ_SYSERR_WSA_TOO_MANY_SOCKETS || code == TUZ_SYSERR_WSA_NO_BUFFERS ||
           code == TUZ_SYSERR_NOT_ENOUGH_MEMORY;
}

constexpr bool connectionRefused(uint32_t code) { return code == TUZ_SYSERR_WSA_CONNECTION_REFUSED; }

/* The peer or the network dropped an established connection. */
constexpr bool connectionReset(uint32_t code)
{
    return code == TUZ_SYSERR_WSA_CONNECTION_RESET || code == TUZ_SYSERR_WSA_CONNECTION_ABORTED;
}

/* The path names nothing the call could reach (missing, too long, or through a link). */
constexpr bool pathNotFound(uint32_t code)
{
    return code == TUZ_SYSERR_FILE_NOT_FOUND || code == TUZ_SYSERR_PATH_NOT_FOUND ||
           code == TUZ_SYSERR_CANT_RESOLVE_FILENAME || code == TUZ_SYSERR_FILENAME_TOO_LONG;
}

} // namespace tuz::platform
#endif

#endif
