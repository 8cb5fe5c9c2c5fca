/* The topology: the running configuration's servers under one
 * reader-writer lock, with the leases that keep a server while it is used. */
#ifndef NUVO_SERVE_TOPOLOGY_H
#define NUVO_SERVE_TOPOLOGY_H

#include "core/host_internal.h"

extern "C" {

/* Creates the lock once and makes the configuration the topology. */
bool nuvoTopologyStart(nuvoconfig *config);
bool nuvoTopologyReadLock(void);
void nuvoTopologyReadUnlock(void);
bool nuvoTopologyWriteLock(void);
void nuvoTopologyWriteUnlock(void);
bool nuvoTopologyLease(NUVO_ServerInfo *server);
bool nuvoTopologySnapshot(NUVO_ServerInfo ***servers, uint32_t *count);
void nuvoTopologyClose(void);
void nuvoTopologyWaitLeases(void);
/* At most limitMs (< 0: no limit); false while leases are still held. */
bool nuvoTopologyWaitLeasesFor(int64_t limitMs);
void nuvoTopologyShutdown(void);
uint32_t nuvoTopologyLeaseCount(void);
}

#endif
