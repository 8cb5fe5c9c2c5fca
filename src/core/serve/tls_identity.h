/* TLS identities of a server's hosts, loaded from their PEM certificate,
 * CA and key files into the set the server's SNI selection reads. Messages
 * go into 256-byte buffers (nuvoFormatMessage). */
#ifndef NUVO_SERVE_TLS_IDENTITY_H
#define NUVO_SERVE_TLS_IDENTITY_H

#include "core/host_internal.h"

#include <tuz/sync.h>
#include <tuz/tls.h>

extern "C" {

typedef struct nuvotlsidentityentry {
    NUVO_HostInfo *Host;
    xtlsidentity *Identity; /* owned */
} nuvotlsidentityentry;

/* Entries in configuration order: the default host first when it has an
 * identity, then the hosts. Refreshed copies are linked through Next. */
typedef struct nuvotlsidentityset {
    nuvotlsidentityentry *Entries;
    uint32_t Count;
    bool MutexReady;
    xmutex Mutex; /* guards reads during SNI selection */
    struct nuvotlsidentityset *Next;
} nuvotlsidentityset;

/* Fills an empty set from the server's enabled hosts; an empty result is not
 * a failure here. On failure the set is left empty. */
bool nuvoTlsIdentitySetLoad(NUVO_ServerInfo *server, nuvotlsidentityset *set, char *message);
void nuvoTlsIdentitySetFree(nuvotlsidentityset *set);
/* Frees a list of heap sets (refreshed ones) linked through Next. */
void nuvoTlsIdentitySetListFree(nuvotlsidentityset *head);
/* One host's chain (tls_cert, then tls_ca) and key (tls_key), read through
 * its generation's file-system snapshot. */
xtlsidentity *nuvoTlsHostIdentity(const NUVO_HostInfo *host, char *message);
/* An identity from DER certificates (leaf first) and the key file's PEM
 * text; the decoded key is wiped whatever happens. */
xtlsidentity *nuvoTlsIdentityLoad(const xbytesview *certificates, size_t count, const char *keyPem, size_t keySize,
                                  char *message);

}  // extern "C"

#endif
