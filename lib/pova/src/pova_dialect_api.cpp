/* The public doors to the dialects and the assembly: each checks its
 * arguments and runs the implementation on the client's DialectClient or
 * the call's Assembly. */
#include "client_internal.h"

using namespace pova;

extern "C" {

char *povaSerializeRequest(pova_client *client, const pova_request *request, pova_error *err)
{
    povaErrorInit(err);
    if (!client || !request) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "client and request are required");
        return nullptr;
    }
    // The prefix cache is shared by every call of the client.
    if (!clientLock(client)) {
        povaErrorSet(err, POVA_ERROR_PROTOCOL, "client configuration lock failed");
        return nullptr;
    }
    pova_error local;
    povaErrorInit(&local);
    char *body = serializeRequest(*client->dialect, client->wire, request, err ? err : &local);
    clientUnlock(client);
    return body;
}

bool povaEmitEvent(pova_call *call, const pova_event *event)
{
    return call && event && pova::povaEmitEvent(call->assembly, *event);
}

bool povaResponseFinalize(pova_call *call) { return call && pova::povaResponseFinalize(call->assembly); }

}  // extern "C"
