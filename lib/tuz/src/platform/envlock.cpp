/* The environment lock: one statically initialised mutex, so it works before
 * any runtime set-up and from any thread. */
#include "platform/envlock.h"

#include <pthread.h>

namespace {
pthread_mutex_t gEnvLock = PTHREAD_MUTEX_INITIALIZER;
}

void tuzPlatformEnvLock() { pthread_mutex_lock(&gEnvLock); }
void tuzPlatformEnvUnlock() { pthread_mutex_unlock(&gEnvLock); }
