// The model client from a hosted script of the built nuvo: <pova/pova.h> is
// served, NUVO_USE_POVA defined, and a client created, asked for a
// completion (answered offline by the script's own body hook, so no
// provider is needed) and destroyed, all linked from the extension table.
#include "nuvo/core/host_process.h"

using namespace hosttest;

namespace {

const char *const kScript = R"(#include <nuvobase.h>
#include <pova/pova.h>
#include <tuz/memory.h>
#include <stdio.h>
#include <string.h>
#ifndef NUVO_USE_POVA
#error NUVO_USE_POVA is not defined
#endif
static bool offline(pova_client *client, pova_wire *wire, void *data)
{
    static const char body[] = "{\"choices\":[{\"message\":{\"content\":\"hosted answer\"},\"finish_reason\":\"stop\"}]}";
    (void)client;
    (void)data;
    wire->sBody = (char *)tuzMalloc(sizeof body);
    memcpy(wire->sBody, body, sizeof body);
    wire->iBodySize = sizeof body - 1;
    return true;
}
void ServiceInit(NUVO_HostInfo *host)
{
    pova_client_config config;
    pova_error err;
    pova_request request;
    pova_hooks hooks;
    pova_response *response = NULL;
    pova_client *client;
    pova_result result;
    (void)host;
    povaClientConfigInit(&config);
    config.sBaseUrl = "http://127.0.0.1:9/v1";
    config.sModel = "hosted-model";
    client = povaClientCreate(&config, &err);
    printf("CREATED %d %s\n", client != NULL, err.sMessage);
    memset(&hooks, 0, sizeof hooks);
    hooks.pOnResponseBody = offline;
    povaRequestInit(&request);
    povaRequestAddTextMessage(&request, POVA_ROLE_USER, "hi");
    request.pHooks = &hooks;
    result = povaClientComplete(client, &request, NULL, &response, &err);
    printf("COMPLETED %d %s\n", (int)result, response ? response->sContent : err.sMessage);
    povaResponseDestroy(response);
    povaRequestUnit(&request);
    povaClientDestroy(client);
    printf("DESTROYED\n");
    fflush(stdout);
    nuvoAppRequestStop();
}
)";

TEST(PovaScript, CreatesCompletesAndDestroysAClient)
{
    TempDir dir;
    Result r = run({writeJobSite(dir.path(), kScript)}, dir.path().string());
    ASSERT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("CREATED 1 \n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("COMPLETED 0 hosted answer\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("DESTROYED\n"), std::string::npos) << r.Out;
}

}  // namespace
