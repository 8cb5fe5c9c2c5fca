/* Generations: one per assembled server, with its leases, connection
 * count, timers and admission gate, retired and finalised by the reaper
 * thread. */
#ifndef NUVO_SERVE_GENERATION_H
#define NUVO_SERVE_GENERATION_H

#include "core/host_internal.h"

#include <tuz/net.h>
#include <tuz/sync.h>

#include <atomic>

extern "C" {

typedef struct nuvogeneration nuvogeneration;

/* Caller storage; callers may extend it behind these fields. */
typedef struct nuvogenerationtimer {
    struct nuvogenerationtimer *Next;
    nuvogeneration *Generation;
    void *Data;
    uint64_t TimerId;
} nuvogenerationtimer;

enum { NUVO_GENERATION_OPEN = 0, NUVO_GENERATION_RETIRING = 1, NUVO_GENERATION_RETIRED = 2 };
enum { NUVO_ADMISSION_PREPARED = 0, NUVO_ADMISSION_ACTIVE = 1, NUVO_ADMISSION_CLOSED = 2 };
enum { NUVO_REAPER_RETIRE = 1, NUVO_REAPER_FINALIZE = 2 };

typedef void (*nuvogenerationwork)(nuvogeneration *generation);

struct nuvogeneration {
    std::atomic<uint32_t> Refs;
    uint64_t Number;
    std::atomic<uint32_t> State;
    std::atomic<uint32_t> Connections;
    std::atomic<uint32_t> Leases;
    std::atomic<uint32_t> FinalizeState;
    xmutex TimerMutex;
    xmutex AdmissionMutex;
    xcond AdmissionCond;
    std::atomic<uint32_t> Admission;
    nuvogenerationtimer *Timers;
    NUVO_ServerInfo *Server;
    nuvovfssnapshot Snapshot;
    void *ProtocolServer;
    void *ConfigOwner;
    uint8_t FreeServer;
    nuvogenerationwork RetireWork;
    nuvogenerationwork FinalizeWork;
    uint32_t ReaperKind;
    nuvogeneration *ReaperNext;
};

nuvogeneration *nuvoGenerationCreate(NUVO_ServerInfo *server);
/* The file-system snapshot of the host's serving generation; null before
 * the host's server has one. */
const nuvovfssnapshot *nuvoHostSnapshot(const NUVO_HostInfo *host);
void nuvoGenerationActivate(nuvogeneration *generation);
void nuvoGenerationCloseAdmission(nuvogeneration *generation);
/* Blocks while the generation is prepared; true once it is active. */
bool nuvoGenerationWaitAdmission(nuvogeneration *generation);
void nuvoGenerationRetire(NUVO_ServerInfo *server, bool freeServer);
bool nuvoGenerationRetain(nuvogeneration *generation);
void nuvoGenerationRelease(nuvogeneration *generation);
void nuvoGenerationLeaseEnd(nuvogeneration *generation);
void nuvoGenerationConnectionEnd(nuvogeneration *generation);
uint64_t nuvoGenerationTimerStart(nuvogeneration *generation, int64_t delayMs, xnettimerproc callback, void *argument,
                                  void *data, nuvogenerationtimer *node);
nuvogeneration *nuvoGenerationTimerDetach(nuvogenerationtimer *node);
void nuvoGenerationTimersCancel(nuvogeneration *generation, void *data);
/* Schedules the node's timer again while its generation is open, keeping the
 * lease and reference it holds; false once the generation left the open state. */
bool nuvoGenerationTimerRearm(nuvogenerationtimer *node, int64_t delayMs, xnettimerproc callback, void *argument);
/* Cancels the first timer whose data is data and that match accepts (under the
 * timer mutex); false when none matched or the engine refused. */
typedef bool (*nuvogenerationtimermatch)(nuvogenerationtimer *node, void *context);
bool nuvoGenerationTimerCancelMatch(nuvogeneration *generation, void *data, nuvogenerationtimermatch match,
                                    void *context);
bool nuvoGenerationReaperStart(void);
void nuvoGenerationReaperWaitIdle(void);
void nuvoGenerationReaperStop(void);
void nuvoGenerationReaperPost(nuvogeneration *generation, uint32_t kind);
/* The last number handed out (0 before the first). */
uint64_t nuvoGenerationLastNumber(void);
}

#endif
