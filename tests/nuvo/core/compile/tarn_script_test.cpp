// The agent runtime from a hosted script of the built nuvo: <tarn/tarn.h> is
// served, NUVO_USE_TARN defined, and a runtime, a definition and an agent
// created and run to a final answer. The script's own model callback answers
// through a client whose body hook stands in for the provider, so the run
// crosses the script, the agent loop and the model client while offline.
#include "nuvo/core/host_process.h"

using namespace hosttest;

namespace {

const char *const kScript = R"(#include <nuvobase.h>
#include <tarn/tarn.h>
#include <tuz/memory.h>
#include <stdio.h>
#include <string.h>
#ifndef NUVO_USE_TARN
#error NUVO_USE_TARN is not defined
#endif
static pova_client *client;
static int modelCalls, agentDone;
static bool offline(pova_client *c, pova_wire *wire, void *data)
{
    static const char body[] = "{\"choices\":[{\"message\":{\"content\":\"agent answer\"},\"finish_reason\":\"stop\"}]}";
    (void)c;
    (void)data;
    wire->sBody = (char *)tuzMalloc(sizeof body);
    memcpy(wire->sBody, body, sizeof body);
    wire->iBodySize = sizeof body - 1;
    return true;
}
static pova_result model(void *data, const pova_request *request, const struct pova_stream_callbacks *callbacks,
                         pova_response **response, pova_error *error)
{
    (void)data;
    modelCalls++;
    return povaClientComplete(client, request, callbacks, response, error);
}
static bool onEvent(void *data, const tarn_event *event)
{
    (void)data;
    if (event->eKind == TARN_EVENT_AGENT_DONE)
        agentDone++;
    return true;
}
void ServiceInit(NUVO_HostInfo *host)
{
    pova_client_config clientConfig;
    pova_hooks hooks;
    pova_error perr;
    tarn_error err;
    tarn_runtime *runtime;
    tarn_agent_definition_config definitionConfig;
    tarn_agent_definition *definition;
    tarn_agent_options options;
    tarn_agent *agent;
    pova_session *session;
    tarn_run_result result;
    tarn_result run;
    (void)host;
    povaClientConfigInit(&clientConfig);
    clientConfig.sBaseUrl = "http://127.0.0.1:9/v1";
    clientConfig.sModel = "hosted-model";
    clientConfig.uMaxAttempts = 1;
    client = povaClientCreate(&clientConfig, &perr);
    memset(&hooks, 0, sizeof hooks);
    hooks.pOnResponseBody = offline;
    povaClientSetHooks(client, &hooks);
    session = povaSessionCreate(NULL, &perr);

    runtime = tarnRuntimeCreate(NULL, &err);
    printf("RUNTIME %d %s\n", runtime != NULL, runtime ? "" : err.sMessage);
    tarnAgentDefinitionConfigInit(&definitionConfig);
    definitionConfig.sId = "hosted";
    definition = tarnAgentDefinitionCreate(&definitionConfig, &err);
    printf("DEFINITION %d %s\n", definition != NULL, definition ? "" : err.sMessage);

    tarnAgentOptionsInit(&options);
    options.pClient = client;
    options.pSession = session;
    options.sWorkspaceRoot = nuvoAppPath(); /* the site's folder */
    options.OnModelComplete = model;
    options.OnEvent = onEvent;
    agent = tarnAgentCreateWithRuntime(runtime, definition, &options, &err);
    printf("AGENT %d %s\n", agent != NULL, agent ? "" : err.sMessage);

    memset(&result, 0, sizeof result);
    run = tarnAgentRun(agent, "say something", &result, &err);
    printf("RAN %d %s\n", (int)run, run == TARN_RESULT_OK ? result.sFinalText : err.sMessage);
    printf("COUNTED %d %d %d\n", modelCalls, (int)result.uModelCalls, agentDone);
    tarnRunResultUnit(&result);

    tarnAgentDestroy(agent);
    tarnAgentDefinitionRelease(definition);
    tarnRuntimeRelease(runtime);
    povaSessionDestroy(session);
    povaClientDestroy(client);
    printf("RELEASED\n");
    fflush(stdout);
    nuvoAppRequestStop();
}
)";

TEST(TarnScript, RunsAnAgentToAFinalAnswer)
{
    TempDir dir;
    Result r = run({writeJobSite(dir.path(), kScript)}, dir.path().string());
    ASSERT_EQ(r.Code, 0) << r.Out;
    for (const char *line : {"RUNTIME 1 \n", "DEFINITION 1 \n", "AGENT 1 \n", "RAN 0 agent answer\n",
                             "COUNTED 1 1 1\n", "RELEASED\n"})
        EXPECT_NE(r.Out.find(line), std::string::npos) << line << r.Out;
}

}  // namespace
