/* The console's stream lock record and the locked stream operations, shared
 * by the console writers and the logger's console sink: lock a stream, write
 * and flush it any number of times, unlock. While a record holds the lock no
 * other writer of the runtime reaches that stream. */
#ifndef TUZ_CONSOLE_INTERNAL_H
#define TUZ_CONSOLE_INTERNAL_H

#include <tuz/console.h>

/* Caller storage; Stream is the locked stream (1 or 2), 0 when unbound. */
typedef struct tuzconsolestreamlock {
    int32_t Stream;
} tuzconsolestreamlock;

TUZ_BEGIN_DECLS

/* Validates the stream, takes its lock and flushes the C library's stream so
 * that earlier stdio output stays first. */
bool tuzConsoleStreamLock(xconsolestream stream, tuzconsolestreamlock *record);
/* Writes UTF-8 bytes, all of them or an error. */
bool tuzConsoleStreamWrite(tuzconsolestreamlock *record, const void *bytes, size_t size);
bool tuzConsoleStreamFlush(tuzconsolestreamlock *record);
void tuzConsoleStreamUnlock(tuzconsolestreamlock *record);

TUZ_END_DECLS

#endif
