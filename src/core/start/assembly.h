/* Assembly of the configured servers: each record becomes a protocol server
 * of its class, activated together at start-up and shut down and retired
 * together at the end. */
#ifndef NUVO_START_ASSEMBLY_H
#define NUVO_START_ASSEMBLY_H

#include "core/host_internal.h"

extern "C" {

bool nuvoServerAssemble(NUVO_ServerInfo *server, bool bind, char *error);
/* Start-up activation under the topology write lock; false after printing. */
bool nuvoServersActivateAll(nuvoconfig *config);
void nuvoServersShutdown(nuvoconfig *config);
/* False when topology leases were still held once the shutdown's time was up. */
bool nuvoServersRetire(nuvoconfig *config, bool custom);
}

#endif
