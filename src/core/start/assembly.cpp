/* Server assembly: one configured server record becomes a protocol server of
 * its class with its endpoints open in a listener slot that does not accept
 * yet; activation then opens every server's slot together and rolls the
 * earlier ones back when one fails. Also the shutdown and retirement of all
 * servers. */
#include "core/start/assembly.h"

#include "core/http/http_server.h"
#include "core/serve/generation.h"
#include "core/serve/protocol_server.h"
#include "core/serve/script.h"
#include "core/serve/topology.h"
#include "core/start/reload.h"

#include <cstdio>
#include <cstring>

namespace {

// Takes the server records of one configuration through start-up and shutdown. Start-up assembles
// each record by itself; nuvoServersActivateAll then prechecks, activates and marks the run states
// in three passes under one topology write lock, so other holders of that lock see all of it or
// none. At the end nuvoServersShutdown stops listeners and connections, after which
// nuvoServersRetire retires the generations. Custom servers pass through the same calls but have
// no protocol start and no listener activation.
void setRunStates(NUVO_ServerInfo *s)
{
    auto state = [&](NUVO_HostInfo *h) {
        if (h)
            h->State = s->Enabled && h->Enabled ? NUVO_RUN_RUNNING : NUVO_RUN_STOPPED;
    };
    state(s->DefaultHost);
    for (uint32_t j = 0; j < s->HostCount; ++j)
        state(s->Hosts[j]);
    s->State = s->Enabled ? NUVO_RUN_RUNNING : NUVO_RUN_STOPPED;
}

// Precheck, activation and rollback share this test, so the rollback undoes just the servers that
// were activated.
bool activatable(const NUVO_ServerInfo *s) { return s->Enabled && nuvoServerKind(s) != NUVO_KIND_CUSTOM; }

}  // namespace

extern "C" {

bool nuvoServerAssemble(NUVO_ServerInfo *server, bool bind, char *error)
{
    if (error)
        *error = 0;
    if (!server)
        return false;
    // A record that already has a generation keeps it; creation is for the first assembly.
    if (!server->Generation && !nuvoGenerationCreate(server)) {
        nuvoFormatMessage(error, "server '%s' generation create failed", server->Name);
        return false;
    }
    bool started;
    switch (nuvoServerKind(server)) {
    case NUVO_KIND_CUSTOM:
        server->State = NUVO_RUN_RUNNING;
        printf("[nuvo] server '%s' custom ready (manual assembly)\n", server->Name);
        return true;
    case NUVO_KIND_TCP:
        started = nuvoTcpServerStart(server, bind, error);
        break;
    case NUVO_KIND_UDP:
        started = nuvoUdpServerStart(server, bind, error);
        break;
    case NUVO_KIND_HTTP:
        started = nuvoHttpServerStart(server, bind, error);
        break;
    case NUVO_KIND_WS:
        started = nuvoWsServerStart(server, bind, error);
        break;
    default:
        nuvoFormatMessage(error, "unknown class '%s'", server->Class ? server->Class : "");
        return false;
    }
    if (!started) {
        // Endpoints close before the object goes, so no socket stays open.
        nuvoServerStop(server);
        nuvoServerDestroyRuntime(server);
    }
    return started;
}

bool nuvoServersActivateAll(nuvoconfig *config)
{
    if (!nuvoTopologyWriteLock()) {
        fprintf(stderr, "[nuvo] topology write lock failed\n");
        return false;
    }
    // Every check runs before the first activation, so a server refused here leaves nothing to
    // roll back.
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        if (activatable(s) && !nuvoServerPrecheck(s)) {
            nuvoTopologyWriteUnlock();
            fprintf(stderr, "[nuvo] server '%s' initial listener activation precheck failed\n", s->Name);
            return false;
        }
    }
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        if (activatable(s) && !nuvoServerActivate(s)) {
            // Covers just the servers before the failing one: when index 2 fails, 0 and 1 are
            // deactivated.
            for (uint32_t j = 0; j < i; ++j)
                if (activatable(config->Servers[j]))
                    nuvoServerDeactivate(config->Servers[j]);
            nuvoTopologyWriteUnlock();
            fprintf(stderr, "[nuvo] server '%s' initial listener activation failed\n", s->Name);
            return false;
        }
    }
    // Nothing can fail any more, so the states are set now. Disabled and custom servers are
    // included: a disabled one ends as stopped, along with all its hosts.
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        nuvoGenerationActivate(static_cast<nuvogeneration *>(s->Generation));
        setRunStates(s);
    }
    nuvoTopologyWriteUnlock();
    return true;
}

void nuvoServersShutdown(nuvoconfig *config)
{
    if (!config)
        return;
    nuvoReloadCancelAll();
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        // Endpoints close before the connections, so no new connection slips in behind the closing
        // pass.
        nuvoServerStop(s);
        nuvoServerCloseConnections(s);
        if (nuvoServerKind(s) == NUVO_KIND_CUSTOM) {
            // The reference taken here outlives the unload, which is why the script can still be
            // retired afterwards; the release gives it back last.
            nuvoscript *script = nuvoScriptAcquire(s->DefaultHost);
            nuvoScriptUnload(s->DefaultHost);
            nuvoScriptRetire(script);
            nuvoScriptRelease(script);
        }
    }
    nuvoTopologyClose();
}

bool nuvoServersRetire(nuvoconfig *config, bool custom)
{
    if (!config)
        return true;
    // The header has no increment because a removal moves the next record into slot i. Stepping on
    // after a removal would skip that record.
    for (uint32_t i = 0; i < config->ServerCount;) {
        NUVO_ServerInfo *s = config->Servers[i];
        if ((nuvoServerKind(s) == NUVO_KIND_CUSTOM) != custom) {
            ++i;
            continue;
        }
        auto *owner = static_cast<nuvoconfigowner *>(s->ConfigOwner);
        if (owner && &owner->Config != config) {
            // A reload's revision frees this record: take it out of ours.
            memmove(config->Servers + i, config->Servers + i + 1,
                    sizeof(NUVO_ServerInfo *) * (config->ServerCount - i - 1));
            --config->ServerCount;
        } else {
            ++i;
        }
        // Uses the pointer saved above, as slot i may already hold another server.
        nuvoGenerationRetire(s, false);
    }
    int64_t remaining = nuvoShutdownRemaining();
    // The custom pass returns without waiting for leases. Otherwise a negative remaining time is
    // passed as -1, and with 0 left the wait still gets the slack.
    return custom || nuvoTopologyWaitLeasesFor(remaining < 0 ? -1 : remaining + NUVO_SHUTDOWN_SLACK_MS);
}

}  // extern "C"
