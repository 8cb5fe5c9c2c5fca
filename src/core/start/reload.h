/* Reloads: the request side (queue with supersession, ids, the status ring,
 * the worker thread with its per-request file snapshots and revision, the
 * commit gates, cancellation at shutdown) and the plans that build
 * candidate servers beside the running ones and publish them all or
 * nothing. Only the reload worker runs plans. */
#ifndef NUVO_RELOAD_H
#define NUVO_RELOAD_H

#include "core/host_internal.h"

extern "C" {

enum { NUVO_RELOAD_KIND_HOST = 1, NUVO_RELOAD_KIND_SERVER = 2, NUVO_RELOAD_KIND_ALL = 3 };

typedef struct nuvoreloadfile {
    struct nuvoreloadfile *Next;
    char *Path;
    uint8_t *Bytes;
    size_t Size;
} nuvoreloadfile;

typedef struct nuvoreloadrequest {
    struct nuvoreloadrequest *Next;
    NUVO_ReloadId Id;
    uint32_t Kind;
    char *ServerName;
    char *HostName;
    const char *ConfigPath;  // these three are kept in Files
    const uint8_t *ConfigBytes;
    size_t ConfigSize;
    nuvoreloadfile *Files;
    uint64_t Revision;
    uint8_t Superseded;
    uint8_t Committing;
    uint8_t Published;
    char Message[NUVO_MESSAGE_SIZE];
} nuvoreloadrequest;

/* Start-up: the state, a copy of the configuration path, the running
 * configuration and the "--port" override of app servers (-1: none). */
bool nuvoReloadStart(const char *configPath, nuvoconfig *config, int32_t appPort);
/* Every listener is active: submissions are accepted from now on. */
void nuvoReloadReady(void);
NUVO_ReloadId nuvoReloadSubmit(uint32_t kind, const char *serverName, const char *hostName);
int32_t nuvoReloadWorkerMain(void *data);
/* Cancels and refuses requests and joins the worker: false when the worker
 * did not end within the shutdown's remaining time. */
bool nuvoReloadCancelAll(void);
void nuvoReloadShutdown(void);

/* The request the calling reload worker carries out, or null. */
nuvoreloadrequest *nuvoReloadCurrent(void);
/* The "--port" override for app servers of a freshly parsed configuration. */
void nuvoReloadApplyPort(nuvoconfig *config);
void nuvoReloadSetMessage(const char *text);
bool nuvoReloadBeginCommit(void);
bool nuvoReloadCommitLock(void);
void nuvoReloadCommitEnd(bool success);
uint64_t nuvoRevisionHash(uint64_t seed, const void *bytes, size_t size);

bool nuvoReloadServerRun(nuvoconfig *config, const char *serverName);
bool nuvoReloadAllRun(nuvoconfig *config);
bool nuvoReloadCandidateBuild(NUVO_ServerInfo *candidate, bool bind, char *error);
void nuvoScriptHandover(NUVO_ServerInfo *candidate, NUVO_ServerInfo *old);
void nuvoReloadPublish(NUVO_ServerInfo *candidate);
void nuvoReloadCandidateAbandon(NUVO_ServerInfo *candidate);
}

#endif
