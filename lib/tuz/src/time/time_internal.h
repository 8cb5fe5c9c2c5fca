/* Time internals shared with the waits, the text formats of times and the
 * file module: the chunked native sleep, the calendar core routines and the
 * raise of the "tuz.time" domain. */
#ifndef TUZ_TIME_INTERNAL_H
#define TUZ_TIME_INTERNAL_H

#include <tuz/error.h>
#include <tuz/time.h>

TUZ_BEGIN_DECLS

/* Sleeps in slices of at most 0xFFFFFFFE ms; 0 yields the time slice. */
void tuzSleepNative(uint64_t milliseconds);

/* tuzTimeMake without raising: 0 ok, 1 bad offset, 2 bad component, 3 overflow. */
int tuzTimeMakeCore(const xdatetime *value, xtime *out);

/* Raises {kind, "tuz.time", code, operation, message} as the current error. */
void tuzTimeRaise(xerrkind kind, int32_t code, cstr operation, cstr message);

TUZ_END_DECLS

#endif
