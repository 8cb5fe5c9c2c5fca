/* Scripts: a compiled generation of a host's C entry file and the
 * per-thread script context its entry points run in. */
#ifndef NUVO_SERVE_SCRIPT_H
#define NUVO_SERVE_SCRIPT_H

#include "core/host_internal.h"

#include "core/compile/libtcc_host.h"
#include "core/compile/source_reader.h"

extern "C" {

enum {
    NUVO_SCRIPT_SERVICE_INIT,
    NUVO_SCRIPT_SERVICE_UNIT,
    NUVO_SCRIPT_SERVICE_SWAP,
    NUVO_SCRIPT_REQUEST_PROC,
    NUVO_SCRIPT_EVENT_OPEN,
    NUVO_SCRIPT_EVENT_DATA,
    NUVO_SCRIPT_EVENT_CLOSE,
    NUVO_SCRIPT_EVENT_DGRAM,
    NUVO_SCRIPT_WS_OPEN,
    NUVO_SCRIPT_WS_TEXT,
    NUVO_SCRIPT_WS_BINARY,
    NUVO_SCRIPT_WS_PING,
    NUVO_SCRIPT_WS_PONG,
    NUVO_SCRIPT_WS_CLOSE,
    NUVO_SCRIPT_WS_WRITABLE,
    NUVO_SCRIPT_ENTRY_COUNT
};

typedef struct nuvoscript {
    TCCState *State;
    uint64_t Generation;
    xvalue *Handover;
    NUVO_HostInfo *Host;
    int32_t Count;
    int32_t Retired;
    int32_t Published;
    int32_t Initialised;
    int32_t UnitCalled;
    int32_t OwnerReleased;
    int32_t SilentTold; /* atomic: a RequestProc left a request unanswered */
    xmutex Mutex;
    void *Entries[NUVO_SCRIPT_ENTRY_COUNT];
} nuvoscript;

nuvoscript *nuvoScriptCompile(NUVO_HostInfo *host);
nuvoscript *nuvoScriptEnter(nuvoscript *script);
void nuvoScriptLeave(nuvoscript *previous);
void nuvoScriptCallInit(NUVO_HostInfo *host, nuvoscript *script);
void nuvoScriptCallUnit(nuvoscript *script);
bool nuvoScriptAlive(nuvoscript *script);
nuvoscript *nuvoScriptAcquire(NUVO_HostInfo *host);
void nuvoScriptRelease(nuvoscript *script);
void nuvoScriptRetire(nuvoscript *script);
void nuvoScriptDispose(nuvoscript *script);
void nuvoScriptDetach(NUVO_HostInfo *host);
void nuvoScriptUnload(NUVO_HostInfo *host);
/* Start-up: ServiceInit under the script's mutex, then publication. */
void nuvoScriptInstall(NUVO_HostInfo *host, nuvoscript *script);
/* Reload candidates: a staged script holds its gate (its mutex) and is the
 * host's Runtime until it is published, or unstaged when the candidate is
 * abandoned. A discarded script never ran ServiceInit, so its ServiceUnit
 * never runs either. */
void nuvoScriptStage(NUVO_HostInfo *host, nuvoscript *script);
void nuvoScriptPublish(nuvoscript *script);
void nuvoScriptUnstage(NUVO_HostInfo *host);
void nuvoScriptDiscard(nuvoscript *script);
nuvoscript *nuvoScriptCurrent(void);
const nuvovfssnapshot *nuvoScriptSnapshot(void);
}

namespace nuvo::serve {

/* A script compiled ahead, on another thread while the host starts: it has
 * printed nothing and has no generation number yet. Prepare is false on any
 * failure or diagnostic; the caller then compiles with nuvoScriptCompile,
 * which prints them. Adopt numbers the script and prints its line as
 * nuvoScriptCompile would have; drop frees one never adopted. Both empty
 * the record. */
struct PreparedScript {
    NUVO_HostInfo *Host;
    nuvoscript *Script;
    char *Path;
    size_t Size;
};
bool prepareScript(NUVO_HostInfo *host, PreparedScript *out);
nuvoscript *adoptScript(PreparedScript *prepared);
void dropScript(PreparedScript *prepared);

}  // namespace nuvo::serve

#endif
