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

/* The thread's last system error in Win32 numbering (the SetLastError slot). */
uint32_t tuzPlatformGetLastError(void);
void tuzPlatformSetLastError(uint32_t code);

TUZ_END_DECLS

#endif
