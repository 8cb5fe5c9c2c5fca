/* System error translation of the Linux layer: errno and resolver codes become
 * the Win32/Winsock numbers every module compares and reports, in one table.
 * The raise helpers publish a module error whose system code is the translated
 * number, whose kind comes from tuzErrKindFromWin32 and whose data is "errno=N". */
#ifndef TUZ_PLATFORM_SYSERR_H
#define TUZ_PLATFORM_SYSERR_H

#include <tuz/error.h>

TUZ_BEGIN_DECLS

/* Where a failure happened; a few errno values translate differently there. */
typedef enum tuzsyserrcontext {
    TUZ_SYSERR_FILE = 0,   /* files and everything else: EEXIST -> 80 */
    TUZ_SYSERR_DIR = 1,    /* directory create, rename: EEXIST -> 183 */
    TUZ_SYSERR_SOCKET = 2, /* sockets: the Winsock numbers (EAGAIN -> 10035) */
    TUZ_SYSERR_LOCK = 3    /* byte-range locks: EAGAIN/EACCES conflicts -> 33 */
} tuzsyserrcontext;

/* Win32 number of an errno value; 0 for 0; 31 (general failure) when unknown. */
uint32_t tuzSysErrFromErrno(int err, tuzsyserrcontext context);
/* Winsock number of a getaddrinfo result; EAI_SYSTEM translates `err` (errno). */
uint32_t tuzSysErrFromGai(int gai, int err);

/* The calling thread's errno, for modules that keep away from system headers. */
int tuzSysErrno(void);

/* Raise {kind from the Win32 code, code, system code, domain, operation,
 * message, data "errno=N"} as the current error. */
void tuzRaiseSysErrno(cstr domain, int32_t code, cstr operation, cstr message, int err,
                      tuzsyserrcontext context);
/* Same for a resolver failure; data "gai=N" (and ";errno=N" for EAI_SYSTEM). */
void tuzRaiseSysGai(cstr domain, int32_t code, cstr operation, cstr message, int gai, int err);

/* The thread's last system error in Win32 numbering (the SetLastError slot). */
uint32_t tuzPlatformGetLastError(void);
void tuzPlatformSetLastError(uint32_t code);

TUZ_END_DECLS

#endif
